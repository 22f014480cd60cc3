# Turns the files of a directory into a generated C++ source holding their bytes, their
# path below the directory (with a leading "/") and a content type chosen by file name.
#
#   kiv_embed_assets(<target> DIR <dir> NAMESPACE <ns>)
# adds the generated file to <target>; it defines
#   const Asset* FindAsset(std::string_view path);
# in <ns>, where Asset is {path, type, data} declared by the header named in HEADER.
#
# The same file run in script mode (cmake -P) does the generation.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE files RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
  list(SORT files)
  set(body "// Generated from ${ASSET_DIR}; do not edit.\n#include \"${ASSET_HEADER}\"\n\n")
  string(APPEND body "namespace ${ASSET_NAMESPACE} {\n\nnamespace {\n\n")
  set(table "")
  set(i 0)
  foreach(f ${files})
    file(READ "${ASSET_DIR}/${f}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "const char a${i}[] = {${bytes}0};\n")
    get_filename_component(ext "${f}" LAST_EXT)
    string(TOLOWER "${ext}" ext)
    if(ext STREQUAL ".html")
      set(type "text/html; charset=utf-8")
    elseif(ext STREQUAL ".css")
      set(type "text/css; charset=utf-8")
    elseif(ext STREQUAL ".js")
      set(type "text/javascript; charset=utf-8")
    elseif(ext STREQUAL ".svg")
      set(type "image/svg+xml")
    elseif(ext STREQUAL ".png")
      set(type "image/png")
    elseif(ext STREQUAL ".ico")
      set(type "image/x-icon")
    elseif(ext STREQUAL ".json")
      set(type "application/json")
    else()
      set(type "application/octet-stream")
    endif()
    string(APPEND table "    {\"/${f}\", \"${type}\", std::string_view(a${i}, ${size})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND body "\nconst Asset assets[] = {\n${table}};\n\n} // namespace\n\n")
  string(APPEND body "const Asset* FindAsset(std::string_view path) {\n")
  string(APPEND body "    for (const auto& a : assets)\n        if (a.path == path) return &a;\n")
  string(APPEND body "    return nullptr;\n}\n\n} // namespace ${ASSET_NAMESPACE}\n")
  file(WRITE "${ASSET_OUT}.tmp" "${body}")
  file(COPY_FILE "${ASSET_OUT}.tmp" "${ASSET_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${ASSET_OUT}.tmp")
  return()
endif()

set(KIV_EMBED_ASSETS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kiv_embed_assets target)
  cmake_parse_arguments(E "" "DIR;NAMESPACE;HEADER" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${E_DIR}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${E_DIR} -DASSET_OUT=${out}
            -DASSET_NAMESPACE=${E_NAMESPACE} -DASSET_HEADER=${E_HEADER}
            -P ${KIV_EMBED_ASSETS_SCRIPT}
    DEPENDS ${files} ${KIV_EMBED_ASSETS_SCRIPT}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
