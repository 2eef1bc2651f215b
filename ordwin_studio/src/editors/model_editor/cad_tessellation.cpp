// The CAD model as the viewer shows it: an STL read at once, a STEP file tessellated by the mesh
// helper in a one-task batch with fixed tolerances (independent of the stack's CAD source).

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/cad_model_asset.h"
#include "editors/model_editor/model_editor.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "rendering/viewport.h"
#include "tarvo_core/utils/log.h"

namespace ordwin::studio {

namespace {

constexpr CadTessellationParams kViewerTessellation{0.05, 0.25};

using SectionsHolder = std::shared_ptr<std::vector<tarvo_renderer::MeshSection>>;

} // namespace

// The batch task shared by the editor's CAD model and its CAD references: it touches only its
// copies and the holder.
AsyncTask MakeCadTessellationTask(const tarvo::Path& path, SectionsHolder holder) {
    return {"Tessellate " + path.GetFilename(), [path, holder](const AsyncCancelToken&) {
                tarvo::ScopedError error(tarvo::LogChannel::Error);
                *holder = CadModelAsset::TessellateCadModel(path, kViewerTessellation, error.error);
                return error.error.IsOK() && !holder->empty();
            }};
}

void ModelEditor::RegenerateCadModel() {
    if (_cadModelAsset == nullptr) {
        TARVO_LOG_WARNING("CAD tessellation skipped: no CAD model is slotted.\n");
        return;
    }
    const tarvo::Path path = _cadModelAsset->GetPath();
    const auto install = [this](std::vector<tarvo_renderer::MeshSection> sections) {
        _cadModelAsset->SetMeshSections(sections, *_studio->GetResourceManager());
        _cadSourceSections = std::move(sections);
        ApplyCadTransform();
        if (_renderModelPath.empty() && _tarvoModelPath.empty() && _viewport) {
            _viewport->FocusCameraOnAll(std::nullopt);
        }
    };
    if (EndsWithNoCase(path.ToString(), ".stl")) {
        std::vector<tarvo_renderer::MeshSection> sections = ReadRenderModelSections(path.ToString());
        if (sections.empty()) {
            TARVO_LOG_WARNING("CAD STL read produced no geometry; viewport left empty.\n");
            return;
        }
        install(std::move(sections));
        return;
    }
    TARVO_LOG_INFO("Requesting CAD tessellation: %s (linear=%.4f, angular=%.4f)\n", path.ToString().c_str(),
                   kViewerTessellation.linearDeflection, kViewerTessellation.angularDeflection);
    auto holder = std::make_shared<std::vector<tarvo_renderer::MeshSection>>();
    std::vector<AsyncTask> tasks;
    tasks.push_back(MakeCadTessellationTask(path, holder));
    const bool started = _studio->BeginAsyncTasks(
        "Tessellating CAD Model", std::move(tasks), GuardCompletion([this, holder, install](bool allSucceeded) {
            if (allSucceeded && _cadModelAsset != nullptr) {
                install(std::move(*holder));
                return;
            }
            TARVO_LOG_WARNING("CAD tessellation produced no geometry; viewport left empty.\n");
        }),
        false);
    if (!started) {
        TARVO_LOG_WARNING("CAD tessellation not started: another async task is already running.\n");
    }
}

} // namespace ordwin::studio
