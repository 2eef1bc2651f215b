#include "step_mesh.h"

// Built where Open CASCADE is not available: both STEP operations refuse.

namespace ordwin::mesh_cli {

bool TessellateStep(const std::string&, const tarvo::mesh::StepTessellationParams&, tarvo::mesh::cli::MeshData&,
                    std::string& failure) {
    failure = "TessellateStep is not supported by this helper.";
    return false;
}

bool MeshStepBody(const std::string&, const tarvo::mesh::StepMeshBodyParams&, tarvo::mesh::cli::MeshData&,
                  std::string& failure) {
    failure = "MeshStepBody is not supported by this helper.";
    return false;
}

} // namespace ordwin::mesh_cli
