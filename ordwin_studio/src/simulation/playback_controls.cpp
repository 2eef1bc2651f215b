// The user's side of a live simulation: the play / pause, step and stop toolbar, its keyboard
// shortcuts and the "Physics Settings" window with the list of the engine's debug-draw systems.

#include <imgui.h>

#include <string_view>

#include "imguios/imgui_compat.h"
#include "simulation/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_scene.h"
#include "ui/icons.h"
#include "ui/property_editor.h"

namespace ordwin::studio {

namespace {

// Play and pause share one identity: the button keeps its place and state when it flips.
const std::string kPlayLabel = std::string(icons::kPlay) + "###play";
const std::string kPauseLabel = std::string(icons::kPause) + "###play";
// The part after ### alone forms the ImGui identity, so the step and stop buttons keep theirs even
// if the icon in front of it changes.
const std::string kStepLabel = std::string(icons::kStep) + "###step";
const std::string kStopLabel = std::string(icons::kStop) + "###stop";

// The downcast is unchecked: T must be a type whose registered type info really describes a
// struct, not a scalar or an enum.
template <typename T> const RIdidive::StructTypeInfo& StructInfo() {
    return static_cast<const RIdidive::StructTypeInfo&>(RIdidiveTypeTraits<T>::GetTypeInfo());
}

// Claims the gravity field without drawing it, so the property editor leaves it out.
bool SkipGravityField(const char*, const RIdidive::FieldTypeInfo& field, void*) {
    // The null test has to come first, because building a string_view from a null pointer is
    // undefined behaviour.
    return field._name != nullptr && std::string_view(field._name) == "gravity";
}

// Refers to the item submitted last, so call it directly after the button it describes. The flag
// makes it work on a greyed-out button too, and the "%s" keeps a percent sign in the text from
// being read as a format.
void TooltipWhenHovered(const char* text) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("%s", text);
    }
}

} // namespace

// Edits the settings in place and reports what the user touched this frame, but sends nothing to a
// running scene; the caller has to forward the edit. The feature rows come from the engine's own
// list, so a row's index is also the index of its debug-draw system.
DebugDrawSettingsEdit ShowDebugDrawSettings(tarvo::Context* context, PhysicsDebugSettings& settings) {
    DebugDrawSettingsEdit edit;
    edit.enabledToggled = ImGui::Checkbox("Enable Debug Draw", &settings.enabled);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The checkbox square is one frame height wide, so this lines the rows up with the checkbox's
    // label: a 19 pixel frame and 4 pixels of inner spacing give an indent of 23.
    const float indent = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x;
    ImGui::Indent(indent);
    // Only the colour changes: the rows stay clickable, so features can be chosen before debug
    // draw is turned on. The flag is not written between here and the matching pop, which keeps
    // the style stack balanced.
    if (!settings.enabled) {
        ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
    }
    const std::vector<DebugDrawFeature>& features = GetDebugDrawFeatures(context);
    for (size_t i = 0; i < features.size(); ++i) {
        const DebugDrawFeature& feature = features[i];
        // The index serves as the identity, so two features that share a name still get separate
        // rows.
        ImGui::PushID(static_cast<int>(i));
        const bool enabled = IsDebugDrawFeatureEnabled(settings, feature);
        if (ImGui::Selectable(feature.name.c_str(), enabled)) {
            // Writes an explicit choice under the feature's name, which from then on wins over the
            // engine's default. A feature never clicked has no entry and keeps following that
            // default.
            settings.features[feature.name] = !enabled;
            edit.changedFeature = static_cast<int>(i);
        }
        if (!feature.description.empty() && ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            // Wraps long descriptions at 35 font sizes, which is 455 pixels for a 13 pixel font.
            ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
            ImGui::TextUnformatted(feature.description.c_str());
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
        ImGui::PopID();
    }
    if (!settings.enabled) {
        ImGui::PopStyleColor();
    }
    ImGui::Unindent(indent);
    return edit;
}

// Measures the play icon alone and takes its width for all three buttons. With a 14 pixel icon, 4
// pixels of padding and 8 of spacing, a button is 22 wide and the row 3 * 22 + 2 * 8 = 82.
float TarvoAsyncScene::PlaybackControlsWidth() {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float w = ImGui::CalcTextSize(icons::kPlay).x + 2.0f * style.FramePadding.x;
    return 3.0f * w + 2.0f * style.ItemSpacing.x;
}

// Draws the three buttons centred in the space that is left: with 200 pixels available and a row
// of 82, the cursor moves right by 59. Each click acts at once, so a button further right already
// sees the scene that one before it created or paused.
void TarvoAsyncScene::ShowPlaybackControls() {
    const float total = PlaybackControlsWidth();
    const ImVec2 cursor = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(cursor.x + (ImGui::GetContentRegionAvail().x - total) * 0.5f, cursor.y + 10.0f));

    // Picks one of three states for the first button: no scene starts a run, a paused scene
    // resumes and a running one pauses.
    const bool hadScene = HasScene();
    if (!hadScene) {
        if (ImGui::Button(kPlayLabel.c_str())) {
            CreateScene(_sceneName, false);
        }
        TooltipWhenHovered("Play (Space)");
    } else if (IsPaused()) {
        if (ImGui::Button(kPlayLabel.c_str())) {
            Pause(false);
        }
        TooltipWhenHovered("Resume (Space)");
    } else {
        if (ImGui::Button(kPauseLabel.c_str())) {
            Pause(true);
        }
        TooltipWhenHovered("Pause (Space)");
    }

    ImGui::SameLine();
    // Asks for the scene again instead of using hadScene, since the play button may have just
    // created one. Stepping is blocked only while a scene runs freely; with no scene the button
    // stays usable and starts one.
    ImGui::BeginDisabled(HasScene() && !IsPaused());
    if (ImGui::Button(kStepLabel.c_str())) {
        // The new scene starts paused, so the request below advances it by a single step instead
        // of letting it run on.
        if (!HasScene()) {
            CreateScene(_sceneName, true);
        }
        RequestStepThenPause();
    }
    ImGui::EndDisabled();
    TooltipWhenHovered("Step (Right Arrow)");

    ImGui::SameLine();
    ImGui::BeginDisabled(!HasScene());
    if (ImGui::Button(kStopLabel.c_str())) {
        DestroyTarvoScene();
    }
    ImGui::EndDisabled();
    TooltipWhenHovered("Stop (Esc)");
}

// Gives the keys the same meaning as the toolbar buttons. Which keys count depends on whether a
// scene exists, and the two cases are kept apart by the early return.
void TarvoAsyncScene::HandleShortcuts() {
    using namespace ImGuios;
    // Chords without modifier bits count only while no modifier is held.
    if (HasScene()) {
        // Read once before Space is handled, so Right Arrow in the same frame is judged by the
        // state the frame began with, not by the one Space has just set.
        const bool paused = IsPaused();
        if (IsKeyChordPressed(KeySpace)) {
            Pause(!paused);
        }
        if (paused && IsKeyChordPressed(KeyRightArrow)) {
            RequestStepThenPause();
        }
        if (IsKeyChordPressed(KeyEscape)) {
            DestroyTarvoScene();
        }
        // Without this return the Space press that toggled the pause would also reach the code
        // below, where CreateScene would tear down the live scene and start another.
        return;
    }
    if (IsKeyChordPressed(KeySpace)) {
        CreateScene(_sceneName, false);
    }
    if (IsKeyChordPressed(KeyRightArrow)) {
        CreateScene(_sceneName, true);
        RequestStepThenPause();
    }
}

// Shows the settings by section, and each section reaches a live scene in its own way: scene and
// solver edits reapply the scene settings, debug-draw edits are queued one by one, and studio
// edits are only stored.
void TarvoAsyncScene::ShowPhysicsSettingsWindow(const char* title, bool* open, const AssetSceneOverrides& overrides) {
    if (!ImGui::Begin(title, open)) {
        // ImGui requires End for every Begin, even when the window is collapsed and Begin returns
        // false.
        ImGui::End();
        return;
    }
    if (ImGui::CollapsingHeader("Scene", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::Indent();
        if (overrides.gravityFromAsset) {
            ImGui::TextWrapped("Gravity comes from the asset, and is applied when the simulation starts.");
        }
        if (ShowReflectedProperties(StructInfo<PhysicsSceneSettings>(), &_settings.scene,
                                    overrides.gravityFromAsset ? &SkipGravityField : nullptr)) {
            ApplySceneSettings();
        }
        ImGui::Unindent();
    }
    if (ImGui::CollapsingHeader("Solver")) {
        ImGui::Indent();
        if (overrides.solverFromAsset) {
            ImGui::TextWrapped("The solver comes from the asset, and is applied when the simulation starts.");
            // The values remain visible but cannot be edited, so the result of the call is ignored
            // here and nothing is applied.
            ImGui::BeginDisabled();
            ShowReflectedProperties(StructInfo<tarvo::SolverParams>(), &_settings.solver);
            ImGui::EndDisabled();
        } else if (ShowReflectedProperties(StructInfo<tarvo::SolverParams>(), &_settings.solver)) {
            ApplySceneSettings();
        }
        ImGui::Unindent();
    }
    if (ImGui::CollapsingHeader("Debug Draw", ImGuiTreeNodeFlags_DefaultOpen)) {
        const DebugDrawSettingsEdit edit = ShowDebugDrawSettings(_context, _settings.debug);
        // The checkbox has already written the new value; the call passes it on to the scene when
        // there is one.
        if (edit.enabledToggled) {
            EnableDebugDraw(_settings.debug.enabled);
        }
        const std::vector<DebugDrawFeature>& features = GetDebugDrawFeatures(_context);
        // An index outside the list queues nothing. Otherwise the single system that was clicked
        // is switched, with the state looked up after the click was stored.
        if (edit.changedFeature >= 0 && edit.changedFeature < static_cast<int>(features.size())) {
            QueueDebugDrawSystem(edit.changedFeature, IsDebugDrawFeatureEnabled(
                                                          _settings.debug, features[static_cast<size_t>(edit.changedFeature)]));
        }
    }
    if (ImGui::CollapsingHeader("Studio")) {
        ImGui::Indent();
        // The result is not used, so an edit leaves the running scene as it is. The ground plane
        // switch, for one, is read in CreateScene and takes effect at the next start.
        ShowReflectedProperties(StructInfo<StudioPhysicsSettings>(), &_settings.studio);
        ImGui::Unindent();
    }
    ImGui::End();
}

} // namespace ordwin::studio
