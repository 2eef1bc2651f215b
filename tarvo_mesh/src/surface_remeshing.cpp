/*
 * Packs remeshing parameters and a triangle mesh into one request and returns the mesh that
 * InvokeMeshOp yields.
 */
#include "mesh_cli_messages.h"
#include "tarvo_mesh/mesh_cli_adapter.h"
#include "tarvo_mesh/mesh_operations.h"

namespace tarvo::mesh {

tarvo::MeshData RemeshSurface(const tarvo::MeshDataView& mesh, const SurfaceRemeshingParams& params,
                              tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    if (mesh.nodesPerElement != 3) {
        TARVO_SET_ERROR(error, messages::kNotTriangles);
        return {};
    }
    cli::PayloadWriter writer;
    // The parameters precede the mesh on the wire.
    writer.WriteSurfaceRemeshingParams(params);
    // The writer already holds the parameters here, but a failed conversion returns before
    // anything is sent.
    const cli::MeshData wire = cli_adapter::ToCliMeshData(mesh, error);
    if (!error.IsOK()) {
        return {};
    }
    writer.WriteMeshData(wire);
    return InvokeMeshOp(cli::GeometryOp::RemeshSurface, writer, error);
}

} // namespace tarvo::mesh
