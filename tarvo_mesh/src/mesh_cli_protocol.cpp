/*
 * Turns mesh requests and answers into byte frames and back, with integers and floating-point
 * values little-endian on the wire whatever the machine. A sender fills a PayloadWriter with
 * fields back to back and wraps the bytes in a request or response frame; the receiver checks and
 * strips the frame, then pulls the fields out through a PayloadReader. No tags or padding mark the
 * fields, so each Write method and its Read twin must agree on order and width. Lengths and counts
 * are checked against the bytes present before memory is sized from them, and bad input is
 * answered with false.
 */
#include "tarvo_mesh/mesh_cli_protocol.h"

#include <bit>
#include <cstring>
#include <type_traits>

// Only headers of the engine core are used here, so that a helper program can compile the codec in
// without loading the core library.

namespace tarvo::mesh::cli {

namespace {

// A byte swap undoes itself, so this one conversion serves both writing and reading. The swapping
// branch handles types of 4 and 8 bytes; a single byte has no order and passes through.
template <typename T> T ToLittleEndian(T value) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        return value;
    } else {
        using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        Bits bits;
        // The bits go through an integer by memcpy because the swap builtins take integers, and a
        // double must be swapped by its bytes, not converted by its value.
        std::memcpy(&bits, &value, sizeof(T));
        if constexpr (sizeof(T) == 4) {
            bits = __builtin_bswap32(bits);
        } else {
            bits = __builtin_bswap64(bits);
        }
        std::memcpy(&value, &bits, sizeof(T));
        return value;
    }
}

// The memcpy lets out have any alignment. This matters in a request frame, where the 8-byte length
// starts at offset 12.
template <typename T> void PutScalar(char* out, T value) {
    value = ToLittleEndian(value);
    std::memcpy(out, &value, sizeof(T));
}

template <typename T> T GetScalar(const char* in) {
    T value;
    std::memcpy(&value, in, sizeof(T));
    return ToLittleEndian(value);
}

// Lays out magic, second, the optional third and the 64-bit payload length, then the payload. With
// third (requests) the length sits at offset 12 and the fields take 12 + 8 = 20 bytes; without it
// (responses) it sits at offset 8 and they take 16. headerSize must cover these fields, since they
// are written straight into the resized vector.
std::vector<char> EncodeFrame(size_t headerSize, uint32_t second, const uint32_t* third, tarvo::Span<const char> payload) {
    std::vector<char> frame;
    frame.reserve(headerSize + payload.size());
    frame.resize(headerSize);
    PutScalar<uint32_t>(frame.data(), kFrameMagic);
    PutScalar<uint32_t>(frame.data() + 4, second);
    size_t offset = 8;
    if (third != nullptr) {
        PutScalar<uint32_t>(frame.data() + offset, *third);
        offset += 4;
    }
    PutScalar<uint64_t>(frame.data() + offset, static_cast<uint64_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The payload of a frame whose declared length sits at lengthOffset: exactly the bytes after the
// header, or false.
bool TakePayload(tarvo::Span<const char> frame, size_t headerSize, size_t lengthOffset, std::vector<char>& payload) {
    // This check comes first because both the read of the length and the subtraction below rely on
    // a complete header; without it the subtraction could wrap around to a huge size.
    if (frame.size() < headerSize) {
        return false;
    }
    const uint64_t declared = GetScalar<uint64_t>(frame.data() + lengthOffset);
    // Comparing the bytes present with the declared length, rather than adding the length to the
    // header size, keeps a huge declared value from overflowing. Equality refuses cut-off frames
    // and trailing bytes alike: a 21-byte frame with a 16-byte header must declare 5, and 4 or 6
    // fails.
    if (static_cast<uint64_t>(frame.size() - headerSize) != declared) {
        return false;
    }
    payload.assign(frame.data() + headerSize, frame.data() + frame.size());
    return true;
}

} // namespace

std::vector<char> EncodeRequestFrame(GeometryOp op, tarvo::Span<const char> payload) {
    const uint32_t code = static_cast<uint32_t>(op);
    return EncodeFrame(kRequestHeaderSize, kProtocolVersion, &code, payload);
}

// Accepts only a frame with the same magic and exactly the same protocol version. The operation
// code is not checked against the known operations, so the caller has to handle a GeometryOp value
// that matches no enumerator.
bool DecodeRequestFrame(tarvo::Span<const char> frame, GeometryOp& op, std::vector<char>& payload) {
    if (frame.size() < 4 || GetScalar<uint32_t>(frame.data()) != kFrameMagic) {
        return false;
    }
    if (frame.size() < 8 || GetScalar<uint32_t>(frame.data() + 4) != kProtocolVersion) {
        return false;
    }
    if (frame.size() < 12) {
        return false;
    }
    const uint32_t code = GetScalar<uint32_t>(frame.data() + 8);
    // The payload is first taken into a local vector, so op and payload keep their old values when
    // the frame is refused.
    std::vector<char> bytes;
    if (!TakePayload(frame, kRequestHeaderSize, 12, bytes)) {
        return false;
    }
    op = static_cast<GeometryOp>(code);
    payload = std::move(bytes);
    return true;
}

std::vector<char> EncodeResponseFrame(uint32_t status, tarvo::Span<const char> payload) {
    return EncodeFrame(kResponseHeaderSize, status, nullptr, payload);
}

// Unlike a request, a response carries no version; the field after the magic is the status, handed
// on as received with no range check. Both outputs are left unchanged on failure.
bool DecodeResponseFrame(tarvo::Span<const char> frame, uint32_t& status, std::vector<char>& payload) {
    if (frame.size() < 4 || GetScalar<uint32_t>(frame.data()) != kFrameMagic) {
        return false;
    }
    std::vector<char> bytes;
    if (!TakePayload(frame, kResponseHeaderSize, 8, bytes)) {
        return false;
    }
    status = GetScalar<uint32_t>(frame.data() + 4);
    payload = std::move(bytes);
    return true;
}

// --- Writer ---

void PayloadWriter::Append(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    _bytes.insert(_bytes.end(), bytes, bytes + size);
}

template <typename T> void PayloadWriter::AppendScalar(T value) {
    value = ToLittleEndian(value);
    Append(&value, sizeof(value));
}

void PayloadWriter::WriteU32(uint32_t value) {
    AppendScalar(value);
}

void PayloadWriter::WriteU64(uint64_t value) {
    AppendScalar(value);
}

void PayloadWriter::WriteInt32(int32_t value) {
    AppendScalar(value);
}

// A bool takes four bytes on the wire, and ReadBool accepts just the two values written here.
void PayloadWriter::WriteBool(bool value) {
    WriteU32(value ? 1u : 0u);
}

void PayloadWriter::WriteDouble(double value) {
    AppendScalar(value);
}

namespace {

// Whole blocks on little-endian machines, element by element elsewhere.
template <typename T> void AppendArray(std::vector<char>& bytes, tarvo::Span<const T> values) {
    // The array is a 64-bit element count, not a byte count, followed by the elements. Three int32
    // values appended to an empty buffer give 8 + 3 * 4 = 20 bytes with a count of 3.
    const size_t offset = bytes.size();
    bytes.resize(offset + 8 + values.size() * sizeof(T));
    PutScalar<uint64_t>(bytes.data() + offset, static_cast<uint64_t>(values.size()));
    // The pointer is taken after the resize, which may have moved the buffer.
    char* out = bytes.data() + offset + 8;
    if constexpr (std::endian::native == std::endian::little) {
        // An empty span may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (!values.empty()) {
            std::memcpy(out, values.data(), values.size() * sizeof(T));
        }
    } else {
        for (size_t i = 0; i < values.size(); ++i) {
            PutScalar<T>(out + i * sizeof(T), values[i]);
        }
    }
}

} // namespace

void PayloadWriter::WriteDoubleArray(tarvo::Span<const double> values) {
    AppendArray(_bytes, values);
}

void PayloadWriter::WriteInt32Array(tarvo::Span<const int32_t> values) {
    AppendArray(_bytes, values);
}

void PayloadWriter::WriteByteArray(tarvo::Span<const char> bytes) {
    AppendArray(_bytes, bytes);
}

// Nothing is checked here or in ReadMeshData about the mesh itself: array lengths need not be
// multiples of anything, and connectivity indices may point past the vertices.
void PayloadWriter::WriteMeshData(const MeshData& mesh) {
    WriteInt32(mesh.nodesPerElement);
    WriteDoubleArray(mesh.coordinates);
    WriteInt32Array(mesh.connectivity);
}

// The value count is written as it is, even if it differs from nx * ny * nz; ReadScalarField3d
// refuses such a field.
void PayloadWriter::WriteScalarField3d(const ScalarField3d& field) {
    WriteInt32(field.nx);
    WriteInt32(field.ny);
    WriteInt32(field.nz);
    WriteDoubleArray(field.values);
    // The four corners follow as 12 bare doubles (96 bytes) without a count, so the order of this
    // list must stay the same as in ReadScalarField3d.
    for (const std::array<double, 3>* corner :
         {&field.boundsMin, &field.boundsMax, &field.negativeValueBoundsMin, &field.negativeValueBoundsMax}) {
        for (double value : *corner) {
            WriteDouble(value);
        }
    }
}

// Each output is a format and a length-prefixed path, so the path needs no terminator and the
// outputs vary in size.
void PayloadWriter::WriteVisualExportOutputs(tarvo::Span<const VisualExportOutput> outputs) {
    WriteU64(static_cast<uint64_t>(outputs.size()));
    for (const VisualExportOutput& output : outputs) {
        WriteU32(output.format);
        WriteByteArray(output.path);
    }
}

void PayloadWriter::WriteVisualExportStatuses(tarvo::Span<const VisualExportStatus> statuses) {
    WriteU64(static_cast<uint64_t>(statuses.size()));
    for (VisualExportStatus status : statuses) {
        WriteU32(static_cast<uint32_t>(status));
    }
}

// The order of these calls is the wire format. A field added, moved or retyped here needs the same
// change in ReadSurfaceRemeshingParams, and a peer built with the old order would misread the
// values unless kProtocolVersion changes too.
void PayloadWriter::WriteSurfaceRemeshingParams(const SurfaceRemeshingParams& p) {
    WriteU32(static_cast<uint32_t>(p.method));
    WriteDouble(p.edgeSize);
    WriteBool(p.detectFeatures);
    WriteBool(p.relativeToMeshSize);
    WriteDouble(p.relativeAlpha);
    WriteDouble(p.relativeOffset);
    WriteInt32(p.smoothingIterations);
    WriteInt32(p.relaxationStepsPerIteration);
    WriteInt32(p.tangentialRelaxationIterations);
    WriteInt32(p.angleSmoothingIterations);
    WriteDouble(p.sharpFeatureAngle);
    WriteBool(p.protectConstraints);
    WriteBool(p.relaxConstraints);
    WriteBool(p.useAdaptiveSizing);
    WriteDouble(p.adaptiveSizingTolerance);
    WriteDouble(p.minEdgeSizeFactor);
    WriteDouble(p.maxEdgeSizeFactor);
    WriteInt32(p.targetVertexCount);
    WriteDouble(p.acvdGradationFactor);
    WriteDouble(p.facetAngleBound);
    WriteDouble(p.facetDistanceBound);
    WriteBool(p.allowConnectivityChanges);
}

void PayloadWriter::WriteStepTessellationParams(const StepTessellationParams& p) {
    WriteDouble(p.linearDeflection);
    WriteDouble(p.angularDeflection);
}

void PayloadWriter::WriteStepMeshBodyParams(const StepMeshBodyParams& p) {
    WriteDouble(p.linearDeflection);
    WriteDouble(p.angularDeflection);
    WriteDouble(p.targetEdgeLength);
    WriteDouble(p.targetEdgeLengthFraction);
    WriteU32(p.edgeSampling);
    WriteBool(p.allowPartialFailure);
    WriteBool(p.combineTouchingSolids);
}

void PayloadWriter::WriteStepVisualExportParams(const StepVisualExportParams& p) {
    WriteU32(p.backend);
    WriteDouble(p.linearDeflection);
    WriteDouble(p.angularDeflection);
    WriteDouble(p.targetEdgeLength);
    WriteDouble(p.targetEdgeLengthFraction);
    WriteU32(p.edgeSampling);
    WriteDouble(p.auxiliaryValue);
    WriteBool(p.auxiliaryFlagA);
    WriteBool(p.auxiliaryFlagB);
}

void PayloadWriter::WriteMeshClosureParams(const MeshClosureParams& p) {
    WriteU32(static_cast<uint32_t>(p.method));
    WriteDouble(p.tightness);
    WriteBool(p.snap);
    WriteDouble(p.targetEdgeLength);
    WriteDouble(p.targetEdgeLengthFraction);
}

void PayloadWriter::WriteMeshEdgeSwapParams(const MeshEdgeSwapParams& p) {
    WriteDouble(p.relativeThreshold);
    WriteInt32(p.maxPasses);
}

void PayloadWriter::WriteMeshDecimateParams(const MeshDecimateParams& p) {
    WriteDouble(p.collapseDistance);
}

// --- Reader ---

bool PayloadReader::Take(void* out, size_t size) {
    // The size is compared with what is left instead of being added to the position, so it cannot
    // overflow. A refused take changes neither out nor the position.
    if (Remaining() < size) {
        return false;
    }
    std::memcpy(out, _data + _position, size);
    _position += size;
    return true;
}

template <typename T> bool PayloadReader::TakeScalar(T& value) {
    if (!Take(&value, sizeof(value))) {
        return false;
    }
    value = ToLittleEndian(value);
    return true;
}

bool PayloadReader::ReadU32(uint32_t& value) {
    return TakeScalar(value);
}

bool PayloadReader::ReadU64(uint64_t& value) {
    return TakeScalar(value);
}

bool PayloadReader::ReadInt32(int32_t& value) {
    return TakeScalar(value);
}

// Any number but 0 and 1 is refused instead of being taken as true, which helps to expose a
// payload read out of step. value is set only on success.
bool PayloadReader::ReadBool(bool& value) {
    uint32_t raw = 0;
    if (!ReadU32(raw) || raw > 1) {
        return false;
    }
    value = raw == 1;
    return true;
}

bool PayloadReader::ReadDouble(double& value) {
    return TakeScalar(value);
}

// max is inclusive: with 3, the codes 0 to 3 pass. A code above max is still stored in value, so
// the caller must not use value after false.
bool PayloadReader::ReadSelector(uint32_t max, uint32_t& value) {
    return ReadU32(value) && value <= max;
}

namespace {

// The count is compared with the bytes left divided by the element width (no overflow) before
// the vector grows, so an absurd count allocates nothing.
template <typename T> bool ReadArray(PayloadReader& reader, const char* data, size_t& position, std::vector<T>& values) {
    uint64_t count = 0;
    // Remaining is asked after the count's own 8 bytes are consumed, so it covers just the
    // elements. With 20 bytes left, doubles allow 20 / 8 = 2, and a count of 3 is refused.
    if (!reader.ReadU64(count) || count > reader.Remaining() / sizeof(T)) {
        return false;
    }
    values.resize(static_cast<size_t>(count));
    // Position already points past the count here, at the first element.
    const char* in = data + reader.Position();
    if constexpr (std::endian::native == std::endian::little) {
        if (count != 0) {
            std::memcpy(values.data(), in, values.size() * sizeof(T));
        }
    } else {
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = GetScalar<T>(in + i * sizeof(T));
        }
    }
    // position is the reader's own position, passed by reference. The copy above bypasses Take, so
    // it has to be advanced here or the next read would start on these elements again.
    position += values.size() * sizeof(T);
    return true;
}

} // namespace

bool PayloadReader::ReadDoubleArray(std::vector<double>& values) {
    return ReadArray(*this, _data, _position, values);
}

bool PayloadReader::ReadInt32Array(std::vector<int32_t>& values) {
    return ReadArray(*this, _data, _position, values);
}

bool PayloadReader::ReadByteArray(std::vector<char>& bytes) {
    return ReadArray(*this, _data, _position, bytes);
}

// The reset drops whatever the caller's mesh held before. A read that fails midway leaves the
// fields read so far, so the result is usable only after true; the other struct readers behave the
// same way.
bool PayloadReader::ReadMeshData(MeshData& mesh) {
    mesh = MeshData();
    return ReadInt32(mesh.nodesPerElement) && ReadDoubleArray(mesh.coordinates) && ReadInt32Array(mesh.connectivity);
}

bool PayloadReader::ReadScalarField3d(ScalarField3d& field) {
    field = ScalarField3d();
    if (!ReadInt32(field.nx) || !ReadInt32(field.ny) || !ReadInt32(field.nz)) {
        return false;
    }
    // Signs are checked before the casts to unsigned below, where -1 would become an enormous
    // count.
    if (field.nx < 1 || field.ny < 1 || field.nz < 1) {
        return false;
    }
    uint64_t samples = 0;
    // Two int32 dimensions always fit in 64 bits, but three may not: with all at 2147483647 the
    // first product is just under 2^62 and the second multiplication overflows.
    if (__builtin_mul_overflow(static_cast<uint64_t>(field.nx), static_cast<uint64_t>(field.ny), &samples) ||
        __builtin_mul_overflow(samples, static_cast<uint64_t>(field.nz), &samples)) {
        return false;
    }
    // A 2 x 3 x 4 grid must carry exactly 24 values. ReadArray has already bounded the allocation
    // by the bytes present, so large dimensions alone reserve no memory.
    if (!ReadDoubleArray(field.values) || field.values.size() != samples) {
        return false;
    }
    // The corners are taken as they come; whether they are finite or ordered is not checked here.
    for (std::array<double, 3>* corner :
         {&field.boundsMin, &field.boundsMax, &field.negativeValueBoundsMin, &field.negativeValueBoundsMax}) {
        for (double& value : *corner) {
            if (!ReadDouble(value)) {
                return false;
            }
        }
    }
    return true;
}

bool PayloadReader::ReadVisualExportOutputs(std::vector<VisualExportOutput>& outputs) {
    outputs.clear();
    // The smallest output is a 4-byte format and an 8-byte path length.
    uint64_t count = 0;
    // Dividing by that smallest size bounds the resize below: 30 bytes left allow at most 2
    // outputs. Longer paths are caught by their own reads.
    if (!ReadU64(count) || count > Remaining() / 12) {
        return false;
    }
    outputs.resize(static_cast<size_t>(count));
    // One buffer serves all paths, which saves allocations; ReadByteArray resizes it to each
    // path's length, so no bytes of a longer earlier path remain.
    std::vector<char> path;
    for (VisualExportOutput& output : outputs) {
        if (!ReadSelector(3, output.format) || !ReadByteArray(path)) {
            return false;
        }
        output.path.assign(path.begin(), path.end());
    }
    return true;
}

bool PayloadReader::ReadVisualExportStatuses(std::vector<VisualExportStatus>& statuses) {
    statuses.clear();
    uint64_t count = 0;
    // Each status takes exactly 4 bytes, so once this check has passed the reads below cannot run
    // short and only an unknown code can fail.
    if (!ReadU64(count) || count > Remaining() / 4) {
        return false;
    }
    statuses.resize(static_cast<size_t>(count));
    for (VisualExportStatus& status : statuses) {
        uint32_t code = 0;
        if (!ReadSelector(2, code)) {
            return false;
        }
        status = static_cast<VisualExportStatus>(code);
    }
    return true;
}

// The && chain reads strictly left to right and stops at the first failure, which keeps the fields
// in wire order. Numbers are not range-checked, so a negative count or a non-finite size reaches
// the caller.
bool PayloadReader::ReadSurfaceRemeshingParams(SurfaceRemeshingParams& p) {
    p = SurfaceRemeshingParams();
    uint32_t method = 0;
    // The code is read into a plain integer and cast only after the range check, so the enum is
    // never set from a code above 3. A new method needs this limit raised.
    if (!ReadSelector(3, method)) {
        return false;
    }
    p.method = static_cast<SurfaceRemeshingMethod>(method);
    return ReadDouble(p.edgeSize) && ReadBool(p.detectFeatures) && ReadBool(p.relativeToMeshSize) &&
           ReadDouble(p.relativeAlpha) && ReadDouble(p.relativeOffset) && ReadInt32(p.smoothingIterations) &&
           ReadInt32(p.relaxationStepsPerIteration) && ReadInt32(p.tangentialRelaxationIterations) &&
           ReadInt32(p.angleSmoothingIterations) && ReadDouble(p.sharpFeatureAngle) &&
           ReadBool(p.protectConstraints) && ReadBool(p.relaxConstraints) && ReadBool(p.useAdaptiveSizing) &&
           ReadDouble(p.adaptiveSizingTolerance) && ReadDouble(p.minEdgeSizeFactor) &&
           ReadDouble(p.maxEdgeSizeFactor) && ReadInt32(p.targetVertexCount) && ReadDouble(p.acvdGradationFactor) &&
           ReadDouble(p.facetAngleBound) && ReadDouble(p.facetDistanceBound) &&
           ReadBool(p.allowConnectivityChanges);
}

bool PayloadReader::ReadStepTessellationParams(StepTessellationParams& p) {
    p = StepTessellationParams();
    return ReadDouble(p.linearDeflection) && ReadDouble(p.angularDeflection);
}

bool PayloadReader::ReadStepMeshBodyParams(StepMeshBodyParams& p) {
    p = StepMeshBodyParams();
    // edgeSampling stays a plain integer limited to 0 and 1; any higher code fails the whole read
    // before the two flags are reached.
    return ReadDouble(p.linearDeflection) && ReadDouble(p.angularDeflection) && ReadDouble(p.targetEdgeLength) &&
           ReadDouble(p.targetEdgeLengthFraction) && ReadSelector(1, p.edgeSampling) &&
           ReadBool(p.allowPartialFailure) && ReadBool(p.combineTouchingSolids);
}

bool PayloadReader::ReadStepVisualExportParams(StepVisualExportParams& p) {
    p = StepVisualExportParams();
    // backend and edgeSampling are both limited to 0 and 1, while the auxiliary value and flags
    // are passed through without interpretation.
    return ReadSelector(1, p.backend) && ReadDouble(p.linearDeflection) && ReadDouble(p.angularDeflection) &&
           ReadDouble(p.targetEdgeLength) && ReadDouble(p.targetEdgeLengthFraction) &&
           ReadSelector(1, p.edgeSampling) && ReadDouble(p.auxiliaryValue) && ReadBool(p.auxiliaryFlagA) &&
           ReadBool(p.auxiliaryFlagB);
}

bool PayloadReader::ReadMeshClosureParams(MeshClosureParams& p) {
    p = MeshClosureParams();
    uint32_t method = 0;
    // The codes 0 to 3 are accepted, and this limit has to follow MeshClosureMethod when it grows.
    if (!ReadSelector(3, method)) {
        return false;
    }
    p.method = static_cast<MeshClosureMethod>(method);
    return ReadDouble(p.tightness) && ReadBool(p.snap) && ReadDouble(p.targetEdgeLength) &&
           ReadDouble(p.targetEdgeLengthFraction);
}

// maxPasses may arrive as zero or negative, since only the presence of its four bytes is checked.
bool PayloadReader::ReadMeshEdgeSwapParams(MeshEdgeSwapParams& p) {
    p = MeshEdgeSwapParams();
    return ReadDouble(p.relativeThreshold) && ReadInt32(p.maxPasses);
}

bool PayloadReader::ReadMeshDecimateParams(MeshDecimateParams& p) {
    p = MeshDecimateParams();
    return ReadDouble(p.collapseDistance);
}

} // namespace tarvo::mesh::cli
