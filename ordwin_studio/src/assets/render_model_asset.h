#pragma once

#include <memory>
#include <string>
#include <vector>

#include "assets/asset.h"

namespace tarvo_renderer {
class RenderModel;
class ResourceManager;
class SceneObject;
} // namespace tarvo_renderer

namespace ordwin::studio {

// The asset of a visual model file (".glb", ".gltf", ".dae", ".obj"): a thin handle on the render
// model that the renderer's resource manager loaded and owns. It hands out instances of it,
// shows it in thumbnails and forwards unloading and moves to the resource manager. It opens in the
// model editor.
class RenderModelAsset : public Asset {
public:
    // Null, after the Error "Failed to create RenderModelAsset because RenderModel could not be
    // loaded.", when the resource manager cannot load the file.
    static std::unique_ptr<RenderModelAsset> Create(std::string name, const tarvo::Path& path, AssetManager* manager,
                                                    tarvo_renderer::ResourceManager* resources);

    // A new instance of the model, owned by the caller; null when the model has no instance left.
    std::unique_ptr<tarvo_renderer::SceneObject> CreateSceneObject() const;
    tarvo_renderer::RenderModel* GetRenderModel() const { return _model; }
    // "Render Model Instances: %d / %d": instances in use and the model's limit.
    std::vector<std::string> GetDetailLines() const;

    // A model editor tab with the asset in its slot.
    std::unique_ptr<AssetEditor> CreateEditor(OrdwinStudio& studio) override;
    bool SupportsThumbnail() const override { return true; }
    void StageThumbnail(tarvo_renderer::Scene& scene) override;
    void ShowDetails() override;
    void UnloadResources(tarvo_renderer::ResourceManager& resources) override;
    void RewritePath(const tarvo::Path& from, const tarvo::Path& to, tarvo_renderer::ResourceManager& resources) override;

private:
    RenderModelAsset(std::string name, tarvo::Path path, AssetManager* manager)
        : Asset(std::move(name), std::move(path), AssetKind::RenderModel, manager) {}

    tarvo_renderer::RenderModel* _model = nullptr;
};

// Draws each line as plain text in the current UI window.
void ShowDetailLines(const std::vector<std::string>& lines);

} // namespace ordwin::studio
