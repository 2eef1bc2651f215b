#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_fuzz_targets.h"
#include "reflection/reflection_test_util.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class ModelFuzzCorpus : public testing::LogCaptureTest {
protected:
    template <typename Check> void Run(const char* folder, Check check) {
        const char* sourceDir = TARVO_TEST_SOURCE_DIR;
        size_t count = 0;
        for (const fs::directory_entry& entry :
             fs::directory_iterator(fs::path(sourceDir) / "tarvo_core" / "fuzz" / "corpus" / folder)) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            bool ok = false;
            // The reflection layer reports input problems on standard output; keep the log readable.
            reflection_test::CapturedStdout(
                [&] { ok = check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); });
            EXPECT_TRUE(ok) << entry.path();
            ++count;
        }
        EXPECT_GE(count, 8u);
    }
};

TEST_F(ModelFuzzCorpus, Hdf5ImagesReadOrFailCleanlyAndReadBackAfterWriting) {
    Run("model_hdf5", tarvo_fuzz::LoadModelHdf5AndCheck);
}

TEST_F(ModelFuzzCorpus, JsonTextsReadOrFailCleanlyAndReadBackAfterWriting) {
    Run("model_json", tarvo_fuzz::LoadModelJsonAndCheck);
}

} // namespace
} // namespace tarvo
