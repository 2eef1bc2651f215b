// The fuzz corpora of bot files, mod bots and bot archives (seeds and inputs that once failed)
// replayed: every file must read or be refused cleanly, and what reads must be consistent; seeds
// named "valid_*" must read, seeds named "refused_*" must not.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bot_fuzz_targets.h"
#include "utils/corpus_files.h"

namespace ordwin::robotics {
namespace {

namespace fs = std::filesystem;
using ordwin_robotics_fuzz::BotInput;

TEST(BotFuzzCorpus, EveryFileReadsOrIsRefusedCleanly) {
    const struct {
        const char* folder;
        BotInput kind;
    } corpora[] = {{"bot_file", BotInput::BotFile}, {"mod_bot", BotInput::ModBot}, {"bot_archive", BotInput::Archive}};
    for (const auto& corpus : corpora) {
        SCOPED_TRACE(corpus.folder);
        size_t valid = 0;
        size_t refused = 0;
        for (const auto& [path, bytes] : tarvo::testing::ReadCorpusFiles(
                 fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/fuzz/corpus" / corpus.folder)) {
            const std::string name = path.filename().string();
            SCOPED_TRACE(name);
            bool loaded = false;
            EXPECT_TRUE(ordwin_robotics_fuzz::LoadBotInputAndCheck(
                corpus.kind, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &loaded));
            if (name.rfind("valid_", 0) == 0) {
                EXPECT_TRUE(loaded);
                ++valid;
            } else if (name.rfind("refused_", 0) == 0) {
                EXPECT_FALSE(loaded);
                ++refused;
            }
        }
        EXPECT_GE(valid, 2u);
        EXPECT_GE(refused, 3u);
    }
}

} // namespace
} // namespace ordwin::robotics
