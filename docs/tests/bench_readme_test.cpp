/*
 * Gathers program names from the build's comma-separated list and the CMake files under bench/,
 * takes section names from the level-three headings of bench/README.md, and compares the two sets
 * in both directions. CMake files are searched as text, not evaluated, so a program declared
 * inside a condition counts whether or not the condition holds. The section bodies come from
 * Headings in markdown_check.h, and the tests search them for the command lines. A separate test
 * looks for the path of every Python script under bench/ in the page.
 */
#include "markdown_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

// bench/README.md keeps a section for every benchmark program, each with its command line, so that
// the list cannot fall behind the programs. The programs are those the build made (handed over by
// CMake as TARVO_BENCH_PROGRAMS, empty when benchmarks are off) and those bench/'s CMake files
// declare, built here or not (a peer library may be missing on this machine).
namespace tarvo::docs {
namespace {

namespace fs = std::filesystem;

// '$' and '{' are not name characters, so a declaration whose name starts with a variable gives an
// empty name, which ProgramsDeclaredIn drops. The cast is needed because std::isalnum is undefined
// for negative char values.
bool IsNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' || c == '-';
}

// The names of the programs a CMake file declares: the first argument of every add_executable.
std::set<std::string> ProgramsDeclaredIn(const std::string& cmake) {
    // Comments are not calls.
    std::string code;
    for (size_t i = 0; i < cmake.size(); ++i) {
        if (cmake[i] == '#') {
            // Stops one short of the newline so that the loop's ++i lands on it and the newline is
            // kept as a separator. A comment on the last line has no newline; std::min then gives
            // the size and the loop ends.
            i = std::min(cmake.find('\n', i), cmake.size()) - 1;
            continue;
        }
        code += cmake[i];
    }
    std::set<std::string> names;
    const std::string command = "add_executable";
    for (size_t at = code.find(command); at != std::string::npos; at = code.find(command, at + 1)) {
        // A letter, digit or underscore just before the match means it is the tail of a longer
        // command: in "my_add_executable(" the match is at 3 and code[2] is '_'.
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) {
            continue;
        }
        size_t i = code.find_first_not_of(" \t\n", at + command.size());
        // Also rejects longer names that only begin with the command, since the next non-blank
        // character must be the parenthesis.
        if (i == std::string::npos || code[i] != '(') {
            continue;
        }
        i = code.find_first_not_of(" \t\n", i + 1);
        // If nothing follows the parenthesis, i and end are both npos: the loop does not run and
        // the check below inserts nothing.
        size_t end = i;
        while (end < code.size() && IsNameCharacter(code[end])) {
            ++end;
        }
        if (i != std::string::npos && end > i) {
            names.insert(code.substr(i, end - i));
        }
    }
    return names;
}

std::set<std::string> ProgramsBuilt() {
    std::set<std::string> names;
    const std::string list = TARVO_BENCH_PROGRAMS;
    size_t start = 0;
    while (start < list.size()) {
        // The last item has no comma after it, so npos is cut down to the list's size. Empty items
        // are skipped: "a,,b" gives a and b.
        const size_t end = std::min(list.find(',', start), list.size());
        if (end > start) {
            names.insert(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return names;
}

// The program sections of the page: third-level headings that are a program's name in code marks.
std::vector<Heading> ProgramSections(const std::string& page) {
    std::vector<Heading> sections;
    for (Heading& heading : Headings(page)) {
        const std::string& text = heading.text;
        // The size test comes first because the range between the marks needs at least one
        // character; "`a`" is the shortest heading accepted.
        if (heading.level != 3 || text.size() < 3 || text.front() != '`' || text.back() != '`' ||
            !std::all_of(text.begin() + 1, text.end() - 1, IsNameCharacter)) {
            continue;
        }
        // substr makes a new string before the assignment, so it does not matter that text refers
        // to heading.text itself.
        heading.text = text.substr(1, text.size() - 2);
        sections.push_back(std::move(heading));
    }
    return sections;
}

TEST(BenchReadme, ProgramsAreReadFromAddExecutableCalls) {
    struct Case {
        const char* name;
        const char* cmake;
        std::set<std::string> programs;
    };
    const Case cases[] = {
        {"one line", "add_executable(tarvo_core_bench ${SOURCES})", {"tarvo_core_bench"}},
        {"name on the next line", "add_executable(\n  tarvo_box_bench\n  a.cpp)", {"tarvo_box_bench"}},
        {"inside a condition", "if(X)\n  add_executable( peer_bench a.cpp)\nendif()", {"peer_bench"}},
        {"several", "add_executable(a x.cpp)\nadd_executable(b y.cpp)", {"a", "b"}},
        {"commented out", "# add_executable(old_bench a.cpp)\nadd_library(lib a.cpp)", {}},
        {"another command's suffix", "my_add_executable(wrapped a.cpp)", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgramsDeclaredIn(c.cmake), c.programs) << c.name;
    }
}

TEST(BenchReadme, EveryProgramHasItsSectionWithAnInterleavedRepeatedCommand) {
    const fs::path bench = fs::path(TARVO_TEST_SOURCE_DIR) / "bench";
    std::set<std::string> programs = ProgramsBuilt();
    for (const auto& entry : fs::recursive_directory_iterator(bench)) {
        if (entry.path().filename() == "CMakeLists.txt" || entry.path().extension() == ".cmake") {
            const std::set<std::string> declared = ProgramsDeclaredIn(ReadText(entry.path()));
            programs.insert(declared.begin(), declared.end());
        }
    }
    // With no programs the loop below would check nothing and pass, so an empty set stops the test
    // here.
    ASSERT_FALSE(programs.empty()) << "no benchmark program found under " << bench;

    const std::vector<Heading> sections = ProgramSections(ReadText(bench / "README.md"));
    for (const std::string& program : programs) {
        const auto section = std::find_if(sections.begin(), sections.end(),
                                          [&program](const Heading& heading) { return heading.text == program; });
        if (section == sections.end()) {
            ADD_FAILURE() << "bench/README.md has no section \"### `" << program << "`\"";
            // The section is the end iterator here and must not be dereferenced by the checks
            // below.
            continue;
        }
        // The space after the name keeps a longer program name from matching: "bin/a " is not
        // found in "bin/ab --x".
        EXPECT_NE(section->body.find("bin/" + program + " "), std::string::npos)
            << program << ": the section holds no command line running build/release/bin/" << program;
        EXPECT_NE(section->body.find("--benchmark_enable_random_interleaving=true"), std::string::npos)
            << program << ": its command line is not interleaved";
        EXPECT_NE(section->body.find("--benchmark_repetitions="), std::string::npos)
            << program << ": its command line is not repeated";
    }
    // The opposite direction: a section left behind after its program was removed or renamed fails
    // here.
    for (const Heading& section : sections) {
        EXPECT_TRUE(programs.count(section.text) == 1)
            << "bench/README.md has a section for \"" << section.text << "\", which bench/ does not build";
    }
}

TEST(BenchReadme, EveryRatioScriptIsNamed) {
    const fs::path bench = fs::path(TARVO_TEST_SOURCE_DIR) / "bench";
    const std::string page = ReadText(bench / "README.md");
    int scripts = 0;
    for (const auto& entry : fs::recursive_directory_iterator(bench)) {
        if (entry.path().extension() != ".py") {
            continue;
        }
        ++scripts;
        const std::string shown = "bench/" + fs::relative(entry.path(), bench).string();
        EXPECT_NE(page.find(shown), std::string::npos) << "bench/README.md does not name " << shown;
    }
    // Guards against a pass in which the loop met no script at all.
    EXPECT_GT(scripts, 0);
}

} // namespace
} // namespace tarvo::docs
