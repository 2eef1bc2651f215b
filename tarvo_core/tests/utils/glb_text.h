/*
 * Packs the positions and then the indices into one binary chunk, builds the JSON that describes
 * this layout, and frames both as GLB chunks.
 */
#pragma once

// A GLB file's bytes for tests that hand mesh files to readers: one mesh of one triangle-list
// primitive (float positions, 32-bit indices) on one node, both in the binary chunk.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::testing {

// Copies the value's memory as it is, so T must be trivially copyable. GLB is little-endian, and
// so must the host be.
template <typename T> void AppendBytes(std::string& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

inline std::string GlbOfTriangles(const std::vector<float>& positions, const std::vector<uint32_t>& indices) {
    std::string binary;
    for (const float v : positions) {
        AppendBytes(binary, v);
    }
    for (const uint32_t i : indices) {
        AppendBytes(binary, i);
    }
    // Also the byte offset of the index view, since the indices follow directly.
    const std::string positionBytes = std::to_string(positions.size() * sizeof(float));
    const std::string indexBytes = std::to_string(indices.size() * sizeof(uint32_t));
    std::string json = R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":)" + std::to_string(binary.size()) +
                       R"(}],"bufferViews":[{"buffer":0,"byteLength":)" + positionBytes +
                       R"(},{"buffer":0,"byteOffset":)" + positionBytes + R"(,"byteLength":)" + indexBytes +
                       R"(}],"accessors":[{"bufferView":0,"componentType":5126,"count":)" +
                       std::to_string(positions.size() / 3) + R"(,"type":"VEC3"},)" +
                       R"({"bufferView":1,"componentType":5125,"count":)" + std::to_string(indices.size()) +
                       R"(,"type":"SCALAR"}],)"
                       R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],)"
                       R"("nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}]})";
    // Chunks must end on a four-byte boundary: 401 bytes get 3 spaces, 400 get none. The binary
    // chunk holds only four-byte values and needs no padding.
    json.append((4 - json.size() % 4) % 4, ' ');
    std::string glb = "glTF";
    AppendBytes(glb, uint32_t{2});
    // The whole file: a 12-byte header and an 8-byte header before each chunk.
    AppendBytes(glb, static_cast<uint32_t>(12 + 8 + json.size() + 8 + binary.size()));
    AppendBytes(glb, static_cast<uint32_t>(json.size()));
    glb += "JSON" + json;
    AppendBytes(glb, static_cast<uint32_t>(binary.size()));
    // The explicit length keeps the zero byte that ends the chunk type.
    glb += std::string("BIN\0", 4) + binary;
    return glb;
}

} // namespace tarvo::testing
