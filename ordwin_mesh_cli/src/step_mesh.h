#pragma once

#include <string>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// Operation 4: the faces of a STEP file's shapes meshed within the deflections and joined into one
// triangle mesh, in the file's length unit (millimetres unless the file says otherwise).
bool TessellateStep(const std::string& path, const tarvo::mesh::StepTessellationParams& params,
                    tarvo::mesh::cli::MeshData& output, std::string& failure);

// Operation 5: the tessellation, then isotropic remeshing to the target edge length.
bool MeshStepBody(const std::string& path, const tarvo::mesh::StepMeshBodyParams& params,
                  tarvo::mesh::cli::MeshData& output, std::string& failure);

} // namespace ordwin::mesh_cli
