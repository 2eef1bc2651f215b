// The model editor's object: its slots and how they follow the files on disk, the pipeline file
// attached, saved and removed, the modifier stack's ids and the Hausdorff results.

#include "editors/model_editor/model_editor.h"

#include <imgui.h>

#include <algorithm>

#include "app/app.h"
#include "assets/asset_discovery.h"
#include "assets/asset_manager.h"
#include "assets/cad_model_asset.h"
#include "assets/render_model_asset.h"
#include "assets/tarvo_model_asset.h"
#include "editors/model_editor/model_statistics.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "meshing/processing_modifiers/processing_serialization.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/viewport.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"
#include "tarvo_renderer/scene/scene.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

// Keeps PollChangedFiles from asking the disk for write times on each frame.
constexpr auto kChangePollInterval = std::chrono::milliseconds(100);
constexpr const char* kPipelineSuffix = ".StudioProcessing.json";

ModelColor ColorOfText(const std::string& text) { return ModelEditor::ColorFromTexts(text, ""); }

// Gives null for a missing manager, an empty path, an asset that is not found and one of another
// type, so a slot pointing at the wrong kind of file simply counts as empty.
template <typename T> T* FindAssetOf(AssetManager* manager, const std::string& path) {
    if (manager == nullptr || path.empty()) {
        return nullptr;
    }
    return dynamic_cast<T*>(manager->FindAsset(tarvo::Path(path), true));
}

// The counterpart of the copying loop in AttachProcessingPipeline: a field added here must be read
// back there, or it is lost on the next load.
ReferenceModelState ToState(const ReferenceModel& reference) {
    ReferenceModelState state;
    const std::string_view type = AssetKindToString(reference.type);
    state.type = tarvo::DynamicString(type.begin(), type.end());
    state.path = tarvo::DynamicString(reference.path.begin(), reference.path.end());
    state.scale = reference.scale;
    state.rotation = reference.rotation;
    state.translation = reference.translation;
    state.showSurface = reference.showSurface;
    state.showWireframe = reference.showWireframe;
    state.opacity = reference.opacity;
    state.color = reference.color;
    state.overrideColor = reference.overrideColor;
    return state;
}

} // namespace

// An empty path or an unreadable file gives the default time. A slot whose file is missing records
// that value, so the file counts as changed as soon as it appears.
std::filesystem::file_time_type GetFileWriteTime(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    std::error_code error;
    const std::filesystem::file_time_type time = std::filesystem::last_write_time(path, error);
    return error ? std::filesystem::file_time_type{} : time;
}

// A file whose time cannot be read counts as unchanged, so one that is deleted, or gone for a
// moment while another program replaces it, leaves the loaded model in place. The comparison is
// for inequality, so a file restored with an older time is noticed too.
bool HasFileChanged(const std::string& path, std::filesystem::file_time_type recorded) {
    if (path.empty()) {
        return false;
    }
    std::error_code error;
    const std::filesystem::file_time_type time = std::filesystem::last_write_time(path, error);
    return !error && time != recorded;
}

// Brings the manager's copy of a file up to date. An asset nobody refers to is unloaded and loaded
// afresh; one still referenced is reloaded inside the same object, because others may hold
// pointers to it. Callers must look the asset up again afterwards, since the object may be a new
// one.
void HotReloadAsset(AssetManager& manager, const std::string& path) {
    if (path.empty()) {
        return;
    }
    const tarvo::Path key(path);
    if (Asset* asset = manager.FindAsset(key, true)) {
        // The count includes the calling editor's own references unless it has withdrawn them, as
        // PollChangedFiles does.
        if (manager.GetReferenceCount(key) != 0) {
            if (!asset->Reload()) {
                TARVO_LOG_WARNING("Hot-reload: '%s' is still referenced and could not be reloaded in place; keeping "
                                  "the cached copy.\n",
                                  path.c_str());
            }
            // Returns after a failed reload as well: the old content stays in use, and unloading
            // it would pull it away from its other users.
            return;
        }
        manager.UnloadAsset(key);
    }
    manager.LoadAsset(key);
}

// Puts the asset into the slot matching its type and remembers the kind, which later decides what
// is shown first and which slot _asset follows after a reload. The slot paths are filled in by
// Initialize.
ModelEditor::ModelEditor(OrdwinStudio* studio, Asset* asset) : AssetEditor(studio, asset) {
    _cad.color = ModelColor{{0.6f, 0.6f, 0.62f}};
    _render.color = ModelColor{{0.7f, 0.7f, 0.72f}};
    _tarvo.color = ModelColor{{0.5f, 0.7f, 1.0f}};
    _sdf.color = ModelColor{{1.0f, 0.0f, 0.0f}};
    if (auto* cad = dynamic_cast<CadModelAsset*>(asset)) {
        _cadModelAsset = cad;
        _openedKind = AssetKind::CadModel;
    } else if (auto* render = dynamic_cast<RenderModelAsset*>(asset)) {
        _renderModelAsset = render;
        _openedKind = AssetKind::RenderModel;
    } else if (auto* tarvo = dynamic_cast<TarvoModelAsset*>(asset)) {
        _tarvoModelAsset = tarvo;
        _openedKind = AssetKind::TarvoModel;
    }
}

ModelEditor::~ModelEditor() {
    // The worker first: a running job finishes, queued ones are dropped, before anything it
    // could be told about goes away.
    _hausdorffWorker.reset();
}

AssetManager* ModelEditor::Manager() const { return _studio != nullptr ? _studio->GetAssetManager() : nullptr; }

std::vector<EditorWindowInfo> ModelEditor::DefaultWindows() {
    return {
        {"Model Viewer", true, 1, false},
        {"Model Processing", true, 2, false},
        {"Render Scene Hierarchy", false, 1, true},
        {"Render Scene Details", false, 2, true},
    };
}

// Reports a filled slot under its asset's own path and a reference model under its stored path,
// whether or not that model is loaded.
void ModelEditor::ForEachReferencedAsset(const std::function<void(const tarvo::Path&)>& fn) const {
    const std::pair<const Asset*, const std::string*> slots[] = {
        {_cadModelAsset, &_cadModelPath}, {_renderModelAsset, &_renderModelPath}, {_tarvoModelAsset, &_tarvoModelPath}};
    for (const auto& [asset, path] : slots) {
        if (asset != nullptr) {
            fn(asset->GetPath());
        }
    }
    for (const ReferenceModel& reference : _referenceModels) {
        if (!reference.path.empty()) {
            fn(tarvo::Path(reference.path));
        }
    }
}

// The null test comes first because an empty slot is null too, and a null asset would otherwise
// match it.
bool ModelEditor::IsEditingAsset(const Asset* asset) const {
    return asset != nullptr && (asset == _cadModelAsset || asset == _renderModelAsset || asset == _tarvoModelAsset);
}

// Shows the opened model and hides the other displays, so choosing another slot's asset in the
// same editor switches the view to it. An asset that sits in no slot changes nothing.
void ModelEditor::OnAssetOpened(Asset* asset) {
    if (!IsEditingAsset(asset)) {
        return;
    }
    for (ModelDisplay* display : {&_cad, &_render, &_tarvo, &_sdf}) {
        display->showSurface = false;
        display->showWireframe = false;
    }
    _cad.showSurface = asset == _cadModelAsset;
    _render.showSurface = asset == _renderModelAsset;
    _tarvo.showSurface = asset == _tarvoModelAsset;
    _tarvo.showWireframe = asset == _tarvoModelAsset;
    // The flags alone move nothing on screen; they are passed on to the objects that already
    // exist, and later rebuilds start from them.
    for (ModelDisplay* display : {&_cad, &_render, &_tarvo, &_sdf}) {
        SetObjectVisible(display->surfaceObject, display->showSurface);
        SetObjectVisible(display->wireframeObject, display->showWireframe);
    }
}

void ModelEditor::Refresh() {
    RefreshCadSlot();
    RefreshRenderSlot();
    RefreshTarvoSlot();
}

// The order matters throughout: the viewport comes before the objects placed in its scene, the
// opened path before the search for its siblings, loading before the lookups in the refreshes, and
// the pipeline before the CAD slot, whose mesh is placed with the stored transform.
void ModelEditor::Initialize() {
    _viewport = Viewport::Create(_studio, _studio->GetGraphicsSettings().view);
    // Nothing in this view is picked by clicking.
    _viewport->allowClickSelect = false;
    // The constructor fills one slot at most, so this sets only the opened file's path;
    // DiscoverSiblingModels fills the others.
    if (_cadModelAsset != nullptr) {
        _cadModelPath = _cadModelAsset->GetPath().ToString();
    } else if (_renderModelAsset != nullptr) {
        _renderModelPath = _renderModelAsset->GetPath().ToString();
    } else if (_tarvoModelAsset != nullptr) {
        _tarvoModelPath = _tarvoModelAsset->GetPath().ToString();
    }
    DiscoverSiblingModels();
    // The refreshes below only look assets up in the manager, so each file has to be loaded by
    // then.
    if (AssetManager* manager = Manager()) {
        for (const std::string* path : {&_cadModelPath, &_renderModelPath, &_tarvoModelPath}) {
            if (!path->empty()) {
                manager->LoadAsset(tarvo::Path(*path));
            }
        }
    }
    AttachProcessingPipeline();
    // Set before the refreshes, which build the objects with these flags.
    _render.showSurface = _openedKind == AssetKind::RenderModel;
    _tarvo.showSurface = _openedKind == AssetKind::TarvoModel;
    _tarvo.showWireframe = _openedKind == AssetKind::TarvoModel;
    _cad.showSurface = _openedKind == AssetKind::CadModel;
    RefreshCadSlot();
    RefreshRenderSlot();
    RefreshTarvoSlot();
    // The CAD mesh comes later, from its batch.
    _viewport->FocusCameraOnAll(std::nullopt);
}

// CAD goes before render, and render before Tarvo. The answer can change during Initialize: a
// render model opened first is primary until a CAD sibling is found, and from then on the CAD path
// is.
std::string ModelEditor::PrimaryModelPath() const {
    if (!_cadModelPath.empty()) {
        return _cadModelPath;
    }
    return !_renderModelPath.empty() ? _renderModelPath : _tarvoModelPath;
}

// Fills the empty slots with files that share the opened file's stem. This happens only when the
// search for the opened file's own kind leads back to that file; otherwise the stem belongs to
// another model and the opened one stays alone.
void ModelEditor::DiscoverSiblingModels() {
    const std::string primary = PrimaryModelPath();
    if (primary.empty()) {
        return;
    }
    const tarvo::Path primaryPath(primary);
    const std::string stem = GetAssetStem(primaryPath);
    const tarvo::Path folder = primaryPath.GetParentPath();
    // Both paths are normalized before comparing, so two spellings of one path do not count as two
    // files. Finding nothing is not a conflict, and the siblings are still searched for.
    const std::string own = DiscoverAssetFile(stem, GetAssetKind(primaryPath), folder);
    _openedOnItsOwn = !own.empty() && robotics::NormalizeBotPath(std::filesystem::path(own)) !=
                                          robotics::NormalizeBotPath(std::filesystem::path(primary));
    if (_openedOnItsOwn) {
        TARVO_LOG_WARNING("Opened '%s' on its own: '%s' is the model the rest of '%s' associates with, so no other "
                          "slots were filled. Its processing pipeline is kept separately, under this file's own name "
                          "in the intermediates folder, so it will not disturb the other model's.\n",
                          primary.c_str(), own.c_str(), stem.c_str());
        return;
    }
    const std::pair<std::string*, AssetKind> slots[] = {{&_cadModelPath, AssetKind::CadModel},
                                                        {&_renderModelPath, AssetKind::RenderModel},
                                                        {&_tarvoModelPath, AssetKind::TarvoModel}};
    // A slot that already has a path keeps it, so the opened file is not replaced by a search
    // result.
    for (const auto& [path, kind] : slots) {
        if (path->empty()) {
            *path = DiscoverAssetFile(stem, kind, folder);
        }
    }
}

// Depends on the primary path and on _openedOnItsOwn, so it gives the final answer only after
// DiscoverSiblingModels has run.
std::string ModelEditor::GetPipelinePath() const {
    const std::string primary = PrimaryModelPath();
    if (primary.empty()) {
        return {};
    }
    return GetIntermediateFilePath(tarvo::Path(primary), !_openedOnItsOwn, kPipelineSuffix).ToString();
}

// Restores the modifiers, the CAD transform and the reference models from the pipeline file. The
// path is kept even if no file exists yet, since a later save writes there.
void ModelEditor::AttachProcessingPipeline() {
    _pipelinePath = GetPipelinePath();
    if (_pipelinePath.empty()) {
        return;
    }
    // A missing file is the normal state of a model without processing: the stack starts empty and
    // saving stays possible.
    std::error_code statusError;
    if (!std::filesystem::exists(_pipelinePath, statusError) || statusError) {
        return;
    }
    ProcessingPipeline pipeline;
    {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        if (!LoadProcessingPipeline(_pipelinePath, _pipelinePath, pipeline, error.error)) {
            // From here on SaveProcessingPipeline does nothing, so the file that could not be read
            // is not replaced by the empty stack.
            _pipelineLoadFailed = true;
            TARVO_LOG_WARNING("Failed to load processing pipeline '%s'; starting empty.\n", _pipelinePath.c_str());
            return;
        }
    }
    // Ids are handed out anew on each load. They must be unique within the editor, because
    // comparison jobs and their results find their modifier by id.
    for (auto& modifier : pipeline.modifiers) {
        modifier->id = _nextModifierId++;
    }
    _modifiers = std::move(pipeline.modifiers);
    if (pipeline.editorState) {
        _cadScale = pipeline.editorState->cadScale;
        _cadRotation = pipeline.editorState->cadRotation;
        _cadTranslation = pipeline.editorState->cadTranslation;
    }
    for (const ReferenceModelState& state : pipeline.referenceModels) {
        ReferenceModel reference;
        reference.id = _nextReferenceModelId++;
        // A kind name that is not recognized is treated as a render model, so the entry and its
        // placement are kept.
        const AssetKind kind = AssetKindFromString(std::string_view(state.type.data(), state.type.size()));
        reference.type = kind == AssetKind::Unknown ? AssetKind::RenderModel : kind;
        reference.path.assign(state.path.begin(), state.path.end());
        reference.scale = state.scale;
        reference.rotation = state.rotation;
        reference.translation = state.translation;
        reference.showSurface = state.showSurface;
        reference.showWireframe = state.showWireframe;
        reference.opacity = static_cast<float>(state.opacity);
        reference.color = state.color;
        reference.overrideColor = state.overrideColor;
        _referenceModels.push_back(std::move(reference));
    }
    // A second loop, because push_back may move the entries; reloading starts once they have their
    // final places.
    for (ReferenceModel& reference : _referenceModels) {
        ReloadReferenceModel(reference, false);
    }
    // The baseline is the state written out again, not the file's text, so differences in
    // formatting or filled-in defaults do not cause a save.
    _savedPipelineJson = SerializePipeline();
    TARVO_LOG_INFO("Loaded processing pipeline from '%s' (%d modifiers, %d reference models).\n",
                   _pipelinePath.c_str(), static_cast<int>(_modifiers.size()),
                   static_cast<int>(_referenceModels.size()));
}

// Covers the stack, the CAD transform and the reference models. SaveProcessingPipeline compares
// this text to detect changes, so a setting left out of it would not trigger a save.
std::string ModelEditor::SerializePipeline() const {
    ProcessingEditorState state;
    state.cadScale = _cadScale;
    state.cadRotation = _cadRotation;
    state.cadTranslation = _cadTranslation;
    std::vector<ReferenceModelState> references;
    references.reserve(_referenceModels.size());
    for (const ReferenceModel& reference : _referenceModels) {
        references.push_back(ToState(reference));
    }
    return SerializeProcessingPipeline(_modifiers, state, references, _pipelinePath);
}

// Writes the pipeline only if its text differs from the last saved one, so it can be called
// freely, as generating, removing a modifier and shutting down do.
void ModelEditor::SaveProcessingPipeline() {
    if (_pipelinePath.empty() || _pipelineLoadFailed) {
        return;
    }
    const std::string json = SerializePipeline();
    if (json == _savedPipelineJson) {
        return;
    }
    // A state equal to an untouched editor needs no file. Removing the last modifier while there
    // are no reference models and the CAD transform is at its default deletes the file instead of
    // writing an empty one.
    const std::string defaultJson = SerializeProcessingPipeline({}, ProcessingEditorState(), {}, {});
    if (json == defaultJson) {
        std::error_code error;
        // remove gives false without an error when there was no file, and then neither message is
        // logged.
        if (std::filesystem::remove(_pipelinePath, error)) {
            TARVO_LOG_INFO("Removed redundant processing pipeline '%s' (state reset to default).\n",
                           _pipelinePath.c_str());
        } else if (error) {
            TARVO_LOG_WARNING("Failed to delete redundant processing pipeline '%s'.\n", _pipelinePath.c_str());
        }
        _savedPipelineJson = json;
        return;
    }
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    // The baseline moves only after a successful write, so after a failure the next call tries
    // again even if nothing was edited in between.
    if (WriteProcessingPipelineFile(_pipelinePath, json, error.error)) {
        _savedPipelineJson = json;
    } else {
        TARVO_LOG_WARNING("Failed to save processing pipeline to '%s'.\n", _pipelinePath.c_str());
    }
}

// Looks the asset up again and empties the CAD display before asking for a new mesh. A STEP file
// arrives later from its batch, so the old shape is not shown under the new path meanwhile. An
// empty path ends with an empty slot.
void ModelEditor::RefreshCadSlot() {
    _cadModelAsset = FindAssetOf<CadModelAsset>(Manager(), _cadModelPath);
    if (_cadModelAsset != nullptr) {
        _cad.color = ColorOfText(_cadModelAsset->GetPath().ToString());
    }
    _cadSourceSections.clear();
    _cadSections.clear();
    RebuildCadDisplay();
    // The stages may have been built from the CAD model, so their outputs are dropped and start
    // again from generation 0.
    ClearModifierOutputs();
    if (_cadModelAsset != nullptr) {
        RegenerateCadModel();
    }
    // Recorded for a missing asset too: PollChangedFiles compares with these, and would otherwise
    // see the same change at each poll.
    _cadFilePath = _cadModelPath;
    _cadFileTime = GetFileWriteTime(_cadModelPath);
}

// Drops the old wireframe, sections and statistics first, so an emptied or unloadable slot leaves
// none of them behind. The modifier outputs are kept, unlike for the CAD slot.
void ModelEditor::RefreshRenderSlot() {
    DestroyObject(_render.wireframeObject);
    _renderSections.clear();
    _render.stats.Reset();
    _renderModelAsset = FindAssetOf<RenderModelAsset>(Manager(), _renderModelPath);
    _renderFilePath = _renderModelPath;
    _renderFileTime = GetFileWriteTime(_renderModelPath);
    if (_renderModelAsset != nullptr) {
        _render.color = ColorOfText(_renderModelAsset->GetPath().ToString());
    }
    // Runs before the null test so that the surface object follows an emptied slot as well.
    RebuildRenderObject();
    if (_renderModelAsset == nullptr) {
        return;
    }
    // Read from the file on its own; the statistics and the wireframe are made from these
    // sections.
    _renderSections = ReadRenderModelSections(_renderModelPath);
    _render.stats.meshText = FormatMeshStatistics(_renderSections);
    SetFileSizeStatistics(_render.stats, _renderModelPath);
    ComposeStatisticsText(_render.stats);
    _render.wireframeObject = BuildWireframeObject(_renderSections, _render.color, _render.showWireframe);
}

// Clears both displays fed by this model, the mesh and its SDF, before the lookup. The early
// return for a missing asset therefore leaves nothing of the old model shown.
void ModelEditor::RefreshTarvoSlot() {
    DestroyObject(_tarvo.wireframeObject);
    ClearSdfDisplay();
    DestroyObject(_sdf.wireframeObject);
    DestroyObject(_tarvo.surfaceObject);
    _tarvoSections.clear();
    _tarvo.stats.Reset();
    _tarvoModelAsset = FindAssetOf<TarvoModelAsset>(Manager(), _tarvoModelPath);
    _tarvoFilePath = _tarvoModelPath;
    _tarvoFileTime = GetFileWriteTime(_tarvoModelPath);
    if (_tarvoModelAsset == nullptr) {
        return;
    }
    const std::string pathText = _tarvoModelAsset->GetPath().ToString();
    _tarvo.color = ColorOfText(pathText);
    _sdf.color = ColorOfText(pathText + " output SDF");
    tarvo_renderer::MeshSection section;
    // If no geometry can be built the section is discarded, and the statistics and displays below
    // work from an empty list.
    if (tarvo_renderer::BuildTarvoModelGeometry(_tarvoModelAsset->GetModelData(), &_studio->GetPhysicsToRenderConverter(),
                                                section.positions, section.normals, section.indices)) {
        section.hasNormals = !section.normals.empty();
        _tarvoSections.push_back(std::move(section));
    }
    _tarvo.stats.meshText = FormatMeshStatistics(_tarvoSections);
    SetFileSizeStatistics(_tarvo.stats, _tarvoModelPath);
    ComposeStatisticsText(_tarvo.stats);
    RebuildTarvoSurface();
    RebuildTarvoWireframe();
    RebuildSdfDisplay();
    ApplyTarvoPlacement();
    // The rebuilt objects get the flags again, so a reload keeps what the user had shown or
    // hidden.
    for (ModelDisplay* display : {&_tarvo, &_sdf}) {
        SetObjectVisible(display->surfaceObject, display->showSurface);
        SetObjectVisible(display->wireframeObject, display->showWireframe);
    }
}

// The per-frame step on the UI side: changed files first, then one waiting CAD reference, then
// arrived distances, and drawing last so that it shows the results of all three. Without a
// viewport, before Initialize or after Shutdown, nothing happens.
void ModelEditor::OnRender(Renderer& renderer) {
    if (!_viewport) {
        return;
    }
    PollChangedFiles();
    if (!_studio->IsTaskBatchRunning()) {
        for (ReferenceModel& reference : _referenceModels) {
            if (reference.cadTessellationPending && !reference.path.empty()) {
                // Lowered before the request so that one mark leads to one request. The loop stops
                // after the first because the studio runs one batch at a time; with three
                // references waiting, the other two take their turns in later frames.
                reference.cadTessellationPending = false;
                RegenerateReferenceCadModel(reference);
                break;
            }
        }
    }
    DrainHausdorffInbox();
    _viewport->FitGroundPlaneToScene();
    _viewport->Render(renderer);
}

// Finds slots and reference models whose files changed and reloads them. It waits while a batch
// runs, and since the recorded times stay as they are, the change is still noticed afterwards.
void ModelEditor::PollChangedFiles() {
    if (_studio->IsTaskBatchRunning()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // At 16 ms a frame, six frames make 96 ms and return here; the seventh, at 112 ms, checks the
    // files.
    if (now - _lastChangePoll < kChangePollInterval) {
        return;
    }
    _lastChangePoll = now;
    AssetManager* manager = Manager();
    if (manager == nullptr) {
        return;
    }
    // A slot counts as changed also when its path is not the one last read: a cleared slot or a
    // picked file with the old one's write time would otherwise never take effect.
    const auto slotChanged = [](const std::string& path, const std::string& readPath,
                                std::filesystem::file_time_type time) {
        return path != readPath || HasFileChanged(path, time);
    };
    const bool cadChanged = slotChanged(_cadModelPath, _cadFilePath, _cadFileTime);
    const bool renderChanged = slotChanged(_renderModelPath, _renderFilePath, _renderFileTime);
    const bool tarvoChanged = slotChanged(_tarvoModelPath, _tarvoFilePath, _tarvoFileTime);
    // Ids are kept instead of pointers, and each entry is looked up again just before its reload.
    std::vector<uint64_t> changedReferences;
    for (const ReferenceModel& reference : _referenceModels) {
        if (HasFileChanged(reference.path, reference.fileWriteTime)) {
            changedReferences.push_back(reference.id);
        }
    }
    // Leaving here keeps the editor's registration untouched in the usual case of no change.
    if (!cadChanged && !renderChanged && !tarvoChanged && changedReferences.empty()) {
        return;
    }
    // Our own references must not keep the changed files from reloading.
    manager->UnregisterReferencer(this);
    // The manager's copy is renewed first, because the refresh fetches the asset pointer anew and
    // records the write time. For a cleared slot the reload does nothing and the refresh empties
    // the display.
    if (cadChanged) {
        HotReloadAsset(*manager, _cadModelPath);
        RefreshCadSlot();
    }
    if (renderChanged) {
        // The instance goes before the model it was made from can be unloaded.
        DestroyObject(_render.surfaceObject);
        HotReloadAsset(*manager, _renderModelPath);
        RefreshRenderSlot();
    }
    if (tarvoChanged) {
        HotReloadAsset(*manager, _tarvoModelPath);
        RefreshTarvoSlot();
    }
    // As with the render slot, the instance goes before the asset it was made from.
    for (const uint64_t id : changedReferences) {
        if (ReferenceModel* reference = FindReferenceModel(id)) {
            DestroyObject(reference->surfaceObject);
            HotReloadAsset(*manager, reference->path);
            ReloadReferenceModel(*reference, false);
        }
    }
    // A reload may have replaced the asset object the tab was opened for.
    Asset* opened = _openedKind == AssetKind::CadModel      ? static_cast<Asset*>(_cadModelAsset)
                    : _openedKind == AssetKind::RenderModel ? static_cast<Asset*>(_renderModelAsset)
                                                            : static_cast<Asset*>(_tarvoModelAsset);
    // A slot that ended up empty leaves _asset as it was.
    if (opened != nullptr) {
        _asset = opened;
    }
    // Must be reached once the references were withdrawn above: a return added in between would
    // leave the editor's assets looking unused to the manager.
    manager->RegisterReferencer(this);
    manager->ResyncReferencer(this);
}

// Takes the stack back to the state before any generation but keeps the modifiers and their
// settings. Comparison jobs are cancelled first, as they measure meshes that are being dropped.
void ModelEditor::ClearModifierOutputs() {
    _hausdorffWorker->Cancel(nullptr);
    for (auto& modifier : _modifiers) {
        for (StageBuffer* buffer : {&modifier->stageBuffer, &modifier->inputBuffer}) {
            DestroyStageDisplay(*buffer);
            buffer->sections.clear();
            buffer->statistics.Reset();
        }
        // Generation 0 makes PlanGenerationCascade treat the stage as stale whatever its settings
        // key says.
        modifier->generation = 0;
        modifier->inputGeneration = 0;
        modifier->referenceGeneration = 0;
        modifier->settingsKey.clear();
    }
}

// Moves the distances posted by the worker into the statistics shown for their stages.
void ModelEditor::DrainHausdorffInbox() {
    for (const HausdorffResult& result : TakeHausdorffResults(*_hausdorffInbox)) {
        // A negative distance marks a failed comparison; the value shown so far stays.
        if (result.distance < 0.0) {
            continue;
        }
        // The id alone is not enough: a distance asked for at generation 7 is dropped if the
        // modifier stands at 8 by now, since it describes a mesh no longer shown. A removed
        // modifier is not found at all.
        const auto found = std::find_if(_modifiers.begin(), _modifiers.end(), [&](const auto& modifier) {
            return modifier->id == result.modifierId && modifier->generation == result.generation;
        });
        if (found == _modifiers.end()) {
            continue;
        }
        StageStatistics& stats = (*found)->stageBuffer.statistics;
        stats.hausdorffDistance = result.distance;
        ComposeStatisticsText(stats);
    }
}

// Takes ownership and gives back a plain pointer. It stays valid while the vector grows, since the
// vector holds unique_ptrs, and ends with the modifier's removal. A null modifier adds nothing and
// uses up no id.
MeshProcessingModifier* ModelEditor::AppendModifier(std::unique_ptr<MeshProcessingModifier> modifier) {
    if (modifier == nullptr) {
        return nullptr;
    }
    modifier->id = _nextModifierId++;
    _modifiers.push_back(std::move(modifier));
    return _modifiers.back().get();
}

void ModelEditor::RemoveModifier(size_t index) {
    // The running stages hold the modifiers.
    if (index >= _modifiers.size() || _stageBatchRunning) {
        return;
    }
    MeshProcessingModifier& removed = *_modifiers[index];
    // Cancelled under the same key KickoffModifierHausdorff submits with.
    _hausdorffWorker->Cancel(HausdorffJobKey(removed.id));
    DestroyStageDisplay(removed.stageBuffer);
    DestroyStageDisplay(removed.inputBuffer);
    // Maps each old stack position to its new one, with -1 for the removed modifier. Removing
    // index 1 of four gives {0, -1, 1, 2}.
    std::vector<int> newIndexOfOld(_modifiers.size());
    for (size_t i = 0; i < _modifiers.size(); ++i) {
        newIndexOfOld[i] = i == index ? -1 : static_cast<int>(i < index ? i : i - 1);
    }
    _modifiers.erase(_modifiers.begin() + static_cast<std::ptrdiff_t>(index));
    // Modifiers may store stack positions, such as an explicit reference, and these would point
    // one place too far after the erase.
    for (auto& modifier : _modifiers) {
        modifier->RemapModifierIndices(newIndexOfOld);
    }
    SaveProcessingPipeline();
}

// Takes the meshes by value, so the job does not depend on the stage buffers, which may be rebuilt
// while it waits. The generation is recorded here and checked again when the distance arrives.
void ModelEditor::KickoffModifierHausdorff(const MeshProcessingModifier& modifier, tarvo::MeshData input,
                                           tarvo::MeshData output) {
    _hausdorffWorker->Submit(HausdorffJobKey(modifier.id), MakeHausdorffJob(_hausdorffInbox, modifier.id,
                                                                            modifier.generation, std::move(input),
                                                                            std::move(output)));
}

// Wraps a completion so that it does nothing once the editor is gone. The completions capture
// this, so the token is tested before they are entered; the weak pointer does not keep the editor
// alive.
std::function<void(bool)> ModelEditor::GuardCompletion(std::function<void(bool)> completion) const {
    return [alive = std::weak_ptr<int>(_aliveToken), completion = std::move(completion)](bool allSucceeded) {
        if (alive.expired()) {
            return;
        }
        completion(allSucceeded);
    };
}

void ModelEditor::Shutdown() {
    // The stage tasks hold this editor's modifiers: they end before anything goes.
    if (_stageBatchRunning && _studio->IsTaskBatchRunning()) {
        _studio->GetTaskExecutor().CancelAndJoin();
        _stageBatchRunning = false;
    }
    // Comes before the teardown, while the modifiers and reference models are still complete.
    SaveProcessingPipeline();
    // The viewport's scene takes every object with it.
    for (ModelDisplay* display : {&_cad, &_render, &_tarvo, &_sdf}) {
        display->surfaceObject = nullptr;
        display->wireframeObject = nullptr;
    }
    // Cleared by hand because the modifiers outlive the viewport, and their pointers would
    // otherwise refer to objects destroyed with its scene.
    for (auto& modifier : _modifiers) {
        for (StageBuffer* buffer : {&modifier->stageBuffer, &modifier->inputBuffer}) {
            buffer->surfaceObject = nullptr;
            buffer->wireframeObject = nullptr;
        }
    }
    for (ReferenceModel& reference : _referenceModels) {
        reference.surfaceObject = nullptr;
        reference.wireframeObject = nullptr;
    }
    _viewport.reset();
}

// Does nothing while there is no viewport or scene; Initialize passes the current view settings
// when it creates the viewport.
void ModelEditor::ApplyViewSettings(const tarvo_renderer::SceneViewSettings& view) {
    if (_viewport && _viewport->GetScene() != nullptr) {
        _viewport->GetScene()->ApplyViewSettings(view);
    }
}

} // namespace ordwin::studio
