/*
 * Turns the bytes of a glTF or GLB file into a list of triangle sections. The path is fixed: parse
 * the document, load its buffers, unpack meshopt views, unpack Draco primitives, then convert
 * primitives into sections and move them by their node's world matrix. The steps share one
 * Document, which the two decoders extend with decoded bytes that the later accessor reads pick up
 * in place of the compressed data. A failed step ends the read with an empty list and usually a
 * log warning, while a primitive that merely cannot form triangles is skipped.
 */
#include "tarvo_renderer/utils/glb_reader.h"

#include <draco/compression/decode.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "file_bytes.h"
#include "gltf_document.h"
#include "tarvo_core/utils/log.h"

namespace tarvo_renderer {

namespace {

using gltf::DataStatus;
using gltf::Document;
using gltf::kNone;

// The meshopt codecs cannot expand data more than this much (two header bits per 16 bytes of
// vertex data), so a larger claim is refused before anything is allocated for it.
constexpr uint64_t kMeshoptMaxExpansion = 64;

// Whether the stride and count fit the mode and filter the codecs accept.
bool ValidMeshoptLayout(const gltf::BufferView& view) {
    const gltf::MeshoptCompression& m = view.meshopt;
    // The zero test comes first because the stride is the divisor. The division proves that
    // byteStride * count fits in 64 bits, so the product computed next cannot wrap round to a
    // small number.
    if (m.byteStride == 0 || m.count > UINT64_MAX / m.byteStride) {
        return false;
    }
    const uint64_t decodedSize = m.byteStride * m.count;
    // The decoded size has to equal the view's own byteLength, because accessors are later checked
    // against the decoded bytes. The second test divides rather than multiplies: a view claiming
    // 6400 bytes needs at least 6400 / 64 = 100 compressed bytes, and 99 are refused.
    if (decodedSize != view.byteLength || decodedSize / kMeshoptMaxExpansion > m.byteLength) {
        return false;
    }
    switch (m.mode) {
    case gltf::MeshoptMode::Attributes:
        // The meshopt vertex decoder works on strides that are a multiple of 4 and at most 256
        // bytes, so 12 passes while 10 and 260 do not.
        if (m.byteStride % 4 != 0 || m.byteStride > 256) {
            return false;
        }
        break;
    case gltf::MeshoptMode::Triangles:
        // The triangle codec stores whole triangles, so a count such as 100 is refused. The case
        // then falls through because both index modes share the limit on index width.
        if (m.count % 3 != 0) {
            return false;
        }
        [[fallthrough]];
    case gltf::MeshoptMode::Indices:
        if (m.byteStride != 2 && m.byteStride != 4) {
            return false;
        }
        break;
    // An unknown mode is not refused here. It fails in DecodeMeshopt, where no decoder runs for it
    // and the result stays at -1.
    case gltf::MeshoptMode::Invalid:
        break;
    }
    // The filters rewrite vertex attributes, so a filter combined with either index mode is
    // refused. The strides listed per filter are the ones the matching meshopt filter functions
    // take.
    switch (m.filter) {
    case gltf::MeshoptFilter::None:
        return true;
    case gltf::MeshoptFilter::Octahedral:
        return m.mode == gltf::MeshoptMode::Attributes && (m.byteStride == 4 || m.byteStride == 8);
    case gltf::MeshoptFilter::Quaternion:
        return m.mode == gltf::MeshoptMode::Attributes && m.byteStride == 8;
    case gltf::MeshoptFilter::Exponential:
        return m.mode == gltf::MeshoptMode::Attributes;
    }
    return false;
}

// Decodes every EXT_meshopt_compression buffer view in place of its data.
bool DecodeMeshopt(Document& document) {
    for (gltf::BufferView& view : document.views) {
        const gltf::MeshoptCompression& m = view.meshopt;
        if (!m.present) {
            continue;
        }
        if (!ValidMeshoptLayout(view)) {
            TARVO_LOG_WARNING("ReadGlb: meshopt buffer view has an invalid stride or count.");
            return false;
        }
        const gltf::Buffer& source = document.buffers[m.buffer];
        // The offset is compared before it is subtracted, so the unsigned difference cannot wrap.
        // With a 100-byte buffer and offset 90, a byteLength of 10 passes and 11 fails.
        if (source.data == nullptr || m.byteOffset > source.byteLength || m.byteLength > source.byteLength - m.byteOffset) {
            TARVO_LOG_WARNING("ReadGlb: meshopt buffer has no data.");
            return false;
        }
        const size_t decodedSize = static_cast<size_t>(m.byteStride * m.count);
        try {
            // The exception is caught here, and not left to ReadGlbFromFileReportingFailure, so
            // that the warning can name the size that was asked for.
            view.decoded.assign(decodedSize, 0);
        } catch (const std::bad_alloc&) {
            TARVO_LOG_WARNING("ReadGlb: meshopt decompression could not allocate %zu bytes.", decodedSize);
            return false;
        }
        const unsigned char* compressed = source.data + m.byteOffset;
        const size_t count = static_cast<size_t>(m.count);
        const size_t stride = static_cast<size_t>(m.byteStride);
        // Starts as a failure, so a mode without a decoder below ends in the error branch. The
        // meshopt decoders return 0 on success.
        int result = -1;
        switch (m.mode) {
        case gltf::MeshoptMode::Attributes:
            result = meshopt_decodeVertexBuffer(view.decoded.data(), count, stride, compressed, m.byteLength);
            break;
        case gltf::MeshoptMode::Triangles:
            result = meshopt_decodeIndexBuffer(view.decoded.data(), count, stride, compressed, m.byteLength);
            break;
        case gltf::MeshoptMode::Indices:
            result = meshopt_decodeIndexSequence(view.decoded.data(), count, stride, compressed, m.byteLength);
            break;
        case gltf::MeshoptMode::Invalid:
            break;
        }
        if (result != 0) {
            TARVO_LOG_WARNING("ReadGlb: meshopt decompression failed with error %d.", result);
            // Assigning a new vector gives the memory back, which clear() would not do, and
            // hasDecoded stays false.
            view.decoded = std::vector<uint8_t>();
            return false;
        }
        // Filters work in place on the decoded elements, so they have to run after the codec has
        // succeeded and before the view is marked as decoded.
        switch (m.filter) {
        case gltf::MeshoptFilter::Octahedral:
            meshopt_decodeFilterOct(view.decoded.data(), count, stride);
            break;
        case gltf::MeshoptFilter::Quaternion:
            meshopt_decodeFilterQuat(view.decoded.data(), count, stride);
            break;
        case gltf::MeshoptFilter::Exponential:
            meshopt_decodeFilterExp(view.decoded.data(), count, stride);
            break;
        case gltf::MeshoptFilter::None:
            break;
        }
        // From here on ViewBytes hands out the decoded bytes for this view and no longer looks at
        // its buffer range.
        view.hasDecoded = true;
    }
    return true;
}

// A new zero-filled block of data for an accessor filled from a Draco mesh.
std::vector<uint8_t>& AttachDecodedBlock(Document& document, gltf::Accessor& accessor, size_t size) {
    // The index is taken before the append, so it names the block that the next line creates.
    // Setting decodedBlock makes LocateElements read the block instead of a buffer view.
    accessor.decodedBlock = static_cast<int64_t>(document.decodedBlocks.size());
    return document.decodedBlocks.emplace_back(size, 0);
}

// Writes three corners per face, in face order, as tightly packed values of T. The caller provides
// num_faces * 3 * sizeof(T) bytes. memcpy is used because out is a plain byte pointer with no
// promise of alignment for T.
template <typename T>
void WriteIndices(const draco::Mesh& mesh, uint8_t* out) {
    for (draco::FaceIndex f(0); f < mesh.num_faces(); ++f) {
        for (int k = 0; k < 3; ++k) {
            const T value = static_cast<T>(mesh.face(f)[k].value());
            std::memcpy(out, &value, sizeof value);
            out += sizeof value;
        }
    }
}

// Writes one tightly packed element per mesh point. Draco stores distinct attribute values and
// lets several points share one, so each point is first mapped to its value index. Reading the
// values in storage order would attach them to the wrong vertices.
template <typename T>
void WriteValues(const draco::PointAttribute& attribute, size_t points, int components, uint8_t* out) {
    // Sixteen values are enough for the largest element an accessor can have, a MAT4.
    T value[16];
    for (size_t i = 0; i < points; ++i) {
        const draco::AttributeValueIndex index = attribute.mapped_index(draco::PointIndex(static_cast<uint32_t>(i)));
        // A value that does not convert stays zero.
        if (attribute.ConvertValue<T>(index, static_cast<int8_t>(components), value)) {
            std::memcpy(out, value, sizeof(T) * size_t(components));
        }
        // The output moves on even when the conversion failed, so the following points still land
        // in their own slots.
        out += sizeof(T) * size_t(components);
    }
}

// Fills an index accessor from the decoded faces. The checks come before the block is attached, so
// a refused accessor keeps decodedBlock at kNone.
bool FillDracoIndices(Document& document, gltf::Accessor& accessor, const draco::Mesh& mesh) {
    const size_t decoded = size_t(mesh.num_faces()) * 3;
    // The counts must agree exactly, since later reads trust accessor.count. A mesh of 12 faces
    // needs an accessor that claims 36 indices.
    if (decoded != accessor.count) {
        TARVO_LOG_WARNING("ReadGlb: Draco index count mismatch (accessor %zu, decoded %zu).", size_t(accessor.count),
                          decoded);
        return false;
    }
    const size_t size = gltf::ComponentSize(accessor.componentType);
    // Only the unsigned integer types can hold indices. Signed and float types have a valid size
    // too, so testing the size alone would let them through.
    if (accessor.componentType != 5121 && accessor.componentType != 5123 && accessor.componentType != 5125) {
        TARVO_LOG_WARNING("ReadGlb: unsupported component type for Draco indices.");
        return false;
    }
    uint8_t* out = AttachDecodedBlock(document, accessor, size * decoded).data();
    // After the type check the size identifies the type: 4 bytes is 5125, 2 bytes is 5123 and 1
    // byte is 5121.
    if (size == 4) {
        WriteIndices<uint32_t>(mesh, out);
    } else if (size == 2) {
        WriteIndices<uint16_t>(mesh, out);
    } else {
        WriteIndices<uint8_t>(mesh, out);
    }
    return true;
}

// Fills one vertex accessor from the Draco attribute with the given id. The accessor decides the
// output type and Draco converts to it, so the stored attribute type may differ, but point count
// and component count have to match.
bool FillDracoAttribute(Document& document, gltf::Accessor& accessor, const draco::Mesh& mesh, uint32_t id) {
    // The id is the attribute's unique id inside the Draco stream, not its position in the
    // attribute list.
    const draco::PointAttribute* attribute = mesh.GetAttributeByUniqueId(id);
    if (attribute == nullptr) {
        TARVO_LOG_WARNING("ReadGlb: Draco stream has no attribute with id %u.", id);
        return false;
    }
    const size_t points = size_t(mesh.num_points());
    if (points != accessor.count) {
        TARVO_LOG_WARNING("ReadGlb: Draco vertex count mismatch (accessor %zu, decoded %zu).", size_t(accessor.count),
                          points);
        return false;
    }
    if (attribute->num_components() != accessor.components) {
        TARVO_LOG_WARNING("ReadGlb: Draco attribute component count does not match its accessor.");
        return false;
    }
    // With an explicit mapping, WriteValues looks up an entry for every point. A table shorter
    // than the point count would be read past its end, so it is refused first. An identity mapping
    // has no table to check.
    if (!attribute->is_mapping_identity() && attribute->indices_map_size() < points) {
        TARVO_LOG_WARNING("ReadGlb: Draco decoding failed: %s", "attribute has fewer mapped points than the mesh");
        return false;
    }
    const int type = accessor.componentType;
    if (type != 5120 && type != 5121 && type != 5122 && type != 5123 && type != 5125 && type != 5126) {
        TARVO_LOG_WARNING("ReadGlb: unsupported component type for Draco vertices.");
        return false;
    }
    const int components = accessor.components;
    // The block is sized for packed elements: 100 points of three floats take 4 * 3 * 100 = 1200
    // bytes. LocateElements reads it back with the same element size as its stride.
    uint8_t* out = AttachDecodedBlock(document, accessor, gltf::ComponentSize(type) * size_t(components) * points).data();
    switch (type) {
    case 5120:
        WriteValues<int8_t>(*attribute, points, components, out);
        break;
    case 5121:
        WriteValues<uint8_t>(*attribute, points, components, out);
        break;
    case 5122:
        WriteValues<int16_t>(*attribute, points, components, out);
        break;
    case 5123:
        WriteValues<uint16_t>(*attribute, points, components, out);
        break;
    case 5125:
        WriteValues<uint32_t>(*attribute, points, components, out);
        break;
    // The type check above leaves 5126, the float type, as the one value that reaches this branch.
    default:
        WriteValues<float>(*attribute, points, components, out);
        break;
    }
    return true;
}

// Decodes every KHR_draco_mesh_compression primitive into blocks its accessors read; each
// compressed buffer view is decoded once.
bool DecodeDraco(Document& document) {
    std::map<size_t, std::unique_ptr<draco::Mesh>> decodedViews;
    for (gltf::Mesh& mesh : document.meshes) {
        for (gltf::Primitive& primitive : mesh.primitives) {
            if (!primitive.hasDraco) {
                continue;
            }
            // The map operator creates a null entry on first use, and null means that this view is
            // not decoded yet. Primitives that share a view get the same mesh. A failed decode
            // ends the whole function, so no later primitive meets the null entry.
            std::unique_ptr<draco::Mesh>& decoded = decodedViews[primitive.dracoView];
            if (decoded == nullptr) {
                const uint8_t* data = nullptr;
                size_t size = 0;
                // Going through ViewBytes means that a view which DecodeMeshopt has already
                // unpacked supplies its decoded bytes here.
                const DataStatus status = gltf::ViewBytes(document, primitive.dracoView, data, size);
                if (status != DataStatus::Ok) {
                    TARVO_LOG_WARNING("ReadGlb: Draco buffer view has no data.");
                    return false;
                }
                draco::DecoderBuffer buffer;
                buffer.Init(reinterpret_cast<const char*>(data), size);
                draco::Decoder decoder;
                draco::StatusOr<std::unique_ptr<draco::Mesh>> result = decoder.DecodeMeshFromBuffer(&buffer);
                if (!result.ok()) {
                    TARVO_LOG_WARNING("ReadGlb: Draco decoding failed: %s", result.status().error_msg());
                    return false;
                }
                decoded = std::move(result).value();
            }
            if (primitive.indices != kNone) {
                gltf::Accessor& indices = document.accessors[size_t(primitive.indices)];
                // An accessor with its own buffer view keeps that data, and one that is already
                // filled is not filled again. Two primitives may share an index accessor, and the
                // first one provides its block.
                if (indices.bufferView == kNone && indices.decodedBlock == kNone &&
                    !FillDracoIndices(document, indices, *decoded)) {
                    return false;
                }
            }
            for (const auto& [semantic, id] : primitive.dracoAttributes) {
                int64_t accessorIndex = kNone;
                for (const auto& [name, accessor] : primitive.attributes) {
                    if (name == semantic) {
                        accessorIndex = static_cast<int64_t>(accessor);
                    }
                }
                // The Draco extension may name a semantic that the primitive itself does not list.
                // There is no accessor to fill then, so the entry is skipped without an error.
                if (accessorIndex == kNone) {
                    continue;
                }
                gltf::Accessor& accessor = document.accessors[size_t(accessorIndex)];
                if (accessor.bufferView != kNone || accessor.decodedBlock != kNone) {
                    continue;
                }
                if (!FillDracoAttribute(document, accessor, *decoded, id)) {
                    return false;
                }
            }
        }
    }
    return true;
}

void WarnOutOfRange(DataStatus status, size_t accessor) {
    if (status == DataStatus::OutOfRange) {
        TARVO_LOG_WARNING("ReadGlb: accessor %zu reads outside its data.", accessor);
    }
}

// Keeps the whole triangles whose corners all name a vertex; returns how many were dropped.
size_t DropTrianglesOutOfRange(std::vector<int>& indices, size_t vertexCount) {
    const auto outside = [vertexCount](int index) { return index < 0 || size_t(index) >= vertexCount; };
    // With no bad index the list is left exactly as it is, including one or two leftover indices
    // that do not form a triangle.
    if (std::none_of(indices.begin(), indices.end(), outside)) {
        return 0;
    }
    size_t kept = 0;
    const size_t triangles = indices.size() / 3;
    // Compacts in place: kept never exceeds t, so a write cannot reach a triangle that is still to
    // be read. With 4 vertices, the triangles (0,1,2), (2,9,3) and (1,2,3) become (0,1,2) and
    // (1,2,3), and the result is 1.
    for (size_t t = 0; t < triangles; ++t) {
        const int* corner = indices.data() + 3 * t;
        if (!outside(corner[0]) && !outside(corner[1]) && !outside(corner[2])) {
            std::copy_n(corner, 3, indices.begin() + 3 * kept);
            ++kept;
        }
    }
    // Also cuts off leftover indices after the last whole triangle. They are not part of the
    // returned number.
    indices.resize(3 * kept);
    return triangles - kept;
}

// Section means the output is ready to use. Nothing skips this primitive and lets the others go
// on. Failed makes DecodeDocument give up the whole file.
enum class Conversion { Section, Nothing, Failed };

// Fills section from one primitive. An accessor that reads outside its data is a failure, whereas
// missing data, another primitive mode or an unsuitable element type only yields Nothing. The
// section may be partly filled when the result is not Section, so the caller must drop it.
Conversion ConvertPrimitive(const Document& document, const gltf::Primitive& primitive, MeshSection& section,
                            size_t& droppedTriangles) {
    // Mode 4 is a plain triangle list. The parser stores kNone for modes above 6, and those end
    // here as well.
    if (primitive.mode != 4) {
        return Conversion::Nothing;
    }
    int64_t position = kNone;
    int64_t normal = kNone;
    for (const auto& [semantic, accessor] : primitive.attributes) {
        if (semantic == "POSITION") {
            position = static_cast<int64_t>(accessor);
        } else if (semantic == "NORMAL") {
            normal = static_cast<int64_t>(accessor);
        }
    }
    // Only three coordinates per vertex make a section.
    if (position == kNone || document.accessors[size_t(position)].components != 3) {
        return Conversion::Nothing;
    }
    DataStatus status = gltf::ReadFloats(document, size_t(position), section.positions);
    if (status == DataStatus::OutOfRange) {
        WarnOutOfRange(status, size_t(position));
        return Conversion::Failed;
    }
    // ReadFloats leaves the vector empty when the buffer has no data, so this covers both that
    // case and an accessor with a count of 0.
    if (section.positions.empty()) {
        return Conversion::Nothing;
    }
    // Normals are optional. If their element type or count does not match the positions, the
    // section goes on without them instead of failing.
    if (normal != kNone && document.accessors[size_t(normal)].components == 3 &&
        document.accessors[size_t(normal)].count == document.accessors[size_t(position)].count) {
        status = gltf::ReadFloats(document, size_t(normal), section.normals);
        if (status == DataStatus::OutOfRange) {
            WarnOutOfRange(status, size_t(normal));
            return Conversion::Failed;
        }
        // hasNormals promises one normal per position, and BuildGlbFromMeshSections asserts the
        // same rule. When it does not hold, the vector is emptied so that the flag and the data
        // agree.
        section.hasNormals = status == DataStatus::Ok && section.normals.size() == section.positions.size();
        if (!section.hasNormals) {
            section.normals.clear();
        }
    }
    const size_t vertexCount = section.positions.size() / 3;
    if (primitive.indices != kNone) {
        if (document.accessors[size_t(primitive.indices)].components != 1) {
            return Conversion::Nothing;
        }
        status = gltf::ReadIndices(document, size_t(primitive.indices), section.indices);
        if (status == DataStatus::OutOfRange) {
            WarnOutOfRange(status, size_t(primitive.indices));
            return Conversion::Failed;
        }
        // ReadIndices turns values beyond the int range into negative numbers, which this call
        // removes together with indices past the last vertex.
        droppedTriangles += DropTrianglesOutOfRange(section.indices, vertexCount);
    } else {
        // Without an index accessor the vertices are used in stored order, so 6 vertices give the
        // indices 0 to 5 and two triangles.
        section.indices.resize(vertexCount);
        for (size_t i = 0; i < vertexCount; ++i) {
            section.indices[i] = static_cast<int>(i);
        }
    }
    // A material without metallic-roughness data still counts as a material. The section then
    // keeps the factors it was constructed with.
    section.hasMaterial = primitive.material != kNone;
    if (primitive.material != kNone) {
        const gltf::Material& material = document.materials[size_t(primitive.material)];
        if (material.hasMetallicRoughness) {
            std::copy_n(material.baseColor, 4, section.baseColor.begin());
            section.metallic = material.metallic;
            section.roughness = material.roughness;
        }
    }
    // The indices can be empty here although positions exist, for example when their buffer has no
    // data or when every triangle was dropped.
    return section.positions.empty() || section.indices.empty() ? Conversion::Nothing : Conversion::Section;
}

// Applies a column-major 4x4 matrix: elements 0 to 2, 4 to 6 and 8 to 10 are the columns of the
// linear part, and 12 to 14 are the translation. With m[12] = 5 and the rest as in the identity,
// the point (1,2,3) becomes (6,2,3).
void Transform(MeshSection& section, const std::array<float, 16>& m) {
    // The identity would change nothing but the sign of zeros and infinities multiplied by zero:
    // positions then stay exactly as stored.
    static constexpr std::array<float, 16> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const bool identity = m == kIdentity;
    for (size_t i = 0; i + 2 < section.positions.size() && !identity; i += 3) {
        float* p = section.positions.data() + i;
        // The three coordinates are copied first because each row needs all of them while the loop
        // overwrites p.
        const float x = p[0];
        const float y = p[1];
        const float z = p[2];
        for (int row = 0; row < 3; ++row) {
            p[row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
        }
    }
    if (!section.hasNormals) {
        return;
    }
    // Normals are directions, so they take the linear part without the translation. They are
    // brought to unit length even when the matrix is the identity.
    for (size_t i = 0; i + 2 < section.normals.size(); i += 3) {
        float* n = section.normals.data() + i;
        const float x = n[0];
        const float y = n[1];
        const float z = n[2];
        float v[3] = {x, y, z};
        for (int row = 0; row < 3 && !identity; ++row) {
            v[row] = m[row] * x + m[4 + row] * y + m[8 + row] * z;
        }
        const float squared = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        // A zero normal has no direction to scale, so it stays as it is and the division by zero
        // is avoided. A normal of (0,0,2) has squared length 4 and length 2, and becomes (0,0,1).
        const float length = squared > 0.0f ? std::sqrt(squared) : 1.0f;
        for (int row = 0; row < 3; ++row) {
            n[row] = squared > 0.0f ? v[row] / length : v[row];
        }
    }
}

// Runs the whole read on bytes already in memory. The path serves only to find the folder against
// which relative buffer URIs are resolved.
std::vector<MeshSection> DecodeDocument(const uint8_t* data, size_t size, const char* path) {
    Document document;
    if (!gltf::Parse(data, size, document)) {
        TARVO_LOG_WARNING("ReadGlb: failed to parse GLB data.");
        return {};
    }
    if (!gltf::LoadBuffers(document, std::filesystem::path(path).parent_path().string())) {
        TARVO_LOG_WARNING("ReadGlb: failed to load GLB buffers.");
        return {};
    }
    // Meshopt has to come first, since a Draco stream may lie in a view that is itself meshopt
    // compressed. Both need the buffers loaded above.
    if (!DecodeMeshopt(document) || !DecodeDraco(document)) {
        return {};
    }

    std::vector<MeshSection> sections;
    // Summed over the whole document so that many bad primitives produce a single warning at the
    // end.
    size_t droppedTriangles = 0;
    // Converts the primitives of one mesh and appends them, transformed by world when given.
    const auto appendMesh = [&](const gltf::Mesh& mesh, const std::array<float, 16>* world) {
        for (const gltf::Primitive& primitive : mesh.primitives) {
            MeshSection section;
            const Conversion conversion = ConvertPrimitive(document, primitive, section, droppedTriangles);
            if (conversion == Conversion::Failed) {
                return false;
            }
            if (conversion == Conversion::Section) {
                if (world != nullptr) {
                    Transform(section, *world);
                }
                sections.push_back(std::move(section));
            }
        }
        return true;
    };
    const std::vector<std::array<float, 16>> world = gltf::WorldMatrices(document);
    bool anyNodeMesh = false;
    // A mesh used by several nodes is converted once per node, and each use gives its own
    // sections, placed by that node's world matrix.
    for (size_t i = 0; i < document.nodes.size(); ++i) {
        const int64_t mesh = document.nodes[i].mesh;
        if (mesh == kNone) {
            continue;
        }
        // Set before the conversion, so a node whose mesh yields no sections still prevents the
        // fallback below.
        anyNodeMesh = true;
        if (!appendMesh(document.meshes[size_t(mesh)], &world[i])) {
            return {};
        }
    }
    // When no node refers to a mesh, each mesh is emitted once with its coordinates as stored.
    if (!anyNodeMesh) {
        for (const gltf::Mesh& mesh : document.meshes) {
            if (!appendMesh(mesh, nullptr)) {
                return {};
            }
        }
    }
    if (droppedTriangles > 0) {
        TARVO_LOG_WARNING("ReadGlb: dropped %zu triangles whose vertex indices lie outside their primitive's vertices.",
                          droppedTriangles);
    }
    return sections;
}

} // namespace

std::vector<MeshSection> ReadGlbFromFile(const char* path) {
    std::string failure;
    return ReadGlbFromFileReportingFailure(path, failure);
}

// Reads the file and reports through failure only that a coordinate is not finite. For the other
// failures the list is empty, failure stays empty as well, and the log carries the reason where
// there is one.
std::vector<MeshSection> ReadGlbFromFileReportingFailure(const char* path, std::string& failure) {
    failure.clear();
    if (path == nullptr) {
        return {};
    }
    std::vector<uint8_t> bytes;
    switch (detail::ReadFileBytes(path, bytes)) {
    case detail::FileBytesStatus::CannotOpen:
        TARVO_LOG_WARNING("ReadGlbFromFile: failed to open '%s'.", path);
        return {};
    case detail::FileBytesStatus::CannotRead:
        TARVO_LOG_WARNING("ReadGlbFromFile: failed to read '%s'.", path);
        return {};
    case detail::FileBytesStatus::Ok:
        break;
    }
    // An empty file gives an empty list without a warning.
    if (bytes.empty()) {
        return {};
    }
    try {
        std::vector<MeshSection> sections = DecodeDocument(bytes.data(), bytes.size(), path);
        // The check runs on the converted sections, after the node matrices were applied, so a
        // position that overflows during the transform is caught as well as one stored as NaN. A
        // single such section rejects the whole file.
        if (!AllPositionsFinite(sections)) {
            constexpr const char* kNonFinite = "glTF mesh contains a non-finite coordinate.";
            TARVO_LOG_WARNING("ReadGlbFromFile: failed to read '%s': %s", path, kNonFinite);
            failure = kNonFinite;
            return {};
        }
        return sections;
    } catch (const std::bad_alloc&) {
        TARVO_LOG_WARNING("ReadGlb: not enough memory to read '%s'.", path);
        return {};
    }
}

} // namespace tarvo_renderer
