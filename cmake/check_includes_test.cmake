# The include check must fail on a tree with wrong-way includes, name each of them and nothing
# else. Run as: cmake -DFIXTURE_DIR=<tree> -P check_includes_test.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with wrong-way includes:\n${output}")
endif()
set(expected
  "src/image/pixels.h: includes optimiser/job.h (optimiser); image may include no other module"
  "src/platform/clock.h: includes ../driver/run.h (driver); platform may include no other module"
  "src/optimiser/job.h: includes driver/run.h (driver); optimiser may include image, platform, "
  "src/optimiser/job.h: includes fast/cache.h (optimiser/fast); optimiser may include image, "
  "src/optimiser/fast/fitting_fast.h: includes optimiser/job.h (optimiser); optimiser/fast may include image, optimiser/coding.h, optimiser/texture_job.h"
  "src/driver/run.h: includes optimiser/fast/fitting_fast.h (optimiser/fast); driver may include ")
foreach(line IN LISTS expected)
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the check's report: '${line}'\nreport:\n${output}")
  endif()
endforeach()
string(REGEX MATCHALL "src/[a-z_/]+\\.[a-z]+: includes" reported "${output}")
list(LENGTH reported count)
if(NOT count EQUAL 6)
  message(FATAL_ERROR "the check reported ${count} includes, not the 6 wrong ones:\n${output}")
endif()
