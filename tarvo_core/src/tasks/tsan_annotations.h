#pragma once

// Happens-before edges that ThreadSanitizer cannot see by itself: hand-overs through oneTBB,
// whose queues live in uninstrumented code. Each release on an address is paired with an acquire
// on the same address by the thread that takes the hand-over. Empty in other builds.

#if defined(__SANITIZE_THREAD__)
#define TARVO_TSAN_ENABLED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVO_TSAN_ENABLED 1
#endif
#endif

#if defined(TARVO_TSAN_ENABLED)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define TARVO_TSAN_RELEASE(address) __tsan_release(const_cast<void*>(static_cast<const volatile void*>(address)))
#define TARVO_TSAN_ACQUIRE(address) __tsan_acquire(const_cast<void*>(static_cast<const volatile void*>(address)))
#else
#define TARVO_TSAN_RELEASE(address) ((void)0)
#define TARVO_TSAN_ACQUIRE(address) ((void)0)
#endif
