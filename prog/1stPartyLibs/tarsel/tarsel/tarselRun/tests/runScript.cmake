# Runs RUNNER (with the options in FLAGS) on SCRIPT and compares its stdout, exit status and, where a file gives it,
# its stderr with the files beside the script.
get_filename_component(dir ${SCRIPT} DIRECTORY)
get_filename_component(name ${SCRIPT} NAME_WE)
execute_process(COMMAND ${RUNNER} ${FLAGS} ${SCRIPT} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
                TIMEOUT 50)
file(READ ${dir}/${name}.out expected)
set(expected_status 0)
if(EXISTS ${dir}/${name}.status)
  file(STRINGS ${dir}/${name}.status expected_status LIMIT_COUNT 1)
endif()
if(NOT "${out}" STREQUAL "${expected}")
  message(FATAL_ERROR "stdout differs\n--- expected\n${expected}--- got\n${out}--- stderr\n${err}")
endif()
# A NAME.err beside the script holds the expected standard error (the error report of an uncaught error).
if(EXISTS ${dir}/${name}.err)
  file(READ ${dir}/${name}.err expected_err)
  if(NOT "${err}" STREQUAL "${expected_err}")
    message(FATAL_ERROR "stderr differs\n--- expected\n${expected_err}--- got\n${err}")
  endif()
endif()
if(NOT "${status}" STREQUAL "${expected_status}")
  message(FATAL_ERROR "exit status ${status}, expected ${expected_status}\n--- stderr\n${err}")
endif()
