// The processing-pipeline reader's fuzz corpus (seeds and inputs that once failed) replayed: every
// file must read or be refused cleanly, and what reads must read back from its own text; seeds
// named "valid_*" must read, seeds named "refused_*" must not.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pipeline_fuzz_target.h"
#include "utils/corpus_files.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

TEST(PipelineFuzzCorpus, EveryFileReadsOrIsRefusedCleanly) {
    size_t valid = 0;
    size_t refused = 0;
    for (const auto& [path, bytes] :
         tarvo::testing::ReadCorpusFiles(fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_studio/fuzz/corpus/pipeline")) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        bool loaded = false;
        EXPECT_TRUE(ordwin_studio_fuzz::LoadPipelineAndCheck(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                             bytes.size(), &loaded));
        if (name.rfind("valid_", 0) == 0) {
            EXPECT_TRUE(loaded);
            ++valid;
        } else if (name.rfind("refused_", 0) == 0) {
            EXPECT_FALSE(loaded);
            ++refused;
        }
    }
    EXPECT_GE(valid, 3u);
    EXPECT_GE(refused, 3u);
}

} // namespace
} // namespace ordwin::studio::testing
