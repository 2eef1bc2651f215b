#pragma once

#include <new>

namespace tarvo::detail {

// A process-wide object built on first use and never destroyed, so code running in another
// library's static destructors at process exit still finds it alive. Tag tells apart objects of
// the same type (the log mutex and the assertion mutex are two different mutexes).
template <typename T, typename Tag>
T& NeverDestroyed() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* instance = new (storage) T();
    return *instance;
}

} // namespace tarvo::detail
