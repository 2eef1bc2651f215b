#include "tarvo_core/utils/format_string.h"

#include <cstdio>

namespace tarvo {

std::string FormatStringV(const char* format, va_list arguments) {
    // Measure first into no buffer, then format once into a string of exactly that size.
    va_list measureArguments;
    va_copy(measureArguments, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measureArguments);
    va_end(measureArguments);
    if (length <= 0) {
        return {};
    }
    std::string result(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(result.data(), static_cast<std::size_t>(length) + 1, format, arguments);
    return result;
}

std::string FormatString(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string result = FormatStringV(format, arguments);
    va_end(arguments);
    return result;
}

} // namespace tarvo
