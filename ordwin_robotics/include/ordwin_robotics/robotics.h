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
class Actor;
class Context;
class Scene;
struct ArticulatedActorParams;
} // namespace tarvo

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

// Reads bots and shapes from plain files: bot files are the bots' reflection JSON, shapes the
// engine model files the paths name.
class FileBotLoader : public IBotLoader {
public:
    // 1 when the file holds a modified bot (it names a "base" bot), 0 for a plain bot; -1 with the
    // error set when it cannot be read as a bot file.
    int GetBotFileType(const std::filesystem::path& path, tarvo::Error& error) override;
    // Null with the error set when the file cannot be read or holds anything the type does not know.
    std::shared_ptr<BotPrefab> LoadBotPrefab(const std::filesystem::path& path, tarvo::Error& error) override;
    std::shared_ptr<ModBotPrefab> LoadModBotPrefab(const std::filesystem::path& path, tarvo::Error& error) override;
    // The model of the file baked to the scale and transform, as a shape of the context; empty with
    // the error set when the file cannot be read or the shape cannot be made.
    tarvo::ShapeHandle LoadShape(const std::filesystem::path& path, const tarvo::NdArray<float, 3>& scale,
                                 const tarvo::TransformRT& transform, tarvo::Context* context,
                                 tarvo::Error& error) override;
};

// Writes the bot as a ".ordwin_bot" file (its reflection JSON). The file is replaced only once the
// new text is written, so a failed save leaves the earlier file whole; failure only through error.
void SaveToFile(const BotPrefab& bot, const std::filesystem::path& path, tarvo::Error& error);
void SaveToFile(const ModBotPrefab& bot, const std::filesystem::path& path, tarvo::Error& error);

// A bot built in a scene: its one articulated actor, owned by the scene.
class Bot {
public:
    explicit Bot(tarvo::Actor* actor) : _actor(actor) {}
    tarvo::Actor* GetArticulatedActor() const { return _actor; }

private:
    tarvo::Actor* _actor = nullptr;
};

// The articulated actor of a bot: one link per bot link in bot order, each with the shape of its
// file loaded through the loader; the joints, cycles and world placement as the bot has them. The
// error is set (and the result partial) when a shape cannot be loaded.
tarvo::ArticulatedActorParams BuildBotActorParams(const BotPrefab& bot, IBotLoader& loader, tarvo::Context* context,
                                                  tarvo::Error& error);

// The library's per-process state; made after the engine context and destroyed before it.
class RoboticsContext {
public:
    virtual ~RoboticsContext() = default;
    // Builds the bot's articulated actor in the scene; null with the error set when a shape or the
    // actor cannot be made.
    std::unique_ptr<Bot> CreateBot(tarvo::Scene& scene, const BotPrefab& bot, IBotLoader& loader, tarvo::Error& error);
    // Removes the bot's actor from the scene and frees the bot; once per bot CreateBot returned.
    void DestroyBot(tarvo::Scene& scene, std::unique_ptr<Bot>& bot);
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
