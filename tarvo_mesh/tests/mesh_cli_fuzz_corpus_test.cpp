#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mesh_cli_fuzz_targets.h"
#include "utils/corpus_files.h"

namespace {

// The seeds hold one valid request and one valid success response per operation: each must
// decode whole as its operation's payload, so that the fuzzer starts from every reader.
TEST(MeshCliFuzzCorpus, SeedsDecodeAsTheirOperationsAndEverythingDecodedWritesBackTheSame) {
    const auto files = tarvo::testing::ReadCorpusFiles(std::filesystem::path(TARVO_TEST_SOURCE_DIR) / "tarvo_mesh" /
                                                       "fuzz" / "corpus" / "mesh_cli");
    ASSERT_GE(files.size(), 20u);
    int requestSeeds = 0;
    int responseSeeds = 0;
    for (const auto& [path, bytes] : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const tarvo_fuzz::mesh_cli::DecodeOutcome outcome =
            tarvo_fuzz::mesh_cli::DecodeFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_TRUE(outcome.roundTripsHeld);
        // "request_NN_<operation>.bin" and "response_NN_<operation>.bin"
        const bool request = name.rfind("request_", 0) == 0;
        const size_t digits = request ? 8 : 9;
        if (name.size() > digits + 2 && std::isdigit(name[digits]) && std::isdigit(name[digits + 1])) {
            const int op = std::stoi(name.substr(digits, 2));
            if (request) {
                EXPECT_TRUE(outcome.requestDecoded && outcome.requestPayloadRead);
                ++requestSeeds;
            } else {
                EXPECT_TRUE(outcome.responseDecoded);
                EXPECT_TRUE(outcome.responsePayloadOps & (1u << op));
                ++responseSeeds;
            }
        }
    }
    EXPECT_EQ(requestSeeds, 10);
    EXPECT_EQ(responseSeeds, 10);
}

} // namespace
