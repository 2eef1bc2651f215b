/*
 * Turns STEP files into triangle meshes in metres, leaving the CAD work to a module looked up at
 * call time. Both operations go through the same local Tessellate, which returns millimetres and a
 * count of failed faces. One converts that result directly, the other remeshes it first. The
 * conversion to metres is the last step in both, because the lengths in the parameters are
 * millimetres.
 */
#include "step_mesh.h"

#include "modules.h"
#include "remesh_surface.h"

namespace ordwin::mesh_cli {

namespace {

namespace cli = tarvo::mesh::cli;

// Open CASCADE reads every STEP file in millimetres, the caller's meshes are metres.
constexpr double kMetresPerMillimetre = 0.001;

// Scales in place, so it must run exactly once per mesh.
void ToMetres(cli::MeshData& mesh) {
    for (double& coordinate : mesh.coordinates) {
        coordinate *= kMetresPerMillimetre;
    }
}

// The STEP module's tessellation: the file's faces meshed and joined; failedFaces counts the faces
// that gave no triangles.
bool Tessellate(const char* operation, const std::string& path, double linearDeflection, double angularDeflection,
                bool combineSolids, cli::MeshData& output, int& failedFaces, std::string& failure) {
    using Entry = bool (*)(const std::string&, double, double, bool, cli::MeshData&, int&, std::string&);
    // The cast is unchecked: Entry has to repeat the exported function's parameter list, in order
    // and type.
    const auto tessellate = reinterpret_cast<Entry>(
        ModuleEntryPoint("ordwin_mesh_cli_step.so", "ordwin_mesh_cli_tessellate_step", operation, failure));
    // Zeroed first, so the count is defined even when no entry point was found.
    failedFaces = 0;
    return tessellate != nullptr &&
           tessellate(path, linearDeflection, angularDeflection, combineSolids, output, failedFaces, failure);
}

} // namespace

bool TessellateStep(const std::string& path, const tarvo::mesh::StepTessellationParams& params, cli::MeshData& output,
                    std::string& failure) {
    int failedFaces = 0;
    // Solids stay separate here, and the number of failed faces is not passed on: success means
    // that some triangles came out.
    if (!Tessellate("TessellateStep", path, params.linearDeflection, params.angularDeflection, false, output,
                    failedFaces, failure)) {
        return false;
    }
    ToMetres(output);
    return true;
}

bool MeshStepBody(const std::string& path, const tarvo::mesh::StepMeshBodyParams& params, cli::MeshData& output,
                  std::string& failure) {
    // Refused before the module is looked up or the file read.
    if (params.edgeSampling != 0) {
        failure = "MeshStepBody edgeSampling 1 is not supported by this helper.";
        return false;
    }
    cli::MeshData tessellated;
    int failedFaces = 0;
    if (!Tessellate("MeshStepBody", path, params.linearDeflection, params.angularDeflection,
                    params.combineTouchingSolids, tessellated, failedFaces, failure)) {
        return false;
    }
    // The module succeeds as long as it has some triangles, so a surface with holes is caught here
    // unless the caller accepts one.
    if (failedFaces > 0 && !params.allowPartialFailure) {
        failure = "MeshStepBody could not mesh every face of the STEP file.";
        return false;
    }
    // Remeshed in millimetres, the unit of the target edge length.
    if (!RemeshToEdgeLength(tessellated, params.targetEdgeLength, params.targetEdgeLengthFraction, output, failure)) {
        return false;
    }
    ToMetres(output);
    return true;
}

} // namespace ordwin::mesh_cli
