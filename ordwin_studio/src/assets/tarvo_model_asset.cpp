/*
 * Keeps one engine model in memory and derives two things from it: a render mesh for drawing and a
 * cache of baked engine shapes. Create and Reload both read the file and build geometry from it
 * before anything depends on the new model. GetShape bakes a copy of the model per scale and
 * transform, and the soft surface functions start from the shape it returns for scale 1 and no
 * transform. That surface is then scaled, placed and converted to render space on the CPU. One
 * mutex ties the cache to the model, so a cached shape is not carried over a reload.
 */
#include "assets/tarvo_model_asset.h"

#include "editors/model_editor/model_editor.h"

#include <atomic>
#include <cctype>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/render_model_asset.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"
#include "tarvo_renderer/mesh/wireframe_mesh.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/utils/mesh_section.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

std::unique_ptr<AssetEditor> TarvoModelAsset::CreateEditor(OrdwinStudio& studio) {
    return std::make_unique<ModelEditor>(&studio, this);
}

namespace {

struct RenderGeometry {
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<int32_t> indices;
};

// Fills the three arrays with the model's geometry, passed through the resource manager's
// coordinate space converter. False means there is nothing usable to draw; Create and Reload then
// refuse the model, and RebuildRenderGeometry keeps the old mesh.
bool BuildGeometry(const tarvo::ModelData& model, const tarvo_renderer::ResourceManager& resources,
                   RenderGeometry& geometry) {
    return tarvo_renderer::BuildTarvoModelGeometry(model, resources.GetCoordinateSpaceConverter(), geometry.positions,
                                                   geometry.normals, geometry.indices);
}

// Writes a value as JSON text through its reflected type info, so T has to be a type with
// RIdidiveTypeTraits. GetShape builds its cache key from such texts.
template <typename T> std::string JsonText(const T& value) {
    return RIdidive::detail::SaveToJsonString(&value, RIdidiveTypeTraits<T>::GetTypeInfo(), false);
}

} // namespace

TarvoModelAsset::TarvoModelAsset(std::string name, tarvo::Path path, AssetManager* manager)
    : Asset(std::move(name), std::move(path), AssetKind::TarvoModel, manager) {}

TarvoModelAsset::~TarvoModelAsset() {
    // Cache, model, then the render mesh, whose materials belong to the resource manager's factories.
    _shapeCache.clear();
    _model = tarvo::ModelData();
    _renderMesh.reset();
}

std::unique_ptr<TarvoModelAsset> TarvoModelAsset::Create(std::string name, const tarvo::Path& path,
                                                         AssetManager* manager,
                                                         tarvo_renderer::ResourceManager* resources) {
    std::unique_ptr<TarvoModelAsset> asset(new TarvoModelAsset(std::move(name), path, manager));
    // Set before any material is made: MakeOverlayMaterial and MakeFillMaterial use this pointer
    // without testing it, and the null check below stops Create before it reaches them.
    asset->_resources = resources;
    {
        // The scoped error logs when it goes, so this block ends before the geometry check and the
        // reader's message is not held back until the end of Create.
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        asset->_model = tarvo::model_utils::LoadFromFile(path.ToString(), error);
        if (!error.error.IsOK()) {
            return nullptr;
        }
    }
    RenderGeometry geometry;
    if (resources == nullptr || !BuildGeometry(asset->_model, *resources, geometry)) {
        TARVO_LOG_ERROR("Failed to create TarvoModelAsset: model has no usable render geometry.");
        return nullptr;
    }
    // Both colours come from the path text alone, not from the model's content, and so need no
    // update when Reload reads changed content from the same path.
    const std::string text = path.ToString();
    const ImVec4 color = ColorFromText(text.c_str(), text.size());
    asset->_color = {color.x, color.y, color.z};
    const ImVec4 wire = ComplementaryColor(color.x, color.y, color.z);
    asset->_wireColor = {wire.x, wire.y, wire.z};
    // The colours have to be in place by now, since the two material calls in the argument list
    // read them.
    asset->_renderMesh = tarvo_renderer::WireframeMesh::CreateWireframeMesh(
        resources->GetEngine(), geometry.positions, geometry.normals, geometry.indices, asset->MakeOverlayMaterial(),
        asset->MakeFillMaterial(), true, true, true);
    // An asset that leaves Create has a render mesh. CreateInstance, Reload and
    // RebuildRenderGeometry rely on that and use _renderMesh without a test.
    if (asset->_renderMesh == nullptr) {
        TARVO_LOG_ERROR("Failed to create TarvoModelAsset: could not build render mesh.");
        return nullptr;
    }
    return asset;
}

std::shared_ptr<tarvo_renderer::MaterialInstance> TarvoModelAsset::MakeOverlayMaterial() const {
    return _resources->CreateWireframeMaterial({_wireColor[0], _wireColor[1], _wireColor[2], 1.0f}, 1.0f, 0.0005f);
}

std::shared_ptr<tarvo_renderer::MaterialInstance> TarvoModelAsset::MakeFillMaterial() const {
    return _resources->CreateFlatLitOpaqueMaterial({_color[0], _color[1], _color[2]}, 0.5f, 0.0f);
}

std::unique_ptr<tarvo_renderer::SceneObject> TarvoModelAsset::CreateInstance() const {
    return _renderMesh->GetInstance();
}

// Looks the combination up by its text key and, on a miss, bakes, creates and stores the shape in
// one locked stretch. The mutex is not recursive, so nothing called from here may come back to
// GetShape, ClearShapeCache or GetShapeCacheSize on the same asset.
tarvo::ShapeHandle TarvoModelAsset::GetShape(const tarvo::NdArray<float, 3>& scale,
                                             const tarvo::TransformRT& transform, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    // The key is scale, rotation and translation in that order, joined by ':'. It names nothing of
    // the model, which is why the cache has to be emptied when the model changes.
    const std::string key = tarvo::FormatString("%s:%s:%s", JsonText(scale).c_str(),
                                                JsonText(transform.rotation).c_str(),
                                                JsonText(transform.translation).c_str());
    // Held for the lookup, the build and the insertion: two threads asking for one combination
    // build it once, and the model is not replaced (Reload) while it is copied.
    std::lock_guard<std::mutex> lock(_shapeMutex);
    if (const auto it = _shapeCache.find(key); it != _shapeCache.end()) {
        return it->second;
    }
    // BakeTransform changes the model it is given, so it works on a copy; baking into _model would
    // pile each transform on top of the last.
    tarvo::ModelData baked = _model;
    tarvo::model_utils::BakeTransform(baked, scale, transform, error);
    if (!error.IsOK()) {
        return {};
    }
    tarvo::Context* context = GetManager()->GetStudio()->GetContext();
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "No engine context to create the shape in.");
        return {};
    }
    tarvo::ShapeHandle shape = context->CreateModelShape(baked, error);
    // Named after the model's file: an open collider surface is said once for the file.
    context->SetShapeSource(shape, GetPath().ToString(), error);
    // One check covers both calls above: a shape whose source could not be set is not cached
    // either.
    if (!error.IsOK()) {
        return {};
    }
    // The lock has been held since the lookup, so the key is still absent and emplace does insert.
    _shapeCache.emplace(key, shape);
    return shape;
}

void TarvoModelAsset::ClearShapeCache() {
    std::lock_guard<std::mutex> lock(_shapeMutex);
    _shapeCache.clear();
}

int TarvoModelAsset::GetShapeCacheSize() const {
    std::lock_guard<std::mutex> lock(_shapeMutex);
    return static_cast<int>(_shapeCache.size());
}

tarvo::MeshDataView TarvoModelAsset::GetSoftSurface(tarvo::Error& error) {
    // Four nodes per element is what counts as tetrahedral here. A model without a mesh, or with
    // another element size, takes this branch and leaves the error as it was, so callers have to
    // test the size of the returned view as well as the error.
    if (!_model.mesh.has_value() || _model.mesh->nodesPerElement != 4) {
        static std::atomic<bool> warned{false};
        // exchange returns the previous value, so one caller alone sees false and logs. The flag
        // is static and thus shared by all assets of this class: a second unsuitable model gives
        // no further warning.
        if (!warned.exchange(true)) {
            TARVO_LOG_WARNING("TarvoModelAsset: model is not a tetrahedral mesh; cannot build a soft surface.");
        }
        return {};
    }
    // The local handle ends with this function, but the cache holds another one, and that keeps
    // the returned view's data alive. ClearShapeCache or Reload drops it, so the view should be
    // used at once and not stored.
    const tarvo::ShapeHandle shape = GetShape({1.0f, 1.0f, 1.0f}, tarvo::TransformRT{}, error);
    if (!error.IsOK()) {
        return {};
    }
    return GetManager()->GetStudio()->GetContext()->GetShapeSurfaceMesh(shape, error);
}

int TarvoModelAsset::GetSoftSurfaceVertexCount() {
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    const tarvo::MeshDataView surface = GetSoftSurface(error);
    // Coordinates lie flat as x, y, z: 12 floats are 4 vertices. Fewer than 3 cannot make one,
    // which also covers the empty view for a model that is not tetrahedral.
    if (!error.error.IsOK() || surface.coordinates.size() < 3) {
        return 0;
    }
    return static_cast<int>(surface.coordinates.size() / 3);
}

// Takes the surface at scale 1 and applies the scale and transform here, so dragging a scale or
// moving an actor does not bake and cache a new engine shape for each value.
bool TarvoModelAsset::BuildSoftSurfaceGeometry(const tarvo::NdArray<float, 3>& scale,
                                               const tarvo::TransformRT& transform, std::vector<float>& positions,
                                               std::vector<float>& normals, std::vector<int32_t>& indices) {
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    const tarvo::MeshDataView surface = GetSoftSurface(error);
    if (!error.error.IsOK() || surface.coordinates.size() < 3) {
        return false;
    }
    const tarvo::CoordinateSpaceConverter& toRender = GetManager()->GetStudio()->GetPhysicsToRenderConverter();
    const size_t vertices = surface.coordinates.size() / 3;
    positions.resize(vertices * 3);
    for (size_t v = 0; v < vertices; ++v) {
        // The scale acts first, in the model's own axes, then the transform, then the change to
        // render space. With scale 2, no rotation and translation (1, 0, 0), the point (1, 2, 3)
        // becomes (2, 4, 6), then (3, 4, 6), and that goes to the converter. In another order the
        // translation would be scaled too.
        const tarvo::NdArray<float, 3> scaled{surface.coordinates[3 * v] * scale[0],
                                              surface.coordinates[3 * v + 1] * scale[1],
                                              surface.coordinates[3 * v + 2] * scale[2]};
        const tarvo::NdArray<float, 3> placed = toRender.TransformPoint(transform.TransformPoint(scaled));
        positions[3 * v] = placed[0];
        positions[3 * v + 1] = placed[1];
        positions[3 * v + 2] = placed[2];
    }
    indices.assign(surface.connectivity.begin(), surface.connectivity.end());
    // Computed from the placed positions, so an uneven scale needs no separate correction of the
    // normals.
    tarvo_renderer::ComputeVertexNormalsAreaWeighted(positions, indices, normals);
    return true;
}

bool TarvoModelAsset::CreateSoftSurfaceMeshes(const tarvo::NdArray<float, 3>& scale,
                                              const tarvo::TransformRT& transform,
                                              std::unique_ptr<tarvo_renderer::Mesh>& mesh,
                                              std::unique_ptr<tarvo_renderer::WireframeMesh>& overlay) {
    RenderGeometry geometry;
    // Without a surface both output pointers keep what they held.
    if (!BuildSoftSurfaceGeometry(scale, transform, geometry.positions, geometry.normals, geometry.indices)) {
        return false;
    }
    mesh = tarvo_renderer::Mesh::CreateMesh(_resources->GetEngine(), geometry.positions, geometry.normals,
                                            geometry.indices, MakeFillMaterial(), true, true);
    overlay = tarvo_renderer::WireframeMesh::CreateWireframeMesh(_resources->GetEngine(), geometry.positions,
                                                                 geometry.normals, geometry.indices,
                                                                 MakeOverlayMaterial(), MakeFillMaterial(), true,
                                                                 true, true);
    return true;
}

// Sends positions and normals only, since scale and transform do not alter the connectivity. The
// meshes must therefore come from the same surface, as CreateSoftSurfaceMeshes makes them, or
// vertex count and order would not match. Either pointer may be null.
void TarvoModelAsset::UpdateSoftSurfaceMeshes(tarvo_renderer::Mesh* mesh, tarvo_renderer::WireframeMesh* overlay,
                                              const tarvo::NdArray<float, 3>& scale,
                                              const tarvo::TransformRT& transform) {
    RenderGeometry geometry;
    if (!BuildSoftSurfaceGeometry(scale, transform, geometry.positions, geometry.normals, geometry.indices)) {
        return;
    }
    if (mesh != nullptr) {
        mesh->Update(geometry.positions, geometry.normals);
    }
    if (overlay != nullptr) {
        overlay->Update(geometry.positions, geometry.normals);
    }
}

// Meant for use after edits to the model in memory. It touches the render mesh alone: cached
// shapes still show the model as it was before the edit until ClearShapeCache is called, and the
// thumbnail is not invalidated.
void TarvoModelAsset::RebuildRenderGeometry() {
    RenderGeometry geometry;
    if (!BuildGeometry(_model, *_resources, geometry)) {
        TARVO_LOG_ERROR("Failed to rebuild TarvoModelAsset render geometry.");
        return;
    }
    _renderMesh->UpdateGeometry(geometry.positions, geometry.normals, geometry.indices);
}

std::vector<std::string> TarvoModelAsset::GetDetailLines() const {
    int elements = 0;
    // The node count is tested before it is used as a divisor. With 4 nodes per element, 20
    // connectivity entries give 5 elements.
    if (_model.mesh.has_value() && !_model.mesh->connectivity.empty() && _model.mesh->nodesPerElement >= 1) {
        elements = static_cast<int>(_model.mesh->connectivity.size()) / _model.mesh->nodesPerElement;
    }
    std::vector<std::string> lines = {tarvo::FormatString("Elements: %d", elements)};
    if (_model.sdf.has_value()) {
        // The figure in brackets is the number of values stored, taken from the array and not
        // multiplied out from the three dims.
        const tarvo::GridSdfData& sdf = *_model.sdf;
        lines.push_back(tarvo::FormatString("SDF Grid: %d x %d x %d (%d)", sdf.dims[0], sdf.dims[1], sdf.dims[2],
                                            static_cast<int>(sdf.values.size())));
    } else {
        lines.push_back("SDF Grid: [none]");
    }
    lines.push_back(tarvo::FormatString("Shapes Cached: %d", GetShapeCacheSize()));
    return lines;
}

void TarvoModelAsset::StageThumbnail(tarvo_renderer::Scene& scene) { scene.AddSceneObject(CreateInstance()); }

bool TarvoModelAsset::Save() {
    if (IsReadOnly()) {
        TARVO_LOG_ERROR("Attempting to save read-only TarvoModelAsset");
        return false;
    }
    // Only the extension decides, so "part.H5" is written as HDF5 and any other ending as JSON.
    const tarvo::FileFormat format =
        GetPath().GetExtensionLowercase() == ".h5" ? tarvo::FileFormat::Hdf5 : tarvo::FileFormat::Json;
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    tarvo::model_utils::SaveToFile(_model, GetPath().ToString(), format, error);
    return error.error.IsOK();
}

bool TarvoModelAsset::Reload() {
    // The file is read into a local model and its geometry built from that, so both failure
    // returns leave the current model, cache and mesh in use.
    tarvo::ModelData model;
    {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        model = tarvo::model_utils::LoadFromFile(GetPath().ToString(), error);
        if (!error.error.IsOK()) {
            // This line first; the reader's message follows when the scoped error goes.
            TARVO_LOG_ERROR("Failed to reload TarvoModelAsset from disk: %s", GetPath().ToString().c_str());
            return false;
        }
    }
    RenderGeometry geometry;
    if (!BuildGeometry(model, *_resources, geometry)) {
        TARVO_LOG_ERROR("Failed to reload TarvoModelAsset: model has no usable render geometry.");
        return false;
    }
    {
        // Model and cache change under one lock. GetShape holds the same lock from its copy of the
        // model to its insertion, so a shape of the old model cannot slip into the cache after it
        // was emptied.
        std::lock_guard<std::mutex> lock(_shapeMutex);
        _model = std::move(model);
        _shapeCache.clear();
    }
    // The mesh object stays and takes new geometry, so _renderMesh is never null in between.
    _renderMesh->UpdateGeometry(geometry.positions, geometry.normals, geometry.indices);
    InvalidateThumbnail();
    return true;
}

void TarvoModelAsset::ShowDetails() { ShowDetailLines(GetDetailLines()); }

} // namespace ordwin::studio
