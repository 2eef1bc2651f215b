#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo_renderer::detail {

enum class FileBytesStatus { Ok, CannotOpen, CannotRead };

// Reads a whole file for the mesh readers, which report their own messages: nothing is logged
// here. Only regular files are read (a FIFO or a device would block or never end), and at most
// maxBytes of them (more is a read failure). bytes is empty on any failure.
FileBytesStatus ReadFileBytes(const char* path, std::vector<uint8_t>& bytes, uint64_t maxBytes = UINT64_MAX);

} // namespace tarvo_renderer::detail
