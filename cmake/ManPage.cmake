# Writes the manual page from its template, and a gzip'd copy beside it.
# Runs at build time (cmake -P) so that the page's date is the build's:
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the environment when it is
# set, which makes the page reproducible. Files are rewritten only when
# their contents change.
#   -DINPUT=page.1.in -DOUTPUT=page.1 -DGZIP=/bin/gzip
#   -DPROJECT_VERSION=... -DKORVENNA_DEFAULT_URL=...
foreach(variable INPUT OUTPUT GZIP PROJECT_VERSION KORVENNA_DEFAULT_URL)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "ManPage.cmake needs -D${variable}=...")
  endif()
endforeach()

string(TIMESTAMP KORVENNA_MAN_DATE "%Y-%m-%d" UTC)
configure_file("${INPUT}" "${OUTPUT}" @ONLY)

if(NOT EXISTS "${OUTPUT}.gz" OR "${OUTPUT}" IS_NEWER_THAN "${OUTPUT}.gz")
  # -n keeps the name and time stamp out of the archive.
  execute_process(COMMAND "${GZIP}" -9 -n -c "${OUTPUT}"
    OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${OUTPUT} failed: ${status}")
  endif()
endif()
