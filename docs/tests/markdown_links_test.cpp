/*
 * Checks the Markdown helpers in two stages. Tables of short strings first pin down link
 * extraction, anchors, heading lines and heading bodies, with no files involved. Whole folders
 * then go through BrokenLinks: a small tree written to the temporary folder, and last the
 * repository itself. The tests share no state, so a failure in a table narrows down the cause of
 * one in the folder tests.
 */
#include "markdown_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvo::docs {
namespace {

namespace fs = std::filesystem;

// Puts a line break and an indent before each entry, so the list starts below the failure message
// it is appended to; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "\n  " + line;
    }
    return text;
}

TEST(MarkdownLinks, TargetsAreReadOutsideCode) {
    struct Case {
        const char* name;
        const char* markdown;
        std::vector<std::string> targets;
    };
    // Some rows rule out a simpler reading. Stopping at the first ')' would turn "f(1).md" into
    // "f(1". Matching backticks line by line would miss the code span that runs over two lines and
    // report "y.md" from inside it. The rejected reference definitions fail for three different
    // reasons: an indent of four spaces, an empty label and a missing colon.
    const Case cases[] = {
        {"inline link", "See [usage](docs/usage.md).", {"docs/usage.md"}},
        {"image with a title", "![shot](img/a.png \"The studio\")", {"img/a.png"}},
        {"anchors", "[x](#what-works-today) and [y](a.md#b)", {"#what-works-today", "a.md#b"}},
        {"link text over two lines", "[the\nguide](guide.md)", {"guide.md"}},
        {"angle brackets", "[a](<my file.md>)", {"my file.md"}},
        {"parentheses in the target", "[a](f(1).md)", {"f(1).md"}},
        {"reference definition", "[ref]: ../CONTRIBUTING.md", {"../CONTRIBUTING.md"}},
        {"reference definition in angle brackets", "  [ref]:<a.md> \"title\"", {"a.md"}},
        {"not a reference definition", "    [ref]: a.md\n[]: b.md\n[ref] c.md", {}},
        {"inline code", "`[not](a link)` but [this](one.md)", {"one.md"}},
        {"code span over two lines", "`a [x](\ny.md)` [z](z.md)", {"z.md"}},
        {"double-backtick span holding a backtick", "``a ` [x](x.md)`` [y](y.md)", {"y.md"}},
        {"unmatched backtick", "a ` b [c](c.md)", {"c.md"}},
        {"fenced block", "```\n[no](x.md)\n```\n[yes](y.md)", {"y.md"}},
        {"tilde fence closed by a longer one", "~~~\n[no](x.md)\n~~~~\n[yes](y.md)", {"y.md"}},
        {"shorter mark does not close", "````\n```\n[no](x.md)\n````\n[yes](y.md)", {"y.md"}},
        {"no link", "A [bracket] and (parentheses).", {}},
    };
    for (const Case& c : cases) {
        // The whole list is compared, so an extra target or a changed order fails just as a
        // missing target does.
        EXPECT_EQ(LinkTargets(c.markdown), c.targets) << c.name;
    }
}

TEST(MarkdownLinks, HeadingsGetTheirAnchors) {
    struct Case {
        const char* heading;
        const char* anchor;
    };
    // Runs of hyphens are not collapsed: in "Ours / peer" the slash is dropped and the space on
    // either side of it becomes '-', which gives "ours--peer".
    const Case cases[] = {
        {"What works today", "what-works-today"},
        {"`tarvo_core_bench`", "tarvo_core_bench"},
        {"Engine core: `tarvo_core/`", "engine-core-tarvo_core"},
        {"Ours / peer", "ours--peer"},
        {"ai, materials, articulated_body", "ai-materials-articulated_body"},
        {"Größe", "größe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnchorOf(c.heading), c.anchor) << c.heading;
    }
    // Repeated headings count up; headings inside fences are none; closing marks are not text.
    EXPECT_EQ(Anchors("# A\n## A ##\n```\n# Not a heading\n```\n### A\n#NoSpace\n"),
              (std::vector<std::string>{"a", "a-1", "a-2"}));
}

TEST(MarkdownLinks, HeadingLinesAreRecognised) {
    struct Case {
        const char* line;
        int level; // 0: not a heading
        const char* text;
    };
    // The limits sit side by side: three spaces of indent are accepted and four are not, six marks
    // are a heading and seven are not. Closing marks are cut only when a space precedes them, so
    // "C#" and "in#" keep theirs, and a lone "#" is a heading with empty text.
    const Case cases[] = {
        {"# Title", 1, "Title"},
        {"   ### Indented by three", 3, "Indented by three"},
        {"    # Indented by four", 0, ""},
        {"## Closed ##", 2, "Closed"},
        {"## C# notes", 2, "C# notes"},
        {"## Ends in#", 2, "Ends in#"},
        {"#", 1, ""},
        {"###### Six", 6, "Six"},
        {"####### Seven", 0, ""},
        {"#NoSpace", 0, ""},
    };
    for (const Case& c : cases) {
        const std::vector<Heading> headings = Headings(c.line);
        if (c.level == 0) {
            EXPECT_TRUE(headings.empty()) << c.line;
            continue;
        }
        // Ends the test on a wrong count, because the checks below index the first heading.
        ASSERT_EQ(headings.size(), 1u) << c.line;
        EXPECT_EQ(headings[0].level, c.level) << c.line;
        EXPECT_EQ(headings[0].text, c.text) << c.line;
    }
}

// Nested headings stay in the body as raw lines. "Top" runs to the end of the page since no other
// level 1 heading follows, while "Inner" (level 3) is ended by "Two", which is of a higher level.
TEST(MarkdownLinks, HeadingBodiesEndAtTheNextHeadingOfTheirLevel) {
    const std::vector<Heading> headings = Headings("# Top\nintro\n## One\nfirst\n### Inner\ndeep\n## Two\nsecond\n");
    ASSERT_EQ(headings.size(), 4u);
    EXPECT_EQ(headings[0].body, "intro\n## One\nfirst\n### Inner\ndeep\n## Two\nsecond\n");
    EXPECT_EQ(headings[1].text, "One");
    EXPECT_EQ(headings[1].body, "first\n### Inner\ndeep\n");
    EXPECT_EQ(headings[2].body, "deep\n");
    EXPECT_EQ(headings[3].level, 2);
    EXPECT_EQ(headings[3].body, "second\n");
}

// "//example.org/a" has no scheme and still counts as external; "#tests" points into its own page
// and so remains a link to check.
TEST(MarkdownLinks, ExternalTargetsAreLeftAlone) {
    EXPECT_TRUE(IsExternalTarget("https://example.org/a.md"));
    EXPECT_TRUE(IsExternalTarget("mailto:someone@example.org"));
    EXPECT_TRUE(IsExternalTarget("//example.org/a"));
    EXPECT_FALSE(IsExternalTarget("docs/usage.md"));
    EXPECT_FALSE(IsExternalTarget("../README.md#tests"));
    EXPECT_FALSE(IsExternalTarget("#tests"));
}

// A small tree with a link of every kind, working and broken: only the broken ones are reported.
TEST(MarkdownLinks, BrokenLinksOfATreeAreReported) {
    const fs::path root = fs::path(::testing::TempDir()) / "tarvo_markdown_links_tree";
    // Clears what a run that stopped early may have left, since a stray page would add entries to
    // the expected list.
    fs::remove_all(root);
    fs::create_directories(root / "docs");
    fs::create_directories(root / "build");
    fs::create_directories(root / ".hidden");
    // The temporary stream closes at the end of the statement, so the text is written out before
    // BrokenLinks reads the file. It creates no folders, which is why they are made first.
    const auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
    // The working links include a folder as target and a "%20" that has to be decoded to find "my
    // notes.md".
    write(root / "README.md", "# Top\n## Part two\n"
                              "[ok](docs/guide.md) [ok](docs/guide.md#usage) [ok](#part-two) [ok](docs)\n"
                              "[ok](docs/my%20notes.md) [ok](https://example.org/missing.md)\n"
                              "[bad](docs/missing.md) [bad](docs/guide.md#nowhere) [bad](#part-three)\n");
    write(root / "docs" / "guide.md", "## Usage\n[ok](../README.md#top) [bad](../CONTRIBUTING.md)\n");
    write(root / "docs" / "my notes.md", "[ok](guide.md)\n");
    // Neither the build folder nor hidden folders are read.
    write(root / "build" / "generated.md", "[bad](nowhere.md)\n");
    write(root / ".hidden" / "notes.md", "[bad](nowhere.md)\n");

    // Order matters here: README.md sorts before docs/guide.md, and each page's links follow their
    // order in the text. Targets are reported as written, not resolved.
    EXPECT_EQ(BrokenLinks(root), (std::vector<std::string>{
                                     "README.md: docs/missing.md (no such file)",
                                     "README.md: docs/guide.md#nowhere (no heading with that anchor)",
                                     "README.md: #part-three (no heading with that anchor)",
                                     "docs/guide.md: ../CONTRIBUTING.md (no such file)",
                                 }));
    fs::remove_all(root);
}

TEST(RepositoryDocs, EveryRelativeLinkResolves) {
    // The build has to define this macro as the repository's root folder.
    const fs::path root = TARVO_TEST_SOURCE_DIR;
    // The pages the others link to must be among those read, or the check would pass on nothing.
    const std::vector<fs::path> files = MarkdownFiles(root);
    for (const char* page : {"README.md", "CONTRIBUTING.md", "bench/README.md", "docs/architecture.md",
                             "docs/decisions.md", "docs/usage.md"}) {
        // Paths compare by their spelling, so this relies on MarkdownFiles returning paths that
        // begin with root exactly as given.
        EXPECT_NE(std::find(files.begin(), files.end(), root / page), files.end()) << page;
    }
    const std::vector<std::string> broken = BrokenLinks(root);
    EXPECT_TRUE(broken.empty()) << "links that lead nowhere:" << Joined(broken);
}

} // namespace
} // namespace tarvo::docs
