// The screen's text font: a hand-made 5 x 8 glyph for each printable ASCII character, cap
// height 7 rows and one row of descender. Internal to the platform's screen.
#pragma once

inline constexpr int glyph_width = 5;
inline constexpr int glyph_height = 8;

// The glyph of c as glyph_height rows of glyph_width characters, top row first, '#' for a lit
// pixel and '.' for an unlit one. Bytes outside printable ASCII (32-126) get the glyph of '?'.
const char* const* glyph_rows(char c);
