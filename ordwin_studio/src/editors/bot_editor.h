#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/asset_editor.h"
#include "editors/bot_editor_control.h"
#include "rendering/bot_visualization.h"
#include "rendering/scene_stage.h"
#include "simulation/pose_exchange.h"
#include "simulation/tarvo_async_scene.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/handle.h"

namespace tarvo {
class AsyncScene;
class Scene;
} // namespace tarvo
namespace tarvo_renderer {
class DebugDraw;
class SceneObject;
} // namespace tarvo_renderer
namespace ordwin::robotics {
class Bot;
struct BotJointPrefab;
struct BotPrefab;
} // namespace ordwin::robotics

namespace ordwin::studio {

class BotAsset;
class PhysicsDragController;
class Viewport;

// The glyph and tooltip of a joint's effort-limit mode: unbounded (below 0), non-actuated (0) or
// finite (above 0, and NaN).
struct EffortLimitMode {
    const char* glyph;
    const char* tooltip;
};
EffortLimitMode GetEffortLimitMode(float effortLimit);
// A combo choosing a link by index ("<invalid>" shown for an index outside the links); choosing any
// entry stores it and counts as a change.
bool ShowLinkIndexCombo(const robotics::BotPrefab& bot, const char* label, int32_t& linkIndex);
// The joint's panel (the world joint offers "Free" and "Hard"), then its effort-limit mode and
// "Effort Limit" in its unit, disabled for a Hard joint; whether anything changed.
bool ShowBotJointEditorWidgets(robotics::BotJointPrefab& joint, bool isWorldJoint);

// The editor tab of a bot, a mod bot or a bot archive: the bot's links staged in a viewport
// ("BotEditorStage", one staged link per bot link in link order) in one of three render modes,
// the bot's drawings of the Show menu, snapshot undo of the bot's record, Delete of a link with
// its subtree, the bot run live (Space) with its control panel, and the editing windows
// ("Bot Hierarchy", "Bot Details", "Bot Link Details"). UI thread only, except
// the live simulation's hooks and step callbacks, which run on its simulation thread.
class BotEditor : public AssetEditor {
public:
    BotEditor(OrdwinStudio* studio, BotAsset* asset);
    ~BotEditor() override;

    void Refresh() override;
    void Initialize() override;
    void OnHandleInputs() override;
    void OnRender(Renderer& renderer) override;
    void Shutdown() override;
    void OnActivate() override;
    void OnDeactivate() override;
    void ShowTabContents() override;
    std::vector<EditorWindowInfo> GetDefaultWindows() const override { return DefaultWindows(); }
    void ShowAuxiliaryWindows() override;
    // Undo and redo only while nothing runs.
    bool SupportsUndo() const override { return !IsSimulating(); }
    void ApplyViewSettings(const tarvo_renderer::SceneViewSettings& view) override;
    // The drag settings reach a running drag; the rest is read when a simulation starts.
    void ApplySettings(const AppSettings& settings) override;
    Viewport* GetViewport() const override { return _viewport.get(); }

    // The ten tool windows in the order the Window menu lists them.
    static std::vector<EditorWindowInfo> DefaultWindows();

    // ---- what the editing windows and menus use
    BotAsset* GetBotAsset() const { return _botAsset; }
    // Rebuilds the bot's derived data through the studio's bot loader and refreshes the mod-bot
    // diagnostics; whether the rebuild succeeded.
    bool RecomputeModBuildStatus();
    // Stages the bot again in the render mode, keeping the selected link selected, and fits the
    // ground plane (rendered and simulated) to it.
    void RestageBot();
    // Removes the link and its subtree in one undo step; nothing on an empty stage, a mod bot or
    // while simulating.
    void DeleteBotLink(int32_t link);
    // -1 for none; a link's index is its staged entry's.
    int32_t GetSelectedLink() const { return _selectedLink; }
    // Selects the link's staged object in the viewport (notified), or nothing for -1.
    void SelectLink(int32_t link);
    // Whether a viewport pick selected a link since the last call.
    bool TakePickedInViewport() {
        const bool picked = _pickedInViewport;
        _pickedInViewport = false;
        return picked;
    }
    StageDisplayMode GetRenderMode() const { return _renderMode; }
    const SceneStage& GetStage() const { return _stage; }
    BotVisualizationToggles& GetVisualizationToggles() { return _toggles; }
    // One flag per linear transmission and per spatial tendon: drawn stretched while set.
    tarvo::DynamicArray<uint8_t>& GetTransmissionFlags() { return _transmissionFlags; }
    tarvo::DynamicArray<uint8_t>& GetTendonFlags() { return _tendonFlags; }
    // The drawing the bot visualisations add this frame (stage not empty).
    BotDrawList BuildBotDrawList() const;
    // ImGuiWindowFlags_UnsavedDocument while the staged bot has unsaved changes.
    int GetBotWindowFlags() const;

    bool IsPickedInViewport() const { return _pickedInViewport; }

    // ---- "Bot Hierarchy"
    // The bot's name and problem mark, the tree settings and the link table (stored order or the
    // parent-child tree, as the studio's setting says) with each link's add and delete menu.
    void ShowBotHierarchyWindow(bool* open);
    // Adds "new_link" (made unique) under the parent and selects it, in one undo step once the bot
    // rebuilds; nothing on an empty stage, a mod bot or for a parent outside the links. A running
    // simulation does not refuse it.
    void AddBotLink(int32_t parentIndex);
    // Whether the last rebuild failed or the bot has any validation message.
    bool HasBotProblems() const;
    // The bot's messages (a line each), else the first link then joint message, else the
    // modifications' failure, else the general hint.
    std::string GetProblemTooltip() const;
    // Links are added and deleted, and names edited, only on a plain bot that can be saved.
    bool CanEditLinkTree() const;

    // ---- "Bot Details" and "Bot Link Details"
    // The name, and for a plain bot its placement, cycle joints and default pose; disabled for a
    // read-only bot and while it runs.
    void ShowBotDetailsWindow(bool* open);
    // The plain bot's sections of "Bot Details"; whether anything changed.
    bool ShowBotPrefabEditorWidgets(robotics::BotPrefab& bot);
    // The selected link's parent (not for the root or a mod bot), joint ("World Joint" for the
    // root) and link parameters; nothing is edited on a mod bot, a read-only bot or while it runs.
    void ShowBotLinkDetailsWindow(bool* open);
    // Puts the link under the new parent, keeping the joint's placement at the default pose when
    // asked, in one undo step with the moved link selected. A rebuild that fails puts the parent
    // and joint transform back. Nothing on an empty stage, a mod bot, while running, for the root,
    // the link itself or an index outside the links.
    void ReparentBotLink(int32_t link, int32_t newParent, bool keepWorldPlacement);
    // After a property edit: the bot rebuilt and, when that succeeds, marked unsaved (unless
    // read-only), the undo history marked, the thumbnail refreshed and the bot restaged.
    void ApplyBotParamsEdit();
    bool CanEditDetails() const;

    // ---- the live simulation
    bool IsSimulating() const { return _liveScene.HasScene(); }
    TarvoAsyncScene& GetLiveScene() { return _liveScene; }
    BotControl& GetControl() { return _control; }
    PhysicsDragController* GetDragController() const { return _dragController.get(); }
    // The bot in the live scene (null without a simulation or when it could not be made); set on
    // the simulation thread while the UI waits for it.
    robotics::Bot* GetLiveBot() const { return _liveBot.get(); }
    // Registers "TarvoBots::ExtractBot" while a live bot exists; the invalid handle otherwise.
    tarvo::CallbackHandle RegisterPostStepCallback(tarvo::AsyncScene* scene);
    // Once a frame: the freshest step onto the staged links and into the live displacements.
    void SyncFromPhysics();
    const BotExchangeBuffer& GetLatestFrame() const { return _exchange.Front(); }
    const std::vector<float>& GetLiveDisplacements() const { return _liveDisplacements; }

private:
    void CreatePhysicsActors(tarvo::Scene* scene);
    void DestroyPhysicsActors(tarvo::Scene* scene);
    void OnStopPhysics();
    void OnSceneSelectionChanged(const std::vector<tarvo_renderer::SceneObject*>& objects);
    void ShowLinkPopup(int32_t link);
    void ShowJointCell(int32_t index);
    void ScrollToPickedRow(int32_t index);
    void ShowDataOrderRows();
    void ShowHierarchicalRows();
    void ShowTreeRow(int32_t link, const std::vector<std::vector<int32_t>>& children,
                     const std::vector<char>& ancestors, std::vector<char>& drawn);
    std::string CaptureSnapshot() const;
    void RestoreSnapshot(const std::string& text, int selectedLink);

    BotAsset* _botAsset = nullptr;
    std::unique_ptr<Viewport> _viewport;
    SceneStage _stage;
    StageDisplayMode _renderMode = StageDisplayMode::RenderOnly;
    TarvoAsyncScene _liveScene;
    std::unique_ptr<robotics::Bot> _liveBot;
    std::unique_ptr<PhysicsDragController> _dragController;
    PoseExchange<BotExchangeBuffer> _exchange;
    int32_t _selectedLink = -1;
    bool _pickedInViewport = false;
    // What the hierarchy's menus chose this frame, applied after its table.
    int32_t _pendingAddLink = -1;
    int32_t _pendingDeleteLink = -1;
    // For a mod bot that does not build or validate: the first modification at which building
    // fails, and its message.
    int32_t _failingModification = -1;
    bool _modificationFailed = false;
    tarvo::DynamicString _failureMessage;
    BotVisualizationToggles _toggles;
    std::vector<float> _liveDisplacements;
    tarvo::DynamicArray<uint8_t> _transmissionFlags;
    tarvo::DynamicArray<uint8_t> _tendonFlags;
    BotControl _control;
};

} // namespace ordwin::studio
