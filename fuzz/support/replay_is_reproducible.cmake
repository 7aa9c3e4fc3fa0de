# Runs a replay program twice with one mutation seed and fails unless both
# runs made the same mutants (the digest on the result line) and ran clean:
# a failure the fuzz-replay cases report is only useful if --seed replays it.
# cmake -DPROGRAM=... -DTARGET=... -P replay_is_reproducible.cmake
foreach(run first second)
  execute_process(COMMAND "${PROGRAM}" --target "${TARGET}" --seed 20261220 --mutations 16
    RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the ${run} run failed (${result}):\n${output}")
  endif()
  string(REGEX MATCH "digest [0-9a-f]+" ${run}_digest "${output}")
  if(NOT ${run}_digest)
    message(FATAL_ERROR "the ${run} run printed no digest:\n${output}")
  endif()
endforeach()
if(NOT first_digest STREQUAL second_digest)
  message(FATAL_ERROR "one seed, two sets of mutants: ${first_digest} then ${second_digest}")
endif()
