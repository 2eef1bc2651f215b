#pragma once

#include <string>
#include <vector>

#include "tarvo_core/utils/error.h"
#include "tarvo_renderer/path.h"

namespace ordwin::studio {

// The longest a recent-files or recent-folders list grows.
inline constexpr size_t kMaxRecentEntries = 10;

// Puts the path's text at the front of the list, dropping entries that name the same path
// ignoring letter case, and keeps at most kMaxRecentEntries.
void AddRecentEntry(std::vector<std::string>& list, const tarvo::Path& path);

// Writes an empty workspace root marker into the folder unless a marker already governs it
// (there or above). A write failure is recorded in the error; nothing happens when the error
// already holds one.
void EnsureRootMarker(const tarvo::Path& folder, tarvo::Error& error);

// Whether the file name is exactly the workspace root marker's (letter case matters).
bool IsRootMarkerFile(const tarvo::Path& path);

// The patterns of the "Open File" dialog, in order.
const std::vector<std::string>& OpenFilePatterns();

} // namespace ordwin::studio
