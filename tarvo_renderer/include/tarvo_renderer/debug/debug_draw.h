#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <filament/Box.h>
#include <math/vec3.h>
#include <math/vec4.h>
#include <utils/Entity.h>

#include "tarvo_renderer/export.h"

namespace filament {
class Engine;
class IndexBuffer;
class Material;
class MaterialInstance;
class VertexBuffer;
} // namespace filament

namespace tarvo_renderer {

// Immediate-mode drawing of auxiliary geometry into three renderables whatever the amount drawn:
// coloured lines (unlit, not depth tested unless EnableLineDepthTest), solid lit shapes tested
// against the scene's depth, and an overlay of solid shapes drawn over everything. Per frame:
// draw, Commit with the camera position, render, Clear. Primitives stay drawn from their Commit
// until Clear. Colours are RGBA; in the solid layers alpha is the opacity.
class TARVO_RENDERER_API DebugDraw {
public:
    using float3 = filament::math::float3;
    using float4 = filament::math::float4;

    static std::unique_ptr<DebugDraw> Create(filament::Engine* engine);
    explicit DebugDraw(filament::Engine* engine);
    ~DebugDraw();
    DebugDraw(const DebugDraw&) = delete;
    DebugDraw& operator=(const DebugDraw&) = delete;

    // The line, solid and overlay renderables; their owner adds them to a Filament scene and
    // removes them before destroying this object.
    utils::Entity GetEntity() const { return _lines.entity; }
    utils::Entity GetSolidEntity() const { return _solid.entity; }
    utils::Entity GetOverlayEntity() const { return _overlay.entity; }

    // Two unit vectors perpendicular to the direction and to each other; (first, second,
    // direction) is right-handed. The helper axis is z unless the direction is within 0.99 of it.
    static void BuildOrthonormalBasis(const float3& direction, float3& first, float3& second);
    // Depth test and depth write of the lines both on or both off (initially: no test, write on).
    void EnableLineDepthTest(bool enable);

    void DrawLine(const float3& from, const float3& to, const float4& color);
    // Three great circles (XY, XZ and YZ planes) of segments lines each.
    void DrawSphere(const float3& center, float radius, const float4& color, int segments);
    // The twelve edges of an axis-aligned box.
    void DrawBox(const filament::Box& box, const float4& color);
    void DrawSolidCylinder(const float3& base, const float3& axis, float radius, const float4& color, int segments,
                           bool caps, bool overlay);
    // Base disc centred at base, tip at base + axis.
    void DrawSolidCone(const float3& base, const float3& axis, float radius, const float4& color, int segments,
                       bool cap, bool overlay);
    // Latitude-longitude sphere; ring 0 is the pole at +y.
    void DrawSolidSphere(const float3& center, float radius, const float4& color, int rings, int segments,
                         bool overlay);
    void DrawSolidAxisAlignedBox(const filament::Box& box, const float4& color, bool overlay);
    // A box whose three half axes are the given vectors.
    void DrawSolidOrientedBox(const float3& center, const float3& halfAxisX, const float3& halfAxisY,
                              const float3& halfAxisZ, const float4& color, bool overlay);
    // A flat ring sector around the normal from the start direction through angle radians, between
    // the two radii. segments must be positive (assertion).
    void DrawSolidArc(const float3& center, const float3& normal, const float3& startDirection, float angle,
                      float innerRadius, float outerRadius, const float4& color, int segments, bool overlay);

    // Uploads every layer drawn into since the last upload. With an eye position the overlay's
    // triangles are drawn farthest first.
    void Commit(const std::optional<float3>& eye);
    // Removes everything drawn; all three layers draw nothing until the next Commit.
    void Clear();

    // The solid (depth-tested) layer's triangles as drawn so far, in world space, for picking.
    const std::vector<float3>& GetSolidPositions() const { return _solid.positions; }
    const std::vector<uint32_t>& GetSolidIndices() const { return _solid.indices; }

private:
    struct Layer {
        bool lit = false; // solid and overlay layers: normals and tangent frames
        utils::Entity entity;
        filament::VertexBuffer* vertexBuffer = nullptr;
        filament::IndexBuffer* indexBuffer = nullptr;
        std::vector<float3> positions;
        std::vector<float3> normals;
        std::vector<float4> colors;
        std::vector<uint32_t> indices;
        uint32_t vertexCapacity = 0;
        uint32_t indexCapacity = 0;
        bool dirty = false;
    };

    Layer& SolidLayer(bool overlay) { return overlay ? _overlay : _solid; }
    filament::VertexBuffer* CreateVertexBuffer(const Layer& layer, uint32_t vertexCount) const;
    void UpdateLayer(Layer& layer);
    void SortOverlayBackToFront(const float3& eye);
    // Appends one solid vertex; the caller appends the indices.
    static void AddSolidVertex(Layer& layer, const float3& position, const float3& normal, const float4& color);
    static void AddTriangle(Layer& layer, uint32_t base, uint32_t a, uint32_t b, uint32_t c);
    // The two triangles of each of the segments quads of a strip whose vertices come in pairs
    // (2k, 2k + 1) from base: (2k, 2k + 2, 2k + 1) and (2k + 1, 2k + 2, 2k + 3).
    static void AddQuadStrip(Layer& layer, uint32_t base, int segments);
    // The six faces of a box from its centre and half axes, with the given face normals.
    void DrawSolidBoxFaces(const float3& center, const float3& u, const float3& v, const float3& w,
                           const float3 faceNormals[3], const float4& color, bool overlay);

    filament::Engine* _engine = nullptr;
    filament::Material* _lineMaterial = nullptr;
    filament::Material* _solidMaterial = nullptr;
    filament::MaterialInstance* _overlayInstance = nullptr;
    Layer _lines;
    Layer _solid;
    Layer _overlay;
    std::optional<float3> _eye;
};

} // namespace tarvo_renderer
