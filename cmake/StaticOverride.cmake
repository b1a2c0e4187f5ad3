# Runs in CPack once the files are staged (CPACK_PRE_BUILD_SCRIPTS). A
# statically linked executable is deliberate, so lintian is told so with an
# override; a dynamically linked one gets none, since lintian reports an
# override that matches nothing.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
find_program(FILE_EXECUTABLE file REQUIRED)
execute_process(COMMAND "${FILE_EXECUTABLE}" -b "${root}/${CPACK_KORVENNA_BINDIR}/korvenna"
  OUTPUT_VARIABLE kind RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "file ${root}/${CPACK_KORVENNA_BINDIR}/korvenna failed: ${status}")
endif()
if(kind MATCHES "statically linked")
  # CPack's DESTDIR would be put in front of the staging path once more.
  set(ENV{DESTDIR} "")
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(INSTALL "${CPACK_KORVENNA_LINTIAN_OVERRIDES}"
    DESTINATION "${root}/${CPACK_KORVENNA_DATADIR}/lintian/overrides"
    RENAME korvenna PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
