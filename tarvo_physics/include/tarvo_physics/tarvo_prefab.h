#pragma once

#include <string_view>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_prefab_types.h"

// Reading and writing prefab and scene files (".tarvo_prefab", ".tarvo_scene"), completing a
// document with the prefabs it references and the shapes its actors name, and adding a document
// to a scene.
//
// Every function that takes an Error does nothing and returns an empty result when the error
// already holds a failure, so a sequence of calls is checked once at its end. Results use the
// default allocator. The functions run on the calling thread; one document must not be loaded or
// changed by two threads at once.
namespace tarvo {

class Actor;
class Constraint;
class Context;
class Scene;

namespace prefab {

// How one instance of a document is placed in a scene. Every actor name of the instance is scoped
// by namePrefix ("<namePrefix>/<name>"; the name alone for an empty prefix); the instance is
// scaled by scale, turned by rotation (normalised before use) and moved by translation.
// applySceneSettings gives the document's scene gravity and solver settings to the scene.
struct PrefabParams {
    DynamicString namePrefix;
    float scale = 1.0f;
    Quaternion rotation;
    NdArray<float, 3> translation{};
    bool applySceneSettings = true;
};

// What one AddToScene call created, in creation order over all nesting levels: the actors the
// scene's creations returned (not the links of articulated actors, nor the soft parts of skinned
// actors) and the constraints. The pointers do not own: the scene does, and they are valid until
// the scene destroys those members.
struct AddToSceneResult {
    DynamicArray<Actor*> actors;
    DynamicArray<Constraint*> constraints;

    // The actors, or the constraints, of one type, in creation order.
    TARVO_PHYSICS_API DynamicArray<Actor*> Filter(ActorType type) const;
    TARVO_PHYSICS_API DynamicArray<Constraint*> Filter(ConstraintType type) const;
};

// The path to open for a path written in a document: a path of at least two characters beginning
// "./" is relative to the folder of referencingFilePath (the document's filePath) when that is not
// empty; a path beginning "/" or "~", holding ":/" or ":\", or beginning with two backslashes is
// used as written; any other path is relative to rootPath (the root folder of the caller's assets;
// may be empty). Nothing is normalised and the file system is not touched.
TARVO_PHYSICS_API DynamicString GetPrefabFullPath(std::string_view path, std::string_view rootPath,
                                                  std::string_view referencingFilePath);

// Reads a document from JSON text, nothing more (references stay unloaded, no shape is made). Any
// problem (malformed JSON, an unknown key, a value that cannot be read) fails the load with
// "Failed to parse prefab from JSON string. See log (above) for details." and gives an empty
// document; the reflection reader's report lines say what it found. A number beyond the double
// range fails it with "Prefab text holds a number out of range at key \"<key>\".".
TARVO_PHYSICS_API ScenePrefab ShallowLoadFromJsonString(std::string_view json, Error& error);

// Reads a document from a file and sets its filePath to path as given. A file that cannot be
// opened, is not a regular file, or does not hold JSON fails with "Failed to open prefab file for
// reading. See log (above) for details.", one holding a number beyond the double range with
// "Prefab file \"<path>\" holds a number out of range at key \"<key>\".". Unknown keys and
// values that cannot be read do not fail the load, so older files still open: those fields keep
// their defaults, one Warning names the file and the number of problems, and the document's
// loadIssueCount keeps that number.
TARVO_PHYSICS_API ScenePrefab ShallowLoadFromFile(std::string_view path, Error& error);

// The document as pretty-printed JSON: keys sorted, defaults inside the pruned sections left out,
// loaded state never written.
TARVO_PHYSICS_API DynamicString SaveToJsonString(const ScenePrefab& prefab, Error& error);

// Writes SaveToJsonString's text to path, creating missing folders. The file is replaced only once
// the new text is completely on disk, so a failed save leaves the earlier file as it was. Refused,
// with "Prefab was loaded with issues; saving it over its file would drop data.", when path is the
// document's own file and its loadIssueCount is above 0.
TARVO_PHYSICS_API void SaveToJsonFile(const ScenePrefab& prefab, std::string_view path, Error& error);

// The text of an export: SaveToJsonString's with every negative zero written 0 (the sign of a zero
// of a placement, gain or setting means nothing, and equal scenes give equal files); and its
// writing to path as SaveToJsonFile does, without the check of the document's own file.
TARVO_PHYSICS_API DynamicString SaveExportToJsonString(const ScenePrefab& prefab, Error& error);
TARVO_PHYSICS_API void SaveExportToJsonFile(const ScenePrefab& prefab, std::string_view path, Error& error);

// Reads the file of every prefab reference, depth first in list order, into the reference's
// loadedPrefab, replacing what it held. A reference cycle fails with "A prefab references itself,
// directly or indirectly."; more than 64 levels of nesting, or more than 65536 nested documents in
// one call, fail with "Prefab nesting exceeds 64 levels or 65536 nested prefabs.". The first failure
// stops the walk and leaves the document as far as it got.
TARVO_PHYSICS_API void LoadNestedPrefabs(ScenePrefab& prefab, std::string_view rootPath, Error& error);

// Loads every shape the document's actors name (and those of its loaded nested documents, at the
// product of the enclosing references' scales) into context, replacing the handles held. Within one
// document a file with the same resolved path, scale and placement is loaded once.
TARVO_PHYSICS_API void LoadShapes(ScenePrefab& prefab, std::string_view rootPath, Context* context, Error& error);

// Loads only what is missing: references without a nested document, then shapes without a handle.
// A second call after a successful one opens no file.
TARVO_PHYSICS_API void EnsureFullyLoaded(ScenePrefab& prefab, std::string_view rootPath, Context* context,
                                         Error& error);

// A shallow load, then the nested prefabs and the shapes; on any failure an empty document.
TARVO_PHYSICS_API ScenePrefab LoadFromFile(std::string_view path, std::string_view rootPath, Context* context,
                                           Error& error);
TARVO_PHYSICS_API ScenePrefab LoadFromJsonString(std::string_view json, std::string_view rootPath, Context* context,
                                                 Error& error);

// Adds a loaded document (nested prefabs and shapes loaded, EnsureFullyLoaded) to scene. Its
// shapes were built at scale 1, so params.scale must be 1 (within 1e-6), else "This AddToScene
// overload is only supported for PrefabParams::scale = 1. To instantiate with a different scale,
// use the prefabPath-based AddToScene overload or a nested PrefabReference::scale.".
//
// The whole document tree is checked first, in the order it is then created and with the same
// messages (placements and scales of the instance, of every nested reference and of every actor
// record, the scene's solver settings, controller names, the sizes of contact entries), so a bad
// document changes nothing in the scene. Then, level by level with nested references first: the
// scene settings of the top-level document (when asked), the actors (articulated, rigid, soft,
// soft-skinned), the constraints, the pose controllers and the contact filter. Records name actors
// of their own level by their names and those of a nested reference "r" as "r/<name>"; a name two
// actors share can be named by nothing. What the checks cannot see (a name that names no actor or
// two, a pose controller on an actor that is not articulated, a refusal of the scene's own
// operations) stops the walk where it happens: what was made stays in the scene and the result
// lists its actors and constraints; the error holds the first message. Runs on the thread that
// owns the scene: for an asynchronous scene, inside a queued command.
TARVO_PHYSICS_API AddToSceneResult AddToScene(const ScenePrefab& prefab, Scene* scene, const PrefabParams& params,
                                              Error& error);

// Loads the prefab file (LoadFromFile, every shape built at params.scale) and adds it as above;
// the document lives for the call only. params.scale must be finite and above 1e-6, else
// "PrefabParams::scale must be strictly positive and finite. Negative or zero scale is not
// supported." before anything is read.
TARVO_PHYSICS_API AddToSceneResult AddToScene(std::string_view prefabPath, std::string_view rootPath, Scene* scene,
                                              const PrefabParams& params, Error& error);

// ---- exporting live scenes and actors
//
// For a parent folder P and an export name N the export writes P/N/N.tarvo_scene and one engine
// model file (HDF5) per distinct shape in P/N/generated_assets, named from the actor's export name
// ("My Arm/Link 2" gives my_arm_link_2_rigid.tarvo.h5) and referred to as "./generated_assets/<file>".
// N must be a plain name: empty, ".", "..", or a name holding "/", "\" or a zero byte fails with
// "Invalid export name. It must be a plain folder and file name." before the disk is touched. P is
// created when missing; a P that cannot be created or written fails with "Failed to create export
// directories".
//
// Everything is written into a staging folder beside P/N first; only a complete export replaces
// the files of an earlier one, and a failure anywhere leaves P/N as it was and no staging folder.
// Unrelated files in P/N stay. The scene file is SaveExportToJsonString's text (a negative zero
// written 0). The scene is only read, never changed; the caller keeps it from
// stepping during the call. Rigid and articulated actors are exported; actors of other kinds
// (soft-skinned robots among them) are skipped with the Warning "Skipping actor '<name>' with
// unsupported type for export".
//
// A robot is written with its links (each link's model file named "<robot>_<link>"), tree joints
// with their friction, extra inertia (left out where 0), limits (infinite components included;
// a side whose three components are all infinite is left out) and the limit constraints'
// stiffness and damping, its cycle joints with their stiffness, and its root placement with the
// rotation made unit length (a zero rotation stays zero). Loaded back it rebuilds the same robot;
// its link actors are named "<robot>/<link>".

// Exports every actor with the scene's gravity, solver settings and contact filter. Actors are named
// uniquely by their names, newest first (three "box" actors give box, box1 and box2, the newest
// keeping box; an unnamed rigid actor on entity 7 is rigid_7), and listed sorted by name in byte
// order; the filter's entries are sorted likewise, so equal scenes give equal files. A robot's
// links are named "<robot>/<link>" with it, and the number that makes a name unique applies to
// the whole robot: a rigid "arm/base" beside a robot "arm" with a link "base" makes the one visited
// later arm1 with arm1/base, or arm/base1.
TARVO_PHYSICS_API void ExportScene(const Scene* scene, std::string_view exportName, std::string_view parentFolder,
                                   Error& error);
// ExportScene without the excluded top-level actors (and what they own). A handle that names no
// actor of the scene excludes nothing; a handle of a nested link or soft actor fails with
// "ExportSceneExcluding does not support nested actor handles. Pass the top-level articulated or
// soft-skinned actor handle instead.".
TARVO_PHYSICS_API void ExportSceneExcluding(const Scene* scene, std::string_view exportName,
                                            std::string_view parentFolder, Span<const ActorHandle> excluded,
                                            Error& error);
// Exports one top-level rigid or articulated actor as the only record of a scene file, named
// exportName; no scene settings or contact filter are written. A robot's link fails with "Actor is
// a nested link of an articulated body. ...", a soft-skinned robot with "ExportActor does not
// support soft-skinned actors. Use ExportScene instead.", other kinds with "Actor type is
// unsupported for prefab export.", all before the disk is touched.
TARVO_PHYSICS_API void ExportActor(const Actor* actor, std::string_view exportName, std::string_view parentFolder,
                                   Error& error);

} // namespace prefab
} // namespace tarvo
