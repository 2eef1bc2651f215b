#pragma once

#include <string>

#include "tarvo_core/utils/allocator.h"

namespace tarvo {

// The engine's string: the standard string over a tarvo::Allocator (characters are allocated
// with alignment 1). A default-constructed string uses the process-wide default allocator.
using DynamicString = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

} // namespace tarvo
