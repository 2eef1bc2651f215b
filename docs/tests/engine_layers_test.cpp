#include "markdown_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The engine's folders form layers, as docs/architecture.md lays them out: the actor kinds and
// what couples them build on the vocabulary of system/ and actor/, and step/ runs them, so no
// kind reaches up into the step.
namespace tarvo::docs {
namespace {

namespace fs = std::filesystem;

const char* const kKindFolders[] = {"rigid", "soft",       "shell",       "rod",     "articulated", "skinning",
                                    "rom",   "deformable", "constraints", "contact", "actor"};

// "file:line: include" for every quoted include of a header of one of the folders, in the
// sources (.h and .cpp) of `folder`.
std::vector<std::string> IncludesOf(const fs::path& src, const std::string& folder,
                                    const std::vector<std::string>& targets) {
    std::vector<std::string> found;
    std::string alternatives;
    for (const std::string& target : targets) {
        alternatives += (alternatives.empty() ? "" : "|") + target;
    }
    const std::regex include("^\\s*#\\s*include\\s*\"(" + alternatives + ")/[^\"]*\"");
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src / folder)) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) {
            continue;
        }
        std::istringstream lines(ReadText(path));
        std::string line;
        for (int number = 1; std::getline(lines, line); ++number) {
            if (std::regex_search(line, include)) {
                found.push_back(fs::relative(path, src).string() + ":" + std::to_string(number) + ": " + line);
            }
        }
    }
    return found;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "\n  " + line;
    }
    return text;
}

const fs::path kSource = fs::path(TARVO_TEST_SOURCE_DIR) / "tarvo_physics" / "src";

TEST(EngineLayers, NoKindIncludesAHeaderOfTheStep) {
    // The other direction holds, which shows the scan reads the includes it is after.
    ASSERT_FALSE(IncludesOf(kSource, "step", {"rigid"}).empty());
    for (const char* folder : kKindFolders) {
        // A folder that went away would pass on nothing.
        ASSERT_TRUE(fs::is_directory(kSource / folder)) << folder;
        const std::vector<std::string> found = IncludesOf(kSource, folder, {"step"});
        EXPECT_TRUE(found.empty()) << folder << "/ includes step/:" << Joined(found);
    }
}

TEST(EngineLayers, TheSharedVocabularyIncludesNeitherTheStepNorTheKinds) {
    // actor/ holds what every kind shares as well, so system/ may build on it.
    std::vector<std::string> above = {"step"};
    for (const char* folder : kKindFolders) {
        if (std::string(folder) != "actor") {
            above.push_back(folder);
        }
    }
    const std::vector<std::string> found = IncludesOf(kSource, "system", above);
    EXPECT_TRUE(found.empty()) << "system/ includes the layers above it:" << Joined(found);
}

} // namespace
} // namespace tarvo::docs
