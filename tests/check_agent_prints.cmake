# Runs the agent with one argument (through EMULATOR, when it is built for
# another processor) and checks that it ends with status 0, prints nothing on
# standard error and prints what EXPECTED matches on standard output.
#
# Run as: cmake -DAGENT=<wrenlift-server> -DARGUMENT=<--version|--help>
#         -DEXPECTED=<regular expression> [-DEMULATOR=<program;args>] -P check_agent_prints.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${EMULATOR} ${AGENT} ${ARGUMENT}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR NOT out MATCHES "${EXPECTED}")
  message(FATAL_ERROR "wrenlift-server ${ARGUMENT} ended with ${status}\n"
                      "--- stdout ---\n${out}--- stderr ---\n${err}--- expected stdout ---\n${EXPECTED}")
endif()
