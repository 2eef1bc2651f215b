#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "tarvo_core/geometry/model_utils.h"
#include "scene/tarvo_context_impl.h"
#include "utils/log_capture.h"

// The file cache knows a file by its canonical path: every spelling of one file shares one entry,
// and clearing one file never reaches another whose name merely starts with it.

namespace tarvo {
namespace {

using testing::ContextPtr;
using testing::Impl;

namespace fs = std::filesystem;

class FileCacheKeysTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _folder = fs::temp_directory_path() / ("tarvo_cache_keys_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(_folder / "sub");
        _context->EnableFileCache(true);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(_folder, ec);
        LogCaptureTest::TearDown();
    }

    std::string SaveCube(const std::string& name) {
        ModelData model;
        model.mesh = testing::CubeTets();
        const fs::path path = _folder / name;
        Error error;
        model::SaveToFile(model, path.string(), FileFormat::Json, error);
        EXPECT_TRUE(error.IsOK()) << error.ToString();
        return path.string();
    }

    // Loads through the cache; the handle is kept, so every shape stays alive and distinct.
    const Shape* Load(const std::string& path) {
        Error error;
        _handles.push_back(_context->LoadShapeFromFile(path, error));
        EXPECT_TRUE(error.IsOK()) << path << ": " << error.ToString();
        return Impl(_context).GetShapeSharedPtr(_handles.back()).get();
    }

    ContextPtr _context{CreateContext(1)};
    fs::path _folder;
    std::vector<ShapeHandle> _handles;
};

TEST_F(FileCacheKeysTest, EverySpellingOfOneFileSharesOneEntry) {
    const std::string path = SaveCube("cube.json");
    fs::create_symlink("cube.json", _folder / "link.json");
    const Shape* first = Load(path);
    ASSERT_NE(first, nullptr);
    const std::string spellings[] = {
        (_folder / "." / "cube.json").string(), (_folder / "sub" / ".." / "cube.json").string(),
        (_folder / "link.json").string(),       fs::relative(path).string(),
        "./" + fs::relative(path).string(),
    };
    for (const std::string& spelling : spellings) {
        EXPECT_EQ(Load(spelling), first) << spelling;
    }
    // Clearing under another spelling clears the file.
    _context->ClearFileFromCache((_folder / "sub" / ".." / "cube.json").string());
    EXPECT_NE(Load(path), first);
}

TEST_F(FileCacheKeysTest, ClearingAFileLeavesFilesWhoseNamesStartWithIt) {
    // Without an unambiguous separator, the key of "m.json" with its scale would begin like the
    // key of the file "m.json:x.json".
    const std::string plain = SaveCube("m.json");
    const std::string longer = SaveCube("m.json:x.json");
    const Shape* plainShape = Load(plain);
    const Shape* longerShape = Load(longer);
    ASSERT_NE(plainShape, nullptr);
    ASSERT_NE(longerShape, nullptr);
    EXPECT_NE(plainShape, longerShape);

    _context->ClearFileFromCache(plain);
    EXPECT_NE(Load(plain), plainShape);
    EXPECT_EQ(Load(longer), longerShape);
    // A path that names no cached file clears nothing.
    _context->ClearFileFromCache((_folder / "m").string());
    EXPECT_EQ(Load(longer), longerShape);
}

} // namespace
} // namespace tarvo
