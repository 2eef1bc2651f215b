/*
 * Reads Markdown line by line to extract link targets and headings, and checks a tree of pages for
 * relative links that lead nowhere. FenceTracker carries state from line to line, so LinkTargets
 * and Headings each feed it every line in order, and what it claims yields neither links nor
 * headings. Anchors derives from the headings the names a link's fragment can use. BrokenLinks
 * joins the parts: it resolves each non-external target against its page's folder, then looks up
 * the fragment among the target page's anchors.
 */
#include "markdown_check.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

namespace tarvo::docs {

namespace {

// The views point into text, which must outlive them. A final newline adds no empty line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool IsBlank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Tracks fenced code blocks: a line of three or more '`' or '~' (after at most three spaces) opens
// one, and a line of at least as many of the same mark closes it.
class FenceTracker {
public:
    // Whether the line belongs to a fence (its opening and closing lines included).
    bool Take(std::string_view line) {
        // A line that cannot be a fence mark belongs to a fence exactly when one is already open,
        // hence the returns of _open below.
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos || indent > 3) {
            return _open;
        }
        const char mark = line[indent];
        if (mark != '`' && mark != '~') {
            return _open;
        }
        // Counts the marks from the indent on: in "  ```cpp" the indent is 2, the first other
        // character is at 5, and the run is 3.
        const size_t run = line.find_first_not_of(mark, indent) == std::string_view::npos
                               ? line.size() - indent
                               : line.find_first_not_of(mark, indent) - indent;
        if (run < 3) {
            return _open;
        }
        // The mark and length are kept so that other runs stay content: after "````", neither
        // "```" nor "~~~~" closes the block. Text after the run is allowed on the opening line,
        // but keeps a later line from closing.
        if (!_open) {
            _open = true;
            _mark = mark;
            _length = run;
        } else if (mark == _mark && run >= _length && IsBlank(line.substr(indent + run))) {
            _open = false;
        }
        return true;
    }

private:
    bool _open = false;
    char _mark = 0;
    size_t _length = 0;
};

// The text with inline code spans removed: a run of n backticks up to the next run of exactly n.
// A run without its match stays as it is.
std::string WithoutCodeSpans(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '`') {
            out += text[i++];
            continue;
        }
        const size_t runEnd = text.find_first_not_of('`', i);
        const size_t run = (runEnd == std::string_view::npos ? text.size() : runEnd) - i;
        // The closing run must have the same length: for "``a`b``" the run is 2, the single
        // backtick inside is passed over, and the last two close the span.
        size_t search = i + run;
        size_t close = std::string_view::npos;
        while (search < text.size()) {
            const size_t next = text.find('`', search);
            if (next == std::string_view::npos) {
                break;
            }
            const size_t nextEnd = text.find_first_not_of('`', next);
            const size_t nextRun = (nextEnd == std::string_view::npos ? text.size() : nextEnd) - next;
            if (nextRun == run) {
                close = next;
                break;
            }
            // Skips the whole run, so that the tail of a longer run is not taken for a match.
            search = next + nextRun;
        }
        if (close == std::string_view::npos) {
            // The unmatched run is copied and passed as a whole; stepping by one backtick would
            // let its remainder pair up as a shorter run.
            out.append(text.substr(i, run));
            i += run;
        } else {
            // The space keeps the text on both sides apart: without it "]`x`(y)" would become
            // "](y)" and look like a link.
            out += ' ';
            i = close + run;
        }
    }
    return out;
}

// The inline link targets of a block of text without code spans: what follows each "](".
void AddInlineTargets(const std::string& text, std::vector<std::string>& targets) {
    size_t at = text.find("](");
    while (at != std::string::npos) {
        size_t i = at + 2;
        // A newline can occur here because LinkTargets joins the lines of a paragraph before the
        // search.
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) {
            ++i;
        }
        std::string target;
        if (i < text.size() && text[i] == '<') {
            const size_t close = text.find('>', i + 1);
            if (close != std::string::npos) {
                // Without a closing '>' the target stays empty and is not recorded.
                target = text.substr(i + 1, close - i - 1);
            }
        } else {
            // Balanced parentheses belong to the target: in "(a_(b).md)" the first ')' is met at
            // depth 1 and kept, the second at depth 0 ends it. Whitespace ends it too, which
            // leaves out a title.
            int depth = 0;
            for (; i < text.size(); ++i) {
                const char c = text[i];
                if (std::isspace(static_cast<unsigned char>(c)) || (c == ')' && depth == 0)) {
                    break;
                }
                depth += c == '(' ? 1 : c == ')' ? -1 : 0;
                target += c;
            }
        }
        if (!target.empty()) {
            targets.push_back(target);
        }
        // Resumes just after the brackets, not after the target, so an image nested in a link
        // gives both targets.
        at = text.find("](", at + 2);
    }
}

// A line of spaces only, or an empty one, gives its own length, so callers must not index the line
// with the result unchecked.
size_t LeadingSpaces(std::string_view line) {
    const size_t first = line.find_first_not_of(' ');
    return first == std::string_view::npos ? line.size() : first;
}

std::string_view TrimmedEnd(std::string_view text) {
    const size_t last = text.find_last_not_of(" \t\r");
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// The target of a reference definition ("[name]: target", indented by at most three spaces), or
// nothing when the line is not one.
std::optional<std::string> ReferenceDefinitionTarget(std::string_view line) {
    const size_t indent = LeadingSpaces(line);
    if (indent > 3 || indent >= line.size() || line[indent] != '[') {
        return std::nullopt;
    }
    const size_t close = line.find(']', indent + 1);
    // Refuses an empty name and a bracket without a colon right after it; the length test comes
    // before line[close + 1] is read.
    if (close == std::string_view::npos || close == indent + 1 || close + 1 >= line.size() || line[close + 1] != ':') {
        return std::nullopt;
    }
    std::string_view rest = line.substr(close + 2);
    // remove_prefix must not be given more than the view holds, so npos is cut down to the size.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.empty() && rest.front() == '<') {
        rest.remove_prefix(1);
    }
    // '>' ends the target as well, so "[api]: <docs/api.md>" gives docs/api.md once the '<' is
    // removed.
    const size_t end = std::min(rest.find_first_of(" \t>"), rest.size());
    if (end == 0) {
        return std::nullopt;
    }
    return std::string(rest.substr(0, end));
}

// An ATX heading: one to six '#' (indented by at most three spaces), then a space or the line's
// end; the text leaves out a closing run of '#' that follows a space.
std::optional<Heading> AtxHeading(std::string_view line) {
    const size_t indent = LeadingSpaces(line);
    if (indent > 3) {
        return std::nullopt;
    }
    // For a line of marks only, the search gives npos and the line's size takes its place. A line
    // without marks gives 0 and is refused.
    const size_t marks = std::min(line.find_first_not_of('#', indent), line.size()) - indent;
    if (marks < 1 || marks > 6) {
        return std::nullopt;
    }
    std::string_view text = TrimmedEnd(line.substr(indent + marks));
    // "#tag" is not a heading: something other than a space or tab follows the mark.
    if (!text.empty() && text.front() != ' ' && text.front() != '\t') {
        return std::nullopt;
    }
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    // Finds the last character that is not '#'. In "Title ##" it is the space at 5, so the text
    // becomes "Title"; in "C#" it is the 'C', so the mark stays. Text made only of marks becomes
    // empty.
    const size_t closing = text.find_last_not_of('#');
    if (closing == std::string_view::npos) {
        text = {};
    } else if (closing + 1 < text.size() && (text[closing] == ' ' || text[closing] == '\t')) {
        text = TrimmedEnd(text.substr(0, closing));
    }
    return Heading{int(marks), std::string(text), {}};
}

} // namespace

std::vector<std::string> LinkTargets(std::string_view markdown) {
    std::vector<std::string> targets;
    FenceTracker fences;
    std::string block;
    // Code spans are removed from a whole paragraph, since a span or a link may run over several
    // lines. Flushing at each boundary keeps a stray backtick from pairing with one in a later
    // paragraph.
    const auto flush = [&] {
        AddInlineTargets(WithoutCodeSpans(block), targets);
        block.clear();
    };
    for (const std::string_view line : Lines(markdown)) {
        if (fences.Take(line)) {
            flush();
            continue;
        }
        if (IsBlank(line)) {
            flush();
            continue;
        }
        if (const std::optional<std::string> target = ReferenceDefinitionTarget(line)) {
            flush();
            targets.push_back(*target);
            continue;
        }
        block.append(line);
        block += '\n';
    }
    // The last paragraph may have no blank line after it.
    flush();
    return targets;
}

std::vector<Heading> Headings(std::string_view markdown) {
    std::vector<Heading> headings;
    // The headings whose bodies are still growing: a heading's body ends at the next heading of
    // the same or a higher level.
    std::vector<size_t> open;
    FenceTracker fences;
    for (const std::string_view line : Lines(markdown)) {
        const bool fenced = fences.Take(line);
        // A '#' line inside a fence, such as a shell comment, is body text and not a heading.
        if (const std::optional<Heading> heading = fenced ? std::nullopt : AtxHeading(line)) {
            const int level = heading->level;
            // Leaves only headings of a lower level number open, so levels in the list strictly
            // increase. For levels 2, 3, 3 the second 3 closes the first, while the 2 stays open.
            while (!open.empty() && headings[open.back()].level >= level) {
                open.pop_back();
            }
            // A subheading's own line goes into the bodies of the headings around it, so a
            // section's body holds its subsections in full.
            for (const size_t index : open) {
                headings[index].body.append(line);
                headings[index].body += '\n';
            }
            headings.push_back(*heading);
            // An index stays valid when push_back moves the headings to new storage; a pointer
            // would not.
            open.push_back(headings.size() - 1);
            continue;
        }
        for (const size_t index : open) {
            headings[index].body.append(line);
            headings[index].body += '\n';
        }
    }
    return headings;
}

// Letters become lower case, each space becomes '-', and other ASCII punctuation is dropped:
// "Build & Run" gives "build--run", with one '-' for each space. Bytes from 0x80 up are kept
// unchanged, so UTF-8 characters stay whole.
std::string AnchorOf(std::string_view headingText) {
    std::string anchor;
    for (const char c : headingText) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || std::isalnum(byte) || c == '-' || c == '_') {
            anchor += byte < 0x80 ? char(std::tolower(byte)) : c;
        } else if (c == ' ') {
            anchor += '-';
        }
    }
    return anchor;
}

std::vector<std::string> Anchors(std::string_view markdown) {
    std::vector<std::string> anchors;
    std::map<std::string, int> seen;
    for (const Heading& heading : Headings(markdown)) {
        const std::string anchor = AnchorOf(heading.text);
        // The count before this heading decides the suffix: three headings "Usage" give usage,
        // usage-1 and usage-2.
        const int repeats = seen[anchor]++;
        anchors.push_back(repeats == 0 ? anchor : anchor + "-" + std::to_string(repeats));
    }
    return anchors;
}

bool IsExternalTarget(std::string_view target) {
    if (target.substr(0, 2) == "//") {
        return true;
    }
    // A scheme: a letter, then letters, digits, '+', '.' or '-', then ':'.
    if (target.empty() || !std::isalpha(static_cast<unsigned char>(target.front()))) {
        return false;
    }
    // "mailto:x" reaches the colon and is external; "docs/a.md" stops at the '/', and so is a
    // path.
    for (const char c : target.substr(1)) {
        if (c == ':') {
            return true;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') {
            return false;
        }
    }
    return false;
}

} // namespace tarvo::docs

namespace tarvo::docs {

namespace {

// "%20" and the other escapes a link may carry in its path.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits are checked first because std::stoi throws when it finds no number. "a%20b"
        // becomes "a b", while a '%' without two hex digits after it is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// A file that cannot be opened gives an empty string, so callers cannot tell it from an empty
// file.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> MarkdownFiles(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    // An explicit iterator is used because depth() and disable_recursion_pending() are its
    // members, out of reach in a range-based for.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        // "build" is skipped only directly under the root; a folder of that name further down is
        // searched. Dot folders are skipped at every depth.
        if (it->is_directory() && (name.starts_with('.') || (it.depth() == 0 && name == "build"))) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() == ".md") {
            files.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting keeps the order of the reports stable.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> BrokenLinks(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> broken;
    std::map<fs::path, std::vector<std::string>> anchorsOf;
    // Reads each page's anchors once, however many links lead to it. The returned reference stays
    // valid because inserting into a std::map does not move its other elements.
    const auto anchors = [&anchorsOf](const fs::path& page) -> const std::vector<std::string>& {
        auto found = anchorsOf.find(page);
        if (found == anchorsOf.end()) {
            found = anchorsOf.emplace(page, Anchors(ReadText(page))).first;
        }
        return found->second;
    };
    for (const fs::path& file : MarkdownFiles(root)) {
        const std::string shown = fs::relative(file, root).string();
        for (const std::string& target : LinkTargets(ReadText(file))) {
            if (IsExternalTarget(target)) {
                continue;
            }
            const size_t hash = target.find('#');
            // The split at '#' comes before decoding, so "%23" in a path becomes part of the file
            // name and does not start a fragment.
            const std::string path = PercentDecoded(target.substr(0, hash));
            const std::string anchor = hash == std::string::npos ? std::string() : target.substr(hash + 1);
            // A target that is only a fragment, such as "#usage", refers to the page it stands on.
            const fs::path resolved = path.empty() ? file : (file.parent_path() / path).lexically_normal();
            std::error_code error;
            // With the error_code overload a failed lookup does not throw but returns false, and
            // the link is reported as broken.
            if (!fs::exists(resolved, error)) {
                broken.push_back(shown + ": " + target + " (no such file)");
                continue;
            }
            // Fragments are checked only in regular .md files; for folders and other files it is
            // enough that they exist.
            if (anchor.empty() || resolved.extension() != ".md" || !fs::is_regular_file(resolved, error)) {
                continue;
            }
            const std::vector<std::string>& known = anchors(resolved);
            if (std::find(known.begin(), known.end(), anchor) == known.end()) {
                broken.push_back(shown + ": " + target + " (no heading with that anchor)");
            }
        }
    }
    return broken;
}

} // namespace tarvo::docs
