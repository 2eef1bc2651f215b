#pragma once

#include <vector>

#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_renderer/path.h"

// A bot written as a URDF that other tools can read: its render models become OBJ files and its
// collision models STL files in a "meshes" folder beside the URDF (engine models are kept only
// when asked), and the URDF names those. UI thread or any other; nothing is shared.

namespace ordwin::studio {

enum class UrdfMeshRole : int32_t { Render = 0, Collision = 1 };

// One file the export writes beside the URDF: a copy of an OBJ or STL file (or of an engine model
// that is kept), else the mesh read and written in the output's format.
struct UrdfMeshOutput {
    tarvo::Path source;
    tarvo::Path output;
    UrdfMeshRole role = UrdfMeshRole::Render;
};

struct UrdfExportPlan {
    tarvo::Path urdf;
    // The bot as the URDF holds it: its links' mesh paths name the outputs.
    robotics::BotPrefab bot;
    // One per distinct source and output format, in link order; a mesh that two links share is
    // written once.
    std::vector<UrdfMeshOutput> meshes;
};

// The files the export of the bot to the URDF path writes. Render models: ".obj" and ".stl" are
// copied, others (".glb", ".dae", ...) become "<name>.obj". Collision models: ".stl" and ".obj"
// are copied, engine models (".tarvo.h5") become "<name>.stl" unless keepEngineModels, when they
// are copied; the mesh of each of a link's URDF colliders is a collision model too (the URDF then
// holds every collider: shapes as shapes, meshes as meshes, each at its origin). Two different
// sources of one name get "<name>_2", ... Nothing is written.
UrdfExportPlan PlanUrdfExport(const robotics::BotPrefab& bot, const tarvo::Path& urdf, bool keepEngineModels);

// The files of the plan that exist already and would be replaced: the URDF first, then the meshes
// in plan order (a mesh written onto its own source is none).
std::vector<tarvo::Path> FilesReplacedBy(const UrdfExportPlan& plan);

// Writes the meshes, then the URDF (robotics::SaveToUrdfFile). The bot is checked and every mesh
// to convert is read first: a bot the writer refuses or a model without triangles writes nothing
// at all. A link without a colour whose render model is a GLB file takes the file's first base
// colour (unless it is the readers' default grey) as its material. A copy or write that fails
// later ends the export there (the log names the file); the files written before it stay.
void WriteUrdfExport(const UrdfExportPlan& plan, tarvo::Error& error);

} // namespace ordwin::studio
