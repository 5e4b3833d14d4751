# Writes the completion script of one shell, as the built plr generates it:
#   cmake -DPLR=<plr> -DSHELL_NAME=<bash|zsh|fish> -DOUTPUT=<file> -P GenerateCompletion.cmake
execute_process(COMMAND "${PLR}" --generate-completion-script "${SHELL_NAME}"
                OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${PLR} --generate-completion-script ${SHELL_NAME} failed: ${status}")
endif()
