# Cross-builds for another Debian architecture with Debian's
# crossbuild-essential-ARCH, KORVENNA_TARGET naming its GNU triplet:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux-gnu.cmake \
#     -DKORVENNA_TARGET=arm-linux-gnueabihf
# Headers and static archives come from that architecture's -dev packages,
# which multiarch puts in /usr/lib/MULTIARCH beside the machine's own.
if(NOT KORVENNA_TARGET)
  message(FATAL_ERROR "Set KORVENNA_TARGET to the GNU triplet to build for "
    "(aarch64-linux-gnu, arm-linux-gnueabihf, ...)")
endif()
# try_compile projects read this file again, with the same target.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVENNA_TARGET)

function(_korvenna_dpkg_architecture variable query)
  execute_process(COMMAND dpkg-architecture ${ARGN} -q ${query}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR value STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture (dpkg-dev) cannot tell ${query} of ${KORVENNA_TARGET}")
  endif()
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()
_korvenna_dpkg_architecture(_korvenna_cpu DEB_HOST_GNU_CPU -t "${KORVENNA_TARGET}")
_korvenna_dpkg_architecture(_korvenna_multiarch DEB_HOST_MULTIARCH -t "${KORVENNA_TARGET}")
_korvenna_dpkg_architecture(KORVENNA_DEB_ARCH DEB_HOST_ARCH -t "${KORVENNA_TARGET}")
_korvenna_dpkg_architecture(_korvenna_build_multiarch DEB_BUILD_MULTIARCH)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${_korvenna_cpu}")
set(CMAKE_C_COMPILER "${KORVENNA_TARGET}-gcc")
set(CMAKE_CXX_COMPILER "${KORVENNA_TARGET}-g++")
set(CMAKE_LIBRARY_ARCHITECTURE "${_korvenna_multiarch}")
# Never the build machine's own archives, whatever the search order.
set(CMAKE_IGNORE_PREFIX_PATH "/usr/lib/${_korvenna_build_multiarch}")
set(CMAKE_IGNORE_PATH "/usr/lib/${_korvenna_build_multiarch}")
