#pragma once

#include <memory>

#include <math/vec3.h>
#include <math/vec4.h>

#include "tarvo_renderer/export.h"

namespace filament {
class Engine;
class Material;
class Texture;
} // namespace filament

namespace tarvo {
class CoordinateSpaceConverter;
}

namespace tarvo_renderer {

class MaterialInstance;

// The renderer's resource cache on one Filament engine. It builds the built-in surface materials
// once and hands out instances of them through its factories; every instance must be released
// before the manager, which destroys the materials.
class TARVO_RENDERER_API ResourceManager {
public:
    // converter maps engine space to render space for the models the manager builds; null means
    // none. It is not owned and must outlive the manager.
    static std::unique_ptr<ResourceManager> Create(filament::Engine* engine,
                                                   const tarvo::CoordinateSpaceConverter* converter);
    ResourceManager(filament::Engine* engine, const tarvo::CoordinateSpaceConverter* converter);
    ~ResourceManager();
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    filament::Engine* GetEngine() const { return _engine; }
    const tarvo::CoordinateSpaceConverter* GetCoordinateSpaceConverter() const { return _converter; }

    // Each factory returns a new instance of one built-in material with the given parameters set.
    // Colours are linear RGB(A).
    std::shared_ptr<MaterialInstance> CreateLitOpaqueMaterial(const filament::math::float3& baseColor,
                                                              float roughness, float metallic) const;
    std::shared_ptr<MaterialInstance> CreateFlatLitOpaqueMaterial(const filament::math::float3& baseColor,
                                                                  float roughness, float metallic) const;
    // The see-through factories turn depth test and depth write on for their instance, which the
    // material definitions leave off.
    std::shared_ptr<MaterialInstance> CreateLitSeeThroughMaterial(const filament::math::float3& baseColor, float alpha,
                                                                  float roughness, float metallic) const;
    std::shared_ptr<MaterialInstance> CreateFlatLitSeeThroughMaterial(const filament::math::float3& baseColor,
                                                                      float alpha, float roughness,
                                                                      float metallic) const;
    std::shared_ptr<MaterialInstance> CreateOutlineMaterial(const filament::math::float4& color,
                                                            float thickness) const;
    std::shared_ptr<MaterialInstance> CreateUnlitSeeThroughMaterial(const filament::math::float4& color) const;
    std::shared_ptr<MaterialInstance> CreateWireframeMaterial(const filament::math::float4& color, float lineWidth,
                                                              float depthBias) const;
    // Writes depth only (colour write off), to hide wireframe lines behind the surfaces it covers.
    std::shared_ptr<MaterialInstance> CreateWireframeDepthMaterial() const;
    // Samples sourceTexture linearly (no mipmaps), clamped to its edges. A null texture is left
    // unset with a Warning.
    std::shared_ptr<MaterialInstance> CreateHighlightCompositeMaterial(const filament::Texture* sourceTexture,
                                                                       float alpha) const;

private:
    std::shared_ptr<MaterialInstance> NewInstance(filament::Material* material) const;

    filament::Engine* _engine = nullptr;
    const tarvo::CoordinateSpaceConverter* _converter = nullptr;
    filament::Material* _litOpaque = nullptr;
    filament::Material* _flatLitOpaque = nullptr;
    filament::Material* _litSeeThrough = nullptr;
    filament::Material* _flatLitSeeThrough = nullptr;
    filament::Material* _outline = nullptr;
    filament::Material* _unlitSeeThrough = nullptr;
    filament::Material* _wireframe = nullptr;
    filament::Material* _wireframeDepth = nullptr;
    filament::Material* _highlightComposite = nullptr;
};

} // namespace tarvo_renderer
