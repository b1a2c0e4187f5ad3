# The manual page, shell completion, the files Debian wants in
# share/doc, and the Debian package (`make package`). Paths come from
# GNUInstallDirs; `cmake --install` honours DESTDIR.
find_program(GZIP_EXECUTABLE gzip REQUIRED)

# Built on every build, not only when the template changes, so that the
# date follows SOURCE_DATE_EPOCH; the script leaves unchanged files alone.
set(KORVENNA_MAN_PAGE "${CMAKE_CURRENT_BINARY_DIR}/doc/korvenna.1")
add_custom_target(korvenna_man_page ALL
  COMMAND "${CMAKE_COMMAND}"
    "-DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/doc/korvenna.1.in"
    "-DOUTPUT=${KORVENNA_MAN_PAGE}"
    "-DGZIP=${GZIP_EXECUTABLE}"
    "-DPROJECT_VERSION=${PROJECT_VERSION}"
    "-DKORVENNA_DEFAULT_URL=${KORVENNA_DEFAULT_URL}"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/ManPage.cmake"
  BYPRODUCTS "${KORVENNA_MAN_PAGE}" "${KORVENNA_MAN_PAGE}.gz"
  VERBATIM)

# The changelog changes only with a release: compressed when configuring.
configure_file(packaging/changelog packaging/changelog COPYONLY)
execute_process(COMMAND "${GZIP_EXECUTABLE}" -9 -n -c packaging/changelog
  WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
  OUTPUT_FILE packaging/changelog.gz
  RESULT_VARIABLE gzipStatus)
if(NOT gzipStatus EQUAL 0)
  message(FATAL_ERROR "gzip packaging/changelog failed: ${gzipStatus}")
endif()

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES "${KORVENNA_MAN_PAGE}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES completions/korvenna.bash RENAME korvenna
  DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
# zsh looks in share/zsh/vendor-completions for the distribution's packages
# (prefix /usr, the Debian package) and in share/zsh/site-functions under
# any other prefix (/usr/local): the choice follows the prefix given at
# install time (`cmake --install --prefix`, CPack's /usr).
install(CODE "set(korvennaZshCompletion \"${CMAKE_CURRENT_SOURCE_DIR}/completions/_korvenna\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(korvennaZshDirectory vendor-completions)
  else()
    set(korvennaZshDirectory site-functions)
  endif()
  file(INSTALL "${korvennaZshCompletion}"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/share/zsh/${korvennaZshDirectory}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])
# fish reads share/fish/vendor_completions.d under /usr, and under another
# prefix only when XDG_DATA_DIRS names it (Debian's fish does not default
# to /usr/local/share); README says how to link it into /etc/fish.
install(FILES completions/korvenna.fish
  DESTINATION "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d")
install(FILES packaging/copyright "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The project version is the release's only version; the changelog's latest
# entry has to describe it.
file(STRINGS packaging/changelog changelogHead LIMIT_COUNT 1)
if(NOT changelogHead MATCHES "^korvenna \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${changelogHead}\"; its latest entry "
    "must be for version ${PROJECT_VERSION}, the project's")
endif()

# The maintainer is the one named in the changelog's latest entry.
file(STRINGS packaging/changelog maintainerLines REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" KORVENNA_MAINTAINER "${maintainerLines}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvenna)
# MIT; the package's copyright file adds the licences of what the static
# executable embeds, by their SPDX identifiers. A release archive carries
# LICENSE, packaging/copyright and the full texts that Debian keeps in
# /usr/share/common-licenses (packaging/Apache-2.0, LGPL-2.1, GPL-3 and
# GCC-exception-3.1).
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVENNA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Whatever the executable links dynamically is added by dpkg-shlibdeps;
# a static one adds nothing. The trusted roots come from ca-certificates.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack names the build machine's architecture unless told otherwise; the
# cross toolchain file (cmake/cross-linux-gnu.cmake) knows the target's.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${KORVENNA_DEB_ARCH}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS ca-certificates)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send one message to a relay service's HTTP API")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
korvenna submits one message per run to a relay service over its HTTP API;
the service forwards it to a named target service and destination. Settings
come from command-line options, MIRDAX_* environment variables or an env
file, and the message can be read from standard input, which suits cron
jobs, systemd units and CI pipelines.")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/StaticOverride.cmake")
set(CPACK_KORVENNA_LINTIAN_OVERRIDES "${CMAKE_CURRENT_SOURCE_DIR}/packaging/lintian-overrides")
set(CPACK_KORVENNA_BINDIR "${CMAKE_INSTALL_BINDIR}")
set(CPACK_KORVENNA_DATADIR "${CMAKE_INSTALL_DATADIR}")
include(CPack)

# The release files of this tree (`make release` gathers every architecture's):
# korvenna-VERSION-linux-ARCH.tar.gz and the Debian package, in release/.
# ARCH is the processor's name unless KORVENNA_RELEASE_ARCH gives another
# (armhf and armel are both "arm").
set(KORVENNA_RELEASE_ARCH "${CMAKE_SYSTEM_PROCESSOR}" CACHE STRING
  "Architecture in the name of the release archive")
add_custom_target(korvenna_release
  COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/scripts/release-files.sh" "${CMAKE_BINARY_DIR}"
    "${PROJECT_VERSION}" "${KORVENNA_RELEASE_ARCH}" "${CMAKE_BINARY_DIR}/release"
  DEPENDS korvenna korvenna_man_page
  VERBATIM)
