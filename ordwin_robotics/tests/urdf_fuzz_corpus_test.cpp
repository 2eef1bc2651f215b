// The URDF reader's fuzz corpus (seeds and inputs that once failed) replayed: every file must read
// or be refused cleanly, and what reads must be a consistent bot; seeds named "valid_*" must read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "urdf_fuzz_target.h"

namespace ordwin::robotics {
namespace {

namespace fs = std::filesystem;

TEST(UrdfFuzzCorpus, EveryFileReadsOrIsRefusedCleanly) {
    const fs::path folder = fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/fuzz/corpus/urdf";
    size_t files = 0;
    size_t valid = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream stream(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        bool loaded = false;
        EXPECT_TRUE(ordwin_robotics_fuzz::LoadUrdfAndCheck(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                           bytes.size(), &loaded));
        if (name.rfind("valid_", 0) == 0) {
            EXPECT_TRUE(loaded);
            ++valid;
        }
        ++files;
    }
    EXPECT_GE(files, 8u);
    EXPECT_GE(valid, 3u);
}

} // namespace
} // namespace ordwin::robotics
