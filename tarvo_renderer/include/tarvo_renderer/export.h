#pragma once

// Symbols are hidden by default; the rendering library's public interface is marked with
// TARVO_RENDERER_API.
#if defined(__GNUC__) || defined(__clang__)
#define TARVO_RENDERER_API __attribute__((visibility("default")))
#else
#define TARVO_RENDERER_API
#endif
