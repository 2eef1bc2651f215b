#include "markdown_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The engine's folders form layers, in the order docs/architecture.md gives: every quoted include
// of a file of tarvo_physics/src goes to its own folder or to one below it, so no two folders
// include each other.
namespace tarvo::docs {
namespace {

namespace fs = std::filesystem;

// From the bottom up.
const std::vector<std::string> kLayers = {
    "kernels", "ecs",  "shape", "actor", "system",      "contact", "deformable",     "rod",   "soft",
    "shell",   "rom",  "rigid", "articulated", "skinning", "constraints", "step", "differentiable", "debug",
    "scene",   "prefab", "context"};

const fs::path kSource = fs::path(TARVO_TEST_SOURCE_DIR) / "tarvo_physics" / "src";

int LayerOf(const std::string& folder) {
    const auto found = std::find(kLayers.begin(), kLayers.end(), folder);
    return found == kLayers.end() ? -1 : int(std::distance(kLayers.begin(), found));
}

struct Include {
    std::string file;  // relative to tarvo_physics/src
    int line = 0;
    std::string from;  // the including file's folder
    std::string to;    // the included header's folder
};

// Every quoted include of a header of a tarvo_physics/src folder, in the .h and .cpp files there.
std::vector<Include> IncludesBetweenFolders() {
    static const std::regex include("^\\s*#\\s*include\\s*\"([a-z_]+)/[^\"]*\"");
    std::vector<Include> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kSource)) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) {
            continue;
        }
        const fs::path relative = fs::relative(path, kSource);
        const std::string folder = relative.begin()->string();
        std::istringstream lines(ReadText(path));
        std::string line;
        std::smatch match;
        for (int number = 1; std::getline(lines, line); ++number) {
            if (std::regex_search(line, match, include) && fs::is_directory(kSource / match[1].str())) {
                found.push_back({relative.string(), number, folder, match[1].str()});
            }
        }
    }
    return found;
}

TEST(EngineLayers, TheTableNamesEveryFolderOnce) {
    std::set<std::string> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(kSource)) {
        if (entry.is_directory()) {
            folders.insert(entry.path().filename().string());
        }
    }
    const std::set<std::string> listed(kLayers.begin(), kLayers.end());
    EXPECT_EQ(listed.size(), kLayers.size()) << "a folder is listed twice";
    EXPECT_EQ(folders, listed) << "the table and tarvo_physics/src list different folders";
}

TEST(EngineLayers, EveryIncludeGoesToItsOwnFolderOrOneBelow) {
    const std::vector<Include> includes = IncludesBetweenFolders();
    // The scan reads the includes it is after: the step reaches down into the kinds.
    ASSERT_TRUE(std::any_of(includes.begin(), includes.end(),
                            [](const Include& i) { return i.from == "step" && i.to == "rigid"; }));
    std::string upward;
    for (const Include& i : includes) {
        if (LayerOf(i.to) > LayerOf(i.from)) {
            upward += "\n  " + i.file + ":" + std::to_string(i.line) + ": " + i.from + "/ includes " + i.to +
                      "/, a layer above it";
        }
    }
    EXPECT_TRUE(upward.empty()) << "includes that go up the order of docs/architecture.md:" << upward;
}

TEST(EngineLayers, TheArchitectureDocumentGivesTheSameOrder) {
    // Line breaks in the paragraph count as spaces.
    const std::string text = std::regex_replace(
        ReadText(fs::path(TARVO_TEST_SOURCE_DIR) / "docs" / "architecture.md"), std::regex("\\s+"), " ");
    std::string order;
    for (const std::string& folder : kLayers) {
        order += (order.empty() ? "`" : ", `") + folder + "/`";
    }
    EXPECT_NE(text.find(order), std::string::npos) << "docs/architecture.md does not list the layers as " << order;
}

} // namespace
} // namespace tarvo::docs
