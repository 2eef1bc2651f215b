#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvo_core/utils/span.h"
#include "tarvo_mesh/export.h"
#include "tarvo_mesh/mesh_params.h"

// The byte format on the mesh helper's pipes: one request frame into its standard input, one
// response frame out of its standard output. Both halves live here, the client's (request encoder,
// response decoder, request payload writers, response payload readers) and the helper's (the
// reverse), so that any program standing in the helper's place speaks exactly the same format.
//
// Integers are little-endian, nothing is aligned or padded; a bool is a u32 holding 0 or 1, an
// enumeration a u32, a double an IEEE binary64; arrays are a u64 element count and the elements.

namespace tarvo::mesh::cli {

// "ODW2" read as a big-endian number, written little-endian like every integer.
inline constexpr uint32_t kFrameMagic = 0x4F445732u;
inline constexpr uint32_t kProtocolVersion = 3;
// magic, version, operation, payload length
inline constexpr size_t kRequestHeaderSize = 20;
// magic, status, payload length
inline constexpr size_t kResponseHeaderSize = 16;

// Operation codes. Decoding a request does not range-check them: any u32 may arrive.
enum class GeometryOp : uint32_t {
    RemeshSurface = 1,
    ReconstructSurfaceFromSdf = 2,
    ApproximateHausdorffDistance = 3,
    TessellateStep = 4,
    MeshStepBody = 5,
    CleanupMesh = 6,
    CloseMesh = 7,
    EdgeSwapMesh = 8,
    DecimateMesh = 9,
    ExportStepVisual = 10,
};

// A mesh on the wire: x, y, z per vertex and nodesPerElement zero-based indices per element.
struct MeshData {
    int32_t nodesPerElement = 3;
    std::vector<double> coordinates;
    std::vector<int32_t> connectivity;

    bool operator==(const MeshData&) const = default;
};

// A sampled signed-distance grid; the values keep the order of the grid they come from.
struct ScalarField3d {
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t nz = 0;
    std::vector<double> values;
    std::array<double, 3> boundsMin{};
    std::array<double, 3> boundsMax{};
    std::array<double, 3> negativeValueBoundsMin{};
    std::array<double, 3> negativeValueBoundsMax{};

    bool operator==(const ScalarField3d&) const = default;
};

// The request frame, 20 + payload bytes, built in one buffer of exactly that size.
TARVO_MESH_API std::vector<char> EncodeRequestFrame(GeometryOp op, tarvo::Span<const char> payload);
// True, with both outputs filled, when the frame has the magic, version 3, and exactly as many bytes
// as its header declares.
TARVO_MESH_API bool DecodeRequestFrame(tarvo::Span<const char> frame, GeometryOp& op, std::vector<char>& payload);
// The response frame, 16 + payload bytes. Status 0 is success; on failure the payload is the
// message as UTF-8 text, possibly empty.
TARVO_MESH_API std::vector<char> EncodeResponseFrame(uint32_t status, tarvo::Span<const char> payload);
TARVO_MESH_API bool DecodeResponseFrame(tarvo::Span<const char> frame, uint32_t& status, std::vector<char>& payload);

// Appends elements to a growing payload. Writers never fail.
class TARVO_MESH_API PayloadWriter {
public:
    void WriteU32(uint32_t value);
    void WriteU64(uint64_t value);
    void WriteInt32(int32_t value);
    void WriteBool(bool value);
    void WriteDouble(double value);

    void WriteDoubleArray(tarvo::Span<const double> values);
    void WriteInt32Array(tarvo::Span<const int32_t> values);
    void WriteByteArray(tarvo::Span<const char> bytes);

    void WriteMeshData(const MeshData& mesh);
    void WriteScalarField3d(const ScalarField3d& field);
    void WriteVisualExportOutputs(tarvo::Span<const VisualExportOutput> outputs);
    void WriteVisualExportStatuses(tarvo::Span<const VisualExportStatus> statuses);

    void WriteSurfaceRemeshingParams(const SurfaceRemeshingParams& params);
    void WriteStepTessellationParams(const StepTessellationParams& params);
    void WriteStepMeshBodyParams(const StepMeshBodyParams& params);
    void WriteStepVisualExportParams(const StepVisualExportParams& params);
    void WriteMeshClosureParams(const MeshClosureParams& params);
    void WriteMeshEdgeSwapParams(const MeshEdgeSwapParams& params);
    void WriteMeshDecimateParams(const MeshDecimateParams& params);

    const char* Data() const { return _bytes.data(); }
    size_t Size() const { return _bytes.size(); }
    tarvo::Span<const char> Bytes() const { return {_bytes.data(), _bytes.size()}; }

private:
    void Append(const void* data, size_t size);
    template <typename T> void AppendScalar(T value);
    std::vector<char> _bytes;
};

// A cursor over a payload. Every read returns false when the bytes do not hold the element; a
// failed read may leave the cursor advanced and the output partly filled, so a caller then treats
// the whole payload as malformed. Compare Position() with Size() afterwards to tell whether the
// payload was consumed exactly. Array counts are checked against the bytes left before anything
// is allocated.
class TARVO_MESH_API PayloadReader {
public:
    PayloadReader(const char* data, size_t size) : _data(data), _size(size) {}
    explicit PayloadReader(tarvo::Span<const char> bytes) : _data(bytes.data()), _size(bytes.size()) {}

    bool ReadU32(uint32_t& value);
    bool ReadU64(uint64_t& value);
    bool ReadInt32(int32_t& value);
    // Refuses any value but 0 and 1 (after consuming its 4 bytes).
    bool ReadBool(bool& value);
    bool ReadDouble(double& value);

    bool ReadDoubleArray(std::vector<double>& values);
    bool ReadInt32Array(std::vector<int32_t>& values);
    bool ReadByteArray(std::vector<char>& bytes);

    // Resets the record first (3 nodes per element, no elements); nodesPerElement is not checked.
    bool ReadMeshData(MeshData& mesh);
    // Zeroes the record first; dimensions of at least 1 whose product fits 64 bits, exactly that
    // many values.
    bool ReadScalarField3d(ScalarField3d& field);
    // Formats at most 3.
    bool ReadVisualExportOutputs(std::vector<VisualExportOutput>& outputs);
    // Statuses at most 2.
    bool ReadVisualExportStatuses(std::vector<VisualExportStatus>& statuses);

    // Each sets the record's defaults, then reads it field by field with the record's checks
    // (methods and selectors in range, bools 0 or 1).
    bool ReadSurfaceRemeshingParams(SurfaceRemeshingParams& params);
    bool ReadStepTessellationParams(StepTessellationParams& params);
    bool ReadStepMeshBodyParams(StepMeshBodyParams& params);
    bool ReadStepVisualExportParams(StepVisualExportParams& params);
    bool ReadMeshClosureParams(MeshClosureParams& params);
    bool ReadMeshEdgeSwapParams(MeshEdgeSwapParams& params);
    bool ReadMeshDecimateParams(MeshDecimateParams& params);

    size_t Position() const { return _position; }
    size_t Size() const { return _size; }
    size_t Remaining() const { return _size - _position; }
    bool AtEnd() const { return _position == _size; }

private:
    bool Take(void* out, size_t size);
    template <typename T> bool TakeScalar(T& value);
    // A u32 selector no larger than max.
    bool ReadSelector(uint32_t max, uint32_t& value);

    const char* _data;
    size_t _size;
    size_t _position = 0;
};

} // namespace tarvo::mesh::cli
