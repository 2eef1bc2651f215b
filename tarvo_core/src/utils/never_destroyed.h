#pragma once

#include <new>

namespace tarvo::detail {

// A process-wide object built on first use and never destroyed, so code running in another
// library's static destructors at process exit still finds it alive.
template <typename T> T& NeverDestroyed() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* instance = new (storage) T();
    return *instance;
}

} // namespace tarvo::detail
