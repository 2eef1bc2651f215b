// The bot editor's "Bot" menu: the archive, prefab and URDF exports, mass baking, the copies of
// the bot's text, and the batch renaming of links and joints.

#include <imgui.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/bot_asset.h"
#include "editors/bot_editor.h"
#include "editors/prefab_export_staging.h"
#include "io/urdf_export.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/log_sink_state.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"
#include "ui/asset_browser.h"
#include "ui/batch_rename.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

void MenuSeparator() { ColoredSeparator(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]); }

// Stages a copy of the file under its own name in the role's folder; the reference to the copy
// relative to the prefab file's folder.
bool CopyModel(PrefabExportStaging& staging, const std::string& source, const char* role, std::string& reference) {
    const std::string name = std::filesystem::path(source).filename().string();
    if (!staging.Copy(source, std::filesystem::path(role) / name)) {
        return false;
    }
    reference = std::string("./") + role + "/" + name;
    return true;
}

// Stages a file the engine's export wrote (its "./" reference relative to the export's folder) at
// the same place under the output folder, so that the reference holds there too. Other references
// are left to the check of the files the prefab names.
bool CopyExportedFile(PrefabExportStaging& staging, const std::filesystem::path& exported,
                      const std::string& reference) {
    if (reference.rfind("./", 0) != 0) {
        return true;
    }
    const std::filesystem::path relative = std::filesystem::path(reference.substr(2)).lexically_normal();
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
        return false;
    }
    return staging.Copy(exported / relative, relative);
}

// Where a reference of the prefab leads before the export lands: "./" references into the staged
// files, others as the prefab will resolve them in the output folder.
std::string StagedReferencePath(const PrefabExportStaging& staging, const std::string& reference,
                                const std::filesystem::path& root, const std::filesystem::path& prefabFile) {
    if (reference.rfind("./", 0) == 0) {
        return (staging.FilesFolder() / std::filesystem::path(reference.substr(2))).string();
    }
    return std::string(tarvo::prefab::GetPrefabFullPath(reference, root.string(), prefabFile.string()));
}

// Every file the prefab names must be staged or there before it is written: a prefab that cannot
// be loaded is no export.
void CheckEveryNamedFile(const tarvo::prefab::ScenePrefab& prefab, const PrefabExportStaging& staging,
                         const std::filesystem::path& root, const std::filesystem::path& prefabFile,
                         tarvo::Error& error) {
    for (const tarvo::prefab::ArticulatedActorPrefab& actor : prefab.actors.articulated) {
        for (const tarvo::prefab::ArticulatedLinkPrefab& link : actor.links) {
            for (const std::string* reference : {&link.shape, &link.renderModel}) {
                std::error_code code;
                if (!reference->empty() &&
                    !std::filesystem::is_regular_file(StagedReferencePath(staging, *reference, root, prefabFile),
                                                      code)) {
                    TARVO_SET_ERROR(error, tarvo::KeepErrorText("Link '" + link.name + "' would name " + *reference +
                                                                    ", which the export did not write.",
                                                                "A link would name a file the export did not write."));
                    return;
                }
            }
        }
    }
}

BotAsset* FindBotAsset(OrdwinStudio& studio, const tarvo::Path& path) {
    AssetManager* manager = studio.GetAssetManager();
    return manager != nullptr ? dynamic_cast<BotAsset*>(manager->FindAsset(path, true)) : nullptr;
}

void ArchiveBotFile(const tarvo::Path& bot, const tarvo::Path& archive, tarvo::Error& error) {
    robotics::ArchiveParams params;
    params.botPath = bot.ToString();
    params.archivePath = archive.ToString();
    params.description = "Archived from Ordwin Studio";
    robotics::ArchiveBot(params, error);
}

// The pose controller's gains for the prefab as the bot editor's pose control has them at the
// bot's default pose.
std::optional<robotics::ControllerTarvoArticulatedPoseParams>
PoseControllerGains(OrdwinStudio& studio, robotics::Bot* bot, float bandwidthHz, tarvo::Error& error) {
    std::optional<robotics::ControllerTarvoArticulatedPoseParams> gains;
    BotControl control(&studio);
    control.SetBandwidthHz(bandwidthHz);
    control.SetBot(bot);
    if (control.IsInertiaUnavailable()) {
        TARVO_SET_ERROR(error, "Failed to compute the pose controller's gains for the prefab.");
    } else {
        gains = control.BuildPoseControllerParams();
    }
    control.SetBot(nullptr);
    return gains;
}

// Builds the bot in a scene of its own and writes the engine's export of that scene into folder
// (the scene file in a folder named after the bot); with pose control enabled, the gains too.
// The scene is gone on return.
std::optional<robotics::ControllerTarvoArticulatedPoseParams>
ExportBotScene(OrdwinStudio& studio, const BotAsset& asset, const std::filesystem::path& folder,
               const PrefabPoseControl& poseControl, tarvo::Error& error) {
    tarvo::Context& context = *studio.GetContext();
    tarvo::Scene* scene = context.CreateScene("ExportPrefab");
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Failed to create the export scene.");
        return std::nullopt;
    }
    std::unique_ptr<robotics::Bot> built =
        robotics::CreateBot(scene, asset.GetBotPrefab(), *studio.GetRoboticsContext(), error);
    if (error.IsOK() && built == nullptr) {
        TARVO_SET_ERROR(error, "Failed to create the bot in the export scene.");
    }
    // The gains at the default pose, where a run spawns the bot; the prefab then starts at the
    // targets the pose control holds, which its controller holds in turn.
    std::optional<robotics::ControllerTarvoArticulatedPoseParams> gains;
    if (error.IsOK() && poseControl.enabled) {
        gains = PoseControllerGains(studio, built.get(), poseControl.bandwidthHz, error);
    }
    if (error.IsOK() && poseControl.enabled &&
        poseControl.targets.size() == static_cast<size_t>(std::max(built->GetBotPrefab().dofCount, 0))) {
        tarvo::Actor* actor = built->GetArticulatedActor();
        const tarvo::DynamicArray<float> pose = robotics::BuildArticulatedPoseFromBotPose(
            built->GetBotPrefab(), {poseControl.targets.data(), poseControl.targets.size()}, actor->GetNumDofs());
        actor->SetArticulatedPoseFromJoints({pose.data(), pose.size()}, error);
    }
    if (error.IsOK()) {
        // The engine names the folder it wrote, this temporary one; the export names its own.
        const tarvo::log_impl::ScopedLogLineFilter staged(tarvo::LogChannel::Info, "Export directory: ");
        tarvo::prefab::ExportScene(scene, asset.GetName(), folder.string(), error);
    }
    if (built != nullptr) {
        robotics::DestroyBot(scene, built);
    }
    context.DestroyScene(scene);
    return gains;
}

// The prefab of the engine's export in exportedFolder, with its scene section (the gravity alone)
// and comment.
tarvo::prefab::ScenePrefab LoadExportedPrefab(OrdwinStudio& studio, const BotAsset& asset,
                                              const std::filesystem::path& exportedFolder,
                                              const tarvo::NdArray<float, 3>& gravity, tarvo::Error& error) {
    const std::filesystem::path sceneFile = exportedFolder / (asset.GetName() + ".tarvo_scene");
    tarvo::prefab::ScenePrefab prefab =
        tarvo::prefab::LoadFromFile(sceneFile.string(), exportedFolder.string(), studio.GetContext(), error);
    if (!error.IsOK()) {
        return prefab;
    }
    // The panel's gains hold the bot under the gravity the bot editor simulates it in: the prefab
    // gives that gravity to a scene it is loaded into (the engine's own default pulls along -y),
    // and leaves the scene's solver settings alone.
    prefab.scene.emplace();
    prefab.scene->gravity = gravity;
    prefab._comment = tarvo::DynamicString("Exported from " + asset.GetPath().GetFilename() + " using Ordwin Studio");
    return prefab;
}

// The bot's links by name; of equal names the first counts.
using BotLinksByName = std::unordered_map<std::string, const robotics::BotLinkPrefab*>;

BotLinksByName LinksByName(const robotics::BotPrefab& bot) {
    BotLinksByName links;
    for (const robotics::BotLinkPrefab& link : bot.links) {
        links.emplace(std::string(link.name.c_str()), &link);
    }
    return links;
}

// The bot's link an exported link stands for, if any: link actors may carry their robot's name
// in front.
const robotics::BotLinkPrefab* BotLinkOf(const BotLinksByName& links, const std::string& exportedName) {
    auto found = links.find(exportedName);
    if (found == links.end()) {
        const size_t slash = exportedName.rfind('/');
        if (slash != std::string::npos) {
            found = links.find(exportedName.substr(slash + 1));
        }
    }
    return found != links.end() ? found->second : nullptr;
}

using tarvo::prefab::ArticulatedLinkPrefab;

// One kind of a link's model: its reference and placement in the prefab (a bot's link is one
// too), the folder the bot's own file goes to, and the texts of its failures.
struct LinkModelKind {
    std::string ArticulatedLinkPrefab::*reference;
    tarvo::NdArray<float, 3> ArticulatedLinkPrefab::*scale;
    tarvo::Quaternion ArticulatedLinkPrefab::*rotation;
    tarvo::NdArray<float, 3> ArticulatedLinkPrefab::*translation;
    const char* role;
    const char* ownCopyFailed;
    const char* noun;
    const char* exportedCopyFailed;
};

// A link without a collision model carries its mass on the small shape the engine's export
// wrote: it goes beside the prefab under the name the export gave it, as does a render model the
// export wrote.
constexpr LinkModelKind kLinkModelKinds[] = {
    {&ArticulatedLinkPrefab::renderModel, &ArticulatedLinkPrefab::renderModelScale,
     &ArticulatedLinkPrefab::renderModelRotation, &ArticulatedLinkPrefab::renderModelTranslation, "render",
     "Failed to copy render model into render.", "render model", "Failed to copy a render model beside the prefab."},
    {&ArticulatedLinkPrefab::shape, &ArticulatedLinkPrefab::shapeScale, &ArticulatedLinkPrefab::shapeRotation,
     &ArticulatedLinkPrefab::shapeTranslation, "collision", "Failed to copy physics shape into collision.", "shape",
     "Failed to copy a shape beside the prefab."},
};

// The link's model of the kind staged: the bot's own with its placement, else the file the
// engine's export wrote.
void StageLinkModel(PrefabExportStaging& staging, const std::filesystem::path& exportedFolder,
                    const robotics::BotLinkPrefab* link, const LinkModelKind& kind, ArticulatedLinkPrefab& exported,
                    tarvo::Error& error) {
    std::string& reference = exported.*kind.reference;
    if (link != nullptr && !(link->*kind.reference).empty()) {
        if (!CopyModel(staging, link->*kind.reference, kind.role, reference)) {
            TARVO_SET_ERROR(error, kind.ownCopyFailed);
            return;
        }
        exported.*kind.scale = link->*kind.scale;
        exported.*kind.rotation = link->*kind.rotation;
        exported.*kind.translation = link->*kind.translation;
    } else if (!reference.empty() && !CopyExportedFile(staging, exportedFolder, reference)) {
        TARVO_SET_ERROR(error, tarvo::KeepErrorText(std::string("Failed to copy the ") + kind.noun + " of link '" +
                                                        exported.name + "' (" + reference + ") beside the prefab.",
                                                    kind.exportedCopyFailed));
    }
}

// Every link's models staged, the prefab's references pointing at the staged copies.
void StageLinkModels(tarvo::prefab::ScenePrefab& prefab, const robotics::BotPrefab& bot, PrefabExportStaging& staging,
                     const std::filesystem::path& exportedFolder, tarvo::Error& error) {
    const BotLinksByName links = LinksByName(bot);
    for (tarvo::prefab::ArticulatedActorPrefab& actor : prefab.actors.articulated) {
        for (ArticulatedLinkPrefab& exported : actor.links) {
            const robotics::BotLinkPrefab* link = BotLinkOf(links, exported.name);
            for (const LinkModelKind& kind : kLinkModelKinds) {
                StageLinkModel(staging, exportedFolder, link, kind, exported, error);
                if (!error.IsOK()) {
                    return;
                }
            }
        }
    }
}

// One pose controller with the gains per articulated actor of the prefab.
void AddPoseControllers(const robotics::ControllerTarvoArticulatedPoseParams& gains,
                        tarvo::prefab::ScenePrefab& prefab) {
    for (const tarvo::prefab::ArticulatedActorPrefab& actor : prefab.actors.articulated) {
        tarvo::prefab::PoseControllerPrefab controller;
        controller.articulatedActor = tarvo::DynamicString(actor.name.c_str());
        controller.linkPosTracking = gains.linkPosTracking;
        controller.linkRotTracking = gains.linkRotTracking;
        controller.jointTracking = gains.jointTracking;
        prefab.controllers.push_back(std::move(controller));
    }
}

// A prefab opens against the ".ordwin_root" above it and warns where there is none: an export
// outside every asset tree brings its own, empty as the studio writes it. Whether it staged one.
bool StageRootMarker(PrefabExportStaging& staging, const std::filesystem::path& root, tarvo::Error& error) {
    if (!robotics::FindRootMarker(root).empty()) {
        return false;
    }
    tarvo::WriteFile(staging.FilesFolder() / robotics::kRootMarkerName, {}, error);
    if (error.IsOK()) {
        staging.Add(robotics::kRootMarkerName);
    }
    return error.IsOK();
}

// Checked, staged, then moved into place: a refused export leaves the folder as it was.
void WriteStagedPrefab(const tarvo::prefab::ScenePrefab& prefab, PrefabExportStaging& staging,
                       const std::filesystem::path& root, const std::string& name, tarvo::Error& error) {
    const std::string prefabName = name + ".tarvo_prefab";
    CheckEveryNamedFile(prefab, staging, root, root / prefabName, error);
    tarvo::prefab::SaveExportToJsonFile(prefab, (staging.FilesFolder() / prefabName).string(), error);
    if (!error.IsOK()) {
        return;
    }
    staging.Add(prefabName);
    const bool marked = StageRootMarker(staging, root, error);
    staging.Commit(error);
    if (!error.IsOK()) {
        return;
    }
    // What the prefab holds beyond the robot: a user who left Pose Control off learns here that
    // the prefab plays limp, not from a later "No pose controller.".
    const std::string controller = prefab.controllers.empty()
                                       ? "; no pose controller (Pose Control was off): the robot plays limp"
                                       : "; with its pose controller";
    const std::string marker = marked ? "; " + std::string(robotics::kRootMarkerName) + " written beside it" : "";
    TARVO_LOG_INFO("Exported prefab %s%s%s", (root / prefabName).string().c_str(), controller.c_str(), marker.c_str());
}

} // namespace

void ExportTarvoPrefab(OrdwinStudio& studio, BotAsset& asset, const std::string& folder, tarvo::Error& error,
                       const PrefabPoseControl& poseControl, const std::optional<tarvo::NdArray<float, 3>>& gravity) {
    if (!error.IsOK()) {
        return;
    }
    if (studio.GetContext() == nullptr || studio.GetRoboticsContext() == nullptr) {
        TARVO_SET_ERROR(error, "The studio has no engine to export with.");
        return;
    }
    // Removed with everything in it whatever the outcome.
    const tarvo::TempDirCleanup temporary = tarvo::CreateTempDirectory("ExportTarvoPrefab", error);
    if (!error.IsOK()) {
        return;
    }
    const std::optional<robotics::ControllerTarvoArticulatedPoseParams> gains =
        ExportBotScene(studio, asset, temporary.GetPath(), poseControl, error);
    if (!error.IsOK()) {
        return;
    }
    const std::filesystem::path exportedFolder = temporary.GetPath() / asset.GetName();
    tarvo::prefab::ScenePrefab prefab = LoadExportedPrefab(
        studio, asset, exportedFolder, gravity.value_or(studio.GetSettings().physics.scene.gravity), error);
    if (!error.IsOK()) {
        return;
    }
    const std::filesystem::path root(folder);
    PrefabExportStaging staging;
    staging.Open(root, asset.GetName(), error);
    if (!error.IsOK()) {
        return;
    }
    StageLinkModels(prefab, asset.GetBotPrefab(), staging, exportedFolder, error);
    if (!error.IsOK()) {
        return;
    }
    if (gains) {
        AddPoseControllers(*gains, prefab);
    }
    WriteStagedPrefab(prefab, staging, root, asset.GetName(), error);
}

// ---- the menu

void BotEditor::ShowMainMenuItems() {
    if (!ImGui::BeginMenu("Bot")) {
        return;
    }
    FileDialog& dialog = _studio->GetFileDialog();
    // The dialogs answer in a later frame, when the tab may be gone: their callbacks find the bot
    // again by its file.
    OrdwinStudio* studio = _studio;
    const tarvo::Path botPath = _botAsset->GetPath();
    if (ImGui::MenuItem("Archive")) {
        dialog.OpenFile("Archive Bot", {"*.ordwin_bot_archive"}, "Ordwin Bot Archive (*.ordwin_bot_archive)", true,
                        GetDefaultArchivePath(), [botPath](const tarvo::Path& path) {
                            if (!path.IsEmpty()) {
                                tarvo::ScopedError error(tarvo::LogChannel::Error);
                                ArchiveBotFile(botPath, path, error.error);
                            }
                        });
    }
    if (ImGui::MenuItem("Export Prefab")) {
        // The pose control as ticked when the export was chosen, and the gravity this editor's
        // Physics Settings give its runs; a typed folder that does not exist yet is the export's
        // to make.
        const PrefabPoseControl poseControl{_control.IsPoseControlEnabled(), _control.GetBandwidthHz(),
                                            _control.GetTargets()};
        const tarvo::NdArray<float, 3> gravity = _liveScene.GetPhysicsSettings().scene.gravity;
        dialog.OpenFolder("Export Prefab \xe2\x80\x94 Select Output Directory", tarvo::Path(),
                          [studio, botPath, poseControl, gravity](const tarvo::Path& folder) {
                              BotAsset* asset = FindBotAsset(*studio, botPath);
                              if (!folder.IsEmpty() && asset != nullptr) {
                                  tarvo::ScopedError error(tarvo::LogChannel::Error);
                                  ExportTarvoPrefab(*studio, *asset, folder.ToString(), error.error, poseControl,
                                                    gravity);
                              }
                          },
                          /*acceptsNewFolder=*/true);
    }
    if (ImGui::MenuItem("Export URDF")) {
        std::weak_ptr<UrdfExportRequest> request = _urdfExport;
        dialog.OpenFile("Export URDF", {"*.urdf"}, "URDF (*.urdf)", true, GetDefaultUrdfPath(),
                        [request](const tarvo::Path& path) {
                            const std::shared_ptr<UrdfExportRequest> waiting = request.lock();
                            if (!path.IsEmpty() && waiting != nullptr) {
                                waiting->urdf = path;
                                waiting->pending = true;
                                waiting->openRequested = true;
                            }
                        });
    }
    MenuSeparator();
    if (ImGui::MenuItem("Batch Rename Links & Joints...")) {
        OpenBatchRenameLinksJointsModal();
    }
    if (ImGui::MenuItem("Bake Mass & Inertial Properties")) {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        BakeMassProperties(error.error);
    }
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("Converts applicable link inertias from a mass or density parameterization to a mass+CoM+MoI "
                          "parameterization assuming uniform density of the body mesh.");
    }
    MenuSeparator();
    const bool modBot = _botAsset->GetBotFileType() == 1;
    if (ImGui::MenuItem(modBot ? "Copy BotPrefab (Flattened)" : "Copy BotPrefab")) {
        ImGui::SetClipboardText(GetBotPrefabText(false).c_str());
    }
    if (ImGui::MenuItem("Copy ModBotPrefab", nullptr, false, modBot)) {
        ImGui::SetClipboardText(GetBotPrefabText(true).c_str());
    }
    ImGui::EndMenu();
}

tarvo::Path BotEditor::GetDefaultArchivePath() const {
    tarvo::Path proposed = _botAsset->GetPath();
    proposed.ReplaceExtension(".ordwin_bot_archive");
    return proposed;
}

tarvo::Path BotEditor::GetDefaultUrdfPath() const {
    // A name no file has: the URDF a bot was imported from lies beside it under its name, and one
    // Replace would turn it into the export.
    const tarvo::Path folder = _botAsset->GetPath().GetParentPath();
    return folder / (MakeUniqueFileName(_botAsset->GetName(), folder, ".urdf") + ".urdf");
}

void BotEditor::RequestUrdfExport(const tarvo::Path& urdf) {
    _urdfExport->urdf = urdf;
    _urdfExport->pending = true;
    _urdfExport->openRequested = true;
}

std::vector<tarvo::Path> BotEditor::GetUrdfExportReplacedFiles() const {
    if (!_urdfExport->pending) {
        return {};
    }
    return FilesReplacedBy(PlanUrdfExport(_botAsset->GetBotPrefab(), _urdfExport->urdf, _urdfExport->keepEngineModels));
}

void BotEditor::ExportUrdfNow(tarvo::Error& error) {
    if (!_urdfExport->pending) {
        return;
    }
    _urdfExport->pending = false;
    // A mod bot's bot prefab is the one its modifications build.
    WriteUrdfExport(PlanUrdfExport(_botAsset->GetBotPrefab(), _urdfExport->urdf, _urdfExport->keepEngineModels), error);
    if (AssetBrowser* browser = _studio->GetAssetBrowser()) {
        browser->RequestRescan();
    }
}

void BotEditor::CancelUrdfExport() {
    _urdfExport->pending = false;
}

void BotEditor::ShowUrdfExportModal() {
    constexpr const char* kTitle = "Export URDF Files";
    if (_urdfExport->openRequested) {
        ImGui::OpenPopup(kTitle);
        _urdfExport->openRequested = false;
        const std::vector<tarvo::Path> replaced = GetUrdfExportReplacedFiles();
        std::string list;
        for (const tarvo::Path& file : replaced) {
            list += (list.empty() ? "" : ", ") + file.ToString();
        }
        if (!replaced.empty()) {
            TARVO_LOG_INFO("Export URDF: %d file(s) exist and will be replaced once confirmed: %s",
                           static_cast<int>(replaced.size()), list.c_str());
        }
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    if (!ImGui::BeginPopupModal(kTitle, nullptr, flags)) {
        return;
    }
    ImGui::TextUnformatted(_urdfExport->urdf.ToString().c_str());
    ImGui::TextDisabled("Meshes are written as OBJ (render) and STL (collision) files in \"meshes\" beside it.");
    ImGui::Checkbox("Keep engine collision models (.tarvo.h5)", &_urdfExport->keepEngineModels);
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("Other URDF readers cannot open engine models; unticked, they are written as STL files.");
    }
    const std::vector<tarvo::Path> replaced = GetUrdfExportReplacedFiles();
    if (!replaced.empty()) {
        ImGui::Spacing();
        ImGui::TextColored(ImVec4(0.95f, 0.85f, 0.45f, 1.0f), "These files exist and will be replaced:");
        for (const tarvo::Path& file : replaced) {
            ImGui::BulletText("%s", file.ToString().c_str());
        }
    }
    ImGui::Separator();
    // Enter answers as the first button does, Escape as Cancel.
    const bool focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    if (ImGui::Button(replaced.empty() ? "Export" : "Replace", ImVec2(120.0f, 0.0f)) ||
        (focused && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false))) {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        ExportUrdfNow(error.error);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel", ImVec2(120.0f, 0.0f)) ||
        (focused && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))) {
        CancelUrdfExport();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void BotEditor::ArchiveBotTo(const tarvo::Path& archive, tarvo::Error& error) {
    ArchiveBotFile(_botAsset->GetPath(), archive, error);
}

void BotEditor::BakeMassProperties(tarvo::Error& error) {
    if (!error.IsOK() || IsReadOnly()) {
        return;
    }
    robotics::FileBotLoader files;
    robotics::IBotLoader& loader = _studio->GetBotLoader() != nullptr ? *_studio->GetBotLoader() : files;
    if (_botAsset->GetBotFileType() == 1) {
        robotics::BakeMassProperties(_botAsset->GetModBotPrefab(), _studio->GetContext(), loader, error);
    } else {
        robotics::BakeMassProperties(_botAsset->GetBotPrefab(), _studio->GetContext(), loader, error);
    }
    if (!error.IsOK()) {
        return;
    }
    RecomputeModBuildStatus();
    _botAsset->SetDirty(true);
    _botAsset->RequestThumbnailRefresh();
    RestageBot();
    _undoHistory.Commit();
}

std::string BotEditor::GetBotPrefabText(bool modBotRecord) {
    // A mod bot's built bot must be current.
    RecomputeModBuildStatus();
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    if (modBotRecord) {
        return robotics::WriteToJsonString(_botAsset->GetModBotPrefab(), error.error);
    }
    return robotics::WriteToJsonString(_botAsset->GetBotPrefab(), error.error);
}

// ---- batch renaming

void BotEditor::OpenBatchRenameLinksJointsModal() {
    _batchRename = BatchRenameState{};
    SnapshotBatchRenameNames();
    _batchRename.openRequested = true;
}

void BotEditor::SnapshotBatchRenameNames() {
    _batchRename.linkNames.clear();
    _batchRename.jointNames.clear();
    if (_botAsset->GetBotFileType() != 1) {
        const robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
        for (const robotics::BotLinkPrefab& link : bot.links) {
            _batchRename.linkNames.emplace_back(link.name.c_str());
        }
        for (const robotics::BotJointPrefab& joint : bot.joints) {
            _batchRename.jointNames.emplace_back(joint.name);
        }
        return;
    }
    for (const robotics::BotModification& modification : _botAsset->GetModBotPrefab().modifications) {
        if (const auto* attach = std::get_if<robotics::AttachBot>(&modification)) {
            _batchRename.jointNames.emplace_back(attach->joint.name);
        } else if (const auto* link = std::get_if<robotics::AttachLink>(&modification)) {
            _batchRename.linkNames.emplace_back(link->link.name.c_str());
            _batchRename.jointNames.emplace_back(link->joint.name);
        } else if (const auto* replace = std::get_if<robotics::ReplaceLink>(&modification)) {
            _batchRename.linkNames.emplace_back(replace->link.name.c_str());
        }
    }
}

size_t BotEditor::ComputeBatchRenamePreview(const std::vector<std::string>& names, const BatchRenameOptions& options,
                                            std::vector<std::string>& newNames, std::vector<bool>& conflicts) {
    newNames.clear();
    conflicts.assign(names.size(), false);
    size_t changed = 0;
    for (const std::string& name : names) {
        newNames.push_back(ordwin::studio::ApplyBatchRename(name, options));
        changed += newNames.back() != name ? 1 : 0;
    }
    // Unchanged names take part: renaming onto a name that stays is a conflict too.
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < newNames.size(); ++i) {
        if (newNames[i].empty()) {
            conflicts[i] = true;
            continue;
        }
        const auto [at, inserted] = first.emplace(newNames[i], i);
        if (!inserted) {
            conflicts[at->second] = true;
            conflicts[i] = true;
        }
    }
    return changed;
}

namespace {

template <typename Text> void RenameIfMapped(Text& name, const std::unordered_map<std::string, std::string>& map) {
    const auto found = map.find(std::string(name.c_str()));
    if (found != map.end()) {
        name = Text(found->second.c_str());
    }
}

} // namespace

void BotEditor::ApplyBatchRename(bool links) {
    if (IsReadOnly()) {
        return;
    }
    const std::vector<std::string>& names = links ? _batchRename.linkNames : _batchRename.jointNames;
    std::vector<std::string> newNames;
    std::vector<bool> conflicts;
    ComputeBatchRenamePreview(names, _batchRename.options, newNames, conflicts);
    for (const bool conflict : conflicts) {
        if (conflict) {
            return;
        }
    }
    std::unordered_map<std::string, std::string> map;
    for (size_t i = 0; i < names.size(); ++i) {
        if (newNames[i] != names[i]) {
            map[names[i]] = newNames[i];
        }
    }
    if (map.empty()) {
        return;
    }
    if (_botAsset->GetBotFileType() != 1) {
        robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
        if (links) {
            for (robotics::BotLinkPrefab& link : bot.links) {
                RenameIfMapped(link.name, map);
            }
            for (robotics::BotContactOverride& entry : bot.contactOverrides) {
                RenameIfMapped(entry.linkA, map);
                RenameIfMapped(entry.linkB, map);
            }
        } else {
            for (robotics::BotJointPrefab& joint : bot.joints) {
                RenameIfMapped(joint.name, map);
            }
        }
    } else {
        for (robotics::BotModification& modification : _botAsset->GetModBotPrefab().modifications) {
            if (auto* attach = std::get_if<robotics::AttachBot>(&modification)) {
                if (links) {
                    RenameIfMapped(attach->parentLinkName, map);
                } else {
                    RenameIfMapped(attach->joint.name, map);
                }
            } else if (auto* link = std::get_if<robotics::AttachLink>(&modification)) {
                if (links) {
                    RenameIfMapped(link->link.name, map);
                    RenameIfMapped(link->parentLinkName, map);
                } else {
                    RenameIfMapped(link->joint.name, map);
                }
            } else if (auto* replace = std::get_if<robotics::ReplaceLink>(&modification)) {
                if (links) {
                    RenameIfMapped(replace->link.name, map);
                    RenameIfMapped(replace->linkToReplace, map);
                }
            } else if (auto* withBot = std::get_if<robotics::ReplaceLinkWithBot>(&modification)) {
                if (links) {
                    RenameIfMapped(withBot->linkToReplace, map);
                }
            }
        }
    }
    RecomputeModBuildStatus();
    _botAsset->SetDirty(true);
    _botAsset->RequestThumbnailRefresh();
    RestageBot();
    _undoHistory.Commit();
    SnapshotBatchRenameNames();
}

void BotEditor::ShowBatchRenameLinksJointsModal() {
    constexpr const char* kTitle = "Batch Rename Links & Joints";
    if (_batchRename.openRequested) {
        ImGui::OpenPopup(kTitle);
        _batchRename.openRequested = false;
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(800.0f, 0.0f), ImGuiCond_Appearing);
    bool open = true;
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    if (!ImGui::BeginPopupModal(kTitle, &open, flags)) {
        return;
    }
    const std::vector<std::string>* visible = nullptr;
    bool linksVisible = false;
    const auto showTab = [this](const std::vector<std::string>& names) {
        size_t longest = 0;
        for (const std::string& name : names) {
            longest = std::max(longest, name.size());
        }
        ShowBatchRenameOptions(_batchRename.options, static_cast<int>(longest));
        ImGui::Spacing();
        if (names.empty()) {
            ImGui::TextDisabled("No renameable names.");
            return;
        }
        std::vector<std::string> newNames;
        std::vector<bool> conflicts;
        ComputeBatchRenamePreview(names, _batchRename.options, newNames, conflicts);
        ShowBatchRenamePreview(names, newNames, conflicts, 300.0f);
    };
    if (ImGui::BeginTabBar("##BatchRenameTabs")) {
        if (ImGui::BeginTabItem("Links")) {
            showTab(_batchRename.linkNames);
            visible = &_batchRename.linkNames;
            linksVisible = true;
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Joints")) {
            showTab(_batchRename.jointNames);
            visible = &_batchRename.jointNames;
            linksVisible = false;
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    bool canApply = false;
    if (visible != nullptr) {
        std::vector<std::string> newNames;
        std::vector<bool> conflicts;
        const size_t changed = ComputeBatchRenamePreview(*visible, _batchRename.options, newNames, conflicts);
        canApply = changed > 0 && std::find(conflicts.begin(), conflicts.end(), true) == conflicts.end();
    }
    ImGui::Separator();
    ImGui::BeginDisabled(!canApply);
    if (ImGui::Button("Apply", ImVec2(120.0f, 0.0f))) {
        ApplyBatchRename(linksVisible);
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("Close", ImVec2(120.0f, 0.0f))) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// ---- the contact estimation's ends

void BotEditor::StopContactEstimation() {
    if (!_contactEstimator.running) {
        return;
    }
    _contactEstimator.cancelRequested = true;
    BotContactEstimator::Result result = _contactEstimator.TakeResult();
    robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
    if (!result.startingPose.empty() && result.startingPose.size() == bot.defaultPose.size()) {
        bot.defaultPose = std::move(result.startingPose);
        RecomputeModBuildStatus();
        RestageBot();
    }
}

bool BotEditor::SaveAsset() {
    // No sampled pose is saved as the default.
    StopContactEstimation();
    return AssetEditor::SaveAsset();
}

} // namespace ordwin::studio
