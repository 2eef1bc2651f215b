#pragma once

#include <vector>

#include "tarvo_renderer/export.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace tarvo_renderer {

// Reads a Wavefront OBJ file (polygons triangulated, lines and points ignored) with its material
// library (looked up in the OBJ file's own folder): one section per material used by the faces, in
// the order of first use across all shapes and groups. Every face corner becomes a vertex of its
// own. A section takes the material's diffuse colour (Kd) with its dissolve (d) as alpha and the
// roughness sqrt(2 / (Ns + 2)), at most 1; faces without a material, or naming one the library
// does not define, get the section defaults. Normals are kept when the file has "vn" lines and
// every corner of the section names one.
//
// Failures are one Warning, "ReadObjFromFile: failed to read '<path>': <reason>", and an empty
// list (polygons of more than 255 corners are refused). A material library that cannot be opened
// is one Warning and the faces keep the default colour; faces naming a vertex that does not exist
// are dropped, with one Warning for the file.
TARVO_RENDERER_API std::vector<MeshSection> ReadObjFromFile(const char* path);

// Writes the sections as "v" and "f" lines after the header "# Exported by Ordwin" (coordinates
// with 6 significant digits, faces numbered from 1 across sections); normals, materials and names
// are not written. The file is replaced only once completely written and closed; false (the file
// left as it was) when the folder does not exist or any write fails.
TARVO_RENDERER_API bool WriteObjToFile(const char* path, const std::vector<MeshSection>& sections);

} // namespace tarvo_renderer
