#pragma once

#include <array>
#include <string>

#include <math/vec3.h>

#include "tarvo_renderer/export.h"
#include "tarvo_renderer/resource.h"

namespace filament {
class IndirectLight;
class Skybox;
class Texture;
} // namespace filament

namespace tarvo_renderer {

// Image-based lighting made from an environment: an indirect light (a reflections cubemap, with
// spherical-harmonics irradiance when the source has them) and a skybox. Sources: an
// equirectangular image twice as wide as high (Radiance HDR or another format stb_image reads,
// OpenEXR for ".exr"), prefiltered on the GPU; a KTX pair "<prefix>_ibl.ktx" / "<prefix>_skybox.ktx";
// or a folder of cube faces with a "sh.txt" (the last two as written by Filament's cmgen). A load
// is called once on a fresh object; every failure leaves no indirect light and no skybox.
class TARVO_RENDERER_API IBL : public Resource {
public:
    IBL(filament::Engine* engine, const std::string& name, const tarvo::Path& path);
    ~IBL() override;

    bool LoadFromEquirect(const tarvo::Path& path);
    bool LoadFromKtx(const std::string& prefix);
    // The KTX pair named after the folder first, then the face folder.
    bool LoadFromDirectory(const tarvo::Path& path);

    filament::IndirectLight* GetIndirectLight() const { return _indirectLight; }
    filament::Skybox* GetSkybox() const { return _skybox; }
    // This Filament's prefilter has no irradiance filter: always null.
    filament::Texture* GetFogTexture() const { return _fogTexture; }
    bool HasSphericalHarmonics() const { return _hasSphericalHarmonics; }
    const filament::math::float3* GetSphericalHarmonics() const { return _sphericalHarmonics.data(); }

private:
    // Builds the indirect light from the reflections (with the harmonics when given) and the
    // skybox from the skybox texture.
    void BuildLightAndSkybox(bool withIrradiance);
    // Destroys every texture made so far: a failed load leaves nothing behind.
    void DestroyTextures();

    std::array<filament::math::float3, 9> _sphericalHarmonics{};
    bool _hasSphericalHarmonics = false;
    filament::Texture* _reflections = nullptr;
    filament::IndirectLight* _indirectLight = nullptr;
    filament::Texture* _skyboxTexture = nullptr;
    filament::Texture* _fogTexture = nullptr;
    filament::Skybox* _skybox = nullptr;
};

} // namespace tarvo_renderer
