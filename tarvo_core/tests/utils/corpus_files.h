#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing {

// The files of a fuzz corpus folder with their contents, in name order.
inline std::vector<std::pair<std::filesystem::path, std::string>> ReadCorpusFiles(const std::filesystem::path& folder) {
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(entry.path(),
                           std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Hands each file of a corpus folder to CHECK(data, size, &loaded), which returns false when the
// reader broke a promise, and sets loaded when the file read. Seeds named "valid_*" must read,
// seeds named "refused_*" must not; at least MIN_VALID and MIN_REFUSED of each must be there.
template <typename Check>
void ReplayCorpus(const std::filesystem::path& folder, Check check, size_t minValid, size_t minRefused) {
    size_t valid = 0;
    size_t refused = 0;
    for (const auto& [path, bytes] : ReadCorpusFiles(folder)) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        bool loaded = false;
        EXPECT_TRUE(check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &loaded));
        if (name.rfind("valid_", 0) == 0) {
            EXPECT_TRUE(loaded);
            ++valid;
        } else if (name.rfind("refused_", 0) == 0) {
            EXPECT_FALSE(loaded);
            ++refused;
        }
    }
    EXPECT_GE(valid, minValid);
    EXPECT_GE(refused, minRefused);
}

} // namespace tarvo::testing
