#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "assets/asset.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo_renderer {
class MaterialInstance;
class Mesh;
class ResourceManager;
class SceneObject;
class WireframeMesh;
} // namespace tarvo_renderer

namespace ordwin::studio {

// The asset of an engine model file (shown as a "Collision Model"): the model as read, a render
// mesh of it (a flat-lit fill in a colour derived from the path with a wireframe overlay in the
// complementary colour), and engine shapes of the model baked to a scale and transform, built once
// per combination and shared. Everything runs on the UI thread except GetShape, which the bot
// loader also reaches from the bot editor's contact-probe thread: the shape cache, and the model
// while a shape is built from it, are guarded by the asset's mutex. It opens in the model editor.
class TarvoModelAsset : public Asset {
public:
    // Null when the file cannot be read (the reader's message logged through a scoped error), has
    // nothing to draw, or its render mesh cannot be made (each with its Error line).
    static std::unique_ptr<TarvoModelAsset> Create(std::string name, const tarvo::Path& path, AssetManager* manager,
                                                   tarvo_renderer::ResourceManager* resources);
    ~TarvoModelAsset() override;

    // Edits through the mutable form are the caller's to keep away from GetShape on other threads;
    // they neither empty the shape cache nor rebuild the render mesh (ClearShapeCache and
    // RebuildRenderGeometry do, when asked).
    const tarvo::ModelData& GetModelData() const { return _model; }
    tarvo::ModelData& GetModelData() { return _model; }
    const std::array<float, 3>& GetColor() const { return _color; }
    const std::array<float, 3>& GetWireColor() const { return _wireColor; }
    // A new instance of the render mesh, owned by the caller.
    std::unique_ptr<tarvo_renderer::SceneObject> CreateInstance() const;

    // The model's engine shape with the scale and transform baked in; the same combination gives
    // the same shape. Empty, with the error set and nothing cached, when baking or shape creation
    // fails; nothing happens when the error already holds a failure. Safe from any thread.
    tarvo::ShapeHandle GetShape(const tarvo::NdArray<float, 3>& scale, const tarvo::TransformRT& transform,
                                tarvo::Error& error);
    void ClearShapeCache();
    int GetShapeCacheSize() const;

    // The boundary surface of a tetrahedral model's shape at scale 1 and no transform (valid while
    // that cached shape lives); empty, with a Warning the first time in the process, for any
    // other model.
    tarvo::MeshDataView GetSoftSurface(tarvo::Error& error);
    int GetSoftSurfaceVertexCount();
    // The soft surface scaled, moved by the transform and mapped into render space, with
    // area-weighted normals. False, outputs untouched, without a surface.
    bool BuildSoftSurfaceGeometry(const tarvo::NdArray<float, 3>& scale, const tarvo::TransformRT& transform,
                                  std::vector<float>& positions, std::vector<float>& normals,
                                  std::vector<int32_t>& indices);
    bool CreateSoftSurfaceMeshes(const tarvo::NdArray<float, 3>& scale, const tarvo::TransformRT& transform,
                                 std::unique_ptr<tarvo_renderer::Mesh>& mesh,
                                 std::unique_ptr<tarvo_renderer::WireframeMesh>& overlay);
    // Moves the given meshes' vertices to the surface at the scale and transform (indices stay).
    void UpdateSoftSurfaceMeshes(tarvo_renderer::Mesh* mesh, tarvo_renderer::WireframeMesh* overlay,
                                 const tarvo::NdArray<float, 3>& scale, const tarvo::TransformRT& transform);
    // Rebuilds the render mesh from the model; the old geometry stays when there is nothing to draw.
    void RebuildRenderGeometry();

    // "Elements: %d", "SDF Grid: %d x %d x %d (%d)" or "SDF Grid: [none]", "Shapes Cached: %d".
    std::vector<std::string> GetDetailLines() const;

    const char* GetKindName() const override { return "Collision Model"; }
    // A model editor tab with the asset in its slot.
    std::unique_ptr<AssetEditor> CreateEditor(OrdwinStudio& studio) override;
    bool SupportsThumbnail() const override { return true; }
    void StageThumbnail(tarvo_renderer::Scene& scene) override;
    bool CanSave() const override { return !IsReadOnly(); }
    // HDF5 for a path ending in ".h5" (letter case ignored), else the JSON form; refused while
    // read-only. The dirty flag is left to the caller.
    bool Save() override;
    // Reads the file again; on failure nothing changes. Empties the shape cache (shapes handed out
    // stay alive through their handles); the colours stay.
    bool Reload() override;
    void ShowDetails() override;

private:
    TarvoModelAsset(std::string name, tarvo::Path path, AssetManager* manager);
    // Two new materials as the render mesh uses them: the overlay's wireframe and the flat-lit fill.
    std::shared_ptr<tarvo_renderer::MaterialInstance> MakeOverlayMaterial() const;
    std::shared_ptr<tarvo_renderer::MaterialInstance> MakeFillMaterial() const;

    tarvo_renderer::ResourceManager* _resources = nullptr;
    std::unique_ptr<tarvo_renderer::WireframeMesh> _renderMesh;
    std::array<float, 3> _color{};
    std::array<float, 3> _wireColor{};
    tarvo::ModelData _model;
    mutable std::mutex _shapeMutex;
    std::unordered_map<std::string, tarvo::ShapeHandle> _shapeCache;
};

} // namespace ordwin::studio
