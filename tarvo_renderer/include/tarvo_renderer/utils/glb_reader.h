#pragma once

#include <string>
#include <vector>

#include "tarvo_renderer/export.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace tarvo_renderer {

// Reads a glTF 2.0 file, binary (GLB) or JSON, into one section per triangle-list primitive and
// per node that instances its mesh, with the node's world transform applied (normals through its
// 3x3 block, renormalised). Files without any node holding a mesh give the primitives of all
// meshes untransformed. Geometry compressed with EXT_meshopt_compression or
// KHR_draco_mesh_compression is decoded. Values stay in the file's own space (glTF: Y up, metres).
//
// Taken of each primitive: POSITION, NORMAL when it has as many values, the indices (0, 1, 2, ...
// without an index accessor) and the metallic-roughness factors of its material (the section
// defaults without one). Everything else in the file is ignored.
//
// Buffers come from the GLB's binary chunk, from "data:" URIs, or from files named by relative
// URIs that stay inside the file's own folder; any other URI fails the read. Counts and lengths
// read from the file are checked against the data present. Triangles naming a vertex that does not
// exist are dropped, with one Warning for the file. Every failure is one Warning line (prefixed
// "ReadGlbFromFile: " or "ReadGlb: ") and an empty list; an empty file gives an empty list
// without a message.
TARVO_RENDERER_API std::vector<MeshSection> ReadGlbFromFile(const char* path);
// The same; a file refused for a position that is not finite also leaves in `failure` the
// Warning's reason, "glTF mesh contains a non-finite coordinate.", which is cleared otherwise.
TARVO_RENDERER_API std::vector<MeshSection> ReadGlbFromFileReportingFailure(const char* path, std::string& failure);

} // namespace tarvo_renderer
