# Installs the build under a fresh prefix and checks that every tool and
# its manual page arrive where "cmake --install" users look for them.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}${errors}")
endif()

get_filename_component(source_docs "${CMAKE_CURRENT_LIST_DIR}/../../docs" ABSOLUTE)
foreach(tool lumsum octify fitsify lumalign lumnight)
  if(NOT EXISTS "${PREFIX}/bin/${tool}")
    message(FATAL_ERROR "${PREFIX}/bin/${tool} was not installed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    "${source_docs}/${tool}.1" "${PREFIX}/share/man/man1/${tool}.1" RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${PREFIX}/share/man/man1/${tool}.1 is missing or differs from docs/${tool}.1")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
