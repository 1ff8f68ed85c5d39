// The colour of a body's polygons: three float channels parsed from
// hexadecimal text.
//
//   kestro::scattering::ColorRGB white("FFFFFF");   // 1, 1, 1
//   kestro::scattering::ColorRGB green("#00ff00");  // 0, 1, 0
#pragma once

#include <string>

namespace kestro::scattering {

/// A colour; each channel lies in [0, 1]. A plain value.
class ColorRGB {
public:
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;

  /// Black; not a colour any body text gives, only a starting value.
  ColorRGB() = default;

  /// Parses `text` as the body colour setting holds it: empty text stands for
  /// "FF0000"; one leading "#" is dropped; the rest is read as std::stoul reads
  /// base 16 (leading blanks, a sign and "0x" accepted, reading stops at the
  /// first non-digit). Red is bits 16-23, green 8-15, blue 0-7; higher bits are
  /// ignored, so "FFF" is (0, 15/255, 1), not a short form.
  /// Throws std::invalid_argument "stoul" when no digit starts the number and
  /// std::out_of_range "stoul" when it does not fit an unsigned long.
  explicit ColorRGB(std::string text);
};

} // namespace kestro::scattering
