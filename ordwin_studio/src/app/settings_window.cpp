// The "Settings" window: categories on the left, the selected category's editors on the right.
// Changes apply live where a category has an apply step and are saved once the edit is finished.
#include <imgui.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "app/config_paths.h"
#include "rendering/renderer.h"
#include "simulation/tarvo_async_scene.h"
#include "ui/asset_browser.h"
#include "ui/log_console.h"
#include "ui/property_editor.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

// The cast is unchecked, so T must be a type the reflection library registers as a struct.
template <typename T> const RIdidive::StructTypeInfo& StructInfo() {
    return static_cast<const RIdidive::StructTypeInfo&>(RIdidiveTypeTraits<T>::GetTypeInfo());
}

// The settings group is a template argument, so every instantiation has the same signature and its
// address fits the category table. Answers whether the user changed a field this frame.
template <auto Member> bool OrdwinStudio::ShowReflectedSettings() {
    auto& group = _settings.*Member;
    return ShowReflectedProperties(StructInfo<std::remove_reference_t<decltype(group)>>(), &group);
}

template <auto Member> void OrdwinStudio::ResetSettingsGroup() {
    // The name is a reference, so the assignment below overwrites the stored group;
    // remove_reference_t is needed to build a default value of its type.
    auto& group = _settings.*Member;
    group = std::remove_reference_t<decltype(group)>{};
}

namespace {

using Studio = OrdwinStudio;

// The categories in display order. Physics and Graphics are drawn by hand; the others are the
// property editor over one settings group.
const OrdwinStudio::SettingsCategory kCategories[] = {
    {"Physics", &Studio::ShowPhysicsSettings, &Studio::ResetPhysicsSettings, nullptr, nullptr},
    {"Graphics", &Studio::ShowGraphicsSettings, &Studio::ResetSettingsGroup<&AppSettings::graphics>,
     &Studio::ApplyGraphicsSettings, nullptr},
    {"Viewport", &Studio::ShowReflectedSettings<&AppSettings::viewport>,
     &Studio::ResetSettingsGroup<&AppSettings::viewport>, nullptr, nullptr},
    {"Asset Browser", &Studio::ShowReflectedSettings<&AppSettings::assetBrowser>, &Studio::ResetAssetBrowserSettings,
     nullptr, &Studio::RescanAssetBrowser},
    {"Log Console", &Studio::ShowReflectedSettings<&AppSettings::logConsole>,
     &Studio::ResetSettingsGroup<&AppSettings::logConsole>, &Studio::ApplyLogConsoleSettings, nullptr},
    {"Bot Editor", &Studio::ShowReflectedSettings<&AppSettings::botEditor>,
     &Studio::ResetSettingsGroup<&AppSettings::botEditor>, nullptr, nullptr},
    {"Bot Visualization", &Studio::ShowReflectedSettings<&AppSettings::botVisualization>,
     &Studio::ResetSettingsGroup<&AppSettings::botVisualization>, nullptr, nullptr},
};

} // namespace

// Each entry holds a name, then its draw, reset, apply and commit steps. Draw and reset are called
// without a null test, so they must be set, while apply and commit may be null. Apply runs in each
// frame that changes a value, commit once after the edit is over.
const OrdwinStudio::SettingsCategory* OrdwinStudio::GetSettingsCategories(int* count) {
    *count = static_cast<int>(std::size(kCategories));
    return kCategories;
}

bool OrdwinStudio::ShowPhysicsSettings() {
    PhysicsSettings& physics = _settings.physics;
    bool changed = false;
    // Collects into changed by reference. The |= does not short-circuit, so a section is still
    // drawn after an earlier one has reported a change.
    const auto indented = [&](const RIdidive::StructTypeInfo& type, void* instance) {
        ImGui::Indent();
        changed |= ShowReflectedProperties(type, instance);
        ImGui::Unindent();
    };
    if (ImGui::CollapsingHeader("Scene", ImGuiTreeNodeFlags_DefaultOpen)) {
        indented(StructInfo<PhysicsSceneSettings>(), &physics.scene);
    }
    if (ImGui::CollapsingHeader("Solver")) {
        indented(StructInfo<tarvo::SolverParams>(), &physics.solver);
    }
    if (ImGui::CollapsingHeader("Debug Draw", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::Indent();
        const DebugDrawSettingsEdit edit = ShowDebugDrawSettings(_context, physics.debug);
        // A changedFeature below zero means that no single feature was changed.
        changed |= edit.enabledToggled || edit.changedFeature >= 0;
        ImGui::Unindent();
    }
    if (ImGui::CollapsingHeader("Studio")) {
        ImGui::Indent();
        changed |= ShowReflectedProperties(StructInfo<StudioPhysicsSettings>(), &physics.studio);
        if (ImGui::CollapsingHeader("Physics Drag")) {
            // The drag settings are a group of their own beside physics, shown on this page;
            // ResetPhysicsSettings therefore resets both.
            indented(StructInfo<PhysicsDragSettings>(), &_settings.physicsDrag);
        }
        ImGui::Unindent();
    }
    return changed;
}

// Draws the fields by hand so that those without effect can be greyed out by the switches they
// depend on. Each BeginDisabled needs its EndDisabled whatever the switch says, so the pairs stand
// outside any condition.
bool OrdwinStudio::ShowGraphicsSettings() {
    GraphicsSettings& graphics = _settings.graphics;
    tarvo_renderer::SceneViewSettings& view = graphics.view;
    bool changed = BoolCombo("MSAA", &view.msaaEnabled);
    {
        ImGui::BeginDisabled(!view.msaaEnabled);
        static const char* const kSamples[] = {"1", "2", "4", "8", "16"};
        static const int kSampleCounts[] = {1, 2, 4, 8, 16};
        // A stored count that is not in the table shows as "1", but the setting itself stays as it
        // is until the user picks an entry. Picking the third entry, index 2, stores 4.
        int item = 0;
        for (int i = 0; i < 5; ++i) {
            if (view.msaaSampleCount == kSampleCounts[i]) {
                item = i;
            }
        }
        if (ImGui::Combo("MSAA Samples", &item, kSamples, 5)) {
            view.msaaSampleCount = kSampleCounts[item];
            changed = true;
        }
        ImGui::EndDisabled();
    }
    changed |= BoolCombo("Shadows", &view.shadowsEnabled);
    changed |= BoolCombo("SSAO", &view.ssaoEnabled);
    changed |= BoolCombo("Post Processing", &view.postProcessingEnabled);
    ImGui::BeginDisabled(!view.postProcessingEnabled);
    changed |= BoolCombo("Bloom", &view.bloomEnabled);
    // Disabled blocks nest, so the strength can be edited just when both post processing and bloom
    // are on.
    ImGui::BeginDisabled(!view.bloomEnabled);
    changed |= SliderFloatField("Bloom Strength", &view.bloomStrength, 0.0f, 1.0f, "%.3f");
    ImGui::EndDisabled();
    changed |= BoolCombo("Vignette", &view.vignetteEnabled);
    ImGui::EndDisabled();
    ImGui::BeginDisabled(!view.postProcessingEnabled);
    changed |= SliderFloatField("Exposure", &view.exposure, -10.0f, 10.0f, "%.3f");
    static const char* const kToneMappers[] = {"Linear", "ACES", "Filmic", "PBR Neutral", "GT7"};
    // Clamped because the value indexes the five names: a stored 7 shows as the last one. The cast
    // back below relies on the names standing in the order of the enum's values 0 to 4.
    int toneMapper = std::clamp(static_cast<int>(view.toneMapper), 0, 4);
    if (ImGui::Combo("Tone Mapper", &toneMapper, kToneMappers, 5)) {
        view.toneMapper = static_cast<tarvo_renderer::ToneMapperSetting>(toneMapper);
        changed = true;
    }
    ImGui::EndDisabled();
    changed |= BoolCombo("Skybox", &view.showSkybox);
    // The clear colour can be edited while the skybox is off.
    ImGui::BeginDisabled(view.showSkybox);
    // ColorEdit4 reads and writes four floats in a row from this address, so clearColor must keep
    // its components contiguous.
    changed |= ImGui::ColorEdit4("Clear Color", &graphics.clearColor[0], ImGuiColorEditFlags_AlphaPreview);
    ImGui::EndDisabled();
    return changed;
}

void OrdwinStudio::ResetPhysicsSettings() {
    _settings.physics = PhysicsSettings{};
    _settings.physicsDrag = PhysicsDragSettings{};
}

// The workspace roots and the last folder are the browser's state, not preferences: they stay.
void OrdwinStudio::ResetAssetBrowserSettings() {
    // The two kept members move into a fresh default record before it replaces the group;
    // assigning the defaults first would lose them. A new member that is state and not a
    // preference has to be carried over here as well.
    AssetBrowserSettings defaults;
    defaults.rootPaths = std::move(_settings.assetBrowser.rootPaths);
    defaults.lastPath = std::move(_settings.assetBrowser.lastPath);
    _settings.assetBrowser = std::move(defaults);
}

// Runs during an edit, in each frame that changes a value, so that open editors and the window
// follow a slider while it is dragged.
void OrdwinStudio::ApplyGraphicsSettings() {
    for (const auto& editor : _editors) {
        editor->ApplyViewSettings(_settings.graphics.view);
    }
    // The studio renderer's clear options are the shared renderer's: the colour also clears the
    // window, so the empty editor area shows it.
    if (_studioRenderer != nullptr) {
        const auto& color = _settings.graphics.clearColor;
        _studioRenderer->SetClearColor(color[0], color[1], color[2], color[3]);
    }
}

// Serves as a commit step and not as an apply step, so that dragging or typing asks for one rescan
// at the end instead of one per changed frame.
void OrdwinStudio::RescanAssetBrowser() {
    if (_assetBrowser != nullptr) {
        _assetBrowser->RequestRescan();
    }
}

void OrdwinStudio::ApplyLogConsoleSettings() { ApplyVerboseSetting(_settings.logConsole); }

// Hands over the whole settings record, unlike ApplyGraphicsSettings, which passes just the view
// part. It is called after a reset and after a finished edit, not while a value is still being
// changed.
void OrdwinStudio::ApplySettingsToEditors() {
    for (const auto& editor : _editors) {
        editor->ApplySettings(_settings);
    }
}

// Draws the window for one frame. A change made here is applied at once and noted in
// _pendingSettingsCategory; saving is left to CommitPendingSettings, which has to be called each
// frame for the edit to reach the file. The reset buttons do not wait and save directly.
void OrdwinStudio::ShowSettingsWindow(bool* open) {
    const ImGuiIO& io = ImGui::GetIO();
    // On a high-density framebuffer the library already scales UI units, so multiplying by the
    // content scale as well would enlarge the window twice.
    const float s = io.DisplayFramebufferScale.x > 1.0f ? 1.0f : GetContentScale();
    ImGui::SetNextWindowSize(ImVec2(720.0f * s, 520.0f * s), ImGuiCond_FirstUseEver);
    // Begin needs its End even when it answers false for a collapsed or hidden window.
    if (!ImGui::Begin("Settings", open)) {
        ImGui::End();
        return;
    }
    int count = 0;
    const SettingsCategory* categories = GetSettingsCategories(&count);
    // Keeps the index inside the table before it is used to pick a category below.
    _selectedSettingsCategory = std::clamp(_selectedSettingsCategory, 0, count - 1);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Leaves one row under both panes for the two buttons at the bottom.
    const float paneHeight = ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeightWithSpacing();

    ImGui::BeginChild("##Categories", ImVec2(180.0f * s, paneHeight), true, ImGuiWindowFlags_None);
    for (int i = 0; i < count; ++i) {
        if (ImGui::Selectable(categories[i].name, i == _selectedSettingsCategory)) {
            _selectedSettingsCategory = i;
        }
    }
    ImGui::EndChild();
    ImGui::SameLine();

    // Picked after the list is drawn, so a click shows the new category in the same frame.
    const SettingsCategory& category = categories[_selectedSettingsCategory];
    bool changed = false;
    ImGui::BeginChild("##Detail", ImVec2(0.0f, paneHeight), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(category.name);
    const char* resetLabel = "Reset to Default";
    const float resetWidth = ImGui::CalcTextSize(resetLabel).x + style.FramePadding.x * 2.0f;
    // Places the button flush with the right edge. In a pane narrower than the button the offset
    // becomes 0, which SameLine takes as "right after the previous item", so it follows the name.
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - resetWidth, 0.0f));
    // A reset is a finished edit in itself, so all the steps run here: save, apply, commit, then
    // the editors. It comes before the fields are drawn, and they show the defaults in this same
    // frame.
    if (ImGui::Button(resetLabel)) {
        (this->*category.reset)();
        SaveSettings();
        if (category.apply != nullptr) {
            (this->*category.apply)();
        }
        if (category.commit != nullptr) {
            (this->*category.commit)();
        }
        ApplySettingsToEditors();
    }
    ImGui::Separator();
    // Collapsing headers take on the button colours inside the detail pane. The PopStyleColor
    // below must match the number of colours pushed here.
    ImGui::PushStyleColor(ImGuiCol_Header, style.Colors[ImGuiCol_Button]);
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, style.Colors[ImGuiCol_ButtonHovered]);
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, style.Colors[ImGuiCol_ButtonActive]);
    ImGui::BeginChild("##DetailFields");
    changed = (this->*category.draw)();
    ImGui::EndChild();
    ImGui::PopStyleColor(3);
    ImGui::EndChild();

    if (ImGui::Button("Open Settings File Location")) {
        // Saved first, so that the file the user finds there holds the current values even if an
        // edit is still pending.
        SaveSettings();
        OpenInFileManager(GetSettingsFilePath().GetParentPath().ToString());
    }
    ImGui::SameLine();
    if (ImGui::Button("Reset All Settings...")) {
        _resetAllRequested = true;
    }
    if (changed) {
        // Noted after the fields are drawn; the save waits until no widget is held any more.
        _pendingSettingsCategory = _selectedSettingsCategory;
        if (category.apply != nullptr) {
            (this->*category.apply)();
        }
    }
    // The popup is opened here, at the window's own level, because OpenPopup and BeginPopupModal
    // must see the same ID stack to mean the same popup. The flag is cleared at once, so one
    // request opens it once.
    if (_resetAllRequested) {
        ImGui::OpenPopup("Reset All Settings");
        _resetAllRequested = false;
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal("Reset All Settings", nullptr,
                               ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings)) {
        ImGui::TextUnformatted("Restore every setting to its default value?");
        ImGui::TextUnformatted("Recent files and the open workspace are kept.");
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();
        // ResetAllSettings saves and applies by itself, so nothing is left pending by this button.
        if (ImGui::Button("Reset All", ImVec2(140.0f, 0.0f))) {
            ResetAllSettings();
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ImGui::Button("Cancel", ImVec2(140.0f, 0.0f))) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    ImGui::End();
}

// Finishes an edit once no widget is active. Dragging "Bloom Strength" from 0.1 to 0.4 changes the
// value over many frames, each applied live, but the file is written once, after the mouse is
// released. A negative category means that nothing waits.
void OrdwinStudio::CommitPendingSettings() {
    if (_pendingSettingsCategory < 0 || ImGui::IsAnyItemActive()) {
        return;
    }
    int count = 0;
    const SettingsCategory* categories = GetSettingsCategories(&count);
    // Takes the category and clears the mark in one step, so the edit is committed once and later
    // frames return early.
    const int index = std::exchange(_pendingSettingsCategory, -1);
    SaveSettings();
    if (index < count && categories[index].commit != nullptr) {
        (this->*categories[index].commit)();
    }
    ApplySettingsToEditors();
}

// Resets the groups one by one and does not walk the category table, so a new settings group has
// to be added here as well as there. Physics and the asset browser go through their own functions,
// the first because it covers two groups, the second because it keeps the workspace.
void OrdwinStudio::ResetAllSettings() {
    // Recent entries and window visibility are kept.
    ResetPhysicsSettings();
    _settings.graphics = GraphicsSettings{};
    _settings.viewport = ViewportSettings{};
    ResetAssetBrowserSettings();
    _settings.logConsole = LogConsoleSettings{};
    _settings.botEditor = BotEditorSettings{};
    _settings.botVisualization = BotVisualizationSettings{};
    // Saved once all groups hold their defaults; the apply steps after it read the same values
    // from _settings.
    SaveSettings();
    ApplyGraphicsSettings();
    RescanAssetBrowser();
    ApplyVerboseSetting(_settings.logConsole);
    ApplySettingsToEditors();
}

} // namespace ordwin::studio
