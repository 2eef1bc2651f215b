/*
 * Answers the robotics library's requests by looking a path up in the asset manager, checking what
 * kind of asset lies there, and handing back a new prefab object or a shape handle. The prefab
 * loads return a non-null pointer on failure too, so callers must read the error and not test the
 * pointer. Shapes are the one request with a second route, the file loader.
 */
#include "io/bot_loader.h"

#include "assets/asset_manager.h"
#include "assets/bot_asset.h"
#include "assets/tarvo_model_asset.h"
#include "tarvo_core/utils/log.h"

namespace ordwin::studio {

namespace {

// The cast gives null for an asset of another class just as for a path without an asset, so
// callers cannot tell the two apart and report one error for both.
BotAsset* FindBotAsset(AssetManager* manager, const std::filesystem::path& path) {
    return manager != nullptr ? dynamic_cast<BotAsset*>(manager->FindAsset(tarvo::Path(path), true)) : nullptr;
}

} // namespace

int OrdwinStudioBotLoader::GetBotFileType(const std::filesystem::path& path, tarvo::Error& error) {
    if (!error.IsOK()) {
        return 0;
    }
    if (BotAsset* asset = FindBotAsset(_manager, path)) {
        return asset->GetBotFileType();
    }
    TARVO_SET_ERROR(error, "Path is not a Tarvo Bot");
    return 0;
}

std::shared_ptr<robotics::BotPrefab> OrdwinStudioBotLoader::LoadBotPrefab(const std::filesystem::path& path,
                                                                          tarvo::Error& error) {
    if (!error.IsOK()) {
        return std::make_shared<robotics::BotPrefab>();
    }
    BotAsset* asset = FindBotAsset(_manager, path);
    // Type 0 is the plain bot and type 1, tested in LoadModBotPrefab, the mod bot.
    if (asset == nullptr || asset->GetBotFileType() != 0) {
        TARVO_SET_ERROR(error, "Path is not a ordwin::robotics::BotPrefab");
        return std::make_shared<robotics::BotPrefab>();
    }
    // The rebuild comes before the copy, which would otherwise hold the data from before it.
    asset->RebuildBotData(*this);
    return std::make_shared<robotics::BotPrefab>(asset->GetBotPrefab());
}

std::shared_ptr<robotics::ModBotPrefab> OrdwinStudioBotLoader::LoadModBotPrefab(const std::filesystem::path& path,
                                                                                tarvo::Error& error) {
    if (!error.IsOK()) {
        return std::make_shared<robotics::ModBotPrefab>();
    }
    BotAsset* asset = FindBotAsset(_manager, path);
    if (asset == nullptr || asset->GetBotFileType() != 1) {
        TARVO_SET_ERROR(error, "Path is not a ordwin::robotics::ModBotPrefab");
        return std::make_shared<robotics::ModBotPrefab>();
    }
    return std::make_shared<robotics::ModBotPrefab>(asset->GetModBotPrefab());
}

tarvo::ShapeHandle OrdwinStudioBotLoader::LoadShape(const std::filesystem::path& path,
                                                    const tarvo::NdArray<float, 3>& scale,
                                                    const tarvo::TransformRT& transform, tarvo::Context* context,
                                                    tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    if (_manager != nullptr) {
        if (auto* model = dynamic_cast<TarvoModelAsset*>(_manager->FindAsset(tarvo::Path(path), true))) {
            tarvo::ShapeHandle shape = model->GetShape(scale, transform, error);
            // A zero handle value means the asset gave no shape, and control drops to the file
            // loader below.
            if (shape.value != 0) {
                return shape;
            }
        }
    }
    TARVO_LOG_WARNING("Bot loader failed to load shape from TarvoModelAsset at path: %s", path.string().c_str());
    // A failure of the asset route must not stop the file loader from trying.
    error = tarvo::Error();
    robotics::FileBotLoader files;
    return files.LoadShape(path, scale, transform, context, error);
}

} // namespace ordwin::studio
