/*
 * Joins, splits, trims, compares, tokenizes and validates text as bytes, keeping no state between
 * calls. Split and Trim return views into the caller's buffer, which must outlive those results,
 * while joining, tokenizing and printing build new strings. IsValidUtf8 carries the Unicode part:
 * IsNameText runs it before looking for control characters, and PrintableText reaches it through
 * Utf8CharacterAt. ControlAt decides what a control character is for ControlCharacterName and
 * PrintableText; IsNameText tests the same ranges itself, so a change to one belongs in the other.
 */
#include "tarvo_core/utils/string_utils.h"

#include <cctype>
#include <utility>

#include "tarvo_core/utils/format_string.h"

namespace tarvo {

namespace {

// Measures first and appends second, so the result needs one reservation. For {"a", "bc"} and ", "
// the length is 2 * 1 + 1 + 2 = 5.
template <typename S> std::string JoinItems(Span<const S> items, std::string_view separator) {
    std::string result;
    // Must come before the length computation: with no items, items.size() - 1 would wrap to the
    // largest size_t.
    if (items.empty()) {
        return result;
    }
    size_t length = separator.size() * (items.size() - 1);
    for (const S& item : items) {
        length += item.size();
    }
    result.reserve(length);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            result.append(separator);
        }
        result.append(items[i]);
    }
    return result;
}

// A fixed set that does not depend on the locale, unlike the std::isspace used by ConsoleTokenize.
bool IsTrimmedWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::string Join(Span<const std::string_view> items, std::string_view separator) {
    return JoinItems(items, separator);
}

std::string Join(Span<const std::string> items, std::string_view separator) {
    return JoinItems(items, separator);
}

// Each character of delimiters separates on its own; the set is not matched as one string. With
// "," the text "a,,b" gives "a", "", "b" when keepEmpty is set and "a", "b" otherwise. Empty text
// gives no pieces, even with keepEmpty.
DynamicArray<std::string_view> Split(std::string_view text, std::string_view delimiters, bool keepEmpty,
                                     Allocator* allocator) {
    DynamicArray<std::string_view> pieces(allocator);
    if (text.empty()) {
        return pieces;
    }
    if (delimiters.empty()) {
        pieces.Reserve(8);
        pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    while (true) {
        const size_t position = text.find_first_of(delimiters, start);
        if (position == std::string_view::npos) {
            // The last piece is not empty here, because start is still below text.size(); a
            // delimiter at the very end is handled further down.
            pieces.push_back(text.substr(start));
            break;
        }
        if (keepEmpty || position != start) {
            pieces.push_back(text.substr(start, position - start));
        }
        start = position + 1;
        // The text ended with a delimiter, so an empty piece follows it: "a," gives "a" and ""
        // with keepEmpty, just "a" without.
        if (start == text.size()) {
            if (keepEmpty) {
                pieces.push_back(text.substr(start, 0));
            }
            break;
        }
    }
    return pieces;
}

std::string_view Trim(std::string_view text) {
    size_t first = 0;
    while (first < text.size() && IsTrimmedWhitespace(text[first])) {
        ++first;
    }
    // Text that is all whitespace must leave here. The backward loop below has no bounds check and
    // relies on a non-whitespace character to stop it.
    if (first == text.size()) {
        return text.substr(0, 0);
    }
    size_t last = text.size();
    while (IsTrimmedWhitespace(text[last - 1])) {
        --last;
    }
    // For " ab " first is 1 and last is 3, which leaves the two characters "ab".
    return text.substr(first, last - first);
}

bool EndsWithCaseInsensitive(std::string_view text, std::string_view suffix) {
    // The size test has to come first, since the subtraction would wrap for a suffix longer than
    // the text. An empty suffix matches.
    return suffix.size() <= text.size() && EqualsCaseInsensitive(text.substr(text.size() - suffix.size()), suffix);
}

bool EqualsCaseInsensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts keep bytes of 0x80 and above from reaching std::tolower as negative values,
        // which is undefined. Folding goes byte by byte, so multi-byte characters are not folded
        // as units.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Splits on whitespace outside quotes. Quoted and plain parts that touch form one token, so ab"c
// d"e gives "abc de". A backslash is special inside quotes only. An unsupported escape fills
// errorText but does not stop the walk, so the caller gets tokens as well as the error.
DynamicArray<std::string> ConsoleTokenize(std::string_view line, std::string& errorText) {
    errorText.clear();
    DynamicArray<std::string> tokens;
    std::string token;
    bool inProgress = false;
    const size_t n = line.size();
    size_t i = 0;
    while (i < n) {
        const char c = line[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (inProgress) {
                tokens.push_back(std::move(token));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // token is built in it.
                token.clear();
                inProgress = false;
            }
            ++i;
            continue;
        }
        if (c != '"' && c != '\'') {
            token += c;
            inProgress = true;
            ++i;
            continue;
        }
        if (i + 1 == n) {
            // A mark that ends the line ends the walk with the token in progress, even an empty one.
            tokens.push_back(std::move(token));
            return tokens;
        }
        // A quoted section: runs to the same mark, the other mark is an ordinary character.
        const char mark = c;
        // Set before any character is read, so that "" in the middle of a line still produces an
        // empty token.
        inProgress = true;
        ++i;
        while (i < n && line[i] != mark) {
            if (line[i] != '\\') {
                token += line[i];
                ++i;
                continue;
            }
            if (i + 1 == n) {
                // Just the first problem is reported; later ones leave the text as it is.
                if (errorText.empty()) {
                    errorText = FormatString("Unsupported escape sequence: \"\\\" (index %zu)", i);
                }
                ++i;
                break;
            }
            const char escaped = line[i + 1];
            switch (escaped) {
            case '"':
            case '\'':
            case '\\':
                token += escaped;
                break;
            case 'a':
                token += '\a';
                break;
            case 'b':
                token += '\b';
                break;
            case 'f':
                token += '\f';
                break;
            case 'n':
                token += '\n';
                break;
            case 'r':
                token += '\r';
                break;
            case 't':
                token += '\t';
                break;
            case 'v':
                token += '\v';
                break;
            default:
                // The character is kept without its backslash. For the line "a\qb", quotes
                // included, the token is aqb and the reported index is 2, that of the backslash.
                token += escaped;
                if (errorText.empty()) {
                    errorText = FormatString("Unsupported escape sequence: \"\\%c\" (index %zu)", escaped, i);
                }
                break;
            }
            // Skips the backslash and the character it escapes, so an escaped mark cannot end the
            // section.
            i += 2;
        }
        // i equals n when the line ran out before the closing mark; the token so far is then
        // pushed after the loop.
        if (i < n) {
            ++i; // the closing mark
        }
    }
    if (inProgress) {
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// Empty text is valid. Each pass of the loop consumes one whole character.
bool IsValidUtf8(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The continuation count and the range of the first continuation byte, which rules out
        // overlong forms, surrogates and code points past U+10FFFF.
        size_t count = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            count = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            count = 2;
            // E0 80 80 would be an overlong form, so the byte after E0 starts at A0. ED A0 80
            // would be the surrogate U+D800, so the byte after ED ends at 9F.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            count = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // Reached by stray continuation bytes, by C0 and C1, which could only start overlong
            // forms, and by F5 and above.
            return false;
        }
        // The character needs count + 1 bytes. E2 82 at the end of the text leaves 2 bytes with
        // count 2 and is refused before byte(i + 2) could be read.
        if (text.size() - i <= count) {
            return false;
        }
        if (byte(i + 1) < low || byte(i + 1) > high) {
            return false;
        }
        for (size_t k = 2; k <= count; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += count + 1;
    }
    return true;
}

namespace {

// The code point of the control character at text[i] and its length in bytes, or 0 bytes when
// none starts there (U+0080 to U+009F are encoded 0xC2 0x80 to 0xC2 0x9F).
std::pair<unsigned, size_t> ControlAt(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
        return {c, 1};
    }
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        // The second byte equals the code point: 0xC2 0x85 is U+0085.
        return {static_cast<unsigned char>(text[i + 1]), 2};
    }
    return {0, 0};
}

// The length of the well-formed UTF-8 character at text[i], or 0 when none starts there.
size_t Utf8CharacterAt(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        return 1;
    }
    // Tries growing lengths until one validates. A shorter prefix of a character is truncated and
    // fails, so the first success is exactly one character: E2 82 AC fails at 2 bytes and passes
    // at 3.
    for (size_t length = 2; length <= 4 && i + length <= text.size(); ++length) {
        if (IsValidUtf8(text.substr(i, length))) {
            return length;
        }
    }
    return 0;
}

} // namespace

// Describes the first control character found, or returns an empty string when there is none.
// Stepping by single bytes is enough, because 0xC2 cannot occur as a continuation byte.
std::string ControlCharacterName(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto [code, length] = ControlAt(text, i);
        if (length == 0) {
            continue;
        }
        switch (code) {
        case 0x09:
            return "a tab (U+0009)";
        case 0x0A:
            return "a line feed (U+000A)";
        case 0x0D:
            return "a carriage return (U+000D)";
        case 0x00:
            return "a NUL (U+0000)";
        default:
            return FormatString("the control character U+%04X", code);
        }
    }
    return {};
}

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto [code, control] = ControlAt(text, i);
        if (control > 0) {
            out += code == 0x09 ? std::string("\\t")
                   : code == 0x0A ? std::string("\\n")
                   : code == 0x0D ? std::string("\\r")
                                  : FormatString("\\u%04X", code);
            i += control;
            continue;
        }
        // Doubling a real backslash keeps it distinct from the escapes written here: a tab prints
        // as \t, a backslash followed by t as \\t.
        if (text[i] == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        const size_t length = Utf8CharacterAt(text, i);
        if (length == 0) {
            out += FormatString("\\x%02X", unsigned(static_cast<unsigned char>(text[i])));
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// Empty text passes. Validation comes first because the test for U+0080 to U+009F checks just the
// upper bound of the second byte and relies on it being a continuation byte.
bool IsNameText(std::string_view text) {
    if (!IsValidUtf8(text)) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are encoded 0xC2 0x80 to 0xC2 0x9F.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            return false;
        }
    }
    return true;
}

} // namespace tarvo
