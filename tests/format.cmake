# Checks that every C and C++ source of the tree (the program, its tests, the
# fuzz targets and the benchmarks) is laid out as .clang-format says, and
# names each file that is not. Run by ctest as
#   cmake -DSOURCE_DIR=... -P format.cmake
# clang-format 14 is the version the tree is formatted with; another major
# version may lay some lines out differently.
find_program(clangFormat NAMES clang-format-14 clang-format)
if(NOT clangFormat)
  message(FATAL_ERROR "clang-format not found (scripts/install-deps.sh packaging installs it)")
endif()
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/cmd/*.cpp" "${SOURCE_DIR}/cmd/*.hpp" "${SOURCE_DIR}/cmd/*.inc"
  "${SOURCE_DIR}/tests/*.cpp" "${SOURCE_DIR}/tests/*.hpp"
  "${SOURCE_DIR}/fuzz/*.cpp" "${SOURCE_DIR}/fuzz/*.hpp"
  "${SOURCE_DIR}/bench/*.cpp" "${SOURCE_DIR}/bench/*.c" "${SOURCE_DIR}/bench/*.h")
list(SORT sources)
execute_process(COMMAND "${clangFormat}" --dry-run --Werror ${sources}
  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE status ERROR_VARIABLE report)
if(NOT status EQUAL 0)
  string(REGEX MATCHALL "[^\n:]+:[0-9]+:[0-9]+: error" flagged "${report}")
  set(files "")
  foreach(line IN LISTS flagged)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error$" "" file "${line}")
    list(APPEND files "${file}")
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(JOIN files "\n  " named)
  message(FATAL_ERROR "${report}\nNot formatted (run ${clangFormat} -i on them):\n  ${named}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources formatted as .clang-format says")
