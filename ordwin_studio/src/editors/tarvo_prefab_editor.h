#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/asset_editor.h"
#include "rendering/scene_stage.h"
#include "simulation/pose_exchange.h"
#include "simulation/tarvo_async_scene.h"
#include "tarvo_core/utils/handle.h"

namespace tarvo::prefab {
struct ScenePrefab;
}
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
// the mouse. Editing and the list windows come later: until then the undo history stays off, the
// gizmo offers nothing and those tool windows say they are not available yet. UI thread only,
// except the live simulation's hooks and step callback, which run on its simulation thread.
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
    TarvoPrefabAsset* _prefabAsset = nullptr;
    std::unique_ptr<Viewport> _viewport;
    SceneStage _stage;
    StageDisplayMode _renderMode = StageDisplayMode::RenderWithCollisionFallback;
    std::vector<Selection> _selection;
    int32_t _selectionAnchor = -1;
    bool _revealLink = false;

    // Simulation thread, while the UI waits in the start, and in the end.
    void CreatePhysicsActors(tarvo::Scene* scene);
    void DestroyPhysicsActors(tarvo::Scene* scene);
    void OnStopPhysics();

    TarvoAsyncScene _liveScene;
    std::vector<tarvo::ActorHandle> _simulatedActors;
    std::vector<SoftSurfaceQuery> _softSurfaceQueries;
    std::unique_ptr<PhysicsDragController> _dragController;
    PoseExchange<PrefabExchangeBuffer> _exchange;
};

// Gives every nested reference of the prefab a fresh loaded copy for staging: the open asset's
// prefab when the file is loaded as an asset (so unsaved edits show), else the file read again;
// then their references in turn. A reference to a file already on the chain being resolved is
// skipped (logged), so prefabs referencing each other stage once each instead of without end.
void ResolveNestedPrefabsForStage(tarvo::prefab::ScenePrefab& prefab, AssetManager* manager,
                                  const std::string& rootFolder);

} // namespace ordwin::studio
