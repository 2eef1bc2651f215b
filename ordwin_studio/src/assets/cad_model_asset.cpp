/*
 * Turns a CAD file's tessellation into mesh sections and keeps the render model made from them.
 * The work has two halves: the static functions compute sections from a path or a mesh without
 * touching an asset, and SetMeshSections then stores them and registers a model under the asset's
 * path. The resource manager owns that model and the asset holds a plain pointer, so the code that
 * unloads it also clears the pointer. Instances and thumbnails depend on the pointer being set.
 */
#include "assets/cad_model_asset.h"

#include "editors/model_editor/model_editor.h"

#include <filesystem>
#include <system_error>

#include "tarvo_core/utils/log.h"
#include "tarvo_mesh/mesh_operations.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio {

// The extension is compared in lower case, so "PART.STL" is an STL file too; any other extension
// reads as STEP.
const char* CadModelAsset::GetFormatName() const {
    return GetPath().GetExtensionLowercase() == ".stl" ? "STL" : "STEP";
}

std::unique_ptr<AssetEditor> CadModelAsset::CreateEditor(OrdwinStudio& studio) {
    return std::make_unique<ModelEditor>(&studio, this);
}

std::unique_ptr<CadModelAsset> CadModelAsset::Create(std::string name, const tarvo::Path& path, AssetManager* manager,
                                                     tarvo_renderer::ResourceManager* resources) {
    (void)resources;
    // Nothing is read here, but an asset stands for a file: a path without one is no asset.
    std::error_code error;
    // The overload with an error code does not throw: a missing file, a folder or a path that
    // cannot be queried all give false and end in null.
    if (!std::filesystem::is_regular_file(path.AsFilesystemPath(), error)) {
        TARVO_LOG_ERROR("Failed to create CadModelAsset because the file does not exist.");
        return nullptr;
    }
    return std::unique_ptr<CadModelAsset>(new CadModelAsset(std::move(name), path, manager));
}

std::vector<tarvo_renderer::MeshSection> CadModelAsset::TessellateCadModel(const tarvo::Path& path,
                                                                           const CadTessellationParams& params,
                                                                           tarvo::Error& error) {
    tarvo::mesh::StepTessellationParams record;
    record.linearDeflection = params.linearDeflection;
    record.angularDeflection = params.angularDeflection;
    // error is not tested between the two calls: SectionsFromTessellation refuses a mesh that
    // comes with an error set.
    const tarvo::MeshData mesh = tarvo::mesh::TessellateStep(path.ToString(), record, error);
    return SectionsFromTessellation(path, mesh, error);
}

// Expects flat arrays: three coordinates per vertex and three vertex numbers per triangle. An
// empty list is the sign of refusal; a mesh refused for its shape leaves error as it came in.
std::vector<tarvo_renderer::MeshSection> CadModelAsset::SectionsFromTessellation(const tarvo::Path& path,
                                                                                 const tarvo::MeshData& mesh,
                                                                                 tarvo::Error& error) {
    const auto refuse = [&path] {
        TARVO_LOG_ERROR("Failed to tessellate CAD model: %s", path.ToString().c_str());
        return std::vector<tarvo_renderer::MeshSection>();
    };
    if (!error.IsOK() || mesh.nodesPerElement != 3 || mesh.connectivity.size() < 3) {
        return refuse();
    }
    tarvo_renderer::MeshSection section;
    section.positions.assign(mesh.coordinates.begin(), mesh.coordinates.end());
    // Whole triangles only, each naming vertices the mesh has: the renderer indexes the positions
    // with them.
    const auto vertexCount = static_cast<int64_t>(section.positions.size() / 3);
    size_t dropped = 0;
    // The bound leaves out an incomplete last triangle. With 7 numbers, t takes 0 and 3, and the
    // seventh is ignored without counting as dropped.
    for (size_t t = 0; t + 2 < mesh.connectivity.size(); t += 3) {
        const int32_t a = mesh.connectivity[t];
        const int32_t b = mesh.connectivity[t + 1];
        const int32_t c = mesh.connectivity[t + 2];
        // Vertices count from zero: 12 coordinates make 4 vertices, so 3 is the largest number
        // accepted and 4 drops the triangle.
        if (a < 0 || b < 0 || c < 0 || a >= vertexCount || b >= vertexCount || c >= vertexCount) {
            ++dropped;
            continue;
        }
        // Dropping a triangle leaves its vertices in positions, so the numbers of the remaining
        // triangles still fit.
        section.indices.insert(section.indices.end(), {a, b, c});
    }
    if (dropped > 0) {
        TARVO_LOG_WARNING("Tessellated CAD model %s: dropped %d triangles naming vertices it does not have.",
                          path.ToString().c_str(), static_cast<int>(dropped));
    }
    // Reached when each whole triangle was dropped. The helper reported no error in that case, so
    // the reason is set here.
    if (section.indices.empty()) {
        TARVO_SET_ERROR(error, "The tessellated mesh has no triangle over its own vertices.");
        return refuse();
    }
    section.hasNormals = false;
    TARVO_LOG_INFO("Tessellated CAD model %s: %d vertices, %d triangles", path.ToString().c_str(),
                   static_cast<int>(section.positions.size() / 3), static_cast<int>(section.indices.size() / 3));
    std::vector<tarvo_renderer::MeshSection> sections;
    sections.push_back(std::move(section));
    return sections;
}

void CadModelAsset::SetMeshSections(std::vector<tarvo_renderer::MeshSection> sections,
                                    tarvo_renderer::ResourceManager& resources) {
    if (_renderModel != nullptr) {
        // The old model goes first, because the new one is loaded under this asset's path. Its
        // path is read before the unload, and the pointer is cleared at once, so an empty list
        // leaves no pointer to an unloaded model.
        resources.UnloadResource(_renderModel->GetPath());
        _renderModel = nullptr;
    }
    _meshSections = std::move(sections);
    // Comes before the early return, since an emptied asset must also lose the picture of its old
    // geometry.
    InvalidateThumbnail();
    if (_meshSections.empty()) {
        return;
    }
    // The asset keeps its own list; the resource manager gets a copy.
    _renderModel = resources.LoadModelFromMeshSections(GetPath(), _meshSections, tarvo_renderer::RenderModelFormat::Cad);
}

std::unique_ptr<tarvo_renderer::SceneObject> CadModelAsset::CreateInstance() const {
    return _renderModel != nullptr ? _renderModel->GetInstance() : nullptr;
}

// The scene ignores a null object (no render model, or no instance left).
void CadModelAsset::StageThumbnail(tarvo_renderer::Scene& scene) { scene.AddSceneObject(CreateInstance()); }

// _meshSections is kept: the geometry can still be read, but instances and thumbnails need another
// SetMeshSections call.
void CadModelAsset::UnloadResources(tarvo_renderer::ResourceManager& resources) {
    if (_renderModel != nullptr) {
        resources.UnloadResource(_renderModel->GetPath());
        _renderModel = nullptr;
    }
}

void CadModelAsset::RewritePath(const tarvo::Path& from, const tarvo::Path& to,
                                tarvo_renderer::ResourceManager& resources) {
    // Without a render model this asset has registered nothing under its path, so there is nothing
    // to rename.
    if (_renderModel != nullptr) {
        resources.RewriteResourcePath(from, to);
    }
}

} // namespace ordwin::studio
