/*
 * Feeds one byte string to the request decoder, the response decoder and each payload reader, and
 * encodes again whatever was accepted. A rejected input is a normal result; the failure looked for
 * is accepted bytes that encode to something different. One table pairs each reader with its
 * writer, sequences of its entries describe whole payloads, and a single flag passed by reference
 * through these steps collects the mismatches. That flag starts true and is only ever cleared, so
 * a later success cannot hide an earlier mismatch.
 */
#include "mesh_cli_fuzz_targets.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace tarvo_fuzz::mesh_cli {

namespace {

namespace cli = tarvo::mesh::cli;
using cli::GeometryOp;

// Each value stands for one reader and writer pair. A new one needs a case in ReadAndWrite and an
// entry in kEveryElement.
enum class Element {
    U32,
    U64,
    Int32,
    Bool,
    Double,
    DoubleArray,
    Int32Array,
    ByteArray,
    MeshData,
    ScalarField3d,
    VisualExportOutputs,
    VisualExportStatuses,
    SurfaceRemeshingParams,
    StepTessellationParams,
    StepMeshBodyParams,
    StepVisualExportParams,
    MeshClosureParams,
    MeshEdgeSwapParams,
    MeshDecimateParams,
};

// Enumerators cannot be iterated, so they are listed by hand; an element left out here would not
// be tried alone on the raw input.
constexpr Element kEveryElement[] = {
    Element::U32,
    Element::U64,
    Element::Int32,
    Element::Bool,
    Element::Double,
    Element::DoubleArray,
    Element::Int32Array,
    Element::ByteArray,
    Element::MeshData,
    Element::ScalarField3d,
    Element::VisualExportOutputs,
    Element::VisualExportStatuses,
    Element::SurfaceRemeshingParams,
    Element::StepTessellationParams,
    Element::StepMeshBodyParams,
    Element::StepVisualExportParams,
    Element::MeshClosureParams,
    Element::MeshEdgeSwapParams,
    Element::MeshDecimateParams,
};

// Reads one element and, when it reads, writes it again.
bool ReadAndWrite(Element element, cli::PayloadReader& reader, cli::PayloadWriter& writer) {
    // Has no default label, so compilers that warn about unhandled enumerators can point out a
    // missing case.
    switch (element) {
    case Element::U32: {
        uint32_t value = 0;
        // The && keeps the writer untouched after a failed read, and the comma expression turns
        // the void write into true. The other cases follow the same form.
        return reader.ReadU32(value) && (writer.WriteU32(value), true);
    }
    case Element::U64: {
        uint64_t value = 0;
        return reader.ReadU64(value) && (writer.WriteU64(value), true);
    }
    case Element::Int32: {
        int32_t value = 0;
        return reader.ReadInt32(value) && (writer.WriteInt32(value), true);
    }
    case Element::Bool: {
        bool value = false;
        // The reader has to refuse values other than 0 and 1: a 2 accepted as true would be
        // written back as 1 and no longer match.
        return reader.ReadBool(value) && (writer.WriteBool(value), true);
    }
    case Element::Double: {
        double value = 0.0;
        return reader.ReadDouble(value) && (writer.WriteDouble(value), true);
    }
    case Element::DoubleArray: {
        std::vector<double> values;
        return reader.ReadDoubleArray(values) && (writer.WriteDoubleArray(values), true);
    }
    case Element::Int32Array: {
        std::vector<int32_t> values;
        return reader.ReadInt32Array(values) && (writer.WriteInt32Array(values), true);
    }
    case Element::ByteArray: {
        std::vector<char> bytes;
        return reader.ReadByteArray(bytes) && (writer.WriteByteArray(bytes), true);
    }
    case Element::MeshData: {
        cli::MeshData mesh;
        return reader.ReadMeshData(mesh) && (writer.WriteMeshData(mesh), true);
    }
    case Element::ScalarField3d: {
        cli::ScalarField3d field;
        return reader.ReadScalarField3d(field) && (writer.WriteScalarField3d(field), true);
    }
    case Element::VisualExportOutputs: {
        std::vector<tarvo::mesh::VisualExportOutput> outputs;
        return reader.ReadVisualExportOutputs(outputs) && (writer.WriteVisualExportOutputs(outputs), true);
    }
    case Element::VisualExportStatuses: {
        std::vector<tarvo::mesh::VisualExportStatus> statuses;
        return reader.ReadVisualExportStatuses(statuses) && (writer.WriteVisualExportStatuses(statuses), true);
    }
    case Element::SurfaceRemeshingParams: {
        tarvo::mesh::SurfaceRemeshingParams params;
        // A field that reader and writer handle in a different order or width shows up as
        // different bytes, even though both calls succeed. This holds for each of the parameter
        // records.
        return reader.ReadSurfaceRemeshingParams(params) && (writer.WriteSurfaceRemeshingParams(params), true);
    }
    case Element::StepTessellationParams: {
        tarvo::mesh::StepTessellationParams params;
        return reader.ReadStepTessellationParams(params) && (writer.WriteStepTessellationParams(params), true);
    }
    case Element::StepMeshBodyParams: {
        tarvo::mesh::StepMeshBodyParams params;
        return reader.ReadStepMeshBodyParams(params) && (writer.WriteStepMeshBodyParams(params), true);
    }
    case Element::StepVisualExportParams: {
        tarvo::mesh::StepVisualExportParams params;
        return reader.ReadStepVisualExportParams(params) && (writer.WriteStepVisualExportParams(params), true);
    }
    case Element::MeshClosureParams: {
        tarvo::mesh::MeshClosureParams params;
        return reader.ReadMeshClosureParams(params) && (writer.WriteMeshClosureParams(params), true);
    }
    case Element::MeshEdgeSwapParams: {
        tarvo::mesh::MeshEdgeSwapParams params;
        return reader.ReadMeshEdgeSwapParams(params) && (writer.WriteMeshEdgeSwapParams(params), true);
    }
    case Element::MeshDecimateParams: {
        tarvo::mesh::MeshDecimateParams params;
        return reader.ReadMeshDecimateParams(params) && (writer.WriteMeshDecimateParams(params), true);
    }
    }
    return false;
}

// Compares bytes and not values, so a double holding a NaN, which is unequal to itself, can still
// match. Sizes are compared first to keep memcmp in range, and an empty range skips it because its
// pointers may be null.
bool SameBytes(const cli::PayloadWriter& writer, const char* data, size_t size) {
    return writer.Size() == size && (size == 0 || std::memcmp(writer.Data(), data, size) == 0);
}

// Reads the elements in order; true when they read and consume the payload exactly. What was read
// must write back to the bytes it came from.
bool ReadSequence(const std::vector<char>& payload, std::initializer_list<Element> elements, bool& roundTripsHeld) {
    cli::PayloadReader reader(payload.data(), payload.size());
    cli::PayloadWriter writer;
    for (Element element : elements) {
        if (!ReadAndWrite(element, reader, writer)) {
            // Leaves the flag alone even if earlier elements were read: a failed read may have
            // moved the cursor, so Position() no longer marks the end of what was written.
            return false;
        }
    }
    // Compares just the bytes consumed, so trailing data is not a mismatch. A 10-byte payload read
    // as one double compares 8 bytes here, then returns false below because 2 are left.
    if (!SameBytes(writer, payload.data(), reader.Position())) {
        roundTripsHeld = false;
    }
    return reader.AtEnd();
}

// The request payload of each operation, in wire order; false for a code the protocol lacks.
bool ReadRequestPayload(GeometryOp op, const std::vector<char>& payload, bool& roundTripsHeld) {
    using E = Element;
    // The frame decoder lets any u32 through as the operation, so a code such as 11 matches no
    // case and falls through to false without touching the flag.
    switch (op) {
    case GeometryOp::RemeshSurface:
        return ReadSequence(payload, {E::SurfaceRemeshingParams, E::MeshData}, roundTripsHeld);
    case GeometryOp::ReconstructSurfaceFromSdf:
        return ReadSequence(payload, {E::ScalarField3d}, roundTripsHeld);
    case GeometryOp::ApproximateHausdorffDistance:
        // Nothing separates the two meshes; the second starts where the counts inside the first
        // say it ends.
        return ReadSequence(payload, {E::MeshData, E::MeshData}, roundTripsHeld);
    case GeometryOp::TessellateStep:
        return ReadSequence(payload, {E::ByteArray, E::StepTessellationParams}, roundTripsHeld);
    case GeometryOp::MeshStepBody:
        return ReadSequence(payload, {E::ByteArray, E::StepMeshBodyParams}, roundTripsHeld);
    case GeometryOp::CleanupMesh:
        return ReadSequence(payload, {E::MeshData}, roundTripsHeld);
    case GeometryOp::CloseMesh:
        return ReadSequence(payload, {E::MeshData, E::MeshClosureParams}, roundTripsHeld);
    case GeometryOp::EdgeSwapMesh:
        return ReadSequence(payload, {E::MeshData, E::MeshData, E::MeshEdgeSwapParams}, roundTripsHeld);
    case GeometryOp::DecimateMesh:
        return ReadSequence(payload, {E::MeshData, E::MeshDecimateParams}, roundTripsHeld);
    case GeometryOp::ExportStepVisual:
        return ReadSequence(payload, {E::ByteArray, E::StepVisualExportParams, E::VisualExportOutputs},
                            roundTripsHeld);
    }
    return false;
}

// The success payload of each operation.
uint32_t ResponsePayloadOps(const std::vector<char>& payload, bool& roundTripsHeld) {
    uint32_t ops = 0;
    const bool mesh = ReadSequence(payload, {Element::MeshData}, roundTripsHeld);
    const bool distance = ReadSequence(payload, {Element::Double}, roundTripsHeld);
    const bool statuses = ReadSequence(payload, {Element::VisualExportStatuses}, roundTripsHeld);
    // The bounds follow the operation codes 1 to 10, so a new operation has to be added here too.
    // Bit 0 stays clear.
    for (uint32_t op = 1; op <= 10; ++op) {
        // Operation 3 answers with a distance and operation 10 with export statuses; the others
        // answer with a mesh. Eight bytes holding one double therefore set bit 3, which is the
        // value 8.
        const bool reads = op == 3 ? distance : op == 10 ? statuses : mesh;
        if (reads) {
            ops |= 1u << op;
        }
    }
    return ops;
}

} // namespace

DecodeOutcome DecodeFromMemory(const uint8_t* data, size_t size) {
    DecodeOutcome outcome;
    const char* bytes = reinterpret_cast<const char*>(data);
    const tarvo::Span<const char> frame(bytes, size);

    GeometryOp op{};
    // Shared by both decoders, and read only after one of them has returned true and filled it.
    std::vector<char> payload;
    if (cli::DecodeRequestFrame(frame, op, payload)) {
        outcome.requestDecoded = true;
        // The whole frame can be compared, header included, because the decoder accepts only
        // frames of exactly the declared length: a 4-byte payload means 24 bytes both in and out.
        if (cli::EncodeRequestFrame(op, payload) != std::vector<char>(bytes, bytes + size)) {
            outcome.roundTripsHeld = false;
        }
        outcome.requestPayloadRead = ReadRequestPayload(op, payload, outcome.roundTripsHeld);
    }
    uint32_t status = 0;
    // Runs whether or not the bytes decoded as a request, so the two outcomes are independent.
    if (cli::DecodeResponseFrame(frame, status, payload)) {
        outcome.responseDecoded = true;
        if (cli::EncodeResponseFrame(status, payload) != std::vector<char>(bytes, bytes + size)) {
            outcome.roundTripsHeld = false;
        }
        // The status is not consulted, so the text of a failure response also goes through the
        // success readers.
        outcome.responsePayloadOps = ResponsePayloadOps(payload, outcome.roundTripsHeld);
    }
    const std::vector<char> whole(bytes, bytes + size);
    for (Element element : kEveryElement) {
        // The result is dropped because most inputs do not fit a given element; only the flag
        // matters. Starting at the first byte lets the readers be reached without a valid frame
        // header.
        ReadSequence(whole, {element}, outcome.roundTripsHeld);
    }
    return outcome;
}

} // namespace tarvo_fuzz::mesh_cli
