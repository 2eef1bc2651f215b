#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <math/vec3.h>

#include "app/asset_editor.h"
#include "editors/bot_editor_contact.h"
#include "editors/bot_editor_control.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/bot_visualization.h"
#include "rendering/scene_stage.h"
#include "simulation/pose_exchange.h"
#include "simulation/tarvo_async_scene.h"
#include "ui/batch_rename.h"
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
} // namespace ordwin::robotics

namespace ordwin::studio {

class AssetManager;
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
// A modification's header label: "<kind label> (<name>)<mark>###Mod<index>", or without a name
// "<kind label> #<index><mark>###Mod<index>"; the mark (a space and the warning glyph) on the
// failing modification.
std::string FormatModificationHeader(int kind, const tarvo::DynamicString& name, size_t index, bool failing);
// Builds the mod bot with its first 0, 1, ... n modifications: the index before the first count
// that fails to build (buildFailed set, the build's message) or that gives validation messages
// (buildFailed cleared, the first message); -1 with no message when every one builds cleanly. A
// result of -1 with a message means the base bot alone fails.
int32_t ComputeFirstFailingModIndex(const robotics::ModBotPrefab& modBot, robotics::IBotLoader& loader,
                                    bool* buildFailed, tarvo::DynamicString* message);
// A new modification of the kind (0 AttachBot, 1 AttachLink, 2 ReplaceLink, 3 ReplaceLinkWithBot)
// named after the kind with the first number from 1 that no modification's name has, on the
// first leaf link of the mod bot as built now (empty when that bot has no links), with a Hard
// joint named "<name>_joint" and a link "<name>_link" where the kind has them.
robotics::BotModification MakeNewModification(const robotics::ModBotPrefab& modBot, int kind,
                                              robotics::IBotLoader& loader);
// The link names of the bot the modifications before the index make, in stored order.
std::vector<std::string> ListModificationLinkNames(const robotics::ModBotPrefab& modBot, int32_t modificationIndex,
                                                   robotics::IBotLoader& loader);
// The header of one transmission or tendon: a collapsing header named after the item (or "<kind>
// #<index>"), then move up (not the first), move down (not the last) and delete buttons. Bit 0:
// open; bit 8: up pressed; bit 16: down pressed; bit 24: delete pressed.
uint32_t ShowListItemHeader(size_t index, size_t count, const char* name, const char* kindLabel, const char* idPrefix);
// New items named after the count before them ("transmission_0", "tendon_2"), their actuators at
// target 0, stiffness 1e9, damping 0, no compressive force; a tendon with two waypoints on link 0.
robotics::BotLinearTransmissionPrefab MakeNewTransmission(const robotics::BotPrefab& bot);
robotics::BotSpatialTendonPrefab MakeNewTendon(const robotics::BotPrefab& bot);
// A combo choosing a link by index ("<invalid>" shown for an index outside the links); choosing any
// entry stores it and counts as a change.
bool ShowLinkIndexCombo(const robotics::BotPrefab& bot, const char* label, int32_t& linkIndex);
// The joint's panel (the world joint offers "Free" and "Hard"), then its effort-limit mode and
// "Effort Limit" in its unit, disabled for a Hard joint; whether anything changed.
bool ShowBotJointEditorWidgets(robotics::BotJointPrefab& joint, bool isWorldJoint);

// The bot editor's pose control as the prefab export takes it: with it enabled, the joint
// targets (one per bot DOF; another count leaves the default pose) are where the prefab starts.
struct PrefabPoseControl {
    bool enabled = false;
    float bandwidthHz = 5.0f;
    std::vector<float> targets;
};

// The prefab export of "Bot > Export Prefab": into the folder, N.tarvo_prefab (N the asset's name)
// of the engine's export of the bot, with a scene section holding only the gravity (the one the
// bot editor simulates in, which a scene loading the prefab takes; without one, the studio's
// settings' gravity, which a bot editor starts with), its links referring
// to copies of their models in the folder's "render" and "collision" folders; a link without a
// collision model keeps the small shape the engine's export gave it, written beside the prefab
// where its reference points ("generated_assets"). The prefab starts at the bot's default pose
// ("jointPositions"); with pose control enabled it holds the pose controller with the gains the
// bot editor uses (at the bot's default pose) and starts at the pose control's targets. Every file is
// staged in a folder inside the output folder (made when missing) and checked (each file the
// prefab names is there) before any is moved into place; a refused export leaves the output
// folder as it was (PrefabExportStaging). A folder with no ".ordwin_root" above it gets an empty
// one, so that the prefab opens in the prefab editor without a Warning. Zeros are written 0.
// Nothing when the error already holds a failure; the temporary and staging folders it works in
// are always removed, and the log names only the prefab it wrote, whether it holds a pose
// controller and whether the marker was written ("Exported prefab <file>; with its pose
// controller" or "...; no pose controller (Pose Control was off): the robot plays limp", then
// "; .ordwin_root written beside it").
void ExportTarvoPrefab(OrdwinStudio& studio, BotAsset& asset, const std::string& folder, tarvo::Error& error,
                       const PrefabPoseControl& poseControl = {},
                       const std::optional<tarvo::NdArray<float, 3>>& gravity = std::nullopt);

// A URDF export waiting for the user's go-ahead: where to, whether engine collision models are
// kept, and the question window to open. The menu's dialog answers in a later frame through a
// weak reference, so a closed tab simply drops it.
struct UrdfExportRequest {
    bool openRequested = false;
    bool pending = false;
    tarvo::Path urdf;
    bool keepEngineModels = false;
};

// The batch-rename dialog's state: the rules (shared by both tabs) and the names it may rename.
struct BatchRenameState {
    bool openRequested = false;
    BatchRenameOptions options;
    std::vector<std::string> linkNames;
    std::vector<std::string> jointNames;
};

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
    // The "Bot" menu.
    void ShowMainMenuItems() override;
    // A running contact estimation is cancelled first, its starting pose written back.
    bool SaveAsset() override;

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
    // Every staged link's origin where it is drawn now, in render space.
    std::vector<filament::math::float3> LinkFramePoints() const;
    // The tips of the drawn link frames' axes (none while link frames are hidden), which the
    // viewport's framing takes in beside the frames' origins.
    std::vector<filament::math::float3> LinkFrameAxisTipPoints() const;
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

    // ---- "Bot Transmissions"
    // The linear transmissions and spatial tendons with their joints or routing elements and
    // actuators; "No bot loaded" on an empty stage; disabled for a mod bot, a read-only bot and
    // while the bot runs. The open headers are kept in the transmission and tendon flags.
    void ShowBotTransmissionsWindow(bool* open);

    // ---- a mod bot's modifications ("Bot Details")
    // The base bot, the modifications (faded after the one that breaks the build, which is
    // marked), the new modification's kind and "Add Modification"; whether anything changed.
    bool ShowModBotPrefabEditorWidgets(robotics::ModBotPrefab& modBot, AssetManager& manager);
    // A link-name combo listing the links that exist before the modification.
    bool ShowModLinkNameCombo(const robotics::ModBotPrefab& modBot, const char* label, tarvo::DynamicString& linkName,
                              int32_t modificationIndex);
    int32_t GetFailingModification() const { return _failingModification; }
    bool IsModificationFailed() const { return _modificationFailed; }
    const tarvo::DynamicString& GetFailureMessage() const { return _failureMessage; }

    // ---- the "Bot" menu's actions (each reports into the error it is given)
    // The archive dialog's proposal: the bot file with the extension ".ordwin_bot_archive".
    tarvo::Path GetDefaultArchivePath() const;
    // The URDF export dialog's proposal: "<bot>.urdf" beside the bot file, <bot> its display name,
    // made unique ("<bot>_2.urdf", ...) so that it never names a file there, the bot's source above all.
    tarvo::Path GetDefaultUrdfPath() const;
    void ArchiveBotTo(const tarvo::Path& archive, tarvo::Error& error);
    // The URDF export: the chosen file first opens a window that names every file the export
    // would replace and offers to keep engine collision models; its "Export" (or "Replace")
    // writes them (ExportUrdfNow) and "Cancel" writes nothing.
    void RequestUrdfExport(const tarvo::Path& urdf);
    const UrdfExportRequest& GetUrdfExportRequest() const { return *_urdfExport; }
    void SetUrdfExportKeepsEngineModels(bool keep) { _urdfExport->keepEngineModels = keep; }
    std::vector<tarvo::Path> GetUrdfExportReplacedFiles() const;
    void ExportUrdfNow(tarvo::Error& error);
    void CancelUrdfExport();
    void ShowUrdfExportModal();
    // Link inertias from the shapes; on success one undo step and an unsaved change.
    void BakeMassProperties(tarvo::Error& error);
    // The JSON text of the bot as built, or of the mod bot's record.
    std::string GetBotPrefabText(bool modBotRecord);

    // ---- batch renaming of links and joints
    // Starts the dialog from the default rules with fresh name lists.
    void OpenBatchRenameLinksJointsModal();
    void ShowBatchRenameLinksJointsModal();
    // The names by the rules, the conflicts (empty names and repeats, unchanged names included)
    // and the count of names that change.
    static size_t ComputeBatchRenamePreview(const std::vector<std::string>& names, const BatchRenameOptions& options,
                                            std::vector<std::string>& newNames, std::vector<bool>& conflicts);
    // Renames the links (true) or joints by the rules wherever the bot, or a mod bot's
    // modifications, hold the names; one undo step.
    void ApplyBatchRename(bool links);
    void SnapshotBatchRenameNames();
    BatchRenameState& GetBatchRenameState() { return _batchRename; }

    // ---- "Bot Contact"
    BotContactEstimator& GetContactEstimator() { return _contactEstimator; }
    // Cancels a running estimation and puts the pose it started from back into the bot.
    void StopContactEstimation();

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
    // The move, move and delete buttons chosen in the modifications list this frame.
    struct ModificationRequests {
        int32_t up = -1;
        int32_t down = -1;
        int32_t remove = -1;
    };
    bool ShowModificationEditor(robotics::ModBotPrefab& modBot, size_t index, AssetManager& manager,
                                ModificationRequests& requests);
    bool ShowLinearTransmissionsSection(robotics::BotPrefab& bot);
    bool ShowSpatialTendonsSection(robotics::BotPrefab& bot);
    bool ShowRoutingElementRow(const robotics::BotPrefab& bot, tarvo::RoutingElement& element);
    // The studio's bot loader, or plain files without one.
    robotics::IBotLoader& GetLoader();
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
    robotics::FileBotLoader _fileLoader;
    BatchRenameState _batchRename;
    std::shared_ptr<UrdfExportRequest> _urdfExport = std::make_shared<UrdfExportRequest>();
    // Last, so that its worker ends before anything else goes.
    BotContactEstimator _contactEstimator;
};

} // namespace ordwin::studio
