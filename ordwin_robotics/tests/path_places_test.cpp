// Where a path lands once every link along it is followed, dangling links included.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ordwin_robotics/path_places.h"
#include "utils/hdf5_test_dir.h"

namespace ordwin::robotics {
namespace {

namespace fs = std::filesystem;

TEST(PathPlacesTest, EveryLinkIsFollowedAndOnlyPathsThatLandInsideAreInside) {
    tarvo::testing::Hdf5TestDir dir;
    const fs::path root = FollowEveryLink(dir.path());
    ASSERT_FALSE(root.empty());
    const fs::path inside = root / "inside";
    const fs::path outside = root / "outside";
    fs::create_directories(inside / "sub");
    fs::create_directories(outside);
    std::ofstream(inside / "sub" / "model.obj") << "v 0 0 0\n";
    fs::create_symlink(outside / "not_yet.obj", inside / "dangling.obj");
    fs::create_symlink("../outside/not_yet.obj", inside / "dangling_relative.obj");
    fs::create_symlink(inside / "dangling.obj", inside / "relay.obj");
    fs::create_directory_symlink(outside, inside / "door");
    fs::create_directory_symlink("sub", inside / "sub_link");
    fs::create_symlink(inside / "loop_b", inside / "loop_a");
    fs::create_symlink(inside / "loop_a", inside / "loop_b");

    struct Case {
        fs::path path;
        fs::path lands; // empty: cannot be resolved
        bool isInside;
        // Whether a step on its way leaves the folder (a relative path starts in the working folder).
        bool leaves = false;
    };
    const Case cases[] = {
        {inside / "sub" / "model.obj", inside / "sub" / "model.obj", true},
        {inside / "new" / "deeper" / "file.obj", inside / "new" / "deeper" / "file.obj", true},
        {inside / "sub_link" / "model.obj", inside / "sub" / "model.obj", true},
        {inside / "sub" / ".." / "sub" / "." / "model.obj", inside / "sub" / "model.obj", true},
        {inside, inside, true},
        // A dangling link lands at its target, wherever that is.
        {inside / "dangling.obj", outside / "not_yet.obj", false, true},
        {inside / "dangling_relative.obj", outside / "not_yet.obj", false, true},
        {inside / "relay.obj", outside / "not_yet.obj", false, true},
        {inside / "door" / "file.obj", outside / "file.obj", false, true},
        // ".." after a link leaves the link's target, not the link's folder.
        {inside / "door" / ".." / "inside" / "sub" / "model.obj", inside / "sub" / "model.obj", true, true},
        {inside / ".." / "outside" / "x.obj", outside / "x.obj", false, true},
        {root / "inside_not" / "x.obj", root / "inside_not" / "x.obj", false, true},
        {inside / "loop_a", fs::path(), false},
        {inside / "loop_a" / "x.obj", fs::path(), false},
        {fs::path("inside/sub/model.obj"), fs::path(), false, true},
        {fs::path(), fs::path(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(FollowEveryLink(c.path), c.lands);
        EXPECT_EQ(LiesInsideFolder(c.path, inside), c.isInside);
        // Followed only while inside: the same places inside; a way that leaves the folder, even
        // to come back, is outside, and nothing outside is looked at.
        const FolderPlace place = PlaceInsideFolder(c.path, inside);
        EXPECT_EQ(place.lands, c.isInside && !c.leaves ? c.lands : fs::path());
        EXPECT_EQ(place.outside, c.leaves);
    }
    // The folder's own links are followed too.
    EXPECT_TRUE(LiesInsideFolder(outside / "x.obj", inside / "door"));
    EXPECT_FALSE(LiesInsideFolder(inside / "sub" / "model.obj", inside / "loop_a"));
}

} // namespace
} // namespace ordwin::robotics
