#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "child_processes.h"

namespace tarvo::mesh::testing {

// Clears the helper variables for the test (restoring them afterwards) and gives it a folder of its
// own; afterwards no helper may be left running or unreaped.
class HelperEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"ORDWIN_MESH_CLI_PATH", "ORDWIN_MESH_CLI_FAULT"}) {
            if (const char* value = std::getenv(name); value != nullptr) {
                _saved[name] = value;
            }
            unsetenv(name);
        }
        char pattern[] = "/tmp/tarvo_mesh_cli_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
    }
    void TearDown() override {
        unsetenv("ORDWIN_MESH_CLI_PATH");
        unsetenv("ORDWIN_MESH_CLI_FAULT");
        for (const auto& [name, value] : _saved) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::error_code ignored;
        std::filesystem::remove_all(_folder, ignored);
        EXPECT_TRUE(ChildProcesses().empty());
    }

    std::string PathIn(const std::string& name) const { return (_folder / name).string(); }

    std::filesystem::path _folder;
    std::map<std::string, std::string> _saved;
};

// Runs the mesh operations against the stand-in helper beside the test program, through a script
// that counts how many helpers were started.
class HelperFixture : public HelperEnvironment {
protected:
    void SetUp() override {
        HelperEnvironment::SetUp();
        const std::filesystem::path helper =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ordwin_mesh_cli";
        const std::filesystem::path script = _folder / "counting_helper";
        std::ofstream(script) << "#!/bin/sh\necho started >> '" << (_folder / "starts").string() << "'\nexec '"
                              << helper.string() << "' \"$@\"\n";
        chmod(script.c_str(), 0755);
        setenv("ORDWIN_MESH_CLI_PATH", script.c_str(), 1);
    }

    // How many helpers have been started so far.
    int Starts() const {
        std::ifstream in(_folder / "starts");
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        return lines;
    }
};

} // namespace tarvo::mesh::testing
