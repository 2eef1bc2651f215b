#pragma once

// Symbols are hidden by default; the core's public interface is marked with TARVO_CORE_API.
// On ELF the same attribute serves the library that defines a symbol and those that use it.
#if defined(__GNUC__) || defined(__clang__)
#define TARVO_CORE_API __attribute__((visibility("default")))
#else
#define TARVO_CORE_API
#endif
