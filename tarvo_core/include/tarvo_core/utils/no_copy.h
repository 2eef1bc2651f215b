#pragma once

namespace tarvo {

// Base of types that own resources or sit in registries by address: copying is refused at
// compile time, moving stays allowed.
struct NoCopy {
    NoCopy() = default;
    NoCopy(const NoCopy&) = delete;
    NoCopy& operator=(const NoCopy&) = delete;
    NoCopy(NoCopy&&) = default;
    NoCopy& operator=(NoCopy&&) = default;
    ~NoCopy() = default;
};

} // namespace tarvo
