#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <filament/Box.h>

#include "tarvo_core/utils/span.h"
#include "tarvo_renderer/export.h"
#include "tarvo_renderer/resource.h"
#include "tarvo_renderer/scene/scene_object.h"

namespace filament {
class IndexBuffer;
class MaterialInstance;
class VertexBuffer;
} // namespace filament

namespace gltfio {
class AssetLoader;
class FilamentAsset;
class FilamentInstance;
} // namespace gltfio

namespace tarvo_renderer {

// Where a render model came from; recorded only, nothing branches on it.
enum class RenderModelFormat : int32_t {
    Gltf = 0,
    Stl = 1,
    Obj = 2,
    Collada = 3,
    TarvoModel = 4,
    Cad = 5,
};

// One loaded model: a glTF asset created with instancing, handing out scene objects that each wrap
// one glTF instance of the asset. Instances are pooled: a destroyed scene object leaves its glTF
// instance with the model for the next request, up to the instance cap. The model must outlive
// every instance it handed out.
class TARVO_RENDERER_API RenderModel : public Resource, public IInstanceable {
public:
    RenderModel(filament::Engine* engine, const std::string& name, const tarvo::Path& path, RenderModelFormat format);
    ~RenderModel() override;

    // A scene object wrapping the first free pooled instance, or a new one; null (logged) at the
    // cap. The instance comes back at the identity transform, casting and receiving shadows, in
    // layer 0x01.
    std::unique_ptr<SceneObject> GetInstance() override;
    // Instances handed out and not yet destroyed.
    int GetInstanceCount() const override;
    int GetMaxInstances() const { return _maxInstances; }
    // A cap below 1 is refused (logged); a lower cap destroys nothing but limits reuse and growth.
    void SetMaxInstances(int cap);
    RenderModelFormat GetOriginalFormat() const { return _format; }
    // Whether the model's file gave it materials; a mesh file without any draws in the default
    // grey, which callers that know the object's colour may replace.
    bool HasOwnMaterials() const { return _ownMaterials; }
    void SetHasOwnMaterials(bool own) { _ownMaterials = own; }

    // Replaces the geometry every instance draws, present and future, with one shared buffer pair.
    // Empty positions or indices are refused (logged); normals not one per position are computed.
    void UpdateGeometry(tarvo::Span<const float> positions, tarvo::Span<const float> normals,
                        tarvo::Span<const int> indices);
    // The triangles every renderable of an instance draws, in its own space, when the model knows
    // them (built from mesh sections or engine models, or given by UpdateGeometry); else null.
    std::shared_ptr<const PickTriangles> GetPickTriangles() const { return _pickTriangles; }
    void SetPickTriangles(std::shared_ptr<const PickTriangles> triangles) { _pickTriangles = std::move(triangles); }

    // Loading: the manager fills the instance list while the asset is created, then attaches the
    // asset and its loader (the model's own, destroyed with it) and frees the pre-created
    // instances for use.
    std::vector<gltfio::FilamentInstance*>& InstanceList() { return _instances; }
    void SetAsset(gltfio::FilamentAsset* asset, gltfio::AssetLoader* loader);
    gltfio::FilamentAsset* GetAsset() const { return _asset; }
    void InitializeInitialInstance();
    gltfio::FilamentInstance* CreateNewInstance();
    void ConfigureInstance(gltfio::FilamentInstance* instance);
    void ApplyGeometryToInstance(gltfio::FilamentInstance* instance);

private:
    friend class RenderModelInstance; // frees its slot when destroyed

    RenderModelFormat _format;
    gltfio::FilamentAsset* _asset = nullptr;
    std::vector<gltfio::FilamentInstance*> _instances;
    std::vector<bool> _inUse;
    bool _ownMaterials = true;
    int _maxInstances = 1024;
    gltfio::AssetLoader* _loader = nullptr;
    filament::VertexBuffer* _overrideVertices = nullptr;
    filament::IndexBuffer* _overrideIndices = nullptr;
    size_t _overrideIndexCount = 0;
    filament::Box _overrideBox;
    std::shared_ptr<const PickTriangles> _pickTriangles;
};

// A scene object drawing one pooled glTF instance of a render model. Destroying it puts back the
// materials the instance had before the first SetMaterial and frees the slot.
class TARVO_RENDERER_API RenderModelInstance : public SceneObject {
public:
    // A negative slot belongs to no pool.
    RenderModelInstance(RenderModel* model, gltfio::FilamentInstance* instance, int slot);
    ~RenderModelInstance() override;

    utils::Entity GetRootEntity() const override;
    EntityView GetEntities() const override;
    void SetMaterial(std::shared_ptr<MaterialInstance> material) override;
    IInstanceable* GetInstanceable() override { return _model; }
    // The model's triangles for any renderable of the instance (the instance's root draws nothing).
    std::shared_ptr<const PickTriangles> GetPickTriangles(utils::Entity entity) const override {
        return entity != GetRootEntity() ? _model->GetPickTriangles() : nullptr;
    }

    gltfio::FilamentInstance* GetFilamentInstance() const { return _instance; }
    int GetSlot() const { return _slot; }

private:
    RenderModel* _model = nullptr;
    gltfio::FilamentInstance* _instance = nullptr;
    int _slot = -1;
    std::vector<filament::MaterialInstance*> _savedMaterials;
};

} // namespace tarvo_renderer
