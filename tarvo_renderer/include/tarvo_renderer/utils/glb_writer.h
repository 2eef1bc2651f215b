#pragma once

#include <cstdint>
#include <vector>

#include "tarvo_renderer/export.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace tarvo_renderer {

// Packs the usable sections into one binary glTF 2.0 container (GLB) with a fixed, minimal
// layout: one scene, one node, one mesh with one primitive per usable section (in order), one
// double-sided metallic-roughness material per primitive whose section has one (hasMaterial; no
// "materials" at all when none has), accessors for positions (with their
// bounds), normals (only while hasNormals is set) and 32-bit indices, and one embedded buffer
// holding those blocks back to back. The JSON is one line in a fixed member order with floats
// written as "%.9g" (non-finite values never reach it: bounds skip them and non-finite material
// factors are written as the section defaults); the generator is "tarvo_renderer". Equal input
// gives equal bytes.
//
// Empty when no section is usable or when the container would not fit the format's 32-bit
// lengths. A section with hasNormals set and a normal count other than its position count is a
// programmer error (assertion).
TARVO_RENDERER_API std::vector<uint8_t> BuildGlbFromMeshSections(const std::vector<MeshSection>& sections);

// Writes BuildGlbFromMeshSections's container to path. The file is replaced only once completely
// written and closed; false (the file left as it was) when there is no container to write, when
// the folder does not exist or when any write fails.
TARVO_RENDERER_API bool WriteGlbToFile(const char* path, const std::vector<MeshSection>& sections);

} // namespace tarvo_renderer
