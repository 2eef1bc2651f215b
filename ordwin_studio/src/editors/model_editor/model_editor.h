#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_editor.h"
#include "assets/asset.h"
#include "core/async_task.h"
#include "editors/model_editor/hausdorff.h"
#include "editors/model_editor/reorderable_list.h"
#include "meshing/processing_modifiers/pipeline_places.h"
#include "meshing/processing_modifiers/processing_modifier.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace tarvo_renderer {
class MaterialInstance;
class SceneObject;
} // namespace tarvo_renderer

namespace ordwin::studio {

class AssetManager;
class CadModelAsset;
class RenderModelAsset;
class TarvoModelAsset;

using ModelColor = tarvo::NdArray<float, 3>;

// One model drawn by the viewer: its two scene objects (owned by the viewport's scene), what the
// user chose to see of it and its statistics.
struct ModelDisplay {
    tarvo_renderer::SceneObject* surfaceObject = nullptr;
    tarvo_renderer::SceneObject* wireframeObject = nullptr;
    bool showSurface = false;
    bool showWireframe = false;
    bool showStats = false;
    float opacity = 1.0f;
    ModelColor color{{0.5f, 0.5f, 0.5f}};
    StageStatistics stats;
};

// A viewer-only model shown beside the family for context; the processing stack never reads it.
// Found again by id after background work, never by position.
struct ReferenceModel {
    AssetKind type = AssetKind::RenderModel;
    std::string path;
    tarvo::NdArray<float, 3> scale{{1.0f, 1.0f, 1.0f}};
    tarvo::Quaternion rotation = tarvo::Quaternion::Identity();
    tarvo::NdArray<float, 3> translation{{0.0f, 0.0f, 0.0f}};
    ModelColor color{{0.75f, 0.55f, 0.85f}};
    bool overrideColor = false;
    // As read or tessellated, and with the reference's transform applied.
    std::vector<tarvo_renderer::MeshSection> sourceSections;
    std::vector<tarvo_renderer::MeshSection> sections;
    tarvo_renderer::SceneObject* surfaceObject = nullptr;
    tarvo_renderer::SceneObject* wireframeObject = nullptr;
    bool showSurface = true;
    bool showWireframe = false;
    bool showStats = false;
    float opacity = 1.0f;
    StageStatistics stats;
    uint64_t id = 0;
    // A STEP file waiting for a frame without a running batch.
    bool cadTessellationPending = false;
    std::filesystem::file_time_type fileWriteTime{};
};

// The editor tab of a model family: the CAD, render and collision (engine) models that belong
// together shown side by side in one viewport, each with its colour, opacity and statistics, the
// collision model's signed-distance surface, reference models, and the family's processing
// pipeline kept in one file in the intermediates folder. The tab has no undo and never marks its
// asset dirty: its state is the pipeline file, saved after every edit and at shutdown. UI thread,
// except the Hausdorff worker, which reaches the editor only through its inbox.
class ModelEditor : public AssetEditor {
public:
    // The asset is a CAD, render or engine model; it fills its own slot.
    ModelEditor(OrdwinStudio* studio, Asset* asset);
    ~ModelEditor() override;

    // The slot models, then every reference with a path.
    void ForEachReferencedAsset(const std::function<void(const tarvo::Path&)>& fn) const override;
    bool IsEditingAsset(const Asset* asset) const override;
    // Only the opened model is shown.
    void OnAssetOpened(Asset* asset) override;
    // The three slots resolved again.
    void Refresh() override;
    void Initialize() override;
    // The per-frame work of the active tab: file polling, pending reference tessellations,
    // Hausdorff results, rendering.
    void OnRender(Renderer& renderer) override;
    void Shutdown() override;
    void ShowTabContents() override;
    std::vector<EditorWindowInfo> GetDefaultWindows() const override { return DefaultWindows(); }
    void ShowAuxiliaryWindows() override;
    void ApplyViewSettings(const tarvo_renderer::SceneViewSettings& view) override;
    Viewport* GetViewport() const override { return _viewport.get(); }

    // "Model Viewer", "Model Processing" and the two debug windows of the render scene.
    static std::vector<EditorWindowInfo> DefaultWindows();

    // Slots and the pipeline file.
    std::string PrimaryModelPath() const;
    // Empty while every slot is empty.
    std::string GetPipelinePath() const;
    const std::string& GetAttachedPipelinePath() const { return _pipelinePath; }
    std::string SerializePipeline() const;
    // Writes the file when the pipeline changed, removes it when it is back at the default; never
    // touches a file that failed to load.
    void SaveProcessingPipeline();
    void RefreshCadSlot();
    void RefreshRenderSlot();
    void RefreshTarvoSlot();
    // At most every 100 ms and never while a batch runs: slot and reference files whose write time
    // or path changed are reloaded.
    void PollChangedFiles();
    void ClearModifierOutputs();
    void DrainHausdorffInbox();

    // The viewer.
    void ShowModelViewerWindow(bool* open);
    void RebuildCadDisplay();
    void ApplyCadTransform();
    void RebuildRenderObject();
    void RebuildTarvoSurface();
    void RebuildTarvoWireframe();
    void RebuildSdfDisplay();
    void ClearSdfDisplay();
    void ApplyTarvoPlacement();
    void RefreshCadMaterial();
    void RefreshTarvoMaterial();
    void RefreshSdfMaterial();
    // A processed mesh's statistics and objects (drawn from both sides).
    void RebuildStageDisplay(StageBuffer& buffer, const ModelColor& color);
    void DestroyStageDisplay(StageBuffer& buffer);
    void SetWireframeColor(tarvo_renderer::SceneObject* wireframe, const ModelColor& color);
    std::string ModifierColorKey(const MeshProcessingModifier& modifier) const;
    ModelColor ModifierColor(const MeshProcessingModifier& modifier) const;
    ModelColor ModifierColorWithSuffix(const MeshProcessingModifier& modifier, const std::string& suffix) const;
    static ModelColor ColorFromTexts(const std::string& a, const std::string& b);

    // The CAD model tessellated for the viewer: an STL read at once, anything else through the
    // helper in a one-task batch.
    void RegenerateCadModel();

    // Reference models.
    void ShowReferenceModelsSection();
    ReferenceModel& AddReferenceModel(bool atTop);
    void RemoveReferenceModel(size_t index);
    // Moves the reference to the position, the others keeping their order.
    void MoveReferenceModel(size_t from, size_t to);
    void ReloadReferenceModel(ReferenceModel& reference, bool assignColor);
    void ApplyReferenceTransform(ReferenceModel& reference);
    void RebuildReferenceSceneObjects(ReferenceModel& reference);
    void RegenerateReferenceCadModel(ReferenceModel& reference);
    ReferenceModel* FindReferenceModel(uint64_t id);
    // Sets the deferred save of value drags.
    void RequestPipelineSave() { _pipelineSaveRequested = true; }
    bool IsPipelineSaveRequested() const { return _pipelineSaveRequested; }
    // The deferred save, once no widget is active.
    void FlushRequestedPipelineSave();

    // The modifier stack. A modifier entering the stack takes the next id.
    MeshProcessingModifier* AppendModifier(std::unique_ptr<MeshProcessingModifier> modifier);
    // A new modifier of the registry entry at min(position, count); false (and a Warning) for an
    // unknown name.
    bool AddModifier(std::string_view entryName, size_t position);
    // Cancels its Hausdorff job, removes its displays, tells the other methods the new positions.
    // Ignored while a stage batch of this editor holds the modifiers.
    void RemoveModifier(size_t index);
    // The others keep their order; only a source may become the first.
    void MoveModifier(size_t from, size_t to);
    // Replaces the stack by the preset file's; a non-empty stack only after "Yes" in the
    // "Replace Pipeline" modal.
    void ApplyPreset(const std::string& presetPath);
    bool IsPresetReplacementPending() const { return !_pendingPresetPath.empty(); }
    // The modal's answer.
    void AnswerPresetReplacement(bool replace);
    std::string GetStackSourcePath() const;
    std::string GetModelFolder() const;
    // Where the pipeline's exports may write and its reference models may be read from.
    PipelinePlaces GetPipelinePlaces() const;
    // Per modifier: an enabled export writing the same file as another enabled export.
    std::vector<bool> FindOutputPathConflicts() const;
    // The "Model Processing" window and its section.
    void ShowModelProcessingWindow(bool* open);
    void ShowMeshModifierStack();

    // The generation cascade: a modifier's chain brought up to date in one batch, stale stages only.
    ModifierRunContext MakeRunContext() const;
    std::vector<size_t> CollectUpstreamChain(size_t index) const;
    bool CanGenerateModifier(size_t index) const;
    void GenerateModifier(size_t index);
    // Export positions are chain positions whose modifiers also write their export files.
    void PlanGenerationCascade(const std::vector<size_t>& chain, const std::vector<size_t>& exportPositions);
    void RunGenerationCascade(const std::vector<size_t>& chain, const std::vector<bool>& generateMask,
                              const ModifierRunContext& ctx, const std::vector<size_t>& exportPositions);
    // True from the start of a stage batch of this editor until its completion.
    bool IsStageBatchRunning() const { return _stageBatchRunning; }

    // Files written from the stack.
    void SaveModifierOutput(size_t index);
    std::string DefaultModifierOutputPath(size_t index, const std::string& extension) const;
    void ExportModifier(size_t index);
    void BuildExportAll();
    std::vector<size_t> CollectBuildAllChain() const;
    ReorderDragState& ModifierDragState() { return _modifierDragState; }
    ReorderDragState& ReferenceDragState() { return _referenceDragState; }
    const std::vector<std::unique_ptr<MeshProcessingModifier>>& GetModifiers() const { return _modifiers; }
    // Measures how far the stage moved its input, on the editor's worker; only the newest request
    // of a modifier delivers.
    void KickoffModifierHausdorff(const MeshProcessingModifier& modifier, tarvo::MeshData input,
                                  tarvo::MeshData output);

    // State, for the windows and tests.
    std::string& CadModelPath() { return _cadModelPath; }
    std::string& RenderModelPath() { return _renderModelPath; }
    std::string& TarvoModelPath() { return _tarvoModelPath; }
    CadModelAsset* GetCadModelAsset() const { return _cadModelAsset; }
    RenderModelAsset* GetRenderModelAsset() const { return _renderModelAsset; }
    TarvoModelAsset* GetTarvoModelAsset() const { return _tarvoModelAsset; }
    AssetKind GetOpenedKind() const { return _openedKind; }
    bool IsOpenedOnItsOwn() const { return _openedOnItsOwn; }
    bool HasPipelineLoadFailed() const { return _pipelineLoadFailed; }
    const std::string& GetSavedPipelineJson() const { return _savedPipelineJson; }
    ModelDisplay& CadDisplay() { return _cad; }
    ModelDisplay& RenderDisplay() { return _render; }
    ModelDisplay& TarvoDisplay() { return _tarvo; }
    ModelDisplay& SdfDisplay() { return _sdf; }
    bool& OverrideRenderColor() { return _overrideRenderColor; }
    const std::vector<tarvo_renderer::MeshSection>& GetCadSourceSections() const { return _cadSourceSections; }
    const std::vector<tarvo_renderer::MeshSection>& GetCadSections() const { return _cadSections; }
    const std::vector<tarvo_renderer::MeshSection>& GetRenderSections() const { return _renderSections; }
    tarvo::NdArray<float, 3>& CadScale() { return _cadScale; }
    tarvo::Quaternion& CadRotation() { return _cadRotation; }
    tarvo::NdArray<float, 3>& CadTranslation() { return _cadTranslation; }
    std::vector<ReferenceModel>& GetReferenceModels() { return _referenceModels; }
    const std::shared_ptr<HausdorffInbox>& GetHausdorffInbox() const { return _hausdorffInbox; }

private:
    AssetManager* Manager() const;
    void DiscoverSiblingModels();
    void AttachProcessingPipeline();
    std::shared_ptr<tarvo_renderer::MaterialInstance> MakeSurfaceMaterial(const ModelColor& color,
                                                                          float opacity) const;
    tarvo_renderer::SceneObject* BuildSurfaceObject(const std::vector<tarvo_renderer::MeshSection>& sections,
                                                    const ModelColor& color, float opacity, bool visible,
                                                    bool backFaceCulling);
    // The surface and wireframe of the sections into the display's objects (none without a triangle).
    void BuildDisplayObjects(const std::vector<tarvo_renderer::MeshSection>& sections, ModelDisplay& display,
                             bool backFaceCulling);
    tarvo_renderer::SceneObject* BuildWireframeObject(const std::vector<tarvo_renderer::MeshSection>& sections,
                                                      const ModelColor& color, bool visible);
    void DestroyObject(tarvo_renderer::SceneObject*& object);
    void SetObjectVisible(tarvo_renderer::SceneObject* object, bool visible);
    void ApplyMaterial(ModelDisplay& display);
    // The completion of a batch runs only while the editor lives.
    std::function<void(bool)> GuardCompletion(std::function<void(bool)> completion) const;
    void ReplaceWithPreset(const std::string& presetPath);
    void ShowPresetReplacementModal();
    // Exports whose path follows the source derive it again (what the panel does every frame).
    void UpdateDefaultOutputPaths();
    void ShowModifierRow(size_t index, MethodPanelContext& context, const std::vector<bool>& conflicts,
                         int& removeIndex, int& saveIndex, int& exportIndex);
    // One reference card's body; its remove button only records the index.
    void ShowReferenceCard(size_t index, int& removeIndex);
    void ShowStageBufferControls(const char* id, StageBuffer& buffer, const MeshProcessingModifier& modifier,
                                 const char* colorSuffix);

    std::unique_ptr<Viewport> _viewport;
    CadModelAsset* _cadModelAsset = nullptr;
    RenderModelAsset* _renderModelAsset = nullptr;
    TarvoModelAsset* _tarvoModelAsset = nullptr;
    AssetKind _openedKind = AssetKind::Unknown;
    std::string _cadModelPath;
    std::string _renderModelPath;
    std::string _tarvoModelPath;
    ModelDisplay _cad;
    ModelDisplay _render;
    ModelDisplay _tarvo;
    ModelDisplay _sdf;
    bool _overrideRenderColor = false;
    std::vector<tarvo_renderer::MeshSection> _cadSourceSections;
    std::vector<tarvo_renderer::MeshSection> _cadSections;
    std::vector<tarvo_renderer::MeshSection> _renderSections;
    std::vector<tarvo_renderer::MeshSection> _tarvoSections;
    tarvo::NdArray<float, 3> _tarvoScale{{1.0f, 1.0f, 1.0f}};
    tarvo::Quaternion _tarvoRotation = tarvo::Quaternion::Identity();
    tarvo::NdArray<float, 3> _tarvoTranslation{{0.0f, 0.0f, 0.0f}};
    tarvo::NdArray<float, 3> _cadScale{{1.0f, 1.0f, 1.0f}};
    tarvo::Quaternion _cadRotation = tarvo::Quaternion::Identity();
    tarvo::NdArray<float, 3> _cadTranslation{{0.0f, 0.0f, 0.0f}};
    std::vector<ReferenceModel> _referenceModels;
    uint64_t _nextReferenceModelId = 1;
    bool _pipelineSaveRequested = false;
    std::vector<std::unique_ptr<MeshProcessingModifier>> _modifiers;
    uint64_t _nextModifierId = 1;
    ReorderDragState _modifierDragState;
    ReorderDragState _referenceDragState;
    // The preset waiting for the modal's answer.
    std::string _pendingPresetPath;
    bool _presetModalOpenRequested = false;
    bool _stageBatchRunning = false;
    int32_t _nextGeneration = 1;
    bool _openedOnItsOwn = false;
    std::string _pipelinePath;
    bool _pipelineLoadFailed = false;
    std::string _savedPipelineJson;
    std::chrono::steady_clock::time_point _lastChangePoll{};
    // The files as last read: paths and write times (zero: not read).
    std::string _cadFilePath;
    std::string _renderFilePath;
    std::string _tarvoFilePath;
    std::filesystem::file_time_type _cadFileTime{};
    std::filesystem::file_time_type _renderFileTime{};
    std::filesystem::file_time_type _tarvoFileTime{};
    // Batch completions hold a weak share of it and do nothing once the editor is gone.
    std::shared_ptr<int> _aliveToken = std::make_shared<int>(0);
    std::shared_ptr<HausdorffInbox> _hausdorffInbox = std::make_shared<HausdorffInbox>();
    // Last member: destroyed first, so a running job ends before anything else goes.
    std::unique_ptr<KeyedJobWorker> _hausdorffWorker = std::make_unique<KeyedJobWorker>();
};

// The batch task tessellating a CAD file for the viewer (fixed tolerances) into the holder; it
// touches nothing else and fails when the helper fails or no triangle comes back.
AsyncTask MakeCadTessellationTask(const tarvo::Path& path,
                                  std::shared_ptr<std::vector<tarvo_renderer::MeshSection>> holder);

// Where "Save" writes the chosen file and whether as OBJ: ".obj" as OBJ, ".glb" and ".gltf" as GLB
// (letter case ignored), any other name as GLB with ".glb" appended.
std::string ResolveMeshSavePath(const std::string& chosen, bool& obj);

// The last-write time; zero for an empty path or one that cannot be read.
std::filesystem::file_time_type GetFileWriteTime(const std::string& path);
// Whether the path can be read and its write time differs from the recorded one.
bool HasFileChanged(const std::string& path, std::filesystem::file_time_type recorded);
// Brings the asset loaded under the path up to date with its file: reloaded in place while others
// use it (a Warning when it cannot be), else unloaded and loaded again.
void HotReloadAsset(AssetManager& manager, const std::string& path);

} // namespace ordwin::studio
