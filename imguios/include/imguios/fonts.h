#pragma once

#include <cstddef>

namespace ImGuios {

// TrueType files embedded in the program at build time from Debian's font packages: Roboto
// (fonts-roboto-unhinted), DejaVu Sans Mono standing in for Roboto Mono (fonts-dejavu-core) and
// Font Awesome 4.7 (fonts-font-awesome) as the icon font merged into every registered font.
struct EmbeddedFont {
    const void* data;
    size_t size;
};

EmbeddedFont RobotoRegular();
EmbeddedFont RobotoBold();
EmbeddedFont RobotoItalic();
EmbeddedFont RobotoMonoRegular();
EmbeddedFont RobotoMonoBold();
EmbeddedFont RobotoMonoItalic();
EmbeddedFont IconFont();

// The icon font's glyphs live in the private-use range U+E005 to U+F8FF.
inline constexpr unsigned kIconFirstCodePoint = 0xE005;
inline constexpr unsigned kIconLastCodePoint = 0xF8FF;

} // namespace ImGuios
