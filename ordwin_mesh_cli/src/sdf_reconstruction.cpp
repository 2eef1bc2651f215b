/*
 * Forwards a sampled grid to the grid module's exported function, looked up by name when the call
 * is made.
 */
#include "modules.h"
#include "sdf_surface.h"

namespace ordwin::mesh_cli {

bool ReconstructSurfaceFromSdf(const tarvo::mesh::cli::ScalarField3d& field, tarvo::mesh::cli::MeshData& output,
                               std::string& failure) {
    using Entry = bool (*)(const tarvo::mesh::cli::ScalarField3d&, tarvo::mesh::cli::MeshData&, std::string&);
    // The pointer type must match the exported function exactly, since the cast hides any
    // mismatch.
    const auto reconstruct = reinterpret_cast<Entry>(ModuleEntryPoint(
        "ordwin_mesh_cli_grid.so", "ordwin_mesh_cli_reconstruct_surface", "ReconstructSurfaceFromSdf", failure));
    return reconstruct != nullptr && reconstruct(field, output, failure);
}

} // namespace ordwin::mesh_cli
