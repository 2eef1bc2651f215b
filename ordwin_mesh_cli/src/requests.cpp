/*
 * Decodes a request's payload into a Request according to its operation. ReadRequest resets the
 * result, checks that the operation is known and lets ReadFields read what that operation carries.
 * A payload is accepted only when every read succeeds and no bytes are left over.
 */
#include "requests.h"

namespace ordwin::mesh_cli {

using tarvo::mesh::cli::PayloadReader;

// Null for a value that is no known operation, which is how ReadRequest recognises one. A new
// operation needs a case both here and in ReadFields.
const char* OperationName(GeometryOp op) {
    switch (op) {
    case GeometryOp::RemeshSurface:
        return "RemeshSurface";
    case GeometryOp::ReconstructSurfaceFromSdf:
        return "ReconstructSurfaceFromSdf";
    case GeometryOp::ApproximateHausdorffDistance:
        return "ApproximateHausdorffDistance";
    case GeometryOp::TessellateStep:
        return "TessellateStep";
    case GeometryOp::MeshStepBody:
        return "MeshStepBody";
    case GeometryOp::CleanupMesh:
        return "CleanupMesh";
    case GeometryOp::CloseMesh:
        return "CloseMesh";
    case GeometryOp::EdgeSwapMesh:
        return "EdgeSwapMesh";
    case GeometryOp::DecimateMesh:
        return "DecimateMesh";
    case GeometryOp::ExportStepVisual:
        return "ExportStepVisual";
    }
    return nullptr;
}

namespace {

// Meshes are read in payload order. After success the vector holds exactly count of them, so code
// that runs the operation can index them directly.
bool ReadMeshes(PayloadReader& reader, size_t count, Request& request) {
    request.meshes.resize(count);
    for (tarvo::mesh::cli::MeshData& mesh : request.meshes) {
        if (!reader.ReadMeshData(mesh)) {
            return false;
        }
    }
    return true;
}

// The bytes are taken as they are, with the length coming from the array and not from a
// terminator.
bool ReadPath(PayloadReader& reader, Request& request) {
    std::vector<char> bytes;
    if (!reader.ReadByteArray(bytes)) {
        return false;
    }
    request.stepPath.assign(bytes.begin(), bytes.end());
    return true;
}

// The order of the reads is the payload's layout and must match the sender's: remeshing has its
// parameters before the mesh, while closing, edge swapping and decimation have them after. Each &&
// stops at the first read that fails. request.op must be set beforehand.
bool ReadFields(PayloadReader& reader, Request& request) {
    switch (request.op) {
    case GeometryOp::RemeshSurface:
        return reader.ReadSurfaceRemeshingParams(request.remeshing) && ReadMeshes(reader, 1, request);
    case GeometryOp::ReconstructSurfaceFromSdf:
        return reader.ReadScalarField3d(request.field);
    case GeometryOp::ApproximateHausdorffDistance:
        return ReadMeshes(reader, 2, request);
    case GeometryOp::TessellateStep:
        return ReadPath(reader, request) && reader.ReadStepTessellationParams(request.tessellation);
    case GeometryOp::MeshStepBody:
        return ReadPath(reader, request) && reader.ReadStepMeshBodyParams(request.bodyMeshing);
    case GeometryOp::CleanupMesh:
        return ReadMeshes(reader, 1, request);
    case GeometryOp::CloseMesh:
        return ReadMeshes(reader, 1, request) && reader.ReadMeshClosureParams(request.closure);
    case GeometryOp::EdgeSwapMesh:
        return ReadMeshes(reader, 2, request) && reader.ReadMeshEdgeSwapParams(request.edgeSwap);
    case GeometryOp::DecimateMesh:
        return ReadMeshes(reader, 1, request) && reader.ReadMeshDecimateParams(request.decimation);
    // Read in full although the helper refuses the operation, so a well-formed request gets that
    // refusal and not the answer for a malformed one.
    case GeometryOp::ExportStepVisual:
        return ReadPath(reader, request) && reader.ReadStepVisualExportParams(request.visualExport) &&
               reader.ReadVisualExportOutputs(request.outputs);
    }
    return false;
}

} // namespace

bool ReadRequest(GeometryOp op, tarvo::Span<const char> payload, Request& request) {
    // Clears what an earlier request left; fields the operation does not carry keep their
    // defaults.
    request = Request();
    request.op = op;
    PayloadReader reader(payload);
    // An unknown operation is turned away before anything is read, and a single byte too many
    // makes the request fail.
    return OperationName(op) != nullptr && ReadFields(reader, request) && reader.AtEnd();
}

} // namespace ordwin::mesh_cli
