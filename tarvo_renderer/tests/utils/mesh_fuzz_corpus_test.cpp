#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mesh_readers_fuzz_targets.h"
#include "utils/corpus_files.h"
#include "utils/log_capture.h"

namespace tarvo_renderer {
namespace {

namespace fs = std::filesystem;
using tarvo_renderer_fuzz::MeshFormat;

// Every file of a reader's fuzz corpus (seeds and inputs that once failed) must read or fail
// cleanly, and what reads must be usable sections that survive writing as GLB; seeds named
// "valid_*" must give sections.
class MeshFileFuzzCorpusTest : public tarvo::testing::LogCaptureTest {
protected:
    void RunCorpus(const char* folder, MeshFormat format) {
        const auto files = tarvo::testing::ReadCorpusFiles(fs::path(TARVO_RENDERER_FUZZ_CORPUS_DIR) / folder);
        ASSERT_GE(files.size(), 5u);
        size_t valid = 0;
        for (const auto& [file, bytes] : files) {
            SCOPED_TRACE(file.filename().string());
            size_t sections = 0;
            EXPECT_TRUE(tarvo_renderer_fuzz::ReadMeshFileAndCheck(
                format, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &sections));
            if (file.filename().string().rfind("valid_", 0) == 0) {
                EXPECT_GT(sections, 0u);
                ++valid;
            }
        }
        EXPECT_GE(valid, 2u);
    }
};

TEST_F(MeshFileFuzzCorpusTest, Glb) {
    RunCorpus("glb", MeshFormat::Glb);
}

TEST_F(MeshFileFuzzCorpusTest, Stl) {
    RunCorpus("stl", MeshFormat::Stl);
}

TEST_F(MeshFileFuzzCorpusTest, Obj) {
    RunCorpus("obj", MeshFormat::Obj);
}

TEST_F(MeshFileFuzzCorpusTest, Collada) {
    RunCorpus("collada", MeshFormat::Collada);
}

} // namespace
} // namespace tarvo_renderer
