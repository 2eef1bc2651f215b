#pragma once

#include <string_view>

// The texts that the mesh helper client records in an Error. An Error keeps its text by pointer, and
// a request's error is often read on another thread after the requesting one has ended, so every
// text here lives until the process exits. The fixed texts are arrays, one object (and address) in
// every file that names them.

namespace tarvo::mesh::messages {

inline constexpr char kHelperNotFound[] =
    "ordwin_mesh_cli helper not found, so this mesh operation cannot run. Install the ordwin-mesh-cli "
    "distribution, place the helper next to this executable, or point ORDWIN_MESH_CLI_PATH at it.";
inline constexpr char kStdinPipeFailed[] = "Failed to create stdin pipe for ordwin_mesh_cli.";
inline constexpr char kStdoutPipeFailed[] = "Failed to create stdout pipe for ordwin_mesh_cli.";
inline constexpr char kSpawnFailed[] = "Failed to spawn ordwin_mesh_cli.";
inline constexpr char kWriteFailed[] = "Failed to write the request to ordwin_mesh_cli.";
inline constexpr char kMalformedResponse[] = "ordwin_mesh_cli returned a malformed or empty response.";
inline constexpr char kHelperReportedError[] = "ordwin_mesh_cli reported an error processing the request.";
inline constexpr char kTimedOut[] = "ordwin_mesh_cli did not finish within the time limit and was killed.";

// The mesh operations' and statistics' own texts.
inline constexpr char kNotTriangles[] = "Input mesh must be a triangle mesh (nodesPerElement == 3).";
inline constexpr char kMalformedMeshResponse[] = "Malformed mesh response from ordwin_mesh_cli.";
inline constexpr char kMalformedExportResponse[] = "Malformed ExportStepVisual response from ordwin_mesh_cli.";
inline constexpr char kMalformedHausdorffResponse[] =
    "Malformed ApproximateHausdorffDistance response from ordwin_mesh_cli.";
inline constexpr char kNoOutputs[] = "No output files were requested.";
inline constexpr char kSdfDimensionsTooSmall[] = "SDF dimensions must all be at least two.";
inline constexpr char kSdfDimensionsOverflow[] = "SDF dimensions overflow the protocol sample count.";
inline constexpr char kSdfCountMismatch[] = "SDF dimensions do not match the value count.";
inline constexpr char kSdfValuesNotFinite[] = "SDF values must be finite.";
inline constexpr char kSdfBoundsInvalid[] = "SDF bounds must be finite and non-degenerate.";
inline constexpr char kSdfNegativeBoundsInvalid[] = "SDF negative-value bounds must be finite.";
inline constexpr char kMeshHasNoVertices[] = "Input mesh has no vertices.";
inline constexpr char kMeshHasNoFaces[] = "Input mesh has no faces.";
inline constexpr char kIndexOutOfBounds[] = "Connectivity index out of bounds.";
inline constexpr char kReferenceNotTriangles[] = "Reference mesh must be a triangle mesh (nodesPerElement == 3).";
inline constexpr char kReferenceHasNoVertices[] = "Reference mesh has no vertices.";
inline constexpr char kReferenceHasNoFaces[] = "Reference mesh has no faces.";

// Helper texts are cut to this many bytes, and at most this many distinct ones are kept.
inline constexpr size_t kMaxHelperTextBytes = 1024;
inline constexpr size_t kMaxHelperTexts = 4096;

// "ordwin_mesh_cli was terminated by signal N."; one text per signal number.
const char* SignalMessage(int signal);
// "ordwin_mesh_cli exited with status N."; one text per exit code.
const char* ExitStatusMessage(int code);
// The helper's own failure text, interned: one copy per distinct text, cut at its first NUL byte and
// to kMaxHelperTextBytes (whole UTF-8 sequences). An empty text, and every new text once
// kMaxHelperTexts are kept, gives kHelperReportedError.
const char* HelperText(std::string_view text);
// How many helper texts are kept.
size_t CountHelperTexts();

} // namespace tarvo::mesh::messages
