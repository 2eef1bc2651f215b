#pragma once

// Symbols are hidden by default; the mesh library's public interface is marked with TARVO_MESH_API.
#if defined(__GNUC__) || defined(__clang__)
#define TARVO_MESH_API __attribute__((visibility("default")))
#else
#define TARVO_MESH_API
#endif
