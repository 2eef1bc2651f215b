#pragma once

// Targets of the libFuzzer harnesses for the OBJ, STL, PLY and OFF readers. The same function runs
// over the checked-in corpus (corpus/obj, corpus/stl, corpus/ply, corpus/off) as an ordinary test.

#include <cstddef>
#include <cstdint>

namespace tarvo_fuzz {

enum class MeshFormat { Obj, Stl, Ply, Off };

// Reads the input as a file of the format. Whatever the input, the reader must return (a crash,
// a sanitizer report or an allocation beyond the fuzzer's limit is a finding). When it reads,
// the model must hold only a consistent triangle mesh (finite coordinates, indices naming
// nodes), and what the format's writers make of that mesh must read back to the same triangles.
// False when a check fails; `loaded` (optional) tells whether the reader accepted the input.
bool ReadMeshAndCheck(MeshFormat format, const uint8_t* data, size_t size, bool* loaded = nullptr);

} // namespace tarvo_fuzz
