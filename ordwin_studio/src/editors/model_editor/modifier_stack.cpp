// The "Model Processing" window: the modifier stack as coloured, collapsible, drag-reorderable
// rows, the preset selector and its confirmation, the add menu and "Build/Export All", and the
// stack edits behind them.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/cad_model_asset.h"
#include "editors/model_editor/model_editor.h"
#include "editors/model_editor/stage_visualization.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "meshing/processing_modifiers/processing_presets.h"
#include "meshing/processing_modifiers/processing_serialization.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/scene/scene.h"
#include "ui/icons.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

constexpr const char* kTrashGlyph = icons::kTrash;
// The title doubles as the popup's ImGui ID, so OpenPopup and BeginPopupModal must be given this
// same string; with two different strings the confirmation would never appear.
constexpr const char* kReplaceTitle = "Replace Pipeline";

ImU32 Packed(float r, float g, float b) { return ImGui::ColorConvertFloat4ToU32(ImVec4(r, g, b, 1.0f)); }

// The dim variant serves rows that are disabled or being dragged, so the category stays
// recognisable by hue while the row recedes.
ImU32 RowColor(ModifierCategory category, bool dim) {
    switch (category) {
    case ModifierCategory::Source:
        return dim ? Packed(0.11f, 0.13f, 0.20f) : Packed(0.21f, 0.24f, 0.34f);
    case ModifierCategory::Process:
        return dim ? Packed(0.13f, 0.13f, 0.15f) : Packed(0.24f, 0.24f, 0.28f);
    case ModifierCategory::Export:
        return dim ? Packed(0.20f, 0.15f, 0.11f) : Packed(0.34f, 0.26f, 0.19f);
    }
    // Reached for a category value outside the cases above; it is the same grey as an undimmed
    // Process row.
    return Packed(0.24f, 0.24f, 0.28f);
}

// Over the widget drawn last, also while it is disabled; empty texts show nothing.
void Tooltip(const char* text) {
    if (text == nullptr || text[0] == '\0' || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(45.0f / 255.0f, 55.0f / 255.0f, 72.0f / 255.0f, 230.0f / 255.0f));
    ImGui::BeginTooltip();
    // Wraps at 35 times the font size, so the line length in characters stays about the same when
    // the font is scaled.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    ImGui::PopStyleColor();
}

// What a row's edits change in the saved pipeline.
std::string RowFingerprint(const MeshProcessingModifier& modifier, const ModifierRunContext& ctx) {
    // The last two digits are the enabled and collapsed flags: "|11" is an enabled, collapsed row,
    // "|00" a disabled, open one. ShowMeshModifierStack compares the text from before and after a
    // row is drawn, so state that is missing here does not request a save through that comparison.
    return modifier.GetSettingsKey(ctx) + (modifier.enabled ? "|1" : "|0") + (modifier.collapsed ? "1" : "0");
}

} // namespace

// Inserts a new modifier, then tells every modifier in the stack where the old ones went, because
// modifiers can refer to each other by index. A position past the end appends. Returns false for
// an unknown name and leaves the stack and the saved file as they were.
bool ModelEditor::AddModifier(std::string_view entryName, size_t position) {
    std::unique_ptr<MeshProcessingModifier> modifier = CreateModifier(entryName);
    if (modifier == nullptr) {
        // A string_view need not end in a null character, so its length is passed along with the
        // pointer.
        TARVO_LOG_WARNING("Add modifier: unknown modifier type '%.*s'.\n", static_cast<int>(entryName.size()),
                          entryName.data());
        return false;
    }
    const size_t at = std::min(position, _modifiers.size());
    modifier->id = _nextModifierId++;
    _modifiers.insert(_modifiers.begin() + static_cast<std::ptrdiff_t>(at), std::move(modifier));
    // Maps the old index to the new one, so it has one entry fewer than the grown stack. Inserting
    // at 1 into a stack of three gives {0, 2, 3}: the first stays and the two behind it shift
    // down.
    std::vector<int> newIndexOfOld(_modifiers.size() - 1);
    for (size_t i = 0; i < newIndexOfOld.size(); ++i) {
        newIndexOfOld[i] = static_cast<int>(i < at ? i : i + 1);
    }
    for (auto& each : _modifiers) {
        each->RemapModifierIndices(newIndexOfOld);
    }
    SaveProcessingPipeline();
    return true;
}

// Here "to" is the index the modifier has after the move, not a gap between rows. The order of the
// vector and the indices that modifiers hold to one another must change together, so the mapping
// is worked out from the old order, the vector is rotated, and then the mapping is handed out.
void ModelEditor::MoveModifier(size_t from, size_t to) {
    if (from >= _modifiers.size()) {
        return;
    }
    // Only a Source may be moved to the top, so the others can go no higher than index 1.
    const size_t lowest = _modifiers[from]->category == ModifierCategory::Source ? 0 : 1;
    // In a stack of one, the last index is 0 and the lowest allowed index could be 1. The inner
    // min keeps the lower bound from passing the upper one, which std::clamp does not permit.
    const size_t target = std::clamp(to, std::min(lowest, _modifiers.size() - 1), _modifiers.size() - 1);
    // Checked after the clamp, so a Process row at index 1 that is asked to go to 0 ends up where
    // it was and nothing is saved.
    if (target == from) {
        return;
    }
    const auto first = _modifiers.begin();
    const auto at = [&](size_t i) { return first + static_cast<std::ptrdiff_t>(i); };
    // With four modifiers, moving 3 to 1 gives {0, 2, 3, 1}: the moved one takes the target, those
    // it passes shift by one the other way, and those outside the span keep their index.
    std::vector<int> newIndexOfOld(_modifiers.size());
    for (size_t i = 0; i < _modifiers.size(); ++i) {
        int moved = static_cast<int>(i);
        if (i == from) {
            moved = static_cast<int>(target);
        } else if (from < target && i > from && i <= target) {
            moved = static_cast<int>(i) - 1;
        } else if (target < from && i >= target && i < from) {
            moved = static_cast<int>(i) + 1;
        }
        newIndexOfOld[i] = moved;
    }
    // A rotation shifts the passed rows without copying the modifiers. With A B C D, 1 to 3
    // rotates B, C, D by one into A C D B; 3 to 1 brings D to the front of its span and gives A D
    // B C. The end of the range is exclusive, hence the + 1.
    if (from < target) {
        std::rotate(at(from), at(from + 1), at(target + 1));
    } else {
        std::rotate(at(target), at(from), at(from + 1));
    }
    for (auto& modifier : _modifiers) {
        modifier->RemapModifierIndices(newIndexOfOld);
    }
    SaveProcessingPipeline();
}

// An empty stack has nothing to lose and is replaced at once. Otherwise the path is only
// remembered, and ShowPresetReplacementModal asks first. The popup is not opened here because this
// runs inside the preset combo, whose own ImGui ID scope would give the popup a different ID from
// the one the modal is begun with.
void ModelEditor::ApplyPreset(const std::string& presetPath) {
    if (_modifiers.empty()) {
        ReplaceWithPreset(presetPath);
        return;
    }
    _pendingPresetPath = presetPath;
    _presetModalOpenRequested = true;
}

void ModelEditor::AnswerPresetReplacement(bool replace) {
    // The path is taken out before it is used, so a second answer finds it empty and replaces
    // nothing.
    const std::string path = std::exchange(_pendingPresetPath, {});
    _presetModalOpenRequested = false;
    if (replace && !path.empty()) {
        ReplaceWithPreset(path);
    }
}

// Replaces the whole stack, and the CAD placement if the preset brings one. The preset is loaded
// into a local pipeline first, so a file that fails to load leaves the current stack, its displays
// and the saved pipeline as they are.
void ModelEditor::ReplaceWithPreset(const std::string& presetPath) {
    if (_stageBatchRunning) {
        // The running stages hold the current modifiers.
        return;
    }
    ProcessingPipeline pipeline;
    {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        if (!LoadProcessingPipeline(presetPath, _pipelinePath, pipeline, error.error)) {
            TARVO_LOG_WARNING("Failed to load preset pipeline '%s'.\n", presetPath.c_str());
            return;
        }
    }
    // From here on the old stack is given up. The worker is cancelled and the displays are
    // destroyed while the old modifiers still exist; the move assignment to _modifiers below
    // destroys them along with their buffers.
    _hausdorffWorker->Cancel(nullptr);
    for (auto& modifier : _modifiers) {
        DestroyStageDisplay(modifier->stageBuffer);
        DestroyStageDisplay(modifier->inputBuffer);
    }
    // New ids come from the same counter that AddModifier uses. The reorderable list knows its
    // rows by id, so a new row is not mistaken for one that was just replaced.
    for (auto& modifier : pipeline.modifiers) {
        modifier->id = _nextModifierId++;
    }
    _modifiers = std::move(pipeline.modifiers);
    // A drag in progress would refer to a row that no longer exists.
    _modifierDragState = ReorderDragState{};
    // A preset without editor state keeps the current scale, rotation and translation of the CAD
    // model.
    if (pipeline.editorState) {
        _cadScale = pipeline.editorState->cadScale;
        _cadRotation = pipeline.editorState->cadRotation;
        _cadTranslation = pipeline.editorState->cadTranslation;
        ApplyCadTransform();
    }
    _pipelineLoadFailed = false;
    TARVO_LOG_INFO("Loaded processing pipeline from '%s' (%d modifiers).\n", presetPath.c_str(),
                   static_cast<int>(_modifiers.size()));
    SaveProcessingPipeline();
}

// The source is read from the first modifier, whatever its category and even if it is disabled.
// The result is empty when the stack is empty or when that modifier has no selected method.
std::string ModelEditor::GetStackSourcePath() const {
    if (_modifiers.empty()) {
        return {};
    }
    const MeshProcessingMethod* method = _modifiers.front()->GetSelectedMethod();
    return method != nullptr ? method->GetSourcePath(MakeRunContext()) : std::string();
}

std::string ModelEditor::GetModelFolder() const {
    const std::string primary = PrimaryModelPath();
    return primary.empty() ? std::string() : std::filesystem::path(primary).parent_path().string();
}

// Gathers the asset browser's roots, the pipeline file and the primary model into one object.
// ReloadReferenceModel asks it whether a reference's path may be loaded. Without a studio the list
// of roots is empty, and only the other two count.
PipelinePlaces ModelEditor::GetPipelinePlaces() const {
    std::vector<std::string> roots;
    if (_studio != nullptr) {
        roots = _studio->GetSettings().assetBrowser.rootPaths;
    }
    return PipelinePlaces(roots, GetPipelinePath(), PrimaryModelPath());
}

// Marks export modifiers that would write to the same file. The result is indexed like the stack,
// and every member of a clash is marked: with exports at 2, 4 and 5, where 2 and 5 share a path,
// entries 2 and 5 are true. Disabled modifiers do not take part.
std::vector<bool> ModelEditor::FindOutputPathConflicts() const {
    std::vector<bool> conflicts(_modifiers.size(), false);
    // The stack index is kept beside each path, because a position in this shorter list says
    // nothing about the position in the stack.
    std::vector<std::pair<size_t, std::string>> exports;
    for (size_t i = 0; i < _modifiers.size(); ++i) {
        const MeshProcessingMethod* method = _modifiers[i]->GetSelectedMethod();
        if (_modifiers[i]->enabled && method != nullptr && method->IsExport()) {
            exports.emplace_back(i, method->GetOutputPath());
        }
    }
    for (size_t a = 0; a < exports.size(); ++a) {
        for (size_t b = a + 1; b < exports.size(); ++b) {
            if (IsSamePath(exports[a].second, exports[b].second)) {
                conflicts[exports[a].first] = true;
                conflicts[exports[b].first] = true;
            }
        }
    }
    return conflicts;
}

// Only the selected method of each modifier is updated; a method chosen later gets its default
// path on the next frame that draws the stack.
void ModelEditor::UpdateDefaultOutputPaths() {
    const std::string sourcePath = GetStackSourcePath();
    for (auto& modifier : _modifiers) {
        if (MeshProcessingMethod* method = modifier->GetSelectedMethod()) {
            method->UpdateDefaultOutputPath(sourcePath);
        }
    }
}

void ModelEditor::ShowModelProcessingWindow(bool* open) {
    if (ImGui::Begin("Model Processing", open)) {
        ImGui::PushID("MeshProcessingModifiers");
        if (ImGui::CollapsingHeader("Mesh Processing Modifiers", ImGuiTreeNodeFlags_DefaultOpen)) {
            ShowMeshModifierStack();
        }
        ImGui::PopID();
    }
    // ImGui needs End after every Begin, even when Begin returns false for a collapsed window, so
    // this stays outside the condition.
    ImGui::End();
}

// Called on every frame that draws the stack. The request flag opens the popup once, while the
// pending path stays stored until one of the answers is given.
void ModelEditor::ShowPresetReplacementModal() {
    if (_presetModalOpenRequested) {
        ImGui::OpenPopup(kReplaceTitle);
        _presetModalOpenRequested = false;
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(kReplaceTitle, nullptr,
                                ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                    ImGuiWindowFlags_NoSavedSettings)) {
        return;
    }
    ImGui::TextUnformatted("Replace the current modifier stack with this preset?");
    ImGui::Spacing();
    const bool yes = ImGui::Button("Yes", ImVec2(120.0f, 0.0f));
    ImGui::SameLine();
    // "No" is the default answer: Enter and Escape give it.
    bool no = ImGui::Button("No", ImVec2(120.0f, 0.0f));
    if (ImGui::IsWindowAppearing()) {
        // The offset -1 means the widget submitted just before, here the "No" button. It is set
        // only on the frame the popup appears, so the user can move the focus afterwards.
        ImGui::SetKeyboardFocusHere(-1);
    }
    no |= ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
          ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter)) ||
          ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
    if (yes || no) {
        ImGui::CloseCurrentPopup();
        // "No" wins if both answers arrive in the same frame, so a key press together with a click
        // never discards the stack.
        AnswerPresetReplacement(yes && !no);
    }
    ImGui::EndPopup();
}

// Connects one buffer's display switches to its scene objects. A null suffix uses the modifier's
// plain colour; a text such as " input mesh" gives the input and the output of one modifier
// different colours.
void ModelEditor::ShowStageBufferControls(const char* id, StageBuffer& buffer, const MeshProcessingModifier& modifier,
                                          const char* colorSuffix) {
    const std::string suffix = colorSuffix != nullptr ? colorSuffix : "";
    // The callbacks capture pointers, so they act on the live buffer and modifier; capturing the
    // objects by value would change only a copy.
    StageBuffer* b = &buffer;
    const MeshProcessingModifier* m = &modifier;
    ShowStageVisualizationControls(
        id, {&buffer.showSurface, &buffer.showWireframe, &buffer.showStats, &buffer.opacity,
             &buffer.statistics.displayText, _studio->GetFont("Roboto Mono"),
             [this, b] { SetObjectVisible(b->surfaceObject, b->showSurface); },
             [this, b] { SetObjectVisible(b->wireframeObject, b->showWireframe); },
             [this, b, m, suffix] {
                 // There is no surface object until something has been generated for this buffer.
                 if (b->surfaceObject != nullptr) {
                     // The colour is asked for now: the method or the stack may have changed it.
                     const ModelColor color = suffix.empty() ? ModifierColor(*m) : ModifierColorWithSuffix(*m, suffix);
                     b->surfaceObject->SetMaterial(MakeSurfaceMaterial(color, b->opacity));
                 }
             }});
}

// The size of what the modifier at the index takes in: the last output of the nearest enabled
// modifier above it, as the generation passes it on; 0 while there is none.
static double UpstreamMeshSize(const std::vector<std::unique_ptr<MeshProcessingModifier>>& modifiers, size_t index) {
    // For index 3 with modifier 2 disabled, the search passes over 2 and measures the output of 1.
    // An enabled modifier that has no output yet also ends the search; nothing above it is
    // considered.
    while (index > 0) {
        --index;
        if (modifiers[index]->enabled) {
            return MeanBoundingBoxSide(modifiers[index]->stageBuffer.sections);
        }
    }
    return 0.0;
}

// Draws one row and applies its edits directly to the modifier. Remove, Save and Export are only
// noted in the three index parameters, since the list is still walking the stack at this point;
// the caller acts on them after the list is drawn.
void ModelEditor::ShowModifierRow(size_t index, MethodPanelContext& context, const std::vector<bool>& conflicts,
                                  int& removeIndex, int& saveIndex, int& exportIndex) {
    MeshProcessingModifier& modifier = *_modifiers[index];
    const ImGuiStyle& style = ImGui::GetStyle();
    const bool batchRunning = _studio->IsTaskBatchRunning();

    const std::string number = std::to_string(index);
    const float numberWidth = ImGui::CalcTextSize("00").x;
    // Pads one-digit numbers to the width of two, so the checkboxes line up; a wider number gets
    // no padding instead of a negative one.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, numberWidth - ImGui::CalcTextSize(number.c_str()).x));
    ImGui::TextUnformatted(number.c_str());
    ImGui::SameLine();
    ImGui::Checkbox("##enabled", &modifier.enabled);
    Tooltip("When unchecked this modifier is skipped (passthrough).");
    ImGui::SameLine();

    const float removeWidth = ImGui::CalcTextSize(kTrashGlyph).x + 2.0f * style.FramePadding.x;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float workRight = window->WorkRect.Max.x;
    // The header stops short of the remove button.
    window->WorkRect.Max.x = std::max(window->DC.CursorPos.x + 1.0f, workRight - removeWidth - style.ItemSpacing.x);
    if (!modifier.enabled) {
        ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
    }
    // The modifier's own flag decides whether the row is open, not the state ImGui remembers, so a
    // loaded pipeline shows its rows as they were saved. A click on the header is written back to
    // the flag below.
    ImGui::SetNextItemOpen(!modifier.collapsed, ImGuiCond_Always);
    // ImGui takes the ID only from "###" onwards, so the header stays the same widget when the
    // display name changes.
    const std::string header = modifier.GetDisplayName() + "###header";
    const bool open = ImGui::CollapsingHeader(header.c_str());
    if (!modifier.enabled) {
        ImGui::PopStyleColor();
    }
    window->WorkRect.Max.x = workRight;
    modifier.collapsed = !open;
    ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - removeWidth));
    const std::string remove = std::string(kTrashGlyph) + "##remove";
    if (ImGui::Button(remove.c_str())) {
        removeIndex = static_cast<int>(index);
    }
    Tooltip("Remove this modifier.");
    if (!open) {
        return;
    }

    ImGui::BeginDisabled(!modifier.enabled);
    // One context serves all rows, so the fields that depend on the row must be set again before
    // ShowProperties reads them.
    context.modifierIndex = index;
    context.inputMeshSize = UpstreamMeshSize(_modifiers, index);
    context.outputPathConflict = index < conflicts.size() && conflicts[index];
    // With a single method there is nothing to choose, and the combo is left out.
    if (modifier.methods.size() >= 2) {
        MeshProcessingMethod* selected = modifier.GetSelectedMethod();
        const char* preview = selected != nullptr ? selected->GetName() : "";
        if (ImGui::BeginCombo("Method", preview)) {
            for (size_t j = 0; j < modifier.methods.size(); ++j) {
                const bool isSelected = static_cast<int32_t>(j) == modifier.selectedMethod;
                if (ImGui::Selectable(modifier.methods[j]->GetName(), isSelected)) {
                    modifier.SetSelectedMethodIndex(static_cast<int>(j));
                    SaveProcessingPipeline();
                }
                Tooltip(modifier.methods[j]->GetDescription());
                if (isSelected) {
                    ImGui::SetItemDefaultFocus();
                }
            }
            ImGui::EndCombo();
        } else if (selected != nullptr) {
            Tooltip(selected->GetDescription());
        }
    }
    // Fetched again because the combo above may just have changed the selection; the controls
    // below must follow the new method.
    MeshProcessingMethod* method = modifier.GetSelectedMethod();
    if (method != nullptr) {
        method->ShowProperties(context);
    }
    ImGui::BeginDisabled(!CanGenerateModifier(index));
    if (ImGui::Button("Generate")) {
        GenerateModifier(index);
    }
    ImGui::EndDisabled();
    Tooltip("Generate this modifier's output, first auto-rebuilding any stale modifiers above it. Stages already up "
            "to date are skipped.");
    ImGui::SameLine();
    // There must be an output to write, and no task batch may be running.
    ImGui::BeginDisabled(modifier.stageBuffer.sections.empty() || batchRunning);
    if (ImGui::Button("Save")) {
        saveIndex = static_cast<int>(index);
    }
    ImGui::EndDisabled();
    Tooltip("Save this modifier's current output mesh to a .glb or .obj file for inspection.");
    if (method != nullptr && method->IsExport()) {
        ImGui::SameLine();
        ImGui::BeginDisabled(batchRunning);
        if (ImGui::Button("Export")) {
            exportIndex = static_cast<int>(index);
        }
        ImGui::EndDisabled();
        Tooltip("Rebuild any stale stages above (like Generate), then write this modifier's input mesh to its "
                "configured export file.");
    }
    ImGui::EndDisabled();

    // Visualisation stays usable for a disabled modifier.
    if (method != nullptr && method->HasInputVisualization()) {
        SeparatorText(method->GetInputVisualizationLabel());
        ShowStageBufferControls("inputViz", modifier.inputBuffer, modifier, " input mesh");
        SeparatorText(method->GetOutputVisualizationLabel());
        ShowStageBufferControls("stageViz", modifier.stageBuffer, modifier, " output SDF");
    } else {
        ShowStageBufferControls("stageViz", modifier.stageBuffer, modifier, nullptr);
    }
}

// Draws the window's contents in an order that matters: first the preset choice, which may replace
// the whole stack, then the data gathered for the rows, then the rows, and last the edits that the
// rows asked for.
void ModelEditor::ShowMeshModifierStack() {
    if (ImGui::BeginCombo("##populatepreset", "Select Preset", ImGuiComboFlags_HeightLarge)) {
        for (const ProcessingPreset& preset : ListProcessingPresets()) {
            if (ImGui::Selectable(preset.name.c_str())) {
                ApplyPreset(preset.path);
            }
            Tooltip(preset.description.c_str());
        }
        ImGui::EndCombo();
    } else {
        Tooltip("Replace the modifier stack with a shipped preset pipeline (from the processing_presets folder next "
                "to the studio exe).");
    }
    // Must come before the names, conflicts and contexts are collected below, since a "Yes"
    // exchanges the modifiers they describe.
    ShowPresetReplacementModal();
    ImGui::Separator();

    int removeIndex = -1;
    int saveIndex = -1;
    int exportIndex = -1;
    // Updated before the conflicts are looked for, so the comparison sees this frame's default
    // paths.
    UpdateDefaultOutputPaths();
    const std::vector<bool> conflicts = FindOutputPathConflicts();
    std::vector<std::string> names;
    names.reserve(_modifiers.size());
    for (const auto& modifier : _modifiers) {
        names.push_back(modifier->name);
    }
    MethodPanelContext context;
    context.showTooltip = [](const char* text) { Tooltip(text); };
    context.studio = _studio;
    context.assetManager = Manager();
    context.sourcePath = GetStackSourcePath();
    context.modelFolder = GetModelFolder();
    context.cadModelPath = _cadModelPath;
    // The context only points to the local list of names, which therefore has to live until the
    // rows have been drawn.
    context.modifierNames = &names;
    // Taken once and used for both fingerprints of a row, so that a difference comes from the
    // row's edits and not from a changed context.
    const ModifierRunContext runContext = MakeRunContext();

    ReorderableList list;
    list.count = _modifiers.size();
    // Rows are identified by id instead of index, so a row remains the same one after it has been
    // moved.
    list.itemId = [this](size_t i) { return _modifiers[i]->id; };
    list.rowColor = [this](size_t i, bool dragging) {
        return RowColor(_modifiers[i]->category, dragging || !_modifiers[i]->enabled);
    };
    list.itemLabel = [this](size_t i) { return _modifiers[i]->GetDisplayName(); };
    list.drawItem = [&](size_t i) {
        // The methods' panels do not report their edits, so a change is found by comparing
        // fingerprints. It only requests a save: dragging a value changes it on many frames, and
        // FlushRequestedPipelineSave writes once the widget is released.
        const std::string before = RowFingerprint(*_modifiers[i], runContext);
        ShowModifierRow(i, context, conflicts, removeIndex, saveIndex, exportIndex);
        if (RowFingerprint(*_modifiers[i], runContext) != before) {
            _pipelineSaveRequested = true;
        }
    };
    list.clampTarget = [this](size_t target, size_t dragged) -> size_t {
        // The same rule that MoveModifier enforces, applied during the drag so the row is not
        // offered a place it cannot take: for a Process row, targets 0 and 1 both give 1, while 3
        // stays 3.
        return target < 2 && _modifiers[dragged]->category != ModifierCategory::Source ? 1 : target;
    };
    list.moveItem = [this](size_t from, size_t to) { MoveModifier(from, to); };
    ShowReorderableList(_modifierDragState, list);

    // The requests are carried out only now, because the callbacks above index into _modifiers
    // while the list is being drawn.
    if (removeIndex >= 0) {
        RemoveModifier(static_cast<size_t>(removeIndex));
    }
    if (saveIndex >= 0) {
        SaveModifierOutput(static_cast<size_t>(saveIndex));
    }
    if (exportIndex >= 0) {
        ExportModifier(static_cast<size_t>(exportIndex));
    }

    if (ImGui::BeginCombo("##addmodifier", "+ Add Modifier", ImGuiComboFlags_HeightLarge | ImGuiComboFlags_NoArrowButton)) {
        ImGui::PushStyleColor(ImGuiCol_Separator, ImVec4(0.6f, 0.6f, 0.6f, 0.5f));
        const std::vector<ModifierEntry>& registry = GetModifierRegistry();
        // Goes through the registry once per category, which groups the entries whatever order
        // they are registered in, with a separator before every group but the first.
        for (const ModifierCategory category :
             {ModifierCategory::Source, ModifierCategory::Process, ModifierCategory::Export}) {
            if (category != ModifierCategory::Source) {
                ImGui::Separator();
            }
            for (const ModifierEntry& entry : registry) {
                if (entry.category == category && ImGui::Selectable(entry.name.c_str())) {
                    AddModifier(entry.name, _modifiers.size());
                }
            }
        }
        ImGui::PopStyleColor();
        ImGui::EndCombo();
    }
    ImGui::Separator();
    // One Source anywhere in the stack is enough, even a disabled one.
    const bool hasSource = std::any_of(_modifiers.begin(), _modifiers.end(), [](const auto& modifier) {
        return modifier->category == ModifierCategory::Source;
    });
    ImGui::BeginDisabled(!hasSource || _studio->IsTaskBatchRunning());
    if (ImGui::Button("Build/Export All", ImVec2(-1.0f, 0.0f))) {
        BuildExportAll();
    }
    ImGui::EndDisabled();
    Tooltip("Generate every modifier top-to-bottom (skipping stages already up to date), then run each export "
            "modifier that has a configured output path.");
    // Comes last, so that it also covers the saves requested by this frame's rows.
    FlushRequestedPipelineSave();
}

} // namespace ordwin::studio
