# Script half of quorvex_embed_files (EmbedFiles.cmake): writes OUT from the files listed
# in LIST_FILE, relative to BASE_DIR. Contents become string literals of \x escapes, which
# the compiler reads far faster than brace lists of numbers.

file(STRINGS ${LIST_FILE} paths)
set(data "")
set(rows "")
set(index 0)
foreach(rel IN LISTS paths)
  set(abs ${BASE_DIR}/${rel})
  file(READ ${abs} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size GREATER 0)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    # 64 bytes (256 characters of escapes) per line.
    string(REPEAT "." 256 line)
    string(REGEX REPLACE "(${line})" "\\1\"\n\"" escaped "${escaped}")
    string(APPEND data "constexpr char data_${index}[] =\n\"${escaped}\";\n\n")
    set(view "std::string_view(data_${index}, ${size})")
  else()
    set(view "std::string_view()")
  endif()
  file(SHA256 ${abs} sha)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," sha "${sha}")
  file(TIMESTAMP ${abs} mtime "%s" UTC)
  string(REPLACE "\\" "\\\\" c_path "${rel}")
  string(REPLACE "\"" "\\\"" c_path "${c_path}")
  string(APPEND rows "        {\"${c_path}\", ${mtime}u, std::nullopt, {${sha}}, ${view}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(table "    return {};\n")
else()
  set(table "    static const StudentAsset table[] = {\n${rows}    };\n    return table;\n")
endif()

file(WRITE ${OUT}
"// Generated at build time from ${BASE_DIR}; do not edit.
#include \"server/routes/student_app.hpp\"

namespace quorvex {

namespace {

${data}}  // namespace

std::span<const StudentAsset> ${NAME}() {
${table}}

}  // namespace quorvex
")
