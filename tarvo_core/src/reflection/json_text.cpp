// The JSON text writer and the parse wrapper. The writer is ours rather than picojson's because
// the text is compared and hashed byte for byte: picojson writes "/" as "\/", depends on the
// locale's decimal point and throws on values it cannot print.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <stdexcept>
#include <string>
#include <string_view>

#include "serialization_internal.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/format_string.h"

namespace RIdidive {
namespace detail {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendJsonString(std::string_view value, std::string& text) {
    text += '"';
    size_t runStart = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        const char* escape = nullptr;
        switch (c) {
        case '"':
            escape = "\\\"";
            break;
        case '\\':
            escape = "\\\\";
            break;
        case '\b':
            escape = "\\b";
            break;
        case '\f':
            escape = "\\f";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\r':
            escape = "\\r";
            break;
        case '\t':
            escape = "\\t";
            break;
        default:
            if (c >= 0x20 && c != 0x7f) {
                continue;
            }
            break;
        }
        text.append(value.data() + runStart, i - runStart);
        runStart = i + 1;
        if (escape != nullptr) {
            text += escape;
        } else {
            const char unicode[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
            text.append(unicode, sizeof(unicode));
        }
    }
    text.append(value.data() + runStart, value.size() - runStart);
    text += '"';
}

void AppendDouble(double value, std::string& text) {
    if (!std::isfinite(value)) {
        // Only values set into a document directly (picojson refuses them otherwise) get here.
        AppendJsonString(std::isnan(value) ? kJsonNaN : value > 0 ? kJsonInfinity : kJsonNegativeInfinity, text);
        return;
    }
    if (value == 0.0 && std::signbit(value)) {
        // "-0" would read back as the integer 0 and lose the sign.
        text += "-0.0";
        return;
    }
    char buffer[64];
    double integral = 0.0;
    std::to_chars_result result;
    if (std::fabs(value) < 9007199254740992.0 && std::modf(value, &integral) == 0.0) {
        result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 0);
    } else {
        // The shortest text that reads back as the same double, so a file's numbers stay as
        // written (0.05, not 0.050000000000000003).
        result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    }
    text.append(buffer, result.ptr);
}

void AppendIndent(int32_t level, std::string& text) {
    text += '\n';
    text.append(static_cast<size_t>(level) * 2, ' ');
}

void AppendValue(const picojson::value& value, bool pretty, int32_t level, std::string& text) {
    if (value.is<picojson::null>()) {
        text += "null";
    } else if (value.is<bool>()) {
        text += value.get<bool>() ? "true" : "false";
    } else if (value.is<int64_t>()) {
        char buffer[24];
        const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), value.get<int64_t>());
        text.append(buffer, result.ptr);
    } else if (value.is<double>()) {
        AppendDouble(value.get<double>(), text);
    } else if (value.is<std::string>()) {
        AppendJsonString(value.get<std::string>(), text);
    } else if (value.is<picojson::array>()) {
        const picojson::array& elements = value.get<picojson::array>();
        text += '[';
        for (size_t i = 0; i < elements.size(); ++i) {
            if (i != 0) {
                text += ',';
            }
            if (pretty) {
                AppendIndent(level + 1, text);
            }
            AppendValue(elements[i], pretty, level + 1, text);
        }
        if (pretty && !elements.empty()) {
            AppendIndent(level, text);
        }
        text += ']';
    } else {
        const picojson::object& members = value.get<picojson::object>();
        text += '{';
        bool first = true;
        for (const auto& [name, member] : members) {
            if (!first) {
                text += ',';
            }
            first = false;
            if (pretty) {
                AppendIndent(level + 1, text);
            }
            AppendJsonString(name, text);
            text += pretty ? ": " : ":";
            AppendValue(member, pretty, level + 1, text);
        }
        if (pretty && !members.empty()) {
            AppendIndent(level, text);
        }
        text += '}';
    }
}

} // namespace

void AppendJsonText(const picojson::value& value, bool pretty, std::string& text) {
    AppendValue(value, pretty, 0, text);
    if (pretty) {
        text += '\n';
    }
}

std::string WriteJsonText(const picojson::value& value, bool pretty) {
    std::string text;
    AppendJsonText(value, pretty, text);
    return text;
}

namespace {

// picojson's own context bounds arrays only (and gives back a level at every closed object), so a
// text of nested objects recursed until the stack ran out. This one counts arrays and objects
// alike, and remembers that the limit, not the syntax, ended the parse.
struct NestingState {
    int32_t depth = 0;
    bool tooDeep = false;
    int line = 0;
    // A number literal beyond the double range, and the key of the innermost object item that
    // holds it (empty at the top level or in arrays only), so that the refusal names it.
    bool outOfRange = false;
    bool keyFound = false;
    std::string key;
};

class BoundedParseContext {
public:
    BoundedParseContext(picojson::value* out, NestingState* state) : _out(out), _state(state) {}
    BoundedParseContext(const BoundedParseContext&) = delete;
    BoundedParseContext& operator=(const BoundedParseContext&) = delete;

    bool set_null() {
        *_out = picojson::value();
        return true;
    }
    bool set_bool(bool b) {
        *_out = picojson::value(b);
        return true;
    }
    bool set_int64(int64_t i) {
        *_out = picojson::value(i);
        return true;
    }
    bool set_number(double f) {
        // picojson's value would throw for it; ending the parse here lets the items name the key.
        if (!std::isfinite(f)) {
            _state->outOfRange = true;
            return false;
        }
        *_out = picojson::value(f);
        return true;
    }
    template <typename Iter> bool parse_string(picojson::input<Iter>& in) {
        *_out = picojson::value(picojson::string_type, false);
        return picojson::_parse_string(_out->get<std::string>(), in);
    }
    bool parse_array_start() {
        if (!Enter()) {
            return false;
        }
        *_out = picojson::value(picojson::array_type, false);
        return true;
    }
    template <typename Iter> bool parse_array_item(picojson::input<Iter>& in, size_t) {
        picojson::array& elements = _out->get<picojson::array>();
        elements.push_back(picojson::value());
        BoundedParseContext inner(&elements.back(), _state);
        return Parsed(picojson::_parse(inner, in), in) && !_state->outOfRange;
    }
    bool parse_array_stop(size_t) {
        --_state->depth;
        return true;
    }
    bool parse_object_start() {
        if (!Enter()) {
            return false;
        }
        *_out = picojson::value(picojson::object_type, false);
        return true;
    }
    template <typename Iter> bool parse_object_item(picojson::input<Iter>& in, const std::string& key) {
        BoundedParseContext inner(&_out->get<picojson::object>()[key], _state);
        // picojson goes on after a refused number: the item holding it stops the parse.
        const bool ok = Parsed(picojson::_parse(inner, in), in) && !_state->outOfRange;
        if (_state->outOfRange && !_state->keyFound) {
            _state->keyFound = true;
            // The key comes from the text: bounded and made printable before it reaches a message.
            _state->key = key.substr(0, 64);
            for (char& c : _state->key) {
                if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f) {
                    c = '?';
                }
            }
        }
        return ok;
    }
    bool parse_object_stop() {
        --_state->depth;
        return true;
    }

private:
    bool Enter() {
        if (_state->depth >= kMaxJsonNestingDepth) {
            _state->tooDeep = true;
            return false;
        }
        ++_state->depth;
        return true;
    }
    // The innermost enclosing item notes the line where the limit was reached.
    template <typename Iter> bool Parsed(bool ok, picojson::input<Iter>& in) {
        if (!ok && _state->tooDeep && _state->line == 0) {
            _state->line = in.line();
        }
        return ok;
    }

    picojson::value* _out;
    NestingState* _state;
};

} // namespace

std::string ParseJsonText(std::string_view text, picojson::value& out, size_t* endOfValue) {
    std::string error;
    out = picojson::value();
    NestingState nesting;
    try {
        BoundedParseContext context(&out, &nesting);
        const char* end = picojson::_parse(context, text.data(), text.data() + text.size(), &error);
        if (endOfValue != nullptr) {
            *endOfValue = static_cast<size_t>(end - text.data());
        }
    } catch (const std::overflow_error&) {
        // picojson refuses a number literal beyond the double range by throwing from its value.
        nesting.outOfRange = true;
    }
    if (nesting.outOfRange) {
        error = nesting.keyFound ? tarvo::FormatString("number out of range at key \"%s\"", nesting.key.c_str())
                                 : std::string("number out of range");
    }
    if (nesting.tooDeep) {
        // Not picojson's text: it would quote the rest of the line, the whole hostile document.
        error = tarvo::FormatString("arrays and objects nested deeper than %d levels at line %d",
                                    kMaxJsonNestingDepth, std::max(nesting.line, 1));
    }
    if (!error.empty()) {
        out = picojson::value();
    }
    return error;
}

void ReportIssue(int& issues, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string message = tarvo::FormatStringV(format, arguments);
    va_end(arguments);
    ConsolePrint("%s", message.c_str());
    ++issues;
}

bool NonFiniteFromJsonString(const std::string& text, double& value) {
    if (text == kJsonNaN) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else if (text == kJsonInfinity) {
        value = std::numeric_limits<double>::infinity();
    } else if (text == kJsonNegativeInfinity) {
        value = -std::numeric_limits<double>::infinity();
    } else {
        return false;
    }
    return true;
}

double ShortestDoubleOf(float value) {
    if (!std::isfinite(value)) {
        return static_cast<double>(value);
    }
    char buffer[32];
    const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof(buffer), value);
    double shortest = 0.0;
    const std::from_chars_result read = std::from_chars(buffer, written.ptr, shortest);
    // Decimal to double to float rounds twice; keep the exact value where that lands elsewhere.
    if (read.ec != std::errc() || static_cast<float>(shortest) != value ||
        std::signbit(shortest) != std::signbit(value)) {
        return static_cast<double>(value);
    }
    return shortest;
}

picojson::value JsonNumber(double value) {
    if (std::isfinite(value)) {
        return picojson::value(value);
    }
    return picojson::value(std::string(std::isnan(value) ? kJsonNaN
                                       : value > 0       ? kJsonInfinity
                                                         : kJsonNegativeInfinity));
}

} // namespace detail
} // namespace RIdidive
