/*
 * Checks the path helpers against text and against real folder trees, and the create and destroy
 * pair of the robotics context. Tests that need folders make their own under /tmp with mkdtemp,
 * build a small tree and remove it at the end, so they share no state and can run in any order.
 * The conversions between relative and absolute paths use made-up paths, with nothing created on
 * disk. Path expectations are mostly tables of cases walked by one loop, which streams the input
 * into the failure message where the result alone would not tell the row.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ordwin_robotics/robotics.h"

namespace ordwin::robotics {
namespace {

// The whole extension must match: "arm.ordwin_bot_archive" starts like a bot file yet counts only
// as an archive, and "/a/ordwin_bot" has no dot before the word, so it is neither.
TEST(Robotics, BotFileKindsIgnoreLetterCase) {
    const struct {
        const char* path;
        bool bot;
        bool archive;
    } cases[] = {
        {"/a/arm.ordwin_bot", true, false},        {"/a/ARM.Tarvo_Bot", true, false},
        {"/a/arm.ordwin_bot_archive", false, true}, {"/a/arm.tarvo_bot_archive", false, true},
        {"/a/arm.urdf", false, false},              {"/a/ordwin_bot", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsBotPath(c.path), c.bot) << c.path;
        EXPECT_EQ(IsBotArchivePath(c.path), c.archive) << c.path;
    }
}

TEST(Robotics, NearestMarkerGovernsAndNamesTheBotsRoot) {
    // mkdtemp replaces the X's in place, so this must be a writable array, and the path may be
    // read from it only after the call.
    char pattern[] = "/tmp/ordwin_robotics_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path base = pattern;
    std::filesystem::create_directories(base / "bots" / "arm" / "meshes");
    // Only the exact name counts as a marker.
    std::ofstream(base / ".ORDWIN_ROOT") << "";
    // The search climbs towards the root of the file system, so the empty result also needs /tmp
    // and / to hold no marker.
    EXPECT_TRUE(FindRootMarker(base / "bots" / "arm").empty());
    EXPECT_FALSE(FindBotsRoot(base / "bots" / "arm" / "arm.ordwin_bot").has_value());

    std::ofstream(base / "bots" / ".ordwin_root") << "";
    // From "meshes" the marker is two levels up; from "bots" it is in the starting folder itself,
    // which therefore counts.
    EXPECT_EQ(FindRootMarker(base / "bots" / "arm" / "meshes"), base / "bots" / ".ordwin_root");
    EXPECT_EQ(FindRootMarker(base / "bots"), base / "bots" / ".ordwin_root");
    // The bots root is the folder that holds the marker. The bot file is not created, so the
    // answer cannot depend on its existence.
    EXPECT_EQ(FindBotsRoot(base / "bots" / "arm" / "arm.ordwin_bot"), base / "bots");
    // The marker lies one level below this folder: the search goes up, not down.
    EXPECT_TRUE(FindRootMarker(base).empty());

    auto context = CreateRoboticsContext();
    EXPECT_NE(context, nullptr);
    DestroyRoboticsContext(context);
    // Destroying takes the pointer by reference and leaves it null.
    EXPECT_EQ(context, nullptr);
    std::filesystem::remove_all(base);
}

TEST(Robotics, AssetBaseFolderIsAboveTheNearestRoleFolderAndStopsAtTheRoot) {
    char pattern[] = "/tmp/ordwin_robotics_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path base = pattern;
    std::filesystem::create_directories(base / "ws" / "arm" / "render" / "detail");
    std::filesystem::create_directories(base / "cad" / "ws2" / "part");
    std::ofstream(base / "cad" / "ws2" / ".ordwin_root") << "";
    // Comparing paths goes element by element, so "arm/" with its empty last element differs from
    // "arm": the result must come back without the trailing slash. The folder made on disk is
    // "render", while one row asks for "Render", so role names match whatever their letter case.
    const struct {
        std::filesystem::path folder;
        std::filesystem::path expected;
    } cases[] = {
        {base / "ws" / "arm" / "render", base / "ws" / "arm"},
        {base / "ws" / "arm" / "Render" / "detail", base / "ws" / "arm"},
        {base / "ws" / "arm" / "render" / "detail" / "..", base / "ws" / "arm"},
        // No role folder on the way: the folder itself.
        {base / "ws" / "arm", base / "ws" / "arm"},
        {base / "ws" / "arm" / "", base / "ws" / "arm"},
        // The workspace root bounds the walk: the "cad" folder above it is not the model's.
        {base / "cad" / "ws2" / "part", base / "cad" / "ws2" / "part"},
        {base / "cad" / "ws2", base / "cad" / "ws2"},
        {std::filesystem::path(), std::filesystem::path()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindAssetBaseFolder(c.folder), c.expected) << c.folder;
    }
    // From inside a role folder the result is its sibling, "render" to "intermediates"; from the
    // base folder it is a direct child.
    EXPECT_EQ(AssetRoleFolderForWrite(base / "ws" / "arm" / "render", "intermediates"),
              base / "ws" / "arm" / "intermediates");
    EXPECT_EQ(AssetRoleFolderForWrite(base / "ws" / "arm", "collision"), base / "ws" / "arm" / "collision");
    EXPECT_EQ(NormalizeBotPath(base / "ws" / "." / "arm" / ""), base / "ws" / "arm");
    // Dropping trailing slashes must stop at the root, which would otherwise become an empty path.
    EXPECT_EQ(NormalizeBotPath("/"), std::filesystem::path("/"));
    std::filesystem::remove_all(base);
}

TEST(Robotics, FoldersLeadingToAFileAreCreatedOrRefused) {
    char pattern[] = "/tmp/ordwin_robotics_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path base = pattern;
    tarvo::Error error;
    // The last element is taken as a file name: "a" and "b" are created, "file.json" is not.
    EXPECT_TRUE(EnsureDirectoriesCreated(base / "a" / "b" / "file.json", error));
    EXPECT_TRUE(error.IsOK());
    EXPECT_TRUE(std::filesystem::is_directory(base / "a" / "b"));
    EXPECT_FALSE(std::filesystem::exists(base / "a" / "b" / "file.json"));
    // Existing folders and a bare file name need nothing.
    EXPECT_TRUE(EnsureDirectoriesCreated(base / "a" / "b" / "other.json", error));
    EXPECT_TRUE(EnsureDirectoriesCreated("file.json", error));
    EXPECT_TRUE(error.IsOK());
    // A file where a folder must go.
    std::ofstream(base / "plain") << "x";
    // This refusal comes last because the same error object serves the whole test and has to be OK
    // up to here.
    EXPECT_FALSE(EnsureDirectoriesCreated(base / "plain" / "sub" / "file.json", error));
    EXPECT_FALSE(error.IsOK());
    std::filesystem::remove_all(base);
}

TEST(Robotics, PathsRelativeToAFileFolderAndBack) {
    // The base is a file, so paths are relative to its folder, "/work/models/intermediates". That
    // folder is three levels deep, which is why "/other/disk/part.glb" needs three "..".
    const std::filesystem::path base = "/work/models/intermediates/part.StudioProcessing.json";
    const struct {
        const char* path;
        const char* relative;
    } cases[] = {
        {"/work/models/intermediates/refs/wheel.glb", "refs/wheel.glb"},
        {"/work/models/render/part.glb", "../render/part.glb"},
        {"/work/models/./render/../cad/part.step", "../cad/part.step"},
        {"/other/disk/part.glb", "../../../other/disk/part.glb"},
        {"/work/models/intermediates/part.glb", "part.glb"},
    };
    for (const auto& c : cases) {
        tarvo::DynamicString path = c.path;
        tarvo::Error error;
        EXPECT_TRUE(MakePathRelative(path, base, kPathBaseIsFile, error)) << c.path;
        EXPECT_EQ(std::string(path.c_str()), c.relative);
        // The text is converted in place, so this call starts from the relative form just made and
        // closes the round trip.
        EXPECT_TRUE(MakePathAbsolute(path, base, kPathBaseIsFile, error));
        // The way back gives the normal form, not the original spelling:
        // "/work/models/./render/../cad/part.step" returns as "/work/models/cad/part.step".
        EXPECT_EQ(std::filesystem::path(path.c_str()), std::filesystem::path(c.path).lexically_normal());
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    // An absolute path read back is only normalised; an empty one stays empty.
    for (const char* kept : {"/a/b/../c.glb", ""}) {
        tarvo::DynamicString path = kept;
        tarvo::Error error;
        EXPECT_TRUE(MakePathAbsolute(path, base, kPathBaseIsFile, error));
        EXPECT_EQ(std::string(path.c_str()), std::filesystem::path(kept).lexically_normal().string());
    }

    // Refusals leave the text as it was.
    const struct {
        const char* path;
        std::filesystem::path base;
        int kind;
        // True runs MakePathRelative, false MakePathAbsolute.
        bool relative;
        const char* message;
    } refusals[] = {
        {"refs/wheel.glb", base, kPathBaseIsFile, true, "The path is not absolute."},
        {"/work/a.glb", "intermediates/part.json", kPathBaseIsFile, true, "The base path is not absolute."},
        {"a.glb", "intermediates/part.json", kPathBaseIsFile, false, "The base path is not absolute."},
        {"/work/a.glb", base, 1, true, "Unsupported path base kind."},
        {"a.glb", base, 0, false, "Unsupported path base kind."},
    };
    for (const auto& r : refusals) {
        tarvo::DynamicString path = r.path;
        tarvo::Error error;
        const bool done = r.relative ? MakePathRelative(path, r.base, r.kind, error)
                                     : MakePathAbsolute(path, r.base, r.kind, error);
        EXPECT_FALSE(done) << r.path;
        EXPECT_STREQ(error.GetMessage(), r.message);
        EXPECT_EQ(std::string(path.c_str()), r.path);
    }
}

} // namespace
} // namespace ordwin::robotics
