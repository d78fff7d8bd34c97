# Helpers shared by every package directory.
#
#   project_library(<target> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     A static library; the repository root is on its include path, so headers
#     are included as "sylvane/common/log/logger.h". Built in unity batches.
#   project_test(<name> SOURCES <files...> [DEPS <targets...>] [DEFINITIONS <defs...>] [TSAN])
#     (DEFINITIONS are compile definitions of these sources only.)
#     GoogleTest sources. They are not built as an executable of their own:
#     every package group (the first two directories, e.g. sylvane/common or
#     ostreo/turbo) links its tests into one executable, <group>_test, and its
#     TSAN sources into <group>_concurrency_test, the only executables built
#     and run by the ThreadSanitizer pass. A filter still runs one test:
#     `build/asan/tests/sylvane_common_test --gtest_filter='WaitGroup*'`.
#   project_bench(<target> SOURCES <files...> [DEPS <targets...>])
#     A Google Benchmark executable (only when BUILD_BENCH is on), with the
#     standard library precompiled.
#   project_finish_tests()
#     Called once at the end of the top-level list: creates the executables.

set(PROJECT_UNITY_BATCH 8 CACHE STRING "Source files per unity batch of a library")
option(PROJECT_PCH "Precompiled headers for the standard library and GoogleTest" ON)

# Two precompiled headers built once and reused by every target with the same
# flags: the standard library, and the standard library with GoogleTest.
if(PROJECT_PCH)
  set(_pch_std
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <deque> <expected> <functional> <map> <memory> <mutex> <optional> <set> <span>
    <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)
  file(WRITE ${CMAKE_BINARY_DIR}/pch/pch_std.cpp "// precompiled header anchor\n")
  add_library(project_pch_std STATIC ${CMAKE_BINARY_DIR}/pch/pch_std.cpp)
  target_precompile_headers(project_pch_std PRIVATE ${_pch_std})
  set_target_properties(project_pch_std PROPERTIES UNITY_BUILD OFF)
  # An executable, so that it is compiled as position-independent executable
  # code like the test executables that reuse it.
  file(WRITE ${CMAKE_BINARY_DIR}/pch/pch_test.cpp "// precompiled header anchor\n")
  add_executable(project_pch_test ${CMAKE_BINARY_DIR}/pch/pch_test.cpp)
  target_link_libraries(project_pch_test PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(project_pch_test PRIVATE ${_pch_std} <gtest/gtest.h> <gmock/gmock.h>)
  set_target_properties(project_pch_test PROPERTIES UNITY_BUILD OFF)
  # Benchmarks are executables without GoogleTest: the standard library alone,
  # compiled as an executable.
  if(BUILD_BENCH)
    file(WRITE ${CMAKE_BINARY_DIR}/pch/pch_bench.cpp "int main() { return 0; }\n")
    add_executable(project_pch_bench ${CMAKE_BINARY_DIR}/pch/pch_bench.cpp)
    target_link_libraries(project_pch_bench PRIVATE Threads::Threads)
    target_precompile_headers(project_pch_bench PRIVATE ${_pch_std})
    set_target_properties(project_pch_bench PROPERTIES UNITY_BUILD OFF)
  endif()
endif()

function(project_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PROJECT_UNITY_BATCH})
  if(PROJECT_PCH)
    target_precompile_headers(${target} REUSE_FROM project_pch_std)
  endif()
endfunction()

# The package group of the calling directory: its first two path elements.
function(_project_test_group out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" ";" parts "${rel}")
  list(LENGTH parts n)
  if(n GREATER 1)
    list(GET parts 0 a)
    list(GET parts 1 b)
    set(${out} "${a}_${b}" PARENT_SCOPE)
  else()
    set(${out} "${rel}" PARENT_SCOPE)
  endif()
endfunction()

function(project_test name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;DEPS;DEFINITIONS" ${ARGN})
  _project_test_group(group)
  if(ARG_TSAN)
    set(exe "${group}_concurrency_test")
  else()
    set(exe "${group}_test")
  endif()
  set(abs)
  foreach(s IN LISTS ARG_SOURCES)
    get_filename_component(p ${s} ABSOLUTE)
    list(APPEND abs ${p})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY PROJECT_TEST_EXES ${exe})
  set_property(GLOBAL APPEND PROPERTY PROJECT_TEST_SOURCES_${exe} ${abs})
  set_property(GLOBAL APPEND PROPERTY PROJECT_TEST_DEPS_${exe} ${ARG_DEPS})
  # Definitions belong to these sources only (the executable holds others),
  # set where the executable is made: the top-level directory.
  if(ARG_DEFINITIONS)
    set_source_files_properties(${abs} DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES COMPILE_DEFINITIONS "${ARG_DEFINITIONS}")
  endif()
  if(ARG_TSAN)
    set_property(GLOBAL PROPERTY PROJECT_TEST_TSAN_${exe} ON)
  endif()
endfunction()

# Shards per test executable: ctest runs them side by side, each a slice of
# the executable's tests (GoogleTest's own sharding).
set(PROJECT_TEST_SHARDS 4 CACHE STRING "CTest shards per test executable")

function(project_finish_tests)
  get_property(exes GLOBAL PROPERTY PROJECT_TEST_EXES)
  list(REMOVE_DUPLICATES exes)
  set(tsan_targets)
  foreach(exe IN LISTS exes)
    get_property(srcs GLOBAL PROPERTY PROJECT_TEST_SOURCES_${exe})
    get_property(deps GLOBAL PROPERTY PROJECT_TEST_DEPS_${exe})
    get_property(tsan GLOBAL PROPERTY PROJECT_TEST_TSAN_${exe})
    list(REMOVE_DUPLICATES deps)
    add_executable(${exe} ${srcs})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${PROJECT_UNITY_BATCH})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${exe} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(PROJECT_PCH)
      target_precompile_headers(${exe} REUSE_FROM project_pch_test)
    endif()
    set(labels unit)
    if(tsan)
      set(labels tsan)
      list(APPEND tsan_targets ${exe})
    endif()
    math(EXPR last "${PROJECT_TEST_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${exe}/${i} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      set_tests_properties(${exe}/${i} PROPERTIES TIMEOUT 900 LABELS ${labels}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${PROJECT_TEST_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endforeach()
  add_custom_target(tsan_tests)
  if(tsan_targets)
    add_dependencies(tsan_tests ${tsan_targets})
  endif()
endfunction()

function(project_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  if(PROJECT_PCH)
    target_precompile_headers(${target} REUSE_FROM project_pch_bench)
  endif()
  set_property(GLOBAL APPEND PROPERTY PROJECT_BENCH_TARGETS ${target})
endfunction()
