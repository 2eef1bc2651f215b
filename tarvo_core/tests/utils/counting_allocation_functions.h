#pragma once

// Replacements of the global allocation functions (and, outside the sanitizer builds, which bring
// their own, of malloc itself) that call CountAllocation() on every heap allocation. Included by
// exactly one source file of a program of its own (so that no other test runs with them), after
// that file has defined CountAllocation in its anonymous namespace.

#include <cstdlib>
#include <new>

namespace {

void* AllocateOrThrow(size_t bytes) {
    void* p = std::malloc(bytes != 0 ? bytes : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* AllocateAlignedOrThrow(size_t bytes, std::align_val_t alignment) {
    const size_t a = static_cast<size_t>(alignment);
    void* p = std::aligned_alloc(a, (bytes + a - 1) / a * a);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void* operator new(size_t bytes) {
    CountAllocation();
    return AllocateOrThrow(bytes);
}
void* operator new[](size_t bytes) {
    CountAllocation();
    return AllocateOrThrow(bytes);
}
void* operator new(size_t bytes, std::align_val_t alignment) {
    CountAllocation();
    return AllocateAlignedOrThrow(bytes, alignment);
}
void* operator new[](size_t bytes, std::align_val_t alignment) {
    CountAllocation();
    return AllocateAlignedOrThrow(bytes, alignment);
}
// The non-throwing forms too (the standard library's temporary buffers use them), so that
// every allocation is counted and every release matches its allocation.
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
    CountAllocation();
    return std::malloc(bytes != 0 ? bytes : 1);
}
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept {
    CountAllocation();
    return std::malloc(bytes != 0 ? bytes : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TARVO_COUNTS_MALLOC 1
extern "C" {
void* __libc_malloc(size_t bytes);
void* __libc_calloc(size_t count, size_t bytes);
void* __libc_realloc(void* p, size_t bytes);

void* malloc(size_t bytes) {
    CountAllocation();
    return __libc_malloc(bytes);
}
void* calloc(size_t count, size_t bytes) {
    CountAllocation();
    return __libc_calloc(count, bytes);
}
void* realloc(void* p, size_t bytes) {
    CountAllocation();
    return __libc_realloc(p, bytes);
}
}
#endif

