# Fails, naming each place, when a source file under src, tests, bench or fuzz is not laid out as
# .clang-format says (test fixtures under tests/data excepted). Fix one with `clang-format -i`.
#   cmake -DSOURCE_DIR=<tree> -DCLANG_FORMAT=<program> -P check_format.cmake
set(files "")
foreach(folder src tests bench fuzz)
  file(GLOB_RECURSE found ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h)
  list(APPEND files ${found})
endforeach()
list(FILTER files EXCLUDE REGEX "^${SOURCE_DIR}/tests/data/")
list(SORT files)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "sources not laid out as .clang-format says (clang-format -i FILE fixes one)")
endif()
