/*
 * Gathers debug shapes in CPU arrays and shows them through three Filament renderables: coloured
 * lines, lit solid triangles, and lit overlay triangles that ignore depth. The draw methods only
 * append vertices and indices to a layer and mark it dirty; Commit then uploads each dirty layer
 * whole through UpdateLayer. Shapes pile up over successive commits until Clear empties the arrays
 * and the renderables together. Indices count from the start of a layer's arrays, so each shape
 * notes the current vertex count before it adds its own vertices.
 */
#include "tarvo_renderer/debug/debug_draw.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <filament/Engine.h>
#include <filament/IndexBuffer.h>
#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderableManager.h>
#include <filament/VertexBuffer.h>
#include <utils/EntityManager.h>

#include "../mesh/geometry_upload.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_renderer/materials.h"

namespace tarvo_renderer {

namespace {

using float3 = filament::math::float3;
using float4 = filament::math::float4;

// Single-precision constants, so angles step exactly as index x 2 pi / count in float.
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
// Starting sizes of the GPU buffers, not limits: UpdateLayer replaces a buffer that has become too
// small.
constexpr uint32_t kInitialGpuVertices = 65536;
constexpr uint32_t kInitialGpuIndices = 65536;

// The angle of step index when full is split into count steps; step 3 of 12 over a full turn is
// about 1.5708, a quarter turn. The division is in float, so count must not be zero where the
// result is used.
float Angle(int index, float full, int count) { return static_cast<float>(index) * full / static_cast<float>(count); }

} // namespace

std::unique_ptr<DebugDraw> DebugDraw::Create(filament::Engine* engine) { return std::make_unique<DebugDraw>(engine); }

// Every layer gets its buffers and a renderable that draws zero indices, so nothing shows before
// the first update. The entities are created here but not added to a scene.
DebugDraw::DebugDraw(filament::Engine* engine) : _engine(engine) {
    using Primitive = filament::RenderableManager::PrimitiveType;
    _lineMaterial = TARVO_RENDERER_BUILD_MATERIAL(*engine, UNLITVERTEXCOLOR);
    _solidMaterial = TARVO_RENDERER_BUILD_MATERIAL(*engine, LITVERTEXCOLOR);
    // Depth state belongs to the material instance, so the overlay needs its own; changing the
    // default instance would switch off depth for the solid layer too.
    _overlayInstance = _solidMaterial->createInstance();
    _overlayInstance->setDepthWrite(false);
    _overlayInstance->setDepthCulling(false);
    // The lit flags must be set before the loop below, which reads them to reserve normals and to
    // choose the vertex buffer layout.
    _solid.lit = true;
    _overlay.lit = true;

    // Parallel to the layers array: entry i is the material of layer i, and entry 0 must stay the
    // line layer because the loop picks LINES for it.
    const filament::MaterialInstance* instances[3] = {_lineMaterial->getDefaultInstance(),
                                                      _solidMaterial->getDefaultInstance(), _overlayInstance};
    Layer* layers[3] = {&_lines, &_solid, &_overlay};
    for (int i = 0; i < 3; ++i) {
        Layer& layer = *layers[i];
        layer.positions.reserve(4096);
        layer.colors.reserve(4096);
        if (layer.lit) {
            layer.normals.reserve(4096);
        }
        layer.indices.reserve(8192);
        layer.vertexBuffer = CreateVertexBuffer(layer, kInitialGpuVertices);
        layer.vertexCapacity = kInitialGpuVertices;
        layer.indexBuffer = filament::IndexBuffer::Builder()
                                .indexCount(kInitialGpuIndices)
                                .bufferType(filament::IndexBuffer::IndexType::UINT)
                                .build(*engine);
        layer.indexCapacity = kInitialGpuIndices;
        layer.entity = utils::EntityManager::get().create();
        // The index count of 0 keeps the renderable empty until UpdateLayer gives it a range.
        // Culling is off, so the layer is submitted wherever its shapes lie.
        filament::RenderableManager::Builder(1)
            .boundingBox({float3(-1.0e6f), float3(1.0e6f)})
            .material(0, instances[i])
            .geometry(0, i == 0 ? Primitive::LINES : Primitive::TRIANGLES, layer.vertexBuffer, layer.indexBuffer, 0, 0)
            .culling(false)
            .castShadows(false)
            .receiveShadows(false)
            .build(*engine, layer.entity);
    }
}

// Renderables go first because they refer to the material instances and buffers, and the overlay
// instance goes before the material it was made from. The default instances belong to their
// materials and are not destroyed separately.
DebugDraw::~DebugDraw() {
    for (Layer* layer : {&_lines, &_solid, &_overlay}) {
        _engine->destroy(layer->entity);
        // The engine call above removes only the entity's Filament components; the entity id
        // itself is given back here.
        utils::EntityManager::get().destroy(layer->entity);
    }
    _engine->destroy(_overlayInstance);
    _engine->destroy(_lineMaterial);
    _engine->destroy(_solidMaterial);
    for (Layer* layer : {&_lines, &_solid, &_overlay}) {
        _engine->destroy(layer->vertexBuffer);
        _engine->destroy(layer->indexBuffer);
    }
}

// The buffer slots here must match those UpdateLayer fills: positions in 0, then colours in 1 for
// lines, or tangent frames in 1 and colours in 2 for lit layers.
filament::VertexBuffer* DebugDraw::CreateVertexBuffer(const Layer& layer, uint32_t vertexCount) const {
    using Attribute = filament::VertexAttribute;
    using Type = filament::VertexBuffer::AttributeType;
    filament::VertexBuffer::Builder builder;
    builder.vertexCount(vertexCount).attribute(Attribute::POSITION, 0, Type::FLOAT3);
    if (layer.lit) {
        // Filament takes normals as tangent-frame quaternions. They are stored as four shorts, and
        // the normalized flag maps these back to the range -1 to 1.
        builder.bufferCount(3)
            .attribute(Attribute::TANGENTS, 1, Type::SHORT4)
            .normalized(Attribute::TANGENTS)
            .attribute(Attribute::COLOR, 2, Type::FLOAT4);
    } else {
        builder.bufferCount(2).attribute(Attribute::COLOR, 1, Type::FLOAT4);
    }
    return builder.build(*_engine);
}

// Finds two unit vectors perpendicular to direction and to each other, with first x second = n, so
// angles from first towards second run counter-clockwise seen from the tip. The triangle winding
// of cylinder and cone relies on this. Direction may have any length but zero. For (0, 0, 2) the
// result is first (0, -1, 0) and second (1, 0, 0).
void DebugDraw::BuildOrthonormalBasis(const float3& direction, float3& first, float3& second) {
    const float3 n = normalize(direction);
    // The helper must not be nearly parallel to n, or the cross product would shrink to almost
    // nothing; close to the z axis the x axis takes over.
    const float3 helper = std::fabs(n.z) < 0.99f ? float3(0.0f, 0.0f, 1.0f) : float3(1.0f, 0.0f, 0.0f);
    first = normalize(cross(helper, n));
    second = cross(n, first);
}

// Acts on the instance the line renderable uses, so it affects all lines at once, including those
// already uploaded, and needs no Commit.
void DebugDraw::EnableLineDepthTest(bool enable) {
    filament::MaterialInstance* instance = _lineMaterial->getDefaultInstance();
    instance->setDepthCulling(enable);
    instance->setDepthWrite(enable);
}

// Each line owns its two vertices, even where lines meet, so every call adds two entries to each
// of the three arrays.
void DebugDraw::DrawLine(const float3& from, const float3& to, const float4& color) {
    const uint32_t base = static_cast<uint32_t>(_lines.positions.size());
    _lines.positions.push_back(from);
    _lines.positions.push_back(to);
    _lines.colors.push_back(color);
    _lines.colors.push_back(color);
    _lines.indices.push_back(base);
    _lines.indices.push_back(base + 1);
    _lines.dirty = true;
}

// Draws three circles about the centre, in the xy, xz and yz planes. Zero or negative segments
// draw nothing.
void DebugDraw::DrawSphere(const float3& c, float r, const float4& color, int segments) {
    if (segments > 0) {
        // Three circles with two line ends per segment make six entries; 16 segments need 96 in
        // each array. The check above keeps a negative count from turning into a huge size.
        const size_t more = 6 * static_cast<size_t>(segments);
        _lines.positions.reserve(_lines.positions.size() + more);
        _lines.colors.reserve(_lines.colors.size() + more);
        _lines.indices.reserve(_lines.indices.size() + more);
    }
    for (int i = 0; i < segments; ++i) {
        const float a = Angle(i, kTwoPi, segments);
        const float b = Angle(i + 1, kTwoPi, segments);
        const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
        DrawLine(c + float3(r * ca, r * sa, 0.0f), c + float3(r * cb, r * sb, 0.0f), color);
        DrawLine(c + float3(r * ca, 0.0f, r * sa), c + float3(r * cb, 0.0f, r * sb), color);
        DrawLine(c + float3(0.0f, r * ca, r * sa), c + float3(0.0f, r * cb, r * sb), color);
    }
}

// Twelve edges with two vertices each give the 24 entries reserved in each array.
void DebugDraw::DrawBox(const filament::Box& box, const float4& color) {
    _lines.positions.reserve(_lines.positions.size() + 24);
    _lines.colors.reserve(_lines.colors.size() + 24);
    _lines.indices.reserve(_lines.indices.size() + 24);
    const float3 lo = box.center - box.halfExtent;
    const float3 hi = box.center + box.halfExtent;
    // Both corner lists run round the box in the same order, so bottom[i] lies under top[i] and (i
    // + 1) % 4 closes each loop from corner 3 back to 0.
    const float3 bottom[4] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z}};
    const float3 top[4] = {{lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
    for (int i = 0; i < 4; ++i) {
        DrawLine(bottom[i], bottom[(i + 1) % 4], color);
    }
    for (int i = 0; i < 4; ++i) {
        DrawLine(top[i], top[(i + 1) % 4], color);
    }
    for (int i = 0; i < 4; ++i) {
        DrawLine(bottom[i], top[i], color);
    }
}

// Positions, normals and colours must stay equally long, as one index addresses all three. Only
// lit layers use this; lines have no normals.
void DebugDraw::AddSolidVertex(Layer& layer, const float3& position, const float3& normal, const float4& color) {
    layer.positions.push_back(position);
    layer.normals.push_back(normal);
    layer.colors.push_back(color);
}

// a, b and c are relative to base, the layer's vertex count before the shape was added.
void DebugDraw::AddTriangle(Layer& layer, uint32_t base, uint32_t a, uint32_t b, uint32_t c) {
    layer.indices.push_back(base + a);
    layer.indices.push_back(base + b);
    layer.indices.push_back(base + c);
}

// Expects segments + 1 pairs of vertices from base on, and joins each pair to the next with two
// triangles. Segment 1 has b = 2 and gives (2, 4, 3) and (3, 4, 5).
void DebugDraw::AddQuadStrip(Layer& layer, uint32_t base, int segments) {
    for (int k = 0; k < segments; ++k) {
        const uint32_t b = 2 * static_cast<uint32_t>(k);
        AddTriangle(layer, base, b, b + 2, b + 1);
        AddTriangle(layer, base, b + 1, b + 2, b + 3);
    }
}

// The axis gives both direction and height. Caps have their own vertices because their normals
// differ from the side's. With 16 segments and caps this adds 34 + 36 = 70 vertices and 64
// triangles.
void DebugDraw::DrawSolidCylinder(const float3& base, const float3& axis, float radius, const float4& color,
                                  int segments, bool caps, bool overlay) {
    Layer& layer = SolidLayer(overlay);
    const float3 top = base + axis;
    const float3 n = normalize(axis);
    float3 first, second;
    BuildOrthonormalBasis(axis, first, second);
    auto radial = [&](int i) {
        const float theta = Angle(i, kTwoPi, segments);
        return first * std::cos(theta) + second * std::sin(theta);
    };
    const uint32_t side = static_cast<uint32_t>(layer.positions.size());
    // One step more than segments: the last pair repeats the first at a full turn, so the strip
    // needs no wrap-around index.
    for (int i = 0; i <= segments; ++i) {
        const float3 d = radial(i);
        AddSolidVertex(layer, base + radius * d, d, color);
        AddSolidVertex(layer, top + radius * d, d, color);
    }
    AddQuadStrip(layer, side, segments);
    if (caps) {
        for (const bool isTop : {false, true}) {
            const float3 centre = isTop ? top : base;
            const float3 normal = isTop ? n : -n;
            const uint32_t cap = static_cast<uint32_t>(layer.positions.size());
            AddSolidVertex(layer, centre, normal, color);
            for (int i = 0; i <= segments; ++i) {
                AddSolidVertex(layer, centre + radius * radial(i), normal, color);
            }
            for (int k = 0; k < segments; ++k) {
                const uint32_t ring = 1 + static_cast<uint32_t>(k);
                if (isTop) {
                    AddTriangle(layer, cap, 0, ring, ring + 1);
                } else {
                    // The bottom cap is seen from the other side, so its ring vertices are taken
                    // in reverse to keep the front face outwards.
                    AddTriangle(layer, cap, 0, ring + 1, ring);
                }
            }
        }
    }
    layer.dirty = true;
}

void DebugDraw::DrawSolidCone(const float3& base, const float3& axis, float radius, const float4& color, int segments,
                              bool cap, bool overlay) {
    Layer& layer = SolidLayer(overlay);
    const float3 tip = base + axis;
    const float3 n = normalize(axis);
    // Half the opening angle at the tip, used to tilt the normals so they stand square on the
    // slope. With radius 3 and axis length 4, cosA is 0.8 and sinA 0.6; the normal 0.8 d + 0.6 n
    // is then perpendicular to the slope -3 d + 4 n.
    const float halfAngle = std::atan2(radius, length(axis));
    const float cosA = std::cos(halfAngle), sinA = std::sin(halfAngle);
    float3 first, second;
    BuildOrthonormalBasis(axis, first, second);
    auto radial = [&](int i) {
        const float theta = Angle(i, kTwoPi, segments);
        return first * std::cos(theta) + second * std::sin(theta);
    };
    for (int k = 0; k < segments; ++k) {
        const float3 d0 = radial(k);
        const float3 d1 = radial(k + 1);
        const uint32_t face = static_cast<uint32_t>(layer.positions.size());
        // The tip is repeated per segment so that each face has its own tip normal.
        AddSolidVertex(layer, tip, cosA * normalize((d0 + d1) * 0.5f) + sinA * n, color);
        // Rim normals follow the rim vertex's own angle, so neighbouring faces agree there and the
        // shading runs smoothly round the cone.
        AddSolidVertex(layer, base + radius * d0, cosA * d0 + sinA * n, color);
        AddSolidVertex(layer, base + radius * d1, cosA * d1 + sinA * n, color);
        AddTriangle(layer, face, 0, 1, 2);
    }
    if (cap) {
        // The disc closes the base and faces away from the tip, hence the normal -n and the
        // reversed ring order.
        const uint32_t disc = static_cast<uint32_t>(layer.positions.size());
        AddSolidVertex(layer, base, -n, color);
        for (int i = 0; i <= segments; ++i) {
            AddSolidVertex(layer, base + radius * radial(i), -n, color);
        }
        for (int k = 0; k < segments; ++k) {
            const uint32_t ring = 1 + static_cast<uint32_t>(k);
            AddTriangle(layer, disc, 0, ring + 1, ring);
        }
    }
    layer.dirty = true;
}

// Builds a grid of rings + 1 rows by segments + 1 columns, with the poles on the y axis. The last
// column repeats the first to close the seam.
void DebugDraw::DrawSolidSphere(const float3& center, float radius, const float4& color, int rings, int segments,
                                bool overlay) {
    Layer& layer = SolidLayer(overlay);
    const uint32_t base = static_cast<uint32_t>(layer.positions.size());
    for (int i = 0; i <= rings; ++i) {
        // A sphere of no rings still gets its one ring of vertices, at the pole.
        const float phi = rings > 0 ? Angle(i, kPi, rings) : 0.0f;
        for (int j = 0; j <= segments; ++j) {
            const float theta = Angle(j, kTwoPi, segments);
            // On a unit sphere the position is also the normal, so one vector serves for both.
            const float3 normal(std::sin(phi) * std::cos(theta), std::cos(phi), std::sin(phi) * std::sin(theta));
            AddSolidVertex(layer, center + radius * normal, normal, color);
        }
    }
    if (rings != 0 && segments > 0) {
        const uint32_t columns = static_cast<uint32_t>(segments) + 1;
        for (int i = 0; i < rings; ++i) {
            for (int j = 0; j < segments; ++j) {
                // Rows lie columns apart. With 2 rings and 4 segments, cell i = 1, j = 2 has v = 7
                // and gives (7, 8, 12) and (8, 13, 12). In the cells at the poles one of the two
                // triangles has practically no area.
                const uint32_t v = static_cast<uint32_t>(i) * columns + static_cast<uint32_t>(j);
                AddTriangle(layer, base, v, v + 1, v + columns);
                AddTriangle(layer, base, v + 1, v + columns + 1, v + columns);
            }
        }
    }
    layer.dirty = true;
}

// Shared by both box methods: c is the centre and u, v, w reach from it to the face centres. They
// should form a right-handed set, since a mirrored one would turn the winding of all faces
// inwards.
void DebugDraw::DrawSolidBoxFaces(const float3& c, const float3& u, const float3& v, const float3& w,
                                  const float3 faceNormals[3], const float4& color, bool overlay) {
    Layer& layer = SolidLayer(overlay);
    // Corners 0 to 3 go round the -w side, and adding 4 gives the corner opposite on the +w side.
    const float3 corners[8] = {c - u - v - w, c + u - v - w, c + u + v - w, c - u + v - w,
                               c - u - v + w, c + u - v + w, c + u + v + w, c - u + v + w};
    struct Face {
        int corners[4];
        int axis;
        float sign;
    };
    // Each entry lists a face's corners counter-clockwise seen from outside, then the index of its
    // normal and the sign that turns it outwards.
    static const Face faces[6] = {{{0, 3, 2, 1}, 2, -1.0f}, {{5, 6, 7, 4}, 2, 1.0f}, {{4, 7, 3, 0}, 0, -1.0f},
                                  {{1, 2, 6, 5}, 0, 1.0f},  {{4, 0, 1, 5}, 1, -1.0f}, {{3, 7, 6, 2}, 1, 1.0f}};
    for (const Face& face : faces) {
        // Faces share no vertices, so each keeps one flat normal; a box takes 24 vertices and 36
        // indices.
        const uint32_t base = static_cast<uint32_t>(layer.positions.size());
        const float3 normal = face.sign * faceNormals[face.axis];
        for (const int corner : face.corners) {
            AddSolidVertex(layer, corners[corner], normal, color);
        }
        AddTriangle(layer, base, 0, 1, 2);
        AddTriangle(layer, base, 0, 2, 3);
    }
    layer.dirty = true;
}

void DebugDraw::DrawSolidAxisAlignedBox(const filament::Box& box, const float4& color, bool overlay) {
    const float3 e = box.halfExtent;
    // Fixed normals rather than normalized extents, so a box with a zero half extent, a flat
    // plate, still has valid ones.
    const float3 normals[3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    DrawSolidBoxFaces(box.center, float3(e.x, 0.0f, 0.0f), float3(0.0f, e.y, 0.0f), float3(0.0f, 0.0f, e.z), normals,
                      color, overlay);
}

void DebugDraw::DrawSolidOrientedBox(const float3& center, const float3& halfAxisX, const float3& halfAxisY,
                                     const float3& halfAxisZ, const float4& color, bool overlay) {
    // The half axes carry the box's size as well as its direction, so each must have a length
    // above zero to give a normal.
    const float3 normals[3] = {normalize(halfAxisX), normalize(halfAxisY), normalize(halfAxisZ)};
    DrawSolidBoxFaces(center, halfAxisX, halfAxisY, halfAxisZ, normals, color, overlay);
}

// Fills the part of a flat ring between the two radii, sweeping angle radians about normal from
// startDirection. A negative angle sweeps the other way, and an inner radius of 0 gives a pie
// slice.
void DebugDraw::DrawSolidArc(const float3& center, const float3& normal, const float3& startDirection, float angle,
                             float innerRadius, float outerRadius, const float4& color, int segments, bool overlay) {
    TARVO_ASSERT_MSG(segments > 0, "DrawSolidArc requires a positive segment count.");
    // Should execution continue past the assertion, this return prevents the division by zero
    // segments below.
    if (segments <= 0) {
        return;
    }
    Layer& layer = SolidLayer(overlay);
    const float3 n = normalize(normal);
    // Removes the part of startDirection along the normal, so it need not lie in the plane but
    // must not be parallel to the normal. With normal (0, 0, 1), the direction (3, 0, 4) becomes u
    // = (1, 0, 0) and s = (0, 1, 0).
    const float3 u = normalize(startDirection - n * dot(startDirection, n));
    const float3 s = cross(n, u);
    const uint32_t base = static_cast<uint32_t>(layer.positions.size());
    for (int i = 0; i <= segments; ++i) {
        // The fraction is formed first, so it is exactly 1 at the last step and the arc ends
        // exactly at angle.
        const float phi = angle * (static_cast<float>(i) / static_cast<float>(segments));
        const float3 d = u * std::cos(phi) + s * std::sin(phi);
        AddSolidVertex(layer, center + innerRadius * d, n, color);
        AddSolidVertex(layer, center + outerRadius * d, n, color);
    }
    AddQuadStrip(layer, base, segments);
    layer.dirty = true;
}

// The eye serves only to sort the overlay, and that happens when the overlay is uploaded: a new
// eye without new overlay shapes leaves the order as it was. Without an eye, triangles keep the
// order in which they were added.
void DebugDraw::Commit(const std::optional<float3>& eye) {
    _eye = eye;
    for (Layer* layer : {&_lines, &_solid, &_overlay}) {
        if (layer->dirty) {
            layer->dirty = false;
            UpdateLayer(*layer);
        }
    }
}

// Takes effect without a Commit, as UpdateLayer is called directly. Layers without vertices are
// skipped, and the GPU buffers are kept for later shapes.
void DebugDraw::Clear() {
    for (Layer* layer : {&_lines, &_solid, &_overlay}) {
        if (layer->positions.empty()) {
            continue;
        }
        layer->positions.clear();
        layer->normals.clear();
        layer->colors.clear();
        layer->indices.clear();
        layer->dirty = false;
        UpdateLayer(*layer);
    }
}

// Without a depth test, later triangles cover earlier ones, so the farthest must come first. Only
// the index triples are reordered, in place; the vertices stay where they are.
void DebugDraw::SortOverlayBackToFront(const float3& eye) {
    const size_t triangleCount = _overlay.indices.size() / 3;
    if (triangleCount < 2) {
        return;
    }
    std::vector<float> keys(triangleCount);
    for (size_t t = 0; t < triangleCount; ++t) {
        const float3 centroid = (_overlay.positions[_overlay.indices[3 * t]] +
                                 _overlay.positions[_overlay.indices[3 * t + 1]] +
                                 _overlay.positions[_overlay.indices[3 * t + 2]]) *
                                0.33333334f;
        const float3 d = centroid - eye;
        // The squared distance sorts the same way as the distance and saves the root.
        keys[t] = dot(d, d);
    }
    std::vector<uint32_t> order(triangleCount);
    std::iota(order.begin(), order.end(), 0u);
    // Sorts triangle numbers instead of the triples themselves: keys 4, 9, 1 give the order 1, 0,
    // 2. Triangles at equal distance may come out in either order.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] > keys[b]; });
    // The triples are gathered in a second array because writing them straight into the index list
    // would overwrite some not yet moved.
    std::vector<uint32_t> sorted(triangleCount * 3);
    for (size_t t = 0; t < triangleCount; ++t) {
        std::copy_n(&_overlay.indices[3 * order[t]], 3, &sorted[3 * t]);
    }
    std::copy(sorted.begin(), sorted.end(), _overlay.indices.begin());
}

// Uploads the whole layer, not just what was added, so a replaced buffer needs nothing copied from
// the old one.
void DebugDraw::UpdateLayer(Layer& layer) {
    using Primitive = filament::RenderableManager::PrimitiveType;
    const Primitive type = layer.lit ? Primitive::TRIANGLES : Primitive::LINES;
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    const auto instance = renderables.getInstance(layer.entity);
    if (layer.indices.empty()) {
        // A range of zero indices hides the layer; the old bytes stay in the buffers but are not
        // drawn.
        renderables.setGeometryAt(instance, 0, type, layer.vertexBuffer, layer.indexBuffer, 0, 0);
        return;
    }
    // Must come before the index upload below, since sorting changes the index array.
    if (&layer == &_overlay && _eye.has_value()) {
        SortOverlayBackToFront(*_eye);
    }
    const uint32_t vertexCount = static_cast<uint32_t>(layer.positions.size());
    const uint32_t indexCount = static_cast<uint32_t>(layer.indices.size());
    // Growing to twice the need keeps steady additions from replacing the buffer at every commit:
    // 70000 vertices exceed the initial 65536 and lead to room for 140000.
    if (layer.vertexCapacity < vertexCount) {
        _engine->destroy(layer.vertexBuffer);
        layer.vertexCapacity = 2 * vertexCount;
        layer.vertexBuffer = CreateVertexBuffer(layer, layer.vertexCapacity);
    }
    if (layer.indexCapacity < indexCount) {
        _engine->destroy(layer.indexBuffer);
        layer.indexCapacity = 2 * indexCount;
        layer.indexBuffer = filament::IndexBuffer::Builder()
                                .indexCount(layer.indexCapacity)
                                .bufferType(filament::IndexBuffer::IndexType::UINT)
                                .build(*_engine);
    }
    // Points the renderable at the buffers, which may just have been replaced, while drawing
    // nothing yet; the real index count follows after the uploads.
    renderables.setGeometryAt(instance, 0, type, layer.vertexBuffer, layer.indexBuffer, 0, 0);

    // Copies: the arrays are drawn into again before Filament has read this frame's bytes.
    detail::SetVertexBufferCopy(*_engine, *layer.vertexBuffer, 0, layer.positions.data(),
                                layer.positions.size() * sizeof(float3));
    if (layer.lit) {
        // Views the normals as a flat run of floats, three per vertex, from which the tangent
        // frames are computed.
        const tarvo::Span<const float> normals(reinterpret_cast<const float*>(layer.normals.data()),
                                               layer.normals.size() * 3);
        detail::SetVertexBufferOwned(*_engine, *layer.vertexBuffer, 1, detail::ComputeTangentFrames(normals));
    }
    // Colours sit one slot later in lit layers, where slot 1 holds the tangent frames.
    detail::SetVertexBufferCopy(*_engine, *layer.vertexBuffer, layer.lit ? 2 : 1, layer.colors.data(),
                                layer.colors.size() * sizeof(float4));
    detail::SetIndexBufferCopy(*_engine, *layer.indexBuffer, layer.indices.data(), layer.indices.size());
    // Only the indices in use are drawn, as the buffer is usually larger than the layer.
    renderables.setGeometryAt(instance, 0, type, layer.vertexBuffer, layer.indexBuffer, 0, indexCount);
}

} // namespace tarvo_renderer
