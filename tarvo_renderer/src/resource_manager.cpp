#include "tarvo_renderer/resource_manager.h"

#include <filament/Engine.h>
#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/TextureSampler.h>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/materials.h"
#include "tarvo_renderer/mesh/material_instance.h"

namespace tarvo_renderer {

std::unique_ptr<ResourceManager> ResourceManager::Create(filament::Engine* engine,
                                                         const tarvo::CoordinateSpaceConverter* converter) {
    TARVO_ASSERT(engine != nullptr);
    return std::make_unique<ResourceManager>(engine, converter);
}

ResourceManager::ResourceManager(filament::Engine* engine, const tarvo::CoordinateSpaceConverter* converter)
    : _engine(engine), _converter(converter) {
    _litOpaque = TARVO_RENDERER_BUILD_MATERIAL(*engine, LITOPAQUE);
    _flatLitOpaque = TARVO_RENDERER_BUILD_MATERIAL(*engine, FLATLITOPAQUE);
    _litSeeThrough = TARVO_RENDERER_BUILD_MATERIAL(*engine, LITSEETHROUGH);
    _flatLitSeeThrough = TARVO_RENDERER_BUILD_MATERIAL(*engine, FLATLITSEETHROUGH);
    _outline = TARVO_RENDERER_BUILD_MATERIAL(*engine, OUTLINE);
    _unlitSeeThrough = TARVO_RENDERER_BUILD_MATERIAL(*engine, UNLITSEETHROUGH);
    _wireframe = TARVO_RENDERER_BUILD_MATERIAL(*engine, WIREFRAME);
    _wireframeDepth = TARVO_RENDERER_BUILD_MATERIAL(*engine, WIREFRAMEDEPTH);
    _highlightComposite = TARVO_RENDERER_BUILD_MATERIAL(*engine, HIGHLIGHTCOMPOSITE);
}

ResourceManager::~ResourceManager() {
    for (filament::Material* material : {_litOpaque, _flatLitOpaque, _litSeeThrough, _flatLitSeeThrough, _outline,
                                         _unlitSeeThrough, _wireframe, _wireframeDepth, _highlightComposite}) {
        if (material != nullptr) {
            _engine->destroy(material);
        }
    }
}

std::shared_ptr<MaterialInstance> ResourceManager::NewInstance(filament::Material* material) const {
    return std::make_shared<MaterialInstance>(_engine, material->createInstance());
}

namespace {

// "reflectance" and the other lighting inputs keep the new instance's values.
std::shared_ptr<MaterialInstance> Lit(std::shared_ptr<MaterialInstance> instance,
                                      const filament::math::float3& baseColor, float roughness, float metallic) {
    instance->Get()->setParameter("baseColor", baseColor);
    instance->Get()->setParameter("roughness", roughness);
    instance->Get()->setParameter("metallic", metallic);
    return instance;
}

std::shared_ptr<MaterialInstance> SeeThrough(std::shared_ptr<MaterialInstance> instance,
                                             const filament::math::float3& baseColor, float alpha, float roughness,
                                             float metallic) {
    Lit(instance, baseColor, roughness, metallic);
    filament::MaterialInstance* filamentInstance = instance->Get();
    filamentInstance->setParameter("alpha", alpha);
    // Faded surfaces still hide what lies behind them when drawn first, like the opaque ones.
    filamentInstance->setDepthCulling(true);
    filamentInstance->setDepthWrite(true);
    return instance;
}

} // namespace

std::shared_ptr<MaterialInstance> ResourceManager::CreateLitOpaqueMaterial(const filament::math::float3& baseColor,
                                                                           float roughness, float metallic) const {
    return Lit(NewInstance(_litOpaque), baseColor, roughness, metallic);
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateFlatLitOpaqueMaterial(const filament::math::float3& baseColor,
                                                                               float roughness, float metallic) const {
    return Lit(NewInstance(_flatLitOpaque), baseColor, roughness, metallic);
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateLitSeeThroughMaterial(const filament::math::float3& baseColor,
                                                                               float alpha, float roughness,
                                                                               float metallic) const {
    return SeeThrough(NewInstance(_litSeeThrough), baseColor, alpha, roughness, metallic);
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateFlatLitSeeThroughMaterial(
    const filament::math::float3& baseColor, float alpha, float roughness, float metallic) const {
    return SeeThrough(NewInstance(_flatLitSeeThrough), baseColor, alpha, roughness, metallic);
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateOutlineMaterial(const filament::math::float4& color,
                                                                         float thickness) const {
    std::shared_ptr<MaterialInstance> instance = NewInstance(_outline);
    instance->Get()->setParameter("color", color);
    instance->Get()->setParameter("thickness", thickness);
    return instance;
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateUnlitSeeThroughMaterial(
    const filament::math::float4& color) const {
    std::shared_ptr<MaterialInstance> instance = NewInstance(_unlitSeeThrough);
    instance->Get()->setParameter("color", color);
    instance->Get()->setDepthCulling(true);
    instance->Get()->setDepthWrite(true);
    return instance;
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateWireframeMaterial(const filament::math::float4& color,
                                                                           float lineWidth, float depthBias) const {
    std::shared_ptr<MaterialInstance> instance = NewInstance(_wireframe);
    instance->Get()->setParameter("color", color);
    instance->Get()->setParameter("lineWidth", lineWidth);
    instance->Get()->setParameter("depthBias", depthBias);
    return instance;
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateWireframeDepthMaterial() const {
    std::shared_ptr<MaterialInstance> instance = NewInstance(_wireframeDepth);
    instance->Get()->setColorWrite(false);
    instance->Get()->setDepthWrite(true);
    return instance;
}

std::shared_ptr<MaterialInstance> ResourceManager::CreateHighlightCompositeMaterial(
    const filament::Texture* sourceTexture, float alpha) const {
    using Sampler = filament::TextureSampler;
    std::shared_ptr<MaterialInstance> instance = NewInstance(_highlightComposite);
    if (sourceTexture != nullptr) {
        Sampler sampler(Sampler::MinFilter::LINEAR, Sampler::MagFilter::LINEAR, Sampler::WrapMode::CLAMP_TO_EDGE);
        instance->Get()->setParameter("sourceTexture", sourceTexture, sampler);
    } else {
        // Filament dereferences the texture it is given.
        TARVO_LOG_WARNING("CreateHighlightCompositeMaterial: no source texture; the instance samples none until one "
                          "is set.");
    }
    instance->Get()->setParameter("alpha", alpha);
    return instance;
}

} // namespace tarvo_renderer
