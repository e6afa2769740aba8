# Compiles every file of a folder into a static library: the bytes go in through
# .incbin (fast even for megabytes of fonts), and a sorted table maps each path
# ("/index.html") to its bytes.
function(kl_embed_assets target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(FILTER files EXCLUDE REGEX "(^|/)\\.")
  list(SORT files)
  set(asm "")
  set(table "")
  set(deps "")
  set(i 0)
  foreach(f ${files})
    string(APPEND asm "  .section .rodata.kl_asset_${i},\"a\"\n  .balign 16\nkl_asset_${i}:\n  .incbin \"${dir}/${f}\"\nkl_asset_${i}_end:\n  .byte 0\n")
    string(APPEND asm "  .globl kl_asset_${i}\n  .globl kl_asset_${i}_end\n")
    string(APPEND table "extern \"C\" const unsigned char kl_asset_${i}[], kl_asset_${i}_end[];\n")
    list(APPEND deps ${dir}/${f})
    math(EXPR i "${i} + 1")
  endforeach()
  if(NOT WIN32)
    string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")
  endif()
  set(entries "")
  set(i 0)
  foreach(f ${files})
    string(APPEND entries "    {\"/${f}\", kl_asset_${i}, static_cast<std::size_t>(kl_asset_${i}_end - kl_asset_${i})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(gen ${CMAKE_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${gen})
  file(CONFIGURE OUTPUT ${gen}/assets.S CONTENT "${asm}")
  file(CONFIGURE OUTPUT ${gen}/asset_table.cpp CONTENT
"// Generated: the page files compiled into the program.
#include \"context/assets.h\"
${table}
namespace kl {
static const AssetEntry kEntries[] = {
${entries}    {nullptr, nullptr, 0}};
std::span<const AssetEntry> embedded_assets() { return {kEntries, sizeof(kEntries) / sizeof(kEntries[0]) - 1}; }
}  // namespace kl
")
  set_source_files_properties(${gen}/assets.S PROPERTIES OBJECT_DEPENDS "${deps}")
  add_library(${target} STATIC ${gen}/assets.S ${gen}/asset_table.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
