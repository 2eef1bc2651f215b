#include "tarvo_renderer/image_io.h"

#include <stb_image_write.h>

#include <climits>
#include <new>
#include <vector>

#include "tarvo_core/utils/file_utils.h"

namespace tarvo_renderer {

namespace {

struct EncodedFile {
    std::vector<char> bytes;
    bool outOfMemory = false;
};

// Called from C: an exception must not leave it.
void AppendToFile(void* context, void* data, int size) {
    EncodedFile& file = *static_cast<EncodedFile*>(context);
    const char* first = static_cast<const char*>(data);
    try {
        file.bytes.insert(file.bytes.end(), first, first + size);
    } catch (const std::bad_alloc&) {
        file.outOfMemory = true;
    }
}

} // namespace

void WritePng(const tarvo::Path& path, int width, int height, int channels, tarvo::Span<const uint8_t> pixels,
              tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (width < 1 || height < 1) {
        TARVO_SET_ERROR(error, "PNG dimensions must be positive.");
    }
    if (channels != 1 && channels != 3 && channels != 4) {
        TARVO_SET_ERROR(error, "PNG channels must be 1, 3 or 4.");
    }
    if (!error.IsOK()) {
        return;
    }
    const size_t rowBytes = size_t(width) * size_t(channels);
    if (pixels.size() != rowBytes * size_t(height)) {
        TARVO_SET_ERROR(error, "PNG pixel buffer size does not match width*height*channels.");
        return;
    }
    // The encoder sizes its filtered rows (a filter byte each) in int arithmetic.
    if ((rowBytes + 1) * size_t(height) > size_t(INT_MAX)) {
        TARVO_SET_ERROR(error, "Failed to write PNG file.");
        return;
    }
    // The encoder builds the whole file in memory and hands it over in one piece (nothing when it
    // runs out of memory).
    EncodedFile file;
    const int encoded = stbi_write_png_to_func(AppendToFile, &file, width, height, channels, pixels.data(),
                                               static_cast<int>(rowBytes));
    if (encoded == 0 || file.outOfMemory || file.bytes.empty() ||
        !tarvo::ReplaceFileContents(path.AsFilesystemPath(), file.bytes)) {
        TARVO_SET_ERROR(error, "Failed to write PNG file.");
    }
}

} // namespace tarvo_renderer
