#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/utils/dynamic_string.h"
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

// What Validate found. The first list holds every message (a bot is valid when it is empty); the
// second and third hold the messages of each link and each joint, one list per link or joint.
struct ValidateResults {
    // Set by the caller when the results are meant to be shown; Validate leaves it.
    bool validated = false;
    tarvo::DynamicArray<tarvo::DynamicString> messages;
    tarvo::DynamicArray<tarvo::DynamicArray<tarvo::DynamicString>> linkMessages;
    tarvo::DynamicArray<tarvo::DynamicArray<tarvo::DynamicString>> jointMessages;
};

// Reads the bot file through the loader: a plain bot as it is, a mod bot built with BuildBot. The
// link model paths and the paths a mod bot names are taken relative to the file's folder when they
// are relative. Null with the error set on failure, including a mod bot that leads back to itself.
// forEditing is kept for the callers' sake; the stand-in builds the same bot either way.
std::shared_ptr<BotPrefab> LoadBotPrefab(const std::filesystem::path& path, IBotLoader& loader, bool forEditing,
                                         tarvo::Error& error);

// Applies the record's enabled modifications, in list order, to its base bot (an empty base starts
// from an empty bot): every bot they name is read with LoadBotPrefab through the loader. The result
// carries the record's name and its derived data. Null with the error set when a bot cannot be read,
// a named link is missing or the result cannot be rebuilt.
std::shared_ptr<BotPrefab> BuildBot(const ModBotPrefab& modBot, IBotLoader& loader, bool forEditing,
                                    tarvo::Error& error);

// Recomputes the derived data of every link (parent, children, transforms) and the degrees of
// freedom. Error set (and the data partial) when the links and joints do not form a tree.
void RebuildBotData(BotPrefab& bot, tarvo::Error& error);

// Fills the results' lists (they are cleared first). The error is set only when results is null.
void Validate(const BotPrefab& bot, ValidateResults* results, tarvo::Error& error);

// A text that changes with the file's bytes: 16 hexadecimal digits. Empty with the error set when
// the file cannot be read.
tarvo::DynamicString HashBotFile(const std::filesystem::path& path, tarvo::Error& error);

// The pose types of MakeBotPose.
enum class BotPoseType : int32_t { Zero = 0, Min = 1, Max = 2, Mid = 3, Random = 4 };

// One value per degree of freedom (dofCount values, as RebuildBotData left them): zero, the
// joints' lower or upper limits, their middle, or a uniform draw between them. A bound that is
// missing or not finite gives 0. Random poses are seeded from a per-process counter, so a run's
// sequence of poses repeats from run to run.
tarvo::DynamicArray<float> MakeBotPose(const BotPrefab& bot, int32_t type);

// Packs the bot file and every link model file it names by a relative path into one archive
// file. Error set when a file cannot be read or a model path is absolute or climbs out.
void ArchiveBot(const std::filesystem::path& botPath, const std::filesystem::path& archivePath, tarvo::Error& error);

// Unpacks the archive into "<temporary folder>/ordwin_bot_archive_cache/<hash of the archive>/"
// and returns that folder. Entry names that are absolute, hold "..", or are longer than 4096 bytes,
// and archives above 256 MiB, are refused: empty result with the error set, nothing written.
std::filesystem::path ExtractBotArchiveToCache(const std::filesystem::path& archivePath, tarvo::Error& error);

// The bot file of an extracted archive; empty with the error set when the folder holds none.
std::filesystem::path GetExtractedBotArchiveTarget(const std::filesystem::path& cacheFolder, tarvo::Error& error);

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

// Creates the folders leading to a file (not the file): true when they exist afterwards; false with
// the error set when one cannot be made (a file in the way, no permission).
bool EnsureDirectoriesCreated(const std::filesystem::path& filePath, tarvo::Error& error);

// How MakePathRelative and MakePathAbsolute read their base: the path of a file, whose folder the
// paths are relative to. No other kind is offered.
inline constexpr int kPathBaseIsFile = 2;

// Rewrites an absolute path, in place, relative to the folder of the base file, lexically (no
// file-system access, "../" where the path lies outside that folder). False with the error set and
// the text unchanged when the path or the base is not absolute or the kind is not kPathBaseIsFile.
bool MakePathRelative(tarvo::DynamicString& path, const std::filesystem::path& base, int baseKind,
                      tarvo::Error& error);
// The reverse: a relative path, in place, resolved against the folder of the base file and made
// lexically normal; an absolute path is only made normal and an empty one stays empty. So a
// lexically normal absolute path comes back exactly from what MakePathRelative made of it. False
// with the error set and the text unchanged when the base is not absolute or the kind is not
// kPathBaseIsFile.
bool MakePathAbsolute(tarvo::DynamicString& path, const std::filesystem::path& base, int baseKind,
                      tarvo::Error& error);

} // namespace ordwin::robotics

namespace ordwin::robotics {

// The mesh references of one link as its URDF wrote them (the filename of its first visual and
// first collision mesh); empty where the link has none.
struct UrdfLinkMeshReference {
    std::string visual;
    std::string collision;
};

// One entry per link of the loaded bot, in link order; callers accept a shorter list.
struct UrdfMeshReferences {
    std::vector<UrdfLinkMeshReference> links;
};

// Limits the URDF reader holds a file to: larger or deeper files are refused before they are parsed.
// The XML parser itself refuses files nested to 99 levels or more, so 98 is the depth a file may reach.
inline constexpr uintmax_t kUrdfMaxFileBytes = 64ull * 1024 * 1024;
inline constexpr int kUrdfMaxDepth = 98;
inline constexpr size_t kUrdfMaxLinksAndJoints = 10000;

// Reads a URDF robot description into a bot: links depth-first from the single root link, joint i
// the parent joint of link i (joint 0 the root's fixed joint to the world). Link frames are the
// frames of their parent joints. Mesh references are resolved to files ("package://" against the
// package folders above the file, then ROS_PACKAGE_PATH; other relative names against the file's
// folder) that must be regular mesh files inside their package, or inside the folder above the
// URDF's folder; a reference that does not resolve leaves the link's path empty but is kept in
// references. Files with a DOCTYPE are refused and no entity is ever expanded. On failure the error
// says why (the bot is then partial or empty); nothing is ever written.
BotPrefab LoadBotPrefabFromUrdfFile(const std::string& path, UrdfMeshReferences& references, tarvo::Error& error);

// The folder a "package://" reference of a file in the folder names: an ancestor of the folder
// named after the package or holding a package.xml that names it, else a ROS_PACKAGE_PATH entry.
// Empty when none is found.
std::filesystem::path FindUrdfPackageRoot(const std::filesystem::path& folder, std::string_view package);

} // namespace ordwin::robotics
