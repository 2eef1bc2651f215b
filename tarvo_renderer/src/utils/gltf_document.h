#pragma once

// The parts of a glTF 2.0 document the mesh reader uses, parsed from GLB or JSON text, with its
// buffers loaded and its accessors readable as floats and indices. Only what the reader needs is
// kept; every index into another array is checked when parsing, every byte range when reading.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvo_renderer::gltf {

constexpr int64_t kNone = -1;

enum class MeshoptMode { Invalid, Attributes, Triangles, Indices };
enum class MeshoptFilter { None, Octahedral, Quaternion, Exponential };

struct Buffer {
    uint64_t byteLength = 0;
    bool hasUri = false;
    std::string uri;
    // Loaded data (byteLength bytes), or null when the buffer has none (no URI outside a GLB).
    const uint8_t* data = nullptr;
    std::vector<uint8_t> owned;
};

struct MeshoptCompression {
    bool present = false;
    size_t buffer = 0;
    uint64_t byteOffset = 0;
    uint64_t byteLength = 0;
    uint64_t byteStride = 0;
    uint64_t count = 0;
    MeshoptMode mode = MeshoptMode::Invalid;
    MeshoptFilter filter = MeshoptFilter::None;
};

struct BufferView {
    size_t buffer = 0;
    uint64_t byteOffset = 0;
    uint64_t byteLength = 0;
    uint64_t byteStride = 0;
    MeshoptCompression meshopt;
    // Decoded contents that replace the buffer's bytes (meshopt), when hasDecoded.
    bool hasDecoded = false;
    std::vector<uint8_t> decoded;
};

struct SparseValues {
    bool present = false;
    uint64_t count = 0;
    size_t indicesView = 0;
    uint64_t indicesOffset = 0;
    int indicesComponentType = 0;
    size_t valuesView = 0;
    uint64_t valuesOffset = 0;
};

struct Accessor {
    int64_t bufferView = kNone;
    uint64_t byteOffset = 0;
    int componentType = 0;
    bool normalized = false;
    uint64_t count = 0;
    int components = 0; // 1 (SCALAR) to 16 (MAT4)
    SparseValues sparse;
    // A block of decoded Draco data this accessor reads instead (offset 0, tightly packed).
    int64_t decodedBlock = kNone;
};

struct Primitive {
    std::vector<std::pair<std::string, size_t>> attributes; // semantic, accessor
    int64_t indices = kNone;
    int64_t material = kNone;
    int64_t mode = 4;
    bool hasDraco = false;
    size_t dracoView = 0;
    std::vector<std::pair<std::string, uint32_t>> dracoAttributes; // semantic, Draco unique id
};

struct Mesh {
    std::vector<Primitive> primitives;
};

struct Material {
    bool hasMetallicRoughness = false;
    float baseColor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float metallic = 1.0f;
    float roughness = 1.0f;
};

struct Node {
    int64_t mesh = kNone;
    int64_t parent = kNone;
    float local[16]; // column-major
};

struct Document {
    std::vector<Buffer> buffers;
    std::vector<BufferView> views;
    std::vector<Accessor> accessors;
    std::vector<Mesh> meshes;
    std::vector<Material> materials;
    std::vector<Node> nodes;
    std::vector<std::vector<uint8_t>> decodedBlocks;
    // The GLB binary chunk, if any.
    const uint8_t* binaryChunk = nullptr;
    size_t binaryChunkSize = 0;
    // Bytes of the file and of the loaded external buffers: no accessor without data of its own
    // may claim more elements than this.
    uint64_t inputBytes = 0;
};

// Parses a GLB container or JSON text (told apart by the GLB magic). False on a malformed
// container, JSON that is not a glTF document, a value of the wrong type, an index naming nothing,
// or a node hierarchy that is not a forest.
bool Parse(const uint8_t* data, size_t size, Document& document);

// Gives every buffer its data: the GLB binary chunk for the first buffer without a URI, decoded
// "data:" URIs, and files named by relative URIs inside folder (the glTF file's own folder). False
// when a URI is refused or cannot be read, or holds fewer bytes than the buffer declares.
bool LoadBuffers(Document& document, const std::string& folder);

enum class DataStatus { Ok, NoData, OutOfRange };

// The bytes a buffer view reads: decoded data when it has some, else its range of its buffer.
DataStatus ViewBytes(const Document& document, size_t view, const uint8_t*& data, size_t& size);

// Number of values per element of an accessor and the byte size of one component (0 for an
// unknown component type).
size_t ComponentSize(int componentType);

// Reads all elements of an accessor as floats (normalised integers mapped as glTF defines), sparse
// substitutions applied; an accessor without data of its own reads as zeros. NoData when its
// buffer has no data (out stays empty).
DataStatus ReadFloats(const Document& document, size_t accessor, std::vector<float>& out);

// Reads the first component of every element of an index accessor; values beyond the int range
// come out negative.
DataStatus ReadIndices(const Document& document, size_t accessor, std::vector<int>& out);

// World matrices (column-major) of every node: its local matrix composed with its ancestors'.
std::vector<std::array<float, 16>> WorldMatrices(const Document& document);

} // namespace tarvo_renderer::gltf
