# sdk_records(<target> <table.records>): generates <table>.h and <table>.cpp
# (a large table: <table>_2.cpp ... too) from the table into the build tree at
# build time (gen_records.py), adds the sources to <target> and the generated
# directory to its include path, so the header is included as
# "sylvane/sdk/<package>/<table>.h".
# sdk_records(<target> <table.records> OPERATIONS): the table also declares
# operations; their definitions go to a third source, <table>_ops.cpp, so a
# family's records and its operations compile side by side, and the client's
# methods to a light header, <table>_operations.h, that names the records
# without defining them.
include_guard(GLOBAL)

set(SDK_RECORDS_PER_SOURCE 96 CACHE STRING "Most records of a drive API table in one generated source")

function(_sdk_records_generate table out_header out_source out_ops)
  # Paths are computed here: the guard above keeps this file from being read
  # again in other directories, so its variables would not reach them.
  set(SDK_RECORDS_GENERATOR ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gen_records.py)
  set(SDK_RECORDS_OUT ${CMAKE_BINARY_DIR}/generated)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_filename_component(name ${table} NAME_WE)
  file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out_dir ${SDK_RECORDS_OUT}/${rel_dir})
  set(header ${out_dir}/${name}.h)
  set(source ${out_dir}/${name}.cpp)
  # A large table's records go to several sources of at most
  # SDK_RECORDS_PER_SOURCE records each: one source of 250 records takes over
  # a gigabyte to compile. The count is read when configuring; a changed
  # table configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${table})
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${table} heads REGEX "^(record|response) ")
  list(LENGTH heads count)
  math(EXPR parts "(${count} + ${SDK_RECORDS_PER_SOURCE} - 1) / ${SDK_RECORDS_PER_SOURCE}")
  if(parts LESS 1)
    set(parts 1)
  endif()
  set(sources ${source})
  if(parts GREATER 1)
    foreach(i RANGE 2 ${parts})
      list(APPEND sources ${out_dir}/${name}_${i}.cpp)
    endforeach()
  endif()
  set(outputs ${header} ${sources})
  set(ops_arg "")
  if(NOT out_ops STREQUAL "")
    set(ops ${out_dir}/${name}_ops.cpp)
    list(APPEND outputs ${ops} ${out_dir}/${name}_operations.h)
    set(ops_arg ${ops})
    set(${out_ops} ${ops} PARENT_SCOPE)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${Python3_EXECUTABLE} ${SDK_RECORDS_GENERATOR} --parts ${parts} ${CMAKE_CURRENT_SOURCE_DIR}/${table} ${header} ${source}
            ${rel_dir}/${name}.h ${ops_arg}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${table} ${SDK_RECORDS_GENERATOR}
    COMMENT "Generating records of ${rel_dir}/${table}"
    VERBATIM)
  set(${out_header} ${header} PARENT_SCOPE)
  set(${out_source} ${sources} PARENT_SCOPE)
  set(SDK_RECORDS_OUT ${SDK_RECORDS_OUT} PARENT_SCOPE)
endfunction()

function(sdk_records target table)
  cmake_parse_arguments(ARG "OPERATIONS" "" "" ${ARGN})
  if(ARG_OPERATIONS)
    _sdk_records_generate(${table} header source ops)
  else()
    _sdk_records_generate(${table} header source "")
    set(ops "")
  endif()
  target_sources(${target} PRIVATE ${source} ${header} ${ops})
  target_include_directories(${target} PUBLIC ${SDK_RECORDS_OUT})
endfunction()

# sdk_records_library(<target> <table.records> [DEPS <targets...>]): the
# generated records as a library of their own (test records: test sources are
# linked into their package group's executable, which has no target here).
function(sdk_records_library target table)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  _sdk_records_generate(${table} header source "")
  project_library(${target} SOURCES ${source} ${header} DEPS ${ARG_DEPS})
  target_include_directories(${target} PUBLIC ${SDK_RECORDS_OUT})
endfunction()
