// A 5 x 7 bitmap font for the words a mosaic writes on itself: numbers, orientation letters,
// units and "frame". Each glyph is 7 rows, the top first, of 5 bits, the leftmost the highest.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestio {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = kGlyphWidth + 1;
using Glyph = std::array<std::uint8_t, kGlyphHeight>;

// The glyph of c, or the blank one for a character the font lacks.
const Glyph& glyphOf(char c);

// Whether pixel (x, y) of a text drawn `scale` times its size, from its top left, is ink.
bool inked(std::string_view text, int scale, int x, int y);

}  // namespace kestio
