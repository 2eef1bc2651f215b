#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assets/asset.h"
#include "tarvo_physics/tarvo_prefab_types.h"

namespace ordwin::studio {

// The asset of a prefab (".tarvo_prefab") or scene (".tarvo_scene") file. In memory every
// reference of the document (shapes, render models, nested prefabs and bots) holds the path it
// resolves to, so that the document can move and its references still name the same files; on
// disk they are written relative to the file again (see Save). Loading also loads, as assets of
// their own, the files it references, and the asset reports them to the manager as a referencer.
// Its editor is the prefab editor.
class TarvoPrefabAsset : public Asset, public IAssetReferencer {
public:
    // Null (with the load's Error line and the engine's message) when the file cannot be read or
    // its nested prefabs cannot, which includes prefabs referencing each other in a cycle.
    static std::unique_ptr<TarvoPrefabAsset> Load(std::string name, const tarvo::Path& path, AssetManager* manager);
    ~TarvoPrefabAsset() override;

    tarvo::prefab::ScenePrefab& GetScenePrefab() { return _prefab; }
    const tarvo::prefab::ScenePrefab& GetScenePrefab() const { return _prefab; }
    // The folder of the workspace root marker above the file; empty when there is none.
    const std::string& GetRootFolder() const { return _rootFolder; }
    // Where the prefab editor keeps the "scene" section while the document is not a scene; never saved.
    std::optional<tarvo::prefab::SceneParams>& GetStashedScene() { return _stashedScene; }

    const char* GetKindName() const override;
    std::unique_ptr<AssetEditor> CreateEditor(OrdwinStudio& studio) override;
    bool SupportsThumbnail() const override { return true; }
    // Its actors as a short-lived stage shows them (render models, collision models where an actor
    // has none; articulated links at their creation pose). The objects stay in the scene.
    void StageThumbnail(tarvo_renderer::Scene& scene) override;
    bool CanSave() const override { return !IsReadOnly(); }
    bool Save() override;
    void RewritePath(const tarvo::Path& from, const tarvo::Path& to, tarvo_renderer::ResourceManager& resources) override;

    const std::string& GetReferencerName() const override { return GetName(); }
    void ForEachReferencedAsset(const std::function<void(const tarvo::Path&)>& fn) const override;
    bool RepointAssetReferences(const tarvo::Path& from, const tarvo::Path& to) override;

private:
    TarvoPrefabAsset(std::string name, const tarvo::Path& path, AssetManager* manager);

    tarvo::prefab::ScenePrefab _prefab;
    std::string _rootFolder;
    std::optional<tarvo::prefab::SceneParams> _stashedScene;
};

// The folder of the workspace root marker governing the path; empty, with a Warning naming the
// path, when no marker is above it.
std::string FindAssetRoot(const tarvo::Path& path);

// The absolute-path test of the engine's reference resolution: a leading "/" or "~", a ":/" or
// ":\" anywhere (a drive or a URL scheme), or two leading backslashes.
bool IsAbsoluteReferencePath(std::string_view text);

// The path relative to the root folder, both taken weakly canonical; empty when it cannot be made.
std::string MakeRootRelativePath(const std::string& path, const std::string& rootFolder);

// The portable form of one absolute reference: "./"-relative to the document's own file when it
// has one, else relative to the root folder when the path lies inside it, else left as it is.
void RelativizeReferencePath(const std::string& rootFolder, const tarvo::prefab::ScenePrefab& prefab,
                             std::string& reference);

} // namespace ordwin::studio
