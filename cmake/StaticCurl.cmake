# CURL::libcurl as the static library that scripts/build-static-curl.sh
# builds from Debian's curl source, with the static archives it needs from
# Debian's development packages, so that the executable can link with
# -static and run on a machine that has none of them.

# One cache per target: a cross build keeps its libcurl beside the native one.
if(CMAKE_CROSSCOMPILING)
  set(_korvenna_curl_cache "${PROJECT_SOURCE_DIR}/.cache/static-curl-${CMAKE_SYSTEM_PROCESSOR}")
else()
  set(_korvenna_curl_cache "${PROJECT_SOURCE_DIR}/.cache/static-curl")
endif()
set(KORVENNA_CURL_CACHE "${_korvenna_curl_cache}" CACHE PATH
  "Cache directory of scripts/build-static-curl.sh")
set(KORVENNA_CURL_PREFIX "${KORVENNA_CURL_CACHE}/prefix" CACHE PATH
  "Install prefix of the static libcurl; one outside KORVENNA_CURL_CACHE is used as it is")

# The script's own prefix is brought up to date on every configure, so that
# a plain `cmake -S . -B build` builds what `make` builds; when its cache is
# current the script only prints the prefix.
if(KORVENNA_CURL_PREFIX STREQUAL "${KORVENNA_CURL_CACHE}/prefix")
  if(NOT EXISTS "${KORVENNA_CURL_PREFIX}/lib/libcurl.a")
    message(STATUS "Building the static libcurl in ${KORVENNA_CURL_CACHE} (a few minutes, once)")
  endif()
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-static-curl.sh" "${KORVENNA_CURL_CACHE}"
      ${CMAKE_LIBRARY_ARCHITECTURE}
    OUTPUT_QUIET RESULT_VARIABLE _korvenna_curl_status)
  if(NOT _korvenna_curl_status EQUAL 0)
    message(FATAL_ERROR "scripts/build-static-curl.sh failed (see above); configure with "
      "-DKORVENNA_STATIC=OFF to link the system's shared libcurl instead.")
  endif()
endif()

if(NOT EXISTS "${KORVENNA_CURL_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR
    "No static libcurl in ${KORVENNA_CURL_PREFIX}. Point KORVENNA_CURL_PREFIX at the prefix "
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

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${KORVENNA_CURL_PREFIX}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KORVENNA_CURL_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${_korvenna_static_archives};Threads::Threads;${CMAKE_DL_LIBS}")
