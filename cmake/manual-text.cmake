# Renders the manual as plain text for Windows, where nothing reads roff: groff's ASCII output, so
# that any editor shows it as it is (no Unicode hyphens or quotes), with no overstrikes or escapes,
# in CRLF lines so that Notepad shows them.
#   cmake -DGROFF=groff -DMANUAL=ferry.1 -DTEXT=ferry.txt -P manual-text.cmake
execute_process(COMMAND ${GROFF} -man -Tascii -ww -P-cbou ${MANUAL}
  OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff cannot render ${MANUAL} (status ${status}): ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
