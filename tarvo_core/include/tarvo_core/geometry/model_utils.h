#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

namespace picojson {
class value;
}

namespace tarvo {

// What in-memory model bytes hold. Model: the engine's own model file, HDF5 when the bytes carry
// the HDF5 signature, else JSON text.
enum class MeshFileType : int32_t { Model = 0, Ply = 1, Off = 2, Stl = 3, Obj = 4 };

// The form SaveToFile writes.
enum class FileFormat : int32_t { Json = 0, Hdf5 = 1 };

class TetrahedralMesh;

// Loads the model file at path and builds its tetrahedral mesh (boundary derived). Empty, with
// "File does not contain a tetrahedral mesh", when the model holds no tetrahedral mesh.
TARVO_CORE_API std::unique_ptr<TetrahedralMesh> LoadTetrahedralMesh(const std::string& path, Error& error);

} // namespace tarvo

// Model files: the engine's HDF5 and JSON forms and the mesh formats OBJ, STL, PLY and OFF. Every
// operation does nothing, and returns an empty result, when error already holds a failure.
namespace tarvo::model {

// Reads by the path's ending: exactly ".h5" HDF5; ".obj", ".stl", ".ply", ".off" in any case the
// mesh readers; anything else JSON. Neither corrected nor validated.
TARVO_CORE_API ModelData LoadFromFileUnvalidated(std::string_view path, Error& error);
// LoadFromFileUnvalidated, then AutoCorrect and Validate. The model is returned even when a step
// failed, so callers must test error.
TARVO_CORE_API ModelData LoadFromFile(std::string_view path, Error& error);
TARVO_CORE_API ModelData LoadFromBytesUnvalidated(Span<const char> bytes, MeshFileType type, Error& error);
TARVO_CORE_API ModelData LoadFromBytes(Span<const char> bytes, MeshFileType type, Error& error);

// Writes the model under path unchanged (no extension is added or looked at), creating missing
// parent folders. The previous file at path survives a failed save.
TARVO_CORE_API void SaveToFile(const ModelData& model, std::string_view path, FileFormat format, Error& error);
TARVO_CORE_API void SaveToFile(const ModelDataView& model, std::string_view path, FileFormat format, Error& error);

// The model's JSON form, indented; absent members are written as null.
TARVO_CORE_API DynamicString SaveToJsonString(const ModelData& model, Error& error);

// Converts a parsed JSON model (the current form, or the earlier flat form recognised by a
// top-level "coordinates" key) into out, which is reset first.
TARVO_CORE_API void LoadFromJsonValue(ModelData& out, const picojson::value& value, Error& error);

} // namespace tarvo::model

// The model operations under the names the studio links against; each forwards to tarvo::model.
namespace tarvo::model_utils {

TARVO_CORE_API ModelData LoadFromFile(std::string_view path, Error& error);
TARVO_CORE_API ModelData LoadFromFileUnvalidated(std::string_view path, Error& error);
TARVO_CORE_API ModelData LoadFromBytes(Span<const char> bytes, MeshFileType type, Error& error);
TARVO_CORE_API ModelData LoadFromBytesUnvalidated(Span<const char> bytes, MeshFileType type, Error& error);
TARVO_CORE_API void SaveToFile(const ModelData& model, std::string_view path, FileFormat format, Error& error);
TARVO_CORE_API void SaveToFile(const ModelDataView& model, std::string_view path, FileFormat format, Error& error);
TARVO_CORE_API DynamicString SaveToJsonString(const ModelData& model, Error& error);
TARVO_CORE_API void Validate(const ModelDataView& model, Error& error);
TARVO_CORE_API void AutoCorrect(ModelData& model, Error& error);
TARVO_CORE_API void BakeTransform(ModelData& model, const NdArray<float, 3>& scale, const Quaternion& rotation,
                                  const NdArray<float, 3>& translation, Error& error);
TARVO_CORE_API void BakeTransform(ModelData& model, const NdArray<float, 3>& scale, const TransformRT& transform,
                                  Error& error);
TARVO_CORE_API void BakeCoordinateSpaceTransform(MeshData& mesh, const CoordinateSpace& from, const CoordinateSpace& to,
                                                 Error& error);
TARVO_CORE_API void BakeCoordinateSpaceTransform(ModelData& model, const CoordinateSpace& from,
                                                 const CoordinateSpace& to, Error& error);
TARVO_CORE_API void BakeSdf(ModelData& model, const GridSdfParams& params, Error& error);
TARVO_CORE_API void FlipWindingOrder(MeshData& mesh, Error& error);
TARVO_CORE_API void FlipWindingOrder(ModelData& model, Error& error);
TARVO_CORE_API void GenerateVisualMeshEmbedding(ModelData& model, Error& error);

} // namespace tarvo::model_utils
