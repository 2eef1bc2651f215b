#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

// Triangle meshes in the Wavefront OBJ, STL, PLY and OFF formats, read into a model and written
// from a mesh.
//
// Every reader does nothing when the error already holds a failure. On success the model is
// reset and holds only `mesh`: three nodes per element, three float coordinates per node in the
// file's own units, three node indices per triangle, no skinning. Normals, texture coordinates,
// colours, materials, groups and names of the source are dropped. STL and PLY nodes at bit-equal
// positions (either sign of zero) are merged and triangles that collapse are dropped; OBJ and OFF
// nodes are kept as the file numbers them. A file that is malformed, truncated, declares more
// data than it holds, refers to missing vertices or holds a non-finite coordinate is refused
// with a message in the error; header counts never size an allocation beyond what the data can
// hold. The readers keep no state and may run on several threads at once.

namespace tarvo::model {

// OBJ through tinyobjloader: polygons are triangulated by the library (quads along the shorter
// diagonal, larger polygons by ear clipping) and may have at most 255 corners; lines and points
// are not used, and material files are not read.
TARVO_CORE_API void LoadObjFromFile(ModelData& out, std::string_view path, Error& error);
TARVO_CORE_API void LoadObjFromBytes(ModelData& out, Span<const char> bytes, Error& error);

// tinyobjloader triangulates polygons by ear clipping, in time quadratic in the corner count, and
// keeps a face's corner count in a byte. OBJ readers refuse text with a face of more corners
// before parsing it, so a small file cannot hold a reader for minutes.
inline constexpr size_t kMaxObjFaceCorners = 255;
// Whether a face line ("f ...") of the OBJ text has more than kMaxObjFaceCorners corners.
TARVO_CORE_API bool HasOversizedObjFace(Span<const char> text);
// tinyobjloader reads a coordinate word it cannot parse as 0, "nan", "inf" and "abc" among them,
// and reads a word only as far as a decimal number starts it ("0x1p200" as 0): OBJ readers refuse
// a vertex line ("v ...") whose three coordinates hold a word that spells a value that is not
// finite (as they refuse a number beyond the float range) or a word that is not a whole decimal
// number ("OBJ mesh holds a coordinate that is not a number."). What one walk over the text finds
// first: such a vertex line or a face of more than kMaxObjFaceCorners corners, with its line
// (counted from 1) and, for a coordinate, its word, where asked.
enum class ObjTextProblem : int32_t { None = 0, OversizedFace = 1, NonFiniteCoordinate = 2, NotANumber = 3 };
TARVO_CORE_API ObjTextProblem FindObjTextProblem(Span<const char> text, size_t* line = nullptr,
                                                 std::string* word = nullptr);

// STL, binary when the size is 84 + 50 n for the triangle count n stored at byte 80, otherwise
// ASCII (text starting with the word "solid").
TARVO_CORE_API void LoadStlFromFile(ModelData& out, std::string_view path, Error& error);
TARVO_CORE_API void LoadStlFromBytes(ModelData& out, Span<const char> bytes, Error& error);

// PLY in ASCII or binary (either byte order): the x, y and z properties of the element "vertex"
// and the index lists ("vertex_indices", else "vertex_index") of the element "face", each face
// fan-triangulated. Parse failures log the details at Warning.
TARVO_CORE_API void LoadPlyFromFile(ModelData& out, std::string_view path, Error& error);
TARVO_CORE_API void LoadPlyFromBytes(ModelData& out, Span<const char> bytes, Error& error);

// Plain OFF (the "OFF" keyword may be left out; no colour, normal or 4D variants); lines whose
// first non-blank character is '#' are comments. Faces are fan-triangulated.
TARVO_CORE_API void LoadOffFromFile(ModelData& out, std::string_view path, Error& error);
TARVO_CORE_API void LoadOffFromBytes(ModelData& out, Span<const char> bytes, Error& error);

// Encoding of the formats that have both a text and a binary form (STL and PLY).
enum class MeshFileEncoding : int32_t { Ascii = 0, Binary = 1 };

// Writers of a triangle mesh (three nodes per element). The mesh must be consistent: coordinates
// three per node and finite, connectivity three per triangle, every index naming a node; anything
// else is refused with a message and nothing is written. Text forms write each coordinate with
// the fewest digits that read back as the same float. STL stores each triangle with its own
// corners (and the unit normal of its corners), so unreferenced nodes are lost and shared nodes
// are merged again on reading. The file forms replace the file only once it is completely
// written (tarvo::WriteFile). Bytes are empty on failure.
TARVO_CORE_API DynamicArray<char> SaveObjToBytes(const MeshDataView& mesh, Error& error);
TARVO_CORE_API DynamicArray<char> SaveStlToBytes(const MeshDataView& mesh, MeshFileEncoding encoding, Error& error);
TARVO_CORE_API DynamicArray<char> SavePlyToBytes(const MeshDataView& mesh, MeshFileEncoding encoding, Error& error);
TARVO_CORE_API DynamicArray<char> SaveOffToBytes(const MeshDataView& mesh, Error& error);

TARVO_CORE_API void SaveObjToFile(const MeshDataView& mesh, std::string_view path, Error& error);
TARVO_CORE_API void SaveStlToFile(const MeshDataView& mesh, std::string_view path, MeshFileEncoding encoding,
                                  Error& error);
TARVO_CORE_API void SavePlyToFile(const MeshDataView& mesh, std::string_view path, MeshFileEncoding encoding,
                                  Error& error);
TARVO_CORE_API void SaveOffToFile(const MeshDataView& mesh, std::string_view path, Error& error);

} // namespace tarvo::model
