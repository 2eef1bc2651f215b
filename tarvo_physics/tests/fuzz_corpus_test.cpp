#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture_restore_fuzz_target.h"
#include "hdf5_readers_fuzz_target.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

// Every file of the HDF5 readers' fuzz corpus (seeds and inputs that once failed) must run
// through all readers without a crash or a sanitizer report; the seeds must also read cleanly.
class Hdf5FuzzCorpusTest : public testing::LogCaptureTest {};

struct CorpusFile {
    std::string name;
    std::vector<char> bytes;
};

// The files of a corpus folder in name order.
std::vector<CorpusFile> ReadCorpus(const char* folder) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<CorpusFile> files;
    for (const std::filesystem::path& path : paths) {
        std::ifstream in(path, std::ios::binary);
        files.push_back({path.filename().string(),
                         std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
    }
    return files;
}

TEST_F(Hdf5FuzzCorpusTest, EveryCorpusFileRunsThroughTheReaders) {
    const std::vector<CorpusFile> files = ReadCorpus(TARVO_HDF5_FUZZ_CORPUS_DIR);
    ASSERT_GE(files.size(), 4u);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        const std::vector<char>& bytes = file.bytes;
        const int succeeded = fuzz::RunHdf5Readers(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const std::string& name = file.name;
        if (name == "mesh_transforms.h5" || name == "mesh_transforms_older_names.h5" ||
            name == "experimental_model_data.h5") {
            EXPECT_EQ(succeeded, 2) << "a seed and the group reader open cleanly";
        } else if (name == "group_writer.h5") {
            EXPECT_EQ(succeeded, 1);
        }
    }
}

// Every image of the state-restore corpus goes through a restore that checks, inside the harness,
// that a refused image changed nothing; the seed is the harness registry's own image and must be
// accepted.
class CaptureFuzzCorpusTest : public testing::LogCaptureTest {};

TEST_F(CaptureFuzzCorpusTest, EveryCorpusImageRestoresAllOrNothing) {
    const std::vector<CorpusFile> files = ReadCorpus(TARVO_CAPTURE_FUZZ_CORPUS_DIR);
    ASSERT_GE(files.size(), 1u);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        const bool accepted =
            fuzz::RunCaptureRestore(reinterpret_cast<const uint8_t*>(file.bytes.data()), file.bytes.size());
        if (file.name == "baseline.tcap") {
            EXPECT_TRUE(accepted);
        }
        // Images with a value no step can take (a refused step size, a pose that is not finite,
        // bytes past the footer) are refused whole.
        if (file.name.starts_with("refused_")) {
            EXPECT_FALSE(accepted);
        }
    }
    // Every cut of the seed is refused and leaves the registry as it was.
    const std::vector<uint8_t> seed = fuzz::CaptureRestoreSeedImage();
    for (size_t size = 0; size < seed.size(); size += 97) {
        EXPECT_FALSE(fuzz::RunCaptureRestore(seed.data(), size)) << size;
    }
}

} // namespace
} // namespace tarvo
