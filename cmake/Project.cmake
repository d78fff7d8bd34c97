# Helpers shared by every package directory.
#
#   project_library(<target> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [WEIGHT <n>])
#     A static library; the repository root is on its include path, so headers
#     are included as "sylvane/common/log/logger.h". Built in unity batches
#     (_project_unity).
#   project_test(<name> SOURCES <files...> [DEPS <targets...>] [DEFINITIONS <defs...>] [TSAN] [ALONE]
#                [WEIGHT <n>])
#     (DEFINITIONS are compile definitions of these sources only; ALONE
#     compiles each source on its own, outside the unity batches, for
#     sources too heavy to share a compiler process with seven others;
#     WEIGHT makes each source count as n ordinary ones in a unity batch, for
#     sources whose includes make a full batch of them need over 800 MB.)
#     GoogleTest sources. They are not built as an executable of their own:
#     every package group (the first two directories, e.g. sylvane/common or
#     ostreo/turbo) links its tests into one executable, <group>_test, and its
#     TSAN sources into <group>_concurrency_test, the only executables built
#     and run by the ThreadSanitizer pass. A filter still runs one test:
#     `build/asan/tests/sylvane_common_test --gtest_filter='WaitGroup*'`.
#   project_test_helper(<target> SOURCES <files...> [DEPS <targets...>])
#     A small executable that tests of this package group start as a process
#     of their own. It is built with the group's <group>_test and placed beside
#     it, where the test finds it through /proc/self/exe (no build path is
#     compiled in, so a fresh clone elsewhere builds and hits the cache alike).
#   project_bench(<target> SOURCES <files...> [DEPS <targets...>])
#     A Google Benchmark executable (only when BUILD_BENCH is on), with the
#     standard library precompiled.
#   project_test_apart(<exe> TESTS <patterns...>)
#     Tests of <exe> that its shards and its waits entry leave out (a negative
#     GoogleTest filter): those another test runs as a process of its own.
#   project_test_on_demand(<entry> EXE <exe> TESTS <patterns...> LABEL <label>
#                          [GATE <variable>] [TIMEOUT <s>] [ENVIRONMENT <vars...>])
#     Tests of <exe> that run only on demand: left out of its shards as with
#     project_test_apart, and run by a ctest entry <entry> of their own with
#     that label and environment (a long run, a count of trials). With GATE
#     the entry runs only when that variable is set in the environment and
#     reports itself skipped otherwise, so a plain `ctest` does not start it.
#   project_finish_tests()
#     Called once at the end of the top-level list: creates the executables.

set(PROJECT_UNITY_BATCH 8 CACHE STRING "Source files per unity batch of a library or test executable")
option(PROJECT_PCH "Precompiled headers for the standard library and GoogleTest" ON)

# Two precompiled headers built once and reused by every target with the same
# flags: the standard library, and the standard library with GoogleTest. The
# anchors are written only when they change, so configuring rebuilds nothing.
if(PROJECT_PCH)
  set(_pch_std
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <deque> <expected> <functional> <map> <memory> <mutex> <optional> <set> <span>
    <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/pch_std.cpp CONTENT "// precompiled header anchor\n")
  add_library(project_pch_std STATIC ${CMAKE_BINARY_DIR}/pch/pch_std.cpp)
  target_precompile_headers(project_pch_std PRIVATE ${_pch_std})
  set_target_properties(project_pch_std PROPERTIES UNITY_BUILD OFF)
  # An executable, so that it is compiled as position-independent executable
  # code like the test executables that reuse it.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/pch_test.cpp CONTENT "// precompiled header anchor\n")
  add_executable(project_pch_test ${CMAKE_BINARY_DIR}/pch/pch_test.cpp)
  target_link_libraries(project_pch_test PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(project_pch_test PRIVATE ${_pch_std} <gtest/gtest.h> <gmock/gmock.h>)
  set_target_properties(project_pch_test PROPERTIES UNITY_BUILD OFF)
  # Benchmarks are executables without GoogleTest: the standard library alone,
  # compiled as an executable.
  if(BUILD_BENCH)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/pch_bench.cpp CONTENT "int main() { return 0; }\n")
    add_executable(project_pch_bench ${CMAKE_BINARY_DIR}/pch/pch_bench.cpp)
    target_link_libraries(project_pch_bench PRIVATE Threads::Threads)
    target_precompile_headers(project_pch_bench PRIVATE ${_pch_std})
    set_target_properties(project_pch_bench PROPERTIES UNITY_BUILD OFF)
  endif()
endif()

# Unity batches of our own. CMake's include their members by absolute path,
# so their text differs in every checkout and the compiler cache's direct mode
# never hits in a fresh clone; ours include them relative to the repository
# root, which every target has on its include path. C sources, sources in the
# build tree (generated), SKIP_UNITY_BUILD_INCLUSION and sources with flags or
# definitions of their own are compiled on their own. A batch holds sources
# whose PROJECT_UNITY_WEIGHT (default_weight unless set) adds up to
# PROJECT_UNITY_BATCH.
function(_project_unity target default_weight)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(members)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\$<")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${source_dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE in_build_tree)
    set(props)
    foreach(prop LANGUAGE SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS
        INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} ${prop})
      if(value AND NOT (prop STREQUAL "LANGUAGE" AND value STREQUAL "CXX"))
        list(APPEND props ${prop})
      endif()
    endforeach()
    # Another target of this directory may have made it a member already.
    get_source_file_property(header ${path} HEADER_FILE_ONLY)
    get_source_file_property(ours ${path} PROJECT_UNITY_MEMBER)
    if(header AND NOT ours)
      list(APPEND props HEADER_FILE_ONLY)
    endif()
    if(path MATCHES "\\.(cpp|cc|cxx)$" AND NOT rel MATCHES "^\\.\\./" AND NOT in_build_tree AND NOT props)
      list(APPEND members ${rel})
    endif()
  endforeach()

  set(n 0)
  list(LENGTH members count)
  while(count GREATER 0)
    set(batch)
    set(load 0)
    while(members)
      list(GET members 0 rel)
      set(weight "")
      foreach(entry IN LISTS PROJECT_UNITY_SOURCE_WEIGHTS)
        if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL rel)
          set(weight ${CMAKE_MATCH_2})
        endif()
      endforeach()
      if(NOT weight)
        get_source_file_property(weight ${PROJECT_SOURCE_DIR}/${rel} PROJECT_UNITY_WEIGHT)
      endif()
      if(NOT weight)
        set(weight ${default_weight})
      endif()
      math(EXPR load "${load} + ${weight}")
      if(batch AND load GREATER PROJECT_UNITY_BATCH)
        break()
      endif()
      list(APPEND batch ${rel})
      list(POP_FRONT members)
    endwhile()
    set(content "// Generated: one unity batch of ${target}.\n")
    set(batch_paths)
    foreach(rel IN LISTS batch)
      string(APPEND content "#include \"${rel}\"\n")
      list(APPEND batch_paths ${PROJECT_SOURCE_DIR}/${rel})
    endforeach()
    set(unity ${binary_dir}/unity/${target}_unity_${n}.cpp)
    project_write_if_changed(${unity} "${content}")
    target_sources(${target} PRIVATE ${unity})
    set_source_files_properties(${batch_paths} PROPERTIES HEADER_FILE_ONLY ON PROJECT_UNITY_MEMBER ON)
    math(EXPR n "${n} + 1")
    list(LENGTH members count)
  endwhile()
endfunction()

function(project_library target)
  cmake_parse_arguments(ARG "" "WEIGHT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  if(NOT ARG_WEIGHT)
    set(ARG_WEIGHT 1)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  if(PROJECT_PCH)
    target_precompile_headers(${target} REUSE_FROM project_pch_std)
  endif()
  # At the end of the directory, so that sources added after this call
  # (protobuf_generate) and their properties are seen. EVAL, since a deferred
  # call reads its arguments' variables only when it runs.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _project_unity [[${target}]] ${ARG_WEIGHT})")
endfunction()

# The package group of the calling directory: its first two path elements.
# Writes `content` to `path` only when it differs from what the file holds,
# so that configuring again rebuilds nothing.
function(project_write_if_changed path content)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${path} "${content}")
  endif()
endfunction()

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
  cmake_parse_arguments(ARG "TSAN;ALONE" "WEIGHT" "SOURCES;DEPS;DEFINITIONS" ${ARGN})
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
  if(ARG_ALONE)
    set_source_files_properties(${abs} DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(ARG_WEIGHT)
    set_source_files_properties(${abs} DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES PROJECT_UNITY_WEIGHT ${ARG_WEIGHT})
  endif()
  if(ARG_TSAN)
    set_property(GLOBAL PROPERTY PROJECT_TEST_TSAN_${exe} ON)
  endif()
endfunction()

function(project_test_helper target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _project_test_group(group)
  add_executable(${target} ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY PROJECT_TEST_HELPERS_${group}_test ${target})
endfunction()

function(project_test_apart exe)
  cmake_parse_arguments(ARG "" "" "TESTS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY PROJECT_TEST_APART_${exe} ${ARG_TESTS})
endfunction()

function(project_test_on_demand entry)
  cmake_parse_arguments(ARG "" "EXE;LABEL;GATE;TIMEOUT" "TESTS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 3600)
  endif()
  project_test_apart(${ARG_EXE} TESTS ${ARG_TESTS})
  list(JOIN ARG_TESTS ":" filter)
  set(env "GTEST_FILTER=${filter}" ${ARG_ENVIRONMENT})
  if(ARG_GATE)
    add_test(NAME ${entry}
      COMMAND sh -c "[ -n \"$${ARG_GATE}\" ] || { echo 'runs with ${ARG_GATE} set'; exit 77; }; exec \"$0\""
        $<TARGET_FILE:${ARG_EXE}>
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set_tests_properties(${entry} PROPERTIES SKIP_RETURN_CODE 77)
  else()
    add_test(NAME ${entry} COMMAND $<TARGET_FILE:${ARG_EXE}> WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endif()
  set_tests_properties(${entry} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABEL}
    ENVIRONMENT "${env}")
  _project_media_cache(${entry})
endfunction()

# The negative part of a GoogleTest filter that leaves out an executable's
# tests kept apart ("-A.x:B.*"), or nothing.
function(_project_apart_filter exe out)
  get_property(apart GLOBAL PROPERTY PROJECT_TEST_APART_${exe})
  set(${out} "" PARENT_SCOPE)
  if(apart)
    list(REMOVE_DUPLICATES apart)
    list(JOIN apart ":" apart)
    set(${out} "-${apart}" PARENT_SCOPE)
  endif()
endfunction()

# Shards per test executable: ctest runs them side by side, each a slice of
# the executable's tests (GoogleTest's own sharding).
set(PROJECT_TEST_SHARDS 4 CACHE STRING "CTest shards per test executable")

# Seconds the slowest shard of each long test executable takes under
# AddressSanitizer on two cores. ctest starts the costliest tests first; a
# fresh build directory has no timings of its own and would run the tests in
# the order they are defined, so a long one defined late would run on while
# the other cores sit idle. Refresh from
# build/asan/Testing/Temporary/CTestCostData.txt after a full run.
set(PROJECT_TEST_COSTS
  ostreo_r2_test=44 tests_player_test=57 tests_sdk_test=38 sylvane_domain_concurrency_test=38
  tests_source_test=37 tests_transfer_test=36 tests_e2e_test=32 sylvane_common_test=32
  tests_taskmanager_test=30 tests_vesk_test=26 sylvane_domain_test=24 tests_chost_test=18
  tests_engine_test=300 tests_net_test=17 tests_source_concurrency_test=17 ostreo_d2_test=16
  tests_decode_test=16)

# What each source of a test executable counts in a unity batch (1 unless
# listed), where the sources include so much that a batch of PROJECT_UNITY_BATCH
# of them needs over 800 MB to compile under AddressSanitizer (measured with
# /usr/bin/time around the compiler). PROJECT_UNITY_SOURCE_WEIGHTS and a
# source's own WEIGHT (project_test) come first.
set(PROJECT_UNITY_WEIGHTS
  ostreo_r2_test=2 ostreo_r2_concurrency_test=2 tests_player_test=3 tests_imaging_test=2 app_lib_test=2
  tests_appdata_test=8 sylvane_app_test=3
  sylvane_common_test=2 sylvane_common_concurrency_test=3 sylvane_domain_test=8 sylvane_domain_concurrency_test=3
  sylvane_infra_test=2 tests_mappingsvc_test=2 tests_app_test=4 sylvane_sdk_test=2 tests_transfer_test=8
  tests_taskmanager_test=8 tests_engine_test=4)

# Sources, relative to the checkout, that count for more than their target's
# weight: each takes most of 800 MB on its own, so that with one or two
# others a batch passes it (measured the same way). 8 compiles one alone. This list comes first, then a source's own WEIGHT (project_test),
# then the target's weight.
set(PROJECT_UNITY_SOURCE_WEIGHTS
  app/lib/network/services.cpp=8 sylvane/common/datatransfer/dao/models.cpp=8
  sylvane/domain/service/sync_mapping_service.cpp=8
  sylvane/app/factory/service/health_slots_test.cpp=8 sylvane/app/grpcserver/grpc_server_test.cpp=8
  sylvane/common/datatransfer/dao/task_dao_test.cpp=8 sylvane/common/datatransfer/taskmanager/worker/file_worker_test.cpp=8
  sylvane/common/datatransfer/sharetokenprovider/share_token_provider_test.cpp=8
  sylvane/sdk/tolk-client/tolk_ingestion_test.cpp=8 sylvane/sdk/tolk-client/client_metric_agg_test.cpp=8
  sylvane/sdk/vesk-sdk/models_test.cpp=8 sylvane/domain/service/health_monitor_concurrency_test.cpp=8
  sylvane/domain/syncengine/sync_engine_test.cpp=8
  sylvane/common/datatransfer/taskmanager/direction/direction_manager_test.cpp=8
  sylvane/common/datatransfer/taskmanager/worker/scan_worker_test.cpp=8
  sylvane/domain/fseventprocessor/eventhandler/cloud_event_handler_test.cpp=8
  sylvane/common/datatransfer/sharetokenprovider/share_token_provider_concurrency_test.cpp=8
  tests/mappingsvc/user_service_peer_test.cpp=8 tests/player/player_core_test.cpp=8
  tests/sdk/transport_peer_test.cpp=8
  sylvane/domain/syncoperationhandler/upload_operation_handler_move_test.cpp=8)

# Test sources that pass 800 MB even alone. g++ compiles them on their own
# with its collection threshold at 128 MiB instead of the 1 GiB that the
# top-level list sets: up to a tenth more compile time for these, 100 to
# 200 MB less at the peak.
set(PROJECT_LOW_GC_SOURCES
  sylvane/app/grpcserver/grpc_server_test.cpp sylvane/common/datatransfer/taskmanager/worker/scan_worker_test.cpp
  sylvane/domain/healthchecker/health_checker_test.cpp
  sylvane/domain/syncoperationhandler/upload_operation_handler_test.cpp
  sylvane/domain/syncoperationhandler/upload_task_callback_test.cpp sylvane/domain/treecache/tree_cache_test.cpp
  tests/appdata/models_test.cpp tests/appdata/rest_test.cpp tests/appdata/stores_test.cpp
  tests/player/player_core_test.cpp tests/transfer/download_peer_test.cpp tests/usersvc/auth_peer_test.cpp)

# The suites of an executable's sources that wait on time or threads, as one
# more test, <exe>/waits, labelled "waits": it runs only those suites, and
# only when PROJECT_STRESS is set in the environment (skipped otherwise, so a
# plain run does not run them twice). scripts/stress-tests repeats them on a
# loaded machine.
set(_project_waiting_markers
  "std::thread|std::jthread|std::async|sleep_for|wait_for|wait_until|waitUntil|WaitUntil|waitForPending|WaitForPending|kernelThreadAsleep|steady_clock")
function(_project_waiting_tests exe sources)
  set(filter)
  foreach(src IN LISTS sources)
    file(READ ${src} text)
    if(NOT text MATCHES "${_project_waiting_markers}")
      continue()
    endif()
    string(REGEX MATCHALL "TEST(_F|_P)?\\([ \t\n]*[A-Za-z0-9_]+," heads "${text}")
    foreach(head IN LISTS heads)
      string(REGEX REPLACE "^TEST(_F|_P)?\\([ \t\n]*([A-Za-z0-9_]+),$" "\\2" suite "${head}")
      list(APPEND filter "${suite}.*" "*/${suite}.*")
    endforeach()
  endforeach()
  if(NOT filter)
    return()
  endif()
  list(REMOVE_DUPLICATES filter)
  list(JOIN filter ":" filter)
  _project_apart_filter(${exe} apart)
  string(APPEND filter "${apart}")
  add_test(NAME ${exe}/waits
    COMMAND sh -c "[ -n \"$PROJECT_STRESS\" ] || { echo 'runs with PROJECT_STRESS set'; exit 77; }; exec \"$0\""
      $<TARGET_FILE:${exe}>
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_tests_properties(${exe}/waits PROPERTIES TIMEOUT 1800 LABELS waits SKIP_RETURN_CODE 77
    ENVIRONMENT "GTEST_FILTER=${filter}")
  _project_media_cache(${exe}/waits)
endfunction()

# Test media made by ffmpeg is kept between test processes (tests/support/bin/
# ffmpeg says when); build trees of one checkout may share the folder.
find_program(PROJECT_FFMPEG ffmpeg)
set(PROJECT_MEDIA_CACHE_DIR "${CMAKE_BINARY_DIR}/tests/media-cache" CACHE PATH "Where tests keep the media they make")
function(_project_media_cache test)
  if(PROJECT_FFMPEG)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION
      "PATH=path_list_prepend:${PROJECT_SOURCE_DIR}/tests/support/bin;PROJECT_MEDIA_CACHE=set:${PROJECT_MEDIA_CACHE_DIR}")
  endif()
endfunction()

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
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      foreach(src IN LISTS srcs)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
        if(rel IN_LIST PROJECT_LOW_GC_SOURCES)
          set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS --param=ggc-min-heapsize=131072)
        endif()
      endforeach()
    endif()
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${exe} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(PROJECT_PCH)
      target_precompile_headers(${exe} REUSE_FROM project_pch_test)
    endif()
    set(weight 1)
    foreach(entry IN LISTS PROJECT_UNITY_WEIGHTS)
      if(entry MATCHES "^${exe}=([0-9]+)$")
        set(weight ${CMAKE_MATCH_1})
      endif()
    endforeach()
    _project_unity(${exe} ${weight})
    get_property(helpers GLOBAL PROPERTY PROJECT_TEST_HELPERS_${exe})
    if(helpers)
      add_dependencies(${exe} ${helpers})
    endif()
    set(labels unit)
    if(tsan)
      set(labels tsan)
      list(APPEND tsan_targets ${exe})
    endif()
    set(cost 0)
    foreach(entry IN LISTS PROJECT_TEST_COSTS)
      if(entry MATCHES "^${exe}=([0-9]+)$")
        set(cost ${CMAKE_MATCH_1})
      endif()
    endforeach()
    # Tests that run on demand or inside another test are filtered out, so
    # that they do not show as skipped in every run.
    _project_apart_filter(${exe} apart)
    set(apart_env)
    if(apart)
      set(apart_env ";GTEST_FILTER=${apart}")
    endif()
    math(EXPR last "${PROJECT_TEST_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${exe}/${i} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      set_tests_properties(${exe}/${i} PROPERTIES TIMEOUT 900 LABELS ${labels}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${PROJECT_TEST_SHARDS};GTEST_SHARD_INDEX=${i}${apart_env}")
      if(cost GREATER 0)
        set_tests_properties(${exe}/${i} PROPERTIES COST ${cost})
      endif()
      _project_media_cache(${exe}/${i})
    endforeach()
    _project_waiting_tests(${exe} "${srcs}")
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
