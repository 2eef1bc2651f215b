#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_renderer/path.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace ordwin::studio {

// Imported mesh files turned into the studio's preferred kinds: a GLB file to render and an engine
// model file (HDF5) to simulate. Failures are one log line and a false result; any thread.

// Reads a .dae, .obj or .stl file (letter case ignored), moves it into the converter's space when
// one is given, gives every section area-weighted vertex normals where it has none and writes a
// GLB file. The output's folder must exist.
bool ConvertToGlb(const tarvo::Path& input, const tarvo::Path& output,
                  const std::optional<tarvo::CoordinateSpaceConverter>& converter);

// Reads .stl, .obj, .off and .ply files through the engine's model loader (the converter is not
// applied to them) and .dae and .glb files through the renderer's readers (converted when a
// converter is given), optionally remeshes the surface with the mesh helper and bakes a signed
// distance grid, and saves an engine model file. A failed remesh or bake keeps the model without
// it and still saves.
bool ConvertToH5(const tarvo::Path& input, const tarvo::Path& output,
                 const std::optional<tarvo::CoordinateSpaceConverter>& converter, bool remesh, bool bakeSdf);

// The sections, given area-weighted vertex normals where they have none, as a GLB file; name says
// in the log what the geometry came from.
bool WriteSectionsAsGlb(std::vector<tarvo_renderer::MeshSection>& sections, const tarvo::Path& output,
                        const std::string& name);

// The model, optionally remeshed by the mesh helper and given a signed distance grid (the default
// grid, of at most the engine's own collider grids' 131,072 nodes), as an engine model file; a failed remesh or bake
// keeps the model without it and still saves. name says in the log what the geometry came from.
bool SaveEngineModel(tarvo::ModelData& model, const tarvo::Path& output, bool remesh, bool bakeSdf,
                     const std::string& name);

// The sections with both positions and indices joined into one triangle mesh (indices offset by
// the vertices before them), moved into the converter's space when one is given; no mesh when no
// section takes part. Normals and colours are dropped.
tarvo::ModelData MeshSectionsToModelData(const std::vector<tarvo_renderer::MeshSection>& sections,
                                         const std::optional<tarvo::CoordinateSpaceConverter>& converter);

} // namespace ordwin::studio
