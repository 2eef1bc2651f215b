#pragma once

#include <cstdint>

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_renderer/export.h"
#include "tarvo_renderer/path.h"

namespace tarvo_renderer {

// Writes an 8-bit image as a PNG file: channels 1 (grey), 3 (RGB) or 4 (RGBA); pixels holds
// width x height x channels bytes, rows top to bottom without gaps. The encoder is
// stb_image_write's (default compression level, automatic row filters).
//
// Does nothing when error already holds a failure. Failures go to error (first one kept, nothing
// logged; callers log it): "PNG dimensions must be positive.", "PNG channels must be 1, 3 or 4.",
// "PNG pixel buffer size does not match width*height*channels." and "Failed to write PNG file.".
// The file is replaced only once completely written and closed, so a failure leaves any previous
// file as it was; a folder that does not exist is not created.
TARVO_RENDERER_API void WritePng(const tarvo::Path& path, int width, int height, int channels,
                                 tarvo::Span<const uint8_t> pixels, tarvo::Error& error);

} // namespace tarvo_renderer
