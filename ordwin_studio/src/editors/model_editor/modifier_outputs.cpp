// Files written from the modifier stack: "Save" writes a stage's cached output where the user
// chooses, "Export" and "Build/Export All" bring the stages up to date through the cascade and
// let the export modifiers write their files.

#include <cctype>
#include <filesystem>

#include "app/app.h"
#include "app/file_dialog.h"
#include "assets/asset_discovery.h"
#include "editors/model_editor/model_editor.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/obj_io.h"
#include "ui/asset_browser.h"

namespace ordwin::studio {

// Tells the caller through obj which writer to use. The comparison ignores case, so "part.OBJ"
// counts as OBJ. Any other ending is kept and extended, not replaced: "part.stl" becomes
// "part.stl.glb" with obj false.
std::string ResolveMeshSavePath(const std::string& chosen, bool& obj) {
    obj = EndsWithNoCase(chosen, ".obj");
    if (obj || EndsWithNoCase(chosen, ".glb") || EndsWithNoCase(chosen, ".gltf")) {
        return chosen;
    }
    return chosen + ".glb";
}

std::string ModelEditor::DefaultModifierOutputPath(size_t index, const std::string& extension) const {
    std::string kept;
    if (index < _modifiers.size()) {
        for (const char c : _modifiers[index]->name) {
            // Keeps only ASCII letters and digits, so spaces and path separators in a modifier's
            // name cannot end up in the file name. "Fill holes (2)" becomes "Fillholes2".
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                kept.push_back(c);
            }
        }
    }
    // Reached for an index outside the stack and for a name with no usable character.
    if (kept.empty()) {
        kept = "Modifier";
    }
    // The index keeps modifiers of the same name apart: "Fillholes2" at index 3 with ".glb" gives
    // "_Fillholes2_3.glb".
    const std::string suffix = "_" + kept + "_" + std::to_string(index) + extension;
    const std::string primary = PrimaryModelPath();
    if (!primary.empty()) {
        return GetIntermediateFilePath(tarvo::Path(primary), !_openedOnItsOwn, suffix).ToString();
    }
    std::error_code error;
    // Without a primary model the file goes to the working directory. If that cannot be read, the
    // path is empty and the result is a bare relative file name.
    const std::filesystem::path here = std::filesystem::current_path(error);
    return (here / ("model" + suffix)).string();
}

void ModelEditor::SaveModifierOutput(size_t index) {
    if (index >= _modifiers.size()) {
        return;
    }
    // A copy, because the stage may be rebuilt while the dialog is open or the file is being
    // written; what gets saved is the output as it was when Save was pressed.
    std::vector<tarvo_renderer::MeshSection> sections = _modifiers[index]->stageBuffer.sections;
    if (sections.empty()) {
        TARVO_LOG_WARNING("Save: modifier has no output to save.\n");
        return;
    }
    const std::string proposed = DefaultModifierOutputPath(index, ".glb");
    {
        tarvo::ScopedError error(tarvo::LogChannel::Warning);
        ordwin::robotics::EnsureDirectoriesCreated(proposed, error.error);
    }
    // The callbacks and the task are copied as they are passed along; the shared pointer lets them
    // all refer to one mesh instead of duplicating it.
    auto held = std::make_shared<std::vector<tarvo_renderer::MeshSection>>(std::move(sections));
    const auto chosen = [this, held](const tarvo::Path& answer) {
        // An empty answer ends the save with nothing written.
        if (answer.IsEmpty()) {
            return;
        }
        bool obj = false;
        const std::string path = ResolveMeshSavePath(answer.ToString(), obj);
        std::vector<AsyncTask> tasks;
        // The task captures only values and the shared mesh, not the editor. The completion does
        // use the editor, which is why it goes through GuardCompletion.
        tasks.push_back({"Save " + path, [path, held, obj](const AsyncCancelToken&) {
                             const bool written = obj ? tarvo_renderer::WriteObjToFile(path.c_str(), *held)
                                                      : tarvo_renderer::WriteGlbToFile(path.c_str(), *held);
                             if (!written) {
                                 TARVO_LOG_ERROR("Failed to write mesh file: %s\n", path.c_str());
                             }
                             return written;
                         }});
        const bool started =
            _studio->BeginAsyncTasks("Saving Mesh", std::move(tasks), GuardCompletion([this](bool allSucceeded) {
                                         if (!allSucceeded) {
                                             TARVO_LOG_WARNING("Mesh save failed (see log for details).\n");
                                             return;
                                         }
                                         if (AssetBrowser* browser = _studio->GetAssetBrowser()) {
                                             browser->RequestRescan();
                                         }
                                     }),
                                     false);
        // The chosen path is not kept for later, so the user has to save again once the other task
        // is done.
        if (!started) {
            TARVO_LOG_WARNING("Save not started: another async task is already running.\n");
        }
    };
    // The dialog answers in a later frame; its answer only counts while this editor lives.
    _studio->GetFileDialog().OpenFile("Save Modifier Output", {"*.glb", "*.obj"}, "Mesh (*.glb, *.obj)", true,
                                      tarvo::Path(proposed),
                                      [alive = std::weak_ptr<int>(_aliveToken), chosen](const tarvo::Path& answer) {
                                          // Must be checked before chosen runs, since that uses
                                          // the editor. The token is held weakly because a shared
                                          // pointer in the waiting callback would keep it from
                                          // ever expiring.
                                          if (!alive.expired()) {
                                              chosen(answer);
                                          }
                                      });
}

void ModelEditor::ExportModifier(size_t index) {
    if (index >= _modifiers.size()) {
        return;
    }
    const std::vector<size_t> chain = CollectUpstreamChain(index);
    if (chain.empty()) {
        TARVO_LOG_WARNING("Export: '%s' has no source upstream to build from.\n", _modifiers[index]->name.c_str());
        return;
    }
    UpdateDefaultOutputPaths();
    // The second argument holds positions within the chain, not modifier indices: for a chain of
    // 0, 2, 5 it is 2, the last entry, so only that one is marked for export.
    PlanGenerationCascade(chain, {chain.size() - 1});
}

std::vector<size_t> ModelEditor::CollectBuildAllChain() const {
    std::vector<size_t> chain;
    for (size_t i = 0; i < _modifiers.size(); ++i) {
        const MeshProcessingModifier& modifier = *_modifiers[i];
        // Skips everything before the first enabled source; after that, each enabled modifier
        // joins, later sources included. A disabled source, an enabled filter, an enabled source
        // and an enabled export give the chain 2, 3.
        if (!modifier.enabled || (chain.empty() && modifier.category != ModifierCategory::Source)) {
            continue;
        }
        chain.push_back(i);
    }
    return chain;
}

void ModelEditor::BuildExportAll() {
    const std::vector<size_t> chain = CollectBuildAllChain();
    if (chain.empty()) {
        TARVO_LOG_WARNING("Build/Export All: no enabled source to build from.\n");
        return;
    }
    UpdateDefaultOutputPaths();
    std::vector<size_t> exportPositions;
    for (size_t k = 0; k < chain.size(); ++k) {
        const MeshProcessingMethod* method = _modifiers[chain[k]]->GetSelectedMethod();
        // An export without an output path stays in the chain but is not marked for writing. With
        // no marked position the cascade is still planned.
        if (method != nullptr && method->IsExport() && !method->GetOutputPath().empty()) {
            exportPositions.push_back(k);
        }
    }
    // Has to follow UpdateDefaultOutputPaths, which can change the paths being compared. The
    // result is indexed by modifier, not by chain position, hence the lookup through chain[k]. A
    // conflict only logs a warning and the exports go ahead.
    const std::vector<bool> conflicts = FindOutputPathConflicts();
    for (const size_t k : exportPositions) {
        if (conflicts[chain[k]]) {
            TARVO_LOG_WARNING("Build/Export All: '%s' shares its output path with another export; one will overwrite "
                              "the other. Turn off Auto on one of them to give it its own path.\n",
                              _modifiers[chain[k]]->name.c_str());
        }
    }
    PlanGenerationCascade(chain, exportPositions);
}

} // namespace ordwin::studio
