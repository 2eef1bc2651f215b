/*
 * Replays the stored fuzz corpus as ordinary tests, handing the bytes of each file to the matching
 * check from fuzz_targets.h. The folder name passed to RunCorpus selects the inputs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "reflection/reflection_test_util.h"

namespace {

namespace fs = std::filesystem;

// Looks only at the folder itself, not its subfolders; a missing folder makes directory_iterator
// throw.
std::vector<fs::path> CorpusFiles(const char* folder) {
    const char* sourceDir = TARVO_TEST_SOURCE_DIR;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(sourceDir) / "tarvo_core" / "fuzz" / "corpus" / folder)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    return files;
}

std::string ReadAll(const fs::path& path) {
    // Binary mode keeps line endings as stored, so the check sees the exact bytes.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

template <typename Check> void RunCorpus(const char* folder, Check check) {
    const std::vector<fs::path> files = CorpusFiles(folder);
    // Without a minimum count, an empty folder would pass because the loop never runs.
    EXPECT_GE(files.size(), 10u);
    for (const fs::path& file : files) {
        const std::string bytes = ReadAll(file);
        bool ok = false;
        // The loaders report problems of the input on standard output; keep the test log readable.
        reflection_test::CapturedStdout(
            [&] { ok = check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); });
        // A failure names its file and the loop goes on.
        EXPECT_TRUE(ok) << file;
    }
}

TEST(FuzzCorpusTest, JsonInputsLoadAndWhatIsWrittenReadsBackUnchanged) {
    RunCorpus("json", tarvo_fuzz::LoadJsonAndCheck);
}

TEST(FuzzCorpusTest, ByteInputsLoadOrFailCleanlyAndWhatIsWrittenReadsBackUnchanged) {
    RunCorpus("bytes", tarvo_fuzz::LoadBytesAndCheck);
}

} // namespace
