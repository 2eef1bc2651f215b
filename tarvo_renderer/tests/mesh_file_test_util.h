#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarvo_renderer/utils/mesh_section.h"
#include "utils/log_capture.h"

namespace tarvo_renderer::testing {

namespace fs = std::filesystem;

// Works in a private temporary folder with a recording log sink.
class MeshFileTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        char pattern[] = "/tmp/tarvo_renderer_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _folder = pattern;
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(_folder, ec);
        LogCaptureTest::TearDown();
    }

    // Writes bytes to a file of the folder and returns its path.
    std::string Write(const std::string& name, const std::string& bytes) const {
        const fs::path path = _folder / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        return Write(name, std::string(bytes.begin(), bytes.end()));
    }

    static std::string ReadBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string PathOf(const std::string& name) const { return (_folder / name).string(); }

    // The texts of the lines logged so far at one channel, without their line breaks.
    std::vector<std::string> Lines(tarvo::LogChannel channel) {
        std::vector<std::string> lines;
        for (const tarvo::testing::LoggedMessage& m : Messages()) {
            if (m.channel == channel) {
                std::string text = m.message;
                if (!text.empty() && text.back() == '\n') {
                    text.pop_back();
                }
                lines.push_back(text);
            }
        }
        return lines;
    }
    std::vector<std::string> Warnings() { return Lines(tarvo::LogChannel::Warning); }
    bool Logged(tarvo::LogChannel channel, const std::string& line) {
        const std::vector<std::string> lines = Lines(channel);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The source file of the only Warning logged so far (empty unless exactly one was).
    std::string WarningFile() {
        std::string file;
        int count = 0;
        for (const tarvo::testing::LoggedMessage& m : Messages()) {
            if (m.channel == tarvo::LogChannel::Warning) {
                file = m.file;
                ++count;
            }
        }
        return count == 1 ? file : std::string();
    }

    fs::path _folder;
};

// A section from its arrays.
inline MeshSection Section(std::vector<float> positions, std::vector<int> indices, std::vector<float> normals = {}) {
    MeshSection section;
    section.positions = std::move(positions);
    section.indices = std::move(indices);
    section.hasNormals = !normals.empty();
    section.normals = std::move(normals);
    return section;
}

// Element by element within 1e-6.
inline void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-6f) << i;
    }
}

} // namespace tarvo_renderer::testing
