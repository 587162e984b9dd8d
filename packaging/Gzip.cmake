# Compresses INPUT into OUTPUT as Debian expects: the most, and with no name
# or time stamp inside, so that every build gives the same bytes.
#
#   cmake -DINPUT=file -DOUTPUT=file.gz -P Gzip.cmake

execute_process(COMMAND gzip -9nc "${INPUT}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "gzip ${INPUT} failed: ${result}")
endif()
