/*
 * Shows a prefab document in a 3D view, turns picks and keys into edits and runs the prefab as a
 * live simulation. RestagePrefab carries the document to the view: it resolves nested references,
 * stages the result and puts the selection back. The selection is held as indexes into the
 * document's lists, and viewport picks are translated to such entries and back to scene objects.
 * During a run the simulation thread publishes poses into an exchange buffer and OnRender applies
 * the newest one on the UI thread. Initialize creates the viewport that most methods test for, and
 * Shutdown ends a run before it releases the stage and the viewport.
 */
#include "editors/tarvo_prefab_editor.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/tarvo_prefab_asset.h"
#include "editors/live_editor_view.h"
#include "editors/prefab_undo_snapshot.h"
#include "imguios/imgui_compat.h"
#include "rendering/viewport.h"
#include "simulation/physics_drag_controller.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio {

using tarvo_renderer::SceneObject;
using Kind = TarvoPrefabEditor::Selection::Kind;

namespace {

constexpr const char* kSelfReferenceMessage = "A prefab references itself, directly or indirectly.";
constexpr const char* kNestingLimitMessage = "Prefab nesting exceeds 64 levels or 65536 nested prefabs.";
// Compared with the length of the chain, which includes the open document when it has a path. Such
// a document therefore resolves 63 levels of references below itself, and one without a path
// resolves 64.
constexpr size_t kMaxNestingDepth = 64;
constexpr int kCallbackOrder = 100;
constexpr size_t kUndoDepth = 100;
// The asset browser's tiles take the same list keys while its grid is hovered.
constexpr const char* kAssetBrowserWindow = "Asset Browser";
// The focused log console copies its own lines on Ctrl+C.
constexpr const char* kLogConsoleWindow = "Log Console";

// Copies by iterator range, so any character container with begin and end will do and zero bytes
// inside the text are kept.
template <typename Text>
std::string ToStdString(const Text& text) {
    return std::string(text.begin(), text.end());
}

// Works depth first. The chain holds the lowercase paths of the files from the root down to this
// prefab, and it is the same on return as on entry. It lists ancestors, not every file seen: a
// prefab that references the same file twice gets two loaded copies, while A referencing B
// referencing A is cut at the second A.
void ResolveNested(tarvo::prefab::ScenePrefab& prefab, AssetManager* manager, const std::string& rootFolder,
                   std::vector<std::string>& chain) {
    const std::string source = prefab.filePath ? ToStdString(*prefab.filePath) : std::string();
    for (tarvo::prefab::PrefabReference& reference : prefab.prefabs) {
        const std::string written = ToStdString(reference.path);
        // A reference without a path names no file to load, so it is passed over with its
        // loadedPrefab left as it was.
        if (written.empty()) {
            continue;
        }
        const std::string full = ToStdString(tarvo::prefab::GetPrefabFullPath(written, rootFolder, source));
        // Lowercase, so that two spellings of one path that differ only in case count as the same
        // file in the cycle test.
        const std::string key = tarvo::Path(full).AsLowercaseString();
        if (std::find(chain.begin(), chain.end(), key) != chain.end()) {
            // Staged once: the repeated reference shows nothing.
            TARVO_LOG_ERROR("[TARVO ERROR] %s", kSelfReferenceMessage);
            reference.loadedPrefab.reset();
            continue;
        }
        if (chain.size() >= kMaxNestingDepth) {
            TARVO_LOG_ERROR("[TARVO ERROR] %s", kNestingLimitMessage);
            reference.loadedPrefab.reset();
            continue;
        }
        // The asset is looked up as the reference spells it, then by its resolved path, and the
        // second lookup is skipped when both are equal. Without a manager, every reference is read
        // from disk.
        Asset* asset = manager != nullptr ? manager->FindAsset(tarvo::Path(written), true) : nullptr;
        if (asset == nullptr && manager != nullptr && written != full) {
            asset = manager->FindAsset(tarvo::Path(full), true);
        }
        auto* prefabAsset = dynamic_cast<TarvoPrefabAsset*>(asset);
        // The copy matters: the recursion below assigns loadedPrefab on the references inside it,
        // and that must not reach the document another editor holds.
        if (prefabAsset != nullptr) {
            // The open document, so that unsaved edits in another editor show here.
            reference.loadedPrefab = std::make_shared<tarvo::prefab::ScenePrefab>(prefabAsset->GetScenePrefab());
        } else {
            // Even when the file cannot be read, an object is stored here, so the recursive call
            // below has a prefab to work on.
            tarvo::ScopedError error(tarvo::LogChannel::Error);
            reference.loadedPrefab =
                std::make_shared<tarvo::prefab::ScenePrefab>(tarvo::prefab::ShallowLoadFromFile(full, error.error));
        }
        // The key is on the chain only while this file's own references are resolved. Without the
        // pop, a sibling reference to the same file would be taken for a cycle.
        chain.push_back(key);
        ResolveNested(*reference.loadedPrefab, manager, rootFolder, chain);
        chain.pop_back();
    }
}

} // namespace

void ResolveNestedPrefabsForStage(tarvo::prefab::ScenePrefab& prefab, AssetManager* manager,
                                  const std::string& rootFolder) {
    std::vector<std::string> chain;
    // Starting the chain with the document itself stops a nested file that points back to it at
    // once. Without this entry the document would be loaded once more as its own descendant before
    // the repeat was noticed.
    if (prefab.filePath) {
        chain.push_back(tarvo::Path(ToStdString(*prefab.filePath)).AsLowercaseString());
    }
    ResolveNested(prefab, manager, rootFolder, chain);
}

TarvoPrefabEditor::TarvoPrefabEditor(OrdwinStudio* studio, TarvoPrefabAsset* asset)
    : AssetEditor(studio, asset), _prefabAsset(asset), _stage(studio, "TarvoPrefabEditorStage") {}

TarvoPrefabEditor::~TarvoPrefabEditor() {
    // Normally ended by Shutdown; the hooks still find every member here.
    _liveScene.DestroyTarvoScene();
    // Shutdown normally ran; the stage's objects belong to the viewport's scene.
    _stage.SetScene(nullptr);
    _viewport.reset();
}

// ShowAuxiliaryWindows picks the drawing code by comparing these names, and HandleTopLevelRowClick
// focuses "Actor Details" by name, so a window renamed here has to be renamed there too.
std::vector<EditorWindowInfo> TarvoPrefabEditor::DefaultWindows() {
    return {
        {"Prefab Hierarchy", true, 1, false},        {"Prefab Details", true, 2, false},
        {"Actor Details", true, 2, false},           {"Contact Filter", false, 2, false},
        {"Physics Settings", false, 2, false},       {"Render Scene Hierarchy", false, 1, true},
        {"Render Scene Details", false, 2, true},    {"Render Scene Stage", false, 1, true},
    };
}

// The order matters. The viewport comes first because the callbacks, the drag hooks and the
// stage's scene all need it; the stage gets its scene before the first RestagePrefab; and the
// camera is framed last, when there are staged objects to frame.
void TarvoPrefabEditor::Initialize() {
    if (!IsReadOnly()) {
        _undoHistory.Initialize([this] { return TakeUndoSnapshot(); },
                                [this](const std::string& text, int tag) { RestoreUndoSnapshot(text, tag); }, kUndoDepth);
        _undoHistory.SetSelectionCallback([this] { return GetUndoSelectionIndex(); });
    }
    _viewport = Viewport::Create(_studio, _studio->GetGraphicsSettings().view);
    _viewport->onSelectionChanged = [this](const std::vector<SceneObject*>& objects) {
        OnSceneSelectionChanged(objects);
    };
    _viewport->allowMultiSelect = true;
    _viewport->SetShowsGround(true);
    // The gizmo changes the authored records, while during a run the stage shows simulated poses,
    // so the two are kept apart.
    _viewport->isGizmoEnabled = [this] { return !IsSimulating(); };
    _viewport->getGizmoPivot = [this] { return GetTransformGizmoTarget(); };
    _viewport->applyGizmoDelta = [this](const tarvo::TransformRT& delta, const tarvo::NdArray<float, 3>& factors) {
        OnGizmoTransformDelta(delta, factors);
    };
    // Asked through a callback because Alt may be pressed or released between drags. The value is
    // higher with Alt held, where starting a drag also duplicates the selection.
    _viewport->getGizmoStartThreshold = [] { return ImGui::GetIO().KeyAlt ? 4.0f : 0.0f; };
    // An Alt drag moves copies: the drag's edits settle into one undo step with the duplicate.
    _viewport->onGizmoStart = [this] {
        if (ImGui::GetIO().KeyAlt) {
            DuplicateSelection(false);
        }
    };

    // A new render mode becomes visible only when RestagePrefab passes _renderMode to the stage,
    // hence the callback.
    AddRunAndRenderModeShowMenuItems(*_viewport, _liveScene, _renderMode, [this] { RestagePrefab(); });

    _liveScene.Setup(_studio->GetContext(), "TarvoPrefabEditor");
    _liveScene.SetPhysicsSettings(_studio->GetSettings().physics);
    _liveScene.OnSceneCreated([this](tarvo::Scene* scene) { CreatePhysicsActors(scene); });
    _liveScene.OnBeforeDestroy([this](tarvo::Scene* scene) { DestroyPhysicsActors(scene); });
    // This callback is the sending half of the pose exchange and SyncFromPhysics is the receiving
    // half. It reads the handle and query lists that CreatePhysicsActors fills, so those lists
    // must not change while steps are running.
    _liveScene.RegisterPostStepHook([this](tarvo::AsyncScene* scene) {
        return scene->RegisterPostStepCallback(
            "TarvoPrefabEditor::ExtractActors",
            [this](const tarvo::StepInfo& info) {
                _exchange.Publish(info.scene, {_simulatedActors.data(), _simulatedActors.size()},
                                  {_softSurfaceQueries.data(), _softSurfaceQueries.size()},
                                  _studio->GetPhysicsToRenderConverter());
            },
            kCallbackOrder);
    });
    _liveScene.RegisterPreStepHook([this](tarvo::AsyncScene*) {
        // Reset separately, because assigning the new controller directly would construct it while
        // the old one still existed.
        _dragController.reset();
        _dragController = std::make_unique<PhysicsDragController>(
            _liveScene, &_stage, _studio->GetSettings().physicsDrag, _studio->GetRenderToPhysicsConverter());
        // The controller registers and cancels its own callback.
        return tarvo::CallbackHandle{};
    });
    _liveScene.OnDestroyed([this] { OnStopPhysics(); });
    // No controller exists yet and each run makes a new one, so the hooks are given the owning
    // pointer itself and not the address of a controller.
    BindSceneObjectDragHooks(*_viewport, _dragController);

    _stage.SetScene(_viewport->GetScene());
    _viewport->SetStage(&_stage);
    RestagePrefab();
    _viewport->FocusCameraOnAll(filament::math::float3{1.0f, 1.0f, 0.5f});
}

void TarvoPrefabEditor::Refresh() {
    // The run is ended first, so that the stage is not rebuilt from the document while simulated
    // poses are still being applied to it.
    if (IsSimulating()) {
        _liveScene.DestroyTarvoScene();
    }
    RestagePrefab();
}

void TarvoPrefabEditor::OnActivate() {
    // Nested prefabs are copied when the stage is built, so edits made to them in another tab
    // appear here only after staging again.
    if (_viewport && !IsSimulating()) {
        RestagePrefab();
    }
}

void TarvoPrefabEditor::OnDeactivate() {
    if (IsSimulating()) {
        _liveScene.DestroyTarvoScene();
    }
}

bool TarvoPrefabEditor::CanSimulate() const { return !_stage.IsEmpty(); }

namespace {

// Compares the root window's name, so the cursor or focus being in a child region of the window
// counts as well. The name has to match exactly.
bool IsWithinWindow(const ImGuiWindow* window, const char* name) {
    return window != nullptr && window->RootWindow != nullptr && std::strcmp(window->RootWindow->Name, name) == 0;
}

} // namespace

// The run shortcuts are handled before the guards below, because they have to work during a
// simulation too. The editing keys do nothing while a simulation runs or a text field has the
// keyboard.
void TarvoPrefabEditor::OnHandleInputs() {
    if (CanSimulate()) {
        _liveScene.HandleShortcuts();
    }
    // One press never acts on both a file of the asset browser and an actor.
    const ImGuiContext& ui = *ImGui::GetCurrentContext();
    if (IsSimulating() || ImGui::GetIO().WantTextInput || IsWithinWindow(ui.HoveredWindow, kAssetBrowserWindow)) {
        return;
    }
    using namespace ImGuios;
    if (IsKeyChordPressed(KeyChord(ModCtrl) | KeyC)) {
        // This test uses the focused window, whereas the asset browser test above uses the hovered
        // one. It holds back only the copy: paste, duplicate and delete still act on the prefab
        // while the log has the focus.
        if (!IsWithinWindow(ui.NavWindow, kLogConsoleWindow)) {
            CopySelectionToClipboard();
        }
    } else if (IsKeyChordPressed(KeyChord(ModCtrl) | KeyD)) {
        DuplicateSelection(true);
    } else if (IsKeyChordPressed(KeyChord(ModCtrl) | KeyV)) {
        PasteFromClipboard();
    } else if (IsKeyChordPressed(KeyDelete) || IsKeyChordPressed(KeyBackspace)) {
        DeleteSelection();
    }
}

std::string TarvoPrefabEditor::TakeUndoSnapshot() const {
    return WritePrefabUndoState(Prefab(), _prefabAsset->GetStashedScene());
}

// Also serves as an existence test. An index or link outside its list gives nullopt, whereas an
// entry that exists but has no name gives an empty string. Link "wrist" of actor "arm" gives
// "arm/wrist".
std::optional<std::string> TarvoPrefabEditor::SelectionName(const Selection& entry) const {
    const tarvo::prefab::ScenePrefab& prefab = Prefab();
    const auto in = [&](const auto& list) { return entry.index >= 0 && static_cast<size_t>(entry.index) < list.size(); };
    switch (entry.kind) {
    case Kind::Rigid:
        return in(prefab.actors.rigid) ? std::optional(prefab.actors.rigid[entry.index].name) : std::nullopt;
    case Kind::Soft:
        return in(prefab.actors.soft) ? std::optional(prefab.actors.soft[entry.index].name) : std::nullopt;
    case Kind::Articulated:
        return in(prefab.actors.articulated) ? std::optional(prefab.actors.articulated[entry.index].name)
                                             : std::nullopt;
    case Kind::ArticulatedLink: {
        if (!in(prefab.actors.articulated)) {
            return std::nullopt;
        }
        const auto& links = prefab.actors.articulated[entry.index].links;
        return entry.link >= 0 && static_cast<size_t>(entry.link) < links.size()
                   ? std::optional(prefab.actors.articulated[entry.index].name + "/" + links[entry.link].name)
                   : std::nullopt;
    }
    case Kind::NestedPrefab:
        return in(prefab.prefabs) ? std::optional(std::string(prefab.prefabs[entry.index].name.c_str())) : std::nullopt;
    case Kind::None:
        break;
    }
    return std::nullopt;
}

void TarvoPrefabEditor::RestoreUndoSnapshot(const std::string& text, int tag) {
    if (_viewport) {
        _viewport->SetSelection({}, true);
    }
    // On Redo what the user has selected stays selected where the restored document still holds
    // it under its name (a redone edit keeps a robot's link or a soft body selected, which a
    // snapshot does not record); else, and on Undo, the snapshot's selection.
    std::vector<std::pair<Selection, std::string>> selected;
    for (const Selection& entry : _undoHistory.IsRedoing() ? _selection : std::vector<Selection>{}) {
        if (const std::optional<std::string> name = SelectionName(entry)) {
            selected.emplace_back(entry, *name);
        }
    }
    tarvo::prefab::ScenePrefab& prefab = Prefab();
    ReadPrefabUndoState(text, prefab, _prefabAsset->GetStashedScene());
    // Nested "./" references resolve against the document's file.
    if (!prefab.filePath) {
        const std::string path = _prefabAsset->GetPath().ToString();
        prefab.filePath.emplace(path.begin(), path.end());
    }
    _selection.clear();
    _selectionAnchor = -1;
    for (const auto& [entry, name] : selected) {
        if (SelectionName(entry) == name) {
            _selection.push_back(entry);
        }
    }
    // The tag is the index GetUndoSelectionIndex reported for the snapshot. It is -1 when the last
    // selected entry was not a rigid actor, and then nothing is selected.
    if (_selection.empty() && tag >= 0) {
        _selection.push_back({Kind::Rigid, tag, -1});
    }
    RestagePrefab();
    // Computed from the history and not simply set, so stepping back to the state that was saved
    // clears the mark again.
    _prefabAsset->SetDirty(!_undoHistory.IsAtSavedState());
}

tarvo::prefab::ScenePrefab& TarvoPrefabEditor::Prefab() const { return _prefabAsset->GetScenePrefab(); }

// The row numbering is not the numbering of Kind, so a cast would be wrong: row kind 1 is a soft
// actor, which is 5 in Kind, and row kind 3 is a nested prefab, which is 4.
TarvoPrefabEditor::Selection TarvoPrefabEditor::SelectionForRow(const HierarchyRow& row) {
    switch (row.rowKind) {
    case 0:
        return {Kind::Rigid, row.index, -1};
    case 1:
        return {Kind::Soft, row.index, -1};
    case 2:
        return {Kind::Articulated, row.index, -1};
    case 3:
        return {Kind::NestedPrefab, row.index, -1};
    default:
        return {};
    }
}

// A Shift click leaves the anchor in place, so further Shift clicks span from the same row: with
// the anchor at 5, clicking row 2 selects 2 to 5, and then clicking row 7 selects 5 to 7. Ctrl and
// plain clicks move the anchor to the clicked row.
void TarvoPrefabEditor::HandleTopLevelRowClick(int32_t rowPosition, const Selection& entry) {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.KeyCtrl) {
        const auto found = std::find_if(_selection.begin(), _selection.end(), [&](const Selection& selected) {
            return selected.kind == entry.kind && selected.index == entry.index;
        });
        if (found != _selection.end()) {
            _selection.erase(found);
        } else {
            _selection.push_back(entry);
        }
        _selectionAnchor = rowPosition;
    } else if (io.KeyShift && _selectionAnchor >= 0 && _selectionAnchor < static_cast<int32_t>(_rows.size())) {
        const int32_t first = std::min(_selectionAnchor, rowPosition);
        const int32_t last = std::max(_selectionAnchor, rowPosition);
        _selection.clear();
        // Entries are added in table order whichever way the range was drawn, so the lowest row in
        // the table comes last and becomes the primary selection.
        for (int32_t row = first; row <= last && row < static_cast<int32_t>(_rows.size()); ++row) {
            _selection.push_back(SelectionForRow(_rows[static_cast<size_t>(row)]));
        }
    } else {
        _selection.assign(1, entry);
        _selectionAnchor = rowPosition;
    }
    SyncViewportSelection();
    FocusWindowIfOpen("Actor Details");
}

void TarvoPrefabEditor::ApplySettings(const AppSettings& settings) {
    if (_dragController) {
        _dragController->SetSettings(settings.physicsDrag);
    }
}

AssetSceneOverrides TarvoPrefabEditor::GetAssetSceneOverrides() const {
    if (_prefabAsset == nullptr) {
        return {};
    }
    const auto& scene = _prefabAsset->GetScenePrefab().scene;
    if (!scene) {
        return {};
    }
    // The flags are positional, gravity and then solver. Each tells only that the scene section
    // gives a value; a missing section or asset overrides neither.
    return {scene->gravity.has_value(), scene->solver.has_value()};
}

// Shapes have to be loaded before AddToScene can build actors from them, so a loading error ends
// the method before anything is added to the scene. The lists filled here are what the post-step
// callback publishes.
void TarvoPrefabEditor::CreatePhysicsActors(tarvo::Scene* scene) {
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    tarvo::prefab::ScenePrefab& prefab = _prefabAsset->GetScenePrefab();
    tarvo::prefab::EnsureFullyLoaded(prefab, _prefabAsset->GetRootFolder(), _studio->GetContext(), error);
    if (!error.error.IsOK()) {
        TARVO_LOG_ERROR("Failed to load shapes for prefab physics");
        return;
    }
    _simulatedActors.clear();
    const tarvo::prefab::AddToSceneResult result =
        tarvo::prefab::AddToScene(prefab, scene, tarvo::prefab::PrefabParams{}, error);
    if (!error.error.IsOK()) {
        TARVO_LOG_ERROR("Failed to add prefab to physics");
        return;
    }
    for (tarvo::Actor* actor : result.actors) {
        _simulatedActors.push_back(actor->GetHandle());
    }
    _softSurfaceQueries.clear();
    for (tarvo::Actor* actor : result.actors) {
        // A soft body deforms, so one transform cannot describe it. Its surface node positions and
        // normals are queried as well, and SyncFromPhysics hands them to the stage as mesh
        // updates.
        if (actor->GetType() != tarvo::ActorType::Soft) {
            continue;
        }
        SoftSurfaceQuery query{actor->GetHandle(), {}, {}, actor->GetName()};
        query.positionsQuery = actor->RegisterQuery(tarvo::QueryType::SurfaceNodePositions, error);
        query.normalsQuery = actor->RegisterQuery(tarvo::QueryType::SurfaceNodeNormals, error);
        if (!error.error.IsOK()) {
            TARVO_LOG_ERROR("Failed to register soft actor surface queries");
            return;
        }
        _softSurfaceQueries.push_back(std::move(query));
    }
}

// Runs while the scene still exists, since cancelling a query needs the live actor. An actor that
// is already gone is looked up as null and skipped. The lists themselves are emptied later, in
// OnStopPhysics.
void TarvoPrefabEditor::DestroyPhysicsActors(tarvo::Scene* scene) {
    for (const SoftSurfaceQuery& query : _softSurfaceQueries) {
        if (tarvo::Actor* actor = scene->GetActor(query.actor); actor != nullptr) {
            actor->CancelQuery(query.positionsQuery);
            actor->CancelQuery(query.normalsQuery);
        }
    }
    // The grab's constraints go before the scene does.
    if (_dragController) {
        _dragController->ReleaseGrab(scene);
    }
}

void TarvoPrefabEditor::SyncFromPhysics() {
    const PrefabExchangeBuffer* frame = _exchange.TakeFresh();
    // There may be no new frame since the last call, for instance when drawing runs faster than
    // stepping. The stage then keeps the poses it has.
    if (frame == nullptr) {
        return;
    }
    _stage.ApplyWorldTransforms(tarvo::Span<const std::string>(frame->names.data(), frame->names.size()),
                                tarvo::Span<const tarvo::TransformRT>(frame->transforms.data(), frame->transforms.size()),
                                _studio->GetPhysicsToRenderConverter());
    _stage.UpdateSoftActorMeshes({frame->softSurfaces.data(), frame->softSurfaces.size()},
                                 _studio->GetPhysicsToRenderConverter());
}

// Registered as the OnDestroyed hook, so Refresh, OnDeactivate and Shutdown only call
// DestroyTarvoScene and leave the cleanup of the run to this method.
void TarvoPrefabEditor::OnStopPhysics() {
    _dragController.reset();
    // Back to the authored poses; a frame still waiting is dropped unapplied, and the next run
    // reads its static bodies afresh.
    _stage.RefreshFromAssets(_studio->GetPhysicsToRenderConverter());
    _exchange.Reset();
    _softSurfaceQueries.clear();
    _simulatedActors.clear();
}

// Goes from user to owner: the run uses the stage, and the stage's objects live in the viewport's
// scene. The null viewport left behind is what RestagePrefab, OnRender and the window methods test
// before doing anything.
void TarvoPrefabEditor::Shutdown() {
    if (IsSimulating()) {
        _liveScene.DestroyTarvoScene();
    }
    _stage.Clear();
    _stage.SetScene(nullptr);
    _viewport.reset();
}

void TarvoPrefabEditor::RestagePrefab() {
    if (!_viewport || _prefabAsset == nullptr) {
        return;
    }
    // Taken before staging, because OnSceneSelectionChanged overwrites _selection whenever the
    // viewport reports a change.
    const std::vector<Selection> kept = _selection;
    tarvo::prefab::ScenePrefab& prefab = _prefabAsset->GetScenePrefab();
    // Has to precede StagePrefab, which otherwise would see nested references with no loaded
    // content or with outdated copies.
    if (!prefab.prefabs.empty()) {
        ResolveNestedPrefabsForStage(prefab, _studio->GetAssetManager(), _prefabAsset->GetRootFolder());
    }
    // The stage reports whether it rebuilt its objects; kept ones are staged too, and either way the
    // viewport shows the selection again (a rebuild dropped it with the old objects).
    _stage.StagePrefab(prefab, _prefabAsset->GetRootFolder(), _renderMode);
    if (_stage.GetScene() != nullptr) {
        _selection = kept;
        SyncViewportSelection();
    }
    // The height fitted to the newly staged objects is passed on, so that the simulated ground
    // lies where the drawn one does.
    _liveScene.SetGroundPlaneHeight(static_cast<float>(_viewport->FitGroundPlaneToScene()));
    _prefabAsset->RequestThumbnailRefresh();
}

// A negative link accepts any link, so the first staged match is returned. The result is null when
// the entry has not been staged.
SceneObject* TarvoPrefabEditor::StagedObjectForSource(StageSourceKind kind, int32_t index, int32_t link) const {
    if (index < 0) {
        return nullptr;
    }
    for (const StagedActor& actor : _stage.GetStagedActors()) {
        if (actor.sourceKind == kind && actor.sourceIndex == index && (link < 0 || actor.sourceLinkIndex == link)) {
            return actor.primaryObject;
        }
    }
    return nullptr;
}

void TarvoPrefabEditor::SyncViewportSelection() {
    if (!_viewport) {
        return;
    }
    std::vector<SceneObject*> objects;
    // One document entry can be staged as several actors that share its kind and index, so all of
    // them are collected and not just the first.
    const auto addAll = [&](StageSourceKind kind, int32_t index) {
        for (const StagedActor& actor : _stage.GetStagedActors()) {
            if (actor.sourceKind == kind && actor.sourceIndex == index && actor.primaryObject != nullptr) {
                objects.push_back(actor.primaryObject);
            }
        }
    };
    for (const Selection& entry : _selection) {
        switch (entry.kind) {
        case Kind::Rigid:
            objects.push_back(StagedObjectForSource(StageSourceKind::RigidActor, entry.index, -1));
            break;
        case Kind::Soft:
            objects.push_back(StagedObjectForSource(StageSourceKind::SoftActor, entry.index, -1));
            break;
        case Kind::Articulated:
        case Kind::ArticulatedLink:
            // A selected link highlights every link of its actor.
            addAll(StageSourceKind::ArticulatedLink, entry.index);
            break;
        case Kind::NestedPrefab:
            addAll(StageSourceKind::NestedPrefab, entry.index);
            break;
        default:
            break;
        }
    }
    // Sent without notification: OnSceneSelectionChanged ends by calling this method, so a
    // notified change would lead straight back here.
    _viewport->SetSelection(objects, false);
}

void TarvoPrefabEditor::SetSingleSelection(Kind kind, int32_t index, int32_t link) {
    _selection.clear();
    if (kind != Kind::None) {
        _selection.push_back({kind, index, link});
    }
    // No table row was clicked, so there is no anchor, and a following Shift click acts as a plain
    // click.
    _selectionAnchor = -1;
    SyncViewportSelection();
}

void TarvoPrefabEditor::SetSelection(std::vector<Selection> selection) {
    _selection = std::move(selection);
    _selectionAnchor = -1;
    SyncViewportSelection();
}

std::optional<TarvoPrefabEditor::Selection> TarvoPrefabEditor::PrimarySelection() const {
    if (_selection.empty()) {
        return std::nullopt;
    }
    // The last entry is the one added most recently, for example by a Ctrl click.
    return _selection.back();
}

bool TarvoPrefabEditor::IsRowSelected(Kind kind, int32_t index) const {
    return std::any_of(_selection.begin(), _selection.end(), [&](const Selection& entry) {
        // An articulated actor's row also counts as selected when one of its links is. The reverse
        // does not hold: asking for ArticulatedLink matches link entries only.
        if (kind == Kind::Articulated) {
            return (entry.kind == Kind::Articulated || entry.kind == Kind::ArticulatedLink) && entry.index == index;
        }
        return entry.kind == kind && entry.index == index;
    });
}

int32_t TarvoPrefabEditor::GetUndoSelectionIndex() const {
    return !_selection.empty() && _selection.back().kind == Kind::Rigid ? _selection.back().index : -1;
}

// The way back from a scene object to the document. An object the stage does not know, or a nested
// one without a source index, gives an entry of kind None, which OnSceneSelectionChanged drops.
TarvoPrefabEditor::Selection TarvoPrefabEditor::SelectionForObject(const SceneObject* object) const {
    const int found = _stage.FindStagedActor(object);
    if (found < 0) {
        return {};
    }
    const StagedActor& actor = _stage.GetStagedActors()[static_cast<size_t>(found)];
    switch (actor.sourceKind) {
    case StageSourceKind::NestedPrefab:
        return actor.sourceIndex >= 0 ? Selection{Kind::NestedPrefab, actor.sourceIndex, -1} : Selection{};
    case StageSourceKind::RigidActor:
        return {Kind::Rigid, actor.sourceIndex, -1};
    case StageSourceKind::ArticulatedLink:
        return {Kind::ArticulatedLink, actor.sourceIndex, actor.sourceLinkIndex};
    case StageSourceKind::SoftActor:
        return {Kind::Soft, actor.sourceIndex, -1};
    }
    return {};
}

void TarvoPrefabEditor::OnSceneSelectionChanged(const std::vector<SceneObject*>& objects) {
    _selection.clear();
    _selectionAnchor = -1;
    for (const SceneObject* object : objects) {
        const Selection entry = SelectionForObject(object);
        if (entry.kind == Kind::None) {
            continue;
        }
        // Objects from the same nested prefab map to equal entries and are kept once. Two links of
        // one articulated actor differ in their link index and stay two entries.
        if (std::find(_selection.begin(), _selection.end(), entry) == _selection.end()) {
            _selection.push_back(entry);
        }
    }
    if (!objects.empty() && _selection.size() == 1 && _selection.front().kind == Kind::ArticulatedLink) {
        _revealLink = true;
    }
    // Widens the highlight from what was picked to what the entries stand for: picking one body of
    // a nested prefab lights up the whole prefab.
    SyncViewportSelection();
}

void TarvoPrefabEditor::OnRender(Renderer& renderer) {
    if (!_viewport) {
        return;
    }
    // Poses are taken over before the debug drawing and the render, so both show the same
    // simulation frame.
    if (IsSimulating()) {
        _liveScene.UpdateStepRate();
        SyncFromPhysics();
    }
    DrawLiveSimulationDebug(_viewport->GetScene()->GetDebugDraw(), *_viewport, _liveScene, _dragController.get(),
                            _studio->GetPhysicsToRenderConverter());
    _viewport->Render(renderer);
}

void TarvoPrefabEditor::ShowTabContents() {
    if (!_viewport) {
        return;
    }
    ShowLiveViewportTab(*_viewport, _liveScene, !CanSimulate());
}

void TarvoPrefabEditor::ShowAuxiliaryWindows() {
    if (!_viewport) {
        return;
    }
    ShowOpenToolWindows([this](const EditorWindowInfo& window, bool* open) {
        const std::string name = window.name;
        if (name == "Prefab Hierarchy") {
            ShowPrefabHierarchyWindow(open);
        } else if (name == "Prefab Details") {
            ShowPrefabDetailsWindow(open);
        } else if (name == "Actor Details") {
            ShowActorDetailsWindow(open);
        } else if (name == "Contact Filter") {
            ShowContactFilterWindow(open);
        } else if (name == "Physics Settings") {
            _liveScene.ShowPhysicsSettingsWindow(window.name, open, GetAssetSceneOverrides());
        } else {
            // Takes every name not matched above, which for the default list means the three
            // "Render Scene" windows. The names are passed only during a run; otherwise the
            // pointer is null.
            ShowRenderSceneDebugWindow(name, open, *_viewport, _stage, IsSimulating() ? &GetSimulatedNames() : nullptr);
        }
    });
}

void TarvoPrefabEditor::ApplyViewSettings(const tarvo_renderer::SceneViewSettings& view) {
    // Settings that arrive before Initialize or after Shutdown have no scene to go to and are
    // dropped. Initialize reads the current view settings itself when it creates the viewport.
    if (_viewport && _viewport->GetScene() != nullptr) {
        _viewport->GetScene()->ApplyViewSettings(view);
    }
}

} // namespace ordwin::studio
