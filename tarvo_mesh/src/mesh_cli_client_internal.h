#pragma once

#include <cstddef>
#include <string>

// What the mesh helper client keeps to itself; the tests reach it by linking the library's objects.

namespace tarvo::mesh {

// ResolveMeshCliPath's lookup.
std::string FindMeshCliPath();
// The same lookup for a given value of ORDWIN_MESH_CLI_PATH (null when it is not set) and path of
// the running executable (empty when it cannot be had).
std::string FindMeshCliPathFor(const char* variable, const std::string& executablePath);

// How many helpers are registered in flight.
size_t CountInFlightMeshCli();

} // namespace tarvo::mesh
