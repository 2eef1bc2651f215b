/*
 * Runs a bot's editor tab: it stages the bot's links in a viewport, edits and undoes the bot's
 * record, and plays the bot in a live physics scene. An edit flows from the record through
 * RecomputeModBuildStatus, which rebuilds the derived bot, to RestageBot, which redraws it and
 * refits the ground. The selection lives in the viewport and comes back as a link index by a
 * callback, so clearing it also resets that index. During a run, a step callback on the simulation
 * thread publishes frames into an exchange, and OnRender takes the freshest one onto the stage.
 * Stopping the run puts the staged poses back.
 */
#include "editors/bot_editor.h"

#include <imgui.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "app/app.h"
#include "assets/bot_asset.h"
#include "editors/live_editor_view.h"
#include "imguios/imgui_compat.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/viewport.h"
#include "simulation/physics_drag_controller.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio {

using tarvo_renderer::SceneObject;

namespace {

constexpr int kCallbackOrder = 100;
// Counts snapshots, not steps: the present state takes one of them, so 100 snapshots allow 99
// undos before the oldest state is reached.
constexpr size_t kUndoDepth = 100;

// A link counts only when it has neither a render model nor a shape; a bot without links gives
// false.
bool HasLinkWithoutModel(const robotics::BotPrefab& bot) {
    return std::any_of(bot.links.begin(), bot.links.end(), [](const robotics::BotLinkPrefab& link) {
        return link.renderModel.empty() && link.shape.empty();
    });
}

template <typename T> std::string ToJson(const T& value) {
    return RIdidive::detail::SaveToJsonString(&value, RIdidiveTypeTraits<T>::GetTypeInfo(), false);
}

// Replaces the value by a default one and reads the text into it, so that fields the text leaves
// out take their defaults; unknown fields are reported.
template <typename T> void FromJson(T& value, const std::string& text) {
    value = T{};
    int issues = 0;
    RIdidive::detail::LoadFromJsonString(&value, RIdidiveTypeTraits<T>::GetTypeInfo(), text,
                                         RIdidive::DeserializeFlags::ReportUnknownFields, issues);
}

// Said when a run stops, for the user (and a script) to see where it left the bot: the simulated
// time it reached and, for a robot on a free root, how high its root link stands above the
// ground (a legged robot standing, sagging or fallen). A run that took no step says nothing.
void SayWhereTheRunStopped(tarvo::Scene& scene, robotics::Bot& bot, std::optional<float> ground) {
    const double seconds = scene.GetTotalSimulationTime();
    // Written as a negated comparison so that a NaN time returns here too, as zero does.
    if (!(seconds > 0.0)) {
        return;
    }
    const robotics::BotPrefab& built = bot.GetBotPrefab();
    const char* name = built.name.c_str();
    tarvo::Actor* actor = bot.GetArticulatedActor();
    tarvo::Error error;
    // One transform per built link. The vector is emptied below when no height can be told, and
    // the choice of message reads that emptiness.
    std::vector<tarvo::TransformRT> links(built.links.size());
    // The emptiness checks come before joints[0] is read. Only a Free first joint lets the root
    // move, so a bot fixed to the world gets the message without a height.
    if (actor != nullptr && !links.empty() && !built.joints.empty() &&
        built.joints[0].type == tarvo::ArticulatedJointType::Free) {
        actor->GetLinkTransforms({links.data(), links.size()}, error);
    } else {
        links.clear();
    }
    if (links.empty() || !error.IsOK()) {
        TARVO_LOG_INFO("Bot '%s' stopped after %.2f s of simulation.", name, seconds);
    } else if (ground) {
        // With the root at 0.95 and the ground at 0.05 this prints 0.900 m; without a known ground
        // the message below gives the plain 0.950 m.
        TARVO_LOG_INFO("Bot '%s' stopped after %.2f s of simulation, its root link '%s' %.3f m above the ground.", name,
                       seconds, built.links[0].name.c_str(), links[0].translation[2] - *ground);
    } else {
        TARVO_LOG_INFO("Bot '%s' stopped after %.2f s of simulation, its root link '%s' at a height of %.3f m.", name,
                       seconds, built.links[0].name.c_str(), links[0].translation[2]);
    }
}

} // namespace

BotEditor::BotEditor(OrdwinStudio* studio, BotAsset* asset)
    : AssetEditor(studio, asset), _botAsset(asset), _stage(studio, "BotEditorStage"), _control(studio) {
    // The joint kinds start switched on, so that "Joint Limits" alone brings them up:
    // BuildBotDrawList asks showJointLimits first and passes these on to the drawing functions.
    _toggles.showRevoluteLimits = true;
    _toggles.showPrismaticLimits = true;
    _toggles.showSphericalLimits = true;
    _toggles.showCycleJoints = true;
    _toggles.showLinearTransmissions = true;
    _toggles.showSpatialTendons = true;
}

BotEditor::~BotEditor() {
    // Goes first because it writes the estimation's starting pose back into the bot, and its
    // worker must not go on while the rest is taken down.
    StopContactEstimation();
    // Normally ended by Shutdown; the hooks still find every member here.
    _liveScene.DestroyTarvoScene();
    // The stage holds the viewport's scene, so it lets go of it before the viewport is destroyed.
    _stage.SetScene(nullptr);
    _viewport.reset();
}

// ShowAuxiliaryWindows picks the window to draw by comparing these exact names. A name changed
// here alone would fall through to its last branch, the render scene windows.
std::vector<EditorWindowInfo> BotEditor::DefaultWindows() {
    return {
        {"Bot Hierarchy", true, 1, false},          {"Bot Details", true, 2, false},
        {"Bot Link Details", true, 2, false},       {"Bot Control", false, 2, false},
        {"Bot Contact", false, 2, false},           {"Bot Transmissions", false, 2, false},
        {"Physics Settings", false, 2, false},      {"Render Scene Hierarchy", false, 1, true},
        {"Render Scene Details", false, 2, true},   {"Render Scene Stage", false, 1, true},
    };
}

void BotEditor::Initialize() {
    // For a read-only bot the history is never enabled, so its commits, undo and redo do nothing.
    if (!IsReadOnly()) {
        // This takes the first snapshot at once, before the selection callback below is set, so
        // undoing back to it restores link -1, that is, no selection.
        _undoHistory.Initialize([this] { return CaptureSnapshot(); },
                                [this](const std::string& text, int link) { RestoreSnapshot(text, link); }, kUndoDepth);
        _undoHistory.SetSelectionCallback([this] { return static_cast<int>(_selectedLink); });
    }
    _viewport = Viewport::Create(_studio, _studio->GetGraphicsSettings().view);
    // Selection changes in the viewport, from picks and from notified SetSelection calls alike,
    // reach _selectedLink through this callback.
    _viewport->onSelectionChanged = [this](const std::vector<SceneObject*>& objects) {
        OnSceneSelectionChanged(objects);
    };
    // Links without models (a URDF whose meshes were not copied) still stand where their frames
    // are: framing and the ground take them in, not the few links that have models alone.
    _viewport->extraScenePoints = [this] { return LinkFramePoints(); };
    _viewport->extraFramingPoints = [this] { return LinkFrameAxisTipPoints(); };

    const struct {
        const char* label;
        bool BotVisualizationToggles::*toggle;
        int key;
    } toggles[] = {{"Joint Limits", &BotVisualizationToggles::showJointLimits, ImGuios::KeyJ},
                   {"Joint Limits: Revolute", &BotVisualizationToggles::showRevoluteLimits, 0},
                   {"Joint Limits: Prismatic", &BotVisualizationToggles::showPrismaticLimits, 0},
                   {"Joint Limits: Spherical", &BotVisualizationToggles::showSphericalLimits, 0},
                   {"Joint Limits: Cycle", &BotVisualizationToggles::showCycleJoints, 0},
                   {"Linear Transmissions", &BotVisualizationToggles::showLinearTransmissions, 0},
                   {"Spatial Tendons", &BotVisualizationToggles::showSpatialTendons, 0},
                   {"Link Transform", &BotVisualizationToggles::showLinkTransform, ImGuios::KeyT},
                   {"Link Inertia", &BotVisualizationToggles::showLinkInertia, ImGuios::KeyI},
                   {"Center of Mass", &BotVisualizationToggles::showCenterOfMass, ImGuios::KeyM}};
    for (const auto& entry : toggles) {
        // The member pointer is copied out for the lambdas to capture by value: they outlive the
        // local table that entry refers to.
        bool BotVisualizationToggles::*toggle = entry.toggle;
        _viewport->AddShowMenuItem({entry.label, [this, toggle] { _toggles.*toggle = !(_toggles.*toggle); },
                                    [this, toggle] { return _toggles.*toggle; }, {}, entry.key});
    }
    AddRunAndRenderModeShowMenuItems(*_viewport, _liveScene, _renderMode, [this] { RestageBot(); });
    _viewport->SetShowsGround(true);
    // A link without a model (a URDF whose meshes were not copied) would show nothing: the link
    // frames show where the links are (the Panda's fingers have boxes, its arm nothing).
    if (HasLinkWithoutModel(_botAsset->GetBotPrefab())) {
        _toggles.showLinkTransform = true;
    }

    _liveScene.Setup(_studio->GetContext(), "BotEditor");
    _liveScene.SetPhysicsSettings(_studio->GetSettings().physics);
    _liveScene.OnSceneCreated([this](tarvo::Scene* scene) { CreatePhysicsActors(scene); });
    _liveScene.OnBeforeDestroy([this](tarvo::Scene* scene) { DestroyPhysicsActors(scene); });
    _liveScene.RegisterPreStepHook([this](tarvo::AsyncScene* scene) {
        // The old controller is destroyed before the new one is built; the assignment alone would
        // construct the new one while the old still existed. The drag settings are read afresh for
        // each run here.
        _dragController.reset();
        _dragController = std::make_unique<PhysicsDragController>(
            _liveScene, &_stage, _studio->GetSettings().physicsDrag, _studio->GetRenderToPhysicsConverter());
        return _control.RegisterPreStepCallback(scene);
    });
    _liveScene.RegisterPostStepHook([this](tarvo::AsyncScene* scene) { return RegisterPostStepCallback(scene); });
    _liveScene.OnDestroyed([this] { OnStopPhysics(); });
    // The pointer is still empty here, as a controller exists only once a run has started.
    BindSceneObjectDragHooks(*_viewport, _dragController);

    // The stage needs its scene before RestageBot can put the links into it, and the camera is
    // framed last, when there is something to frame.
    _stage.SetScene(_viewport->GetScene());
    _viewport->SetStage(&_stage);
    RecomputeModBuildStatus();
    RestageBot();
    // Clearing with notification sets _selectedLink to -1, and the pick flag is dropped, so the
    // tab opens with no link selected and no pick waiting.
    _viewport->SetSelection({}, true);
    _pickedInViewport = false;
    _viewport->FocusCameraOnAll(filament::math::float3{1.0f, 1.0f, 0.5f});
}

// For a mod bot (file type 1) the snapshot holds the record of its modifications, not the bot
// built from them, which RecomputeModBuildStatus makes again after a restore.
std::string BotEditor::CaptureSnapshot() const {
    return _botAsset->GetBotFileType() == 1 ? ToJson(_botAsset->GetModBotPrefab()) : ToJson(_botAsset->GetBotPrefab());
}

void BotEditor::RestoreSnapshot(const std::string& text, int selectedLink) {
    if (!_viewport) {
        return;
    }
    // On Redo the link the user has selected stays selected, and shown so, where the restored bot
    // still has a link of its name; else, and on Undo, the snapshot's selection.
    const robotics::BotPrefab& before = _botAsset->GetBotPrefab();
    // Copied into a string of its own, and before the selection is cleared: the clearing resets
    // _selectedLink, and FromJson below overwrites the very bot that "before" refers to.
    const std::string selectedName = _undoHistory.IsRedoing() && _selectedLink >= 0 &&
                                             static_cast<size_t>(_selectedLink) < before.links.size()
                                         ? std::string(before.links[static_cast<size_t>(_selectedLink)].name)
                                         : std::string();
    const bool highlighted = _viewport->HasSelection();
    _viewport->SetSelection({}, true);
    if (_botAsset->GetBotFileType() == 1) {
        FromJson(_botAsset->GetModBotPrefab(), text);
    } else {
        FromJson(_botAsset->GetBotPrefab(), text);
    }
    // Comes before the lookup by name, because a mod bot's links exist only once it is rebuilt
    // from the restored record.
    RecomputeModBuildStatus();
    // Looked up by name since indices shift: when a redo removes the childless link 1, a selected
    // link 3 is found again at index 2.
    const int32_t kept = selectedName.empty() ? -1 : robotics::FindLinkIndexByName(_botAsset->GetBotPrefab(), selectedName);
    _selectedLink = kept >= 0 ? kept : selectedLink;
    RestageBot();
    // RestageBot selects nothing here, as the viewport's selection was cleared above, so a link
    // that was highlighted is highlighted again by hand. On Undo only the index is restored.
    if (kept >= 0 && highlighted) {
        SelectLink(kept);
    }
    _botAsset->RequestThumbnailRefresh();
    // Undo and Redo move the history's index before they call this, so the comparison with the
    // saved index already speaks of the restored state.
    _botAsset->SetDirty(!_undoHistory.IsAtSavedState());
}

bool BotEditor::RecomputeModBuildStatus() {
    bool built = false;
    bool valid = false;
    _botAsset->RebuildBotData(GetLoader(), &built, &valid);
    // Finding the failing modification means building the bot again for each number of
    // modifications, so it is done only for a mod bot that failed to build or to validate. A plain
    // bot has no modification to blame, even when its build fails.
    if ((built && valid) || _botAsset->GetBotFileType() != 1) {
        _failingModification = -1;
        _modificationFailed = false;
        _failureMessage.clear();
    } else {
        _failingModification =
            ComputeFirstFailingModIndex(_botAsset->GetModBotPrefab(), GetLoader(), &_modificationFailed, &_failureMessage);
    }
    // Tells only whether the bot was built: one that builds but gives validation messages still
    // counts as success, and callers go on to stage it.
    return built;
}

void BotEditor::RestageBot() {
    if (!_viewport) {
        return;
    }
    // Kept aside because clearing the selection below notifies and sets _selectedLink to -1. When
    // the viewport has no selection, neither happens and _selectedLink stays as it is.
    const int32_t remembered = _selectedLink;
    const bool hadSelection = _viewport->HasSelection();
    _stage.StageBot(_botAsset->GetBotPrefab(), _renderMode);
    if (hadSelection) {
        // The staged objects may be new: select the remembered link's again.
        _viewport->SetSelection({}, true);
        SelectLink(remembered);
    }
    // Fitted after staging, to the links as they now stand; the simulation gets the same height as
    // the drawn ground.
    _liveScene.SetGroundPlaneHeight(static_cast<float>(_viewport->FitGroundPlaneToScene()));
}

void BotEditor::SelectLink(int32_t link) {
    if (!_viewport) {
        return;
    }
    const std::vector<StagedActor>& staged = _stage.GetStagedActors();
    if (link >= 0 && static_cast<size_t>(link) < staged.size() && staged[static_cast<size_t>(link)].primaryObject) {
        _viewport->SetSelection({staged[static_cast<size_t>(link)].primaryObject}, true);
    } else {
        _viewport->SetSelection({}, true);
        // A link with nothing to highlight can still be the selected one. The order matters: for
        // such a link 4, the clearing above sets _selectedLink to -1 through the callback, and
        // only then is 4 stored.
        _selectedLink = link;
    }
}

void BotEditor::OnSceneSelectionChanged(const std::vector<SceneObject*>& objects) {
    if (objects.empty()) {
        _selectedLink = -1;
        return;
    }
    // With several objects selected the last one decides. An object that belongs to no staged link
    // gives -1 and leaves the pick flag alone.
    _selectedLink = _stage.FindStagedActor(objects.back());
    if (_selectedLink >= 0) {
        _pickedInViewport = true;
    }
}

void BotEditor::DeleteBotLink(int32_t link) {
    if (_stage.IsEmpty() || _botAsset->GetBotFileType() == 1 || IsSimulating()) {
        return;
    }
    bool removed = false;
    {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        robotics::RemoveLinkAndDescendants(_botAsset->GetBotPrefab(), link, error);
        // Carried out of the block, since the error ends with it, before the rebuild starts.
        removed = error.error.IsOK();
    }
    // The indices after a removed link move down, so the old index could name another link. The
    // undo step taken below also records this -1.
    _selectedLink = -1;
    if (_viewport) {
        _viewport->SetSelection({}, true);
    }
    // A refused removal changed nothing: no unsaved change and no undo step for it.
    if (RecomputeModBuildStatus() && removed) {
        _botAsset->SetDirty(true);
        _botAsset->RequestThumbnailRefresh();
        RestageBot();
        // Taken last, when the record holds the bot without the link; it becomes the newest
        // snapshot and drops any redo steps.
        _undoHistory.Commit();
    }
}

void BotEditor::Refresh() {
    // The run ends before the rebuild, so that stopping restores the staged links it was started
    // with and not a half-changed set.
    if (IsSimulating()) {
        _liveScene.DestroyTarvoScene();
    }
    RecomputeModBuildStatus();
    _botAsset->RequestThumbnailRefresh();
    RestageBot();
}

void BotEditor::OnActivate() {
    // A run is left untouched, and when the rebuild fails the stage keeps what it last showed.
    if (_viewport && !IsSimulating() && RecomputeModBuildStatus()) {
        _botAsset->RequestThumbnailRefresh();
        RestageBot();
    }
}

void BotEditor::OnDeactivate() {
    if (IsSimulating()) {
        _liveScene.DestroyTarvoScene();
    }
}

void BotEditor::Shutdown() {
    // A run cut short leaves no sampled pose in the bot.
    StopContactEstimation();
    if (IsSimulating()) {
        _liveScene.DestroyTarvoScene();
    }
    _stage.Clear();
    _stage.SetScene(nullptr);
    // From here on the null viewport makes restaging, selecting, rendering and the window methods
    // return early.
    _viewport.reset();
}

void BotEditor::OnHandleInputs() {
    using namespace ImGuios;
    if (!_stage.IsEmpty()) {
        _liveScene.HandleShortcuts();
    }
    // Tested after the shortcuts, which may have just started or stopped a run: Delete acts only
    // on a bot at rest.
    if (IsSimulating() || !_viewport) {
        return;
    }
    // Asks for a highlighted selection, so that a link merely remembered by index, with nothing
    // shown selected, is not deleted by a key press.
    if ((IsKeyChordPressed(KeyDelete) || IsKeyChordPressed(KeyBackspace)) && _viewport->HasSelection()) {
        DeleteBotLink(_selectedLink);
    }
}

void BotEditor::ApplyViewSettings(const tarvo_renderer::SceneViewSettings& view) {
    if (_viewport && _viewport->GetScene() != nullptr) {
        _viewport->GetScene()->ApplyViewSettings(view);
    }
}

void BotEditor::ApplySettings(const AppSettings& settings) {
    if (_dragController) {
        _dragController->SetSettings(settings.physicsDrag);
    }
}

int BotEditor::GetBotWindowFlags() const {
    return !_stage.IsEmpty() && _botAsset->IsDirty() ? ImGuiWindowFlags_UnsavedDocument : 0;
}

// ---- the live simulation

void BotEditor::CreatePhysicsActors(tarvo::Scene* scene) {
    if (_stage.IsEmpty()) {
        return;
    }
    // A copy, so that switching gravity off below affects this run alone and never reaches the
    // asset or its file.
    robotics::BotPrefab bot = _botAsset->GetBotPrefab();
    if (_control.IsEmulatingGravityCompensation()) {
        for (robotics::BotLinkPrefab& link : bot.links) {
            link.hasGravity = false;
        }
    }
    robotics::RoboticsContext* robotics = _studio->GetRoboticsContext();
    robotics::IBotLoader* loader = _studio->GetBotLoader();
    if (robotics != nullptr && loader != nullptr) {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        _liveBot = robotics->CreateBot(*scene, bot, *loader, error);
    }
    // Also called when no bot could be made; the control then holds null instead of a bot from an
    // earlier run.
    _control.SetBot(_liveBot.get());
}

void BotEditor::DestroyPhysicsActors(tarvo::Scene* scene) {
    // The grab's constraints go before the bot does.
    if (_dragController) {
        _dragController->ReleaseGrab(scene);
    }
    if (_liveBot) {
        // Must come before DestroyBot, as it reads the link transforms from the live actor.
        SayWhereTheRunStopped(*scene, *_liveBot, _liveScene.GetLiveGroundPlaneHeight());
        // The control drops its plain pointer before the bot it points to is destroyed.
        _control.SetBot(nullptr);
        _liveBot->GetRoboticsContext()->DestroyBot(*scene, _liveBot);
    }
}

tarvo::CallbackHandle BotEditor::RegisterPostStepCallback(tarvo::AsyncScene* scene) {
    // Without a live bot there is nothing to extract, and the empty handle says that no callback
    // was registered.
    if (!_liveBot || scene == nullptr) {
        return {};
    }
    return scene->RegisterPostStepCallback(
        "TarvoBots::ExtractBot",
        [this](const tarvo::StepInfo& info) {
            tarvo::ScopedError error(tarvo::LogChannel::Error);
            // Runs on the simulation thread after a step. It writes only to the exchange's back
            // buffer; the stage and _liveDisplacements are left to SyncFromPhysics on the UI
            // thread.
            if (!_liveBot) {
                return;
            }
            // The bot as built: it cannot change while it runs.
            const robotics::BotPrefab& built = _liveBot->GetBotPrefab();
            FillBotExchangeBuffer(_exchange.Back(), info.scene, _liveBot->GetArticulatedActor(),
                                  built.linearTransmissions.size(), built.spatialTendons.size(), error);
            // Published only once the buffer is filled, so that the UI takes whole frames.
            _exchange.Publish();
        },
        kCallbackOrder);
}

void BotEditor::SyncFromPhysics() {
    const BotExchangeBuffer* frame = _exchange.TakeFresh();
    // No step since the last call: the links and displacements stay as the previous frame left
    // them.
    if (frame == nullptr) {
        return;
    }
    // Copied out of the exchange, so that BuildBotDrawList has the values in frames without a new
    // step too.
    _liveDisplacements.assign(frame->displacements.begin(), frame->displacements.end());
    _stage.ApplyWorldTransforms({frame->linkTransforms.data(), frame->linkTransforms.size()},
                                _studio->GetPhysicsToRenderConverter());
}

void BotEditor::OnStopPhysics() {
    _dragController.reset();
    // Back to the staged poses; a step still waiting is taken out unapplied.
    _stage.RefreshFromAssets(_studio->GetPhysicsToRenderConverter());
    // Left waiting, this last step would be put onto the stage by the first SyncFromPhysics of the
    // next run.
    _exchange.TakeFresh();
    _control.OnStopPhysics();
}

// ---- frames

std::vector<filament::math::float3> BotEditor::LinkFramePoints() const {
    std::vector<filament::math::float3> points;
    const tarvo::CoordinateSpaceConverter& toRender = _studio->GetPhysicsToRenderConverter();
    for (const StagedActor& link : _stage.GetStagedActors()) {
        // The staged transforms are in physics space, while the viewport frames its camera and
        // fits its ground in render space.
        const tarvo::NdArray<float, 3> p = toRender.TransformPoint(link.currentWorldTransform.translation);
        points.emplace_back(p[0], p[1], p[2]);
    }
    return points;
}

std::vector<filament::math::float3> BotEditor::LinkFrameAxisTipPoints() const {
    std::vector<filament::math::float3> points;
    if (!_toggles.showLinkTransform) {
        return points;
    }
    const LinkVisualizationSettings& settings = _studio->GetSettings().botVisualization.link;
    for (const StagedActor& link : _stage.GetStagedActors()) {
        for (const filament::math::float3& tip : LinkFrameAxisTips(link, _studio->GetPhysicsToRenderConverter(), settings)) {
            points.push_back(tip);
        }
    }
    return points;
}

BotDrawList BotEditor::BuildBotDrawList() const {
    BotDrawList list;
    if (_stage.IsEmpty()) {
        return list;
    }
    const StagedLinks& links = _stage.GetStagedActors();
    const robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
    const tarvo::CoordinateSpaceConverter& toRender = _studio->GetPhysicsToRenderConverter();
    const BotVisualizationSettings& settings = _studio->GetSettings().botVisualization;
    if (_toggles.showJointLimits) {
        // The root (0) counts as no choice here, so all joints are drawn; from 1 on only the
        // selected link's joint is. The link drawings below differ: with the root selected they
        // show the root alone.
        if (_selectedLink <= 0) {
            DrawAllJointVisualizations(list, links, bot, toRender, _toggles, settings.joint);
        } else {
            DrawJointVisualization(list, links, bot, _selectedLink, toRender, _toggles, settings.joint);
        }
        // Drawn whatever link is selected.
        DrawAllCycleJointPivots(list, links, bot, toRender, _toggles, settings.joint);
    }
    if (_toggles.showLinkInertia || _toggles.showCenterOfMass || _toggles.showLinkTransform) {
        if (_selectedLink < 0) {
            DrawAllLinkVisualizations(list, links, bot, toRender, _toggles, settings.link);
        } else {
            DrawLinkVisualization(list, links, bot, _selectedLink, toRender, _toggles, settings.link);
        }
    }
    const size_t transmissions = bot.linearTransmissions.size();
    const size_t count = transmissions + bot.spatialTendons.size();
    // One value for each transmission, then one for each tendon. The tendon drawing below is given
    // the transmission count as the offset where its values start.
    std::vector<float> states;
    if (IsSimulating()) {
        states = _liveDisplacements;
    } else {
        states.resize(count, -1.0f);
        for (size_t i = 0; i < count; ++i) {
            // With 2 transmissions and 1 tendon, i = 2 reads tendon flag 0. The flag lists may be
            // shorter than the bot's lists, and a missing flag counts as not set.
            const bool set = i < transmissions ? i < _transmissionFlags.size() && _transmissionFlags[i] != 0
                                               : i - transmissions < _tendonFlags.size() &&
                                                     _tendonFlags[i - transmissions] != 0;
            states[i] = set ? 1.0f : -1.0f;
        }
    }
    DrawAllLinearTransmissions(list, links, bot, toRender, _toggles, settings.transmission, &states);
    DrawAllSpatialTendons(list, links, bot, toRender, _toggles, settings.transmission, &states, transmissions);
    return list;
}

void BotEditor::OnRender(Renderer& renderer) {
    if (!_viewport) {
        return;
    }
    if (IsSimulating()) {
        _liveScene.UpdateStepRate();
        // The new poses go onto the stage before the draw list is built from it, so links and
        // drawings show the same step, and the list is submitted before the viewport renders.
        SyncFromPhysics();
    }
    tarvo_renderer::DebugDraw* draw = _viewport->GetScene()->GetDebugDraw();
    DrawLiveSimulationDebug(draw, *_viewport, _liveScene, _dragController.get(), _studio->GetPhysicsToRenderConverter());
    SubmitBotDrawList(draw, BuildBotDrawList());
    _viewport->Render(renderer);
}

void BotEditor::ShowTabContents() {
    if (!_viewport) {
        return;
    }
    ShowLiveViewportTab(*_viewport, _liveScene, _stage.IsEmpty());
    ShowBatchRenameLinksJointsModal();
    ShowUrdfExportModal();
}

void BotEditor::ShowAuxiliaryWindows() {
    if (!_viewport) {
        return;
    }
    ShowOpenToolWindows([this](const EditorWindowInfo& window, bool* open) {
        const std::string name = window.name;
        if (name == "Bot Hierarchy") {
            ShowBotHierarchyWindow(open);
        } else if (name == "Bot Details") {
            ShowBotDetailsWindow(open);
        } else if (name == "Bot Link Details") {
            ShowBotLinkDetailsWindow(open);
        } else if (name == "Bot Transmissions") {
            ShowBotTransmissionsWindow(open);
        } else if (name == "Bot Control") {
            _control.ShowWindow(open, _botAsset->GetBotPrefab(), IsSimulating(), _liveScene.GetAsyncScene(),
                                _botAsset->GetPath(), GetBotWindowFlags());
        } else if (name == "Bot Contact") {
            // Greyed out during a run, since the estimation puts sampled poses into the bot.
            // EndDisabled must follow on the same path to keep ImGui's stack balanced.
            ImGui::BeginDisabled(IsSimulating());
            ShowBotContactWindow(*this, open);
            ImGui::EndDisabled();
        } else if (name == "Physics Settings") {
            _liveScene.ShowPhysicsSettingsWindow(window.name, open, AssetSceneOverrides{});
        } else {
            // Takes the names not matched above, the "Render Scene" windows. The link names come
            // from the latest exchanged frame and are passed only while a run exists.
            ShowRenderSceneDebugWindow(name, open, *_viewport, _stage,
                                       IsSimulating() ? &_exchange.Front().linkNames : nullptr);
        }
    });
}

} // namespace ordwin::studio
