#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "assets/asset.h"
#include "tarvo_renderer/path.h"

namespace tarvo_renderer {
class ResourceManager;
class Scene;
} // namespace tarvo_renderer

namespace ordwin::studio {

class BotAsset;
class CadModelAsset;
class OrdwinStudio;
class RenderModelAsset;
class RenderTarget;
class Renderer;
class TarvoModelAsset;
class TarvoPrefabAsset;

// A move of one asset file: the path it had and the path it has now.
struct PathRename {
    tarvo::Path from;
    tarvo::Path to;
};

// Owns every loaded asset of the studio, at most one per path (letter case ignored): loads an asset
// of the file's kind or hands out the one loaded, finds, unloads only what nothing in memory uses,
// moves assets to new paths and keeps the table of which referencer uses which asset file. It also
// owns the scene that asset thumbnails are rendered in. UI thread only; no lock.
class AssetManager {
public:
    // studio not null (assertion "studio != nullptr"). Null when the studio has no rendering engine
    // to build the thumbnail scene on.
    static std::unique_ptr<AssetManager> Create(OrdwinStudio* studio);
    ~AssetManager();
    AssetManager(const AssetManager&) = delete;
    AssetManager& operator=(const AssetManager&) = delete;

    OrdwinStudio* GetStudio() const { return _studio; }

    // The loaded asset (whatever its kind), else a new one of the path's kind; null with the
    // Warning "Failed to load unsupported asset type: %s" for a kind without assets.
    Asset* LoadAsset(const tarvo::Path& path);
    // Typed loads: the loaded asset when it has the loader's kind (Verbose "Asset is already loaded
    // from path: %s"), null with the loader's cast message when another kind holds the path, else a
    // new asset, null with the loader's load message when it cannot be built.
    RenderModelAsset* LoadRenderModelAsset(const tarvo::Path& path);
    TarvoModelAsset* LoadTarvoModelAsset(const tarvo::Path& path);
    CadModelAsset* LoadCadModelAsset(const tarvo::Path& path);
    TarvoPrefabAsset* LoadTarvoPrefabAsset(const tarvo::Path& path);
    BotAsset* LoadBotAsset(const tarvo::Path& path);

    // Null when absent; logs "Asset not found: %s" at Error unless quiet.
    Asset* FindAsset(const tarvo::Path& path, bool quiet) const;
    // Takes the asset unless the path is taken (Warning "Asset already registered at path: %s"; the
    // argument keeps it). Either way the asset now under the path is returned, marked read-only when
    // the path lies inside the system's temporary folder.
    Asset* RegisterAsset(const tarvo::Path& path, std::unique_ptr<Asset>& asset);
    void ForEachAsset(const std::function<void(Asset*, const tarvo::Path&)>& visit) const;
    std::vector<Asset*> GetAssetsOfKind(AssetKind kind) const;

    // False when no asset is under the path, or (Warning) while a referencer uses it.
    bool UnloadAsset(const tarvo::Path& path);
    // Unloads each listed asset after every asset that uses it; a path that an open editor holds
    // (directly or through the assets using it), or that lies on a cycle, stays, with the Warning
    // "Failed to unload asset still referenced in memory: %s". True when every listed asset is gone.
    bool UnloadAssets(const std::set<tarvo::Path>& paths);
    // True when no asset is loaded afterwards.
    bool UnloadAllAssets();

    // Moves one asset entry (path, name, renderer resources); references are not touched. Refused
    // with the Error "Cannot rewrite asset path: destination already occupied: %s -> %s" when an
    // asset is under to, which includes the asset itself when only the letter case changes.
    void RewriteAssetPath(const tarvo::Path& from, const tarvo::Path& to);
    // Moves the assets, then the references to them, then tells the referencers that changed. A
    // pair whose two paths are one key is refused with the occupied-destination Error.
    void RewriteAssetPaths(const std::vector<PathRename>& renames);
    void RenameAsset(const tarvo::Path& from, const tarvo::Path& to);
    // Makes every referencer of from use to, except an editor of the asset loaded from from; no
    // asset moves. Equal keys are refused as above.
    void RepointReferences(const tarvo::Path& from, const tarvo::Path& to);
    // The steps the two above are built on; each returns the referencers that changed.
    std::vector<IAssetReferencer*> RepointReferencesFiltered(
        const tarvo::Path& from, const tarvo::Path& to, const std::function<bool(IAssetReferencer*)>& filter);
    std::vector<IAssetReferencer*> RepointReferencesForPaths(const std::vector<PathRename>& renames);
    // Asks the assets among them for a new thumbnail, then hands the list to the studio.
    void NotifyReferencersChanged(const std::vector<IAssetReferencer*>& changed);

    // Null is ignored by all three.
    void RegisterReferencer(IAssetReferencer* referencer);
    void ResyncReferencer(IAssetReferencer* referencer);
    void UnregisterReferencer(IAssetReferencer* referencer);
    int GetReferenceCount(const tarvo::Path& path) const;
    std::vector<IAssetReferencer*> GetReferencers(const tarvo::Path& path) const;
    std::vector<tarvo::Path> GetReferencedPaths(IAssetReferencer* referencer) const;

    // At most budget pending thumbnails, in key order, each into the asset's own 256 x 256 target.
    void RenderAssetThumbnails(Renderer& renderer, int budget);
    // Renders one asset into the target now, on a transparent background.
    void RenderAssetThumbnail(Asset* asset, RenderTarget* target, Renderer& renderer);
    // The manager's start of a frame, before any UI is drawn: frees the thumbnails of the assets
    // destroyed since the last frame began.
    void BeginFrame();
    // Thumbnails of destroyed assets that BeginFrame has yet to free.
    size_t GetRetiredThumbnailCount() const { return _retiredThumbnailTargets.size(); }
    tarvo_renderer::Scene* GetThumbnailScene() const { return _thumbnailScene.get(); }

private:
    explicit AssetManager(OrdwinStudio* studio);
    // The scene every thumbnail is rendered in, lit by the studio's default image-based light.
    void CreateThumbnailScene();
    tarvo_renderer::ResourceManager& Resources() const;
    // The typed loaders' common steps; cast checks the class of a loaded asset of the kind.
    template <typename T, typename Factory>
    T* LoadTyped(const tarvo::Path& path, AssetKind kind, const char* className, Factory&& factory);
    // The recursive step of UnloadAssets.
    bool UnloadWithDependants(const tarvo::Path& path, std::set<tarvo::Path>& inProgress);
    // Resources, referencer registration, then the asset itself.
    void DestroyAsset(const tarvo::Path& path);
    // Removes the referencer from the path's set, dropping the set when it becomes empty.
    void RemoveFromReferencers(const tarvo::Path& path, IAssetReferencer* referencer);
    // Logs the occupied-destination Error when the two paths are one key.
    static bool RefuseEqualKeys(const tarvo::Path& from, const tarvo::Path& to);

    OrdwinStudio* _studio = nullptr;
    std::map<IAssetReferencer*, std::set<tarvo::Path>> _referencedPaths;
    std::map<tarvo::Path, std::set<IAssetReferencer*>> _referencers;
    std::map<tarvo::Path, std::unique_ptr<Asset>> _assets;
    std::unique_ptr<tarvo_renderer::Scene> _thumbnailScene;
    // An asset can be destroyed after the frame's UI drew its thumbnail (a hot reload during an
    // editor's render, an unload from a menu): the UI's draw commands are built from the texture
    // after the frame's UI code, so it is freed only when the next frame begins.
    std::vector<std::unique_ptr<RenderTarget>> _retiredThumbnailTargets;
};

} // namespace ordwin::studio
