#pragma once

#include "ordwin_robotics/robotics.h"

namespace ordwin::studio {

class AssetManager;

// The studio's answer to the robotics library's file requests: bots and mod bots come from the bot
// assets loaded in the manager (so the library sees what is edited in memory), shapes from the
// engine-model assets' shape caches, falling back to the file loader. A request whose error already
// holds a failure returns its empty value and changes nothing.
class OrdwinStudioBotLoader : public robotics::IBotLoader {
public:
    explicit OrdwinStudioBotLoader(AssetManager* manager) : _manager(manager) {}

    // The loaded bot asset's file type; 0 with "Path is not a Tarvo Bot" when none is loaded there.
    int GetBotFileType(const std::filesystem::path& path, tarvo::Error& error) override;
    // A loaded plain bot, rebuilt first; an empty bot with "Path is not a ordwin::robotics::BotPrefab"
    // for anything else (a mod bot included).
    std::shared_ptr<robotics::BotPrefab> LoadBotPrefab(const std::filesystem::path& path, tarvo::Error& error) override;
    // A loaded mod bot's record; an empty record with "Path is not a ordwin::robotics::ModBotPrefab"
    // for anything else.
    std::shared_ptr<robotics::ModBotPrefab> LoadModBotPrefab(const std::filesystem::path& path,
                                                             tarvo::Error& error) override;
    // The engine-model asset's cached shape; otherwise a Warning and the file loader's shape.
    tarvo::ShapeHandle LoadShape(const std::filesystem::path& path, const tarvo::NdArray<float, 3>& scale,
                                 const tarvo::TransformRT& transform, tarvo::Context* context,
                                 tarvo::Error& error) override;

private:
    AssetManager* _manager = nullptr;
};

} // namespace ordwin::studio
