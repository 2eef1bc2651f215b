#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_prefab_types.h"

// The pieces of the scene and actor exports (tarvo_prefab.h): the export names, the conversion of
// one actor into its record, the generated model files, and the staging folder that makes an
// export all or nothing.
namespace tarvo {

class Actor;
class Shape;

namespace scene_export {

using Registry = entt::basic_registry<entt::entity>;

// The folder, relative to the scene file, that every model file path written into a record starts
// with.
inline constexpr std::string_view kRelativeAssetsFolder = "./generated_assets/";

// What one export shares across its actors.
struct ExportContext {
    // The export name of every exported actor and of the links and soft parts nested in one,
    // filled before any actor is converted.
    std::unordered_map<entt::entity, std::string> exportActorNames;
    // The relative path of the model file written for each shape, so a shared shape is written once.
    std::unordered_map<const Shape*, std::string> exportedShapePaths;
    // Every model file stem given out, with the last number appended to it after a collision.
    std::unordered_map<std::string, uint32_t> usedShapeFileNames;
    // Where model files are written.
    std::string assetsFolder;
};

struct ShapeFilePaths {
    std::string relativePath;
    std::string absolutePath;
};

// The file of a shape exported under name: lower-cased (A to Z only), "/", "\" and " " turned into
// "_", "_kind" appended for a non-empty kind, clipped to 200 bytes (a robot's and a link's names
// may reach 401), made unique among the stems given out by appending the smallest free number, and
// ".tarvo.h5" appended.
ShapeFilePaths MakeShapeFilePaths(std::string_view name, std::string_view kind, std::string_view relativeFolder,
                                  std::string_view assetsFolder,
                                  std::unordered_map<std::string, uint32_t>& usedShapeFileNames);

// Writes the actor's shape to paths.absolutePath unless that shape was written already; returns the
// relative path to record, empty on failure ("Could not determine the model shape for export" for
// an actor without a shape, or the model writer's error).
std::string ExportActorShape(Actor* actor, const Registry& registry, entt::entity entity, const ShapeFilePaths& paths,
                             std::unordered_map<const Shape*, std::string>& exportedShapePaths, Error& error);

// The physics part of a rigid actor's record: contact, layer, collider kind, boundary settings and,
// for a dynamic actor with a surface, density, centre of mass, inertia and gravity.
void ExportRigidActorParams(RigidActorParams& out, Actor* actor, const Registry& registry, entt::entity entity);

// The record of a soft actor: its placement, its model file ("<export name>_soft"), its energy
// terms, re-centring, collider kind, contact and material. A reduced-order actor is written as its
// full-order record. On failure out is a default record.
void ExportSoftActorToPrefab(prefab::SoftActorPrefab& out, Actor* actor, const Registry& registry, entt::entity entity,
                             ExportContext& context, Error& error);

// The record of an articulated actor without nested soft actors: its links (with their model
// files, named "<export name>_<link>"), tree joints with friction, inertia, limits and the limit
// constraints' stiffness and damping, cycle joints, a skin when the actor has its own surface,
// and the root placement with a unit rotation. On failure out is a default record.
void ExportArticulatedActorToPrefab(prefab::ArticulatedActorPrefab& out, Actor* actor, const Registry& registry,
                                    entt::entity entity, ExportContext& context, Error& error);

// Appends the actor's record to out's actor lists. False, with error clean, for an actor kind that
// is not exported; false with the reason in error when the conversion failed.
bool ExportActorToPrefab(Actor* actor, const Registry& registry, entt::entity entity, ExportContext& context,
                         prefab::ScenePrefab& out, Error& error);

// Writes a model file; the export writes through SetModelFileWriter's function when one is set.
using ModelFileWriter = void (*)(const ModelData& model, std::string_view path, Error& error);
// Replaces the model file writer; nullptr restores the HDF5 one. Lets tests fail a write part-way.
void SetModelFileWriter(ModelFileWriter writer);

} // namespace scene_export
} // namespace tarvo
