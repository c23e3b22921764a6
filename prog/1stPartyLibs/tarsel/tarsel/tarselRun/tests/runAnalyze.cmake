# Runs RUNNER --analyze on FILES (names relative to WORKDIR, separated by '|') RUNS times (default 1); each run's
# stdout must equal the file EXPECTED and its exit status must be STATUS. Without EXPECTED there must be no output.
string(REPLACE "|" ";" files "${FILES}")
if(NOT RUNS)
  set(RUNS 1)
endif()
set(expected "")
if(EXPECTED)
  file(READ ${EXPECTED} expected)
endif()
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${RUNNER} --analyze ${files} WORKING_DIRECTORY ${WORKDIR} OUTPUT_VARIABLE out
                  ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 100)
  if(NOT "${out}" STREQUAL "${expected}")
    message(FATAL_ERROR "run ${run}: stdout differs\n--- expected\n${expected}--- got\n${out}--- stderr\n${err}")
  endif()
  if(NOT "${status}" STREQUAL "${STATUS}")
    message(FATAL_ERROR "run ${run}: exit status ${status}, expected ${STATUS}\n--- stderr\n${err}")
  endif()
endforeach()
# The stderr of the last run, for tests that look for a message there.
message(STATUS "stderr: ${err}")
