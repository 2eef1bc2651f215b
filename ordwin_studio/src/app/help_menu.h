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
// opens it through open, and the key list.
void ShowDocumentationContents(const tarvo::Path& folder, const std::function<void(const std::string&)>& open);

} // namespace ordwin::studio
