/*
 * Tests which layout file path ComputeLayoutFilePath picks for different values of XDG_CONFIG_HOME
 * and HOME, and how many folder failures it logs on the way. Each case runs under two ScopedEnv
 * objects that restore the environment afterwards, and the fixture supplies a temporary root
 * holding a plain file that blocks folder creation.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/config_paths.h"
#include "utils/log_capture.h"

namespace ordwin::studio {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    // Copies the old value before setenv can overwrite it; _old stays empty when the variable was
    // not set, so the destructor unsets it again. The name is kept as a pointer and must outlive
    // the object.
    ScopedEnv(const char* name, std::optional<std::string> value) : _name(name) {
        if (const char* old = std::getenv(name)) {
            _old = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (_old) {
            setenv(_name, _old->c_str(), 1);
        } else {
            unsetenv(_name);
        }
    }

private:
    const char* _name;
    std::optional<std::string> _old;
};

class ConfigPathsTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // mkdtemp writes the folder's final name over the X characters, so this has to be a
        // writable array.
        char pattern[] = "/tmp/ordwin_config_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _root = pattern;
        // A plain file where a folder is needed: creating folders under it fails.
        std::ofstream(_root / "blocked") << "x";
    }
    void TearDown() override {
        fs::remove_all(_root);
        LogCaptureTest::TearDown();
    }
    fs::path _root;
};

TEST_F(ConfigPathsTest, LayoutFolderFollowsTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected; // relative to the test folder; empty: the working folder
        int failures;          // "Config dir creation failed" messages
    };
    const std::string root = _root.string();
    const Case cases[] = {
        {"XDG_CONFIG_HOME set", root + "/xdg", root + "/home", "xdg/ordwin/OrdwinStudio.ini", 0},
        {"XDG_CONFIG_HOME empty", std::string(), root + "/home", "home/.config/ordwin/OrdwinStudio.ini", 0},
        {"XDG_CONFIG_HOME unset", std::nullopt, root + "/home", "home/.config/ordwin/OrdwinStudio.ini", 0},
        {"XDG folder cannot be made", root + "/blocked", root + "/home", "home/.config/ordwin/OrdwinStudio.ini", 1},
        {"no folder can be made", root + "/blocked", root + "/blocked", "", 2},
        {"nothing set", std::nullopt, std::nullopt, "", 0},
    };
    for (const Case& c : cases) {
        // Captured messages pile up over the cases, so only those from this index on belong to the
        // current one.
        const size_t before = Messages().size();
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        const tarvo::Path layout = ComputeLayoutFilePath();
        const fs::path expected =
            c.expected.empty() ? fs::current_path() / "OrdwinStudio.ini" : _root / c.expected;
        // Both sides go through tarvo::Path, so a difference in notation alone does not fail the
        // case.
        EXPECT_EQ(layout.ToString(), tarvo::Path(expected).ToString()) << c.name;
        if (!c.expected.empty()) {
            EXPECT_TRUE(fs::is_directory(expected.parent_path())) << c.name;
        }
        int failures = 0;
        const auto messages = Messages();
        for (size_t i = before; i < messages.size(); ++i) {
            // Calling rfind with position 0 tests for a prefix. With both variables under the
            // blocked file, each attempt logs one message, which gives 2.
            if (messages[i].channel == tarvo::LogChannel::Error &&
                messages[i].message.rfind("Config dir creation failed: ", 0) == 0) {
                ++failures;
            }
        }
        EXPECT_EQ(failures, c.failures) << c.name;
    }
}

} // namespace
} // namespace ordwin::studio
