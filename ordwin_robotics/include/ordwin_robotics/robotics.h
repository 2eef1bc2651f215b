#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {
class Context;
}

namespace ordwin::robotics {

// The name of the workspace root marker file (compared byte for byte: letter case matters).
inline constexpr const char* kRootMarkerName = ".ordwin_root";

// What the library loads every file of a bot through: plain files (a file loader) or the studio's
// assets. Each call reports failure through the error.
class IBotLoader {
public:
    virtual ~IBotLoader() = default;
    // 1 for a mod bot (a base bot with edits), anything else for a plain bot.
    virtual int GetBotFileType(const std::filesystem::path& path, tarvo::Error& error) = 0;
    virtual std::shared_ptr<BotPrefab> LoadBotPrefab(const std::filesystem::path& path, tarvo::Error& error) = 0;
    virtual std::shared_ptr<ModBotPrefab> LoadModBotPrefab(const std::filesystem::path& path,
                                                           tarvo::Error& error) = 0;
    virtual tarvo::ShapeHandle LoadShape(const std::filesystem::path& path, const tarvo::NdArray<float, 3>& scale,
                                         const tarvo::TransformRT& transform, tarvo::Context* context,
                                         tarvo::Error& error) = 0;
};

// The library's per-process state; made after the engine context and destroyed before it.
class RoboticsContext {
public:
    virtual ~RoboticsContext() = default;
};

std::unique_ptr<RoboticsContext> CreateRoboticsContext();
void DestroyRoboticsContext(std::unique_ptr<RoboticsContext>& context);

// File kinds by extension, ignoring letter case.
bool IsBotPath(const std::filesystem::path& path);
bool IsBotArchivePath(const std::filesystem::path& path);

// The root marker governing a folder: the marker in the folder itself or in the nearest folder
// above it. Empty when none governs it.
std::filesystem::path FindRootMarker(const std::filesystem::path& folder);

// The bots root of a bot file: the folder holding the marker that governs the file's folder.
std::optional<std::filesystem::path> FindBotsRoot(const std::filesystem::path& path);

// A path made absolute and lexically normal, without a trailing separator, so that two spellings
// of one location compare equal (symbolic links are not resolved).
std::filesystem::path NormalizeBotPath(const std::filesystem::path& path);

// The folder that holds a model's role folders ("render", "collision", "cad", "intermediates",
// "visual", "visuals"): walking up from the folder, the parent of the first folder named after a
// role (letter case ignored), without passing the folder of the governing root marker; the folder
// itself (normalised) when no role folder lies on the way.
std::filesystem::path FindAssetBaseFolder(const std::filesystem::path& folder);

// Where files of a role (for example "intermediates", "render", "collision") are written for a
// model in the folder: that role's folder under the folder's asset base folder. Nothing is created.
std::filesystem::path AssetRoleFolderForWrite(const std::filesystem::path& folder, std::string_view role);

} // namespace ordwin::robotics
