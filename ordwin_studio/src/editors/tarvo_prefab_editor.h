#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/asset_editor.h"
#include "rendering/scene_stage.h"
#include "simulation/pose_exchange.h"
#include "simulation/tarvo_async_scene.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo::prefab {
struct ArticulatedActorPrefab;
struct ArticulatedLinkPrefab;
struct RigidActorPrefab;
struct ScenePrefab;
struct SoftActorPrefab;
} // namespace tarvo::prefab
namespace tarvo_renderer {
class SceneObject;
}

namespace ordwin::studio {

class AssetManager;
class PhysicsDragController;
class TarvoPrefabAsset;
class Viewport;

// The editor tab of prefab and scene files: the prefab staged in a lit 3D view where the user
// frames it, picks actors (the selection is of prefab items, shown as the viewport's orange
// highlight), switches what the stage shows and runs the prefab live (Space), dragging bodies with
// the mouse. The "Prefab Hierarchy" window lists the actors and links and edits the lists
// (create, copy, paste, duplicate, delete, links added and removed); "Actor Details" edits the
// selected record, "Prefab Details" the scene section, "Contact Filter" the contact tables, and
// the gizmo moves, rotates and scales the selection; all with undo over whole-document snapshots.
// UI thread only, except the live simulation's hooks and step callback, which run on its
// simulation thread.
class TarvoPrefabEditor : public AssetEditor {
public:
    // One selected prefab item: a rigid, articulated or soft actor (index in its list), one link
    // of an articulated actor, or a nested prefab reference.
    struct Selection {
        enum class Kind : int32_t { None = 0, Rigid = 1, Articulated = 2, ArticulatedLink = 3, NestedPrefab = 4, Soft = 5 };
        Kind kind = Kind::None;
        int32_t index = -1;
        int32_t link = -1;
        friend bool operator==(const Selection&, const Selection&) = default;
    };

    // One top-level row of "Prefab Hierarchy": kind 0 rigid, 1 soft, 2 articulated, 3 nested
    // prefab, with the entry's position in its list.
    struct HierarchyRow {
        std::string name;
        const char* typeLabel = "";
        int32_t rowKind = -1;
        int32_t index = -1;
    };

    TarvoPrefabEditor(OrdwinStudio* studio, TarvoPrefabAsset* asset);
    ~TarvoPrefabEditor() override;

    void Refresh() override;
    void Initialize() override;
    void OnRender(Renderer& renderer) override;
    void Shutdown() override;
    void OnActivate() override;
    void OnDeactivate() override;
    void OnHandleInputs() override;
    void ShowTabContents() override;
    std::vector<EditorWindowInfo> GetDefaultWindows() const override { return DefaultWindows(); }
    void ShowAuxiliaryWindows() override;
    void ApplyViewSettings(const tarvo_renderer::SceneViewSettings& view) override;
    // The drag settings reach a running drag; the rest is read when a simulation starts.
    void ApplySettings(const AppSettings& settings) override;
    bool SupportsUndo() const override { return !IsSimulating(); }
    Viewport* GetViewport() const override { return _viewport.get(); }

    // The eight tool windows in the order the Window menu lists them.
    static std::vector<EditorWindowInfo> DefaultWindows();

    // Rebuilds the stage from the prefab in the current render mode, keeping the selection.
    void RestagePrefab();
    // The viewport's selection becomes the scene objects standing for the selection (unnotified).
    void SyncViewportSelection();
    void SetSingleSelection(Selection::Kind kind, int32_t index, int32_t link);
    // The entries in order (no anchor), shown in the viewport.
    void SetSelection(std::vector<Selection> selection);
    const std::vector<Selection>& GetSelection() const { return _selection; }
    std::optional<Selection> PrimarySelection() const;
    bool IsRowSelected(Selection::Kind kind, int32_t index) const;
    // The last entry's index when it is a rigid actor, else -1.
    int32_t GetUndoSelectionIndex() const;
    Selection SelectionForObject(const tarvo_renderer::SceneObject* object) const;
    tarvo_renderer::SceneObject* StagedObjectForSource(StageSourceKind kind, int32_t index, int32_t link) const;
    // The viewport's selection callback.
    void OnSceneSelectionChanged(const std::vector<tarvo_renderer::SceneObject*>& objects);
    StageDisplayMode GetRenderMode() const { return _renderMode; }
    const SceneStage& GetStage() const { return _stage; }
    bool IsRevealRequested() const { return _revealLink; }
    int32_t GetSelectionAnchor() const { return _selectionAnchor; }

    // The table row click rule: Ctrl toggles the entry, Shift with a valid anchor selects the rows
    // between the anchor and the click, a plain click selects the entry alone.
    void HandleTopLevelRowClick(int32_t rowPosition, const Selection& entry);
    static Selection SelectionForRow(const HierarchyRow& row);
    // The name of the document's entry the selection names ("<robot>/<link>" for a robot's link);
    // empty for an entry the document does not hold.
    std::optional<std::string> SelectionName(const Selection& entry) const;

    // Undo states: the document and its scene stash as text, the selected rigid actor as the tag.
    std::string TakeUndoSnapshot() const;
    void RestoreUndoSnapshot(const std::string& text, int tag);

    // "Prefab Hierarchy": the rows (rebuilt and sorted every frame), the link trees, the
    // selection and the context menus; at most one chosen command is applied after the window.
    void ShowPrefabHierarchyWindow(bool* open);
    // The rows of the last drawn frame, in table order.
    const std::vector<HierarchyRow>& GetHierarchyRows() const { return _rows; }

    // Naming. An entry without a name shows as the prefix followed by its position.
    static std::string MakeActorDisplayName(std::string_view name, std::string_view prefix, int32_t position);
    // The display names of the rigid, soft and articulated actors and the nested references, in
    // that order.
    static std::vector<std::string> CollectTopLevelNames(const tarvo::prefab::ScenePrefab& prefab);
    // The base name without its trailing digits (or the whole all-digit name) followed by the first
    // of 1, 2, 3, ... that no top-level entry shows; never the base itself.
    static std::string MakeUniquePrefabActorName(const tarvo::prefab::ScenePrefab& prefab, std::string_view base);

    // Actor list operations on the edited prefab. The structural ones refresh the stage, mark the
    // asset changed and record an undo step; new records end up selected.
    void CreateRigidActor();
    void CreateSoftActor();
    void CreateArticulatedActor();
    void CreateNestedPrefab();
    // Appends a link under the parent named after the base (base_1, base_2, ... when this actor
    // has that name already) with its "_joint", a hard joint. Changes only the record; -1 when the
    // parent is outside the link list.
    static int32_t AddArticulatedLink(tarvo::prefab::ArticulatedActorPrefab& actor, int32_t parentLink,
                                      std::string_view baseName);
    // Appends a copy under a unique name; the new entry, ArticulatedLink reported as Articulated.
    std::optional<Selection> DuplicateActorNoCommit(Selection::Kind kind, int32_t position);
    void DuplicateActor(Selection::Kind kind, int32_t position);
    // Each selected actor once; recorded at once, or only marked (a gizmo drag's duplicate).
    void DuplicateSelection(bool recordAtOnce);
    // A single selected link removes its subtree (its whole actor for a root); otherwise every
    // selected actor goes. False when nothing was done.
    bool DeleteSelection();
    // The end of a structural edit that leaves nothing selected.
    void FinishActorListEdit();
    // "TarvoPrefabActor:<kind word>\n" and the record's pretty JSON; empty for no record.
    std::string BuildActorClipboardBlock(Selection::Kind kind, int32_t position) const;
    // The blocks of the selection, in order, joined by the separator line.
    std::string BuildSelectionClipboardText() const;
    void CopySelectionToClipboard();
    void PasteFromClipboard();
    // Appends every well-formed block of the text under unique names; false when none was.
    bool PasteActorText(std::string_view text);

    // Link structure (a live simulation refuses them). The link, its descendants and their joints;
    // nothing for link 0 or a root.
    static void RemoveArticulatedLinkAndDescendants(tarvo::prefab::ArticulatedActorPrefab& actor, int32_t link);
    // A new parent for a link, keeping its zero-pose world placement when asked; the moved link is
    // selected under its new position. A broken precondition changes nothing.
    void ReparentArticulatedLink(int32_t actorIndex, int32_t link, int32_t newParent, bool keepWorldPlacement);

    // The gizmo: the first selected record's placement and scale (a link shows its whole actor),
    // none without one.
    std::optional<std::pair<tarvo::TransformRT, tarvo::NdArray<float, 3>>> GetTransformGizmoTarget() const;
    // A gizmo change (world-side rotation and translation, scale factors along the pivot's axes)
    // applied to every selected record once; factors that are not finite and positive count as 1.
    void OnGizmoTransformDelta(const tarvo::TransformRT& delta, const tarvo::NdArray<float, 3>& factors);

    // What a details change asks for, the stronger one winning: mark the asset changed, or also
    // restage the prefab.
    enum class DetailsEffect { None, Edit, Restage };
    // "Actor Details": the one selected record's fields; marks, restages or reloads after a change.
    void ShowActorDetailsWindow(bool* open);
    // The header: the item's display name (actor/link for a link), "Multiple Actors Selected" for
    // several entries, empty for none.
    std::string SelectedActorDisplayName() const;
    void ShowRigidActorDetails(int32_t index);
    void ShowSoftActorDetails(int32_t index);
    void ShowArticulatedActorDetails(int32_t index);
    void ShowArticulatedLinkDetails(int32_t actorIndex, int32_t link);
    void ShowNestedPrefabDetails(int32_t index);
    // Whether more than one top-level entry shows this display name.
    bool TopLevelNameCollides(const std::string& displayName) const;

    // "Prefab Details": the scene section (switched on and off through the asset's stash), its
    // description, gravity and solver. Disabled while a simulation runs.
    void ShowPrefabDetailsWindow(bool* open);
    void ShowScenePrefabDetails();
    // "Contact Filter": actor and layer pair tables, editable also while a simulation runs.
    void ShowContactFilterWindow(bool* open);

    // Whether there is anything to simulate: the stage is not empty.
    bool CanSimulate() const;

    // The live simulation.
    bool IsSimulating() const { return _liveScene.HasScene(); }
    TarvoAsyncScene& GetLiveScene() { return _liveScene; }
    PhysicsDragController* GetDragController() const { return _dragController.get(); }
    // Whether the prefab's scene section gives gravity and solver (then they apply at the start).
    AssetSceneOverrides GetAssetSceneOverrides() const;
    // The freshest simulated poses onto the stage (UI thread, once a frame).
    void SyncFromPhysics();
    // The last applied simulation frame.
    const PrefabExchangeBuffer& GetLatestFrame() const { return _exchange.Front(); }
    const std::vector<std::string>& GetSimulatedNames() const { return _exchange.Front().names; }

private:
    struct HierarchyCommands;
    // The end of a details panel's frame: the references counted again (when a model path
    // changed), restage (when asked), dirty, mark.
    void ApplyDetailsEffect(DetailsEffect effect, bool referencesChanged = false);
    // A model path changed: the manager counts the files the document now names.
    void ResyncReferences();

    tarvo::prefab::ScenePrefab& Prefab() const;
    // Refresh, dirty, record (or only mark) after an edit.
    void FinishStructuralEdit(bool recordAtOnce);
    void SelectCreated(Selection::Kind kind, int32_t position);
    void RebuildHierarchyRows();
    void DrawActorRow(const HierarchyRow& row, int32_t rowPosition, Selection::Kind kind, int32_t stagedKind,
                      const char* popupName, HierarchyCommands& commands, int32_t& pendingDelete);
    void DrawArticulatedRow(const HierarchyRow& row, int32_t rowPosition, HierarchyCommands& commands);
    // One link node; true when it pushed a tree level for its children.
    bool RenderArticulatedLinkTree(int32_t actorIndex, const tarvo::prefab::ArticulatedActorPrefab& actor,
                                   const std::vector<char>& ancestors, int32_t link, HierarchyCommands& commands);
    void ApplyHierarchyCommand(const HierarchyCommands& commands);
    void ShowActorContextMenu(const char* popupName, Selection::Kind kind, int32_t index, bool rowSelected,
                              HierarchyCommands& commands, int32_t& pendingDelete);

    TarvoPrefabAsset* _prefabAsset = nullptr;
    std::unique_ptr<Viewport> _viewport;
    SceneStage _stage;
    StageDisplayMode _renderMode = StageDisplayMode::RenderWithCollisionFallback;
    std::vector<Selection> _selection;
    int32_t _selectionAnchor = -1;
    bool _revealLink = false;
    std::vector<HierarchyRow> _rows;
    std::vector<std::vector<int32_t>> _childLinks;

    // Simulation thread, while the UI waits in the start, and in the end.
    void CreatePhysicsActors(tarvo::Scene* scene);
    void DestroyPhysicsActors(tarvo::Scene* scene);
    void OnStopPhysics();

    TarvoAsyncScene _liveScene;
    std::vector<tarvo::ActorHandle> _simulatedActors;
    std::vector<SoftSurfaceQuery> _softSurfaceQueries;
    std::unique_ptr<PhysicsDragController> _dragController;
    PrefabPoseExchange _exchange;
};

// Drops the loaded shape so that it is loaded again from the changed path, scale or offset.
void ReleaseLoadedShape(tarvo::prefab::RigidActorPrefab& actor);
void ReleaseLoadedShape(tarvo::prefab::SoftActorPrefab& actor);
void ReleaseLoadedShape(tarvo::prefab::ArticulatedLinkPrefab& link);
// Every link's and the skin's.
void ReleaseLoadedShapes(tarvo::prefab::ArticulatedActorPrefab& actor);

// Gives every nested reference of the prefab a fresh loaded copy for staging: the open asset's
// prefab when the file is loaded as an asset (so unsaved edits show), else the file read again;
// then their references in turn. A reference to a file already on the chain being resolved is
// skipped (logged), so prefabs referencing each other stage once each instead of without end.
void ResolveNestedPrefabsForStage(tarvo::prefab::ScenePrefab& prefab, AssetManager* manager,
                                  const std::string& rootFolder);

} // namespace ordwin::studio
