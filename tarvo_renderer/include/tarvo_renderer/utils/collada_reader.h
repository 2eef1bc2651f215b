#pragma once

#include <string>
#include <vector>

#include "tarvo_renderer/export.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace tarvo_renderer {

// Reads the triangle geometry of a COLLADA (.dae) document: one section per "triangles",
// "polylist" or "polygons" element of each geometry, repeated for every node of the visual scenes
// that instances the geometry (with the node's world transform), or once untransformed when none
// does. Polygons become triangle fans; every corner is a vertex of its own. Positions and normals
// come back Y up (the document's Z_UP or X_UP is turned) in the document's own units. Each section
// takes the diffuse colour of the effect bound to its material (0.6, 0.6, 0.6, 1 without one) and
// the roughness sqrt(2 / (shininess + 2)), at most 1 (0.30151135 without a shininess).
//
// A file that cannot be loaded as XML is one Warning, "ReadColladaFromFile: failed to read
// '<path>'.", and an empty list. Missing parts and unresolved references give defaults or no
// section; triangles whose indices lie outside their lists or sources are dropped, with one Warning
// for the file. A position that is not finite refuses the file (one Warning, an empty list).
TARVO_RENDERER_API std::vector<MeshSection> ReadColladaFromFile(const char* path);
// The same; a file refused for a position that is not finite also leaves in `failure` the
// Warning's reason, "COLLADA mesh contains a non-finite coordinate.", which is cleared otherwise.
TARVO_RENDERER_API std::vector<MeshSection> ReadColladaFromFileReportingFailure(const char* path,
                                                                               std::string& failure);

} // namespace tarvo_renderer
