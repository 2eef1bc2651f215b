#pragma once

#include <cstddef>
#include <cstdint>

#include "tarvo_core/utils/span.h"
#include "tarvo_renderer/export.h"

namespace filament {
class Engine;
class Material;
} // namespace filament

// The renderer's thirteen built-in materials, compiled from tarvo_renderer/materials/*.mat by
// Filament's material compiler when the library is built and linked into its read-only data. Each
// package is a complete Filament material package; Filament's Material::Builder turns it into a
// material.
#define TARVO_RENDERER_DECLARE_MATERIAL_PACKAGE(NAME)                                                                 \
    TARVO_RENDERER_API extern const uint8_t TARVO_RENDERER_MATERIALS_##NAME##_PACKAGE[];                              \
    TARVO_RENDERER_API extern const uint64_t TARVO_RENDERER_MATERIALS_##NAME##_PACKAGE_SIZE;

// X(symbol part, material name) for every package, in the order of their names.
#define TARVO_RENDERER_FOR_EACH_MATERIAL_PACKAGE(X)                                                                    \
    X(DISTORTION, "Distortion")                                                                                        \
    X(FLATLITOPAQUE, "FlatLitOpaque")                                                                                  \
    X(FLATLITSEETHROUGH, "FlatLitSeeThrough")                                                                          \
    X(GROUNDSHADOW, "GroundShadow")                                                                                    \
    X(HIGHLIGHTCOMPOSITE, "HighlightComposite")                                                                        \
    X(LITOPAQUE, "LitOpaque")                                                                                          \
    X(LITSEETHROUGH, "LitSeeThrough")                                                                                  \
    X(LITVERTEXCOLOR, "LitVertexColor")                                                                                \
    X(OUTLINE, "Outline")                                                                                              \
    X(UNLITSEETHROUGH, "UnlitSeeThrough")                                                                              \
    X(UNLITVERTEXCOLOR, "UnlitVertexColor")                                                                            \
    X(WIREFRAME, "Wireframe")                                                                                          \
    X(WIREFRAMEDEPTH, "WireframeDepth")

extern "C" {
#define TARVO_RENDERER_DETAIL_DECLARE(NAME, name) TARVO_RENDERER_DECLARE_MATERIAL_PACKAGE(NAME)
TARVO_RENDERER_FOR_EACH_MATERIAL_PACKAGE(TARVO_RENDERER_DETAIL_DECLARE)
#undef TARVO_RENDERER_DETAIL_DECLARE
}

namespace tarvo_renderer {

// One built-in package: the material name it declares and its bytes.
struct MaterialPackage {
    const char* name;
    tarvo::Span<const uint8_t> bytes;
};

// The thirteen packages in the order of TARVO_RENDERER_FOR_EACH_MATERIAL_PACKAGE.
TARVO_RENDERER_API tarvo::Span<const MaterialPackage> GetMaterialPackages();

// filament::Material::Builder().package(data, size).build(engine). The material belongs to the
// caller, who destroys it through the engine.
TARVO_RENDERER_API filament::Material* BuildMaterialFromPackage(filament::Engine& engine, const uint8_t* data,
                                                               uint64_t size);

} // namespace tarvo_renderer

// BuildMaterialFromPackage over one package by its symbol part, e.g. TARVO_RENDERER_BUILD_MATERIAL(e, LITOPAQUE).
#define TARVO_RENDERER_BUILD_MATERIAL(engine, NAME)                                                                    \
    ::tarvo_renderer::BuildMaterialFromPackage((engine), TARVO_RENDERER_MATERIALS_##NAME##_PACKAGE,                     \
                                               TARVO_RENDERER_MATERIALS_##NAME##_PACKAGE_SIZE)
