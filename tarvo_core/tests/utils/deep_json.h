#pragma once

#include <cstddef>
#include <string>

namespace tarvo::testing {

enum class JsonNesting { Arrays, Objects };

// One JSON value of arrays, or of objects each holding the next under "a", nested depth levels
// around a 0: the shape of hostile files that run a recursive reader off the stack.
inline std::string DeeplyNestedJson(JsonNesting nesting, size_t depth) {
    std::string text;
    const bool arrays = nesting == JsonNesting::Arrays;
    text.reserve(depth * (arrays ? 2 : 6) + 1);
    for (size_t i = 0; i < depth; ++i) {
        text += arrays ? "[" : "{\"a\":";
    }
    text += '0';
    text.append(depth, arrays ? ']' : '}');
    return text;
}

} // namespace tarvo::testing
