# Writes a program's manual page from what the program's --help says, so
# that the page never tells other than the program does.
#
#   cmake -DPROGRAM=path -DNAME=name -DSUMMARY=text -DSEE_ALSO=name -DDATE=yyyy-mm-dd
#         -DVERSION=v -DOUTPUT=name.1 -P ManPage.cmake

# A sanitizer build's program reports what Qt keeps until exit as leaks.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
set(ENV{QT_QPA_PLATFORM} "offscreen")
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed: ${result}")
endif()

# roff: a backslash is written \e, a hyphen \- (else it may print as
# another dash, and options could not be copied), and a line may not begin
# with a control character (. or ').
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(REPLACE "-" "\\-" escaped_name "${NAME}")
string(REPLACE "-" "\\-" see_also "${SEE_ALSO}")
string(TOUPPER "${NAME}" title)

file(WRITE "${OUTPUT}"
  ".TH ${title} 1 \"${DATE}\" \"Vilkkula ${VERSION}\" \"User Commands\"\n"
  ".SH NAME\n"
  "${escaped_name} \\- ${SUMMARY}\n"
  ".SH DESCRIPTION\n"
  ".nf\n"
  "${help}"
  ".fi\n"
  ".SH SEE ALSO\n"
  ".BR ${see_also} (1)\n")
