/*
 * Hands out the fonts linked into the program as pointer and size pairs, one function per face. No
 * font is loaded or parsed here: application code passes the pairs to the UI's font atlas.
 */
#include "imguios/fonts.h"

#include <cstdint>

// Byte arrays and sizes made by the build (imguios/CMakeLists.txt) from the font files.
#define IMGUIOS_DECLARE_FONT(SYMBOL)                                                                     \
    extern "C" const unsigned char SYMBOL[];                                                             \
    extern "C" const uint64_t SYMBOL##_SIZE;

// The macro's text already ends in a semicolon, so these uses carry none. C linkage keeps the
// symbol names unmangled, to match the generated definitions.
IMGUIOS_DECLARE_FONT(IMGUIOS_FONT_ROBOTO_REGULAR)
IMGUIOS_DECLARE_FONT(IMGUIOS_FONT_ROBOTO_BOLD)
IMGUIOS_DECLARE_FONT(IMGUIOS_FONT_ROBOTO_ITALIC)
IMGUIOS_DECLARE_FONT(IMGUIOS_FONT_MONO_REGULAR)
IMGUIOS_DECLARE_FONT(IMGUIOS_FONT_MONO_BOLD)
IMGUIOS_DECLARE_FONT(IMGUIOS_FONT_MONO_ITALIC)
IMGUIOS_DECLARE_FONT(IMGUIOS_FONT_ICONS)

namespace ImGuios {

// The array has static storage, so its pointer stays valid until the program ends and must not be
// freed.
EmbeddedFont RobotoRegular() { return {IMGUIOS_FONT_ROBOTO_REGULAR, IMGUIOS_FONT_ROBOTO_REGULAR_SIZE}; }
EmbeddedFont RobotoBold() { return {IMGUIOS_FONT_ROBOTO_BOLD, IMGUIOS_FONT_ROBOTO_BOLD_SIZE}; }
EmbeddedFont RobotoItalic() { return {IMGUIOS_FONT_ROBOTO_ITALIC, IMGUIOS_FONT_ROBOTO_ITALIC_SIZE}; }
EmbeddedFont RobotoMonoRegular() { return {IMGUIOS_FONT_MONO_REGULAR, IMGUIOS_FONT_MONO_REGULAR_SIZE}; }
EmbeddedFont RobotoMonoBold() { return {IMGUIOS_FONT_MONO_BOLD, IMGUIOS_FONT_MONO_BOLD_SIZE}; }
EmbeddedFont RobotoMonoItalic() { return {IMGUIOS_FONT_MONO_ITALIC, IMGUIOS_FONT_MONO_ITALIC_SIZE}; }
EmbeddedFont IconFont() { return {IMGUIOS_FONT_ICONS, IMGUIOS_FONT_ICONS_SIZE}; }

} // namespace ImGuios
