#pragma once

// Targets of the libFuzzer harnesses for the renderer's mesh file readers (GLB and glTF, STL, OBJ,
// COLLADA). The same function runs over the checked-in corpora (corpus/glb, corpus/stl, corpus/obj,
// corpus/collada) as an ordinary test.

#include <cstddef>
#include <cstdint>

namespace tarvo_renderer_fuzz {

enum class MeshFormat { Glb, Stl, Obj, Collada };

// Reads the input as a file of the format. Whatever the input, the reader must return (a crash, a
// sanitizer report or an allocation beyond the fuzzer's limit is a finding). What it returns must
// be usable sections (whole vertices, indices naming vertices, normals matching positions when
// set), and what the GLB writer makes of them must read back to the same geometry. False when a
// check fails; `sections` (optional) tells how many sections were read.
bool ReadMeshFileAndCheck(MeshFormat format, const uint8_t* data, size_t size, size_t* sections = nullptr);

} // namespace tarvo_renderer_fuzz
