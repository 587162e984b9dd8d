# Writes a shell's completion script for vilkkula-cli, as the program makes
# it from its option table.
#
#   cmake -DPROGRAM=path -DSHELL=bash|zsh|fish -DOUTPUT=file -P Completion.cmake

# A sanitizer build's program reports what Qt keeps until exit as leaks.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND "${PROGRAM}" --completion "${SHELL}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} --completion ${SHELL} failed: ${result}")
endif()
