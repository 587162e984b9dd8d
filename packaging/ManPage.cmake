# Writes a program's manual page in one language: the title line, then the
# body, which vilkkula-cli makes itself from its option table (--manual) and
# which the window's page keeps as a file.
#
#   cmake -DNAME=name -DLANGUAGE=en|fi -DDATE=yyyy-mm-dd -DVERSION=v -DOUTPUT=name.1
#         (-DPROGRAM=path | -DBODY=file) -P ManPage.cmake

if(PROGRAM)
  # A sanitizer build's program reports what Qt keeps until exit as leaks.
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
  # The program's language is the first of these that is set.
  set(ENV{LANGUAGE} "${LANGUAGE}")
  execute_process(COMMAND "${PROGRAM}" --manual OUTPUT_VARIABLE body RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --manual failed: ${result}")
  endif()
else()
  file(READ "${BODY}" body)
endif()

string(REPLACE "-" "\\-" escaped_name "${NAME}")
string(TOUPPER "${escaped_name}" title)
if(LANGUAGE STREQUAL "fi")
  set(manual "Käyttäjän komennot")
else()
  set(manual "User Commands")
endif()
file(WRITE "${OUTPUT}" ".TH ${title} 1 \"${DATE}\" \"Vilkkula ${VERSION}\" \"${manual}\"\n${body}")
