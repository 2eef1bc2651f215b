// Reference models: extra models shown beside the family for context, each a card in the
// "Model Viewer", saved in the pipeline file and following its file on disk.

#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/cad_model_asset.h"
#include "assets/render_model_asset.h"
#include "assets/tarvo_model_asset.h"
#include "editors/model_editor/model_editor.h"
#include "editors/model_editor/model_statistics.h"
#include "editors/model_editor/stage_visualization.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "rendering/viewport.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"
#include "tarvo_renderer/scene/scene.h"
#include "ui/asset_tiles.h"
#include "ui/icons.h"
#include "ui/rotation_inputs.h"
#include "ui/studio_widgets.h"
#include "ui/units.h"

namespace ordwin::studio {

namespace {

constexpr const char* kTrashGlyph = icons::kTrash;
// This array and the names below are read with the same index, and their order is also that of the
// "Type" combo, so an entry must be added to both at the same place.
constexpr AssetKind kReferenceTypes[] = {AssetKind::CadModel, AssetKind::RenderModel, AssetKind::TarvoModel};
constexpr const char* kReferenceTypeNames[] = {"CAD Model", "Render Model", "Collision Model"};

int ReferenceTypeIndex(AssetKind type) {
    for (int i = 0; i < 3; ++i) {
        if (kReferenceTypes[i] == type) {
            return i;
        }
    }
    // An asset kind that is not offered here is shown as index 1, "Render Model".
    return 1;
}

std::string ReferenceLabel(const ReferenceModel& reference) {
    return reference.path.empty() ? std::string("Reference Model") : tarvo::Path(reference.path).GetFilename();
}

} // namespace

// The pointer leads into the vector and holds only until a model is added, removed or moved. Code
// that runs later must keep the id and search again, as the tessellation callback does.
ReferenceModel* ModelEditor::FindReferenceModel(uint64_t id) {
    const auto found = std::find_if(_referenceModels.begin(), _referenceModels.end(),
                                    [id](const ReferenceModel& reference) { return reference.id == id; });
    return found != _referenceModels.end() ? &*found : nullptr;
}

// Adds a card with no file yet, at the top or the bottom, and saves. The returned reference is
// good only until the list changes again.
ReferenceModel& ModelEditor::AddReferenceModel(bool atTop) {
    ReferenceModel reference;
    reference.id = _nextReferenceModelId++;
    const auto at = atTop ? _referenceModels.begin() : _referenceModels.end();
    // The id is read before the model is moved into the vector and is then used to find the stored
    // element at either end.
    const uint64_t id = reference.id;
    _referenceModels.insert(at, std::move(reference));
    SaveProcessingPipeline();
    return *FindReferenceModel(id);
}

void ModelEditor::RemoveReferenceModel(size_t index) {
    if (index >= _referenceModels.size()) {
        return;
    }
    // Erasing the entry would only drop its pointers to the scene objects, so the objects are
    // destroyed first.
    DestroyObject(_referenceModels[index].surfaceObject);
    DestroyObject(_referenceModels[index].wireframeObject);
    _referenceModels.erase(_referenceModels.begin() + static_cast<std::ptrdiff_t>(index));
    if (AssetManager* manager = Manager()) {
        manager->RegisterReferencer(this);
    }
    SaveProcessingPipeline();
}

// An index outside the list is ignored, where MoveModifier would clamp it. With A B C D, moving 0
// to 2 gives B C A D, and moving 3 to 1 gives A D B C.
void ModelEditor::MoveReferenceModel(size_t from, size_t to) {
    if (from >= _referenceModels.size() || to >= _referenceModels.size() || from == to) {
        return;
    }
    const auto first = _referenceModels.begin();
    if (from < to) {
        std::rotate(first + static_cast<std::ptrdiff_t>(from), first + static_cast<std::ptrdiff_t>(from) + 1,
                    first + static_cast<std::ptrdiff_t>(to) + 1);
    } else {
        std::rotate(first + static_cast<std::ptrdiff_t>(to), first + static_cast<std::ptrdiff_t>(from),
                    first + static_cast<std::ptrdiff_t>(from) + 1);
    }
    SaveProcessingPipeline();
}

// Writes the pipeline at most once for a whole series of edits. While a widget is held, the
// request stays set; the first call with no active item clears it and saves. The modifier stack
// and the reference section share the flag, so either one may write what the other asked for.
void ModelEditor::FlushRequestedPipelineSave() {
    if (_pipelineSaveRequested && !ImGui::IsAnyItemActive()) {
        _pipelineSaveRequested = false;
        SaveProcessingPipeline();
    }
}

// Loads the model's file again from nothing. Old objects, geometry and statistics are cleared
// before any check, so an empty, refused or unreadable path leaves an empty model instead of the
// previous file's shape. With assignColor false the present colour is kept.
void ModelEditor::ReloadReferenceModel(ReferenceModel& reference, bool assignColor) {
    DestroyObject(reference.surfaceObject);
    DestroyObject(reference.wireframeObject);
    reference.sourceSections.clear();
    reference.sections.clear();
    reference.stats.Reset();
    reference.cadTessellationPending = false;
    // Recorded before the checks and the load, so a file that is refused or fails to load has its
    // time stored as well.
    reference.fileWriteTime = GetFileWriteTime(reference.path);
    if (reference.path.empty()) {
        return;
    }
    // The path is kept on the card, but nothing is loaded or shown for it.
    if (!GetPipelinePlaces().Contains(reference.path)) {
        TARVO_LOG_ERROR("Reference model refused: '%s' lies outside the workspace roots and the pipeline's folder.",
                        reference.path.c_str());
        return;
    }
    AssetManager* manager = Manager();
    const tarvo::Path path(reference.path);
    Asset* asset = manager != nullptr ? manager->LoadAsset(path) : nullptr;
    if (assignColor) {
        // The colour is derived from the path, so picking a file replaces a colour that was set by
        // hand.
        reference.color = ColorFromTexts(reference.path, "");
    }
    switch (reference.type) {
    case AssetKind::CadModel:
        // An .stl file already consists of triangles and is read here directly. Other CAD files
        // need the tessellation task, so the function leaves early, and
        // RegenerateReferenceCadModel's completion applies the transform later.
        if (!EndsWithNoCase(reference.path, ".stl")) {
            // The next frame without a running batch tessellates it.
            reference.cadTessellationPending = true;
            return;
        }
        reference.sourceSections = ReadRenderModelSections(reference.path);
        if (auto* cad = dynamic_cast<CadModelAsset*>(asset)) {
            cad->SetMeshSections(reference.sourceSections, *_studio->GetResourceManager());
        }
        break;
    case AssetKind::TarvoModel:
        // If the asset is of another type or no geometry can be built, the source sections stay
        // empty and the statistics below describe an empty mesh.
        if (auto* tarvo = dynamic_cast<TarvoModelAsset*>(asset)) {
            tarvo_renderer::MeshSection section;
            if (tarvo_renderer::BuildTarvoModelGeometry(tarvo->GetModelData(), &_studio->GetPhysicsToRenderConverter(),
                                                        section.positions, section.normals, section.indices)) {
                section.hasNormals = !section.normals.empty();
                reference.sourceSections.push_back(std::move(section));
            }
        }
        break;
    case AssetKind::RenderModel:
        reference.sourceSections = ReadRenderModelSections(reference.path);
        break;
    default:
        break;
    }
    ApplyReferenceTransform(reference);
}

// Derives everything shown from the untouched source sections: transformed copy, statistics, scene
// objects. Starting from the source each time keeps edits from adding up; a scale set to 2 and
// then to 3 gives 3, not 6. It must run after a change of scale, rotation or translation.
void ModelEditor::ApplyReferenceTransform(ReferenceModel& reference) {
    reference.sections = reference.sourceSections;
    TransformSections(reference.sections, reference.scale, reference.rotation, reference.translation);
    reference.stats.meshText = FormatMeshStatistics(reference.sections);
    SetFileSizeStatistics(reference.stats, reference.path);
    // Cleared first, because the type may have changed since the last call and only a collision
    // model with a grid sets it again.
    reference.stats.hasSdfGrid = false;
    if (reference.type == AssetKind::TarvoModel) {
        const auto* tarvo = Manager() != nullptr && !reference.path.empty()
                                ? dynamic_cast<TarvoModelAsset*>(Manager()->FindAsset(tarvo::Path(reference.path), true))
                                : nullptr;
        if (tarvo != nullptr && tarvo->GetModelData().sdf.has_value()) {
            const auto& dims = tarvo->GetModelData().sdf->dims;
            reference.stats.sdfGridSize = tarvo::NdArray<int32_t, 3>{{dims[0], dims[1], dims[2]}};
            reference.stats.hasSdfGrid = true;
        }
    }
    // Has to follow the lines above, as it puts the finished text together from the fields they
    // fill.
    ComposeStatisticsText(reference.stats);
    RebuildReferenceSceneObjects(reference);
}

// Replaces both scene objects. The wireframe always comes from the transformed sections; the
// surface comes either from them or, for a render model with its own look, from an instance of the
// asset. Without a viewport the old objects are removed and none are built.
void ModelEditor::RebuildReferenceSceneObjects(ReferenceModel& reference) {
    DestroyObject(reference.surfaceObject);
    DestroyObject(reference.wireframeObject);
    if (!_viewport) {
        return;
    }
    reference.wireframeObject = BuildWireframeObject(reference.sections, reference.color, reference.showWireframe);
    // A plain colour or transparency needs a surface built from the sections. A render model at
    // opacity 1.0 without the override skips this and keeps its own materials; at 0.5 it is drawn
    // here in the reference's colour.
    if (reference.type != AssetKind::RenderModel || reference.overrideColor || reference.opacity < 1.0f) {
        reference.surfaceObject = BuildSurfaceObject(reference.sections, reference.color, reference.opacity,
                                                     reference.showSurface, true);
        return;
    }
    auto* render = Manager() != nullptr
                       ? dynamic_cast<RenderModelAsset*>(Manager()->FindAsset(tarvo::Path(reference.path), true))
                       : nullptr;
    // Without the loaded asset there is only the wireframe.
    if (render == nullptr) {
        return;
    }
    std::unique_ptr<tarvo_renderer::SceneObject> instance = render->CreateSceneObject();
    if (instance == nullptr) {
        return;
    }
    reference.surfaceObject = _viewport->GetScene()->AddSceneObject(std::move(instance));
    if (reference.surfaceObject != nullptr) {
        // Built from the file, not from the sections: the object carries the transform.
        reference.surfaceObject->SetLocalTransform(
            reference.rotation, {reference.translation[0], reference.translation[1], reference.translation[2]},
            {reference.scale[0], reference.scale[1], reference.scale[2]}, nullptr);
        SetObjectVisible(reference.surfaceObject, reference.showSurface);
    }
}

// Tessellates the CAD file in a background task and finishes in the completion callback. The task
// and the callback share the holder, which keeps the sections alive however long the task takes.
void ModelEditor::RegenerateReferenceCadModel(ReferenceModel& reference) {
    if (reference.path.empty()) {
        return;
    }
    auto holder = std::make_shared<std::vector<tarvo_renderer::MeshSection>>();
    std::vector<AsyncTask> tasks;
    tasks.push_back(MakeCadTessellationTask(tarvo::Path(reference.path), holder));
    // The callback keeps the id and not the reference, because the list may be reordered or
    // shortened while the task runs, which would leave a reference pointing at the wrong element
    // or at none.
    const uint64_t id = reference.id;
    const bool started = _studio->BeginAsyncTasks(
        "Tessellating CAD Reference Model", std::move(tasks), GuardCompletion([this, holder, id](bool allSucceeded) {
            if (!allSucceeded) {
                TARVO_LOG_WARNING("CAD reference tessellation produced no geometry.\n");
                return;
            }
            ReferenceModel* target = FindReferenceModel(id);
            // The model was removed in the meantime, so the result is dropped.
            if (target == nullptr) {
                return;
            }
            if (auto* cad = Manager() != nullptr ? dynamic_cast<CadModelAsset*>(
                                                       Manager()->FindAsset(tarvo::Path(target->path), true))
                                                 : nullptr) {
                // Must come before the move below, which empties the holder.
                cad->SetMeshSections(*holder, *_studio->GetResourceManager());
            }
            target->sourceSections = std::move(*holder);
            ApplyReferenceTransform(*target);
        }),
        false);
    if (!started) {
        TARVO_LOG_WARNING("CAD reference tessellation not started: another async task is already running.\n");
    }
}

// Draws one card and applies its edits. The removal is only reported through removeIndex, since r
// refers into the list and would dangle if the entry were erased here.
void ModelEditor::ShowReferenceCard(size_t index, int& removeIndex) {
    ReferenceModel& r = _referenceModels[index];
    AssetManager* manager = Manager();
    ImGui::TextUnformatted(ReferenceLabel(r).c_str());
    ImGui::SameLine();
    ImGui::SetNextItemWidth(160.0f);
    int typeIndex = ReferenceTypeIndex(r.type);
    bool fileChanged = false;
    if (ImGui::Combo("Type", &typeIndex, kReferenceTypeNames, 3)) {
        r.type = kReferenceTypes[typeIndex];
        // The same path has to be read in a different way for the new type, so a change of type
        // counts as a change of file.
        fileChanged = true;
    }
    const std::string remove = std::string(kTrashGlyph) + "##removeReferenceModel";
    const float width = ImGui::CalcTextSize(kTrashGlyph).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    // At the right end, or just after a long title. Cursor positions, not SameLine offsets: the
    // card is a group, whose offsets start at its own left edge.
    ImGui::SameLine();
    const float rightEnd = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - width;
    // With the cursor at 300, 200 available and a button 30 wide, the button goes to 470. When a
    // long title leaves only 10, the right end would be 280, so it stays at 300 and does not
    // overlap the title.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), rightEnd));
    if (ImGui::Button(remove.c_str())) {
        removeIndex = static_cast<int>(index);
    }
    HelpTooltip("Remove this reference model.");
    // The |= evaluates the picker even when the type has just changed; a short-circuiting || would
    // leave it out for that frame.
    fileChanged |= ShowAssetSlotPicker("##refslot", &r.path, manager, _studio, r.type, true, true);
    if (fileChanged) {
        ReloadReferenceModel(r, true);
        if (manager != nullptr) {
            manager->RegisterReferencer(this);
        }
        SaveProcessingPipeline();
    }
    // Colour, transform and visibility have no use before a file is chosen.
    if (r.path.empty()) {
        return;
    }
    if (ImGui::ColorEdit3("Color", r.color.data(), ImGuiColorEditFlags_NoInputs)) {
        RebuildReferenceSceneObjects(r);
        // The colour picker reports a change on many frames of a drag, so the view is rebuilt at
        // once but the save waits for the release. The checkbox below changes once per click and
        // saves directly.
        _pipelineSaveRequested = true;
    }
    if (r.type == AssetKind::RenderModel) {
        ImGui::SameLine();
        if (ImGui::Checkbox("Override with color", &r.overrideColor)) {
            RebuildReferenceSceneObjects(r);
            SaveProcessingPipeline();
        }
    }
    SeparatorText("Transform");
    bool placed = DragFloat3InUnits("Scale", r.scale.data(), "%.4f", 0, 0.01f, 0.0f, 0.0f, 1.0f);
    placed |= TransformInput("Transform", &r.rotation, &r.translation);
    if (placed) {
        // Rebuilds geometry and statistics on every changed frame, so the view follows the drag.
        ApplyReferenceTransform(r);
        _pipelineSaveRequested = true;
    }
    ShowStageVisualizationControls(
        "refViz", {&r.showSurface, &r.showWireframe, &r.showStats, &r.opacity, &r.stats.displayText,
                   _studio->GetFont("Roboto Mono"),
                   [this, &r] {
                       SetObjectVisible(r.surfaceObject, r.showSurface);
                       SaveProcessingPipeline();
                   },
                   [this, &r] {
                       SetObjectVisible(r.wireframeObject, r.showWireframe);
                       SaveProcessingPipeline();
                   },
                   [this, &r] {
                       // Opacity needs a rebuild rather than a new material: for a render model,
                       // falling below 1.0 switches the surface from the asset's own look to one
                       // built from the sections.
                       RebuildReferenceSceneObjects(r);
                       _pipelineSaveRequested = true;
                   }});
    if (r.cadTessellationPending) {
        ImGui::TextDisabled("Tessellating CAD reference...");
    }
}

// Draws the list of cards and the two add buttons. The top button acts before the list is set up,
// so its new card is already counted this frame; the bottom one comes after it, so its card
// appears on the next.
void ModelEditor::ShowReferenceModelsSection() {
    if (!ImGui::CollapsingHeader("Additional Reference Models", ImGuiTreeNodeFlags_DefaultOpen)) {
        return;
    }
    ImGui::PushID("ReferenceModels");
    ImGui::TextDisabled("Viewer-only context. Not used by the processing modifiers.");
    if (ImGui::Button("Add Reference Model##top")) {
        AddReferenceModel(true);
    }
    int removeIndex = -1;
    // The modifier stack's list: cards are dragged by their handle, every position allowed, and a
    // drop is written at once.
    ReorderableList list;
    list.count = _referenceModels.size();
    list.itemId = [this](size_t i) { return _referenceModels[i].id; };
    list.rowColor = [](size_t, bool dragging) {
        return ImGui::ColorConvertFloat4ToU32(dragging ? ImVec4(0.13f, 0.13f, 0.15f, 1.0f)
                                                       : ImVec4(0.24f, 0.24f, 0.28f, 1.0f));
    };
    list.itemLabel = [this](size_t i) { return ReferenceLabel(_referenceModels[i]); };
    list.drawItem = [&](size_t i) { ShowReferenceCard(i, removeIndex); };
    list.moveItem = [this](size_t from, size_t to) { MoveReferenceModel(from, to); };
    ShowReorderableList(_referenceDragState, list);
    // An empty list shows only the upper button, as the two would otherwise stand right below each
    // other.
    if (!_referenceModels.empty() && ImGui::Button("Add Reference Model##bottom")) {
        AddReferenceModel(false);
    }
    // Carried out after the list, whose callbacks index into _referenceModels while it is drawn.
    if (removeIndex >= 0) {
        RemoveReferenceModel(static_cast<size_t>(removeIndex));
    }
    FlushRequestedPipelineSave();
    ImGui::PopID();
}

} // namespace ordwin::studio
