/*
 * Wraps a render model that the resource manager loads and releases, holding a bare pointer to it.
 * Create asks the manager for the model by path and gives up without one; instances, thumbnails
 * and detail lines then go through that pointer. UnloadResources hands the model back and clears
 * the pointer, after which no instance can be made. ShowDetailLines is a free function so that
 * other assets can draw their lines the same way.
 */
#include "assets/render_model_asset.h"

#include "editors/model_editor/model_editor.h"

#include <imgui.h>

#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio {

std::unique_ptr<AssetEditor> RenderModelAsset::CreateEditor(OrdwinStudio& studio) {
    return std::make_unique<ModelEditor>(&studio, this);
}

std::unique_ptr<RenderModelAsset> RenderModelAsset::Create(std::string name, const tarvo::Path& path,
                                                           AssetManager* manager,
                                                           tarvo_renderer::ResourceManager* resources) {
    // The constructor is private, which std::make_unique cannot reach.
    std::unique_ptr<RenderModelAsset> asset(new RenderModelAsset(std::move(name), path, manager));
    // A null resource manager ends as a failed load does: the pointer stays null and the new asset
    // is dropped.
    asset->_model = resources != nullptr ? resources->LoadRenderModel(path) : nullptr;
    if (asset->_model == nullptr) {
        TARVO_LOG_ERROR("Failed to create RenderModelAsset because RenderModel could not be loaded.");
        return nullptr;
    }
    return asset;
}

std::unique_ptr<tarvo_renderer::SceneObject> RenderModelAsset::CreateSceneObject() const {
    return _model != nullptr ? _model->GetInstance() : nullptr;
}

std::vector<std::string> RenderModelAsset::GetDetailLines() const {
    // After UnloadResources both figures read 0, shown as "0 / 0".
    const int used = _model != nullptr ? _model->GetInstanceCount() : 0;
    const int limit = _model != nullptr ? _model->GetMaxInstances() : 0;
    return {tarvo::FormatString("Render Model Instances: %d / %d", used, limit)};
}

// The scene ignores a null object (no instance left).
void RenderModelAsset::StageThumbnail(tarvo_renderer::Scene& scene) { scene.AddSceneObject(CreateSceneObject()); }

void RenderModelAsset::ShowDetails() { ShowDetailLines(GetDetailLines()); }

void RenderModelAsset::UnloadResources(tarvo_renderer::ResourceManager& resources) {
    if (_model != nullptr) {
        // The path is read from the model itself, so this has to come before the pointer is
        // cleared.
        resources.UnloadResource(_model->GetPath());
        // The asset is destroyed next; nothing may reach the released model meanwhile.
        _model = nullptr;
    }
}

void RenderModelAsset::RewritePath(const tarvo::Path& from, const tarvo::Path& to,
                                   tarvo_renderer::ResourceManager& resources) {
    resources.RewriteResourcePath(from, to);
}

void ShowDetailLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        // TextUnformatted reads no format, so a '%' in a line is drawn as it stands.
        ImGui::TextUnformatted(line.c_str());
    }
}

} // namespace ordwin::studio
