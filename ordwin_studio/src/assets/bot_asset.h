#pragma once

#include <functional>
#include <memory>
#include <string>

#include "assets/asset.h"
#include "ordwin_robotics/robotics.h"

namespace ordwin::studio {

// The asset of a robot file: a bot, a mod bot (a base bot with modifications, from which the bot is
// built) or a bot archive (unpacked into the temporary folder's cache, read-only). Loading also
// loads, as assets of their own, every model and bot file the robot names, so that staging finds
// them in memory; the asset reports those files to the manager as a referencer. It opens in the
// bot editor.
class BotAsset : public Asset, public IAssetReferencer {
public:
    // Null (with "Failed to load bot from: %s" or "Failed to build bot from: %s" and the library's
    // message) when the file cannot be read or built, including a mod bot leading back to itself.
    // Assets loaded before a failure stay loaded.
    static std::unique_ptr<BotAsset> Create(std::string name, const tarvo::Path& path, AssetManager* manager);
    ~BotAsset() override;

    robotics::BotPrefab& GetBotPrefab() { return _bot; }
    const robotics::BotPrefab& GetBotPrefab() const { return _bot; }
    robotics::ModBotPrefab& GetModBotPrefab() { return _modBot; }
    const robotics::ModBotPrefab& GetModBotPrefab() const { return _modBot; }
    // The name the user edits: the record's for a mod bot, else the bot's.
    tarvo::DynamicString& GetBotName() { return _botFileType == 1 ? _modBot.name : _bot.name; }
    const tarvo::DynamicString& GetBotName() const { return _botFileType == 1 ? _modBot.name : _bot.name; }
    int32_t GetBotFileType() const { return _botFileType; }
    bool IsArchive() const { return _isArchive; }
    const tarvo::DynamicString& GetHash() const { return _hash; }

    // Builds the mod bot again from its record (through the loader), or recomputes a bot's derived
    // data, then validates the result. The flags given receive whether the build succeeded and
    // whether the bot is valid. A failed build keeps the previous bot.
    void RebuildBotData(robotics::IBotLoader& loader, bool* built = nullptr, bool* valid = nullptr);
    void RebuildBotData(bool* built = nullptr, bool* valid = nullptr);
    bool IsValid() const { return _validateResults.messages.empty(); }
    const robotics::ValidateResults& GetValidateResults() const { return _validateResults; }
    bool LastRebuildSucceeded() const { return _lastRebuildSucceeded; }

    const char* GetKindName() const override;
    bool SupportsThumbnail() const override { return true; }
    std::unique_ptr<AssetEditor> CreateEditor(OrdwinStudio& studio) override;
    // Its links by their render models, as a short-lived stage shows them.
    void StageThumbnail(tarvo_renderer::Scene& scene) override;
    bool CanSave() const override { return !IsReadOnly(); }
    // Writes the record for a mod bot, else the bot, and takes the new file's hash.
    bool Save() override;
    // The "Bot Hash: %s" line.
    void ShowDetails() override;
    // Marks a plain bot dirty: its models, held by absolute paths, are written relative to the new
    // place by the next save.
    void RewritePath(const tarvo::Path& from, const tarvo::Path& to,
                     tarvo_renderer::ResourceManager& resources) override;
    std::string GetDetailLine() const;

    const std::string& GetReferencerName() const override { return GetName(); }
    // The links' shape and render model, then for a mod bot the base bot and each modification's
    // files in list order; empty texts are skipped.
    void ForEachReferencedAsset(const std::function<void(const tarvo::Path&)>& fn) const override;
    // Rewrites every text naming from (letter case ignored) to name to; dirty only on a change.
    bool RepointAssetReferences(const tarvo::Path& from, const tarvo::Path& to) override;

private:
    BotAsset(std::string name, const tarvo::Path& path, AssetManager* manager);
    // Every asset-file text in the order the referencer operations visit them.
    void ForEachFileText(const std::function<void(std::string&)>& fn);

    int32_t _botFileType = 0;
    bool _isArchive = false;
    robotics::BotPrefab _bot;
    robotics::ModBotPrefab _modBot;
    robotics::ValidateResults _validateResults;
    bool _lastRebuildSucceeded = true;
    tarvo::DynamicString _hash;
};

} // namespace ordwin::studio
