#pragma once

#include <string>
#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// The items in order with the separator between consecutive items; no items give "".
TARVO_CORE_API std::string Join(Span<const std::string_view> items, std::string_view separator);
TARVO_CORE_API std::string Join(Span<const std::string> items, std::string_view separator);

// Views into text between any of the delimiter characters. Empty pieces are kept only when
// keepEmpty is set; an empty delimiter set gives the whole text as one piece, an empty text none.
TARVO_CORE_API DynamicArray<std::string_view> Split(std::string_view text, std::string_view delimiters, bool keepEmpty,
                                                    Allocator* allocator = GetDefaultAllocator());

// text without leading and trailing spaces, tabs, line feeds, vertical tabs, form feeds and
// carriage returns; only whitespace gives an empty view at the start of text.
TARVO_CORE_API std::string_view Trim(std::string_view text);

// Whether text ends with suffix, comparing bytes after the C library's lower-case mapping.
TARVO_CORE_API bool EndsWithCaseInsensitive(std::string_view text, std::string_view suffix);

// Whether a and b are equal after the C library's lower-case mapping of each byte.
TARVO_CORE_API bool EqualsCaseInsensitive(std::string_view a, std::string_view b);

// Whether text is well-formed UTF-8: shortest forms only, no surrogates (U+D800 to U+DFFF), no
// code point above U+10FFFF, no character cut at the end. The empty text is.
TARVO_CORE_API bool IsValidUtf8(std::string_view text);

// Whether text can stand as a name: valid UTF-8 (IsValidUtf8) holding no control character (U+0000
// to U+001F, U+007F to U+009F). Names become parts of file and folder names, of logs and of
// documents that are read line by line.
TARVO_CORE_API bool IsNameText(std::string_view text);

// The first control character (U+0000 to U+001F, U+007F to U+009F) of text, named for a message:
// "a tab (U+0009)", "a line feed (U+000A)", "a carriage return (U+000D)", "the control character
// U+001B"; "" when text holds none. Text that is not valid UTF-8 is read byte by byte.
TARVO_CORE_API std::string ControlCharacterName(std::string_view text);

// Text as a message may quote it on one line: control characters written \t, \n, \r or \u00XX
// (the C1 ones \u0080 to \u009F), bytes that are not valid UTF-8 \xNN, backslashes \\.
TARVO_CORE_API std::string PrintableText(std::string_view text);

// Splits a console command line into tokens at whitespace. Single- or double-quoted sections
// join the token around them and keep whitespace; inside them a backslash escapes \" \' \\ and
// \a \b \f \n \r \t \v. errorText (cleared first) describes the first unsupported escape; the
// tokens are returned whatever it says.
TARVO_CORE_API DynamicArray<std::string> ConsoleTokenize(std::string_view line, std::string& errorText);

} // namespace tarvo
