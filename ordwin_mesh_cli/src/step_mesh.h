#pragma once

#include <string>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// The STEP operations read the file in millimetres, take their deflections and edge lengths in
// millimetres and answer in metres.

// Operation 4: the faces of a STEP file's shapes meshed within the deflections and joined into one
// triangle mesh.
bool TessellateStep(const std::string& path, const tarvo::mesh::StepTessellationParams& params,
                    tarvo::mesh::cli::MeshData& output, std::string& failure);

// Operation 5: the tessellation, then isotropic remeshing to the target edge length (0: the fraction
// of the bounding-box diagonal).
bool MeshStepBody(const std::string& path, const tarvo::mesh::StepMeshBodyParams& params,
                  tarvo::mesh::cli::MeshData& output, std::string& failure);

} // namespace ordwin::mesh_cli
