# Run by ctest: the sample loops of each program given in PROGRAMS (a list
# separated by "|") have an AVX2 copy (symbols ending in ".avx2") beside the
# baseline one, or, when BASELINE is true (LUMSUM_BASELINE_KERNELS), none, so
# that a baseline build's tests really run the baseline copy.
string(REPLACE "|" ";" programs "${PROGRAMS}")
foreach(program IN LISTS programs)
  execute_process(COMMAND ${NM} ${program} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not list the symbols of ${program}")
  endif()
  string(REGEX MATCHALL "[^\n]*\\.avx2\n" copies "${symbols}")
  list(LENGTH copies count)
  if(BASELINE AND count GREATER 0)
    message(FATAL_ERROR "${program} has ${count} AVX2 copies in a baseline build")
  elseif(NOT BASELINE AND count EQUAL 0)
    message(FATAL_ERROR "${program} has no AVX2 copy of its sample loops")
  endif()
  message(STATUS "${program}: ${count} AVX2 copies")
endforeach()
