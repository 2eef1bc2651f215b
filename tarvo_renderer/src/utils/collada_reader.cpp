/*
 * Turns a COLLADA document into a flat list of mesh sections, one for each usable primitive
 * element in each placement of its geometry. The effect, material, binding and instance tables are
 * filled first, because the geometry pass only looks things up in them. That pass resolves each
 * primitive's inputs, and SectionBuilder expands the index lists into unshared triangle corners,
 * moved into the world and turned to Y up. A triangle whose positions cannot be looked up is
 * dropped and raises one shared flag, which ends as a single warning.
 */
#include "tarvo_renderer/utils/collada_reader.h"

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "file_bytes.h"
#include "tarvo_core/utils/log.h"

namespace tarvo_renderer {

namespace {

using tinyxml2::XMLElement;

// Row by row, as the COLLADA "matrix" text writes it: a point p maps to M (p, 1).
using Matrix = std::array<float, 16>;

constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr std::array<float, 4> kDefaultColor = {0.6f, 0.6f, 0.6f, 1.0f};
// The value that the roughness formula in ReadPrimitive gives for a shininess of 20: sqrt(2 / 22)
// = 0.3015.
constexpr float kRoughnessWithoutShininess = 0.30151135f;

enum class UpAxis { Y, Z, X };

struct Effect {
    std::array<float, 4> color = kDefaultColor;
    float shininess = 0.0f;
    // Tells a written shininess of 0, which gives roughness 1, from none at all, which gives
    // kRoughnessWithoutShininess.
    bool hasShininess = false;
};

struct Source {
    std::vector<float> values;
    int64_t stride = 3;
};

// Reads numbers from the text; where none parses, one character is skipped.
std::vector<float> FloatList(const XMLElement* element) {
    std::vector<float> values;
    const char* p = element != nullptr ? element->GetText() : nullptr;
    while (p != nullptr && *p != '\0') {
        char* end = nullptr;
        const float value = std::strtof(p, &end);
        if (end == p) {
            // Stepping on guarantees progress, so the loop ends on any text: "1;2" gives 1 and 2,
            // and trailing blanks are used up one by one.
            ++p;
        } else {
            values.push_back(value);
            p = end;
        }
    }
    return values;
}

// Works like FloatList but on base 10 integers, so a fraction splits at its point: "1.5" gives 1
// and 5. A null element or one without text gives an empty list.
std::vector<int32_t> IntList(const XMLElement* element) {
    std::vector<int32_t> values;
    const char* p = element != nullptr ? element->GetText() : nullptr;
    while (p != nullptr && *p != '\0') {
        char* end = nullptr;
        const long value = std::strtol(p, &end, 10);
        if (end == p) {
            ++p;
        } else {
            values.push_back(static_cast<int32_t>(value));
            p = end;
        }
    }
    return values;
}

// Folds a missing attribute into an empty string, so callers that must tell the two apart test
// element->Attribute first. element must not be null.
std::string Attribute(const XMLElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return value != nullptr ? value : "";
}

// A reference without its leading "#".
std::string Reference(const XMLElement* element, const char* name) {
    std::string value = Attribute(element, name);
    if (!value.empty() && value[0] == '#') {
        value.erase(0, 1);
    }
    return value;
}

// Calls fn(child) for every child element of parent named name.
template <typename Fn> void ForEachChild(const XMLElement* parent, const char* name, const Fn& fn) {
    if (parent == nullptr) {
        return;
    }
    for (const XMLElement* child = parent->FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name)) {
        fn(child);
    }
}

// Passes null through, so nested calls need no check at each step: one missing link makes the
// result null, which FloatList and ForEachChild accept too.
const XMLElement* Child(const XMLElement* parent, const char* name) {
    return parent != nullptr ? parent->FirstChildElement(name) : nullptr;
}

UpAxis ReadUpAxis(const XMLElement* root) {
    const XMLElement* upAxis = Child(Child(root, "asset"), "up_axis");
    const char* text = upAxis != nullptr ? upAxis->GetText() : nullptr;
    if (text != nullptr && std::strcmp(text, "Z_UP") == 0) {
        return UpAxis::Z;
    }
    if (text != nullptr && std::strcmp(text, "X_UP") == 0) {
        return UpAxis::X;
    }
    return UpAxis::Y;
}

std::unordered_map<std::string, Effect> ReadEffects(const XMLElement* root) {
    std::unordered_map<std::string, Effect> effects;
    ForEachChild(Child(root, "library_effects"), "effect", [&](const XMLElement* element) {
        if (element->Attribute("id") == nullptr) {
            return;
        }
        Effect effect;
        const XMLElement* technique = Child(Child(element, "profile_COMMON"), "technique");
        const XMLElement* shading = nullptr;
        for (const char* model : {"phong", "lambert", "blinn"}) {
            if (shading == nullptr) {
                shading = Child(technique, model);
            }
        }
        const std::vector<float> color = FloatList(Child(Child(shading, "diffuse"), "color"));
        // Only the components written replace the default: three values leave alpha at 1, and a
        // missing color element keeps kDefaultColor whole. Values past the fourth are ignored.
        for (size_t c = 0; c < std::min<size_t>(color.size(), 4); ++c) {
            effect.color[c] = color[c];
        }
        const std::vector<float> shininess = FloatList(Child(Child(shading, "shininess"), "float"));
        if (!shininess.empty()) {
            effect.shininess = shininess[0];
            effect.hasShininess = true;
        }
        effects[Attribute(element, "id")] = effect;
    });
    return effects;
}

std::unordered_map<std::string, std::string> ReadMaterials(const XMLElement* root) {
    std::unordered_map<std::string, std::string> materials;
    ForEachChild(Child(root, "library_materials"), "material", [&](const XMLElement* element) {
        const XMLElement* instance = Child(element, "instance_effect");
        if (element->Attribute("id") != nullptr && instance != nullptr) {
            materials[Attribute(element, "id")] = Reference(instance, "url");
        }
    });
    return materials;
}

// Symbol to material id, from every "instance_material" at any depth.
void ReadBindings(const XMLElement* parent, std::unordered_map<std::string, std::string>& bindings) {
    for (const XMLElement* child = parent != nullptr ? parent->FirstChildElement() : nullptr; child != nullptr;
         child = child->NextSiblingElement()) {
        if (std::strcmp(child->Name(), "instance_material") == 0 && child->Attribute("symbol") != nullptr &&
            child->Attribute("target") != nullptr) {
            bindings[Attribute(child, "symbol")] = Reference(child, "target");
        }
        ReadBindings(child, bindings);
    }
}

// The result applies b first and then a, because points stand as columns on the right. The product
// is built in its own array, so a caller may assign it back to one of the arguments.
Matrix Multiply(const Matrix& a, const Matrix& b) {
    Matrix m{};
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            m[row * 4 + column] = a[row * 4] * b[column] + a[row * 4 + 1] * b[4 + column] +
                                  a[row * 4 + 2] * b[8 + column] + a[row * 4 + 3] * b[12 + column];
        }
    }
    return m;
}

// The matrix of a transform element; the identity for too few values or another element.
Matrix LocalMatrix(const XMLElement* element) {
    const std::string_view name = element->Name();
    const std::vector<float> v = FloatList(element);
    Matrix m = kIdentity;
    if (name == "matrix" && v.size() >= 16) {
        std::copy_n(v.begin(), 16, m.begin());
    } else if (name == "translate" && v.size() >= 3) {
        m[3] = v[0];
        m[7] = v[1];
        m[11] = v[2];
    } else if (name == "scale" && v.size() >= 3) {
        m[0] = v[0];
        m[5] = v[1];
        m[10] = v[2];
    } else if (name == "rotate" && v.size() >= 4) {
        // The fourth value is an angle in degrees. The axis is brought to unit length below, as
        // the rotation formula requires. 90 degrees about (0, 0, 1) gives c = 0, s = 1 and t = 1,
        // so the first two rows start 0 -1 0 and 1 0 0, and (1, 0, 0) maps to (0, 1, 0).
        const float angle = v[3] * 0.017453292f;
        const float s = std::sin(angle);
        const float c = std::cos(angle);
        float x = v[0];
        float y = v[1];
        float z = v[2];
        const float squared = x * x + y * y + z * z;
        if (squared > 0.0f) {
            const float length = std::sqrt(squared);
            x /= length;
            y /= length;
            z /= length;
        }
        const float t = 1.0f - c;
        m = {c + x * x * t,     x * y * t - z * s, x * z * t + y * s, 0,
             y * x * t + z * s, c + y * y * t,     y * z * t - x * s, 0,
             z * x * t - y * s, z * y * t + x * s, c + z * z * t,     0,
             0,                 0,                 0,                 1};
    }
    return m;
}

using Instances = std::unordered_map<std::string, std::vector<Matrix>>;

// Adds one world matrix to instances for each geometry placed in this node or below it, so a
// geometry used by two nodes gets two entries. node must not be null.
void WalkNode(const XMLElement* node, const Matrix& parent, Instances& instances) {
    Matrix world = parent;
    for (const XMLElement* child = node->FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        const std::string_view name = child->Name();
        if (name == "matrix" || name == "translate" || name == "rotate" || name == "scale") {
            // Each transform multiplies on the right, so the one written last acts on a point
            // first: translate 1 0 0 followed by scale 2 2 2 takes (1, 0, 0) to (2, 0, 0) and then
            // to (3, 0, 0). This loop must finish before the instances and child nodes are
            // handled, as both use the complete world matrix.
            world = Multiply(world, LocalMatrix(child));
        }
    }
    ForEachChild(node, "instance_geometry", [&](const XMLElement* instance) {
        if (instance->Attribute("url") != nullptr) {
            instances[Reference(instance, "url")].push_back(world);
        }
    });
    ForEachChild(node, "node", [&](const XMLElement* child) { WalkNode(child, world, instances); });
}

// One primitive element ("triangles", "polylist" or "polygons") and what it reads.
struct PrimitiveInputs {
    // Both pointers refer into GeometryContext::sources, which must outlive them. Null normals
    // mean that the section gets none.
    const Source* positions = nullptr;
    const Source* normals = nullptr;
    int64_t stride = 0;
    int64_t vertexOffset = 0;
    int64_t normalOffset = 0;
};

// Appends the vertices of triangles to one section.
class SectionBuilder {
public:
    // Keeps references to inputs and section, so both must outlive the builder. With a null
    // transform the coordinates are only turned to Y up.
    SectionBuilder(const PrimitiveInputs& inputs, const Matrix* transform, UpAxis upAxis, MeshSection& section)
        : _inputs(inputs), _transform(transform), _upAxis(upAxis), _section(section) {}

    // Corners are numbered within list (each taking stride values); a triangle with a corner
    // outside the list, or a position outside its source, is dropped.
    void AddTriangle(const std::vector<int32_t>& list, int64_t c0, int64_t c1, int64_t c2) {
        std::array<float, 3> positions[3];
        std::array<float, 3> normals[3];
        const int64_t corners[3] = {c0, c1, c2};
        // All three corners are resolved before anything is appended, so a triangle that fails on
        // its last corner leaves no stray vertices behind. A normal that cannot be found does not
        // fail the triangle, which keeps normals and positions equal in number.
        for (int k = 0; k < 3; ++k) {
            if (!Position(list, corners[k], positions[k])) {
                _dropped = true;
                return;
            }
            normals[k] = Normal(list, corners[k]);
        }
        for (int k = 0; k < 3; ++k) {
            _section.positions.insert(_section.positions.end(), positions[k].begin(), positions[k].end());
            if (_inputs.normals != nullptr) {
                _section.normals.insert(_section.normals.end(), normals[k].begin(), normals[k].end());
            }
            _section.indices.push_back(static_cast<int>(_section.indices.size()));
        }
    }

    void MarkDropped() { _dropped = true; }
    bool Dropped() const { return _dropped; }

private:
    // The three values at list position corner x stride + offset, read from source; false when
    // either lies outside its list.
    static bool Lookup(const std::vector<int32_t>& list, int64_t corner, int64_t stride, int64_t offset,
                       const Source& source, std::array<float, 3>& out) {
        // With stride 2 and offset 1, corner 3 reads list[7]. If that holds 4 and the source
        // stride is 3, values 12 to 14 are copied, which needs at least 15 values. On failure out
        // keeps what it held, and Normal relies on that for its zero result.
        const int64_t at = corner * stride + offset;
        if (at < 0 || at >= int64_t(list.size())) {
            return false;
        }
        const int64_t v = int64_t(list[size_t(at)]) * source.stride;
        if (v < 0 || v + 2 >= int64_t(source.values.size())) {
            return false;
        }
        std::copy_n(source.values.begin() + v, 3, out.begin());
        return true;
    }

    // Both turns are pure rotations, so triangle winding is kept: from Z up (1, 2, 3) becomes (1,
    // 3, -2), and from X up it becomes (-2, 1, 3).
    std::array<float, 3> ToYUp(const std::array<float, 3>& v) const {
        switch (_upAxis) {
        case UpAxis::Z:
            return {v[0], v[2], -v[1]};
        case UpAxis::X:
            return {-v[1], v[0], v[2]};
        case UpAxis::Y:
            break;
        }
        return v;
    }

    bool Position(const std::vector<int32_t>& list, int64_t corner, std::array<float, 3>& p) const {
        if (!Lookup(list, corner, _inputs.stride, _inputs.vertexOffset, *_inputs.positions, p)) {
            return false;
        }
        if (_transform != nullptr) {
            const Matrix& m = *_transform;
            const std::array<float, 3> q = p;
            for (int row = 0; row < 3; ++row) {
                p[size_t(row)] = m[row * 4] * q[0] + m[row * 4 + 1] * q[1] + m[row * 4 + 2] * q[2] + m[row * 4 + 3];
            }
        }
        // This comes after the transform because the node matrices are written in the document's
        // own axes. The other way round, a translation along Z in a Z_UP document would not become
        // height.
        p = ToYUp(p);
        return true;
    }

    // A normal outside its list or source is (0, 0, 0).
    std::array<float, 3> Normal(const std::vector<int32_t>& list, int64_t corner) const {
        std::array<float, 3> n{0.0f, 0.0f, 0.0f};
        if (_inputs.normals == nullptr || !Lookup(list, corner, _inputs.stride, _inputs.normalOffset, *_inputs.normals, n)) {
            return n;
        }
        if (_transform != nullptr) {
            const Matrix& m = *_transform;
            const std::array<float, 3> q = n;
            for (int row = 0; row < 3; ++row) {
                // The translation in m[3], m[7] and m[11] is left out, since a normal is a
                // direction. The matrix may change its length, so it is brought back to 1 below; a
                // zero normal stays zero instead of being divided by 0.
                n[size_t(row)] = m[row * 4] * q[0] + m[row * 4 + 1] * q[1] + m[row * 4 + 2] * q[2];
            }
            const float squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
            if (squared > 0.0f) {
                const float length = std::sqrt(squared);
                n = {n[0] / length, n[1] / length, n[2] / length};
            }
        }
        return ToYUp(n);
    }

    const PrimitiveInputs& _inputs;
    const Matrix* _transform;
    UpAxis _upAxis;
    MeshSection& _section;
    bool _dropped = false;
};

// Everything the passes over one geometry share.
struct GeometryContext {
    std::unordered_map<std::string, Source> sources;
    std::unordered_map<std::string, std::string> vertices; // vertices id to position source id
};

struct Materials {
    std::unordered_map<std::string, Effect> effects;
    std::unordered_map<std::string, std::string> materials;
    std::unordered_map<std::string, std::string> bindings;

    // Follows symbol, material id and effect id in turn. A step with no entry hands its key on
    // unchanged, so an unbound symbol is tried as a material id and then as an effect id. Null
    // means that the chain ends at no known effect; otherwise the pointer refers into effects and
    // is valid only while that entry exists.
    const Effect* EffectOf(const XMLElement* primitive) const {
        const char* symbol = primitive->Attribute("material");
        if (symbol == nullptr) {
            return nullptr;
        }
        const auto binding = bindings.find(symbol);
        const std::string materialId = binding != bindings.end() ? binding->second : std::string(symbol);
        const auto material = materials.find(materialId);
        const std::string& effectId = material != materials.end() ? material->second : materialId;
        const auto effect = effects.find(effectId);
        return effect != effects.end() ? &effect->second : nullptr;
    }
};

const Source* FindSource(const GeometryContext& geometry, const std::string& id) {
    const auto it = geometry.sources.find(id);
    return it != geometry.sources.end() ? &it->second : nullptr;
}

// The inputs of a primitive element; false when it reads no known position source.
bool ReadInputs(const XMLElement* primitive, const GeometryContext& geometry, PrimitiveInputs& inputs) {
    int64_t largestOffset = -1;
    bool hasInput = false;
    std::string positionSource;
    std::string normalSource;
    bool hasNormalInput = false;
    ForEachChild(primitive, "input", [&](const XMLElement* input) {
        const std::string semantic = Attribute(input, "semantic");
        const int64_t offset = input->Int64Attribute("offset", 0);
        // Every input counts, even one that is not used here, because each takes a place in the
        // index list: VERTEX, NORMAL and TEXCOORD at offsets 0, 1 and 2 give a stride of 3.
        largestOffset = hasInput ? std::max(largestOffset, offset) : offset;
        hasInput = true;
        if (semantic == "VERTEX") {
            const std::string source = Reference(input, "source");
            const auto vertices = geometry.vertices.find(source);
            // VERTEX normally names a vertices element, which leads on to the position source; an
            // id unknown there is taken as the id of the source itself.
            positionSource = vertices != geometry.vertices.end() ? vertices->second : source;
            inputs.vertexOffset = offset;
        } else if (semantic == "NORMAL") {
            normalSource = Reference(input, "source");
            inputs.normalOffset = offset;
            hasNormalInput = true;
        }
    });
    // Offsets far beyond any index list only make every corner fall outside it.
    if (!hasInput || largestOffset < 0 || largestOffset >= INT32_MAX) {
        return false;
    }
    inputs.stride = largestOffset + 1;
    inputs.positions = FindSource(geometry, positionSource);
    // An unknown normal source or a negative normal offset is no error: the primitive is read
    // without normals. Only missing positions make it fail.
    inputs.normals = hasNormalInput && inputs.normalOffset >= 0 ? FindSource(geometry, normalSource) : nullptr;
    return inputs.positions != nullptr;
}

// The fan of a polygon of n corners starting at corner first, in a list holding corners below end.
void AddFan(SectionBuilder& builder, const std::vector<int32_t>& list, int64_t first, int64_t n, int64_t end) {
    if (n < 3) {
        return;
    }
    // Every triangle of the fan uses its first corner.
    if (first < 0 || first >= end) {
        builder.MarkDropped();
        return;
    }
    // Five corners from 0 give (0, 1, 2), (0, 2, 3) and (0, 3, 4). Once one triangle passes the
    // end, all later ones would too, so the loop stops there and a huge count in the text cannot
    // keep it running.
    for (int64_t k = 1; k + 1 < n; ++k) {
        if (first + k + 1 >= end) {
            builder.MarkDropped();
            return;
        }
        builder.AddTriangle(list, first, first + k, first + k + 1);
    }
}

// One section from one primitive element in one pass; false when the element gives nothing.
bool ReadPrimitive(const XMLElement* primitive, const GeometryContext& geometry, const Materials& materials,
                   const Matrix* transform, UpAxis upAxis, MeshSection& section, bool& dropped) {
    PrimitiveInputs inputs;
    if (!ReadInputs(primitive, geometry, inputs)) {
        return false;
    }
    section.hasNormals = inputs.normals != nullptr;
    const Effect* effect = materials.EffectOf(primitive);
    section.baseColor = effect != nullptr ? effect->color : kDefaultColor;
    section.hasMaterial = effect != nullptr;
    section.metallic = 0.0f;
    // Shininess 30 gives sqrt(2 / 32) = 0.25, and 0 gives 1. Values between -2 and 0 would exceed
    // 1, such as 1.41 for -1, hence the cap below.
    section.roughness = effect != nullptr && effect->hasShininess ? std::sqrt(2.0f / (effect->shininess + 2.0f))
                                                                  : kRoughnessWithoutShininess;
    if (section.roughness > 1.0f) {
        section.roughness = 1.0f;
    }

    SectionBuilder builder(inputs, transform, upAxis, section);
    const std::string_view kind = primitive->Name();
    // Corners of a list: whole strides, plus one more when a partial stride still holds the
    // vertex offset (corners beyond it lie outside the list).
    const auto cornersIn = [&](const std::vector<int32_t>& list) { return int64_t(list.size()) / inputs.stride + 1; };
    if (kind == "triangles") {
        const XMLElement* p = Child(primitive, "p");
        if (p == nullptr) {
            return false;
        }
        const std::vector<int32_t> list = IntList(p);
        const int64_t corners = int64_t(list.size()) / inputs.stride;
        // The bound admits whole triangles only: 10 values at stride 2 are 5 corners, which give
        // one triangle.
        for (int64_t c = 0; c + 2 < corners; c += 3) {
            builder.AddTriangle(list, c, c + 1, c + 2);
        }
    } else if (kind == "polylist") {
        const XMLElement* vcount = Child(primitive, "vcount");
        const XMLElement* p = Child(primitive, "p");
        if (vcount == nullptr || p == nullptr) {
            return false;
        }
        const std::vector<int32_t> list = IntList(p);
        int64_t first = 0;
        for (const int32_t n : IntList(vcount)) {
            AddFan(builder, list, first, n, cornersIn(list));
            // Moves on even when the polygon gave no triangles, so that the next one starts at its
            // own corners: counts 4 and 3 start at 0 and 4.
            first += n;
        }
    } else {
        ForEachChild(primitive, "p", [&](const XMLElement* p) {
            const std::vector<int32_t> list = IntList(p);
            AddFan(builder, list, 0, int64_t(list.size()) / inputs.stride, cornersIn(list));
        });
    }
    // The flag is added to what earlier elements set, and before the result is decided, so an
    // element whose triangles were all dropped gives no section but still leads to the warning.
    dropped |= builder.Dropped();
    return !section.positions.empty() && !section.indices.empty();
}

// geometryElement must have a mesh child, which the caller tests for, because pass walks it
// without a null check. Sources and vertices are collected completely before a primitive is read,
// so their order within the mesh does not matter.
void ReadGeometry(const XMLElement* geometryElement, const Instances& instances, const Materials& materials,
                  UpAxis upAxis, std::vector<MeshSection>& sections, bool& dropped) {
    const XMLElement* mesh = Child(geometryElement, "mesh");
    GeometryContext geometry;
    ForEachChild(mesh, "source", [&](const XMLElement* element) {
        if (element->Attribute("id") == nullptr) {
            return;
        }
        Source& source = geometry.sources[Attribute(element, "id")];
        source.values = FloatList(Child(element, "float_array"));
        const XMLElement* accessor = Child(Child(element, "technique_common"), "accessor");
        source.stride = accessor != nullptr ? accessor->Int64Attribute("stride", 3) : 3;
    });
    ForEachChild(mesh, "vertices", [&](const XMLElement* element) {
        if (element->Attribute("id") == nullptr) {
            return;
        }
        ForEachChild(element, "input", [&](const XMLElement* input) {
            if (Attribute(input, "semantic") == "POSITION") {
                geometry.vertices[Attribute(element, "id")] = Reference(input, "source");
            }
        });
    });

    const auto pass = [&](const Matrix* transform) {
        for (const XMLElement* child = mesh->FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
            const std::string_view kind = child->Name();
            if (kind != "triangles" && kind != "polylist" && kind != "polygons") {
                continue;
            }
            MeshSection section;
            if (ReadPrimitive(child, geometry, materials, transform, upAxis, section, dropped)) {
                sections.push_back(std::move(section));
            }
        }
    };
    const auto found = geometryElement->Attribute("id") != nullptr
                           ? instances.find(Attribute(geometryElement, "id"))
                           : instances.end();
    // A geometry that no node places is still read once, without a transform; one placed twice
    // goes through pass twice and can give two sets of sections.
    if (found == instances.end()) {
        pass(nullptr);
        return;
    }
    for (const Matrix& transform : found->second) {
        pass(&transform);
    }
}

} // namespace

std::vector<MeshSection> ReadColladaFromFile(const char* path) {
    std::string failure;
    return ReadColladaFromFileReportingFailure(path, failure);
}

// failure is filled only for a non-finite coordinate. A file that cannot be read or parsed is
// logged and gives an empty list with failure left empty; a null path gives the same without a log
// line.
std::vector<MeshSection> ReadColladaFromFileReportingFailure(const char* path, std::string& failure) {
    failure.clear();
    if (path == nullptr) {
        return {};
    }
    std::vector<uint8_t> bytes;
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (detail::ReadFileBytes(path, bytes) != detail::FileBytesStatus::Ok ||
        document.Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size()) != tinyxml2::XML_SUCCESS) {
        TARVO_LOG_WARNING("ReadColladaFromFile: failed to read '%s'.", path);
        return {};
    }
    const XMLElement* root = document.RootElement();
    if (root == nullptr) {
        return {};
    }
    const UpAxis upAxis = ReadUpAxis(root);
    Materials materials;
    materials.effects = ReadEffects(root);
    materials.materials = ReadMaterials(root);
    const XMLElement* visualScenes = Child(root, "library_visual_scenes");
    ReadBindings(visualScenes, materials.bindings);
    Instances instances;
    ForEachChild(visualScenes, "visual_scene", [&](const XMLElement* scene) {
        ForEachChild(scene, "node", [&](const XMLElement* node) { WalkNode(node, kIdentity, instances); });
    });

    std::vector<MeshSection> sections;
    bool dropped = false;
    ForEachChild(Child(root, "library_geometries"), "geometry", [&](const XMLElement* geometry) {
        if (Child(geometry, "mesh") != nullptr) {
            ReadGeometry(geometry, instances, materials, upAxis, sections, dropped);
        }
    });
    // strtof accepts "nan" and "inf" and overflows to infinity, so such coordinates can come
    // straight from the text. When the check fails the whole result is given up, not just one
    // section.
    if (!AllPositionsFinite(sections)) {
        constexpr const char* kNonFinite = "COLLADA mesh contains a non-finite coordinate.";
        TARVO_LOG_WARNING("ReadColladaFromFile: failed to read '%s': %s", path, kNonFinite);
        failure = kNonFinite;
        return {};
    }
    if (dropped) {
        TARVO_LOG_WARNING("ReadColladaFromFile: '%s' has triangles whose indices lie outside their lists or sources; "
                          "they were dropped.",
                          path);
    }
    return sections;
}

} // namespace tarvo_renderer
