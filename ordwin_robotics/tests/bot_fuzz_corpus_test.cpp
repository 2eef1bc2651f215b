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
        tarvo::testing::ReplayCorpus(
            fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/fuzz/corpus" / corpus.folder,
            [&](const uint8_t* data, size_t size, bool* loaded) {
                return ordwin_robotics_fuzz::LoadBotInputAndCheck(corpus.kind, data, size, loaded);
            },
            2, 3);
    }
}

} // namespace
} // namespace ordwin::robotics
