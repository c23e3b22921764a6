# Runs HOST on the script folder DIR (with the options in DIR/NAME.args, one a line) and compares its stdout with
# DIR/NAME.out and its exit status with DIR/NAME.status (0 when absent). A run with --page gets an X server of its
# own (xvfb-run) and the UI engine library from ENGINE_DIR.
cmake_policy(SET CMP0057 NEW)
get_filename_component(name ${DIR} NAME)
set(args)
if(EXISTS ${DIR}/${name}.args)
  file(STRINGS ${DIR}/${name}.args args)
endif()
set(prefix)
if("--page" IN_LIST args)
  set(prefix ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${ENGINE_DIR} GDK_BACKEND=x11 NO_AT_BRIDGE=1
             GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp")
endif()
execute_process(COMMAND ${prefix} ${HOST} ${DIR} ${args} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
                TIMEOUT 90)
file(READ ${DIR}/${name}.out expected)
set(expected_status 0)
if(EXISTS ${DIR}/${name}.status)
  file(STRINGS ${DIR}/${name}.status expected_status LIMIT_COUNT 1)
endif()
if(NOT "${out}" STREQUAL "${expected}")
  message(FATAL_ERROR "stdout differs\n--- expected\n${expected}--- got\n${out}--- stderr\n${err}")
endif()
if(NOT "${status}" STREQUAL "${expected_status}")
  message(FATAL_ERROR "exit status ${status}, expected ${expected_status}\n--- stderr\n${err}")
endif()
