# Writes the text file INPUT as the C++ source OUTPUT defining `extern const char SYMBOL[]`, its
# bytes as they are. Run as: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P embed_text.cmake
# The bytes go in as hexadecimal numbers rather than a raw string literal, so that no text of the
# file can end the literal and no compiler's limit on a literal's length applies.
cmake_minimum_required(VERSION 3.20)
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 24 bytes a line, so that the source stays readable in a diff of the build folder.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
  "// Made by cmake/embed_text.cmake from ${INPUT}; edit that file instead.\n"
  "extern const char ${SYMBOL}[];\n"
  "const char ${SYMBOL}[] = {\n${bytes}0x00};\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
