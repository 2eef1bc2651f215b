// The generation cascade: a modifier's upstream chain is collected, its stale stages are found and
// run with any requested exports as one "Generating" batch, and the completion stores the new
// outputs, their displays, statistics and Hausdorff comparisons in the modifiers.

#include <algorithm>

#include "app/app.h"
#include "assets/cad_model_asset.h"
#include "assets/render_model_asset.h"
#include "assets/tarvo_model_asset.h"
#include "editors/model_editor/model_editor.h"
#include "editors/model_editor/model_statistics.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "tarvo_core/utils/log.h"
#include "ui/asset_browser.h"

namespace ordwin::studio {

namespace {

// Reported by a stage that is not a source when the mesh it should work on holds no whole element.
constexpr const char* kNoInput = "Modifier received no input mesh (an upstream modifier produced no output).";
constexpr const char* kOutsidePlaces =
    "Export path lies outside the workspace roots and the pipeline's folder; nothing was written.";
constexpr const char* kOwnSource = "Export would overwrite its own source model; choose another output path.";

// A stage's reference when its method uses one: the chain position holding it, else a snapshot.
struct RefInfo {
    // Below 0 the mesh snapshot is used; otherwise the mesh is read from this chain position when
    // the stage runs.
    int position = -1;
    tarvo::MeshData mesh;
};

// True once there is at least one whole element: with 3 nodes per element, 2 indices count as
// empty and 3 do not. The first test matters because with 0 nodes per element an empty
// connectivity would pass the second one, 0 >= 0.
bool IsNonEmpty(const tarvo::MeshData& mesh) {
    return mesh.nodesPerElement > 0 && mesh.connectivity.size() >= static_cast<size_t>(mesh.nodesPerElement);
}

bool IsSource(const MeshProcessingModifier& modifier) { return modifier.category == ModifierCategory::Source; }

bool Contains(const std::vector<size_t>& values, size_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

} // namespace

// The context takes part in each settings key, so staleness is judged and the new key stored with
// the same one. Tasks hold a copy, which keeps a slot or CAD transform edited during the batch out
// of running stages. An empty slot gives an empty path.
ModifierRunContext ModelEditor::MakeRunContext() const {
    ModifierRunContext ctx;
    ctx.cadModelPath = _cadModelAsset != nullptr ? _cadModelAsset->GetPath().ToString() : std::string();
    ctx.renderModelPath = _renderModelAsset != nullptr ? _renderModelAsset->GetPath().ToString() : std::string();
    ctx.tarvoModelPath = _tarvoModelAsset != nullptr ? _tarvoModelAsset->GetPath().ToString() : std::string();
    ctx.cadScale = _cadScale;
    ctx.cadRotation = _cadRotation;
    ctx.cadTranslation = _cadTranslation;
    return ctx;
}

// Walks up from index to the nearest enabled source, skips disabled modifiers, and returns stack
// indices from the source down. With a source at 0, modifiers at 1 and 3 and a disabled one at 2,
// index 3 collects 3, 1, 0 and returns {0, 1, 3}. The result is empty for an index out of range or
// when no source is reached. The modifier at index itself is taken without a look at its enabled
// flag.
std::vector<size_t> ModelEditor::CollectUpstreamChain(size_t index) const {
    if (index >= _modifiers.size()) {
        return {};
    }
    std::vector<size_t> chain{index};
    // A source takes no input, so it ends the walk; asking for a source gives a chain of one.
    while (!IsSource(*_modifiers[chain.back()])) {
        size_t above = chain.back();
        bool found = false;
        // Testing before decrementing keeps the unsigned index from wrapping below 0.
        while (above > 0) {
            --above;
            if (_modifiers[above]->enabled) {
                found = true;
                break;
            }
        }
        if (!found) {
            return {};
        }
        chain.push_back(above);
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// The stack index of the reference of the modifier at j, or -1 for none.
static int ReferenceIndexOf(const std::vector<std::unique_ptr<MeshProcessingModifier>>& modifiers, size_t j) {
    const MeshProcessingMethod* method = modifiers[j]->GetSelectedMethod();
    if (method == nullptr || !method->UsesReferenceModifier()) {
        return -1;
    }
    // An index of 0 or more is an explicit choice and must lie above j, since a stage can only
    // refer to what was built before it; an explicit index at or below j gives no reference. A
    // negative index falls through to the search for the nearest source above.
    const int r = method->GetReferenceModifierIndex();
    if (r >= 0) {
        return static_cast<size_t>(r) < j ? r : -1;
    }
    // k runs one ahead of the index it tests, so for j = 3 the modifiers 2, 1 and 0 are looked at,
    // and j = 0 tests nothing.
    for (size_t k = j; k > 0; --k) {
        if (IsSource(*modifiers[k - 1])) {
            return static_cast<int>(k - 1);
        }
    }
    return -1;
}

// Only the source's method is asked whether it can run; later stages may still fail once the batch
// reaches them.
bool ModelEditor::CanGenerateModifier(size_t index) const {
    if (_studio->IsTaskBatchRunning()) {
        return false;
    }
    const std::vector<size_t> chain = CollectUpstreamChain(index);
    if (chain.empty()) {
        return false;
    }
    const MeshProcessingMethod* source = _modifiers[chain.front()]->GetSelectedMethod();
    return source != nullptr && source->CanRun(MakeRunContext());
}

void ModelEditor::GenerateModifier(size_t index) {
    if (index >= _modifiers.size()) {
        return;
    }
    const std::vector<size_t> chain = CollectUpstreamChain(index);
    if (chain.empty()) {
        TARVO_LOG_WARNING("Generate: '%s' has no source upstream to build from.\n", _modifiers[index]->name.c_str());
        return;
    }
    // The output paths are brought up to date first, because planning saves the pipeline and
    // compares settings keys.
    UpdateDefaultOutputPaths();
    PlanGenerationCascade(chain, {});
}

// Decides for each chain position whether its stored output can be reused, then runs the batch if
// the last stage is stale or an export was asked for. In a chain of three where only the middle
// stage's settings changed, the mask becomes {false, true, true}: the source's mesh is reused and
// the last stage follows its input.
void ModelEditor::PlanGenerationCascade(const std::vector<size_t>& chain, const std::vector<size_t>& exportPositions) {
    if (chain.empty()) {
        return;
    }
    SaveProcessingPipeline();
    const ModifierRunContext ctx = MakeRunContext();
    std::vector<bool> mask(chain.size(), false);
    bool upstreamStale = false;
    bool exportSeen = false;
    for (size_t i = 0; i < chain.size(); ++i) {
        const MeshProcessingModifier& m = *_modifiers[chain[i]];
        // Generation 0 means there is no stored output, so the key comparison does not matter
        // then.
        const bool settingsChanged = m.generation == 0 || m.GetSettingsKey(ctx) != m.settingsKey;
        bool stale = false;
        if (IsSource(m)) {
            // An export earlier in the chain may have rewritten the file this source reads, so an
            // unchanged key is not enough to reuse its output.
            stale = settingsChanged || exportSeen;
        } else {
            // The generation comparison catches a predecessor that was rebuilt by another request,
            // or replaced because a modifier between them was switched on or off. A stage built
            // from generation 4 is stale once the one before it stands at 6.
            stale = settingsChanged || upstreamStale ||
                    (i > 0 && _modifiers[chain[i - 1]]->generation != m.inputGeneration);
        }
        const MeshProcessingMethod* method = m.GetSelectedMethod();
        if (!stale && method != nullptr && method->UsesReferenceModifier()) {
            const int reference = ReferenceIndexOf(_modifiers, chain[i]);
            // Without a reference this is 0, the same value the completion stores in that case, so
            // a missing reference alone does not make the stage stale.
            const int32_t current = reference >= 0 ? _modifiers[static_cast<size_t>(reference)]->generation : 0;
            stale = current != m.referenceGeneration;
        }
        mask[i] = stale;
        // Set after this position's own decision, so an export affects only the positions behind
        // it.
        if (!exportSeen && Contains(exportPositions, i)) {
            exportSeen = true;
        }
        // Staleness passes down the chain until a source, which does not depend on what stands
        // above it; a source that is itself stale starts it again.
        upstreamStale = (upstreamStale && !IsSource(m)) || stale;
    }
    // Looking at the last position is enough: a stale stage makes those after it stale up to the
    // next source, and what lies before that source does not reach the result. An export has to
    // run even when nothing is stale.
    if (mask.back() || !exportPositions.empty()) {
        RunGenerationCascade(chain, mask, ctx, exportPositions);
        return;
    }
    TARVO_LOG_INFO("Nothing to do: '%s' is already up to date; request fulfilled by existing output.\n",
                   _modifiers[chain.back()]->name.c_str());
}

// Builds the batch and its completion. Stages hand meshes on through the shared outputs vector
// without a lock, so the tasks depend on running one after another in the order they are pushed.
// The modifiers themselves receive the results only in the completion.
void ModelEditor::RunGenerationCascade(const std::vector<size_t>& chain, const std::vector<bool>& generateMask,
                                       const ModifierRunContext& ctx, const std::vector<size_t>& exportPositions) {
    using Outputs = std::shared_ptr<std::vector<tarvo::MeshData>>;
    const size_t count = chain.size();
    Outputs outputs = std::make_shared<std::vector<tarvo::MeshData>>(count);
    std::vector<MeshProcessingModifier*> stages(count);
    // Each slot starts with the stored mesh of its stage, so a stage left out of the mask still
    // feeds the next one.
    for (size_t k = 0; k < count; ++k) {
        stages[k] = _modifiers[chain[k]].get();
        (*outputs)[k] = MeshSectionsToMeshData(stages[k]->stageBuffer.sections);
    }
    auto references = std::make_shared<std::vector<RefInfo>>(count);
    for (size_t j = 0; j < count; ++j) {
        const MeshProcessingMethod* method = stages[j]->GetSelectedMethod();
        if (method == nullptr || !method->UsesReferenceModifier()) {
            continue;
        }
        const int reference = ReferenceIndexOf(_modifiers, chain[j]);
        if (reference < 0) {
            continue;
        }
        // A reference inside the chain may be rebuilt by this very batch, so only its position is
        // kept and the mesh is read late. One outside the chain is not touched by the batch and is
        // copied now, which keeps the tasks away from its buffers.
        const auto inChain = std::find(chain.begin(), chain.end(), static_cast<size_t>(reference));
        if (inChain != chain.end()) {
            (*references)[j].position = static_cast<int>(inChain - chain.begin());
        } else {
            (*references)[j].mesh =
                MeshSectionsToMeshData(_modifiers[static_cast<size_t>(reference)]->stageBuffer.sections);
        }
    }
    // Only what a generate task of this batch made is stored: a stage cancelled before it started
    // keeps its old output, generation and key, and stays stale.
    auto produced = std::make_shared<std::vector<char>>(count, 0);

    std::vector<AsyncTask> tasks;
    const PipelinePlaces places = GetPipelinePlaces();
    std::string sourcePath;
    for (size_t k = 0; k < count; ++k) {
        MeshProcessingModifier* modifier = stages[k];
        MeshProcessingMethod* method = modifier->GetSelectedMethod();
        if (IsSource(*modifier) && method != nullptr) {
            // Picked up as the loop passes the source, so that export tasks pushed later capture
            // the path their target is compared with.
            sourcePath = method->GetSourcePath(ctx);
        }
        if (generateMask[k]) {
            const bool source = IsSource(*modifier);
            // The task holds a bare pointer to the method, which belongs to the modifier, so the
            // modifier has to outlive the batch. RemoveModifier refuses while _stageBatchRunning
            // is set, and Shutdown joins the tasks before letting go.
            tasks.push_back({"Generate " + modifier->name, [method, source, k, ctx, outputs, references,
                                                            produced](const AsyncCancelToken& cancel) {
                                 if (cancel.IsCancelled()) {
                                     return false;
                                 }
                                 ModifierRunContext run = ctx;
                                 if (method != nullptr && method->UsesReferenceModifier()) {
                                     const RefInfo& reference = (*references)[k];
                                     run.referenceMesh = reference.position < 0
                                                             ? reference.mesh
                                                             : (*outputs)[static_cast<size_t>(reference.position)];
                                 }
                                 const tarvo::MeshData input = k == 0 ? tarvo::MeshData() : (*outputs)[k - 1];
                                 tarvo::ScopedError error(tarvo::LogChannel::Error);
                                 tarvo::MeshData result;
                                 if (method == nullptr) {
                                     // An entry without methods passes nothing on.
                                 } else if (source || IsNonEmpty(input)) {
                                     result = method->Process(input, run, error.error);
                                 } else {
                                     // A stage that fails or yields nothing empties its slot, so a
                                     // later stage that runs ends up here instead of building on
                                     // an outdated mesh.
                                     TARVO_SET_ERROR(error.error, kNoInput);
                                 }
                                 // A stage that ends after the user cancelled delivers nothing: its
                                 // helper may have started after the cancel and so outlived it.
                                 if (error.error.IsOK() && IsNonEmpty(result) && !cancel.IsCancelled()) {
                                     (*outputs)[k] = std::move(result);
                                     (*produced)[k] = 1;
                                     return true;
                                 }
                                 (*outputs)[k] = tarvo::MeshData();
                                 return false;
                             }});
        }
        // Pushed after the generate task of the same position and those before it, so the export
        // sees the meshes made in this batch. It writes the mesh entering its position, not the
        // one its own stage makes.
        if (Contains(exportPositions, k)) {
            tasks.push_back({"Export " + modifier->name, [method, k, outputs, sourcePath,
                                                          places](const AsyncCancelToken& cancel) {
                                 if (cancel.IsCancelled() || method == nullptr) {
                                     return false;
                                 }
                                 const tarvo::MeshData input = k == 0 ? tarvo::MeshData() : (*outputs)[k - 1];
                                 tarvo::ScopedError error(tarvo::LogChannel::Error);
                                 // A derived path may name the very file the chain's source reads.
                                 if (IsSamePath(method->GetOutputPath(), sourcePath)) {
                                     TARVO_SET_ERROR(error.error, kOwnSource);
                                     return false;
                                 }
                                 if (const std::string path = method->GetOutputPath();
                                     !path.empty() && !places.Contains(path)) {
                                     TARVO_LOG_ERROR("Export path refused: '%s' lies outside the workspace roots "
                                                     "and the pipeline's folder.",
                                                     path.c_str());
                                     TARVO_SET_ERROR(error.error, kOutsidePlaces);
                                     return false;
                                 }
                                 method->Export(input, error.error);
                                 return error.error.IsOK();
                             }});
        }
    }

    const bool hasExports = !exportPositions.empty();
    const std::vector<bool> mask = generateMask;
    // Takes over what was produced even if other stages failed. Going in chain order matters: the
    // stage before has its new generation by the time the next one records it.
    const auto completion = [this, stages, mask, ctx, outputs, produced, hasExports](bool allSucceeded) {
        _stageBatchRunning = false;
        for (size_t i = 0; i < stages.size(); ++i) {
            if (!mask[i] || !(*produced)[i] || !IsNonEmpty((*outputs)[i])) {
                continue;
            }
            MeshProcessingModifier& m = *stages[i];
            // Only the address is compared, so nothing is read through m until the modifier is
            // known to be in the stack still.
            const auto live = std::find_if(_modifiers.begin(), _modifiers.end(),
                                           [&](const auto& each) { return each.get() == &m; });
            if (live == _modifiers.end()) {
                continue;
            }
            const tarvo::MeshData& output = (*outputs)[i];
            m.stageBuffer.sections = {MeshDataToMeshSection(output)};
            // With the counter at 9, a rebuilt source gets 9 and the stage after it gets 10 with
            // input generation 9. These pairs are what the next plan compares.
            m.generation = _nextGeneration++;
            m.inputGeneration = i > 0 && !IsSource(m) ? stages[i - 1]->generation : 0;
            MeshProcessingMethod* method = m.GetSelectedMethod();
            if (method != nullptr && method->UsesReferenceModifier()) {
                // Resolved against the stack as it stands now, using the modifier's current
                // position rather than its place in the chain.
                const size_t at = static_cast<size_t>(live - _modifiers.begin());
                const int reference = ReferenceIndexOf(_modifiers, at);
                m.referenceGeneration = reference >= 0 ? _modifiers[static_cast<size_t>(reference)]->generation : 0;
            }
            // Uses the context the batch ran with, so a slot or CAD transform changed since then
            // gives another key in the next plan and makes the stage stale.
            m.settingsKey = m.GetSettingsKey(ctx);
            // The old distance stays shown until the new output's own arrives through the inbox,
            // and stays when that comparison fails.
            const double shownDistance = m.stageBuffer.statistics.hausdorffDistance;
            m.stageBuffer.statistics.Reset();
            m.stageBuffer.statistics.hausdorffDistance = shownDistance;
            const bool inputShown = method != nullptr && method->HasInputVisualization();
            RebuildStageDisplay(m.stageBuffer, inputShown ? ModifierColorWithSuffix(m, " output SDF") : ModifierColor(m));
            // The stage then shows two meshes, so the input display is rebuilt from the mesh this
            // run used; the old objects go before their sections are dropped.
            if (inputShown) {
                DestroyStageDisplay(m.inputBuffer);
                m.inputBuffer.sections.clear();
                m.inputBuffer.statistics.Reset();
                if (i > 0 && IsNonEmpty((*outputs)[i - 1])) {
                    m.inputBuffer.sections.push_back(MeshDataToMeshSection((*outputs)[i - 1]));
                }
                RebuildStageDisplay(m.inputBuffer, ModifierColorWithSuffix(m, " input mesh"));
            }
            StageStatistics& stats = m.stageBuffer.statistics;
            stats.fileSizeBytes = EstimateGlbSize(output);
            stats.hasFileSize = true;
            stats.fileSizeLabel = "Est. File Size";
            if (method != nullptr) {
                method->AddStatistics(stats);
            }
            // Composed once the size and the method's own figures are in, since the text is made
            // from these fields.
            ComposeStatisticsText(stats);
            if (inputShown) {
                StageStatistics& inputStats = m.inputBuffer.statistics;
                inputStats.fileSizeBytes = stats.fileSizeBytes;
                inputStats.hasFileSize = stats.hasFileSize;
                inputStats.fileSizeLabel = stats.fileSizeLabel;
                ComposeStatisticsText(inputStats);
            }
            // The job carries the modifier's generation, so this has to come after the new one is
            // assigned. Sources have no input to compare with.
            if (!IsSource(m) && i > 0 && IsNonEmpty((*outputs)[i - 1])) {
                KickoffModifierHausdorff(m, (*outputs)[i - 1], output);
            }
        }
        if (!allSucceeded) {
            TARVO_LOG_WARNING("Generation cascade: one or more stages failed (see log).\n");
        }
        // Done even after a failure, because some of the exports may still have written their
        // files.
        if (hasExports) {
            if (AssetBrowser* browser = _studio->GetAssetBrowser()) {
                browser->RequestRescan();
            }
        }
    };
    _stageBatchRunning = true;
    if (!_studio->BeginAsyncTasks("Generating", std::move(tasks), GuardCompletion(completion), true)) {
        _stageBatchRunning = false;
        TARVO_LOG_WARNING("Generate not started: another async task is already running.\n");
    }
}

} // namespace ordwin::studio
