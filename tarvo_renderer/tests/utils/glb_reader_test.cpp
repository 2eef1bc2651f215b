/*
 * Builds glTF and GLB files in memory, writes them through the fixture and checks the sections and
 * warnings that ReadGlbFromFile produces. Glb packs a JSON text and a binary chunk into a
 * container, and the helpers above the tests supply the two so that byte offsets and counts in the
 * JSON agree with the bytes. The meshopt and Draco helpers run the real encoders, and their
 * parameters let a test state something false about an otherwise valid stream. Most failure tests
 * expect an empty result and exactly one new warning, so they take the warning count before each
 * read.
 */
#include <gtest/gtest.h>

#include <draco/compression/decode.h>
#include <draco/compression/encode.h>
#include <draco/mesh/triangle_soup_mesh_builder.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mesh_file_test_util.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "utils/deep_json.h"

namespace tarvo_renderer {
namespace {

using testing::ExpectNear;

using testing::Section;

// Copies the bytes in the order of the host. GLB fields are little-endian, so this fits
// little-endian machines.
std::string U32(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

// Gives the memory image of the elements, so T has to be a plain number type; concatenating
// several results lays out a buffer.
template <typename T> std::string Raw(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// A GLB container of the JSON text and binary chunk (none when empty), both padded.
std::string Glb(std::string json, std::string binary = "") {
    // The outer remainder keeps a length that is already a multiple of 4 unchanged: 5 bytes get 3
    // more, 8 bytes get none. JSON is padded with spaces, so that it still parses, and binary data
    // with zeros.
    json.append((4 - json.size() % 4) % 4, ' ');
    binary.append((4 - binary.size() % 4) % 4, '\0');
    // A chunk is its length, its four-character type and its data. The length is taken after
    // padding and so includes it.
    std::string chunks = U32(uint32_t(json.size())) + "JSON" + json;
    if (!binary.empty()) {
        // The explicit length 4 keeps the zero byte of the chunk type; built from the literal
        // alone, the string would end after "BIN".
        chunks += U32(uint32_t(binary.size())) + std::string("BIN\0", 4) + binary;
    }
    // The total length covers the 12 bytes of this header as well as the chunks. The version sits
    // at bytes 4 to 7, where the malformed-file test swaps it.
    return "glTF" + U32(2) + U32(uint32_t(12 + chunks.size())) + chunks;
}

// The corners (0, 0, 0), (1, 0, 0) and (0, 1, 0): 36 bytes, the length that the buffer views over
// it state.
const std::vector<float> kTriangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};
const std::vector<float> kUpNormals = {0, 0, 1, 0, 0, 1, 0, 0, 1};

// One mesh (positions, normals, 32-bit indices of one triangle) in one buffer, with the given nodes
// and materials.
std::string TriangleGlb(const std::string& nodes, const std::string& materials = R"([{}])",
                        const std::string& primitiveExtra = R"(,"material":0)") {
    // The buffer holds 36 bytes of positions, 36 of normals and 12 of indices, 84 together. Both
    // nodes and primitiveExtra are pasted behind an existing member, so a text that is not empty
    // must begin with a comma.
    const std::string json =
        R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":84}],)"
        R"("bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":36},)"
        R"({"buffer":0,"byteOffset":72,"byteLength":12}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)"
        R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"},)"
        R"({"bufferView":2,"componentType":5125,"count":3,"type":"SCALAR"}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1},"indices":2)" +
        primitiveExtra + R"(}]}],"materials":)" + materials + nodes + "}";
    return Glb(json, Raw(kTriangle) + Raw(kUpNormals) + Raw(std::vector<uint32_t>{0, 1, 2}));
}


// The JSON of a document over one buffer of kTriangle's positions (view 0) and the 32-bit indices
// 0, 1, 2 (view 1), with the given accessors and further members (meshes, nodes).
std::string TriangleBufferJson(const std::string& accessors, const std::string& members) {
    // The accessors come with their square brackets, whereas the members are pasted bare into the
    // root object. The stated 48 bytes are 36 of positions and 12 of indices.
    return R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":48}],)"
           R"("bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":12}],)"
           R"("accessors":)" +
           accessors + "," + members + "}";
}

// Must stay below kTriangle: objects at namespace scope are constructed in the order of their
// definitions within a source file, and this one reads that vector.
const std::string kTriangleBuffer = Raw(kTriangle) + Raw(std::vector<uint32_t>{0, 1, 2});

using GlbReaderTest = testing::MeshFileTest;

// Five nodes give four sections, because the fourth node has no mesh and only passes its
// translation to its child.
TEST_F(GlbReaderTest, NodesInstanceMeshesWithTheirWorldTransforms) {
    const std::string nodes =
        R"(,"nodes":[{"mesh":0,"translation":[10,0,0]},{"mesh":0,"translation":[0,20,0]},)"
        R"({"mesh":0,"scale":[2,1,1],"rotation":[0,0,0.70710678,0.70710678]},)"
        R"({"children":[4],"translation":[0,0,5]},{"mesh":0,"matrix":[2,0,0,0,0,2,0,0,0,0,2,0,1,1,1,1]}])";
    const std::vector<MeshSection> sections = ReadGlbFromFile(Write("nodes.glb", TriangleGlb(nodes)).c_str());
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].positions, (std::vector<float>{10, 0, 0, 11, 0, 0, 10, 1, 0}));
    EXPECT_EQ(sections[1].positions, (std::vector<float>{0, 20, 0, 1, 20, 0, 0, 21, 0}));
    // Scale first, then a quarter turn about Z: x doubles and turns into y.
    ExpectNear(sections[2].positions, {0, 0, 0, 0, 2, 0, -1, 0, 0});
    // A child composes with its parent: the parent's translation after the child's matrix.
    EXPECT_EQ(sections[3].positions, (std::vector<float>{1, 1, 6, 3, 1, 6, 1, 3, 6}));
    for (const MeshSection& s : sections) {
        EXPECT_EQ(s.indices, (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(s.hasNormals);
        ExpectNear(s.normals, kUpNormals); // every transform keeps +Z
    }
    EXPECT_TRUE(Warnings().empty());
}

// Normals are multiplied by the node's matrix like directions. For the first one this gives (2, 1,
// 0) / sqrt(5), where an inverse transpose would give (1, 2, 0) / sqrt(5), so the expectation
// tells the two apart.
TEST_F(GlbReaderTest, NormalsFollowTheMatrixAndAreRenormalised) {
    const std::string json =
        R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":72}],)"
        R"("bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":36}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)"
        R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1}}]}],)"
        R"("nodes":[{"mesh":0,"scale":[2,1,1]}]})";
    const float h = std::sqrt(0.5f);
    const std::vector<MeshSection> sections =
        ReadGlbFromFile(Write("scaled.glb", Glb(json, Raw(kTriangle) + Raw(std::vector<float>{h, h, 0, 1, 0, 0, 0, 0, 0})))
                            .c_str());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].positions, (std::vector<float>{0, 0, 0, 2, 0, 0, 0, 1, 0}));
    // (2h, h, 0) renormalised; (2, 0, 0) becomes (1, 0, 0); a zero normal stays zero.
    const float l = std::sqrt(5.0f) * h;
    // l is the length of (2h, h, 0), the square root of 4h² + h², so the first normal comes to
    // about (0.894, 0.447, 0). The zero normal shows that nothing is divided by a length of 0.
    ExpectNear(sections[0].normals, {2 * h / l, h / l, 0, 1, 0, 0, 0, 0, 0});
    // A primitive without indices gets a list that counts its vertices in order.
    EXPECT_EQ(sections[0].indices, (std::vector<int>{0, 1, 2}));
}

TEST_F(GlbReaderTest, WithoutNodesEveryMeshIsReadUntransformed) {
    // Mesh 0 has a point primitive and a triangle primitive without indices and with a NORMAL of
    // another count; mesh 1 has no POSITION. A material without the metallic-roughness model keeps
    // the section defaults, one with it but no factors takes glTF's defaults.
    std::vector<float> ten(30);
    // Thirty floats are ten vertices, 120 bytes; with every number different, a wrong offset would
    // show in the comparison.
    for (size_t i = 0; i < ten.size(); ++i) {
        ten[i] = float(i);
    }
    const std::string json =
        R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":120}],)"
        R"("bufferViews":[{"buffer":0,"byteLength":120}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":10,"type":"VEC3"},)"
        R"({"bufferView":0,"componentType":5126,"count":9,"type":"VEC3"}],)"
        R"("materials":[{"emissiveFactor":[1,1,1]},{"pbrMetallicRoughness":{}}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"mode":0},)"
        R"({"attributes":{"POSITION":0,"NORMAL":1},"material":0},{"attributes":{"POSITION":0},"material":1}]},)"
        R"({"primitives":[{"attributes":{"NORMAL":0}}]}]})";
    const std::vector<MeshSection> sections = ReadGlbFromFile(Write("meshes.glb", Glb(json, Raw(ten))).c_str());
    // The point primitive and the mesh without positions give no section, which leaves the two
    // triangle primitives of mesh 0.
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].positions, ten);
    EXPECT_EQ(sections[0].indices, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Nine normals cannot belong to ten vertices, so the normals are ignored while the primitive
    // itself is kept.
    EXPECT_FALSE(sections[0].hasNormals);
    EXPECT_TRUE(sections[0].normals.empty());
    // Comparing with a default-constructed section keeps this check valid if the default colour
    // changes; the two numbers below it are fixed.
    EXPECT_EQ(sections[0].baseColor, MeshSection().baseColor);
    EXPECT_EQ(sections[0].metallic, 0.0f);
    EXPECT_EQ(sections[0].roughness, 0.5f);
    // An empty metallic-roughness object takes the defaults of glTF, white with both factors at 1,
    // and not those of MeshSection.
    EXPECT_EQ(sections[1].baseColor, (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(sections[1].metallic, 1.0f);
    EXPECT_EQ(sections[1].roughness, 1.0f);
}

// Mesh 1 is valid but no node uses it, so it is left out. This differs from the test above, where
// no node exists, and from the COLLADA reader, which also returns geometry that no node instances.
TEST_F(GlbReaderTest, OnlyMeshesOfNodesAreReadWhenNodesHoldMeshes) {
    const std::string nodes = R"(,"nodes":[{"mesh":0}])";
    const std::string json =
        R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":36}],"bufferViews":[{"buffer":0,"byteLength":36}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]},{"primitives":[{"attributes":{"POSITION":0}}]}])" +
        nodes + "}";
    EXPECT_EQ(ReadGlbFromFile(Write("one.glb", Glb(json, Raw(kTriangle))).c_str()).size(), 1u);
}

TEST_F(GlbReaderTest, IntegerComponentsStridesAndSparseValues) {
    // Normalised 16-bit positions interleaved with padding (stride 8), 8-bit indices, and a sparse
    // accessor replacing vertex 1 of a float copy.
    std::string interleaved;
    // Each vertex is three 16-bit numbers and a fourth that only fills the stride of 8 bytes. If
    // the stride were ignored, the 9 would turn up among the coordinates.
    for (const std::array<uint16_t, 4> v : {std::array<uint16_t, 4>{0, 0, 0, 9}, {65535, 0, 0, 9}, {0, 65535, 32768, 9}}) {
        interleaved += std::string(reinterpret_cast<const char*>(v.data()), 8);
    }
    // Three indices and one byte of padding, so that the floats behind them start at byte 28, a
    // multiple of 4. The length is explicit because the first byte is zero.
    const std::string indices = std::string("\x00\x01\x02\x00", 4);
    // One replaced element: its 16-bit vertex number 1, two bytes of padding and the new position
    // (5, 6, 7).
    const std::string sparse = Raw(std::vector<uint16_t>{1, 0}) + Raw(std::vector<float>{5, 6, 7});
    const std::string binary = interleaved + indices + Raw(kTriangle) + sparse;
    // The view offsets follow the order of the binary: 24 bytes of interleaved vertices, 4 of
    // indices, 36 of floats, then the sparse index at 64 and its values at 68, 80 bytes in total.
    // Accessors 2 and 3 share the sparse data; only the first of them has a buffer view to start
    // from.
    const std::string json =
        R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":)" + std::to_string(binary.size()) + R"(}],)"
        R"("bufferViews":[{"buffer":0,"byteLength":24,"byteStride":8},{"buffer":0,"byteOffset":24,"byteLength":3},)"
        R"({"buffer":0,"byteOffset":28,"byteLength":36},{"buffer":0,"byteOffset":64,"byteLength":2},)"
        R"({"buffer":0,"byteOffset":68,"byteLength":12}],)"
        R"("accessors":[{"bufferView":0,"componentType":5123,"normalized":true,"count":3,"type":"VEC3"},)"
        R"({"bufferView":1,"componentType":5121,"count":3,"type":"SCALAR"},)"
        R"({"bufferView":2,"componentType":5126,"count":3,"type":"VEC3","sparse":{"count":1,)"
        R"("indices":{"bufferView":3,"componentType":5123},"values":{"bufferView":4}}},)"
        R"({"componentType":5126,"count":3,"type":"VEC3","sparse":{"count":1,)"
        R"("indices":{"bufferView":3,"componentType":5123},"values":{"bufferView":4}}}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1},{"attributes":{"POSITION":2}},)"
        R"({"attributes":{"POSITION":3}}]}]})";
    const std::vector<MeshSection> sections = ReadGlbFromFile(Write("ints.glb", Glb(json, binary)).c_str());
    ASSERT_EQ(sections.size(), 3u);
    // Normalised values are divided by 65535, so 65535 becomes 1 and 32768 a little more than one
    // half.
    ExpectNear(sections[0].positions, {0, 0, 0, 1, 0, 0, 0, 1, 32768.0f / 65535.0f});
    EXPECT_EQ(sections[0].indices, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sections[1].positions, (std::vector<float>{0, 0, 0, 5, 6, 7, 0, 1, 0}));
    // Without a buffer view the base is zeros.
    EXPECT_EQ(sections[2].positions, (std::vector<float>{0, 0, 0, 5, 6, 7, 0, 0, 0}));
}

// The dropped triangles are summed over the whole file: both primitives use the same indices, 0 1
// 2 and 2 7 0, and lose one triangle each, because vertex 7 is not among their three.
TEST_F(GlbReaderTest, TrianglesNamingMissingVerticesAreDroppedWithOneWarning) {
    const std::string json =
        R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":60}],)"
        R"("bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":24}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)"
        R"({"bufferView":1,"componentType":5125,"count":6,"type":"SCALAR"}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1},)"
        R"({"attributes":{"POSITION":0},"indices":1}]}]})";
    const std::string path =
        Write("bad_indices.glb", Glb(json, Raw(kTriangle) + Raw(std::vector<uint32_t>{0, 1, 2, 2, 7, 0})));
    const std::vector<MeshSection> sections = ReadGlbFromFile(path.c_str());
    ASSERT_EQ(sections.size(), 2u);
    for (const MeshSection& s : sections) {
        EXPECT_EQ(s.indices, (std::vector<int>{0, 1, 2}));
    }
    EXPECT_EQ(Warnings(), std::vector<std::string>{
                              "ReadGlb: dropped 2 triangles whose vertex indices lie outside their primitive's vertices."});
}

TEST_F(GlbReaderTest, JsonGltfWithExternalAndEmbeddedBuffers) {
    // The order 0 2 1 differs from the one used elsewhere, so the result must come from these
    // bytes.
    const std::string bytes = Raw(kTriangle) + Raw(std::vector<uint32_t>{0, 2, 1});
    // The glTF files live in "scene"; "outside.bin" lies beside that folder.
    Write("scene/data/mesh part.bin", bytes);
    // The same bytes also lie outside the folder, so that refusing "outside.bin" further down
    // cannot be explained by a missing or short file.
    Write("scene/mesh.bin", bytes);
    Write("outside.bin", bytes);
    // The uri goes into the JSON text as it is, so it must not contain characters that JSON would
    // need escaped.
    const auto gltf = [](const std::string& uri) {
        return R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":48,"uri":")" + uri +
               R"("}],"bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":12}],)"
               R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)"
               R"({"bufferView":1,"componentType":5125,"count":3,"type":"SCALAR"}],)"
               R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}]})";
    };
    // The same 48 bytes as a base64 "data:" URI.
    std::string base64;
    {
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Three bytes become four digits. Stepping by three without a bounds check or "=" padding
        // works because 48 is a multiple of 3; a buffer of another length would be read past its
        // end.
        for (size_t i = 0; i < bytes.size(); i += 3) {
            // The cast to uint8_t comes first because char may be signed: a negative value would
            // otherwise fill the upper bits and spoil the neighbouring digits.
            const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                               uint32_t(uint8_t(bytes[i + 2]));
            for (int k = 3; k >= 0; --k) {
                base64 += table[(v >> (6 * k)) & 63];
            }
        }
    }
    // The four spellings reach the same 48 bytes: a plain name, a percent-encoded space, a path
    // whose ".." stays inside the folder, and embedded data. The scene file is overwritten in each
    // round.
    for (const std::string& uri : {std::string("mesh.bin"), std::string("data/mesh%20part.bin"),
                                   std::string("./data/../mesh.bin"),
                                   "data:application/octet-stream;base64," + base64}) {
        SCOPED_TRACE(uri);
        const std::vector<MeshSection> sections = ReadGlbFromFile(Write("scene/scene.gltf", gltf(uri)).c_str());
        ASSERT_EQ(sections.size(), 1u);
        EXPECT_EQ(sections[0].positions, kTriangle);
        EXPECT_EQ(sections[0].indices, (std::vector<int>{0, 2, 1}));
    }
    EXPECT_TRUE(Warnings().empty());

    // URIs that leave the folder, name no file, hold too few bytes or are not file paths.
    Write("scene/short.bin", bytes.substr(0, 40));
    // Two paths climb out of the folder, and the absolute path is refused although it names a file
    // that would serve. "data" is a folder, and short.bin has 40 of the 48 bytes. Four base64
    // digits hold just three bytes, and the last URI is not base64 at all.
    const std::vector<std::string> refused = {"../outside.bin",
                                              "data/../../outside.bin",
                                              _folder.string() + "/scene/mesh.bin",
                                              "missing.bin",
                                              "short.bin",
                                              "data",
                                              "https://example.com/mesh.bin",
                                              "data:application/octet-stream;base64,AAAA",
                                              "data:text/plain,hello"};
    for (const std::string& uri : refused) {
        SCOPED_TRACE(uri);
        const size_t before = Warnings().size();
        EXPECT_TRUE(ReadGlbFromFile(Write("scene/scene.gltf", gltf(uri)).c_str()).empty());
        // Whatever the reason, a refused buffer gives the same single message and no sections.
        ASSERT_EQ(Warnings().size(), before + 1);
        EXPECT_EQ(Warnings().back(), "ReadGlb: failed to load GLB buffers.");
    }
}

// A GLB whose geometry is meshopt-compressed: positions as vertex data (stride 12), normals as
// octahedral-filtered 8-byte vertices, indices as a triangle stream, all read through views of a
// buffer that holds no data of its own.
std::string MeshoptGlb(const std::vector<float>& positions, const std::vector<uint32_t>& indices,
                       const std::string& positionMode = "ATTRIBUTES", uint64_t positionStride = 12) {
    // positionMode and positionStride change only what the JSON says; the positions are encoded
    // with a stride of 12 regardless. That lets the failure test describe a valid stream wrongly.
    const size_t vertices = positions.size() / 3;
    // The bound is the worst case for the encoder's output. The encoder returns the number of
    // bytes it wrote, and the resize cuts the vector down to them, since the JSON states that
    // size.
    std::vector<uint8_t> encodedPositions(meshopt_encodeVertexBufferBound(vertices, 12));
    encodedPositions.resize(
        meshopt_encodeVertexBuffer(encodedPositions.data(), encodedPositions.size(), positions.data(), vertices, 12));
    // The octahedral filter takes four floats per vertex, so index 4 * v + 2 is z and the unused
    // fourth value stays 0.
    std::vector<float> up(4 * vertices);
    for (size_t v = 0; v < vertices; ++v) {
        up[4 * v + 2] = 1.0f;
    }
    // Four 16-bit numbers per vertex make the 8 bytes that the filter and the vertex codec are
    // given as stride.
    std::vector<int16_t> octahedral(4 * vertices);
    meshopt_encodeFilterOct(octahedral.data(), vertices, 8, 16, up.data());
    std::vector<uint8_t> encodedNormals(meshopt_encodeVertexBufferBound(vertices, 8));
    encodedNormals.resize(
        meshopt_encodeVertexBuffer(encodedNormals.data(), encodedNormals.size(), octahedral.data(), vertices, 8));
    std::vector<uint8_t> encodedIndices(meshopt_encodeIndexBufferBound(indices.size(), vertices));
    encodedIndices.resize(
        meshopt_encodeIndexBuffer(encodedIndices.data(), encodedIndices.size(), indices.data(), indices.size()));

    // The streams follow each other without padding, so the start of each is noted before it is
    // appended.
    std::string binary = std::string(encodedPositions.begin(), encodedPositions.end());
    const size_t normalsAt = binary.size();
    binary += std::string(encodedNormals.begin(), encodedNormals.end());
    const size_t indicesAt = binary.size();
    binary += std::string(encodedIndices.begin(), encodedIndices.end());
    // Offset and length address the compressed bytes in buffer 0, while stride and count describe
    // the decoded elements. The text begins with a comma and closes its own objects, but leaves
    // the brace of the buffer view to the caller.
    const auto extension = [](size_t offset, size_t length, uint64_t stride, size_t count, const std::string& mode,
                              const std::string& filter) {
        return R"(,"extensions":{"EXT_meshopt_compression":{"buffer":0,"byteOffset":)" + std::to_string(offset) +
               R"(,"byteLength":)" + std::to_string(length) + R"(,"byteStride":)" + std::to_string(stride) +
               R"(,"count":)" + std::to_string(count) + R"(,"mode":")" + mode + R"(","filter":")" + filter + R"("}})";
    };
    // The views point into buffer 1, which has a length but no bytes, so the data can come only
    // from decoding. Its layout is 12 bytes of position and 8 of normal per vertex, then 4 per
    // index. For the 169 vertices and 864 indices of Grid(12) that is 3380 + 3456 = 6836 bytes.
    const std::string json =
        R"({"asset":{"version":"2.0"},"extensionsUsed":["EXT_meshopt_compression"],)"
        R"("buffers":[{"byteLength":)" + std::to_string(binary.size()) + R"(},{"byteLength":)" +
        std::to_string(20 * vertices + 4 * indices.size()) +
        R"(,"extensions":{"EXT_meshopt_compression":{"fallback":true}}}],"bufferViews":[)"
        R"({"buffer":1,"byteLength":)" + std::to_string(12 * vertices) + R"(,"byteStride":12)" +
        extension(0, encodedPositions.size(), positionStride, vertices, positionMode, "NONE") + "},"
        R"({"buffer":1,"byteOffset":)" + std::to_string(12 * vertices) + R"(,"byteLength":)" +
        std::to_string(8 * vertices) + R"(,"byteStride":8)" +
        extension(normalsAt, encodedNormals.size(), 8, vertices, "ATTRIBUTES", "OCTAHEDRAL") + "},"
        R"({"buffer":1,"byteOffset":)" + std::to_string(20 * vertices) + R"(,"byteLength":)" +
        std::to_string(4 * indices.size()) +
        extension(indicesAt, encodedIndices.size(), 4, indices.size(), "TRIANGLES", "NONE") + "}],"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":)" + std::to_string(vertices) +
        R"(,"type":"VEC3"},{"bufferView":1,"componentType":5122,"normalized":true,"count":)" +
        std::to_string(vertices) + R"(,"type":"VEC3"},{"bufferView":2,"componentType":5125,"count":)" +
        std::to_string(indices.size()) + R"(,"type":"SCALAR"}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1},"indices":2}]}]})";
    return Glb(json, binary);
}

// A grid of quads: enough vertices for the codecs to work on.
void Grid(int n, std::vector<float>& positions, std::vector<uint32_t>& indices) {
    // There are n + 1 points along each side, (n + 1)² in all. Multiples of a quarter and small
    // whole numbers are exact as floats, which lets the tests compare decoded positions without a
    // tolerance.
    for (int y = 0; y <= n; ++y) {
        for (int x = 0; x <= n; ++x) {
            positions.insert(positions.end(), {0.25f * float(x), 0.5f * float(y), float((x * y) % 7)});
        }
    }
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // a, b and c are a corner of the quad, its neighbour in x and its neighbour in y. With
            // n = 12 and x = y = 1 they are 14, 15 and 27, and the quad becomes 14 15 27 and 15 28
            // 27.
            const uint32_t a = uint32_t(y * (n + 1) + x);
            const uint32_t b = a + 1;
            const uint32_t c = a + uint32_t(n + 1);
            indices.insert(indices.end(), {a, b, c, b, c + 1, c});
        }
    }
}

TEST_F(GlbReaderTest, MeshoptCompressedGeometry) {
    std::vector<float> positions;
    std::vector<uint32_t> indices;
    Grid(12, positions, indices);
    const std::vector<MeshSection> sections =
        ReadGlbFromFile(Write("meshopt.glb", MeshoptGlb(positions, indices)).c_str());
    ASSERT_EQ(sections.size(), 1u);
    // The vertex codec loses nothing and the positions use no filter, so they must match bit for
    // bit in value.
    EXPECT_EQ(sections[0].positions, positions);
    // The triangle codec may rotate the corners of a triangle; each triangle keeps its corners in
    // cyclic order.
    ASSERT_EQ(sections[0].indices.size(), indices.size());
    // Tries the three rotations of the decoded triangle against the original. A reversed triangle
    // matches none of them, so the check also guards the winding.
    for (size_t t = 0; t < indices.size(); t += 3) {
        const int* got = sections[0].indices.data() + t;
        bool same = false;
        for (int r = 0; r < 3; ++r) {
            same |= uint32_t(got[r]) == indices[t] && uint32_t(got[(r + 1) % 3]) == indices[t + 1] &&
                    uint32_t(got[(r + 2) % 3]) == indices[t + 2];
        }
        EXPECT_TRUE(same) << t;
    }
    ASSERT_TRUE(sections[0].hasNormals);
    // The normals went through a 16-bit octahedral form, so they are compared with a tolerance.
    for (size_t i = 0; i < sections[0].normals.size(); i += 3) {
        ExpectNear({sections[0].normals[i], sections[0].normals[i + 1], sections[0].normals[i + 2]}, {0, 0, 1});
    }
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(GlbReaderTest, MeshoptFailures) {
    std::vector<float> positions;
    std::vector<uint32_t> indices;
    Grid(4, positions, indices);
    std::string corrupt = MeshoptGlb(positions, indices);
    // The first compressed byte is the vertex codec's header.
    const size_t binary = corrupt.find(std::string("BIN\0", 4)) + 4;
    // The JSON chunk stands in front, so the first "BIN" type marks the binary chunk, and the
    // position stream is the first thing in it. Sizes and JSON stay as they were, which leaves the
    // decoder as the one to object.
    corrupt[binary] = '\x55';
    struct Case {
        std::string name;
        std::string bytes;
        std::string warning;
    };
    // Strides of 0 and 10 are refused before decoding: the vertex codec needs a positive multiple
    // of 4. An unknown mode and a corrupt stream share the message of a failed decode.
    const Case cases[] = {
        {"stride.glb", MeshoptGlb(positions, indices, "ATTRIBUTES", 0),
         "ReadGlb: meshopt buffer view has an invalid stride or count."},
        {"odd_stride.glb", MeshoptGlb(positions, indices, "ATTRIBUTES", 10),
         "ReadGlb: meshopt buffer view has an invalid stride or count."},
        {"mode.glb", MeshoptGlb(positions, indices, "SPLINES"), "ReadGlb: meshopt decompression failed with error -1."},
        {"corrupt.glb", corrupt, "ReadGlb: meshopt decompression failed with error -1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Warnings().size();
        EXPECT_TRUE(ReadGlbFromFile(Write(c.name, c.bytes).c_str()).empty());
        ASSERT_EQ(Warnings().size(), before + 1);
        EXPECT_EQ(Warnings().back(), c.warning);
    }
}

// A Draco-compressed mesh with positions and normals, and the GLB that holds it.
struct DracoFixture {
    std::string compressed;
    // points and faces are counted after decoding, because the encoder may arrange the vertices
    // differently from the input.
    size_t points = 0;
    size_t faces = 0;
    // The ids under which the stream knows its attributes; the glTF extension refers to attributes
    // by these and not by their position in a list.
    int positionId = 0;
    int normalId = 0;
};

// The builder takes the corner values of each face and finds shared vertices itself in Finalize,
// so the indices serve only to look up positions and are not encoded as given.
DracoFixture EncodeDraco(const std::vector<float>& positions, const std::vector<uint32_t>& indices) {
    draco::TriangleSoupMeshBuilder builder;
    const int faces = int(indices.size() / 3);
    // The number of faces has to be known before attributes are added, and the values of each face
    // must be set before Finalize builds the mesh.
    builder.Start(faces);
    const int position = builder.AddAttribute(draco::GeometryAttribute::POSITION, 3, draco::DT_FLOAT32);
    const int normal = builder.AddAttribute(draco::GeometryAttribute::NORMAL, 3, draco::DT_FLOAT32);
    const float up[3] = {0, 0, 1};
    for (int f = 0; f < faces; ++f) {
        // Each argument points at the three floats of one corner; vertex 5, for example, starts at
        // float 15.
        builder.SetAttributeValuesForFace(position, draco::FaceIndex(f), &positions[3 * indices[3 * f]],
                                          &positions[3 * indices[3 * f + 1]], &positions[3 * indices[3 * f + 2]]);
        builder.SetAttributeValuesForFace(normal, draco::FaceIndex(f), up, up, up);
    }
    std::unique_ptr<draco::Mesh> mesh = builder.Finalize();
    draco::Encoder encoder;
    draco::EncoderBuffer buffer;
    EXPECT_TRUE(encoder.EncodeMeshToBuffer(*mesh, &buffer).ok());
    DracoFixture fixture;
    fixture.compressed.assign(buffer.data(), buffer.size());
    // The counts after decoding, which the accessors must state.
    draco::DecoderBuffer decoderBuffer;
    // The decoder buffer reads the encoded bytes in place, so buffer has to outlive the decoding.
    decoderBuffer.Init(buffer.data(), buffer.size());
    draco::Decoder decoder;
    std::unique_ptr<draco::Mesh> decoded = decoder.DecodeMeshFromBuffer(&decoderBuffer).value();
    fixture.points = decoded->num_points();
    fixture.faces = decoded->num_faces();
    fixture.positionId = int(mesh->attribute(position)->unique_id());
    fixture.normalId = int(mesh->attribute(normal)->unique_id());
    return fixture;
}

// The accessors have no buffer view, since their data comes from the extension. statedPoints and
// indexType are separate from the fixture so that a test can contradict the stream. The second
// node moves the mesh by 1 in z, to tell the two instances apart.
std::string DracoGlb(const DracoFixture& draco, size_t statedPoints, int indexType = 5125) {
    const std::string json =
        R"({"asset":{"version":"2.0"},"extensionsUsed":["KHR_draco_mesh_compression"],)"
        R"("buffers":[{"byteLength":)" + std::to_string(draco.compressed.size()) + R"(}],)"
        R"("bufferViews":[{"buffer":0,"byteLength":)" + std::to_string(draco.compressed.size()) + R"(}],)"
        R"("accessors":[{"componentType":5126,"count":)" + std::to_string(statedPoints) + R"(,"type":"VEC3"},)"
        R"({"componentType":5126,"count":)" + std::to_string(statedPoints) + R"(,"type":"VEC3"},)"
        R"({"componentType":)" + std::to_string(indexType) + R"(,"count":)" + std::to_string(3 * draco.faces) +
        R"(,"type":"SCALAR"}],"meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1},"indices":2,)"
        R"("extensions":{"KHR_draco_mesh_compression":{"bufferView":0,"attributes":{"POSITION":)" +
        std::to_string(draco.positionId) + R"(,"NORMAL":)" + std::to_string(draco.normalId) +
        R"(}}}}]}],"nodes":[{"mesh":0},{"mesh":0,"translation":[0,0,1]}]})";
    return Glb(json, draco.compressed);
}

// The corners of every triangle, sorted: the geometry without Draco's vertex and face order.
std::vector<std::array<float, 9>> SortedTriangles(const std::vector<float>& positions, const std::vector<int>& indices) {
    std::vector<std::array<float, 9>> triangles;
    for (size_t t = 0; t + 2 < indices.size(); t += 3) {
        std::array<std::array<float, 3>, 3> corners;
        for (int k = 0; k < 3; ++k) {
            std::copy_n(positions.begin() + 3 * indices[t + size_t(k)], 3, corners[size_t(k)].begin());
        }
        // Sorting the corners removes the starting corner but also the winding, so comparisons
        // made with this function do not notice a flipped triangle.
        std::sort(corners.begin(), corners.end());
        std::array<float, 9> flat;
        for (int k = 0; k < 9; ++k) {
            // k / 3 is the corner and k % 3 its component: k = 5 is z of the second corner.
            flat[size_t(k)] = corners[size_t(k / 3)][size_t(k % 3)];
        }
        triangles.push_back(flat);
    }
    // Repeated triangles stay in the list, so comparing two results compares their numbers as
    // well.
    std::sort(triangles.begin(), triangles.end());
    return triangles;
}

TEST_F(GlbReaderTest, DracoCompressedGeometryIsDecodedOncePerView) {
    std::vector<float> positions;
    std::vector<uint32_t> indices;
    // The 49 vertices of this grid fit both index types tried below.
    Grid(6, positions, indices);
    const DracoFixture draco = EncodeDraco(positions, indices);
    std::vector<int> originalIndices(indices.begin(), indices.end());
    for (const int indexType : {5125, 5123}) {
        SCOPED_TRACE(indexType);
        const std::vector<MeshSection> sections =
            ReadGlbFromFile(Write("draco.glb", DracoGlb(draco, draco.points, indexType)).c_str());
        // Two nodes instance the mesh: both read the one decoded stream.
        ASSERT_EQ(sections.size(), 2u);
        // Without quantization the encoder keeps the coordinates exactly.
        EXPECT_EQ(SortedTriangles(sections[0].positions, sections[0].indices),
                  SortedTriangles(positions, originalIndices));
        ASSERT_TRUE(sections[0].hasNormals);
        for (size_t i = 0; i < sections[0].normals.size(); i += 3) {
            ExpectNear({sections[0].normals[i], sections[0].normals[i + 1], sections[0].normals[i + 2]}, {0, 0, 1});
        }
        // Starts at 2 to visit z alone. The heights are small whole numbers, so adding 1 is exact,
        // and the same vertex order in both sections is expected.
        for (size_t i = 2; i < sections[1].positions.size(); i += 3) {
            EXPECT_EQ(sections[1].positions[i], sections[0].positions[i] + 1.0f);
        }
    }
    EXPECT_TRUE(Warnings().empty());

    std::string broken = DracoGlb(draco, draco.points);
    // The JSON spells the extension's name in small letters, so the first match in capitals is the
    // start of the compressed stream.
    broken[broken.find("DRACO")] = 'X';
    struct Case {
        std::string name;
        std::string bytes;
        std::string warning;
    };
    // The first two cases leave the stream intact and change the accessors: one vertex too many,
    // and a float type for the indices. Only the last one damages the stream, and its warning
    // carries Draco's own text.
    const Case cases[] = {
        {"count.glb", DracoGlb(draco, draco.points + 1),
         "ReadGlb: Draco vertex count mismatch (accessor " + std::to_string(draco.points + 1) + ", decoded " +
             std::to_string(draco.points) + ")."},
        {"index_type.glb", DracoGlb(draco, draco.points, 5126), "ReadGlb: unsupported component type for Draco indices."},
        {"broken.glb", broken, "ReadGlb: Draco decoding failed: Not a Draco file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Warnings().size();
        EXPECT_TRUE(ReadGlbFromFile(Write(c.name, c.bytes).c_str()).empty());
        ASSERT_EQ(Warnings().size(), before + 1);
        EXPECT_EQ(Warnings().back(), c.warning);
    }
}

// Accessors of count 0 copy nothing (their vectors have no storage to copy into): such primitives
// give no section, and the file's other primitives read as usual.
TEST_F(GlbReaderTest, AccessorsOfCountZeroGiveNothingAndSpareTheOtherPrimitives) {
    // Accessors 2 and 3 are the empty ones. Three primitives use them: empty positions alone,
    // empty positions with real indices, and real positions with empty indices.
    const std::string json = TriangleBufferJson(
        R"([{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)"
        R"({"bufferView":1,"componentType":5125,"count":3,"type":"SCALAR"},)"
        R"({"bufferView":0,"componentType":5126,"count":0,"type":"VEC3"},)"
        R"({"bufferView":1,"componentType":5125,"count":0,"type":"SCALAR"}])",
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":2}},{"attributes":{"POSITION":2},"indices":1},)"
        R"({"attributes":{"POSITION":0},"indices":3},{"attributes":{"POSITION":0},"indices":1}]}])");
    const std::vector<MeshSection> sections =
        ReadGlbFromFile(Write("count_zero.glb", Glb(json, kTriangleBuffer)).c_str());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].positions, kTriangle);
    EXPECT_EQ(sections[0].indices, (std::vector<int>{0, 1, 2}));
    // The second primitive's indices name vertices it does not have, yet this must not be reported
    // as a dropped triangle.
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(GlbReaderTest, MalformedFilesAreOneWarning) {
    const std::string valid = TriangleGlb(R"(,"nodes":[{"mesh":0}])");
    // Accessor 0 is used for the positions and accessor 1 for the indices. The text in more is
    // appended to the root object and so begins with a comma.
    const auto accessorsJson = [](const std::string& accessors, const std::string& more = "") {
        return TriangleBufferJson(accessors,
                                  R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}])" + more);
    };
    const std::string& binary = kTriangleBuffer;
    const std::string goodIndices = R"({"bufferView":1,"componentType":5125,"count":3,"type":"SCALAR"})";
    struct Case {
        std::string name;
        std::string bytes;
        std::string warning;
    };
    const std::string parse = "ReadGlb: failed to parse GLB data.";
    // 100,000 levels under a member of the document, deep enough to run a recursive parser off the
    // stack.
    const auto deep = [](tarvo::testing::JsonNesting nesting) {
        // The nesting sits in "extras" of an otherwise ordinary document, so the depth is what the
        // parser has to refuse.
        return R"({"asset":{"version":"2.0"},"extras":)" + tarvo::testing::DeeplyNestedJson(nesting, 100000) + "}";
    };
    const std::string deepArrays = deep(tarvo::testing::JsonNesting::Arrays);
    const std::string deepObjects = deep(tarvo::testing::JsonNesting::Objects);
    // A position that is not finite, in the buffer or once the nodes place it (two scales of 1e20).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string positions =
        R"([{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)" + goodIndices + "]";
    // This message comes with the path of the file, so the name passed in must be the name of the
    // case. In the second such case each scale of 1e20 fits a float, but together they give 1e40,
    // above the largest float of about 3.4e38.
    const auto nonFinite = [&](const std::string& name) {
        return "ReadGlbFromFile: failed to read '" + PathOf(name) + "': glTF mesh contains a non-finite coordinate.";
    };
    // An accessor is held to its view and not to the whole buffer: four positions need 48 bytes,
    // which the buffer has but the 36-byte view does not, and an offset of 4 ends at byte 40. The
    // count of 4,000,000,000,000 would need 48 TB, so it must be refused before memory is
    // reserved. The accessor without a view would be zeros, yet 100,000 of them are refused for so
    // small a file. Node cycles and nodes with two parents already fail while parsing.
    const Case cases[] = {
        {"deep_arrays.gltf", deepArrays, parse},
        {"deep_objects.gltf", deepObjects, parse},
        {"deep_arrays.glb", Glb(deepArrays, binary), parse},
        {"deep_objects.glb", Glb(deepObjects, binary), parse},
        {"truncated.glb", valid.substr(0, valid.size() / 2), parse},
        {"version.glb", valid.substr(0, 4) + U32(1) + valid.substr(8), parse},
        {"not_json.gltf", "{\"asset\": [", parse},
        {"array_root.gltf", "[1, 2, 3]", parse},
        {"wrong_type.glb",
         Glb(accessorsJson(R"([{"bufferView":"zero","componentType":5126,"count":3,"type":"VEC3"}])"), binary), parse},
        {"dangling.glb",
         Glb(accessorsJson(R"([{"bufferView":7,"componentType":5126,"count":3,"type":"VEC3"}])"), binary), parse},
        {"component.glb",
         Glb(accessorsJson(R"([{"bufferView":0,"componentType":5130,"count":3,"type":"VEC3"}])"), binary), parse},
        {"cycle.glb",
         Glb(accessorsJson(R"([{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)" + goodIndices + "]",
                           R"(,"nodes":[{"mesh":0,"children":[1]},{"children":[0]}])"),
             binary),
         parse},
        {"two_parents.glb",
         Glb(accessorsJson(R"([{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)" + goodIndices + "]",
                           R"(,"nodes":[{"children":[2]},{"children":[2]},{"mesh":0}])"),
             binary),
         parse},
        {"short_binary.glb",
         Glb(accessorsJson(R"([{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},)" + goodIndices + "]"),
             binary.substr(0, 40)),
         "ReadGlb: failed to load GLB buffers."},
        {"long_accessor.glb",
         Glb(accessorsJson(R"([{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"},)" + goodIndices + "]"),
             binary),
         "ReadGlb: accessor 0 reads outside its data."},
        {"huge_count.glb",
         Glb(accessorsJson(R"([{"bufferView":0,"componentType":5126,"count":4000000000000,"type":"VEC3"},)" +
                           goodIndices + "]"),
             binary),
         "ReadGlb: accessor 0 reads outside its data."},
        {"zeros_beyond_input.glb",
         Glb(accessorsJson(R"([{"componentType":5126,"count":100000,"type":"VEC3"},)" + goodIndices + "]"), binary),
         "ReadGlb: accessor 0 reads outside its data."},
        {"offset_accessor.glb",
         Glb(accessorsJson(R"([{"bufferView":0,"byteOffset":4,"componentType":5126,"count":3,"type":"VEC3"},)" +
                           goodIndices + "]"),
             binary),
         "ReadGlb: accessor 0 reads outside its data."},
        {"nan_position.glb",
         Glb(accessorsJson(positions),
             Raw(std::vector<float>{0, 0, 0, nan, 0, 0, 0, 1, 0}) + Raw(std::vector<uint32_t>{0, 1, 2})),
         nonFinite("nan_position.glb")},
        {"placed_beyond_floats.glb",
         Glb(accessorsJson(positions, R"(,"nodes":[{"children":[1],"scale":[1e20,1e20,1e20]},)"
                                      R"({"mesh":0,"scale":[1e20,1e20,1e20]}])"),
             binary),
         nonFinite("placed_beyond_floats.glb")},
    };
    // The name of a case is also its file name, so the table covers both the plain JSON form and
    // the container.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Warnings().size();
        EXPECT_TRUE(ReadGlbFromFile(Write(c.name, c.bytes).c_str()).empty());
        ASSERT_EQ(Warnings().size(), before + 1);
        EXPECT_EQ(Warnings().back(), c.warning);
    }

    // An empty file: an empty list without a message.
    const size_t before = Warnings().size();
    // Like a null path, a file of zero bytes counts as nothing to read and not as a failure.
    EXPECT_TRUE(ReadGlbFromFile(Write("empty.glb", std::string()).c_str()).empty());
    EXPECT_TRUE(ReadGlbFromFile(nullptr).empty());
    EXPECT_EQ(Warnings().size(), before);
    const std::string missing = PathOf("missing.glb");
    EXPECT_TRUE(ReadGlbFromFile(missing.c_str()).empty());
    EXPECT_EQ(Warnings().back(), "ReadGlbFromFile: failed to open '" + missing + "'.");
    // A folder is reported as failing to read, while the missing file before it is reported as
    // failing to open.
    EXPECT_TRUE(ReadGlbFromFile(_folder.c_str()).empty());
    EXPECT_EQ(Warnings().back(), "ReadGlbFromFile: failed to read '" + _folder.string() + "'.");
}

} // namespace
} // namespace tarvo_renderer
