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

# Generated sources hold field tables (data), one-line setters and the
# per-type functions the record walker calls through pointers; -O3's
# inlining and loop work buys nothing there and costs a quarter of their
# compile, so optimised builds compile them at -O1. Debug builds keep their
# own level. A cache entry: the guard above keeps a plain variable from
# reaching other directories.
set(SDK_RECORDS_OPTIMIZE "$<$<NOT:$<CONFIG:Debug>>:-O1>" CACHE INTERNAL "Compile options of generated record sources")

# 260 since the one-line members moved to the headers: the largest table
# (257 records) compiles as one source in about 555 MB (640 MB under the
# sanitizers), 2.5 CPU-s less than its two halves. (A new name: build
# folders keep a cached value, the old limits of 96 and 200.)
set(SDK_RECORDS_PER_TABLE_SOURCE 260 CACHE STRING "Most records of a drive API table in one generated source")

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
  # SDK_RECORDS_PER_TABLE_SOURCE records each, which bounds a compiler
  # process's memory. The count is read when configuring; a changed table
  # configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${table})
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${table} heads REGEX "^(record|response) ")
  list(LENGTH heads count)
  math(EXPR parts "(${count} + ${SDK_RECORDS_PER_TABLE_SOURCE} - 1) / ${SDK_RECORDS_PER_TABLE_SOURCE}")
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
  set_source_files_properties(${sources} ${ops} PROPERTIES COMPILE_OPTIONS "${SDK_RECORDS_OPTIMIZE}")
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
  set_property(TARGET ${target} APPEND PROPERTY SDK_RECORDS_SOURCES ${source})
  set_property(TARGET ${target} APPEND PROPERTY SDK_RECORDS_OPERATION_SOURCES ${ops})
endfunction()

# sdk_records_batches(<target> <size> [OPERATIONS]): compiles the generated
# record sources of the target's tables (the sdk_records calls before this
# one), or with OPERATIONS their operation sources, <size> to a compiler
# process. Each opens with the same heavy headers, which a batch
# parses once: for small tables that parsing is most of the work. A batch is
# a file beside the generated sources that includes them by their path under
# the generated directory, so its text is the same in every checkout.
function(sdk_records_batches target size)
  cmake_parse_arguments(ARG "OPERATIONS" "" "" ${ARGN})
  set(kind records)
  set(list SDK_RECORDS_SOURCES)
  if(ARG_OPERATIONS)
    set(kind operations)
    set(list SDK_RECORDS_OPERATION_SOURCES)
  endif()
  get_target_property(sources ${target} ${list})
  file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${rel_dir})
  set(n 0)
  while(sources)
    set(content "// Generated: one batch of the generated ${kind} sources of ${target}.\n")
    set(batch)
    foreach(i RANGE 1 ${size})
      if(NOT sources)
        break()
      endif()
      list(POP_FRONT sources src)
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR}/generated ${src})
      string(APPEND content "#include \"${rel}\"\n")
      list(APPEND batch ${src})
    endforeach()
    set(unity ${out_dir}/${target}_${kind}_batch_${n}.cpp)
    project_write_if_changed(${unity} "${content}")
    target_sources(${target} PRIVATE ${unity})
    set_source_files_properties(${unity} PROPERTIES COMPILE_OPTIONS "${SDK_RECORDS_OPTIMIZE}")
    set_source_files_properties(${batch} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR n "${n} + 1")
  endwhile()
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
