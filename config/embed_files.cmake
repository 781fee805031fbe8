# Writes OUT, a header holding each file of FILES as a byte array named by NAMES (both lists
# separated by "|"), so that programs carry the factory sources inside them.
string(REPLACE "|" ";" names "${NAMES}")
string(REPLACE "|" ";" files "${FILES}")
set(text "// Generated at build time from config/factory; do not edit.\n#pragma once\n\n#include <cstddef>\n\n")
foreach(name file IN ZIP_LISTS names files)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR len "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A NUL after the bytes keeps an empty file a valid array; the length leaves it out.
  string(APPEND text "inline constexpr unsigned char ${name}[] = {${bytes}0x00};\n")
  string(APPEND text "inline constexpr std::size_t ${name}_len = ${len};\n\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
