/*
 * Packs mesh sections into one binary glTF container in memory and can replace a file with the
 * result. A first pass over the sections picks the usable ones, assigns accessor and material
 * numbers and lays out the binary data. The JSON is then built from that plan, and a final pass
 * copies the vertex and index bytes to the planned offsets. The JSON and the binary data are
 * linked purely by numbering and order, so the passes have to agree on which sections they use and
 * on the order positions, normals, indices.
 */
#include "tarvo_renderer/utils/glb_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/file_utils.h"

namespace tarvo_renderer {

namespace {

// Stored in little-endian order, so 0x46546C67 lands in the file as the bytes 67 6C 54 46, which
// spell the tag.
constexpr uint32_t kGlbMagic = 0x46546C67;     // "glTF"
constexpr uint32_t kJsonChunkType = 0x4E4F534A; // "JSON"
constexpr uint32_t kBinChunkType = 0x004E4942;  // "BIN\0"
// The file header holds three 32-bit values: tag, version and total length. A chunk header holds
// two: data length and type.
constexpr size_t kGlbHeaderBytes = 12;
constexpr size_t kChunkHeaderBytes = 8;

// A byte range inside the binary chunk. The offset counts from the start of the chunk's data, not
// from the start of the file.
struct Block {
    size_t offset = 0;
    size_t length = 0;
};

constexpr size_t kNoMaterial = std::numeric_limits<size_t>::max();

// What the container holds of one usable section.
struct Primitive {
    // Points into the vector passed to BuildGlbFromMeshSections, which must stay unchanged until
    // the bytes have been copied.
    const MeshSection* section = nullptr;
    // Its material's index among the written ones; kNoMaterial for a section without one.
    size_t material = kNoMaterial;
    Block positions;
    Block normals;
    Block indices;
    size_t vertexCount = 0;
    bool writesNormals = false;
    // Number of the positions accessor. Normals, when present, take the next number and indices
    // the one after. Buffer views are numbered the same way, so one number serves for both.
    size_t firstAccessor = 0;
    float min[3];
    float max[3];
};

void AppendUnsigned(std::string& json, size_t value) {
    char scratch[32];
    const std::to_chars_result end = std::to_chars(scratch, scratch + sizeof scratch, value);
    json.append(scratch, end.ptr);
}

// Nine significant digits are enough to read back the same float: 0.1f is written as 0.100000001.
// The value must be finite, as JSON has no form for NaN or infinity.
void AppendFloat(std::string& json, float value) {
    char scratch[32];
    const int length = std::snprintf(scratch, sizeof scratch, "%.9g", static_cast<double>(value));
    json.append(scratch, static_cast<size_t>(length));
}

// Material factors go into the JSON, where a non-finite number cannot be written: such a factor
// is written as the section default.
float FiniteOr(float value, float fallback) {
    return std::isfinite(value) ? value : fallback;
}

void AppendFloatArray(std::string& json, const float* values, size_t count) {
    json += '[';
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            json += ',';
        }
        AppendFloat(json, values[i]);
    }
    json += ']';
}

// Leaves the JSON object open, so that the caller can add min and max for positions before it
// writes the closing brace.
void AppendAccessor(std::string& json, size_t bufferView, int componentType, size_t count, const char* type) {
    json += "{\"bufferView\":";
    AppendUnsigned(json, bufferView);
    json += ",\"componentType\":";
    AppendUnsigned(json, size_t(componentType));
    json += ",\"count\":";
    AppendUnsigned(json, count);
    json += ",\"type\":\"";
    json += type;
    json += '"';
}

// Builds the whole JSON text for one scene with one node and one mesh, in which each section is a
// primitive. binaryLength is the length without padding, and it becomes the byteLength of the
// single buffer.
std::string BuildJson(const std::vector<Primitive>& primitives, size_t binaryLength) {
    std::string json;
    json.reserve(1024 + 768 * primitives.size());
    json += R"({"asset":{"version":"2.0","generator":"tarvo_renderer"},"scene":0,"scenes":[{"nodes":[0]}],)";
    json += R"("nodes":[{"mesh":0}],"meshes":[{"primitives":[)";
    for (size_t k = 0; k < primitives.size(); ++k) {
        const Primitive& p = primitives[k];
        json += k > 0 ? ",{" : "{";
        json += R"("attributes":{"POSITION":)";
        AppendUnsigned(json, p.firstAccessor);
        if (p.writesNormals) {
            json += R"(,"NORMAL":)";
            AppendUnsigned(json, p.firstAccessor + 1);
        }
        json += R"(},"indices":)";
        // Indices come last in a section's group. With firstAccessor 3 they are accessor 5 when
        // normals are written and 4 when they are not.
        AppendUnsigned(json, p.firstAccessor + (p.writesNormals ? 2 : 1));
        if (p.material != kNoMaterial) {
            json += R"(,"material":)";
            AppendUnsigned(json, p.material);
        }
        json += '}';
    }
    json += R"(]}],)";
    const MeshSection defaults;
    size_t written = 0;
    // Materials are written in section order and sections without one are skipped. That is the
    // order in which BuildGlbFromMeshSections numbered them, so the references above stay correct.
    for (size_t k = 0; k < primitives.size(); ++k) {
        const MeshSection& s = *primitives[k].section;
        if (primitives[k].material == kNoMaterial) {
            continue;
        }
        // The first material opens the array. If there is none, the key is left out altogether,
        // and the line after the loop closes the array only when it was opened.
        json += written++ == 0 ? R"("materials":[)" : ",";
        float color[4];
        for (int c = 0; c < 4; ++c) {
            color[c] = FiniteOr(s.baseColor[c], defaults.baseColor[c]);
        }
        json += R"({"pbrMetallicRoughness":{"baseColorFactor":)";
        AppendFloatArray(json, color, 4);
        json += R"(,"metallicFactor":)";
        AppendFloat(json, FiniteOr(s.metallic, defaults.metallic));
        json += R"(,"roughnessFactor":)";
        AppendFloat(json, FiniteOr(s.roughness, defaults.roughness));
        json += R"(},"doubleSided":true})";
    }
    json += written > 0 ? R"(],"accessors":[)" : R"("accessors":[)";
    for (size_t k = 0; k < primitives.size(); ++k) {
        const Primitive& p = primitives[k];
        json += k > 0 ? "," : "";
        AppendAccessor(json, p.firstAccessor, 5126, p.vertexCount, "VEC3");
        json += R"(,"min":)";
        AppendFloatArray(json, p.min, 3);
        json += R"(,"max":)";
        AppendFloatArray(json, p.max, 3);
        json += '}';
        // The view number follows the accessor number. A first section with normals uses 0, 1 and
        // 2, and a second one without normals uses 3 and 4.
        size_t view = p.firstAccessor + 1;
        if (p.writesNormals) {
            json += ',';
            AppendAccessor(json, view++, 5126, p.vertexCount, "VEC3");
            json += '}';
        }
        json += ',';
        AppendAccessor(json, view, 5125, p.section->indices.size(), "SCALAR");
        json += '}';
    }
    json += R"(],"bufferViews":[)";
    bool firstView = true;
    const auto appendView = [&](const Block& block) {
        json += firstView ? "" : ",";
        firstView = false;
        json += R"({"buffer":0,"byteOffset":)";
        AppendUnsigned(json, block.offset);
        json += R"(,"byteLength":)";
        AppendUnsigned(json, block.length);
        json += '}';
    };
    // The views must come out in the same order as the accessors above, because an accessor refers
    // to its view by position in this list.
    for (const Primitive& p : primitives) {
        appendView(p.positions);
        if (p.writesNormals) {
            appendView(p.normals);
        }
        appendView(p.indices);
    }
    json += R"(],"buffers":[{"byteLength":)";
    AppendUnsigned(json, binaryLength);
    json += "}]}";
    return json;
}

void WriteU32(uint8_t* p, uint32_t value) {
    std::memcpy(p, &value, sizeof value);
}

} // namespace

// Returns the container bytes, or an empty vector when no section is usable or the result would
// not fit in 32-bit lengths.
std::vector<uint8_t> BuildGlbFromMeshSections(const std::vector<MeshSection>& sections) {
    static_assert(std::endian::native == std::endian::little, "GLB is written as little endian");
    std::vector<Primitive> primitives;
    size_t binaryLength = 0;
    size_t accessors = 0;
    size_t materials = 0;
    for (const MeshSection& s : sections) {
        // A skipped section uses up no accessor or material number, so the numbering of the others
        // has no gaps.
        if (s.positions.empty() || s.indices.empty()) {
            continue;
        }
        TARVO_ASSERT_MSG(!s.hasNormals || s.normals.size() == s.positions.size(),
                         "MeshSection.hasNormals is set but normals do not match positions");
        Primitive& p = primitives.emplace_back();
        p.section = &s;
        p.material = s.hasMaterial ? materials++ : kNoMaterial;
        p.vertexCount = s.positions.size() / 3;
        p.writesNormals = s.hasNormals;
        p.firstAccessor = accessors;
        accessors += p.writesNormals ? 3 : 2;
        for (int axis = 0; axis < 3; ++axis) {
            // The bounds start inverted, so the first finite coordinate replaces both ends.
            p.min[axis] = std::numeric_limits<float>::max();
            p.max[axis] = -std::numeric_limits<float>::max();
        }
        // Bounds go into the JSON: NaN and infinite coordinates are left out of them.
        for (size_t v = 0; v < p.vertexCount; ++v) {
            for (int axis = 0; axis < 3; ++axis) {
                const float value = s.positions[3 * v + size_t(axis)];
                if (std::isfinite(value)) {
                    p.min[axis] = std::min(p.min[axis], value);
                    p.max[axis] = std::max(p.max[axis], value);
                }
            }
        }
        // Gives a block the next free bytes. Floats and ints are both 4 bytes here, so each block
        // starts on a multiple of 4. Three vertices with normals and 3 indices give offsets 0, 36
        // and 72 and a total of 84 bytes.
        const auto place = [&binaryLength](Block& block, size_t bytes) {
            block.offset = binaryLength;
            block.length = bytes;
            binaryLength += bytes;
        };
        place(p.positions, sizeof(float) * s.positions.size());
        if (p.writesNormals) {
            place(p.normals, sizeof(float) * s.normals.size());
        }
        // The int indices are copied as they are and declared as 5125, unsigned 32-bit, which has
        // the same bits for values that are not negative.
        place(p.indices, sizeof(int) * s.indices.size());
    }
    if (primitives.empty()) {
        return {};
    }

    const std::string json = BuildJson(primitives, binaryLength);
    // Chunks are filled up to a multiple of 4. A JSON text of 1021 bytes gets (4 - 1) % 4 = 3
    // more, and the outer remainder turns 4 into 0 for a text of 1024 bytes.
    const size_t jsonPadding = (4 - json.size() % 4) % 4;
    const size_t binaryPadding = (4 - binaryLength % 4) % 4;
    const size_t total =
        kGlbHeaderBytes + kChunkHeaderBytes + json.size() + jsonPadding + kChunkHeaderBytes + binaryLength + binaryPadding;
    // Every length in the container is 32-bit.
    if (total > size_t(std::numeric_limits<uint32_t>::max())) {
        return {};
    }
    // The zero fill also provides the padding after the binary data, so nothing has to write it
    // later.
    std::vector<uint8_t> glb(total, 0);
    uint8_t* out = glb.data();
    WriteU32(out, kGlbMagic);
    WriteU32(out + 4, 2);
    WriteU32(out + 8, static_cast<uint32_t>(total));
    WriteU32(out + 12, static_cast<uint32_t>(json.size() + jsonPadding));
    WriteU32(out + 16, kJsonChunkType);
    std::memcpy(out + 20, json.data(), json.size());
    // JSON is padded with spaces because a parser skips them as whitespace, while the zero bytes
    // already there would not be valid JSON.
    std::memset(out + 20 + json.size(), ' ', jsonPadding);
    uint8_t* binaryChunk = out + 20 + json.size() + jsonPadding;
    // The chunk length includes the padding, so it can be up to 3 bytes more than the buffer's
    // byteLength in the JSON.
    WriteU32(binaryChunk, static_cast<uint32_t>(binaryLength + binaryPadding));
    WriteU32(binaryChunk + 4, kBinChunkType);
    uint8_t* binary = binaryChunk + kChunkHeaderBytes;
    for (const Primitive& p : primitives) {
        const MeshSection& s = *p.section;
        std::memcpy(binary + p.positions.offset, s.positions.data(), p.positions.length);
        if (p.writesNormals) {
            std::memcpy(binary + p.normals.offset, s.normals.data(), p.normals.length);
        }
        std::memcpy(binary + p.indices.offset, s.indices.data(), p.indices.length);
    }
    return glb;
}

// Returns false for a null path, for sections that give no container, and when the file cannot be
// replaced. The container is complete in memory before the file is touched.
bool WriteGlbToFile(const char* path, const std::vector<MeshSection>& sections) {
    if (path == nullptr) {
        return false;
    }
    const std::vector<uint8_t> glb = BuildGlbFromMeshSections(sections);
    if (glb.empty()) {
        return false;
    }
    return tarvo::ReplaceFileContents(path,
                                      tarvo::Span<const char>(reinterpret_cast<const char*>(glb.data()), glb.size()));
}

} // namespace tarvo_renderer
