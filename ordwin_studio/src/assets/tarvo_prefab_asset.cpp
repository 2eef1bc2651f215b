/*
 * Loads a prefab document, turns its file references into full paths in memory, and turns them
 * back into portable ones when saving. Load resolves the fields, asks the manager to load each
 * referenced file, and registers the asset as a referencer. While loaded, references are listed
 * and repointed by full path. Save works on a copy, makes its references relative to the document
 * or the asset root, and writes text laid out like the file on disk. Load, Save and the reference
 * functions all go through ForEachReferenceField, so a new kind of reference has to be added there
 * to be seen by them.
 */
#include "assets/tarvo_prefab_asset.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "assets/asset_manager.h"
#include "assets/json_layout.h"
#include "editors/tarvo_prefab_editor.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/scene_stage.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_prefab.h"

namespace ordwin::studio {

namespace {

// Calls fn with every non-empty reference field of the document itself (not of its nested
// documents), always in one order: rigid actors' shape then render model, soft actors' shape (a soft
// actor's render model and flow are not references), articulated links' shape then render model and
// the skin's two, then the nested prefab paths. Soft-skinned actors hold no references here.
template <typename Prefab, typename Fn>
void ForEachReferenceField(Prefab& prefab, Fn&& fn) {
    // Generic because the walk serves const and mutable prefabs alike. The empty test lives here,
    // so no callback has to deal with an unset reference.
    const auto visit = [&](auto& field) {
        if (!field.empty()) {
            fn(field);
        }
    };
    for (auto& rigid : prefab.actors.rigid) {
        visit(rigid.shape);
        visit(rigid.renderModel);
    }
    for (auto& soft : prefab.actors.soft) {
        visit(soft.shape);
    }
    for (auto& articulated : prefab.actors.articulated) {
        for (auto& link : articulated.links) {
            visit(link.shape);
            visit(link.renderModel);
        }
        // The skin is optional and must be tested before its two fields are reached.
        if (articulated.skin) {
            visit(articulated.skin->shape);
            visit(articulated.skin->renderModel);
        }
    }
    for (auto& reference : prefab.prefabs) {
        visit(reference.path);
    }
}

// Copies through iterators, so it serves the engine's DynamicString and std::string alike;
// AssignText is its counterpart for writing back.
template <typename Text>
std::string ToStdString(const Text& text) {
    return std::string(text.begin(), text.end());
}

template <typename Text>
void AssignText(Text& field, const std::string& text) {
    field.assign(text.begin(), text.end());
}

} // namespace

// An empty result is not a failure: Load carries on with it, and RelativizeReferencePath then
// skips its root-relative form.
std::string FindAssetRoot(const tarvo::Path& path) {
    if (const std::optional<std::filesystem::path> root = ordwin::robotics::FindBotsRoot(path.AsFilesystemPath())) {
        return root->string();
    }
    TARVO_LOG_WARNING("No .ordwin_root above '%s'; its root-relative asset references will not resolve. Add a "
                      ".ordwin_root at the root of that asset tree.",
                      path.ToString().c_str());
    return {};
}

bool IsAbsoluteReferencePath(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    // Tests the text and not the platform's path rules, so "C:/a.obj", "C:\a.obj" and
    // "\\server\a.obj" count as absolute on any system. ":/" is looked for anywhere in the text,
    // which also takes in forms with a scheme in front. "./a.obj" and "bots/a.obj" are relative.
    return text.front() == '/' || text.front() == '~' || text.find(":/") != std::string_view::npos ||
           text.find(":\\") != std::string_view::npos || text.starts_with("\\\\");
}

// Both sides are made canonical first, so symbolic links and ".." do not hide a shared root;
// weakly_canonical also accepts a path whose last parts do not exist. "/assets/bots/arm.obj" under
// "/assets" gives "bots/arm.obj", while "/other/a.obj" gives "../other/a.obj", which the caller
// has to reject. Empty when either path cannot be resolved.
std::string MakeRootRelativePath(const std::string& path, const std::string& rootFolder) {
    std::error_code error;
    const std::filesystem::path canonicalPath = std::filesystem::weakly_canonical(path, error);
    if (error) {
        return {};
    }
    const std::filesystem::path canonicalRoot = std::filesystem::weakly_canonical(rootFolder, error);
    if (error) {
        return {};
    }
    return canonicalPath.lexically_relative(canonicalRoot).string();
}

// Tries the document's own folder first, then the asset root, and leaves the reference absolute
// when neither gives a usable form. A reference that is already relative is not touched.
void RelativizeReferencePath(const std::string& rootFolder, const tarvo::prefab::ScenePrefab& prefab,
                             std::string& reference) {
    if (reference.empty() || !IsAbsoluteReferencePath(reference)) {
        return;
    }
    if (prefab.filePath && !prefab.filePath->empty()) {
        const std::filesystem::path folder = std::filesystem::path(ToStdString(*prefab.filePath)).parent_path();
        // Purely textual, without a look at the disk. For a document in "/assets/bots", the
        // reference "/assets/shapes/box.obj" becomes "../shapes/box.obj" and is stored as
        // "./../shapes/box.obj"; the leading "./" sets it apart from a root-relative path. The
        // result is empty when the two paths share no root, such as different drives.
        const std::string relative = std::filesystem::path(reference).lexically_relative(folder).string();
        if (!relative.empty()) {
            reference = "./" + relative;
            return;
        }
    }
    if (rootFolder.empty()) {
        return;
    }
    const std::string relative = MakeRootRelativePath(reference, rootFolder);
    if (relative.empty() || IsAbsoluteReferencePath(relative)) {
        return;
    }
    // A path that climbs out of the root is no root-relative reference. Comparing whole elements
    // lets a file named "..a.obj" pass, which a search for ".." in the text would refuse.
    for (const std::filesystem::path& element : std::filesystem::path(relative)) {
        if (element == "..") {
            return;
        }
    }
    reference = relative;
}

TarvoPrefabAsset::TarvoPrefabAsset(std::string name, const tarvo::Path& path, AssetManager* manager)
    : Asset(std::move(name), path, AssetKind::TarvoPrefab, manager) {}

TarvoPrefabAsset::~TarvoPrefabAsset() = default;

std::unique_ptr<AssetEditor> TarvoPrefabAsset::CreateEditor(OrdwinStudio& studio) {
    return std::make_unique<TarvoPrefabEditor>(&studio, this);
}

std::unique_ptr<TarvoPrefabAsset> TarvoPrefabAsset::Load(std::string name, const tarvo::Path& path,
                                                         AssetManager* manager) {
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    const std::string pathText = path.ToString();
    tarvo::prefab::ScenePrefab prefab = tarvo::prefab::ShallowLoadFromFile(pathText, error);
    if (!error.error.IsOK()) {
        TARVO_LOG_ERROR("Failed to load TarvoPrefabAsset: %s", pathText.c_str());
        return nullptr;
    }
    std::string rootFolder = FindAssetRoot(path);
    // The root is found first because nested paths may be relative to it. A nested document that
    // fails to load fails the whole asset, unlike the referenced assets further down.
    tarvo::prefab::LoadNestedPrefabs(prefab, rootFolder, error);
    if (!error.error.IsOK()) {
        TARVO_LOG_ERROR("Failed to load nested prefabs for TarvoPrefabAsset: %s", pathText.c_str());
        return nullptr;
    }

    const std::string source = prefab.filePath ? ToStdString(*prefab.filePath) : std::string();
    // From here on the fields hold full paths. The manager calls below, ForEachReferencedAsset and
    // RepointAssetReferences depend on that, as they use the field's text directly as a path.
    ForEachReferenceField(prefab, [&](auto& field) {
        const tarvo::DynamicString full = tarvo::prefab::GetPrefabFullPath(ToStdString(field), rootFolder, source);
        AssignText(field, ToStdString(full));
    });

    // The referenced files become assets of their own; a failure there is the manager's to report
    // and leaves this document loaded.
    if (manager != nullptr) {
        // A mesh file loaded already as another kind (an OBJ that is a rigid's shape and its render
        // model) stays that asset: the engine reads the shape from the file itself.
        const auto loadShape = [&](const std::string& field) {
            const Asset* known = field.empty() ? nullptr : manager->FindAsset(tarvo::Path(field), true);
            // An unknown file is loaded as a model, and one known as a model goes through the same
            // call; any other kind is left alone.
            if (!field.empty() && (known == nullptr || known->GetKind() == AssetKind::TarvoModel)) {
                manager->LoadTarvoModelAsset(tarvo::Path(field));
            }
        };
        const auto loadRenderModel = [&](const std::string& field) {
            if (!field.empty()) {
                manager->LoadRenderModelAsset(tarvo::Path(field));
            }
        };
        for (const auto& rigid : prefab.actors.rigid) {
            // The render model comes first, so that for one file named in both fields loadShape
            // can find it already loaded as a render model and leave it.
            loadRenderModel(rigid.renderModel);
            loadShape(rigid.shape);
        }
        for (const auto& soft : prefab.actors.soft) {
            loadShape(soft.shape);
        }
        if (!prefab.actors.softSkinned.empty()) {
            TARVO_LOG_WARNING("TarvoPrefabAsset: softSkinned actors are not supported by the asset loader.");
        }
        for (const auto& articulated : prefab.actors.articulated) {
            for (const auto& link : articulated.links) {
                loadShape(link.shape);
                loadRenderModel(link.renderModel);
            }
            if (articulated.skin) {
                loadShape(articulated.skin->shape);
                loadRenderModel(articulated.skin->renderModel);
            }
        }
        for (const auto& reference : prefab.prefabs) {
            if (reference.path.empty()) {
                continue;
            }
            const std::filesystem::path referencePath(ToStdString(reference.path));
            // Nested references may name a bot instead of a prefab; the path alone decides which
            // loader gets it.
            if (ordwin::robotics::IsBotArchivePath(referencePath) || ordwin::robotics::IsBotPath(referencePath)) {
                manager->LoadBotAsset(tarvo::Path(referencePath));
            } else {
                manager->LoadTarvoPrefabAsset(tarvo::Path(referencePath));
            }
        }
    }

    std::unique_ptr<TarvoPrefabAsset> asset(new TarvoPrefabAsset(std::move(name), path, manager));
    asset->_prefab = std::move(prefab);
    asset->_rootFolder = std::move(rootFolder);
    if (manager != nullptr) {
        // Registered only after the document and its root are in place, so a walk over the
        // references finds them filled.
        manager->RegisterReferencer(asset.get());
    }
    return asset;
}

// Asked of the document on each call, so the name follows the document if its scene part comes or
// goes.
const char* TarvoPrefabAsset::GetKindName() const { return _prefab.scene ? "Scene Prefab" : "Prefab"; }

void TarvoPrefabAsset::StageThumbnail(tarvo_renderer::Scene& scene) {
    if (GetManager() == nullptr) {
        // The stage needs the studio, which is reached through the manager; without one the scene
        // stays as it was.
        return;
    }
    SceneStage stage(GetManager()->GetStudio(), "TarvoPrefabThumbnailStage");
    stage.SetScene(&scene);
    stage.StagePrefab(_prefab, _rootFolder, StageDisplayMode::RenderWithCollisionFallback);
}

bool TarvoPrefabAsset::Save() {
    if (IsReadOnly()) {
        TARVO_LOG_ERROR("Attempting to save read-only TarvoPrefabAsset");
        return false;
    }
    // The asset's own document keeps its resolved paths; only the written copy is made portable.
    tarvo::prefab::ScenePrefab copy = _prefab;
    ForEachReferenceField(copy, [&](auto& field) {
        std::string text = ToStdString(field);
        // Reads the copy's filePath, which is not among the visited fields, so changing references
        // during the walk does not alter the folder they are made relative to.
        RelativizeReferencePath(_rootFolder, copy, text);
        AssignText(field, text);
    });
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    if (copy.loadIssueCount > 0) {
        // Refused over the file it was read from, with the engine's reason.
        tarvo::prefab::SaveToJsonFile(copy, GetPath().ToString(), error);
        return error.error.IsOK();
    }
    // Laid out as the file on disk is, so that the file changes where the document did alone.
    const tarvo::DynamicString text = tarvo::prefab::SaveToJsonString(copy, error.error);
    std::string written(text.c_str(), text.size());
    const std::filesystem::path file = GetPath().AsFilesystemPath();
    std::error_code code;
    if (error.error.IsOK() && std::filesystem::is_regular_file(file, code)) {
        // A separate error, so that an unreadable earlier file costs only its layout: the plain
        // text is then written and the save is not reported as failed for it.
        tarvo::Error readError;
        const std::string earlier = tarvo::ReadFileString(file, readError);
        if (readError.IsOK()) {
            // The callback reads a candidate text and writes it again, which lets the layout be
            // checked by meaning instead of by spelling. It returns an empty string if either step
            // fails.
            written = KeepJsonLayout(earlier, written, [](const std::string& candidate) {
                tarvo::Error readBack;
                const tarvo::prefab::ScenePrefab read = tarvo::prefab::ShallowLoadFromJsonString(candidate, readBack);
                const tarvo::DynamicString again = tarvo::prefab::SaveToJsonString(read, readBack);
                return readBack.IsOK() ? std::string(again.c_str(), again.size()) : std::string();
            });
        }
    }
    tarvo::WriteFile(file, tarvo::Span<const char>(written.data(), written.size()), error.error);
    return error.error.IsOK();
}

void TarvoPrefabAsset::RewritePath(const tarvo::Path& from, const tarvo::Path& to,
                                   tarvo_renderer::ResourceManager& resources) {
    (void)from;
    (void)resources;
    // emplace replaces any earlier value and also gives a document without a filePath one to fill.
    // Save takes the base folder from it: after a move from "/assets/a" to "/assets/b", a
    // reference to "/assets/a/x.obj" is written as "./../a/x.obj".
    AssignText(_prefab.filePath.emplace(), to.ToString());
    // The new place may lie under another root or under none, so the old root cannot be kept.
    _rootFolder = FindAssetRoot(to);
    // The references are absolute and still name the same files; the next save writes them
    // relative to the new place.
    SetDirty(true);
}

void TarvoPrefabAsset::ForEachReferencedAsset(const std::function<void(const tarvo::Path&)>& fn) const {
    ForEachReferenceField(_prefab, [&](const auto& field) { fn(tarvo::Path(ToStdString(field))); });
}

bool TarvoPrefabAsset::RepointAssetReferences(const tarvo::Path& from, const tarvo::Path& to) {
    bool changed = false;
    const std::string target = to.ToString();
    ForEachReferenceField(_prefab, [&](auto& field) {
        // Letter case is ignored, so a field "/Assets/Box.obj" matches a move of
        // "/assets/box.obj". Every matching field is changed, for instance when several actors
        // share a shape.
        if (tarvo::Path(ToStdString(field)).AsLowercaseString() == from.AsLowercaseString()) {
            AssignText(field, target);
            changed = true;
        }
    });
    // Marked dirty only on a real change, so moving an unrelated file does not leave this document
    // waiting to be saved.
    if (changed) {
        SetDirty(true);
    }
    return changed;
}

} // namespace ordwin::studio
