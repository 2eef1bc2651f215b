#pragma once

#include <memory>
#include <string>
#include <vector>

#include "assets/asset.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace tarvo_renderer {
class RenderModel;
class ResourceManager;
class SceneObject;
} // namespace tarvo_renderer

namespace ordwin::studio {

// The two settings of a STEP tessellation as the mesh helper takes them: the largest chord
// deviation from the true surface (millimetres) and the largest angle (radians).
struct CadTessellationParams {
    double linearDeflection = 0.1;
    double angularDeflection = 0.5;
};

// The asset of a CAD file (".stp", ".step", ".stl"). CAD geometry is drawn only once tessellated:
// the asset is created empty, the model editor tessellates the file off the UI thread and hands
// the sections over, and the asset turns them into a render model in the renderer's resource
// manager, which gives it its thumbnail. The asset never writes its file. It opens in the model editor.
class CadModelAsset : public Asset {
public:
    // Nothing is read and the resource manager is not used; null (with the Error "Failed to create
    // CadModelAsset because the file does not exist.") when no file is at the path.
    static std::unique_ptr<CadModelAsset> Create(std::string name, const tarvo::Path& path, AssetManager* manager,
                                                 tarvo_renderer::ResourceManager* resources);

    // Tessellates the file through the mesh helper (TessellateStep), which answers in metres: one
    // section on success; on failure an empty list and the Error "Failed to tessellate CAD model:
    // %s" (the helper's reason stays in error). Touches no asset and blocks while the helper runs,
    // so it belongs on a worker thread.
    static std::vector<tarvo_renderer::MeshSection> TessellateCadModel(const tarvo::Path& path,
                                                                       const CadTessellationParams& params,
                                                                       tarvo::Error& error);
    // What TessellateCadModel makes of the helper's answer: refused (error set by the helper, not
    // triangles, no whole triangle, or no triangle naming only vertices it has) with the Error line,
    // else one grey section of the positions and the triangles (a triangle naming a vertex that
    // does not exist is dropped with a Warning) and the Info line "Tessellated CAD model %s: %d
    // vertices, %d triangles".
    static std::vector<tarvo_renderer::MeshSection> SectionsFromTessellation(const tarvo::Path& path,
                                                                             const tarvo::MeshData& mesh,
                                                                             tarvo::Error& error);

    // Replaces the sections and rebuilds the render model from them (none for an empty list).
    void SetMeshSections(std::vector<tarvo_renderer::MeshSection> sections,
                         tarvo_renderer::ResourceManager& resources);
    const std::vector<tarvo_renderer::MeshSection>& GetMeshSections() const { return _meshSections; }
    tarvo_renderer::RenderModel* GetRenderModel() const { return _renderModel; }
    // A new instance of the render model; null without one.
    std::unique_ptr<tarvo_renderer::SceneObject> CreateInstance() const;

    // The file's format as the model editor names it: "STL" for a ".stl" file, else "STEP".
    const char* GetFormatName() const;

    // A model editor tab with the asset in its slot.
    std::unique_ptr<AssetEditor> CreateEditor(OrdwinStudio& studio) override;
    bool SupportsThumbnail() const override { return _renderModel != nullptr; }
    void StageThumbnail(tarvo_renderer::Scene& scene) override;
    void UnloadResources(tarvo_renderer::ResourceManager& resources) override;
    void RewritePath(const tarvo::Path& from, const tarvo::Path& to, tarvo_renderer::ResourceManager& resources) override;

private:
    CadModelAsset(std::string name, tarvo::Path path, AssetManager* manager)
        : Asset(std::move(name), std::move(path), AssetKind::CadModel, manager) {}

    tarvo_renderer::RenderModel* _renderModel = nullptr;
    std::vector<tarvo_renderer::MeshSection> _meshSections;
};

} // namespace ordwin::studio
