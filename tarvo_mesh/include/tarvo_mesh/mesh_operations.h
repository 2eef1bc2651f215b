#pragma once

#include <string_view>
#include <vector>

#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_mesh/export.h"
#include "tarvo_mesh/mesh_cli_protocol.h"
#include "tarvo_mesh/mesh_params.h"

// The mesh operations, each run in one ordwin_mesh_cli process (tarvo_mesh/mesh_cli_client.h) that
// blocks the calling thread until it has answered. Every operation does nothing when error already
// holds a message and returns the empty result (a default MeshData, false) whenever error holds one
// afterwards. Input meshes are checked against the engine's model rules before anything starts, and
// a mesh the helper returns is checked again: an invalid mesh never reaches the caller. Texts
// recorded in error live until the process exits.

namespace tarvo::mesh {

// Runs the request and reads one mesh from the answer; the answer must hold exactly that mesh.
TARVO_MESH_API tarvo::MeshData InvokeMeshOp(cli::GeometryOp op, const cli::PayloadWriter& request,
                                            tarvo::Error& error);

// Triangles only: anything else fails here with "Input mesh must be a triangle mesh
// (nodesPerElement == 3)." and starts no helper.
TARVO_MESH_API tarvo::MeshData RemeshSurface(const tarvo::MeshDataView& mesh, const SurfaceRemeshingParams& params,
                                             tarvo::Error& error);
// The zero level set of a sampled grid; the grid's own checks run first (tarvo_mesh/mesh_cli_adapter.h).
TARVO_MESH_API tarvo::MeshData ReconstructSurfaceFromSdf(const tarvo::GridSdfDataView& sdf, tarvo::Error& error);
// The helper opens the file; neither the path nor the parameters are judged here.
TARVO_MESH_API tarvo::MeshData TessellateStep(std::string_view stepPath, const StepTessellationParams& params,
                                              tarvo::Error& error);
TARVO_MESH_API tarvo::MeshData MeshStepBody(std::string_view stepPath, const StepMeshBodyParams& params,
                                            tarvo::Error& error);
// These four leave the element type to the helper.
TARVO_MESH_API tarvo::MeshData CleanupMesh(const tarvo::MeshDataView& mesh, tarvo::Error& error);
TARVO_MESH_API tarvo::MeshData CloseMesh(const tarvo::MeshDataView& mesh, const MeshClosureParams& params,
                                         tarvo::Error& error);
TARVO_MESH_API tarvo::MeshData EdgeSwapMesh(const tarvo::MeshDataView& mesh, const tarvo::MeshDataView& reference,
                                            const MeshEdgeSwapParams& params, tarvo::Error& error);
TARVO_MESH_API tarvo::MeshData DecimateMesh(const tarvo::MeshDataView& mesh, const MeshDecimateParams& params,
                                            tarvo::Error& error);
// Writes the requested files; statuses gets one entry per output, the i-th for the i-th output,
// and is left empty on failure. No outputs fails with "No output files were requested.".
TARVO_MESH_API bool ExportStepVisual(std::string_view stepPath, tarvo::Span<const VisualExportOutput> outputs,
                                     const StepVisualExportParams& params, std::vector<VisualExportStatus>& statuses,
                                     tarvo::Error& error);

} // namespace tarvo::mesh
