# Helpers shared by every package directory.
#
#   project_library(<target> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     A static library; the repository root is on its include path, so headers
#     are included as "sylvane/common/log/logger.h".
#   project_test(<target> SOURCES <files...> [DEPS <targets...>] [TSAN])
#     A GoogleTest executable registered with CTest; TSAN also runs it in the
#     ThreadSanitizer pass of scripts/test.
#   project_bench(<target> SOURCES <files...> [DEPS <targets...>])
#     A Google Benchmark executable (only when BUILD_BENCH is on).

function(project_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(project_test target)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${target} PROPERTIES TIMEOUT 600)
  if(ARG_TSAN)
    set_tests_properties(${target} PROPERTIES LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY PROJECT_TSAN_TESTS ${target})
  endif()
endfunction()

function(project_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY PROJECT_BENCH_TARGETS ${target})
endfunction()
