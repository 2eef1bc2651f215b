/*
 * Reads glTF JSON, alone or inside a GLB container, into a Document of plain arrays and gives
 * typed access to its data. Parse comes first and checks the references between arrays, so later
 * code can use the stored indices directly. LoadBuffers then attaches bytes to the buffers, and
 * only after that can ViewBytes, ReadFloats and ReadIndices deliver data. Between loading and
 * reading, a caller may add decoded bytes to views and accessors, and these take precedence over
 * the buffers. Byte ranges are checked at read time, when the real sizes are known.
 */
#include "gltf_document.h"

#include <picojson.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>

#include "file_bytes.h"
#include "tarvo_core/reflection/json_form.h"

namespace tarvo_renderer::gltf {

namespace {

namespace fs = std::filesystem;

// Multi-byte values are copied straight from the file into native variables, which gives the right
// numbers only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "glTF data is read as little endian");

constexpr uint32_t kGlbMagic = 0x46546C67;     // "glTF"
constexpr uint32_t kJsonChunkType = 0x4E4F534A; // "JSON"
constexpr uint32_t kBinChunkType = 0x004E4942;  // "BIN\0"

// The copy allows p to have any alignment. The caller has to make sure that four bytes are there.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// ---------------------------------------------------------------------------------------------
// JSON access. Each getter leaves its output alone when the key is absent and fails (false) when
// the value has the wrong type or range.

using Object = picojson::object;

// The result points into the parsed JSON tree and is valid as long as that tree is.
const picojson::value* Find(const Object& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() ? &it->second : nullptr;
}

// A non-negative integral number (written as an integer, or as a float with an integral value).
bool AsUnsigned(const picojson::value& value, uint64_t& out) {
    // Integers are tested first because picojson also reports them as double. Reading them as
    // int64_t keeps values above 2^53 exact.
    if (value.is<int64_t>()) {
        const int64_t v = value.get<int64_t>();
        if (v < 0) {
            return false;
        }
        out = static_cast<uint64_t>(v);
        return true;
    }
    if (value.is<double>()) {
        const double v = value.get<double>();
        // Written as a negated range so that NaN, for which both comparisons are false, is
        // refused. The limit is 2^53, beyond which a double can no longer tell neighbouring
        // integers apart. So 12.0 gives 12, while 12.5 and -1.0 fail.
        if (!(v >= 0.0 && v <= 9007199254740992.0) || std::floor(v) != v) {
            return false;
        }
        out = static_cast<uint64_t>(v);
        return true;
    }
    return false;
}

// An absent key is a success unless required is set, and out keeps its value in that case. Callers
// rely on this by putting the default into out beforehand.
bool GetUnsigned(const Object& object, const char* key, uint64_t& out, bool required = false) {
    const picojson::value* value = Find(object, key);
    return value != nullptr ? AsUnsigned(*value, out) : !required;
}

// An index into an array of count elements.
bool AsIndex(const picojson::value& value, size_t count, size_t& out) {
    uint64_t v = 0;
    // A count of 0 refuses every index, so nothing can refer to an array that is absent or empty.
    if (!AsUnsigned(value, v) || v >= count) {
        return false;
    }
    out = static_cast<size_t>(v);
    return true;
}

// Stores the index as a signed number so that an optional reference can stay at kNone when the key
// is absent.
bool GetIndex(const Object& object, const char* key, size_t count, int64_t& out, bool required = false) {
    const picojson::value* value = Find(object, key);
    if (value == nullptr) {
        return !required;
    }
    size_t index = 0;
    if (!AsIndex(*value, count, index)) {
        return false;
    }
    out = static_cast<int64_t>(index);
    return true;
}

// The value under key when it has picojson's type T (null when absent); false when present with
// another type.
template <typename T> bool GetTyped(const Object& object, const char* key, const T*& out) {
    out = nullptr;
    const picojson::value* value = Find(object, key);
    if (value == nullptr) {
        return true;
    }
    if (!value->is<T>()) {
        return false;
    }
    out = &value->get<T>();
    return true;
}

// Sets out from the value under key, read as picojson's type T, when the key is present.
template <typename T, typename Out> bool GetValue(const Object& object, const char* key, Out& out) {
    const T* value = nullptr;
    if (!GetTyped(object, key, value)) {
        return false;
    }
    if (value != nullptr) {
        // The cast narrows double to float for the factors, and for strings it makes a copy that
        // outlives the JSON tree.
        out = static_cast<Out>(*value);
    }
    return true;
}

bool GetFloat(const Object& object, const char* key, float& out) {
    return GetValue<double>(object, key, out);
}

// The array must have exactly count numbers. A wrong element in the middle leaves the earlier ones
// already stored, which does no harm because the callers then abandon the parse.
bool GetFloatArray(const Object& object, const char* key, float* out, size_t count) {
    const picojson::value* value = Find(object, key);
    if (value == nullptr) {
        return true;
    }
    if (!value->is<picojson::array>() || value->get<picojson::array>().size() != count) {
        return false;
    }
    const picojson::array& values = value->get<picojson::array>();
    for (size_t i = 0; i < count; ++i) {
        if (!values[i].is<double>()) {
            return false;
        }
        out[i] = static_cast<float>(values[i].get<double>());
    }
    return true;
}

// present tells an absent key from an empty string. It is true for a value of the wrong type as
// well, but the function returns false for that.
bool GetString(const Object& object, const char* key, std::string& out, bool& present) {
    present = Find(object, key) != nullptr;
    return GetValue<std::string>(object, key, out);
}

bool GetBool(const Object& object, const char* key, bool& out) {
    return GetValue<bool>(object, key, out);
}

// The object under key, or null when absent; false when present but not an object.
bool GetObject(const Object& object, const char* key, const Object*& out) {
    return GetTyped(object, key, out);
}

// Calls parse(element object) for every element of the array under key; every element must be
// an object.
template <typename Parse> bool ForEachObject(const Object& object, const char* key, const Parse& parse) {
    const picojson::value* value = Find(object, key);
    if (value == nullptr) {
        return true;
    }
    if (!value->is<picojson::array>()) {
        return false;
    }
    for (const picojson::value& element : value->get<picojson::array>()) {
        // The first element that is not an object, or that parse refuses, stops the loop and fails
        // the array.
        if (!element.is<Object>() || !parse(element.get<Object>())) {
            return false;
        }
    }
    return true;
}

// Returns 0 both for an absent key and for a value that is not an array. The second case is
// reported later, when ForEachObject reaches the same key.
size_t ArrayLength(const Object& object, const char* key) {
    const picojson::value* value = Find(object, key);
    return value != nullptr && value->is<picojson::array>() ? value->get<picojson::array>().size() : 0;
}

// Returns 0 for an unknown or empty type name, which ParseAccessor treats as an error.
int TypeComponents(const std::string& type) {
    static constexpr std::pair<std::string_view, int> kTypes[] = {{"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3},
                                                                  {"VEC4", 4},   {"MAT2", 4}, {"MAT3", 9},
                                                                  {"MAT4", 16}};
    for (const auto& [name, components] : kTypes) {
        if (type == name) {
            return components;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Document parts

bool ParseBuffer(const Object& json, Document& document) {
    // The entry is appended before its fields are read, so its position equals its index in the
    // JSON array. A failure leaves a half-filled entry behind, and the whole document must then be
    // discarded.
    Buffer& buffer = document.buffers.emplace_back();
    return GetUnsigned(json, "byteLength", buffer.byteLength, true) &&
           GetString(json, "uri", buffer.uri, buffer.hasUri);
}

// Reads the compression record of a view. It checks types and the buffer index only. Whether
// stride, count and sizes fit together is tested when the view is decoded.
bool ParseMeshopt(const Object& extension, size_t bufferCount, MeshoptCompression& meshopt) {
    meshopt.present = true;
    int64_t buffer = kNone;
    std::string mode;
    std::string filter;
    bool hasMode = false;
    bool hasFilter = false;
    if (!GetIndex(extension, "buffer", bufferCount, buffer, true) ||
        !GetUnsigned(extension, "byteOffset", meshopt.byteOffset) ||
        !GetUnsigned(extension, "byteLength", meshopt.byteLength, true) ||
        !GetUnsigned(extension, "byteStride", meshopt.byteStride, true) ||
        !GetUnsigned(extension, "count", meshopt.count, true) || !GetString(extension, "mode", mode, hasMode) ||
        !GetString(extension, "filter", filter, hasFilter)) {
        return false;
    }
    meshopt.buffer = static_cast<size_t>(buffer);
    // A missing or unknown mode does not fail the parse. It becomes Invalid, for which decoding
    // later reports an error.
    meshopt.mode = mode == "ATTRIBUTES"  ? MeshoptMode::Attributes
                   : mode == "TRIANGLES" ? MeshoptMode::Triangles
                   : mode == "INDICES"   ? MeshoptMode::Indices
                                         : MeshoptMode::Invalid;
    meshopt.filter = filter == "OCTAHEDRAL"    ? MeshoptFilter::Octahedral
                     : filter == "QUATERNION"  ? MeshoptFilter::Quaternion
                     : filter == "EXPONENTIAL" ? MeshoptFilter::Exponential
                                               : MeshoptFilter::None;
    return true;
}

bool ParseBufferView(const Object& json, Document& document) {
    BufferView& view = document.views.emplace_back();
    int64_t buffer = kNone;
    // Buffers have been parsed by now, so their number is final and serves as the limit. The byte
    // range is not compared with the buffer here. ViewBytes does that on each access.
    if (!GetIndex(json, "buffer", document.buffers.size(), buffer, true) ||
        !GetUnsigned(json, "byteOffset", view.byteOffset) || !GetUnsigned(json, "byteLength", view.byteLength, true) ||
        !GetUnsigned(json, "byteStride", view.byteStride)) {
        return false;
    }
    view.buffer = static_cast<size_t>(buffer);
    const Object* extensions = nullptr;
    const Object* meshopt = nullptr;
    if (!GetObject(json, "extensions", extensions)) {
        return false;
    }
    if (extensions != nullptr && !GetObject(*extensions, "EXT_meshopt_compression", meshopt)) {
        return false;
    }
    // The compressed bytes may lie in a different buffer from the one the view names, so the
    // record carries a buffer index of its own.
    return meshopt == nullptr || ParseMeshopt(*meshopt, document.buffers.size(), view.meshopt);
}

// Both sub-objects and their views are required, while the byte offsets may be left out. The
// sparse count is compared with the accessor's count only when the values are read.
bool ParseSparse(const Object& json, size_t viewCount, SparseValues& sparse) {
    const Object* indices = nullptr;
    const Object* values = nullptr;
    int64_t indicesView = kNone;
    int64_t valuesView = kNone;
    uint64_t componentType = 0;
    if (!GetUnsigned(json, "count", sparse.count, true) || !GetObject(json, "indices", indices) ||
        !GetObject(json, "values", values) || indices == nullptr || values == nullptr ||
        !GetIndex(*indices, "bufferView", viewCount, indicesView, true) ||
        !GetUnsigned(*indices, "byteOffset", sparse.indicesOffset) ||
        !GetUnsigned(*indices, "componentType", componentType, true) ||
        !GetIndex(*values, "bufferView", viewCount, valuesView, true) ||
        !GetUnsigned(*values, "byteOffset", sparse.valuesOffset)) {
        return false;
    }
    // Set after all fields have passed, so present implies that both view indices are valid.
    sparse.present = true;
    sparse.indicesView = static_cast<size_t>(indicesView);
    sparse.valuesView = static_cast<size_t>(valuesView);
    // Type codes that are too large become 0, a code without a size, which ForEachSparseValue
    // refuses.
    sparse.indicesComponentType = componentType <= 0xffff ? static_cast<int>(componentType) : 0;
    return true;
}

bool ParseAccessor(const Object& json, Document& document) {
    Accessor& accessor = document.accessors.emplace_back();
    uint64_t componentType = 0;
    std::string type;
    bool hasType = false;
    const Object* sparse = nullptr;
    // bufferView is optional. An accessor without one reads as zeros unless sparse values or a
    // decoded block supply data.
    if (!GetIndex(json, "bufferView", document.views.size(), accessor.bufferView) ||
        !GetUnsigned(json, "byteOffset", accessor.byteOffset) ||
        !GetUnsigned(json, "componentType", componentType, true) ||
        !GetBool(json, "normalized", accessor.normalized) || !GetUnsigned(json, "count", accessor.count, true) ||
        !GetString(json, "type", type, hasType) || !GetObject(json, "sparse", sparse)) {
        return false;
    }
    // The range is tested before the cast because the cast could turn a huge number into a valid
    // code: 4294972417 is 2^32 + 5121 and would come out as 5121.
    accessor.componentType = componentType <= 0xffff ? static_cast<int>(componentType) : 0;
    accessor.components = TypeComponents(type);
    // Accessors with an unknown component type or element type are refused here, so the element
    // size is at least 1 byte wherever it is used later.
    if (ComponentSize(accessor.componentType) == 0 || accessor.components == 0) {
        return false;
    }
    return sparse == nullptr || ParseSparse(*sparse, document.views.size(), accessor.sparse);
}

// Adds one primitive to mesh. Accessors and views must already be parsed, since their numbers
// limit the indices read here.
bool ParsePrimitive(const Object& json, const Document& document, size_t materialCount, Mesh& mesh) {
    Primitive& primitive = mesh.primitives.emplace_back();
    const Object* attributes = nullptr;
    const Object* extensions = nullptr;
    // Triangles are the default when the JSON names no mode.
    uint64_t mode = 4;
    if (!GetObject(json, "attributes", attributes) || attributes == nullptr ||
        !GetIndex(json, "indices", document.accessors.size(), primitive.indices) ||
        !GetIndex(json, "material", materialCount, primitive.material) || !GetUnsigned(json, "mode", mode) ||
        !GetObject(json, "extensions", extensions)) {
        return false;
    }
    // A mode above 6 is kept as kNone instead of failing the parse, so one unusual primitive does
    // not cost the rest of the file.
    primitive.mode = mode <= 6 ? static_cast<int64_t>(mode) : kNone;
    for (const auto& [semantic, value] : *attributes) {
        size_t accessor = 0;
        if (!AsIndex(value, document.accessors.size(), accessor)) {
            return false;
        }
        primitive.attributes.emplace_back(semantic, accessor);
    }
    const Object* draco = nullptr;
    if (extensions != nullptr && !GetObject(*extensions, "KHR_draco_mesh_compression", draco)) {
        return false;
    }
    if (draco != nullptr) {
        int64_t view = kNone;
        const Object* ids = nullptr;
        if (!GetIndex(*draco, "bufferView", document.views.size(), view, true) ||
            !GetObject(*draco, "attributes", ids) || ids == nullptr) {
            return false;
        }
        primitive.hasDraco = true;
        primitive.dracoView = static_cast<size_t>(view);
        for (const auto& [semantic, value] : *ids) {
            uint64_t id = 0;
            // Draco looks attributes up by a 32-bit id, so a larger number is refused rather than
            // cut down to the id of some other attribute.
            if (!AsUnsigned(value, id) || id > std::numeric_limits<uint32_t>::max()) {
                return false;
            }
            primitive.dracoAttributes.emplace_back(semantic, static_cast<uint32_t>(id));
        }
    }
    return true;
}

bool ParseMaterial(const Object& json, Document& document) {
    Material& material = document.materials.emplace_back();
    const Object* pbr = nullptr;
    if (!GetObject(json, "pbrMetallicRoughness", pbr)) {
        return false;
    }
    // A material without this block is valid. hasMetallicRoughness then stays unset, and the
    // reader keeps the section's own factors.
    if (pbr == nullptr) {
        return true;
    }
    material.hasMetallicRoughness = true;
    return GetFloatArray(*pbr, "baseColorFactor", material.baseColor, 4) &&
           GetFloat(*pbr, "metallicFactor", material.metallic) && GetFloat(*pbr, "roughnessFactor", material.roughness);
}

// The local matrix: the node's own, or translation x rotation x scale.
void LocalMatrix(const float t[3], const float q[4], const float s[3], float m[16]) {
    // Builds a column-major matrix from a quaternion stored as x, y, z, w, with each rotation
    // column multiplied by its axis scale. For a quarter turn about z, q is about (0, 0, 0.7071,
    // 0.7071). With an x scale of 2 the first column is (0, 2, 0), so the x axis points along y at
    // double length.
    const float x = q[0];
    const float y = q[1];
    const float z = q[2];
    const float w = q[3];
    m[0] = (1 - 2 * y * y - 2 * z * z) * s[0];
    m[1] = (2 * x * y + 2 * z * w) * s[0];
    m[2] = (2 * x * z - 2 * y * w) * s[0];
    m[3] = 0;
    m[4] = (2 * x * y - 2 * z * w) * s[1];
    m[5] = (1 - 2 * x * x - 2 * z * z) * s[1];
    m[6] = (2 * y * z + 2 * x * w) * s[1];
    m[7] = 0;
    m[8] = (2 * x * z + 2 * y * w) * s[2];
    m[9] = (2 * y * z - 2 * x * w) * s[2];
    m[10] = (1 - 2 * x * x - 2 * y * y) * s[2];
    m[11] = 0;
    m[12] = t[0];
    m[13] = t[1];
    m[14] = t[2];
    m[15] = 1;
}

// Appends one node and one list of children. The parent links are not set here, because a child
// may come later in the array than its parent.
bool ParseNode(const Object& json, Document& document, size_t nodeCount, std::vector<std::vector<size_t>>& children) {
    Node& node = document.nodes.emplace_back();
    // These defaults describe no movement at all, so a node without any transform keys gets the
    // identity matrix.
    float translation[3] = {0, 0, 0};
    float rotation[4] = {0, 0, 0, 1};
    float scale[3] = {1, 1, 1};
    if (!GetIndex(json, "mesh", document.meshes.size(), node.mesh) ||
        !GetFloatArray(json, "translation", translation, 3) || !GetFloatArray(json, "rotation", rotation, 4) ||
        !GetFloatArray(json, "scale", scale, 3)) {
        return false;
    }
    // A matrix takes precedence over translation, rotation and scale. Those three are still
    // checked for form above, so a malformed one fails the parse in either case.
    if (Find(json, "matrix") != nullptr) {
        if (!GetFloatArray(json, "matrix", node.local, 16)) {
            return false;
        }
    } else {
        LocalMatrix(translation, rotation, scale, node.local);
    }
    // Appended for every node, even one without children, so that children[i] belongs to
    // document.nodes[i].
    std::vector<size_t>& own = children.emplace_back();
    const picojson::value* list = Find(json, "children");
    if (list == nullptr) {
        return true;
    }
    if (!list->is<picojson::array>()) {
        return false;
    }
    for (const picojson::value& child : list->get<picojson::array>()) {
        size_t index = 0;
        // The limit is the length of the JSON array, not the number of nodes parsed so far, so a
        // node can name one that follows it.
        if (!AsIndex(child, nodeCount, index)) {
            return false;
        }
        own.push_back(index);
    }
    return true;
}

// Sets every node's parent. A node listed by two parents, or a cycle, is not a forest.
bool LinkNodes(Document& document, const std::vector<std::vector<size_t>>& children) {
    for (size_t parent = 0; parent < children.size(); ++parent) {
        for (const size_t child : children[parent]) {
            // A parent that is already set means the node was listed before, by another node or
            // twice by the same one. This gives each node at most one parent, which the upward
            // walks depend on.
            if (child == parent || document.nodes[child].parent != kNone) {
                return false;
            }
            document.nodes[child].parent = static_cast<int64_t>(parent);
        }
    }
    // Walk up from every node, marking the walk: meeting a node of the same walk is a cycle.
    std::vector<size_t> walk(document.nodes.size(), SIZE_MAX);
    for (size_t start = 0; start < document.nodes.size(); ++start) {
        int64_t node = static_cast<int64_t>(start);
        // The walk stops at a root or at a node that some walk has marked. Each node is marked
        // once, so the total work grows with the number of nodes even for a long chain.
        while (node != kNone && walk[size_t(node)] == SIZE_MAX) {
            walk[size_t(node)] = start;
            node = document.nodes[size_t(node)].parent;
        }
        // A mark from an earlier start is harmless, because that walk already passed without a
        // cycle. If node 0 has parent 1 and node 1 has parent 0, the walk from 0 marks 0 and 1 and
        // then meets its own mark on 0, so the parse fails.
        if (node != kNone && walk[size_t(node)] == start) {
            return false;
        }
    }
    return true;
}

bool ParseJson(const Object& root, Document& document) {
    // Primitives and nodes refer to these arrays by index, so their lengths are taken from the
    // JSON before the elements are parsed.
    const size_t materialCount = ArrayLength(root, "materials");
    const size_t nodeCount = ArrayLength(root, "nodes");
    std::vector<std::vector<size_t>> children;
    // The order matters: each parser checks its references against the arrays filled before it,
    // from buffers to views to accessors, and nodes need the meshes. The && chain stops at the
    // first failure. Moving a step forward would make valid references look out of range.
    return ForEachObject(root, "buffers", [&](const Object& json) { return ParseBuffer(json, document); }) &&
           ForEachObject(root, "bufferViews", [&](const Object& json) { return ParseBufferView(json, document); }) &&
           ForEachObject(root, "accessors", [&](const Object& json) { return ParseAccessor(json, document); }) &&
           ForEachObject(root, "materials", [&](const Object& json) { return ParseMaterial(json, document); }) &&
           ForEachObject(root, "meshes",
                         [&](const Object& json) {
                             Mesh& mesh = document.meshes.emplace_back();
                             const picojson::value* primitives = Find(json, "primitives");
                             // ForEachObject accepts an absent key, but a mesh has to have its
                             // primitives array, so that is tested separately.
                             if (primitives == nullptr || !primitives->is<picojson::array>()) {
                                 return false;
                             }
                             return ForEachObject(json, "primitives", [&](const Object& primitive) {
                                 return ParsePrimitive(primitive, document, materialCount, mesh);
                             });
                         }) &&
           ForEachObject(root, "nodes",
                         [&](const Object& json) { return ParseNode(json, document, nodeCount, children); }) &&
           LinkNodes(document, children);
}

// ---------------------------------------------------------------------------------------------
// Buffers

int Base64Value(char c) {
    // Returns the 6-bit value of a base64 character, or -1 for any other one, including the
    // padding sign '=' and white space.
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Decodes the first size bytes of base64 text; false when the text holds fewer or is not base64.
bool DecodeBase64(std::string_view text, uint64_t size, std::vector<uint8_t>& out) {
    // Refuses a size the text cannot hold before memory is reserved for it. The bound is generous:
    // 10 characters allow up to 10 / 4 * 3 + 3 = 9 bytes, although they carry 7. The exact test is
    // the one at the end.
    if (size > text.size() / 4 * 3 + 3) {
        return false;
    }
    out.clear();
    out.reserve(static_cast<size_t>(size));
    uint32_t bits = 0;
    int bitCount = 0;
    for (const char c : text) {
        // Stopping at the wanted size means that the '=' padding is normally not looked at. It
        // counts as an error only if bytes are still missing when it is reached.
        if (out.size() == size) {
            break;
        }
        const int value = Base64Value(c);
        if (value < 0) {
            return false;
        }
        // Collects 6 bits per character and emits a byte as soon as 8 are there. For "TW" the
        // values 19 and 22 give 19 * 64 + 22 = 1238. Shifting by the 4 spare bits yields 77, the
        // letter M, and the low bits, 6, stay for the next byte.
        bits = (bits << 6) | uint32_t(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<uint8_t>(bits >> bitCount));
            bits &= (1u << bitCount) - 1;
        }
    }
    return out.size() == size;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// URIs escape bytes as %XX.
std::string DecodePercent(const std::string& uri) {
    std::string out;
    for (size_t i = 0; i < uri.size(); ++i) {
        // A percent sign without two hex digits after it is copied as it stands. So "a%20b"
        // becomes "a b", while "50%" is unchanged.
        if (uri[i] == '%' && i + 2 < uri.size() && HexValue(uri[i + 1]) >= 0 && HexValue(uri[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(uri[i + 1]) * 16 + HexValue(uri[i + 2]));
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

// The file a relative URI names inside folder; empty when the URI would leave the folder (an
// absolute path, a ".." above it) or names something other than a relative file path.
fs::path ResolveInside(const std::string& folder, const std::string& uri) {
    if (uri.find("://") != std::string::npos) {
        return fs::path();
    }
    // Decoding comes before the path checks, so an escaped form such as "%2E%2E/x" is judged as
    // "../x".
    const std::string decoded = DecodePercent(uri);
    // The path is later passed on as a C string, which would end at an embedded zero byte and so
    // name a different file from the one checked here.
    if (decoded.empty() || decoded.find('\0') != std::string::npos) {
        return fs::path();
    }
    const fs::path relative(decoded);
    if (relative.has_root_name() || relative.has_root_directory()) {
        return fs::path();
    }
    // Normalising resolves the inner ".." parts and leaves those that go above the start at the
    // front. Thus "a/../b.bin" becomes "b.bin" and "a/../../b" becomes "../b", and looking at the
    // first component is enough.
    const fs::path normal = relative.lexically_normal();
    if (normal.empty() || *normal.begin() == ".." || *normal.begin() == "." || !normal.has_filename()) {
        return fs::path();
    }
    return folder.empty() ? normal : fs::path(folder) / normal;
}

// Fills buffer.owned from a data URI or from a file in the folder, and adds the size of a file
// read to inputBytes. When it fails, data is not set.
bool LoadBuffer(Buffer& buffer, const std::string& folder, uint64_t& inputBytes) {
    constexpr std::string_view kDataPrefix = "data:";
    if (buffer.uri.compare(0, kDataPrefix.size(), kDataPrefix) == 0) {
        const size_t base64 = buffer.uri.find(";base64,");
        // The skip of 8 is the length of ";base64,". Data URIs in another encoding are refused.
        if (base64 == std::string::npos ||
            !DecodeBase64(std::string_view(buffer.uri).substr(base64 + 8), buffer.byteLength, buffer.owned)) {
            return false;
        }
    } else {
        const fs::path file = ResolveInside(folder, buffer.uri);
        if (file.empty() || detail::ReadFileBytes(file.c_str(), buffer.owned) != detail::FileBytesStatus::Ok ||
            buffer.owned.size() < buffer.byteLength) {
            return false;
        }
        // Counts the full file size, before the surplus is cut off. The content of a data URI is
        // not added, since its text is already part of the input size that Parse recorded.
        inputBytes += buffer.owned.size();
        buffer.owned.resize(static_cast<size_t>(buffer.byteLength));
    }
    // Taken after the last change to owned, because a resize could move the bytes and leave the
    // pointer stale.
    buffer.data = buffer.owned.data();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading accessors

// Whether count elements of elementSize bytes, stride apart from offset, lie inside size bytes.
bool ElementsFit(uint64_t offset, uint64_t count, uint64_t stride, uint64_t elementSize, uint64_t size) {
    if (count == 0) {
        return offset <= size;
    }
    // The subtractions run only after the comparisons that keep them from wrapping, and no product
    // is formed, so huge numbers from the file cannot overflow here.
    if (offset > size || elementSize > size - offset) {
        return false;
    }
    // Counts how many strides fit after the first element. With offset 4, stride 16, element size
    // 12 and 160 bytes, (160 - 4 - 12) / 16 = 9, so 10 elements fit and the last one ends exactly
    // at byte 160. A stride of 0 needs room for one element only.
    return stride == 0 || count - 1 <= (size - offset - elementSize) / stride;
}

// Reads one component as a float. Normalized unsigned values map to 0 to 1 and signed ones to -1
// to 1. The signed range has one more negative step, so -128 / 127 is about -1.008 and is raised
// to -1.
float ReadComponent(const uint8_t* p, int componentType, bool normalized) {
    switch (componentType) {
    case 5120: {
        const int8_t v = static_cast<int8_t>(*p);
        return normalized ? std::max(float(v) / 127.0f, -1.0f) : float(v);
    }
    case 5121:
        return normalized ? float(*p) / 255.0f : float(*p);
    case 5122: {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        return normalized ? std::max(float(v) / 32767.0f, -1.0f) : float(v);
    }
    case 5123: {
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return normalized ? float(v) / 65535.0f : float(v);
    }
    case 5125:
        // 32-bit integers are converted by value, whatever the normalized flag says. Above 2^24
        // the float rounds them.
        return float(ReadU32(p));
    case 5126: {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    default:
        return 0.0f;
    }
}

// Returns int64_t so that the full unsigned 32-bit range and negative values both fit. Types that
// are not integers read as 0.
int64_t ReadInteger(const uint8_t* p, int componentType) {
    switch (componentType) {
    case 5120:
        return static_cast<int8_t>(*p);
    case 5121:
        return *p;
    case 5122: {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case 5123: {
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case 5125:
        return ReadU32(p);
    default:
        return 0;
    }
}

// Where an accessor's elements lie: data, byte stride and element size; data is null for an
// accessor without data of its own.
struct ElementSource {
    const uint8_t* data = nullptr;
    uint64_t stride = 0;
    uint64_t elementSize = 0;
};

// Works out where an accessor's elements start and how far apart they lie, and checks that the
// last one ends inside the data. Once this returns Ok with data set, the read loops need no
// further bounds checks.
DataStatus LocateElements(const Document& document, const Accessor& accessor, ElementSource& source) {
    source.elementSize = uint64_t(accessor.components) * ComponentSize(accessor.componentType);
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t offset = accessor.byteOffset;
    source.stride = source.elementSize;
    // A decoded block holds this accessor's elements alone, tightly packed. That is why the
    // accessor's byteOffset is set aside and the stride stays at the element size.
    if (accessor.decodedBlock != kNone) {
        const std::vector<uint8_t>& block = document.decodedBlocks[size_t(accessor.decodedBlock)];
        data = block.data();
        size = block.size();
        offset = 0;
    } else if (accessor.bufferView != kNone) {
        const DataStatus status = ViewBytes(document, size_t(accessor.bufferView), data, size);
        if (status != DataStatus::Ok) {
            return status;
        }
        const uint64_t viewStride = document.views[size_t(accessor.bufferView)].byteStride;
        // A view stride of 0 means that the elements follow each other directly. Otherwise it
        // covers interleaved data, such as 24 bytes from one position to the next when normals lie
        // between them.
        source.stride = viewStride != 0 ? viewStride : source.elementSize;
    } else {
        // Zeros, unless sparse values replace some: such an accessor may not claim more
        // elements than the input has bytes.
        return accessor.count <= document.inputBytes ? DataStatus::Ok : DataStatus::OutOfRange;
    }
    if (!ElementsFit(offset, accessor.count, source.stride, source.elementSize, size)) {
        return DataStatus::OutOfRange;
    }
    source.data = data + offset;
    return DataStatus::Ok;
}

// Reads sparse.count substitutions: (element index, values of that element).
template <typename Apply>
DataStatus ForEachSparseValue(const Document& document, const Accessor& accessor, const Apply& apply) {
    const SparseValues& sparse = accessor.sparse;
    const size_t indexSize = ComponentSize(sparse.indicesComponentType);
    // More substitutions than elements make no sense and are refused. The index type must be one
    // of the unsigned codes, which also rules out the 0 that ParseSparse stores for an oversized
    // code.
    if (sparse.count > accessor.count || (sparse.indicesComponentType != 5121 && sparse.indicesComponentType != 5123 &&
                                          sparse.indicesComponentType != 5125)) {
        return DataStatus::OutOfRange;
    }
    const uint64_t elementSize = uint64_t(accessor.components) * ComponentSize(accessor.componentType);
    const uint8_t* indices = nullptr;
    const uint8_t* values = nullptr;
    size_t indicesSize = 0;
    size_t valuesSize = 0;
    DataStatus status = ViewBytes(document, sparse.indicesView, indices, indicesSize);
    if (status == DataStatus::Ok) {
        status = ViewBytes(document, sparse.valuesView, values, valuesSize);
    }
    if (status != DataStatus::Ok) {
        return status;
    }
    // Sparse indices and values are read as tightly packed, so the strides of their views play no
    // part.
    if (!ElementsFit(sparse.indicesOffset, sparse.count, indexSize, indexSize, indicesSize) ||
        !ElementsFit(sparse.valuesOffset, sparse.count, elementSize, elementSize, valuesSize)) {
        return DataStatus::OutOfRange;
    }
    for (uint64_t i = 0; i < sparse.count; ++i) {
        const int64_t element = ReadInteger(indices + sparse.indicesOffset + i * indexSize, sparse.indicesComponentType);
        // An index past the accessor's elements is skipped and the remaining substitutions still
        // apply. The callers write into a vector sized by accessor.count, so the test also
        // protects that write.
        if (element >= 0 && uint64_t(element) < accessor.count) {
            apply(size_t(element), values + sparse.valuesOffset + i * elementSize);
        }
    }
    return DataStatus::Ok;
}

} // namespace

// Returns the bytes per component, or 0 for an unknown code. ParseAccessor uses the 0 as its test
// for a valid type.
size_t ComponentSize(int componentType) {
    switch (componentType) {
    case 5120:
    case 5121:
        return 1;
    case 5122:
    case 5123:
        return 2;
    case 5125:
    case 5126:
        return 4;
    default:
        return 0;
    }
}

// Accepts GLB data or bare JSON text. The document keeps pointers into data when there is a binary
// chunk, so the input must outlive it. After a false return the document may be partly filled and
// should not be used.
bool Parse(const uint8_t* data, size_t size, Document& document) {
    document = Document();
    // Recorded as a limit for accessors without data: such an accessor cannot claim more elements
    // than the input has bytes, which bounds the memory that a tiny file can ask for.
    document.inputBytes = size;
    std::string_view json(reinterpret_cast<const char*>(data), size);
    // Without the GLB tag the whole input is taken as JSON. The size test comes first, as fewer
    // than four bytes cannot be compared with the tag.
    if (size >= 4 && ReadU32(data) == kGlbMagic) {
        // Header, then a JSON chunk, then an optional binary chunk.
        if (size < 20 || ReadU32(data + 4) != 2 || ReadU32(data + 8) > size) {
            return false;
        }
        const size_t length = ReadU32(data + 8);
        const size_t jsonLength = ReadU32(data + 12);
        // The 20 bytes are the 12-byte file header plus the 8-byte header of the JSON chunk. The
        // test for a shorter length comes first so that length - 20 cannot wrap.
        if (length < 20 || ReadU32(data + 16) != kJsonChunkType || jsonLength > length - 20) {
            return false;
        }
        json = std::string_view(reinterpret_cast<const char*>(data + 20), jsonLength);
        const size_t binaryChunk = 20 + jsonLength;
        // With fewer than 8 bytes left there is no room for another chunk header, so the file
        // counts as having no binary chunk. A JSON chunk of 100 bytes puts the next header at byte
        // 120.
        if (length - binaryChunk >= 8) {
            const size_t binaryLength = ReadU32(data + binaryChunk);
            if (ReadU32(data + binaryChunk + 4) != kBinChunkType || binaryLength > length - binaryChunk - 8) {
                return false;
            }
            document.binaryChunk = data + binaryChunk + 8;
            document.binaryChunkSize = binaryLength;
        }
    }
    picojson::value root;
    if (!RIdidive::detail::ParseJsonText(json, root).empty() || !root.is<Object>()) {
        return false;
    }
    return ParseJson(root.get<Object>(), document);
}

// Gives every buffer its bytes, from the binary chunk or from its URI. It stops at the first
// buffer that cannot be loaded, so a false return may leave some of them filled.
bool LoadBuffers(Document& document, const std::string& folder) {
    for (size_t i = 0; i < document.buffers.size(); ++i) {
        Buffer& buffer = document.buffers[i];
        if (!buffer.hasUri) {
            // Only the first buffer may be the GLB's binary chunk; others without a URI stay empty.
            if (i == 0 && document.binaryChunk != nullptr) {
                // The chunk may be longer than the buffer, since it is padded to a multiple of 4,
                // but not shorter.
                if (document.binaryChunkSize < buffer.byteLength) {
                    return false;
                }
                buffer.data = document.binaryChunk;
            }
            // A buffer left without data is not an error yet. ViewBytes answers NoData for its
            // views if something tries to read them.
            continue;
        }
        if (!LoadBuffer(buffer, folder, document.inputBytes)) {
            return false;
        }
    }
    return true;
}

// Gives the bytes of a view: the decoded ones if there are any, otherwise its range of the buffer.
// viewIndex is not checked and has to come from a parsed reference. data and size are set only
// when the result is Ok.
DataStatus ViewBytes(const Document& document, size_t viewIndex, const uint8_t*& data, size_t& size) {
    const BufferView& view = document.views[viewIndex];
    if (view.hasDecoded) {
        data = view.decoded.data();
        size = view.decoded.size();
        return DataStatus::Ok;
    }
    const Buffer& buffer = document.buffers[view.buffer];
    if (buffer.data == nullptr) {
        return DataStatus::NoData;
    }
    // Treats the view as a single element, which tests offset plus length against the buffer
    // without adding them.
    if (!ElementsFit(view.byteOffset, 1, 0, view.byteLength, buffer.byteLength)) {
        return DataStatus::OutOfRange;
    }
    data = buffer.data + view.byteOffset;
    size = static_cast<size_t>(view.byteLength);
    return DataStatus::Ok;
}

// Reads an accessor as floats, components values per element. The elements or zeros are written
// first and the sparse substitutions go on top. If the result is not Ok, out is empty, and
// ConvertPrimitive relies on that to skip primitives without data.
DataStatus ReadFloats(const Document& document, size_t accessorIndex, std::vector<float>& out) {
    out.clear();
    const Accessor& accessor = document.accessors[accessorIndex];
    ElementSource source;
    const DataStatus status = LocateElements(document, accessor, source);
    if (status != DataStatus::Ok) {
        return status;
    }
    const size_t components = size_t(accessor.components);
    const size_t componentSize = ComponentSize(accessor.componentType);
    // The zeros are the final values of an accessor without data of its own, apart from the
    // elements its sparse part replaces.
    out.resize(static_cast<size_t>(accessor.count) * components, 0.0f);
    // An accessor of count 0 leaves out without storage: memcpy must not see its null pointer.
    if (source.data != nullptr && !out.empty()) {
        // Packed floats already have the layout of the output and can be copied in one go.
        // Interleaved or integer data needs the loop below.
        if (accessor.componentType == 5126 && source.stride == source.elementSize) {
            std::memcpy(out.data(), source.data, out.size() * sizeof(float));
        } else {
            for (size_t i = 0; i < accessor.count; ++i) {
                const uint8_t* element = source.data + i * source.stride;
                for (size_t c = 0; c < components; ++c) {
                    out[i * components + c] =
                        ReadComponent(element + c * componentSize, accessor.componentType, accessor.normalized);
                }
            }
        }
    }
    if (!accessor.sparse.present) {
        return DataStatus::Ok;
    }
    const DataStatus sparseStatus = ForEachSparseValue(document, accessor, [&](size_t element, const uint8_t* values) {
        for (size_t c = 0; c < components; ++c) {
            out[element * components + c] =
                ReadComponent(values + c * componentSize, accessor.componentType, accessor.normalized);
        }
    });
    // A failure in the sparse part also discards the base values, so a caller does not see a
    // half-applied result.
    if (sparseStatus != DataStatus::Ok) {
        out.clear();
    }
    return sparseStatus;
}

// Reads one integer per element, the first component of it. The single block copy below also
// assumes one component, so callers have to check that, as ConvertPrimitive does.
DataStatus ReadIndices(const Document& document, size_t accessorIndex, std::vector<int>& out) {
    out.clear();
    const Accessor& accessor = document.accessors[accessorIndex];
    ElementSource source;
    const DataStatus status = LocateElements(document, accessor, source);
    if (status != DataStatus::Ok) {
        return status;
    }
    // Values that do not fit in an int become -1, which no vertex has, and the reader later drops
    // the triangles that use them. For example, 4294967295 becomes -1, while 70000 stays as it is.
    const auto toInt = [](int64_t value) {
        return value >= 0 && value <= std::numeric_limits<int>::max() ? static_cast<int>(value) : -1;
    };
    out.resize(static_cast<size_t>(accessor.count), 0);
    // An accessor of count 0 leaves out without storage: memcpy must not see its null pointer.
    if (source.data != nullptr && !out.empty()) {
        if (accessor.componentType == 5125 && source.stride == 4) {
            // Values above the int range keep their bits and so come out negative, like -1 below.
            std::memcpy(out.data(), source.data, out.size() * sizeof(int));
        } else {
            for (size_t i = 0; i < accessor.count; ++i) {
                out[i] = toInt(ReadInteger(source.data + i * source.stride, accessor.componentType));
            }
        }
    }
    if (!accessor.sparse.present) {
        return DataStatus::Ok;
    }
    const DataStatus sparseStatus = ForEachSparseValue(document, accessor, [&](size_t element, const uint8_t* value) {
        out[element] = toInt(ReadInteger(value, accessor.componentType));
    });
    if (sparseStatus != DataStatus::Ok) {
        out.clear();
    }
    return sparseStatus;
}

// Returns one matrix per node, at the same index as the node. Each matrix is computed once and
// reused for the node's descendants, so the cost grows with the number of nodes.
std::vector<std::array<float, 16>> WorldMatrices(const Document& document) {
    const size_t count = document.nodes.size();
    std::vector<std::array<float, 16>> world(count);
    std::vector<bool> done(count, false);
    std::vector<size_t> chain;
    for (size_t start = 0; start < count; ++start) {
        // The hierarchy is a forest (checked when parsing): walk up to a finished node or a root,
        // then compose downwards.
        chain.clear();
        int64_t node = static_cast<int64_t>(start);
        // Ends because LinkNodes has refused cycles. For a root A with child B and grandchild C,
        // starting at C collects C, B, A, and later starts at A or B find them done and add
        // nothing.
        while (node != kNone && !done[size_t(node)]) {
            chain.push_back(size_t(node));
            node = document.nodes[size_t(node)].parent;
        }
        // The chain was collected from the bottom up, so it is walked backwards. The parent's
        // matrix is then complete before a child needs it.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const Node& n = document.nodes[*it];
            std::array<float, 16>& m = world[*it];
            if (n.parent == kNone) {
                std::copy_n(n.local, 16, m.begin());
            } else {
                const std::array<float, 16>& p = world[size_t(n.parent)];
                for (int column = 0; column < 4; ++column) {
                    for (int row = 0; row < 4; ++row) {
                        // Column-major product of parent times local, so a point passes through
                        // the node's own transform first. If the parent moves x by 5 and the node
                        // moves it by 2, m[12] is 1 * 2 + 5 * 1 = 7.
                        m[column * 4 + row] = p[row] * n.local[column * 4] + p[4 + row] * n.local[column * 4 + 1] +
                                              p[8 + row] * n.local[column * 4 + 2] +
                                              p[12 + row] * n.local[column * 4 + 3];
                    }
                }
            }
            done[*it] = true;
        }
    }
    return world;
}

} // namespace tarvo_renderer::gltf
