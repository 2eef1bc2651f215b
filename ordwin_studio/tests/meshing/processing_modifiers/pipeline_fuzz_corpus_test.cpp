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
    tarvo::testing::ReplayCorpus(fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_studio/fuzz/corpus/pipeline",
                                 ordwin_studio_fuzz::LoadPipelineAndCheck, 3, 3);
}

} // namespace
} // namespace ordwin::studio::testing
