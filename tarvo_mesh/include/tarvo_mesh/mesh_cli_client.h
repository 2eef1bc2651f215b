#pragma once

#include <string>
#include <vector>

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_mesh/export.h"
#include "tarvo_mesh/mesh_cli_protocol.h"

// Running the external mesh helper program ordwin_mesh_cli: one child process per request, one
// request frame written to its standard input, one response frame read from its standard output.

namespace tarvo::mesh {

// The helper's path, empty when none is found; looked up anew on every call. A set, non-empty
// ORDWIN_MESH_CLI_PATH decides alone (a regular file, canonicalised). Otherwise "ordwin_mesh_cli"
// beside the running executable (as joined), else "../../ordwin_mesh_cli/_native/ordwin_mesh_cli"
// from the executable's folder (canonicalised).
TARVO_MESH_API std::string ResolveMeshCliPath();

// Runs one request in a new helper process and returns its response payload; empty whenever error
// holds a message afterwards. Does nothing when error already holds one. A non-empty extraArgument
// becomes the helper's first command-line argument. The helper gets this process's environment and
// standard error. Blocks the calling thread until the helper has answered and been reaped, it was
// killed by CancelInFlightMeshCli, or the time limit ran out (the helper is then killed). Messages
// built at run time are kept for the life of the process, so an error may be read on any thread,
// at any time later.
TARVO_MESH_API std::vector<char> InvokeMeshCli(const std::string& extraArgument, cli::GeometryOp op,
                                               tarvo::Span<const char> payload, tarvo::Error& error);
TARVO_MESH_API std::vector<char> InvokeMeshCli(cli::GeometryOp op, tarvo::Span<const char> payload,
                                               tarvo::Error& error);

// Kills (SIGKILL) every helper of this process still in flight, from any thread, and also those
// whose requests have begun but whose helpers are not running yet. Requests that start after it
// returns are not affected. Does not wait; each killed request fails with
// "ordwin_mesh_cli was terminated by signal 9.".
TARVO_MESH_API void CancelInFlightMeshCli();

// The wall-clock limit of each request from its start, 600 s by default; 0 (or a value that is not
// a positive number) means no limit. A request past its limit has its helper killed and fails with
// "ordwin_mesh_cli did not finish within the time limit and was killed.". Requests read the limit
// when they start.
TARVO_MESH_API void SetMeshCliTimeoutSeconds(double seconds);

} // namespace tarvo::mesh
