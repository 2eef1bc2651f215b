#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <math/vec3.h>
#include <math/vec4.h>

#include "tarvo_renderer/export.h"
#include "tarvo_renderer/path.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/resource.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace filament {
class Engine;
class Material;
class Texture;
} // namespace filament

namespace gltfio {
class AssetLoader;
class FilamentAsset;
class FilamentInstance;
class MaterialProvider;
class ResourceLoader;
} // namespace gltfio

namespace utils {
class NameComponentManager;
class Path;
} // namespace utils

namespace tarvo {
class CoordinateSpaceConverter;
struct ModelData;
} // namespace tarvo

namespace tarvo_renderer {

class IBL;

class MaterialInstance;

// The renderer's resource cache on one Filament engine. It owns every loaded resource, once per
// path (letter case ignored), and builds the built-in surface materials once, handing out
// instances of them through its factories; every instance must be released before the manager,
// which destroys the resources first and the materials after them.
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
    // The converter given to Create, or else the process's FLU to FUR converter (1 unit per metre).
    const tarvo::CoordinateSpaceConverter& SourceToRenderConverter() const;

    // Loaders. Each returns the resource already registered under the path (letter case ignored)
    // without reading the file again, and registers a new resource only once fully loaded; every
    // failure is null and a log line. LoadResource and LoadRenderModel dispatch on the extension,
    // in any letter case.
    Resource* LoadResource(const tarvo::Path& path);
    RenderModel* LoadRenderModel(const tarvo::Path& path);
    // Image-based lighting from a folder (KTX pair or cube faces) or an equirectangular image.
    IBL* LoadIbl(const tarvo::Path& path);
    // A glTF or GLB file, or the first one in a folder (then registered under the folder). With
    // async set the model is registered as soon as its buffers and textures start loading; the
    // load advances in PumpAsyncLoad and WaitAsyncLoad. A file whose primitives name no material
    // loads at once as its mesh sections do (LoadModelFromMeshSections): in the default grey,
    // without materials of its own (RenderModel::HasOwnMaterials).
    RenderModel* LoadGltf(const tarvo::Path& path, bool async);
    // STL and OBJ files are read in engine space and converted; COLLADA files are taken as they are.
    RenderModel* LoadStl(const tarvo::Path& path);
    RenderModel* LoadObj(const tarvo::Path& path);
    RenderModel* LoadCollada(const tarvo::Path& path);
    using MeshFileReader = std::vector<MeshSection> (*)(const char* path);
    RenderModel* LoadMeshAsset(const tarvo::Path& path, MeshFileReader reader, RenderModelFormat format,
                               const char* formatName, bool convertToRenderSpace);
    // Sections already in render space; missing or incomplete normals are computed. The model has
    // materials of its own when a section has a material (hasMaterial) other than the default
    // factors; sections without one are drawn in those factors.
    RenderModel* LoadModelFromMeshSections(const tarvo::Path& path, std::vector<MeshSection> sections,
                                           RenderModelFormat format);
    // Engine model files and data, converted to render space.
    RenderModel* LoadTarvoModel(const tarvo::Path& path);
    RenderModel* LoadTarvoModel(const tarvo::Path& path, const tarvo::ModelData& model);

    // glTF steps shared by the loaders. The instance list comes back holding exactly the asset's
    // one pre-created instance; each asset comes with an asset loader of its own, which the caller
    // owns with the asset (the render model given both, or DestroyAssetAndLoader).
    gltfio::FilamentAsset* LoadFilamentGltfAsset(const utils::Path& file,
                                                 std::vector<gltfio::FilamentInstance*>& instances,
                                                 gltfio::AssetLoader*& loader) const;
    bool LoadFilamentGltfResources(const utils::Path& file, gltfio::FilamentAsset* asset, bool async) const;
    // The image must carry all its buffers.
    gltfio::FilamentAsset* LoadFilamentGltfAssetFromBuffer(const std::vector<uint8_t>& glb,
                                                           std::vector<gltfio::FilamentInstance*>& instances,
                                                           gltfio::AssetLoader*& loader) const;
    // Null is ignored; the loader comes back null.
    static void DestroyAssetAndLoader(gltfio::FilamentAsset* asset, gltfio::AssetLoader*& loader);
    // Once per frame: applies what the asynchronous load's decoders have finished.
    void PumpAsyncLoad() const;
    // Finishes a pending asynchronous load on this thread; returns at once with none pending.
    void WaitAsyncLoad() const;

    // The registry. Pointers handed out stay valid until the resource is unloaded or the manager
    // destroyed; a rename keeps the same object.
    void ForEachResource(const std::function<void(Resource*, const tarvo::Path&)>& visit) const;
    // Null when absent; logs "Resource not found" at Error unless silent.
    Resource* FindResourceByPath(const tarvo::Path& path, bool silent) const;
    // Destroys the resource registered under path; false, silently, when there is none.
    bool UnloadResource(const tarvo::Path& path);
    void UnloadAllResources();
    // Takes the resource when the path is free; null when it is taken (the offered resource stays
    // with the caller's argument and dies with it).
    Resource* RegisterResource(const tarvo::Path& path, std::unique_ptr<Resource> resource);
    // Moves the entry to a free path, renaming the resource after it. Refused (false) when from is
    // not registered or to is taken, which includes a change of letter case only.
    bool RewriteResourcePath(const tarvo::Path& from, const tarvo::Path& to);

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
    // Duplicate handling of the model loaders: the registered model, or null with the cast
    // failure logged when the path holds another kind of resource. found is false when the path
    // is free.
    RenderModel* FindRegisteredModel(const tarvo::Path& path, bool gltfLoader, bool& found) const;
    // A new model build drops the shared resource loader's pending load and cached data.
    void CancelAsyncLoad() const;
    // Points the shared resource loader at the glTF file external resources are found against.
    void ConfigureResourceLoader(const std::string& gltfPath) const;
    // createInstancedAsset with one instance over a whole glTF or GLB image (kept by the asset).
    gltfio::FilamentAsset* CreateInstancedAsset(const std::vector<uint8_t>& bytes,
                                                std::vector<gltfio::FilamentInstance*>& instances,
                                                gltfio::AssetLoader*& loader) const;
    // Builds the model from a self-contained GLB image, registers and returns it.
    // The GLB of BuildGlbFromMeshSections: one node drawing every section, whose triangles the
    // model keeps for picking.
    RenderModel* LoadModelFromSectionGlb(const tarvo::Path& path, const std::vector<MeshSection>& sections,
                                         const std::string& name, RenderModelFormat format, bool tarvoModel);

    filament::Engine* _engine = nullptr;
    std::unique_ptr<utils::NameComponentManager> _names;
    gltfio::MaterialProvider* _materialProvider = nullptr;
    // Filament 1.9's resource loader takes its glTF path at construction only, so the one loader
    // is remade when a load needs another path.
    mutable gltfio::ResourceLoader* _resourceLoader = nullptr;
    mutable std::string _resourceLoaderPath;
    mutable bool _asyncLoadPending = false;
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
    std::map<tarvo::Path, std::unique_ptr<Resource>> _resources;
};

} // namespace tarvo_renderer
