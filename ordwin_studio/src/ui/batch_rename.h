#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tarvo_renderer/path.h"

namespace ordwin::studio {

// One caller's renaming rules, kept between frames.
struct BatchRenameOptions {
    std::string find;    // empty: no search and replace
    std::string replace; // put in place of every occurrence of find
    int trimFront = 0;   // characters removed from the start (below 0 counts as 0)
    int trimBack = 0;    // characters removed from the end (below 0 counts as 0)
    std::string prefix;
    std::string suffix;
    int caseChange = 0; // 0 none, 1 upper case, 2 lower case (ASCII letters only)
};

// The new name by the rules, in order: replace, trim, prefix and suffix, case. An empty result is
// a normal outcome that the caller flags and refuses.
std::string ApplyBatchRename(const std::string& name, const BatchRenameOptions& options);

// The rules' editor; maxTrim bounds the trim slider. Returns true when a field changed.
bool ShowBatchRenameOptions(BatchRenameOptions& options, int maxTrim);

// A table of old and new names; new names whose flag is set are drawn in light red ("<empty>"
// for an empty one). Both name lists and the flags have one entry per name.
void ShowBatchRenamePreview(const std::vector<std::string>& oldNames, const std::vector<std::string>& newNames,
                            const std::vector<bool>& flagged, float height);

// A stem for a new file in folder that no existing file has, ignoring letter case even on a
// case-sensitive file system, and that isTaken (when given) does not claim: stem, stem_2,
// stem_3... The extension includes its dot.
std::string MakeUniqueFileName(const std::string& stem, const tarvo::Path& folder, const std::string& extension,
                               const std::function<bool(const tarvo::Path&)>& isTaken = {});

} // namespace ordwin::studio
