#pragma once

// Under ThreadSanitizer, Filament's <utils/Mutex.h> asks for its portable mutex, a header Debian's
// package does not ship. Its libraries were built with the Linux futex mutex, and types that
// embed a utils::Mutex (the allocators behind the component managers) must keep that layout and
// behaviour across the library boundary, so sanitizer builds use the same one.
#include <utils/linux/Mutex.h>
