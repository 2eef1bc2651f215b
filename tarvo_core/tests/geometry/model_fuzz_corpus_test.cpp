#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_fuzz_targets.h"
#include "tarvo_core/geometry/model_utils_hdf5.h"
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

// A corpus image on which the HDF5 library frees a wild pointer while the model reader lists the
// links of its "visual_mesh" group (found by fuzzing). The model reader of images reads in a
// child process first, which dies: the image is refused and this process goes on.
TEST_F(ModelFuzzCorpus, AnImageThatBreaksTheLibraryIsRefusedByTheModelReaderOfImages) {
    std::ifstream file(fs::path(TARVO_TEST_SOURCE_DIR) / "tarvo_core/fuzz/corpus/model_hdf5/link_table_wild_free.h5",
                       std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    const Span<const char> image(bytes.data(), bytes.size());
    ModelData model;
    Error modelError;
    model::LoadFromBytesUnvalidatedH5(model, image, modelError);
    EXPECT_STREQ(modelError.GetMessage(), "The HDF5 library could not read the file.");
    const std::vector<std::string> errors = Texts(LogChannel::Error);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "The HDF5 library could not read 'HDF5 file image in memory'."),
              errors.end());
}

TEST_F(ModelFuzzCorpus, JsonTextsReadOrFailCleanlyAndReadBackAfterWriting) {
    Run("model_json", tarvo_fuzz::LoadModelJsonAndCheck);
}

} // namespace
} // namespace tarvo
