#pragma once

#include <vector>

#include "tarvo_renderer/export.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace tarvo_renderer {

// Reads an ASCII or binary STL file (ASCII when its first 256 bytes, in any letter case, hold
// "solid", a line feed, "facet" and "normal") into at most one section without normals and with
// the default material. Vertices at exactly equal positions (either sign of zero) are welded into
// one; positions come out sorted by x, then y, then z, and triangles that collapse under welding
// are dropped. The file's facet normals are read but not returned.
//
// Failures are logged at Warning as "ReadStlFromFile: failed to read '<path>': <reason>"; a file
// holding more than one solid with triangles is refused as "ReadStlFromFile: '<path>' has
// multiple solids; unsupported.".
TARVO_RENDERER_API std::vector<MeshSection> ReadStlFromFile(const char* path);

} // namespace tarvo_renderer
