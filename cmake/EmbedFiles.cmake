# Builds web files into a binary: quorvex_embed_files() turns a set of files into a
# generated C++ source holding a table of StudentAsset rows (server/routes/student_app.hpp),
# sorted by relative path in byte order, so nothing is read from disk at run time.
#
#   quorvex_embed_files(<out_var> NAME <function> BASE_DIR <dir> FILES <file>...)
#
# defines `std::span<const quorvex::StudentAsset> quorvex::<function>()` in the source
# whose path is stored in <out_var>. Every file's path is taken relative to BASE_DIR.

set(QUORVEX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files_generate.cmake)

function(quorvex_embed_files out_var)
  cmake_parse_arguments(EMBED "" "NAME;BASE_DIR" "FILES" ${ARGN})
  set(relative "")
  foreach(file IN LISTS EMBED_FILES)
    file(RELATIVE_PATH rel ${EMBED_BASE_DIR} ${file})
    list(APPEND relative ${rel})
  endforeach()
  list(SORT relative COMPARE STRING CASE SENSITIVE)
  list(JOIN relative "\n" listing)

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(list_file ${dir}/${EMBED_NAME}.files)
  set(out ${dir}/${EMBED_NAME}.cpp)
  # Rewritten only when the set changes, so an unchanged set rebuilds nothing.
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${listing}\n" @ONLY)

  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DNAME=${EMBED_NAME} -DBASE_DIR=${EMBED_BASE_DIR} -DLIST_FILE=${list_file}
            -DOUT=${out} -P ${QUORVEX_EMBED_SCRIPT}
    DEPENDS ${EMBED_FILES} ${list_file} ${QUORVEX_EMBED_SCRIPT}
    COMMENT "Embedding ${EMBED_NAME}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
