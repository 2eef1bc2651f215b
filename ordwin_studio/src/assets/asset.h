#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_renderer/path.h"

namespace filament {
class Texture;
}

namespace tarvo_renderer {
class ResourceManager;
class Scene;
} // namespace tarvo_renderer

namespace ordwin::studio {

class AssetEditor;
class AssetManager;
class OrdwinStudio;
class RenderTarget;

// The kinds of documents the studio opens. The value order is also the order of kind groups.
enum class AssetKind : int32_t {
    RenderModel = 0,
    TarvoModel = 1,
    TarvoPrefab = 2,
    Bot = 3,
    BotScene = 4,
    CadModel = 5,
    Unknown = 6,
};

// The identifier name written into files ("RenderModel", ...); any value above 5 is "Unknown".
std::string_view AssetKindToString(AssetKind kind);
// The kind whose identifier name is exactly the text (letter case matters); Unknown otherwise.
AssetKind AssetKindFromString(std::string_view text);
// What the user sees: "Render Model", "Collision Model", ...; "(Unknown)" above 5.
const char* GetAssetKindDisplayName(AssetKind kind);
// The kind's colour packed as the UI packs colours (red in the lowest byte, alpha in the highest).
uint32_t GetAssetKindColor(AssetKind kind);

// The kind of a file name by its suffix, letter case ignored (".glb" ... ".tarvo_prefab"); the
// bot-scene suffixes match nothing, so such files, like every unrecognised name, are Unknown.
AssetKind GetAssetKindFromFilename(std::string_view filename);
AssetKind GetAssetKind(const tarvo::Path& path);
// Where the file name's suffix stands in the suffix table (0 ".glb" is the most preferred); 16
// for a name that matches no row. Bot-scene rows are skipped as for the kind.
int GetAssetFileRank(std::string_view filename);
// The display name of an asset file: its stem less one trailing ".tarvo" (letter case ignored).
std::string GetAssetStem(const tarvo::Path& path);

// Something that uses asset files (an editor, a bot or prefab asset): it reports the files it
// uses now and follows a file that moved. The asset manager counts an asset as referenced while a
// registered referencer reports its path.
class IAssetReferencer {
public:
    virtual ~IAssetReferencer() = default;
    virtual const std::string& GetReferencerName() const = 0;
    // Calls fn once for each asset file used now; empty paths are ignored by the manager.
    virtual void ForEachReferencedAsset(const std::function<void(const tarvo::Path&)>& fn) const = 0;
    // Replaces every use of from by to; true when anything changed.
    virtual bool RepointAssetReferences(const tarvo::Path& from, const tarvo::Path& to) = 0;
};

// One document the studio holds in memory, owned by the asset manager (one per path) and used on
// the UI thread: its name, path and kind, the flags editors and the browser read, the off-screen
// target of its thumbnail, and the operations through which every kind is treated alike.
class Asset {
public:
    virtual ~Asset();
    Asset(const Asset&) = delete;
    Asset& operator=(const Asset&) = delete;

    virtual uint32_t GetKindColor() const { return GetAssetKindColor(_kind); }
    virtual const char* GetKindName() const { return GetAssetKindDisplayName(_kind); }
    virtual bool SupportsThumbnail() const { return false; }
    // Places the asset's visual content into the thumbnail scene, which takes what it is given.
    virtual void StageThumbnail(tarvo_renderer::Scene& scene) { (void)scene; }
    virtual bool CanSave() const { return false; }
    // True when written; the dirty flag is the caller's to clear.
    virtual bool Save() { return false; }
    // True when reloaded from the file.
    virtual bool Reload() { return false; }
    // The editor of this asset; null when its kind has none.
    virtual std::unique_ptr<AssetEditor> CreateEditor(OrdwinStudio& studio);
    // Draws kind-specific detail lines into the current UI window.
    virtual void ShowDetails() {}
    // Releases what the asset registered with the renderer's resource manager.
    virtual void UnloadResources(tarvo_renderer::ResourceManager& resources) { (void)resources; }
    // Moves what the asset registered under from to to.
    virtual void RewritePath(const tarvo::Path& from, const tarvo::Path& to, tarvo_renderer::ResourceManager& resources) {
        (void)from;
        (void)to;
        (void)resources;
    }
    virtual void RequestThumbnailRefresh() { _thumbnailDirty = true; }

    const std::string& GetName() const { return _name; }
    const tarvo::Path& GetPath() const { return _path; }
    AssetKind GetKind() const { return _kind; }
    AssetManager* GetManager() const { return _manager; }
    bool IsReadOnly() const { return _readOnly; }
    // The reason, when given, says why the asset cannot be saved ("it lies in ...").
    void SetReadOnly(bool readOnly, std::string reason = {}) {
        _readOnly = readOnly;
        _readOnlyReason = readOnly ? std::move(reason) : std::string();
    }
    // Why the asset is read-only, as a user reads it; a plain statement when no reason was given.
    std::string GetReadOnlyReason() const {
        return _readOnlyReason.empty() ? std::string("it is marked read-only") : _readOnlyReason;
    }
    bool IsDirty() const { return _dirty; }
    void SetDirty(bool dirty) { _dirty = dirty; }

    // The content changed (a reload, an edit): the thumbnail is rendered again.
    void InvalidateThumbnail() { _thumbnailDirty = true; }
    bool IsThumbnailDirty() const { return _thumbnailDirty; }
    bool HasThumbnail() const { return _hasThumbnail; }
    // The thumbnail's texture once one was rendered and while the kind draws thumbnails; else null.
    filament::Texture* GetThumbnailTexture() const;
    RenderTarget* GetThumbnailTarget() const { return _thumbnailTarget.get(); }

    // The manager's count of referencers of the asset's path, and the referencers themselves.
    int GetReferenceCount() const;
    std::vector<IAssetReferencer*> GetReferencers() const;

protected:
    // Only the kinds construct assets; the name is the asset stem of the path.
    Asset(std::string name, tarvo::Path path, AssetKind kind, AssetManager* manager);

private:
    friend class AssetManager; // moves the asset, keeps its thumbnail state

    AssetManager* _manager = nullptr;
    std::string _name;
    tarvo::Path _path;
    AssetKind _kind;
    bool _readOnly = false;
    std::string _readOnlyReason;
    bool _dirty = false;
    bool _thumbnailDirty = true;
    bool _hasThumbnail = false;
    std::unique_ptr<RenderTarget> _thumbnailTarget;
};

} // namespace ordwin::studio
