# sdk_records(<target> <table.records>): generates <table>.h and <table>.cpp
# from the table into the build tree at build time (gen_records.py), adds the
# source to <target> and the generated directory to its include path, so the
# header is included as "sylvane/sdk/<package>/<table>.h".
include_guard(GLOBAL)

function(sdk_records target table)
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
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${Python3_EXECUTABLE} ${SDK_RECORDS_GENERATOR} ${CMAKE_CURRENT_SOURCE_DIR}/${table} ${header} ${source}
            ${rel_dir}/${name}.h
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${table} ${SDK_RECORDS_GENERATOR}
    COMMENT "Generating records of ${rel_dir}/${table}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source} ${header})
  target_include_directories(${target} PUBLIC ${SDK_RECORDS_OUT})
endfunction()
