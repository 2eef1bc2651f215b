#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mesh_readers_fuzz_targets.h"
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
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(TARVO_RENDERER_FUZZ_CORPUS_DIR) / folder)) {
            files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        ASSERT_GE(files.size(), 5u);
        size_t valid = 0;
        for (const fs::path& file : files) {
            SCOPED_TRACE(file.filename().string());
            std::ifstream in(file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
