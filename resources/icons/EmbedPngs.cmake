# Writes OUTPUT, a C++ file with the bytes of every icon-<id>-<size>.png in SOURCE_DIR and the
# table that IconResources.cpp looks them up in. Run with cmake -P at build time.
file(GLOB pngs RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/icon-*-*.png")
list(SORT pngs)
set(arrays "")
set(table "")
foreach(png IN LISTS pngs)
  string(REGEX MATCH "^icon-([0-9]+)-([0-9]+)\\.png$" matched "${png}")
  if(NOT matched)
    continue()
  endif()
  set(id "${CMAKE_MATCH_1}")
  set(size "${CMAKE_MATCH_2}")
  file(READ "${SOURCE_DIR}/${png}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR byteCount "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const uint8_t icon_${id}_${size}[${byteCount}] = {\n${bytes}\n};\n")
  string(APPEND table "  {${id}, {icon_${id}_${size}, ${byteCount}, ${size}}},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from resources/icons/*.png by EmbedPngs.cmake; do not edit.\n"
  "#include \"resources/icons/EmbeddedPngs.hpp\"\n\n"
  "namespace Resources {\nnamespace {\n${arrays}}  // namespace\n\n"
  "const EmbeddedIcon kEmbeddedIcons[] = {\n${table}};\n"
  "const size_t kEmbeddedIconCount = sizeof kEmbeddedIcons / sizeof kEmbeddedIcons[0];\n\n"
  "}  // namespace Resources\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
