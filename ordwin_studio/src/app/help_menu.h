#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tarvo_renderer/path.h"

namespace ordwin::studio {

// One line of the studio's key list: the keys and what they do.
struct StudioKey {
    const char* keys;
    const char* action;
};

// The studio's keys, as Help > "Documentation" lists them.
const std::vector<StudioKey>& GetStudioKeys();

// The documentation folder: "docs" beside the executable (a copied studio), else the one the
// studio was built from; empty when neither holds the usage guide ("usage.md").
tarvo::Path FindDocumentationFolder();

// The "Documentation" window's contents: where the documentation is, a button per guide that
// opens it through open, and the key list. A path open cannot open (it answers false) is kept in
// notOpened and shown with the words to open it from there; a later open that works clears it.
void ShowDocumentationContents(const tarvo::Path& folder, const std::function<bool(const std::string&)>& open,
                               std::string& notOpened);

} // namespace ordwin::studio
