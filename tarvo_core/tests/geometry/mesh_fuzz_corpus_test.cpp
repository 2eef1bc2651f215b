#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mesh_readers_fuzz_targets.h"
#include "utils/corpus_files.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Every file of a mesh reader's fuzz corpus (seeds and inputs that once failed) must read or fail
// cleanly, and what reads must be a consistent mesh that survives writing; seeds named "valid_*"
// must read.
class MeshFuzzCorpusTest : public testing::LogCaptureTest {
protected:
    void RunCorpus(const char* folder, tarvo_fuzz::MeshFormat format) {
        const char* sourceDir = TARVO_TEST_SOURCE_DIR;
        const auto files = testing::ReadCorpusFiles(fs::path(sourceDir) / "tarvo_core" / "fuzz" / "corpus" / folder);
        ASSERT_GE(files.size(), 5u);
        size_t valid = 0;
        for (const auto& [file, bytes] : files) {
            SCOPED_TRACE(file.filename().string());
            bool loaded = false;
            EXPECT_TRUE(tarvo_fuzz::ReadMeshAndCheck(format, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                     bytes.size(), &loaded));
            if (file.filename().string().rfind("valid_", 0) == 0) {
                EXPECT_TRUE(loaded);
                ++valid;
            }
        }
        EXPECT_GE(valid, 2u);
    }
};

TEST_F(MeshFuzzCorpusTest, Obj) {
    RunCorpus("obj", tarvo_fuzz::MeshFormat::Obj);
}

TEST_F(MeshFuzzCorpusTest, Stl) {
    RunCorpus("stl", tarvo_fuzz::MeshFormat::Stl);
}

TEST_F(MeshFuzzCorpusTest, Ply) {
    RunCorpus("ply", tarvo_fuzz::MeshFormat::Ply);
}

TEST_F(MeshFuzzCorpusTest, Off) {
    RunCorpus("off", tarvo_fuzz::MeshFormat::Off);
}

} // namespace
} // namespace tarvo
