/*
 * Checks the path type that the renderer uses to name its resources. A path is made absolute and
 * normal when it is built, and it carries two forms: the text as written, for display and file
 * access, and a lower-case form, which equality and order follow. Joining, taking the parent and
 * replacing the extension must keep both forms in step. Faults such as an absolute sub-path give a
 * usable result and an Error line, so the tests compare log messages as well as values.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "tarvo_renderer/path.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

using PathTest = testing::LogCaptureTest;

// Expected values for relative input are built from this, so the tests do not depend on where they
// are started.
std::string Cwd() {
    return fs::current_path().string();
}

TEST_F(PathTest, ConstructionMakesAbsoluteNormalPathsWithoutTrailingSeparator) {
    const std::string cwd = Cwd();
    struct Case {
        std::string input;
        std::string expected;
    };
    // Steps above the root stay at the root, so "/.." becomes "/". A trailing separator is dropped
    // except for the root, which consists of nothing else.
    const Case cases[] = {
        {"/a/./b/../c/", "/a/c"},
        {"/a//b", "/a/b"},
        {"/a/b/..", "/a"},
        {"/..", "/"},
        {"//", "/"},
        {"/", "/"},
        {"/a/b/", "/a/b"},
        {".", cwd},
        {"..", fs::path(cwd).parent_path().string()},
        {"x/y", cwd + "/x/y"},
        {"x/../y/", cwd + "/y"},
        // No home-folder expansion: "~" is an ordinary name.
        {"~/x", cwd + "/~/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Path path(c.input);
        EXPECT_EQ(path.ToString(), c.expected);
        EXPECT_EQ(path.AsFilesystemPath(), fs::path(c.expected));
        // Even "." is not empty, because it resolves to the working directory.
        EXPECT_FALSE(path.IsEmpty());
        // Every form of text builds the same path.
        EXPECT_EQ(Path(c.input.c_str()).ToString(), c.expected);
        EXPECT_EQ(Path(std::string_view(c.input)).ToString(), c.expected);
        EXPECT_EQ(Path(fs::path(c.input)).ToString(), c.expected);
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(PathTest, TheEmptyPath) {
    // Empty text stays empty in every form and does not become the working directory as "." does.
    for (const Path& empty : {Path(), Path(""), Path(std::string()), Path(fs::path())}) {
        EXPECT_TRUE(empty.IsEmpty());
        EXPECT_EQ(empty.ToString(), "");
        EXPECT_EQ(empty.AsLowercaseString(), "");
        EXPECT_EQ(empty.GetFilename(), "");
        EXPECT_EQ(empty.GetExtension(), "");
        // The parent of an empty path is empty again, so a loop that climbs parents has to test
        // for it.
        EXPECT_TRUE(empty.GetParentPath().IsEmpty());
        EXPECT_EQ(empty, Path());
    }
}

TEST_F(PathTest, NameParts) {
    struct Case {
        std::string path;
        std::string filename;
        std::string stem;
        std::string extension;
    };
    // A leading dot belongs to the name, so ".bashrc" has no extension. Only the last dot counts,
    // which leaves "b.tar" as a stem, and a dot at the end is itself the extension ".". The root
    // has no name at all.
    const Case cases[] = {
        {"/Data/Model.GLB", "Model.GLB", "Model", ".GLB"},
        {"/a/.bashrc", ".bashrc", ".bashrc", ""},
        {"/a/b.tar.gz", "b.tar.gz", "b.tar", ".gz"},
        {"/a/b.", "b.", "b", "."},
        {"/a/b", "b", "b", ""},
        {"/", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Path path(c.path);
        EXPECT_EQ(path.GetFilename(), c.filename);
        EXPECT_EQ(path.GetStem(), c.stem);
        EXPECT_EQ(path.GetExtension(), c.extension);
    }
    const Path model("/Data/Model.GLB");
    EXPECT_EQ(model.ToString(), "/Data/Model.GLB");
    // The lower-case form is kept apart from the text, which still has its capitals one line
    // above.
    EXPECT_EQ(model.AsLowercaseString(), "/data/model.glb");
    EXPECT_EQ(model.GetExtensionLowercase(), ".glb");
}

TEST_F(PathTest, OnlyAsciiLettersFold) {
    // "/Ä/B" in UTF-8: the two bytes of the umlaut stay as they are.
    const Path path("/\xC3\x84/B");
    // Only the B changes. In these literals the slash also ends the hex escape; a letter from A to
    // F straight after it would be read as another digit.
    EXPECT_EQ(path.AsLowercaseString(), "/\xC3\x84/b");
    EXPECT_EQ(path.ToString(), "/\xC3\x84/B");
    EXPECT_NE(path, Path("/\xC3\xA4/b")); // the lower-case umlaut is another name
}

TEST_F(PathTest, EqualityAndOrderIgnoreLetterCase) {
    EXPECT_EQ(Path("/A/B"), Path("/a/b"));
    EXPECT_LT(Path("/a/B"), Path("/a/c"));
    // This needs the folding: as plain bytes "B" (0x42) sorts before "a" (0x61), but as "b" it
    // comes after.
    EXPECT_GT(Path("/a/B"), Path("/a/a"));
    EXPECT_LT(Path("/a"), Path("/a/b")); // a proper prefix first
    // Equal paths must not be less than each other, or sets and maps would keep both spellings.
    EXPECT_FALSE(Path("/a/b") < Path("/A/B"));

    std::set<Path> set = {Path("/A/b.txt"), Path("/a/B.TXT"), Path("/a/c.txt")};
    // The first two entries differ only in case and count as one.
    EXPECT_EQ(set.size(), 2u);
    std::map<Path, int> map;
    map[Path("/Proj/Asset.obj")] = 1;
    // Finds the existing key and overwrites only its value, so the map keeps one entry.
    map[Path("/proj/asset.OBJ")] = 2;
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first.ToString(), "/Proj/Asset.obj"); // the first spelling is kept
    EXPECT_EQ(map.begin()->second, 2);
}

TEST_F(PathTest, JoiningRelativeSubPaths) {
    const std::string cwd = Cwd();
    struct Case {
        Path left;
        std::string right;
        std::string expected;
    };
    // The joined text is normalised as a whole, so ".." can climb out of the left side and
    // "../../.." stops at the root. With an empty left side the result starts from the working
    // directory. A name of three dots is an ordinary name.
    const Case cases[] = {
        {Path("/a"), "b", "/a/b"},
        {Path("/a"), "b/../c", "/a/c"},
        {Path("/a"), "b/", "/a/b"},
        {Path("/a"), "", "/a"},
        {Path("/a"), "../../..", "/"},
        {Path("/"), "a", "/a"},
        {Path(), "a", cwd + "/a"},
        {Path("/A/B"), "C.txt", "/A/B/C.txt"},
        {Path("/a/b"), ".", "/a/b"},
        {Path("/a/b"), "..", "/a"},
        {Path("/"), "..", "/"},
        {Path("/a"), "...", "/a/..."},
        {Path("/a"), ".hidden", "/a/.hidden"},
        {Path("/a"), "c d", "/a/c d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left.ToString() + " / " + c.right);
        // The string, the C string and the string view each go through the operator and must
        // agree.
        EXPECT_EQ((c.left / c.right).ToString(), c.expected);
        EXPECT_EQ((c.left / c.right.c_str()).ToString(), c.expected);
        EXPECT_EQ((c.left / std::string_view(c.right)).ToString(), c.expected);
    }
    // The lower-case form has to cover the appended part too, since comparisons depend on it.
    EXPECT_EQ((Path("/A/B") / "C.txt").AsLowercaseString(), "/a/b/c.txt");
    EXPECT_TRUE(Messages().empty());
}

TEST_F(PathTest, AnAbsoluteSubPathIsRefusedWithAnErrorLine) {
    // With std::filesystem an absolute right side would replace the left one. Here the left path
    // is returned unchanged and the error is logged.
    const Path joined = Path("/a") / "/etc";
    EXPECT_EQ(joined.ToString(), "/a");
    const std::vector<testing::LoggedMessage> messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Error);
    EXPECT_EQ(messages[0].message, "tarvo::Path: cannot append absolute subpath '/etc' to path '/a'.\n");
    EXPECT_EQ(messages[0].file, "tarvo_renderer/src/path");

    // With the Error channel off the result is the same and nothing is logged.
    log_impl::EnableLogChannel(LogChannel::Error, false);
    // The refusal itself does not depend on logging, and the message count stays at 1.
    EXPECT_EQ((Path("/a") / "/etc").ToString(), "/a");
    EXPECT_EQ(Messages().size(), 1u);
}

// A relative path needs the working directory; when it no longer exists the path is empty and the
// failure is logged.
TEST_F(PathTest, ARelativePathWithoutWorkingDirectoryIsEmpty) {
    // Runs in a child process, because it removes its own working directory and would spoil that
    // of the other tests. The exit code carries all the checks: 0 only if the path is empty, the
    // message fits and an absolute path still works. The system's reason in the message is not
    // compared.
    EXPECT_EXIT(
        {
            char pattern[] = "/tmp/tarvo_path_cwd_XXXXXX";
            const bool ok = ::mkdtemp(pattern) != nullptr && ::chdir(pattern) == 0 && ::rmdir(pattern) == 0;
            const Path path("x/y");
            const std::vector<testing::LoggedMessage> messages = Messages();
            const bool logged = messages.size() == 1 && messages[0].channel == LogChannel::Error &&
                                messages[0].message.rfind("tarvo::Path: std::filesystem::absolute failed for 'x/y' (",
                                                          0) == 0 &&
                                messages[0].message.find("); the path cannot be made absolute and will be treated as "
                                                         "empty.\n") != std::string::npos;
            std::_Exit(ok && path.IsEmpty() && logged && Path("/abs").ToString() == "/abs" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PathTest, ParentPaths) {
    EXPECT_EQ(Path("/a/b").GetParentPath().ToString(), "/a");
    EXPECT_EQ(Path("/a").GetParentPath().ToString(), "/");
    // The root is its own parent, so climbing ends in a fixed point and never in an empty path.
    EXPECT_EQ(Path("/").GetParentPath().ToString(), "/");
    EXPECT_EQ(Path("/A/B").GetParentPath().AsLowercaseString(), "/a");
}

TEST_F(PathTest, ContainmentAndRelativeRest) {
    struct Case {
        std::string path;
        Path parent;
        bool descendant;
        std::string relative;
    };
    // The match ignores case, but the rest keeps the spelling of the path, as in "B/c". It must
    // end at a separator, so "/ab" does not lie in "/a".
    const Case cases[] = {
        {"/a/b", Path("/a"), true, "b"},
        {"/A/B/c", Path("/a"), true, "B/c"},
        {"/Work/Proj/Assets/M.obj", Path("/work/proj"), true, "Assets/M.obj"},
        {"/ab", Path("/a"), false, ""},
        {"/a", Path("/a"), true, ""},
        {"/a", Path("/a/b"), false, ""},
        {"/a", Path(), false, ""},
        // The root ends in "/", so only the root itself lies in it.
        {"/", Path("/"), true, ""},
        {"/a", Path("/"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " in " + c.parent.ToString());
        EXPECT_EQ(Path(c.path).IsDescendantOf(c.parent), c.descendant);
        // An empty rest has two meanings: the path is the parent itself, or it does not lie in it.
        // Only IsDescendantOf tells them apart.
        EXPECT_EQ(Path(c.path).RelativeToParent(c.parent), c.relative);
    }
    EXPECT_FALSE(Path().IsDescendantOf(Path("/a")));
    // A path counts as its own descendant, but the empty path does not.
    EXPECT_FALSE(Path().IsDescendantOf(Path()));
}

TEST_F(PathTest, ReplacingTheExtension) {
    struct Case {
        std::string path;
        std::string extension;
        std::string expected;
    };
    // The dot is added when it is missing, and an empty extension removes the old one. The letter
    // case of the new extension is kept.
    const Case cases[] = {
        {"/a/b.txt", "png", "/a/b.png"},
        {"/a/b.txt", ".png", "/a/b.png"},
        {"/a/b.txt", "", "/a/b"},
        {"/a/b", "png", "/a/b.png"},
        {"/a/B.TXT", "PNG", "/a/B.PNG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " with " + c.extension);
        Path path(c.path);
        Path& result = path.ReplaceExtension(c.extension);
        // The path is changed in place and returned by reference, so calls can be chained.
        EXPECT_EQ(&result, &path);
        EXPECT_EQ(path.ToString(), c.expected);
        // Replacing the text must also renew the lower-case form; a stale one would make the path
        // compare by its old name.
        EXPECT_EQ(path.AsLowercaseString(), Path(c.expected).AsLowercaseString());
    }
}

} // namespace
} // namespace tarvo
