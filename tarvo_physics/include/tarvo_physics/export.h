#pragma once

// Symbols are hidden by default; the physics library's public interface is marked with
// TARVO_PHYSICS_API.
#if defined(__GNUC__) || defined(__clang__)
#define TARVO_PHYSICS_API __attribute__((visibility("default")))
#else
#define TARVO_PHYSICS_API
#endif
