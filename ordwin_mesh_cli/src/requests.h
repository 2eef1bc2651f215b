#pragma once

#include <string>
#include <vector>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

using tarvo::mesh::cli::GeometryOp;

// One decoded request: the fields its operation's payload carries, in wire order.
struct Request {
    GeometryOp op = GeometryOp::CleanupMesh;
    // The operation's meshes (mesh, then reference).
    std::vector<tarvo::mesh::cli::MeshData> meshes;
    tarvo::mesh::cli::ScalarField3d field;
    std::string stepPath;
    tarvo::mesh::SurfaceRemeshingParams remeshing;
    tarvo::mesh::StepTessellationParams tessellation;
    tarvo::mesh::StepMeshBodyParams bodyMeshing;
    tarvo::mesh::StepVisualExportParams visualExport;
    tarvo::mesh::MeshClosureParams closure;
    tarvo::mesh::MeshEdgeSwapParams edgeSwap;
    tarvo::mesh::MeshDecimateParams decimation;
    std::vector<tarvo::mesh::VisualExportOutput> outputs;
};

// The operation's name, null for a code the protocol does not have.
const char* OperationName(GeometryOp op);

// Reads the payload of the operation; false unless it reads completely with nothing left over.
bool ReadRequest(GeometryOp op, tarvo::Span<const char> payload, Request& request);

} // namespace ordwin::mesh_cli
