# tools/install-packages.sh with --dry-run under a stand-in dpkg-query: on a
# machine with nothing installed it updates the package lists and installs
# the whole list, which .ci/run and the README's set-up commands share; on
# a machine with everything it runs nothing. Called with SOURCE_DIR and WORK_DIR.
cmake_minimum_required(VERSION 3.25)  # IN_LIST
set(script "${SOURCE_DIR}/tools/install-packages.sh")
file(REMOVE_RECURSE "${WORK_DIR}")
foreach(state nothing everything)
  file(MAKE_DIRECTORY "${WORK_DIR}/${state}")
endforeach()
file(WRITE "${WORK_DIR}/nothing/dpkg-query" "#!/bin/sh\nexit 1\n")
file(WRITE "${WORK_DIR}/everything/dpkg-query" "#!/bin/sh\nprintf 'install ok installed'\n")
foreach(state nothing everything)
  file(CHMOD "${WORK_DIR}/${state}/dpkg-query" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

function(dry_run state output_variable)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${WORK_DIR}/${state}:$ENV{PATH}" bash "${script}" --dry-run
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install-packages.sh --dry-run (${state} installed) ended with ${status}:\n${output}${errors}")
  endif()
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

dry_run(nothing fresh)
string(REGEX MATCH "(^|\n)(sudo )?apt-get update\n(sudo )?env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ([^\n]*)\n$" matched "${fresh}")
if(NOT matched)
  message(FATAL_ERROR "on a fresh machine, not an update then one install:\n${fresh}")
endif()
string(REPLACE " " ";" installed "${CMAKE_MATCH_4}")
foreach(needed cmake g++ ninja-build libgtest-dev python3 python3-pil python3-astropy fitsverify groff-base
    libraw-dev pkg-config)
  if(NOT needed IN_LIST installed)
    message(FATAL_ERROR "a fresh machine is not given ${needed}:\n${fresh}")
  endif()
endforeach()

dry_run(everything complete)
if(NOT complete STREQUAL "install-packages: every package is installed\n")
  message(FATAL_ERROR "with every package installed, it would still run:\n${complete}")
endif()

# .ci/run installs through the same script, not a list of its own.
file(READ "${SOURCE_DIR}/.ci/run" ci)
if(NOT ci MATCHES "tools/install-packages.sh" OR ci MATCHES "apt-get install")
  message(FATAL_ERROR ".ci/run does not install through tools/install-packages.sh")
endif()
