# tarnwick_test(NAME SOURCES ... DEPS ... [LABEL unit|e2e] [TIMEOUT s]): one GoogleTest binary,
# its cases registered with CTest one by one.
#
# CTest takes a case for skipped when its output holds GoogleTest's "[  SKIPPED ]" line (the rule
# of gtest_discover_tests). Every binary links tests/support/skip_rule.cpp, which prints that line
# only for a case that skipped itself and said why; a case of a suite whose set-up failed, or a
# skip without a reason, is printed and counted as a failure.
if(TARNWICK_TESTS AND NOT TARGET tw_skip_rule)
  include(GoogleTest)
  # An object library, so that its printer is linked in although nothing refers to it.
  add_library(tw_skip_rule OBJECT ${CMAKE_CURRENT_LIST_DIR}/../tests/support/skip_rule.cpp)
  target_link_libraries(tw_skip_rule PUBLIC GTest::gtest)
endif()

function(tarnwick_test name)
  if(NOT TARNWICK_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  # The time-outs only catch a test that hangs: on a busy machine a test that derives passwords
  # or starts servers can take minutes, and what it checks does not depend on how long it takes.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_executable(${name} ${A_SOURCES} $<TARGET_OBJECTS:tw_skip_rule>)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TARNWICK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TARNWICK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
endfunction()
