# CURL::libcurl as the static library that scripts/build-static-curl.sh
# builds from Debian's curl source, with the static archives it needs from
# Debian's development packages, so that the executable can link with
# -static and run on a machine that has none of them.

set(KORVENNA_CURL_PREFIX "${PROJECT_SOURCE_DIR}/.cache/static-curl/prefix" CACHE PATH
  "Install prefix of the static libcurl (scripts/build-static-curl.sh prints it)")

if(NOT EXISTS "${KORVENNA_CURL_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR
    "No static libcurl in ${KORVENNA_CURL_PREFIX}. Build it with "
    "scripts/build-static-curl.sh (`make build` does), point KORVENNA_CURL_PREFIX at "
    "its prefix, or configure with -DKORVENNA_STATIC=OFF to link the system's shared libcurl.")
endif()

# In link order: a library comes before those it calls.
set(_korvenna_static_archives)
foreach(_name IN ITEMS nghttp2 ssl crypto zstd brotlidec brotlicommon z)
  find_library(KORVENNA_STATIC_${_name} NAMES lib${_name}.a)
  if(NOT KORVENNA_STATIC_${_name})
    message(FATAL_ERROR "lib${_name}.a not found (scripts/install-deps.sh installs it)")
  endif()
  list(APPEND _korvenna_static_archives "${KORVENNA_STATIC_${_name}}")
endforeach()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${KORVENNA_CURL_PREFIX}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KORVENNA_CURL_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${_korvenna_static_archives};Threads::Threads;${CMAKE_DL_LIBS}")
