# CURL::libcurl as the static library that scripts/build-static-curl.sh
# builds from Debian's curl source, with the static archives it needs from
# Debian's development packages, so that the executable can link with
# -static and run on a machine that has none of them.

set(KORVENNA_CURL_CACHE "" CACHE PATH
  "Cache directory of scripts/build-static-curl.sh (empty: its default, outside the tree)")
set(KORVENNA_CURL_PREFIX "" CACHE PATH
  "Install prefix of a static libcurl to use as it is (empty: the script's)")

# The script brings its prefix up to date on every configure, so that a
# plain `cmake -S . -B build` builds what `make` builds; when its cache is
# current it only prints the prefix. Its cache holds one build per target.
if(KORVENNA_CURL_PREFIX)
  set(_korvenna_curl_prefix "${KORVENNA_CURL_PREFIX}")
else()
  if(CMAKE_CROSSCOMPILING)
    set(_korvenna_curl_target "${KORVENNA_TARGET}")
  else()
    set(_korvenna_curl_target "")
  endif()
  message(STATUS "Static libcurl: scripts/build-static-curl.sh (a few minutes when its cache "
    "has no build for these inputs)")
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-static-curl.sh" "${KORVENNA_CURL_CACHE}"
      ${_korvenna_curl_target}
    OUTPUT_VARIABLE _korvenna_curl_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _korvenna_curl_status)
  if(NOT _korvenna_curl_status EQUAL 0)
    message(FATAL_ERROR "scripts/build-static-curl.sh failed (see above); configure with "
      "-DKORVENNA_STATIC=OFF to link the system's shared libcurl instead.")
  endif()
endif()
# The prefix in use; its `version` file names the curl source it was built from.
set(KORVENNA_CURL_STATIC_PREFIX "${_korvenna_curl_prefix}" CACHE INTERNAL "")

if(NOT EXISTS "${_korvenna_curl_prefix}/lib/libcurl.a")
  message(FATAL_ERROR
    "No static libcurl in ${_korvenna_curl_prefix}. Point KORVENNA_CURL_PREFIX at the prefix "
    "scripts/build-static-curl.sh prints, or configure with -DKORVENNA_STATIC=OFF to link the "
    "system's shared libcurl.")
endif()

# In link order: a library comes before those it calls.
set(_korvenna_static_archives)
set(_korvenna_missing_archives)
foreach(_name IN ITEMS nghttp2 cares ssl crypto zstd brotlidec brotlicommon z)
  find_library(KORVENNA_STATIC_${_name} NAMES lib${_name}.a)
  if(KORVENNA_STATIC_${_name})
    list(APPEND _korvenna_static_archives "${KORVENNA_STATIC_${_name}}")
  else()
    list(APPEND _korvenna_missing_archives "lib${_name}.a")
  endif()
endforeach()
if(_korvenna_missing_archives)
  list(JOIN _korvenna_missing_archives " " _korvenna_missing_archives)
  message(FATAL_ERROR "Not found: ${_korvenna_missing_archives} "
    "(scripts/install-deps.sh installs the packages that hold them)")
endif()

# ARMv5 (armel) has no 64-bit atomic instructions: OpenSSL's become calls
# into GCC's libatomic.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabi")
  list(APPEND _korvenna_static_archives atomic)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_korvenna_curl_prefix}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_korvenna_curl_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${_korvenna_static_archives};Threads::Threads;${CMAKE_DL_LIBS}")
