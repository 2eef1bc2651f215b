#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {
class Context;
}

namespace ordwin::robotics {

// The robotics library's documents. Their bodies belong to the library; the studio's shell only
// passes them around.
class BotPrefab;
class ModBotPrefab;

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

} // namespace ordwin::robotics
