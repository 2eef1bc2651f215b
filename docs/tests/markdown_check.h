#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Reading Markdown the way the documentation checks need it: the link targets a page names and the
// anchors its headings get, outside code (fenced blocks and inline code spans), with GitHub's rules
// for heading anchors.
namespace tarvo::docs {

struct Heading {
    int level = 0;
    std::string text;
    // The text between this heading and the next one of the same or a higher level.
    std::string body;
};

// The targets of inline links and images ("[text](target)", "![alt](target "title")") and of
// reference definitions ("[name]: target"), in the order they appear.
std::vector<std::string> LinkTargets(std::string_view markdown);

// The headings of a page with their bodies, fenced code left out.
std::vector<Heading> Headings(std::string_view markdown);

// The anchor a heading's text gets: lower case, inline-code marks and punctuation other than '-'
// and '_' dropped, spaces as '-'. Bytes outside ASCII (letters of other scripts, signs) are kept.
std::string AnchorOf(std::string_view headingText);

// Every anchor of a page, with "-1", "-2", ... after repeated ones, as the headings produce them.
std::vector<std::string> Anchors(std::string_view markdown);

// Whether a link target leaves the repository (a scheme such as "https:" or "mailto:", or "//").
bool IsExternalTarget(std::string_view target);

// The whole content of a file; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

// The Markdown files under root ("*.md"), leaving out the build folder and hidden folders, sorted.
std::vector<std::filesystem::path> MarkdownFiles(const std::filesystem::path& root);

// Every relative link of the Markdown files under root that leads nowhere, as "file: target" with
// the reason: a path (relative to the linking file) that does not exist, or an anchor that no
// heading of the target page has.
std::vector<std::string> BrokenLinks(const std::filesystem::path& root);

} // namespace tarvo::docs
