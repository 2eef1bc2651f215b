// The widgets of ui/ reach the studio through IAssetBrowserHost: none of their sources includes the
// studio object's header, so a change of the studio rebuilds and breaks only what the interface lists.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "../src";

// "file:line: include" for every line of the folder's sources that includes app/app.h.
std::vector<std::string> StudioIncludesIn(const std::string& folder) {
    const std::regex include("^\\s*#\\s*include\\s*\"app/app\\.h\"");
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kSource / folder)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) {
            continue;
        }
        std::ifstream file(entry.path());
        std::string line;
        for (int number = 1; std::getline(file, line); ++number) {
            if (std::regex_search(line, include)) {
                found.push_back(entry.path().filename().string() + ":" + std::to_string(number) + ": " + line);
            }
        }
    }
    return found;
}

TEST(UiIncludes, NoWidgetIncludesTheStudio) {
    // The studio's own files include it, which shows the scan reads the includes it is after.
    ASSERT_FALSE(StudioIncludesIn("app").empty());
    std::string listed;
    for (const std::string& line : StudioIncludesIn("ui")) {
        listed += "\n  " + line;
    }
    EXPECT_TRUE(listed.empty()) << "ui/ includes app/app.h:" << listed;
}

} // namespace
} // namespace ordwin::studio::testing
