/*
 * Keeps the loaded assets in one map keyed by path, beside two mirrored tables: the paths a
 * referencer uses, and the referencers that use a path. The typed loaders funnel into LoadTyped,
 * which looks in the map, builds through a factory and registers the result. Unloading consults
 * the tables to decide whether an asset may go and in what order, and ends in DestroyAsset.
 * Renames move the map entry first, then the references, then notify. An edit to one table needs
 * its counterpart in the other, and a referencer has to register before a resync has any effect.
 */
#include "assets/asset_manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "app/asset_editor.h"
#include "assets/bot_asset.h"
#include "assets/cad_model_asset.h"
#include "assets/render_model_asset.h"
#include "assets/tarvo_model_asset.h"
#include "assets/tarvo_prefab_asset.h"
#include "rendering/render_target.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio {

namespace {

// The folder the standard library reports as the system's temporary one (TMPDIR when set); empty
// when it cannot tell.
tarvo::Path TemporaryFolder() {
    // The error_code overload reports failure through the variable instead of throwing, so a
    // missing temporary folder does not abort the registration that asks for it.
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? tarvo::Path() : tarvo::Path(folder);
}

} // namespace

std::unique_ptr<AssetManager> AssetManager::Create(OrdwinStudio* studio) {
    TARVO_ASSERT(studio != nullptr);
    // Both are checked once here because later code dereferences them unchecked:
    // CreateThumbnailScene builds on the engine, and Resources() turns the resource manager
    // pointer into a reference.
    if (studio == nullptr || studio->GetEngine() == nullptr || studio->GetResourceManager() == nullptr) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<AssetManager> manager(new AssetManager(studio));
    manager->CreateThumbnailScene();
    return manager;
}

AssetManager::AssetManager(OrdwinStudio* studio) : _studio(studio) {}

// Defined here because the header only forward-declares the scene and render target classes, and
// unique_ptr needs the complete types to delete them.
AssetManager::~AssetManager() {
    // The thumbnail scene goes first, then the assets (no resource release, no unregistering: the
    // whole manager is going) and the retired thumbnails, then the two reference tables.
    _thumbnailScene.reset();
    _assets.clear();
    _retiredThumbnailTargets.clear();
    _referencers.clear();
    _referencedPaths.clear();
}

tarvo_renderer::ResourceManager& AssetManager::Resources() const { return *_studio->GetResourceManager(); }

// The factory receives the asset's stem as its name and may load further assets through this
// manager while it runs, so the map can change between the first lookup and the registration.
template <typename T, typename Factory>
T* AssetManager::LoadTyped(const tarvo::Path& path, AssetKind kind, const char* className, Factory&& factory) {
    if (Asset* loaded = FindAsset(path, true)) {
        // The kind is compared before the cast, so an asset of another kind is refused even if its
        // class happened to derive from T.
        T* typed = loaded->GetKind() == kind ? dynamic_cast<T*>(loaded) : nullptr;
        if (typed == nullptr) {
            TARVO_LOG_ERROR("Failed to cast previously loaded asset to %s: %s", className, path.ToString().c_str());
            return nullptr;
        }
        TARVO_LOG_VERBOSE("Asset is already loaded from path: %s", path.ToString().c_str());
        return typed;
    }
    std::unique_ptr<T> created = factory(GetAssetStem(path));
    if (created == nullptr) {
        TARVO_LOG_ERROR("Failed to load %s: %s", className, path.ToString().c_str());
        return nullptr;
    }
    std::unique_ptr<Asset> asset = std::move(created);
    Asset* registered = RegisterAsset(path, asset);
    // RegisterAsset moves the pointer out only when it stores the asset; a pointer still set here
    // means another asset holds the path.
    if (asset != nullptr) {
        // The path was taken meanwhile (by loads the factory made itself): the new asset goes.
        UnregisterReferencer(dynamic_cast<IAssetReferencer*>(asset.get()));
        asset.reset();
        T* typed = registered->GetKind() == kind ? dynamic_cast<T*>(registered) : nullptr;
        if (typed == nullptr) {
            TARVO_LOG_ERROR("Failed to cast previously loaded asset to %s: %s", className, path.ToString().c_str());
        }
        return typed;
    }
    // The static cast holds because the registered asset is the very object the factory built as a
    // T.
    return static_cast<T*>(registered);
}

// An asset already loaded is returned before the path's kind is looked at; for a new one the kind
// picks the typed loader, which repeats the lookup and does the registration.
Asset* AssetManager::LoadAsset(const tarvo::Path& path) {
    if (Asset* loaded = FindAsset(path, true)) {
        TARVO_LOG_VERBOSE("Asset is already loaded from path: %s", path.ToString().c_str());
        return loaded;
    }
    switch (GetAssetKind(path)) {
    case AssetKind::RenderModel:
        return LoadRenderModelAsset(path);
    case AssetKind::TarvoModel:
        return LoadTarvoModelAsset(path);
    case AssetKind::TarvoPrefab:
        return LoadTarvoPrefabAsset(path);
    case AssetKind::Bot:
        return LoadBotAsset(path);
    case AssetKind::CadModel:
        return LoadCadModelAsset(path);
    case AssetKind::BotScene:
    case AssetKind::Unknown:
        break;
    }
    TARVO_LOG_WARNING("Failed to load unsupported asset type: %s", path.ToString().c_str());
    return nullptr;
}

RenderModelAsset* AssetManager::LoadRenderModelAsset(const tarvo::Path& path) {
    return LoadTyped<RenderModelAsset>(path, AssetKind::RenderModel, "RenderModelAsset", [&](std::string name) {
        return RenderModelAsset::Create(std::move(name), path, this, &Resources());
    });
}

TarvoModelAsset* AssetManager::LoadTarvoModelAsset(const tarvo::Path& path) {
    return LoadTyped<TarvoModelAsset>(path, AssetKind::TarvoModel, "TarvoModelAsset", [&](std::string name) {
        return TarvoModelAsset::Create(std::move(name), path, this, &Resources());
    });
}

CadModelAsset* AssetManager::LoadCadModelAsset(const tarvo::Path& path) {
    return LoadTyped<CadModelAsset>(path, AssetKind::CadModel, "CadModelAsset", [&](std::string name) {
        return CadModelAsset::Create(std::move(name), path, this, &Resources());
    });
}

TarvoPrefabAsset* AssetManager::LoadTarvoPrefabAsset(const tarvo::Path& path) {
    return LoadTyped<TarvoPrefabAsset>(path, AssetKind::TarvoPrefab, "TarvoPrefabAsset", [&](std::string name) {
        return TarvoPrefabAsset::Load(std::move(name), path, this);
    });
}

BotAsset* AssetManager::LoadBotAsset(const tarvo::Path& path) {
    return LoadTyped<BotAsset>(path, AssetKind::Bot, "BotAsset",
                               [&](std::string name) { return BotAsset::Create(std::move(name), path, this); });
}

Asset* AssetManager::FindAsset(const tarvo::Path& path, bool quiet) const {
    const auto it = _assets.find(path);
    if (it != _assets.end()) {
        return it->second.get();
    }
    if (!quiet) {
        TARVO_LOG_ERROR("Asset not found: %s", path.ToString().c_str());
    }
    return nullptr;
}

Asset* AssetManager::RegisterAsset(const tarvo::Path& path, std::unique_ptr<Asset>& asset) {
    Asset* result = nullptr;
    if (const auto it = _assets.find(path); it != _assets.end()) {
        TARVO_LOG_WARNING("Asset already registered at path: %s", path.ToString().c_str());
        result = it->second.get();
    } else {
        // The raw pointer is taken before the move, which leaves the caller's unique_ptr null.
        result = asset.get();
        _assets.emplace(path, std::move(asset));
    }
    if (result != nullptr && path.IsDescendantOf(TemporaryFolder())) {
        result->SetReadOnly(true, "it lies in the system's temporary folder");
    }
    return result;
}

// Visits in key order. The callback must not unload the asset it is given: erasing that entry
// would invalidate the iterator this loop advances.
void AssetManager::ForEachAsset(const std::function<void(Asset*, const tarvo::Path&)>& visit) const {
    for (const auto& [path, asset] : _assets) {
        visit(asset.get(), path);
    }
}

std::vector<Asset*> AssetManager::GetAssetsOfKind(AssetKind kind) const {
    std::vector<Asset*> result;
    for (const auto& [path, asset] : _assets) {
        if (asset->GetKind() == kind) {
            result.push_back(asset.get());
        }
    }
    return result;
}

// Does not ask whether anything still uses the asset; UnloadAsset and UnloadWithDependants settle
// that beforehand. The asset's own references are withdrawn while the object is still alive, since
// the cast needs it, and its thumbnail moves to the retired list so that erasing the entry does
// not free it.
void AssetManager::DestroyAsset(const tarvo::Path& path) {
    const auto it = _assets.find(path);
    if (it == _assets.end()) {
        return;
    }
    it->second->UnloadResources(Resources());
    UnregisterReferencer(dynamic_cast<IAssetReferencer*>(it->second.get()));
    if (it->second->_thumbnailTarget != nullptr) {
        _retiredThumbnailTargets.push_back(std::move(it->second->_thumbnailTarget));
    }
    _assets.erase(it);
}

void AssetManager::BeginFrame() { _retiredThumbnailTargets.clear(); }

bool AssetManager::UnloadAsset(const tarvo::Path& path) {
    if (FindAsset(path, true) == nullptr) {
        return false;
    }
    // An entry exists only while at least one referencer uses the path, so its mere presence means
    // the asset is in use. Unlike UnloadAssets, this does not unload the users to make way.
    if (_referencers.count(path) != 0) {
        TARVO_LOG_WARNING("Attempted to unload asset that is still referenced in memory!");
        return false;
    }
    DestroyAsset(path);
    return true;
}

// Depth first: the users of the asset are destroyed before the asset itself, and an absent path
// counts as success. On failure the asset stays, but users unloaded before the failing one remain
// unloaded.
bool AssetManager::UnloadWithDependants(const tarvo::Path& path, std::set<tarvo::Path>& inProgress) {
    if (FindAsset(path, true) == nullptr) {
        return true;
    }
    // A path already on the way down is a cycle of assets using each other.
    if (!inProgress.insert(path).second) {
        return false;
    }
    // Paths are collected rather than pointers because unloading one user can take another with
    // it. If B and C use A, and C also uses B, unloading B destroys C first; C's own turn then
    // finds no asset and succeeds.
    std::vector<tarvo::Path> dependants;
    if (const auto it = _referencers.find(path); it != _referencers.end()) {
        const std::set<IAssetReferencer*> snapshot = it->second;
        for (IAssetReferencer* referencer : snapshot) {
            const auto* asset = dynamic_cast<const Asset*>(referencer);
            if (asset == nullptr) {
                // An open editor holds it.
                inProgress.erase(path);
                return false;
            }
            dependants.push_back(asset->GetPath());
        }
    }
    for (const tarvo::Path& dependant : dependants) {
        if (!UnloadWithDependants(dependant, inProgress)) {
            inProgress.erase(path);
            return false;
        }
    }
    inProgress.erase(path);
    DestroyAsset(path);
    return true;
}

bool AssetManager::UnloadAssets(const std::set<tarvo::Path>& paths) {
    // Each top-level call removes what it inserted, so the set is empty again before the next
    // path.
    std::set<tarvo::Path> inProgress;
    bool allGone = true;
    for (const tarvo::Path& path : paths) {
        if (!UnloadWithDependants(path, inProgress)) {
            TARVO_LOG_WARNING("Failed to unload asset still referenced in memory: %s", path.ToString().c_str());
            allGone = false;
        }
    }
    return allGone;
}

bool AssetManager::UnloadAllAssets() {
    // The keys are copied first because unloading erases entries from the map being read.
    std::set<tarvo::Path> paths;
    for (const auto& entry : _assets) {
        paths.insert(entry.first);
    }
    UnloadAssets(paths);
    return _assets.empty();
}

void AssetManager::RewriteAssetPath(const tarvo::Path& from, const tarvo::Path& to) {
    auto node = _assets.find(from);
    if (node == _assets.end()) {
        return;
    }
    if (_assets.count(to) != 0) {
        TARVO_LOG_ERROR("Cannot rewrite asset path: destination already occupied: %s -> %s", from.ToString().c_str(),
                        to.ToString().c_str());
        return;
    }
    // Extracting the node allows its key to change without copying or moving the asset, so
    // pointers to the asset stay valid. Until the insert below, a lookup of either path finds
    // nothing.
    auto entry = _assets.extract(node);
    Asset& asset = *entry.mapped();
    asset._path = to;
    asset._name = GetAssetStem(to);
    asset.RewritePath(from, to, Resources());
    entry.key() = to;
    _assets.insert(std::move(entry));
}

bool AssetManager::RefuseEqualKeys(const tarvo::Path& from, const tarvo::Path& to) {
    // One key for both: repointing would drop the referencer from the path's set while its own set
    // still names the path, and the two tables would no longer mirror each other.
    if (from == to) {
        // Example: "/m/Arm.glb" to "/m/arm.glb" ends here, since paths compare without regard to
        // letter case.
        TARVO_LOG_ERROR("Cannot rewrite asset path: destination already occupied: %s -> %s", from.ToString().c_str(),
                        to.ToString().c_str());
        return true;
    }
    return false;
}

void AssetManager::RewriteAssetPaths(const std::vector<PathRename>& renames) {
    std::vector<PathRename> accepted;
    for (const PathRename& rename : renames) {
        if (!RefuseEqualKeys(rename.from, rename.to)) {
            accepted.push_back(rename);
        }
    }
    for (const PathRename& rename : accepted) {
        RewriteAssetPath(rename.from, rename.to);
    }
    // References are repointed after all entries have moved, so a referencer asked to switch can
    // already find a moved asset under its new path.
    NotifyReferencersChanged(RepointReferencesForPaths(accepted));
}

void AssetManager::RenameAsset(const tarvo::Path& from, const tarvo::Path& to) { RewriteAssetPaths({{from, to}}); }

void AssetManager::RepointReferences(const tarvo::Path& from, const tarvo::Path& to) {
    if (RefuseEqualKeys(from, to)) {
        return;
    }
    Asset* asset = FindAsset(from, true);
    // Editors of the asset at the old path keep their reference. With no asset loaded there, the
    // filter lets every referencer through.
    const auto filter = [asset](IAssetReferencer* referencer) {
        const auto* editor = dynamic_cast<const AssetEditor*>(referencer);
        return editor == nullptr || asset == nullptr || !editor->IsEditingAsset(asset);
    };
    NotifyReferencersChanged(RepointReferencesFiltered(from, to, filter));
}

std::vector<IAssetReferencer*> AssetManager::RepointReferencesFiltered(
    const tarvo::Path& from, const tarvo::Path& to, const std::function<bool(IAssetReferencer*)>& filter) {
    std::vector<IAssetReferencer*> changed;
    if (from == to) {
        return changed;
    }
    const auto it = _referencers.find(from);
    if (it == _referencers.end()) {
        return changed;
    }
    // Iterates over a copy because RemoveFromReferencers shrinks the original set and drops it
    // once empty.
    const std::set<IAssetReferencer*> snapshot = it->second;
    for (IAssetReferencer* referencer : snapshot) {
        if (filter && !filter(referencer)) {
            continue;
        }
        // A referencer that returns false changed nothing, so its records stay as they are and it
        // is left out of the result.
        if (!referencer->RepointAssetReferences(from, to)) {
            continue;
        }
        // Both tables are updated by hand, without a resync. If the referencer used both paths,
        // they merge: {from, to} becomes {to}, and the count for the new path does not grow.
        std::set<tarvo::Path>& recorded = _referencedPaths[referencer];
        recorded.erase(from);
        recorded.insert(to);
        _referencers[to].insert(referencer);
        RemoveFromReferencers(from, referencer);
        changed.push_back(referencer);
    }
    return changed;
}

std::vector<IAssetReferencer*> AssetManager::RepointReferencesForPaths(const std::vector<PathRename>& renames) {
    // The set merges repeats, so a referencer touched by several renames is notified once.
    std::set<IAssetReferencer*> changed;
    for (const PathRename& rename : renames) {
        for (IAssetReferencer* referencer : RepointReferencesFiltered(rename.from, rename.to, nullptr)) {
            changed.insert(referencer);
        }
    }
    return {changed.begin(), changed.end()};
}

void AssetManager::NotifyReferencersChanged(const std::vector<IAssetReferencer*>& changed) {
    for (IAssetReferencer* referencer : changed) {
        if (auto* asset = dynamic_cast<Asset*>(referencer)) {
            asset->RequestThumbnailRefresh();
        }
    }
    _studio->OnReferencersChanged(changed);
}

void AssetManager::RemoveFromReferencers(const tarvo::Path& path, IAssetReferencer* referencer) {
    const auto it = _referencers.find(path);
    if (it == _referencers.end()) {
        return;
    }
    it->second.erase(referencer);
    // An empty set left behind would make UnloadAsset refuse a path nobody uses, because it tests
    // only for the entry.
    if (it->second.empty()) {
        _referencers.erase(it);
    }
}

void AssetManager::RegisterReferencer(IAssetReferencer* referencer) {
    if (referencer == nullptr) {
        return;
    }
    // Creates the empty record that ResyncReferencer requires. An existing record is kept, so
    // registering twice amounts to a resync.
    _referencedPaths.try_emplace(referencer);
    ResyncReferencer(referencer);
}

void AssetManager::ResyncReferencer(IAssetReferencer* referencer) {
    const auto it = _referencedPaths.find(referencer);
    if (referencer == nullptr || it == _referencedPaths.end()) {
        return;
    }
    // Applies only the difference between the old and new sets. With {a, b} recorded and {b, c}
    // reported, a loses this referencer, c gains it and b is untouched. A path reported twice
    // counts once.
    std::set<tarvo::Path> reported;
    referencer->ForEachReferencedAsset([&reported](const tarvo::Path& path) {
        if (!path.IsEmpty()) {
            reported.insert(path);
        }
    });
    // Paths compare by their lower-case texts, so a change of letter case alone changes nothing.
    std::set<tarvo::Path>& recorded = it->second;
    if (reported == recorded) {
        return;
    }
    for (const tarvo::Path& path : recorded) {
        if (reported.count(path) == 0) {
            RemoveFromReferencers(path, referencer);
        }
    }
    for (const tarvo::Path& path : reported) {
        if (recorded.count(path) == 0) {
            _referencers[path].insert(referencer);
        }
    }
    // Replaced last, because both loops compare against the old record.
    recorded = std::move(reported);
}

// Uses the pointer only as a key and never dereferences it; an unknown or already removed
// referencer is ignored.
void AssetManager::UnregisterReferencer(IAssetReferencer* referencer) {
    const auto it = _referencedPaths.find(referencer);
    if (referencer == nullptr || it == _referencedPaths.end()) {
        return;
    }
    for (const tarvo::Path& path : it->second) {
        RemoveFromReferencers(path, referencer);
    }
    _referencedPaths.erase(it);
}

// Counts distinct referencers, not uses: one that names the file twice adds one.
int AssetManager::GetReferenceCount(const tarvo::Path& path) const {
    const auto it = _referencers.find(path);
    return it != _referencers.end() ? static_cast<int>(it->second.size()) : 0;
}

std::vector<IAssetReferencer*> AssetManager::GetReferencers(const tarvo::Path& path) const {
    const auto it = _referencers.find(path);
    return it != _referencers.end() ? std::vector<IAssetReferencer*>(it->second.begin(), it->second.end())
                                    : std::vector<IAssetReferencer*>{};
}

std::vector<tarvo::Path> AssetManager::GetReferencedPaths(IAssetReferencer* referencer) const {
    const auto it = _referencedPaths.find(referencer);
    return it != _referencedPaths.end() ? std::vector<tarvo::Path>(it->second.begin(), it->second.end())
                                        : std::vector<tarvo::Path>{};
}

} // namespace ordwin::studio
