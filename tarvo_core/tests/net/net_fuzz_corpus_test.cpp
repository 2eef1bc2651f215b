/*
 * Feeds stored byte streams through an in-memory receive and fails if anything decoded does not
 * re-encode the same. One named seed file must also match the handshake and decode all four
 * message types.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "net_fuzz_targets.h"
#include "utils/corpus_files.h"
#include "utils/log_capture.h"

namespace {

class NetFuzzCorpusTest : public tarvo::testing::LogCaptureTest {};

TEST_F(NetFuzzCorpusTest, ReceivedBytesDecodeOrEndTheConnectionAndWhatDecodesReEncodesTheSame) {
    const auto files = tarvo::testing::ReadCorpusFiles(std::filesystem::path(TARVO_TEST_SOURCE_DIR) / "tarvo_core" /
                                                       "fuzz" / "corpus" / "net");
    // Stops on a thin corpus, which the loop alone would pass as long as the seed file is present.
    ASSERT_GE(files.size(), 8u);
    bool seedReachesEveryType = false;
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path.filename().string());
        const tarvo_fuzz::net::ReceiveOutcome outcome =
            tarvo_fuzz::net::ReceiveFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_TRUE(outcome.roundTripsHeld);
        if (path.filename() == "valid_one_frame_per_type.bin") {
            // The seed still shows the current handshake: the fuzzer starts past it.
            EXPECT_TRUE(outcome.handshakeMatched);
            // Stays false when the seed file is missing or renamed, so the check after the loop
            // catches that too.
            seedReachesEveryType = outcome.decoded[0] == 1 && outcome.decoded[1] == 1 && outcome.decoded[2] == 1 &&
                                   outcome.decoded[3] == 1 && outcome.refused == 0;
        }
    }
    EXPECT_TRUE(seedReachesEveryType);
}

} // namespace
