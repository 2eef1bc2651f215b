/*
 * Loads a robot file into a prefab that can be staged, and keeps it together with a mod bot's
 * record, the file's hash and the last validation while the robot is edited and saved. Create
 * takes one of three ways (archive, mod bot, plain bot), has the manager load the files the robot
 * names, and constructs the asset once the prefab is there. Loading is recursive, as a mod bot's
 * base and attached bots go back through the manager, so a shared set of paths in progress stops
 * loops. Later path changes go through ForEachFileText, the one walk over the file names in both
 * the built bot and the record.
 */
#include "assets/bot_asset.h"

#include <set>
#include <utility>

#include "assets/asset_manager.h"
#include "assets/render_model_asset.h"
#include "assets/tarvo_model_asset.h"
#include "editors/bot_editor.h"
#include "imgui.h"
#include "rendering/scene_stage.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"

namespace ordwin::studio {

namespace {

// The bot files whose assets are being created: the manager registers an asset only once Create
// returns, so a mod bot that leads back to itself would otherwise load itself without end.
std::set<tarvo::Path>& BotsBeingLoaded() {
    // Function-local and static, so that nested Create calls for different files share one set.
    static std::set<tarvo::Path> loading;
    return loading;
}

std::string Text(const tarvo::DynamicString& text) {
    return std::string(text.begin(), text.end());
}

// The link's render model, then its collision model, as assets; those returned are marked
// read-only when asked (the links of an archive).
void LoadLinkModels(AssetManager* manager, const robotics::BotLinkPrefab& link, bool readOnly) {
    // The load is requested whatever readOnly says, and a null result is passed over: a model that
    // cannot be loaded does not stop the bot.
    if (!link.renderModel.empty()) {
        if (Asset* model = manager->LoadRenderModelAsset(tarvo::Path(link.renderModel)); model && readOnly) {
            model->SetReadOnly(true, "it belongs to a bot archive");
        }
    }
    if (!link.shape.empty()) {
        if (Asset* model = manager->LoadTarvoModelAsset(tarvo::Path(link.shape)); model && readOnly) {
            model->SetReadOnly(true, "it belongs to a bot archive");
        }
    }
}

// Asks for the base first, then for each modification's bot or link models in list order. Loading
// a bot can run Create again, one level deeper, while the outer file is still in BotsBeingLoaded.
// Results are ignored here; Create judges the mod bot by the BuildBot call that follows.
void LoadModBotFiles(AssetManager* manager, const robotics::ModBotPrefab& modBot) {
    if (!modBot.base.empty()) {
        manager->LoadBotAsset(tarvo::Path(Text(modBot.base)));
    }
    for (const robotics::BotModification& modification : modBot.modifications) {
        std::visit(
            [&](const auto& mod) {
                using T = std::decay_t<decltype(mod)>;
                // Decided at compile time because the two branches read different fields: path for
                // these two types, link for the rest. A new modification type with neither field
                // needs a branch of its own, here and in ForEachFileText, or the visit does not
                // compile.
                if constexpr (std::is_same_v<T, robotics::AttachBot> ||
                              std::is_same_v<T, robotics::ReplaceLinkWithBot>) {
                    if (!mod.path.empty()) {
                        manager->LoadBotAsset(tarvo::Path(Text(mod.path)));
                    }
                } else {
                    LoadLinkModels(manager, mod.link, false);
                }
            },
            modification);
    }
}

// Uses an error object of its own, so a hash that cannot be taken fails neither Create nor Save.
tarvo::DynamicString HashOf(const tarvo::Path& path) {
    tarvo::ScopedError scoped(tarvo::LogChannel::Error);
    tarvo::Error& error = scoped;
    return robotics::HashBotFile(path.AsFilesystemPath(), error);
}

} // namespace

BotAsset::BotAsset(std::string name, const tarvo::Path& path, AssetManager* manager)
    : Asset(std::move(name), path, AssetKind::Bot, manager) {}

BotAsset::~BotAsset() = default;

std::unique_ptr<BotAsset> BotAsset::Create(std::string name, const tarvo::Path& path, AssetManager* manager) {
    tarvo::ScopedError scoped(tarvo::LogChannel::Error);
    tarvo::Error& error = scoped;
    const std::string text = path.ToString();
    // insert reports false when the path is already in the set. With A based on B and B based on
    // A, loading A adds A, then B, and the second request for A ends here with null.
    if (!BotsBeingLoaded().insert(path).second) {
        TARVO_LOG_ERROR("Bot file leads back to itself while it loads: %s", text.c_str());
        TARVO_SET_ERROR(error, "A mod bot leads back to a bot being loaded.");
        TARVO_LOG_ERROR("Failed to load bot from: %s", text.c_str());
        return nullptr;
    }
    // Takes the path out of the set on every return below, failures included, so the file can be
    // loaded again later. It is declared after the check above on purpose: a refused inner call
    // must not erase the entry that belongs to the outer one.
    struct Leave {
        tarvo::Path path;
        ~Leave() { BotsBeingLoaded().erase(path); }
    } leave{path};

    robotics::FileBotLoader loader;
    int32_t fileType = 0;
    bool isArchive = false;
    // The file the hash is taken from: the path itself, except for an archive, where it becomes
    // the extracted bot file.
    tarvo::Path hashed = path;
    std::shared_ptr<robotics::BotPrefab> bot;
    std::shared_ptr<robotics::ModBotPrefab> modBot;
    if (robotics::IsBotArchivePath(path.AsFilesystemPath())) {
        const std::filesystem::path cache = robotics::ExtractBotArchiveToCache(path.AsFilesystemPath(), error);
        const std::filesystem::path target = robotics::GetExtractedBotArchiveTarget(cache, error);
        if (error.IsOK()) {
            // The extracted bot becomes an asset of its own, read-only under the temporary folder.
            manager->LoadBotAsset(tarvo::Path(target));
            // Read a second time for this asset, which holds a prefab of its own beside the
            // extracted bot's asset.
            bot = robotics::LoadBotPrefab(target, loader, false, error);
        }
        if (!error.IsOK() || bot == nullptr) {
            TARVO_LOG_ERROR("Failed to load bot from: %s", text.c_str());
            return nullptr;
        }
        for (const robotics::BotLinkPrefab& link : bot->links) {
            LoadLinkModels(manager, link, true);
        }
        // fileType stays 0 for an archive, so code that must tell it from a plain bot has to look
        // at _isArchive.
        isArchive = true;
        hashed = tarvo::Path(target);
    } else {
        fileType = loader.GetBotFileType(path.AsFilesystemPath(), error);
        if (fileType == 1) {
            modBot = loader.LoadModBotPrefab(path.AsFilesystemPath(), error);
            // Its link models must lie inside its folder before any of them is loaded (checked on
            // a copy: the record keeps its paths as written).
            if (modBot != nullptr) {
                robotics::ModBotPrefab resolved = *modBot;
                robotics::ResolveModBotPaths(path.AsFilesystemPath(), resolved, error);
            }
            if (!error.IsOK() || modBot == nullptr) {
                TARVO_LOG_ERROR("Failed to load bot from: %s", text.c_str());
                return nullptr;
            }
            // Comes after the path check above, so no model is requested for a record whose paths
            // were refused.
            LoadModBotFiles(manager, *modBot);
            bot = robotics::BuildBot(*modBot, loader, false, error);
            if (!error.IsOK() || bot == nullptr) {
                TARVO_LOG_ERROR("Failed to build bot from: %s", text.c_str());
                return nullptr;
            }
        } else {
            // Whatever type was reported, other than 1, is stored as 0, the value RewritePath
            // tests for.
            fileType = 0;
            if (error.IsOK()) {
                // The library's reading: link models named relative to the bot file resolve
                // against its folder.
                bot = robotics::LoadBotPrefab(path.AsFilesystemPath(), loader, false, error);
            }
            if (!error.IsOK() || bot == nullptr) {
                TARVO_LOG_ERROR("Failed to load bot from: %s", text.c_str());
                return nullptr;
            }
            for (const robotics::BotLinkPrefab& link : bot->links) {
                LoadLinkModels(manager, link, false);
            }
        }
    }

    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<BotAsset> asset(new BotAsset(std::move(name), path, manager));
    asset->_botFileType = fileType;
    asset->_bot = std::move(*bot);
    // For a plain bot or an archive _modBot stays default-constructed; _botFileType tells whether
    // it means anything.
    if (modBot != nullptr) {
        asset->_modBot = std::move(*modBot);
    }
    asset->_isArchive = isArchive;
    if (isArchive) {
        asset->SetReadOnly(true, "it is a bot archive");
    }
    asset->_hash = HashOf(hashed);
    // Done after the last failure return, so the manager is not handed a pointer to an asset that
    // is then thrown away. Returning the unique_ptr moves ownership, not the object, so the
    // registered address stays the same.
    manager->RegisterReferencer(asset.get());
    return asset;
}

// The archive flag is tested first: an archive has file type 0 and would otherwise read as "Bot".
const char* BotAsset::GetKindName() const {
    if (_isArchive) {
        return "Bot Archive";
    }
    return _botFileType == 1 ? "Mod Bot" : "Bot";
}

std::unique_ptr<AssetEditor> BotAsset::CreateEditor(OrdwinStudio& studio) {
    return std::make_unique<BotEditor>(&studio, this);
}

// For a mod bot _bot is the built result, so the picture shows the modifications as of the last
// successful build, not later edits to the record.
void BotAsset::StageThumbnail(tarvo_renderer::Scene& scene) {
    SceneStage stage(GetManager()->GetStudio(), "BotThumbnailStage");
    stage.SetScene(&scene);
    stage.StageBot(_bot, StageDisplayMode::RenderOnly);
}

// For a mod bot the record alone is written: a change made directly to _bot is not saved, and the
// next rebuild replaces it.
bool BotAsset::Save() {
    if (IsReadOnly()) {
        TARVO_LOG_ERROR("Attempting to save read-only Tarvo Bot");
        return false;
    }
    {
        tarvo::ScopedError scoped(tarvo::LogChannel::Error);
        tarvo::Error& error = scoped;
        if (_botFileType == 1) {
            robotics::SaveToFile(_modBot, GetPath().AsFilesystemPath(), error);
        } else {
            robotics::SaveToFile(_bot, GetPath().AsFilesystemPath(), error);
        }
        if (!error.IsOK()) {
            return false;
        }
    }
    // Reached after a successful write; a failed one returns above and keeps the earlier hash.
    _hash = HashOf(GetPath());
    return true;
}

std::string BotAsset::GetDetailLine() const {
    return "Bot Hash: " + Text(_hash);
}

void BotAsset::ShowDetails() {
    ImGui::TextUnformatted(GetDetailLine().c_str());
}

// Hands each text out by reference, so a callback can rewrite it in place. A mod bot's built links
// are visited as well as its record, so repointing a file changes both and they agree without a
// rebuild.
void BotAsset::ForEachFileText(const std::function<void(std::string&)>& fn) {
    // A link's URDF collider meshes are files of the bot too, so that moving one keeps it found.
    const auto visitLink = [&](robotics::BotLinkPrefab& link) {
        fn(link.shape);
        fn(link.renderModel);
        for (robotics::BotCollider& collider : link.urdfColliders) {
            fn(collider.mesh);
        }
    };
    for (robotics::BotLinkPrefab& link : _bot.links) {
        visitLink(link);
    }
    if (_botFileType != 1) {
        return;
    }
    // The record's texts are DynamicStrings where they name bots: visited through a copy.
    const auto visitText = [&](tarvo::DynamicString& text) {
        std::string copy = Text(text);
        fn(copy);
        // Written back only on a difference, so a walk that merely reads leaves the record
        // untouched.
        if (copy != Text(text)) {
            text.assign(copy.begin(), copy.end());
        }
    };
    visitText(_modBot.base);
    for (robotics::BotModification& modification : _modBot.modifications) {
        std::visit(
            [&](auto& mod) {
                using T = std::decay_t<decltype(mod)>;
                if constexpr (std::is_same_v<T, robotics::AttachBot> ||
                              std::is_same_v<T, robotics::ReplaceLinkWithBot>) {
                    visitText(mod.path);
                } else {
                    visitLink(mod.link);
                }
            },
            modification);
    }
}

// A file named in several places is reported once for each: two links sharing a mesh give two
// calls, and a mod bot's model can appear in both the built bot and the record.
void BotAsset::ForEachReferencedAsset(const std::function<void(const tarvo::Path&)>& fn) const {
    // The walk only reads: the texts are handed out unchanged.
    const_cast<BotAsset*>(this)->ForEachFileText([&](std::string& text) {
        if (!text.empty()) {
            fn(tarvo::Path(text));
        }
    });
}

void BotAsset::RewritePath(const tarvo::Path&, const tarvo::Path&, tarvo_renderer::ResourceManager&) {
    // A bot file names its models relative to its folder where they lie in it: a save at the new
    // place writes them as seen from there.
    if (_botFileType == 0 && !_isArchive && !IsReadOnly()) {
        SetDirty(true);
    }
}

// Paths are compared in lower case, so a link naming "Arm.GLB" follows a move of "arm.glb" in the
// same folder. Empty texts are skipped, so a link without a model does not gain one.
bool BotAsset::RepointAssetReferences(const tarvo::Path& from, const tarvo::Path& to) {
    bool changed = false;
    ForEachFileText([&](std::string& text) {
        if (!text.empty() && tarvo::Path(text).AsLowercaseString() == from.AsLowercaseString()) {
            text = to.ToString();
            changed = true;
        }
    });
    if (changed) {
        SetDirty(true);
    }
    return changed;
}

void BotAsset::RebuildBotData(robotics::IBotLoader& loader, bool* built, bool* valid) {
    tarvo::ScopedError scoped(tarvo::LogChannel::Error);
    tarvo::Error& error = scoped;
    if (_botFileType == 1) {
        std::shared_ptr<robotics::BotPrefab> rebuilt = robotics::BuildBot(_modBot, loader, false, error);
        // _bot is replaced only by a finished build. After a failed one, the validation below runs
        // on the previous bot, so built can be false while valid is true.
        if (error.IsOK() && rebuilt != nullptr) {
            _bot = std::move(*rebuilt);
        }
    } else {
        robotics::RebuildBotData(_bot, error);
    }
    _lastRebuildSucceeded = error.IsOK();
    // Starts from empty results: IsValid means "no messages", and those of an earlier run would
    // keep a repaired bot invalid.
    _validateResults = robotics::ValidateResults{};
    _validateResults.validated = true;
    // Kept apart from the build's error, so a validation problem does not turn a successful build
    // into a failed one.
    tarvo::Error validateError;
    robotics::Validate(_bot, &_validateResults, validateError);
    if (built != nullptr) {
        *built = _lastRebuildSucceeded;
    }
    if (valid != nullptr) {
        *valid = IsValid();
    }
}

void BotAsset::RebuildBotData(bool* built, bool* valid) {
    robotics::FileBotLoader loader;
    RebuildBotData(loader, built, valid);
}

} // namespace ordwin::studio
