/*
 * Checks the byte form of request frames, response frames and payload records by comparing the
 * codec with bytes built by hand. Expected bytes come from Bytes, which shares no code with the
 * codec, so a mistake made alike in writer and reader still shows. The frame tests cover the
 * header and the declared length, and the payload tests run PayloadWriter output or handmade bytes
 * through PayloadReader. Records carry no tags or separators, so reads have to follow the order of
 * the writes, and AtEnd afterwards shows that nothing was left over.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace tarvo::mesh::cli {
namespace {

// Raw little-endian bytes, built without the codec, to state the wire form independently.
struct Bytes {
    // Grows with each call. Callers take this member at the end of a chain, which copies the
    // vector before the temporary Bytes is destroyed.
    std::vector<char> data;
    // The parameter type fixes the width on the wire: the argument is converted first, so F64(1)
    // appends the eight bytes of 1.0 and not the four of an int.
    Bytes& U32(uint32_t value) { return Put(&value, 4); }
    Bytes& U64(uint64_t value) { return Put(&value, 8); }
    Bytes& I32(int32_t value) { return Put(&value, 4); }
    Bytes& F64(double value) { return Put(&value, 8); }
    // Appends the characters alone, with no length and no terminator. A length-prefixed string
    // needs its U64 written first, as in U64(3).Raw("abc").
    Bytes& Raw(const std::string& text) {
        data.insert(data.end(), text.begin(), text.end());
        return *this;
    }
    // Copies the value as it lies in memory, so the bytes come out little-endian only on a
    // little-endian host. Size must not exceed the object behind the pointer.
    Bytes& Put(const void* value, size_t size) {
        const char* bytes = static_cast<const char*>(value);
        data.insert(data.end(), bytes, bytes + size);
        return *this;
    }
};

// Runs the callback on a fresh writer and copies the bytes out before the writer goes out of
// scope, so the result owns its storage.
std::vector<char> Writes(const std::function<void(PayloadWriter&)>& write) {
    PayloadWriter writer;
    write(writer);
    return std::vector<char>(writer.Data(), writer.Data() + writer.Size());
}

// Pins both headers byte for byte. The request here is 4 + 4 + 4 + 8 = 20 header bytes plus 3 of
// payload, 23 in all; the response has a single u32 between magic and length, so it is 16 + 3 =
// 19.
TEST(MeshCliFrames, EncodeExactSizesWithTheMagicFirstAsItsLettersReversed) {
    const std::vector<char> payload = {'a', 'b', 'c'};
    const std::vector<char> request = EncodeRequestFrame(GeometryOp::DecimateMesh, payload);
    // The 3 after the magic is the protocol version, the 9 is the wire number of DecimateMesh and
    // the last 3 is the payload length. Renumbering the operation would break this line.
    EXPECT_EQ(request, Bytes().Raw("2WDO").U32(3).U32(9).U64(3).Raw("abc").data);
    // Capacity equal to size shows that the frame was allocated at its final length and not grown
    // piece by piece.
    EXPECT_EQ(request.capacity(), request.size());
    const std::vector<char> response = EncodeResponseFrame(7, payload);
    EXPECT_EQ(response, Bytes().Raw("2WDO").U32(7).U64(3).Raw("abc").data);
}

// A frame decodes only if its declared length equals the bytes that follow the header, so both a
// surplus byte and a missing one are refused. Operation numbers pass through unchecked: 77
// decodes, and rejecting it is left to the caller.
TEST(MeshCliFrames, DecodersAcceptExactFramesOnly) {
    const std::vector<char> threeBytes = {'x', 'y', 'z'};
    // For a refused frame the code and payload columns are fillers, since the loop compares them
    // only when decodes is true.
    struct Case {
        const char* name;
        bool request;
        std::vector<char> frame;
        bool decodes;
        uint32_t code; // operation or status
        std::vector<char> payload;
    };
    // The declared length is passed apart from the body so that the two can disagree: declaring 2
    // with body "xyz" gives a frame one byte too long. With the largest u64, adding the 20 header
    // bytes would wrap round to 19, so a length check must not rely on that sum.
    const auto requestFrame = [](uint32_t magic, uint32_t version, uint32_t op, uint64_t declared, const char* body) {
        return Bytes().U32(magic).U32(version).U32(op).U64(declared).Raw(body).data;
    };
    // Body is a C string, so it ends at its first zero byte and cannot carry one into the frame.
    const auto responseFrame = [](uint32_t magic, uint32_t status, uint64_t declared, const char* body) {
        return Bytes().U32(magic).U32(status).U64(declared).Raw(body).data;
    };
    constexpr uint32_t kReversed = 0x3257444Fu; // "ODW2" in wire order
    const Case cases[] = {
        {"request of exactly 20 bytes", true, requestFrame(kFrameMagic, 3, 6, 0, ""), true, 6, {}},
        {"request with a payload", true, requestFrame(kFrameMagic, 3, 1, 3, "xyz"), true, 1, threeBytes},
        {"request operation is not range-checked", true, requestFrame(kFrameMagic, 3, 77, 0, ""), true, 77, {}},
        {"request one byte longer", true, requestFrame(kFrameMagic, 3, 1, 2, "xyz"), false, 0, {}},
        {"request one byte shorter", true, requestFrame(kFrameMagic, 3, 1, 4, "xyz"), false, 0, {}},
        {"request with reversed magic", true, requestFrame(kReversed, 3, 1, 0, ""), false, 0, {}},
        {"request of version 2", true, requestFrame(kFrameMagic, 2, 1, 0, ""), false, 0, {}},
        {"request cut inside its header", true, Bytes().U32(kFrameMagic).U32(3).U32(1).data, false, 0, {}},
        {"request of a huge declared length", true, requestFrame(kFrameMagic, 3, 1, ~uint64_t(0), "xyz"), false, 0, {}},
        {"empty request", true, {}, false, 0, {}},
        {"response of exactly 16 bytes", false, responseFrame(kFrameMagic, 0, 0, ""), true, 0, {}},
        {"response with a payload", false, responseFrame(kFrameMagic, 1, 3, "xyz"), true, 1, threeBytes},
        {"response one byte longer", false, responseFrame(kFrameMagic, 0, 2, "xyz"), false, 0, {}},
        {"response one byte shorter", false, responseFrame(kFrameMagic, 0, 4, "xyz"), false, 0, {}},
        {"response with reversed magic", false, responseFrame(kReversed, 0, 0, ""), false, 0, {}},
        {"response of 15 bytes", false, Bytes().U32(kFrameMagic).U32(0).Raw("1234567").data, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with contents that no case expects, so a decoder that forgets to replace the
        // payload is caught even when the expected payload is empty.
        std::vector<char> payload = {'s', 't', 'a', 'l', 'e'};
        bool decoded = false;
        // Differs from every expected status, so a response with status 0 passes only if the
        // decoder really stored the 0.
        uint32_t code = 0xFFFFu;
        if (c.request) {
            // Starts at value 0, while the accepted requests carry 6, 1 and 77, so an operation
            // that was not stored would show.
            GeometryOp op{};
            decoded = DecodeRequestFrame(c.frame, op, payload);
            code = static_cast<uint32_t>(op);
        } else {
            decoded = DecodeResponseFrame(c.frame, code, payload);
        }
        EXPECT_EQ(decoded, c.decodes);
        if (c.decodes) {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(payload, c.payload);
        } else {
            EXPECT_EQ(payload, std::vector<char>({'s', 't', 'a', 'l', 'e'})); // outputs untouched
        }
    }
}

// Every reader check, each on a payload that differs from a readable one in one place.
TEST(MeshCliPayloads, ReadersRefuseWhatTheirRecordsCannotHold) {
    // Builds a whole 128-byte remeshing record in which just the method and the first bool vary.
    // Method 3 is the highest accepted, and a bool is a u32 that must be 0 or 1, so 2 is refused.
    const auto remeshing = [](uint32_t method, uint32_t detectFeatures) {
        Bytes b;
        b.U32(method).F64(0.025).U32(detectFeatures).U32(1).F64(1.0).F64(0.0);
        b.I32(3).I32(3).I32(3).I32(0).F64(60.0).U32(0).U32(0).U32(0).F64(0.01).F64(0.25).F64(2.0);
        b.I32(0).F64(1.5).F64(25.0).F64(0.0).U32(1);
        return b.data;
    };
    // With method 1 these would be the bytes of a default closure record. Methods 0 and 3 are read
    // and 4 is refused.
    const auto closure = [](uint32_t method) { return Bytes().U32(method).F64(1).U32(1).F64(0).F64(0.02).data; };
    const auto bodyMeshing = [](uint32_t edgeSampling) {
        return Bytes().F64(0.05).F64(0.25).F64(0).F64(0.02).U32(edgeSampling).U32(1).U32(1).data;
    };
    // With backend 1 this is the default record byte for byte, so the refusal of backend 2 can
    // come only from that first field.
    const auto visualExport = [](uint32_t backend) {
        return Bytes().U32(backend).F64(0.1).F64(0.5).F64(0).F64(0.02).U32(1).F64(0.001).U32(1).U32(0).data;
    };
    // Count and valuesSent are separate, yet the cases keep them equal so that the array itself is
    // readable. A refusal then comes from the dimensions: 2 x 3 x 1 needs 6 values, so 7 and 5
    // both fail. Three dimensions of 0x7FFFFFFF multiply to about 2^93, which a 64-bit product
    // cannot hold.
    const auto field = [](int32_t nx, int32_t ny, int32_t nz, uint64_t count, size_t valuesSent) {
        Bytes b;
        b.I32(nx).I32(ny).I32(nz).U64(count);
        for (size_t i = 0; i < valuesSent; ++i) {
            b.F64(static_cast<double>(i));
        }
        // The record ends with four triples of doubles, 12 values or 96 bytes, and they are
        // required even when the value array is complete.
        for (int i = 0; i < 12; ++i) {
            b.F64(i);
        }
        return b.data;
    };
    // Takes the vector by value, so the caller's bytes stay whole. The vector must not be empty,
    // because pop_back on an empty one is undefined.
    const auto withoutLastByte = [](std::vector<char> bytes) {
        bytes.pop_back();
        return bytes;
    };
    // One output: the count, a u32 format, then the path as a u64 length and its bytes. Formats up
    // to 3 are read.
    const auto outputs = [](uint32_t format) { return Bytes().U64(1).U32(format).U64(3).Raw("a.b").data; };
    // The first status is valid and the second one varies, so a reader that checked only the first
    // element would fail the test.
    const auto statuses = [](uint32_t status) { return Bytes().U64(2).U32(0).U32(status).data; };

    struct Case {
        const char* name;
        std::vector<char> payload;
        std::function<bool(PayloadReader&)> read;
        bool reads;
    };
    const auto readRemeshing = [](PayloadReader& r) {
        SurfaceRemeshingParams p;
        return r.ReadSurfaceRemeshingParams(p);
    };
    const auto readClosure = [](PayloadReader& r) {
        MeshClosureParams p;
        return r.ReadMeshClosureParams(p);
    };
    const auto readBody = [](PayloadReader& r) {
        StepMeshBodyParams p;
        return r.ReadStepMeshBodyParams(p);
    };
    const auto readVisual = [](PayloadReader& r) {
        StepVisualExportParams p;
        return r.ReadStepVisualExportParams(p);
    };
    const auto readField = [](PayloadReader& r) {
        ScalarField3d f;
        return r.ReadScalarField3d(f);
    };
    const auto readOutputs = [](PayloadReader& r) {
        std::vector<VisualExportOutput> o;
        return r.ReadVisualExportOutputs(o);
    };
    const auto readStatuses = [](PayloadReader& r) {
        std::vector<VisualExportStatus> s;
        return r.ReadVisualExportStatuses(s);
    };
    const auto readBool = [](PayloadReader& r) {
        bool value = false;
        return r.ReadBool(value);
    };
    const auto readDoubles = [](PayloadReader& r) {
        std::vector<double> values;
        return r.ReadDoubleArray(values);
    };
    const auto readBytes = [](PayloadReader& r) {
        std::vector<char> bytes;
        return r.ReadByteArray(bytes);
    };
    // As a count of doubles this claims 2^63 bytes. A reader has to compare the count with the
    // bytes left before it allocates, since an exception from the allocation would fail the test
    // where false is expected.
    constexpr uint64_t k2To60 = uint64_t(1) << 60;
    // Accepted rows stand beside refused ones to show that the handmade layout is right. Without
    // them a wrong layout would be refused too, and the refusals would prove nothing.
    const Case cases[] = {
        {"bool 1", Bytes().U32(1).data, readBool, true},
        {"bool 2", Bytes().U32(2).data, readBool, false},
        {"bool of three bytes", {1, 0, 0}, readBool, false},
        {"remeshing as written", remeshing(3, 1), readRemeshing, true},
        {"remeshing method 4", remeshing(4, 1), readRemeshing, false},
        {"remeshing bool 2", remeshing(0, 2), readRemeshing, false},
        {"closure method 0 is accepted", closure(0), readClosure, true},
        {"closure method 4", closure(4), readClosure, false},
        {"body meshing edgeSampling 1", bodyMeshing(1), readBody, true},
        {"body meshing edgeSampling 2", bodyMeshing(2), readBody, false},
        {"visual export backend 2", visualExport(2), readVisual, false},
        {"field 2 x 3 x 1", field(2, 3, 1, 6, 6), readField, true},
        {"field dimension 0", field(0, 3, 1, 0, 0), readField, false},
        {"field negative dimension", field(2, -3, 1, 0, 0), readField, false},
        {"field dimensions beyond 64 bits", field(0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0, 0), readField, false},
        {"field with one value too many", field(2, 3, 1, 7, 7), readField, false},
        {"field with one value too few", field(2, 3, 1, 5, 5), readField, false},
        {"field without its last bound", withoutLastByte(field(1, 1, 1, 1, 1)), readField, false},
        {"output format 3", outputs(3), readOutputs, true},
        {"output format 4", outputs(4), readOutputs, false},
        {"output count 2^60 in a short payload", Bytes().U64(k2To60).U32(0).U64(0).data, readOutputs, false},
        {"output path longer than the payload", Bytes().U64(1).U32(0).U64(4).Raw("a.b").data, readOutputs, false},
        {"status 2", statuses(2), readStatuses, true},
        {"status 3", statuses(3), readStatuses, false},
        {"status count 2^60", Bytes().U64(k2To60).U32(0).data, readStatuses, false},
        {"double count 2^60", Bytes().U64(k2To60).F64(1).data, readDoubles, false},
        {"double count one above the bytes", Bytes().U64(2).F64(1).data, readDoubles, false},
        {"byte count one above the bytes", Bytes().U64(4).Raw("abc").data, readBytes, false},
        {"empty double array", Bytes().U64(0).data, readDoubles, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PayloadReader reader(c.payload.data(), c.payload.size());
        EXPECT_EQ(c.read(reader), c.reads);
        // A successful read must also use up the payload, which catches a reader that skips a
        // trailing field. After a refusal the position is not checked.
        if (c.reads) {
            EXPECT_TRUE(reader.AtEnd());
        }
    }
}

TEST(MeshCliPayloads, EmptyArrayIsItsZeroCount) {
    const std::vector<char> written = Writes([](PayloadWriter& w) { w.WriteDoubleArray({}); });
    EXPECT_EQ(written, Bytes().U64(0).data);
    // Holds a value beforehand, so the test shows that reading a zero count clears the vector and
    // does not merely add nothing.
    std::vector<double> values = {1.0};
    PayloadReader reader(written.data(), written.size());
    EXPECT_TRUE(reader.ReadDoubleArray(values));
    EXPECT_TRUE(values.empty());
}

// Each record with every field off its default, against the wire order and widths field by field,
// and its defaults at the record's wire size.
TEST(MeshCliPayloads, ParameterRecordsKeepWireOrderSizesAndDefaults) {
    // Initialised by position, so a field inserted or moved in the struct shifts what these values
    // mean. The four integers 7 to 10 differ from each other, which exposes two of them being
    // swapped on the wire.
    SurfaceRemeshingParams remeshing{SurfaceRemeshingMethod::SurfaceDelaunay, 0.5, false, false, 2.0, 0.125, 7, 8, 9,
                                     10, 45.0, true, true, true, 0.02, 0.3, 3.0, 500, 2.5, 30.0, 0.07, false};
    Bytes remeshingBytes;
    // This line gives the first 60 bytes and the next one the other 68, together the 128 of the
    // wire size below.
    remeshingBytes.U32(3).F64(0.5).U32(0).U32(0).F64(2.0).F64(0.125).I32(7).I32(8).I32(9).I32(10).F64(45.0);
    remeshingBytes.U32(1).U32(1).U32(1).F64(0.02).F64(0.3).F64(3.0).I32(500).F64(2.5).F64(30.0).F64(0.07).U32(0);
    const MeshClosureParams closure{MeshClosureMethod::ConvexHull, 0.5, false, 0.01, 0.05};
    const MeshEdgeSwapParams edgeSwap{0.2, 4};
    const MeshDecimateParams decimation{0.3};
    const StepTessellationParams tessellation{0.2, 0.7};
    const StepMeshBodyParams body{0.06, 0.35, 0.5, 0.03, 1, false, false};
    // Backend is 0 because the default is 1; a field left at its default could be skipped by the
    // reader unnoticed.
    const StepVisualExportParams visual{0, 0.2, 0.6, 0.1, 0.04, 0, 0.002, false, true};

    struct Case {
        const char* name;
        std::vector<char> written;
        std::vector<char> expected;
        std::vector<char> defaults;
        // Size of the record in packed wire bytes, which is independent of sizeof and its padding.
        // For example, MeshEdgeSwapParams takes 8 + 4 = 12.
        size_t wireSize;
        std::function<bool(PayloadReader&)> readsBackSame;
        std::function<bool(PayloadReader&)> readsDefaults;
    };
    // Reads a record into a non-default value and compares it with want.
    const auto readsAs = [](auto want, auto read, auto start) {
        // Captures by value, since the returned function is stored in a Case and runs after
        // readsAs has returned. Each call starts from its own copy of start, and a failed read
        // returns false without comparing.
        return [want, read, start](PayloadReader& r) {
            auto got = start;
            return (r.*read)(got) && got == want;
        };
    };
    // Each record is read twice with the roles exchanged: the changed values over a default
    // record, then the defaults over the changed one. A field the reader misses keeps its starting
    // value and breaks the comparison in one of the two directions.
    const Case cases[] = {
        {"SurfaceRemeshingParams", Writes([&](PayloadWriter& w) { w.WriteSurfaceRemeshingParams(remeshing); }),
         remeshingBytes.data, Writes([](PayloadWriter& w) { w.WriteSurfaceRemeshingParams({}); }), 128,
         readsAs(remeshing, &PayloadReader::ReadSurfaceRemeshingParams, SurfaceRemeshingParams{}),
         readsAs(SurfaceRemeshingParams{}, &PayloadReader::ReadSurfaceRemeshingParams, remeshing)},
        {"MeshClosureParams", Writes([&](PayloadWriter& w) { w.WriteMeshClosureParams(closure); }),
         Bytes().U32(3).F64(0.5).U32(0).F64(0.01).F64(0.05).data,
         Writes([](PayloadWriter& w) { w.WriteMeshClosureParams({}); }), 32,
         readsAs(closure, &PayloadReader::ReadMeshClosureParams, MeshClosureParams{}),
         readsAs(MeshClosureParams{}, &PayloadReader::ReadMeshClosureParams, closure)},
        {"MeshEdgeSwapParams", Writes([&](PayloadWriter& w) { w.WriteMeshEdgeSwapParams(edgeSwap); }),
         Bytes().F64(0.2).I32(4).data, Writes([](PayloadWriter& w) { w.WriteMeshEdgeSwapParams({}); }), 12,
         readsAs(edgeSwap, &PayloadReader::ReadMeshEdgeSwapParams, MeshEdgeSwapParams{}),
         readsAs(MeshEdgeSwapParams{}, &PayloadReader::ReadMeshEdgeSwapParams, edgeSwap)},
        {"MeshDecimateParams", Writes([&](PayloadWriter& w) { w.WriteMeshDecimateParams(decimation); }),
         Bytes().F64(0.3).data, Writes([](PayloadWriter& w) { w.WriteMeshDecimateParams({}); }), 8,
         readsAs(decimation, &PayloadReader::ReadMeshDecimateParams, MeshDecimateParams{}),
         readsAs(MeshDecimateParams{}, &PayloadReader::ReadMeshDecimateParams, decimation)},
        {"StepTessellationParams", Writes([&](PayloadWriter& w) { w.WriteStepTessellationParams(tessellation); }),
         Bytes().F64(0.2).F64(0.7).data, Writes([](PayloadWriter& w) { w.WriteStepTessellationParams({}); }), 16,
         readsAs(tessellation, &PayloadReader::ReadStepTessellationParams, StepTessellationParams{}),
         readsAs(StepTessellationParams{}, &PayloadReader::ReadStepTessellationParams, tessellation)},
        {"StepMeshBodyParams", Writes([&](PayloadWriter& w) { w.WriteStepMeshBodyParams(body); }),
         Bytes().F64(0.06).F64(0.35).F64(0.5).F64(0.03).U32(1).U32(0).U32(0).data,
         Writes([](PayloadWriter& w) { w.WriteStepMeshBodyParams({}); }), 44,
         readsAs(body, &PayloadReader::ReadStepMeshBodyParams, StepMeshBodyParams{}),
         readsAs(StepMeshBodyParams{}, &PayloadReader::ReadStepMeshBodyParams, body)},
        {"StepVisualExportParams", Writes([&](PayloadWriter& w) { w.WriteStepVisualExportParams(visual); }),
         Bytes().U32(0).F64(0.2).F64(0.6).F64(0.1).F64(0.04).U32(0).F64(0.002).U32(0).U32(1).data,
         Writes([](PayloadWriter& w) { w.WriteStepVisualExportParams({}); }), 56,
         readsAs(visual, &PayloadReader::ReadStepVisualExportParams, StepVisualExportParams{}),
         readsAs(StepVisualExportParams{}, &PayloadReader::ReadStepVisualExportParams, visual)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
        // The table checks the defaults by size and by reading them back; their exact bytes are
        // compared only for the two records after the loop.
        EXPECT_EQ(c.defaults.size(), c.wireSize);
        PayloadReader back(c.written.data(), c.written.size());
        EXPECT_TRUE(c.readsBackSame(back));
        EXPECT_TRUE(back.AtEnd());
        PayloadReader defaults(c.defaults.data(), c.defaults.size());
        EXPECT_TRUE(c.readsDefaults(defaults));
        EXPECT_TRUE(defaults.AtEnd());
    }
    // The defaults on the wire, spot-checked where the records differ from zero.
    SurfaceRemeshingParams expectedDefaults;
    EXPECT_EQ(expectedDefaults.method, SurfaceRemeshingMethod::AlphaWrap);
    // Default closure bytes in full: method 1, then 1.0, true, 0.0 and 0.02, 32 bytes together.
    // Changing a default in the struct changes these bytes and fails here.
    EXPECT_EQ(Writes([](PayloadWriter& w) { w.WriteMeshClosureParams({}); }),
              Bytes().U32(1).F64(1.0).U32(1).F64(0.0).F64(0.02).data);
    EXPECT_EQ(Writes([](PayloadWriter& w) { w.WriteStepVisualExportParams({}); }),
              Bytes().U32(1).F64(0.1).F64(0.5).F64(0).F64(0.02).U32(1).F64(0.001).U32(1).U32(0).data);
}

// Writes four different records into one payload and reads them back with one reader, so a record
// that consumes too much or too little upsets the one after it.
TEST(MeshCliPayloads, RecordsRoundTripAndReadersResetThemFirst) {
    MeshData mesh{4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3}};
    // Dimensions 1 x 2 x 1 call for exactly the two values given; any other number would be
    // refused on reading.
    ScalarField3d field{1, 2, 1, {-1.0, 0.5}, {0, 0, 0}, {1, 1, 1}, {0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}};
    // The second output has an empty path, which is written as a zero length and must come back as
    // an empty string.
    const std::vector<VisualExportOutput> outputs = {{0, "a.glb"}, {3, ""}};
    const std::vector<VisualExportStatus> statuses = {VisualExportStatus::Skipped, VisualExportStatus::Written};
    const std::vector<char> payload = Writes([&](PayloadWriter& w) {
        w.WriteMeshData(mesh);
        w.WriteScalarField3d(field);
        w.WriteVisualExportOutputs(outputs);
        w.WriteVisualExportStatuses(statuses);
    });
    // Layout of a mesh: an i32, then each array behind its own u64 count of elements, not bytes.
    // Here 12 doubles take 96 bytes and 4 integers take 16, so the record is 4 + 8 + 96 + 8 + 16 =
    // 132 bytes.
    EXPECT_EQ(Writes([&](PayloadWriter& w) { w.WriteMeshData(mesh); }),
              Bytes().I32(4).U64(12).Put(mesh.coordinates.data(), 96).U64(4).Put(mesh.connectivity.data(), 16).data);
    PayloadReader reader(payload.data(), payload.size());
    // The targets start out filled with other data, so a reader that appends to a vector or leaves
    // a field alone produces an unequal record.
    MeshData meshBack{9, {7.0}, {7}};
    ScalarField3d fieldBack{5, 5, 5, {1.0}, {9, 9, 9}, {}, {}, {}};
    std::vector<VisualExportOutput> outputsBack = {{1, "old"}};
    std::vector<VisualExportStatus> statusesBack = {VisualExportStatus::Failed};
    // ASSERT stops at the first failure, because the following reads would start from the wrong
    // position and report misleading errors.
    ASSERT_TRUE(reader.ReadMeshData(meshBack));
    ASSERT_TRUE(reader.ReadScalarField3d(fieldBack));
    ASSERT_TRUE(reader.ReadVisualExportOutputs(outputsBack));
    ASSERT_TRUE(reader.ReadVisualExportStatuses(statusesBack));
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(meshBack, mesh);
    EXPECT_EQ(fieldBack, field);
    EXPECT_EQ(outputsBack, outputs);
    EXPECT_EQ(statusesBack, statuses);

    // A record read from nothing starts from its reset state, not from what the output held.
    PayloadReader empty(nullptr, 0);
    // A failed record read still clears its output, unlike the frame decoders, which leave the
    // payload as it was. Callers cannot count on the old record surviving a false return.
    EXPECT_FALSE(empty.ReadMeshData(meshBack));
    EXPECT_EQ(meshBack, MeshData());
    EXPECT_FALSE(empty.ReadScalarField3d(fieldBack));
    EXPECT_EQ(fieldBack, ScalarField3d());
}

} // namespace
} // namespace tarvo::mesh::cli
