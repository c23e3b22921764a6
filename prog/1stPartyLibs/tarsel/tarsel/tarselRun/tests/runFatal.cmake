# Runs RUNNER on a script made of the one expression EXPR; the run must end with status 1 and the text FATAL on
# standard error.
set(script ${WORKDIR}/fatal_${NAME}.nut)
file(WRITE ${script} "println(\"before\")\nprintln(${EXPR})\n")
execute_process(COMMAND ${RUNNER} ${script} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 50)
if(NOT "${status}" STREQUAL "1" OR NOT "${out}" STREQUAL "before\n")
  message(FATAL_ERROR "exit status ${status}, expected 1\n--- stdout\n${out}--- stderr\n${err}")
endif()
string(FIND "${err}" "${FATAL}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "standard error lacks '${FATAL}'\n--- stderr\n${err}")
endif()
