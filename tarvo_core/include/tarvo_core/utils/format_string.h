#pragma once

#include <cstdarg>
#include <string>

#include "tarvo_core/export.h"

namespace tarvo {

// printf-style formatting into a new string; every log and assertion message is built here.
// A format whose result is empty gives the empty string.
TARVO_CORE_API std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
TARVO_CORE_API std::string FormatStringV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

} // namespace tarvo
