#pragma once

#include <cstddef>

namespace tarvo {

// Cache-line requests ahead of reads whose lines another core (or a long pass over other data)
// last touched. Hints only: a prefetch never faults, whatever the address holds, null included.
inline void PrefetchLine(const void* address) {
    __builtin_prefetch(address);
}

// Every 64-byte line from begin over the given number of bytes.
inline void PrefetchLines(const void* begin, size_t bytes) {
    const char* first = static_cast<const char*>(begin);
    for (size_t offset = 0; offset < bytes; offset += 64) {
        __builtin_prefetch(first + offset);
    }
}

} // namespace tarvo
