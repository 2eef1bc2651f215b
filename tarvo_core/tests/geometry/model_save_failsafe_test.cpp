#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "geometry/model_test_util.h"
#include "tarvo_core/geometry/model_utils.h"
#include "utils/file_state_checks.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

// Both model savers write through one fail-safe path: a link at the target is followed, the
// permissions of the file they replace are kept, and a write that fails (a full disk, a folder
// that may not be written) reports an error, keeps the earlier file byte for byte and leaves no
// temporary file behind.

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::FileMode;
using testing::FolderListing;
using testing::ReadAll;

struct FormatCase {
    FileFormat format;
    const char* name;
    const char* failureMessage;
};

const FormatCase kFormats[] = {
    {FileFormat::Hdf5, "model.tarvo.h5", "Failed to write HDF5 file"},
    {FileFormat::Json, "model.tarvo.json", "Failed to save model file."},
};

class ModelSaveFailSafeTest : public testing::LogCaptureTest {
protected:
    // The earlier model file, mode 0640, and a link "link-<name>" to it.
    fs::path PrepareEarlierFile(const FormatCase& f) {
        const fs::path target = _dir.path() / f.name;
        ModelData earlier;
        earlier.sphere = Sphere{{1, 2, 3}, 4};
        Error error;
        model::SaveToFile(earlier, target.string(), f.format, error);
        EXPECT_TRUE(error.IsOK()) << error.ToString();
        fs::permissions(target, fs::perms(0640));
        fs::create_symlink(f.name, _dir.path() / (std::string("link-") + f.name));
        return target;
    }

    testing::Hdf5TestDir _dir;
};

TEST_F(ModelSaveFailSafeTest, SavesFollowLinksAndKeepPermissions) {
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.name);
        const fs::path target = PrepareEarlierFile(f);
        const fs::path link = _dir.path() / (std::string("link-") + f.name);
        const std::vector<std::string> listing = FolderListing(_dir.path());
        const ModelData model = testing::MakeFullModel();
        Error error;
        model::SaveToFile(model, link.string(), f.format, error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
        EXPECT_EQ(FileMode(target), 0640u);
        EXPECT_EQ(FolderListing(_dir.path()), listing);
        const ModelData back = model::LoadFromFileUnvalidated(target.string(), error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        EXPECT_TRUE(back.mesh.has_value())
            << "the new model (the earlier one has no mesh) reached the file the link names";
    }
}

TEST_F(ModelSaveFailSafeTest, AFailingWriteReportsAndKeepsTheFileItsModeAndItsLink) {
    for (const FormatCase& f : kFormats) {
        for (const testing::SaveFailure failure :
             {testing::SaveFailure::FileSizeLimit, testing::SaveFailure::ReadOnlyFolder}) {
            for (const bool throughLink : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << f.name
                             << (failure == testing::SaveFailure::FileSizeLimit ? ", size limit" : ", read-only folder")
                             << (throughLink ? ", through the link" : ""));
                const fs::path folder = _dir.path();
                // A fresh folder per case; the dying child works in its own (it runs this test
                // from the start), so it checks the outcome itself and tells it on stderr.
                fs::remove_all(folder);
                fs::create_directories(folder);
                const testing::FileBeforeSave before(PrepareEarlierFile(f), folder / (std::string("link-") + f.name));
                const auto saveAndCheck = [&]() -> int {
                    testing::InjectSaveFailure(failure, folder);
                    Error error;
                    model::SaveToFile(testing::MakeFullModel(), (throughLink ? before.link : before.target).string(),
                                      f.format, error);
                    const std::string problems = before.Problems(!error.IsOK());
                    std::fprintf(stderr, "message: %s |%s\n", error.GetMessage(), problems.c_str());
                    // The child skips TearDown.
                    fs::permissions(folder, fs::perms(0755));
                    std::error_code ec;
                    fs::remove_all(folder, ec);
                    return problems.empty() ? 0 : 1;
                };
                EXPECT_EXIT(std::_Exit(saveAndCheck()), ::testing::ExitedWithCode(0),
                            std::string("message: ") + f.failureMessage + " \\|\n");
            }
        }
    }
}

} // namespace
} // namespace tarvo
