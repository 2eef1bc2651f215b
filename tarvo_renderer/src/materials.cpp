/*
 * Lists the material packages as pairs of name and bytes, and builds a Filament material from such
 * bytes.
 */
#include "tarvo_renderer/materials.h"

#include <filament/Material.h>

namespace tarvo_renderer {

tarvo::Span<const MaterialPackage> GetMaterialPackages() {
#define TARVO_RENDERER_DETAIL_ENTRY(NAME, name)                                                                        \
    MaterialPackage{name, tarvo::Span<const uint8_t>(TARVO_RENDERER_MATERIALS_##NAME##_PACKAGE,                        \
                                                     TARVO_RENDERER_MATERIALS_##NAME##_PACKAGE_SIZE)},
    // Static storage keeps the table alive after the call, so the returned span stays valid. The
    // macro expands to one element per material.
    static const MaterialPackage packages[] = {TARVO_RENDERER_FOR_EACH_MATERIAL_PACKAGE(TARVO_RENDERER_DETAIL_ENTRY)};
#undef TARVO_RENDERER_DETAIL_ENTRY
    return packages;
}

filament::Material* BuildMaterialFromPackage(filament::Engine& engine, const uint8_t* data, uint64_t size) {
    return filament::Material::Builder().package(data, static_cast<size_t>(size)).build(engine);
}

} // namespace tarvo_renderer
