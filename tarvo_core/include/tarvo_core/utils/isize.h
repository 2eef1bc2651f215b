#pragma once

#include <cstddef>
#include <iterator>

namespace tarvo {

// The element count of a container or array as a signed number, for comparisons with the
// signed indices used throughout the engine.
template <typename C> constexpr std::ptrdiff_t isize(const C& container) {
    return static_cast<std::ptrdiff_t>(std::size(container));
}

} // namespace tarvo
