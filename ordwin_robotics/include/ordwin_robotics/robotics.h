#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ordwin_robotics/bot_control.h"
#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_physics/tarvo_actor_params.h"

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
// mesh or engine model files the paths name, read as LoadColliderModel reads them (".stl", ".obj",
// ".ply", ".off", ".dae", ".glb", ".gltf" by their readers, anything else as a model file).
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
// A bot's link models inside the file's folder (or below it) are written relative to that folder,
// as LoadBotPrefab reads them, so that the folder can move; other paths are written as they are.
// Every link keeps its URDF colliders (shapes with their sizes, meshes with their files and scales,
// each with its placement), so that the bot read back collides as the saved one does; their
// mesh files count as link models.
// What LoadBotPrefab would refuse is refused here, writing nothing: a link model outside the file's
// folder ("A link model lies outside the bot's folder: <path>", for a mod bot in its modifications'
// links too) and a bot of more than 5000 links.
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
// are relative, and a link model must lie inside that folder, every link along its path followed
// ("A link model lies outside the bot's folder: <path>"). Null with the error set on failure,
// including a mod bot that leads back to itself,
// bots nested deeper than 32 levels, more than 256 bot files read for the one bot, and a bot of more
// than 5000 links. forEditing is kept for the callers' sake; the stand-in builds the same bot either way.
std::shared_ptr<BotPrefab> LoadBotPrefab(const std::filesystem::path& path, IBotLoader& loader, bool forEditing,
                                         tarvo::Error& error);

// What LoadBotPrefab does to a mod bot read from botPath before building it: the paths it names
// made absolute against the file's folder, each link model checked to lie inside that folder.
// False with the error set (naming the model) otherwise.
bool ResolveModBotPaths(const std::filesystem::path& botPath, ModBotPrefab& modBot, tarvo::Error& error);

// Applies the record's enabled modifications, in list order, to its base bot (an empty base starts
// from an empty bot): every bot they name is read with LoadBotPrefab through the loader. The result
// carries the record's name and its derived data. Null with the error set when a bot cannot be read,
// a named link is missing or the result cannot be rebuilt.
std::shared_ptr<BotPrefab> BuildBot(const ModBotPrefab& modBot, IBotLoader& loader, bool forEditing,
                                    tarvo::Error& error);

// Recomputes the derived data of every link (parent, children, transforms) and the degrees of
// freedom, first sorting the links parents first (SortLinksParentsFirst). Error set (and the data
// partial) when the links and joints do not form a tree.
void RebuildBotData(BotPrefab& bot, tarvo::Error& error);

// Removes the link, every link below it and their joints, keeping the others in order with their
// parent indices, "defaultPose" values, transmission and tendon entries, cycles and contact
// overrides renumbered; entries that named a removed link or joint go with it (a transmission or
// tendon left with no entry goes too). The bot's derived data is rebuilt. Error set, and nothing
// changed, for an index outside the links or a bot whose links and joints do not form a tree.
void RemoveLinkAndDescendants(BotPrefab& bot, int32_t link, tarvo::Error& error);

// Appends a link under the parent with a Hard joint named after it ("<link>_joint"). The link is
// named name, or name_2, name_3, ... when a link has that name already, so link names stay
// unique. Returns the new link's index; -1 with the error set for a parent outside the links.
// The bot's derived data is left to the caller's rebuild.
int32_t AddLink(BotPrefab& bot, int32_t parentLink, std::string_view name, tarvo::Error& error);

// The index of the first link of that name; -1 for none.
int32_t FindLinkIndexByName(const BotPrefab& bot, std::string_view name);

// The links no other link names as its parent, in stored order.
tarvo::DynamicArray<int32_t> FindLeafLinkIndices(const BotPrefab& bot);

// Link transforms at the bot pose (one value per bot DOF as in "defaultPose"; missing values are
// 0): space 0 gives each link's root-from-link transform, space 1 its world transform (after
// "worldFromRoot"). A Revolute joint turns about its axis, a Prismatic one slides along it, a
// Spherical or Free joint's rotation is its three angular values as a rotation vector. link -1
// gives every link in stored order, else that link alone. Empty with the error set for another
// space, a link outside the bot or a parent chain that does not end at a root.
tarvo::DynamicArray<tarvo::TransformRT> ComputeLinkTransformsFromPose(const BotPrefab& bot,
                                                                      tarvo::Span<const float> pose, int32_t space,
                                                                      int32_t link, tarvo::Error& error);

// Puts every link after its parent (a stable order: links already after their parents keep their
// order), with the joints, "defaultPose" values, transmission and tendon entries and cycles
// renumbered to follow. Bots whose parents do not form one tree from a single root stay as
// they are (RebuildBotData then says why).
void SortLinksParentsFirst(BotPrefab& bot);

// The articulated actor's pose (DOF form, dofCount values) for a bot pose (one value per bot DOF,
// as MakeBotPose gives it): a Free first joint's six DOFs at the bot's placement (zero), then the
// bot's values in order; missing values are 0 and surplus ones are dropped.
tarvo::DynamicArray<float> BuildArticulatedPoseFromBotPose(const BotPrefab& bot, tarvo::Span<const float> pose,
                                                           int32_t dofCount);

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

// MakeBotPose with its failures reported: empty with the error set for a type outside 0 to 4 or
// a bot whose derived data name a joint it does not have (rebuild it first).
tarvo::DynamicArray<float> MakeBotPose(const BotPrefab& bot, int32_t type, tarvo::Error& error);

// What ArchiveBot packs: the bot file, the archive written and a description kept in the archive.
struct ArchiveParams {
    std::string botPath;
    std::string archivePath;
    std::optional<std::string> description;
};

// Packs the bot file and every link model file it names into one archive file. A model named
// relative to the bot, or by an absolute path inside the bot's folder, is stored under its path
// relative to that folder (the archived bot text then names it so); a model outside the folder is
// refused. Error set when a file cannot be read or written, or a model lies outside the folder.
void ArchiveBot(const ArchiveParams& params, tarvo::Error& error);
void ArchiveBot(const std::filesystem::path& botPath, const std::filesystem::path& archivePath, tarvo::Error& error);

// The description an archive keeps; empty when it has none. Error set when it cannot be read.
std::string ReadBotArchiveDescription(const std::filesystem::path& archivePath, tarvo::Error& error);

// Unpacks the archive into a new folder "<temporary folder>/ordwin_bot_archive_XXXXXX/" (made by
// mkdtemp, mode 0700; nothing in it is followed if it is a link) and returns that folder; the same
// archive unpacked again by the process returns the same folder while it is intact. Entry names
// that are absolute, hold "..", or are longer than 4096 bytes, and archives above 256 MiB or not
// regular files, are refused: empty result with the error set, nothing written. A write that fails
// (an entry named twice, a full disk) removes the folder.
std::filesystem::path ExtractBotArchiveToCache(const std::filesystem::path& archivePath, tarvo::Error& error);

// The bot file of an extracted archive; empty with the error set when the folder holds none.
std::filesystem::path GetExtractedBotArchiveTarget(const std::filesystem::path& cacheFolder, tarvo::Error& error);

class RoboticsContext;

// A bot built in a scene: its one articulated actor (owned by the scene), the robotics context that
// built it and the bot as built (derived data filled, "defaultPose" one value per DOF).
class Bot {
public:
    Bot(RoboticsContext* context, BotPrefab built, tarvo::Actor* actor)
        : _context(context), _built(std::move(built)), _actor(actor) {}
    tarvo::Actor* GetArticulatedActor() const { return _actor; }
    RoboticsContext* GetRoboticsContext() const { return _context; }
    const BotPrefab& GetBotPrefab() const { return _built; }

private:
    RoboticsContext* _context = nullptr;
    BotPrefab _built;
    tarvo::Actor* _actor = nullptr;
};

// The articulated actor of a bot: one link per bot link in bot order, each with the collider of
// its URDF collisions (CreateColliderShape, with ColliderTypeOf's collider where the link asks for
// Auto) or else the shape of its file, loaded through the loader; the joints, cycles and world
// placement as the bot has them. Link names holding "/" or "\" reach the engine with each "/"
// written "%2F", each "\" "%5C" and each "%" "%25" (the bot keeps the file's). A link without a
// collider whose mass is given carries its mass properties on a small cube at its centre of mass
// without a collider (the engine gives a shapeless link no inertia). A link of mass 0 (a URDF link
// without an inertial) welded to its parent without a collider adds nothing; one that moves, or
// carries a collider, carries 2e-6 of the heaviest link's mass with moments of 1e-3 of the
// robot's largest (a welded one's mass taken from its parent), the moving ones named in one
// Warning. The error is set (and the result partial) when a shape cannot be loaded.
tarvo::ArticulatedActorParams BuildBotActorParams(const BotPrefab& bot, IBotLoader& loader, tarvo::Context* context,
                                                  tarvo::Error& error);

// The library's per-process state; made after the engine context and destroyed before it. Its
// controller table may be used from several scenes' threads at once.
class RoboticsContext {
public:
    RoboticsContext();
    virtual ~RoboticsContext();
    RoboticsContext(const RoboticsContext&) = delete;
    RoboticsContext& operator=(const RoboticsContext&) = delete;

    // Builds the bot's articulated actor in the scene: a link per bot link, posed at "defaultPose",
    // with the bot's linear transmissions and then its spatial tendons, each driven by its
    // displacement-control actuator (so transmission i of the actor is the i-th linear
    // transmission, and tendon k is T + k), and its "contactOverrides" switched on the named
    // links' pairs in both directions after the engine's own rule for joined links. Null with the
    // error set (and nothing left in the scene) when a shape, the actor, a transmission or a
    // contact switch cannot be made.
    std::unique_ptr<Bot> CreateBot(tarvo::Scene& scene, const BotPrefab& bot, IBotLoader& loader, tarvo::Error& error);
    // Removes the bot's actor from the scene and frees the bot; once per bot CreateBot returned.
    void DestroyBot(tarvo::Scene& scene, std::unique_ptr<Bot>& bot);

    // A controller of the type (kTarvoArticulatedPoseControllerType is the one there is) for the
    // bot's actor, on the actor's scene thread. The invalid handle with the error set for another
    // type or a null actor.
    ControllerHandle CreateController(std::string_view type, const BotPrefab& bot, tarvo::Actor* actor,
                                      std::string_view name, tarvo::Error& error);
    // Null for an invalid or destroyed handle.
    Controller* GetController(ControllerHandle handle);
    template <typename T> T* GetController(ControllerHandle handle) { return dynamic_cast<T*>(GetController(handle)); }
    // Detaches the controller from its actor and frees it; nothing for an invalid handle. Runs on
    // the actor's scene thread while the actor or its scene still exists.
    void DestroyController(ControllerHandle handle);

private:
    std::mutex _controllersMutex;
    std::unordered_map<uint64_t, std::unique_ptr<Controller>> _controllers;
    uint64_t _nextController = 1;
};

// The bot built in the scene as RoboticsContext::CreateBot builds it, its shapes read from their
// files. Null with the error set on the same failures, or for a null scene.
std::unique_ptr<Bot> CreateBot(tarvo::Scene* scene, const BotPrefab& bot, RoboticsContext& context,
                               tarvo::Error& error);
// RoboticsContext::DestroyBot through the bot's own context; nothing for a null bot or scene.
void DestroyBot(tarvo::Scene* scene, std::unique_ptr<Bot>& bot);

// The bot's articulated actor alone (no Bot record, no controller table), built as CreateBot
// builds it: posed at "defaultPose", with its transmissions and its contact overrides. Null with
// the error set (and nothing left in the scene) on failure or for a null scene.
tarvo::Actor* AddToScene(const BotPrefab& bot, tarvo::Scene* scene, IBotLoader& loader, tarvo::Error& error);

// Whether the engine itself keeps links i and j of the bot from colliding: both carry a shape
// (URDF colliders, a collision file, or a mass that the built actor carries on a small shape, as
// it does for a massless link that moves) and one is reached
// from the other through a single joint, or further through welded (Hard) joints and links
// without a shape, walking from the smaller index as the engine does. Symmetric; false for i == j
// and for indices outside the links. The links' order must be the built bot's (rebuilt data).
// The engine also keeps two links whose shapes already overlap where it builds the robot (its
// joints at zero) from colliding; that rule reads the shapes, and this one does not tell it.
bool IsContactImplicitlyDisabled(const BotPrefab& bot, int32_t i, int32_t j);

// Writes the bot as a URDF robot, the inverse of LoadBotPrefabFromUrdfFile: joint 0 and
// "worldFromRoot" are left out (URDF has no world joint); a Revolute joint with finite limits is
// "revolute", one without "continuous", Prismatic "prismatic", Hard "fixed", Free "floating";
// limits are the limit vectors' extents along the unit axis; every limit element carries
// "effort" and "velocity" ("effortLimit" and "velocityLimit", kUrdfUnboundedLimit for a negative,
// unbounded one), friction the "dynamics"; an inertial carries the centre of mass as its origin;
// the visual mesh keeps origin and scale, its path relative to the URDF's folder (written as the
// bot names it: converting meshes is the caller's), and the link's "color" becomes the visual's
// material. Each of a link's "urdfColliders" is a collision element with its origin: a box,
// cylinder or sphere of its sizes, or a mesh with its scale (named as the visual is); a link
// without them writes its shape as its one collision mesh. A link without a render model or shape
// of its own names instead the mesh its source URDF named ("urdfVisualMesh",
// "urdfCollisionMesh"), with one Warning listing such links. Angles ("rpy") are written in double,
// in the shortest text that reads back exactly, so that a rotation read and written again stays
// within 1e-6 rad. A link's "parentJointFromLink" is folded into its elements and its children's
// joint origins, so link frames are joint frames as URDF has them. The file is replaced only once
// the whole text is written. Fails, writing nothing, for what the reader would refuse or lose: a
// Spherical (or invalid) joint, links or joints without a unique name, links that form no tree, a
// value that is not finite (only a Revolute joint's limits may be infinite, both, and are then
// written as a continuous joint without limits), a rotation of zero length, a collider shape of a
// size that is not positive or a collider mesh without a file, a negative mass or moment of
// inertia, a density that is not finite, or a name or mesh path with a control character or
// invalid UTF-8 (the log names the field). What URDF cannot hold (a Free root, cycles,
// transmissions, tendons, contact overrides, sensors, actuators, density-only mass) is left out
// with one Warning naming it.
void SaveToUrdfFile(const BotPrefab& bot, const std::filesystem::path& path, tarvo::Error& error);
// Sets the error SaveToUrdfFile would refuse the bot with; writes nothing.
void CheckBotForUrdf(const BotPrefab& bot, tarvo::Error& error);

// The bot's reflection JSON, the ".ordwin_bot" file's text. Empty with the error set when it
// cannot be written.
std::string WriteToJsonString(const BotPrefab& bot, tarvo::Error& error);
std::string WriteToJsonString(const ModBotPrefab& bot, tarvo::Error& error);

// Gives every link set up as "Default" (no mass data, or a mass of 0), "Density Only" or "Mass Only" that has a
// collision shape the mass, centre of mass and moment of inertia of the engine's rigid body of
// that shape (loaded through the loader with the link's shape scale and transform; the engine's
// default density for "Default"), in the link frame; density is cleared, so the link reads
// "Mass, COM, MOI". Other links stay. A mod bot bakes the links of its AttachLink and ReplaceLink
// modifications. On failure the error is set and the bot is left as it was.
void BakeMassProperties(BotPrefab& bot, tarvo::Context* context, IBotLoader& loader, tarvo::Error& error);
void BakeMassProperties(ModBotPrefab& bot, tarvo::Context* context, IBotLoader& loader, tarvo::Error& error);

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

// The further workspace folders a root marker lists, by name (iterated in the order of the names).
struct RootFile {
    std::map<std::string, std::filesystem::path> folders;
};

// Reads a root marker. An empty file (only white space) lists no folders; otherwise the file holds
// one JSON object {"folders": {name: path}} whose paths are absolute or relative to the marker's
// folder (made absolute and normal here). Anything else, and a file above 1 MiB, fails with the
// reason in the error (the marker's path goes to the log) and an empty result.
RootFile ParseRootFile(const std::filesystem::path& marker, tarvo::Error& error);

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

// A link geometry the URDF gives as a shape rather than a mesh file, in the geometry's own frame
// (the visual's or collision's origin, which the link's render model or shape placement holds):
// a box of the three side lengths centred on the origin, a cylinder of the radius and length
// along z centred on the origin, or a sphere of the radius.
enum class UrdfPrimitiveKind : int32_t { None = 0, Box = 1, Cylinder = 2, Sphere = 3 };
struct UrdfPrimitivePart;
struct UrdfPrimitive {
    UrdfPrimitiveKind kind = UrdfPrimitiveKind::None;
    // Box: x, y, z sides; cylinder: radius, length, 0; sphere: radius, 0, 0. Positive and finite.
    tarvo::NdArray<float, 3> size{};
    // The visual's material colour (red, green, blue, alpha in 0..1), its own or the robot's
    // material of that name; unset without one (and always for a collision geometry).
    std::optional<tarvo::NdArray<float, 4>> color;
    // The link's further shapes of the same role (a link may hold several visual or collision
    // elements), in file order, each placed in this shape's frame; one model is made of them all.
    // Empty in a part itself.
    std::vector<UrdfPrimitivePart> parts;
};
struct UrdfPrimitivePart {
    UrdfPrimitive shape;
    tarvo::TransformRT placement;
};

// The geometry of one link as its URDF wrote it: the filename of its first visual and first
// collision mesh (empty where the link has none or a shape instead), the shapes (a link's several
// shapes of one role as the first one's parts), and a line for each geometry that could not be
// imported, naming the link (also logged as a Warning): a visual mesh beside the first visual
// model, or a visual shape beside a mesh, is such a geometry (every collision that can be read is
// one of the link's urdfColliders). The line of a joint whose default pose was clamped
// (LoadBotPrefabFromUrdfFile) goes to the link it moves.
// One collision element of a link, as the file names it: a mesh reference as written (with the
// file it resolved to, empty when none was found), or a shape (kind None for a mesh).
struct UrdfCollisionElement {
    std::string reference;
    std::string resolved;
    UrdfPrimitive shape;
};
struct UrdfLinkMeshReference {
    std::string visual;
    std::string collision;
    UrdfPrimitive visualPrimitive;
    UrdfPrimitive collisionPrimitive;
    std::vector<std::string> warnings;
    // Every collision element of the link that names a mesh or an importable shape, in file order
    // (the first is the one "collision" or "collisionPrimitive" describes).
    std::vector<UrdfCollisionElement> collisions;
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
// The sizes a box, cylinder or sphere may have, in metres; others are not imported (a Warning).
inline constexpr float kUrdfMinPrimitiveSize = 1e-6f;
inline constexpr float kUrdfMaxPrimitiveSize = 1e6f;
// An effort or velocity bound of this value or more reads as no bound; the writer puts it in a
// limit element (which URDF requires to carry both) for a bound the bot does not have.
inline constexpr float kUrdfUnboundedLimit = 1e30f;
// The stiffness URDF import gives the range constraint of each limited joint (N m/rad, N/m for a
// prismatic joint; the engine's default is 100): 500 times the joint gains this library documents
// (ControllerTarvoArticulatedPoseParams), so that those gains driving a joint half a radian past a
// limit leave it within 1 mrad of the limit. The implicit step takes it as a stop.
inline constexpr float kUrdfLimitStiffness = 1e7f;
// A joint whose carried links turn so lightly that kUrdfLimitStiffness would swing them faster
// than this (Hz; a finger of grams, a small quadruped's leg) gets the stiffness that swings them at
// it: (2 pi kUrdfLimitFrequency)^2 times their mass times squared distance from the joint and half
// their own moments' trace, at the build pose (for a prismatic joint times their mass).
inline constexpr double kUrdfLimitFrequency = 1000.0;
// A limit so softened still holds the joint's own effort ("effort" of its limit element) within
// this depth past it (rad, m for a prismatic joint): its stiffness is at least the effort over it.
inline constexpr double kUrdfLimitEffortDepth = 5e-3;

// Reads a URDF robot description into a bot: links depth-first from the single root link, joint i
// the parent joint of link i (joint 0 the root's fixed joint to the world). Link frames are the
// frames of their parent joints. Mesh references are resolved to files ("package://" against the
// package folders above the file, then ROS_PACKAGE_PATH; other relative names against the file's
// folder) that must be regular mesh files inside their package, or inside the folder above the
// URDF's folder; a reference that does not resolve leaves the link's path empty but is kept in
// references. A box, cylinder or sphere geometry leaves the path empty too and is described in
// references with its origin in the link's placement (one with a size outside
// kUrdfMinPrimitiveSize..kUrdfMaxPrimitiveSize is not imported); any other geometry is warned
// about there. A visual's material colour, its own or that of the robot's material it names
// (defined at the top of the robot or inline where any visual uses it, the first definition
// holding), becomes the link's "color" (for a shape also the shape's colour); a name defined
// nowhere is a warning naming the link. A mesh reference that does not resolve is also kept in
// the link's "urdfVisualMesh" or "urdfCollisionMesh" for export; a limit's "effort" and "velocity" become
// "effortLimit" and "velocityLimit", and a joint with "lower" and "upper" limits gets the
// "limitStiffness" kUrdfLimitStiffness. Every visual and collision element of a link is read: the
// first that gives a model is the link's, the shapes after it are its parts (see
// UrdfLinkMeshReference), and every collision that can be read, mesh or shape, is one of the link's
// "urdfColliders" in the link frame. A link without an inertial, or of mass 0, gets the mass 0 (a
// massless link, see BuildBotActorParams); a tensor that is not positive definite keeps its mass
// and centre of mass and is repaired to the nearest valid one (in its principal axes each moment
// raised to a thousandth of the largest at least, then the two smaller alike until they reach the
// largest together), with a Warning naming the link. "package:///name/..." reads as
// "package://name/...". "defaultPose" holds 0 for every degree of freedom, except that a joint
// whose limits exclude 0 starts at its nearer limit, with a Warning naming the joint.
// Files with a DOCTYPE are refused and no entity is ever expanded. On failure the error says why
// (the bot is then partial or empty); nothing is ever written.
BotPrefab LoadBotPrefabFromUrdfFile(const std::string& path, UrdfMeshReferences& references, tarvo::Error& error);

// ---- the colliders of a link's URDF collisions, as the bot builder and the studio's import make them

// The shape as one triangle mesh over shared vertices, in its own frame, its parts added in their
// placements: a box of 8 corners, a cylinder of 32 sides with flat caps, a sphere of 32 slices and
// 16 stacks, closed and wound outwards. No mesh for no shape.
tarvo::MeshData TessellateUrdfPrimitive(const UrdfPrimitive& primitive);

// The shape and its parts as colliders, the shape at the placement and each part at the placement
// composed with its own. Empty for no shape.
std::vector<BotCollider> CollidersOfUrdfPrimitive(const UrdfPrimitive& primitive, const tarvo::TransformRT& placement);

// A link's collision mesh file as a model in the link's axes: ".stl", ".obj", ".ply" and ".off"
// through the engine's mesh readers, ".dae" through its COLLADA reader and ".glb" or ".gltf"
// through its glTF reader (both give Y up, turned here to URDF's Z up; the file's own units),
// anything else as an engine model file. Read within the link-shape file limit; empty with the
// error set when it cannot be read.
tarvo::ModelData LoadColliderModel(const std::filesystem::path& path, tarvo::Error& error);

// The model of a link's colliders in the link frame: one triangle mesh of them all, shapes
// tessellated as TessellateUrdfPrimitive does and meshes read with LoadColliderModel, each scaled
// and then placed. Empty with the error set when a mesh cannot be read or holds no triangles.
tarvo::ModelData BuildColliderModel(tarvo::Span<const BotCollider> colliders, tarvo::Error& error);

// The collider a link of these colliders takes: Sphere for a sphere alone, Box for a box alone
// whose faces lie along the link's axes (the engine's collider around the mesh is then the shape
// itself), else Auto.
tarvo::ColliderType ColliderTypeOf(tarvo::Span<const BotCollider> colliders);

// The shape of a link's colliders in the context: a mesh alone through the loader's LoadShape
// (scale and placement baked), anything else the model of BuildColliderModel. Empty for no
// collider; empty with the error set on failure.
tarvo::ShapeHandle CreateColliderShape(tarvo::Span<const BotCollider> colliders, IBotLoader& loader,
                                       tarvo::Context* context, tarvo::Error& error);

// A "package://" mesh reference split into the package it names and the path inside it (some
// robots write "package:///name/...": the empty host is stepped over). Not set for a reference of
// another kind; both empty for one that names no file inside a package.
struct UrdfPackageReference {
    std::string package;
    std::string inside;
};
std::optional<UrdfPackageReference> SplitUrdfPackageReference(std::string_view reference);

// The folder a "package://" reference of a file in the folder names: an ancestor of the folder
// named after the package or holding a package.xml that names it, else a ROS_PACKAGE_PATH entry.
// Empty when none is found.
std::filesystem::path FindUrdfPackageRoot(const std::filesystem::path& folder, std::string_view package);

// Where FindUrdfPackageRoot looks for the package from the folder, in its order, for a user whose
// "package://" reference did not resolve: every folder from the folder up to the file system's
// root, then ROS_PACKAGE_PATH's entries, or that it is not set.
std::string DescribeUrdfPackageSearch(const std::filesystem::path& folder, std::string_view package);

} // namespace ordwin::robotics
