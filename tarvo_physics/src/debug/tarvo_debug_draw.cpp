/*
 * Gathers coloured lines and spheres from registered drawing systems into flat arrays, refilled on
 * every Collect. Systems are registered first, each with a run-time view over entity storages, and
 * are then sorted by name, which fixes their indices. Collect walks the enabled systems by
 * priority and hands each the same collector, whose current transform is set per entity for local
 * drawing. Apart from drawing, registry signals tell a system which entities enter or leave its
 * view, as long as both the system and the whole debug draw are enabled.
 */
#include "debug/tarvo_debug_draw.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>
#include <thread>
#include <utility>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/isize.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_ecs_utils.h"

namespace tarvo {

DebugDraw::~DebugDraw() = default;
DebugDrawCollector::~DebugDrawCollector() = default;

namespace {

using Vec3 = NdArray<float, 3>;

// Packed with alpha in the top byte and red in the lowest, so 0xff0000ff is opaque red and
// 0xffff0000 opaque blue.
constexpr uint32_t kAxisRed = 0xff0000ffu;
constexpr uint32_t kAxisGreen = 0xff00ff00u;
constexpr uint32_t kAxisBlue = 0xffff0000u;

// The 24 corners of a box's twelve edges as corner codes (bit 0: high x, bit 1: high y, bit 2:
// high z): the loop at the low y, the loop at the high y, then the uprights.
constexpr std::array<uint8_t, 24> kBoxEdgeCorners = {0, 1, 1, 5, 5, 4, 4, 0, //
                                                     2, 3, 3, 7, 7, 6, 6, 2, //
                                                     0, 2, 1, 3, 5, 7, 4, 6};

// Within 1e-6 of the identity in every component: such a transform leaves points where they are.
bool IsNearIdentity(const TransformRT& t) {
    // The test is one-sided: the negated quaternion (w = -1) is the same rotation but fails here,
    // as does a NaN. Such a transform is simply applied point by point instead of being skipped.
    constexpr float kTolerance = 1e-6f;
    const Quaternion& q = t.rotation;
    return std::fabs(q.x) <= kTolerance && std::fabs(q.y) <= kTolerance && std::fabs(q.z) <= kTolerance &&
           std::fabs(q.w - 1.0f) <= kTolerance && std::fabs(t.translation[0]) <= kTolerance &&
           std::fabs(t.translation[1]) <= kTolerance && std::fabs(t.translation[2]) <= kTolerance;
}

// A rigid transform as the images of the unit axes and the translation: p' = c0 x + c1 y + c2 z + c3.
struct AffineColumns {
    Vec3 c0{1.0f, 0.0f, 0.0f};
    Vec3 c1{0.0f, 1.0f, 0.0f};
    Vec3 c2{0.0f, 0.0f, 1.0f};
    Vec3 c3{};

    static AffineColumns Of(const TransformRT& t) {
        // Three quaternion rotations are paid once here, after which a point costs nine
        // multiplications. For a quarter turn about z with translation (5, 0, 0), c0 is (0, 1, 0)
        // and c1 is (-1, 0, 0), so Point(2, 0, 0) gives (5, 2, 0).
        return {t.rotation.Rotate({1.0f, 0.0f, 0.0f}), t.rotation.Rotate({0.0f, 1.0f, 0.0f}),
                t.rotation.Rotate({0.0f, 0.0f, 1.0f}), t.translation};
    }
    Vec3 Point(float x, float y, float z) const {
        return {c0[0] * x + c1[0] * y + c2[0] * z + c3[0], c0[1] * x + c1[1] * y + c2[1] * z + c3[1],
                c0[2] * x + c1[2] * y + c2[2] * z + c3[2]};
    }
    // Leaves c3 out: a direction, such as a box axis, turns with the transform but does not shift.
    Vec3 Vector(const Vec3& v) const {
        return {c0[0] * v[0] + c1[0] * v[1] + c2[0] * v[2], c0[1] * v[0] + c1[1] * v[1] + c2[1] * v[2],
                c0[2] * v[0] + c1[2] * v[1] + c2[2] * v[2]};
    }
};

// The collector of a debug draw, held by value; its arrays keep their capacity from pass to pass,
// so a steady picture allocates nothing.
class DebugDrawCollectorImpl final : public DebugDrawCollector {
public:
    explicit DebugDrawCollectorImpl(Allocator* allocator)
        : _lineVertices(allocator), _lineColors(allocator), _spherePositions(allocator), _sphereRadii(allocator),
          _sphereColors(allocator), _scratchPoints(allocator) {}

    void DrawLines(Span<const DebugLineVertex> vertices) override {
        if (vertices.empty()) {
            return;
        }
        // The old size is read before growing, as it is where the new vertices start; the data
        // pointers are taken after growing, because a resize may move the arrays.
        const size_t base = _lineVertices.size();
        GrowLines(vertices.size());
        Vec3* positions = _lineVertices.data() + base;
        uint32_t* colors = _lineColors.data() + base;
        for (size_t i = 0; i < vertices.size(); ++i) {
            const DebugLineVertex& v = vertices[i];
            positions[i] = _hasTransform ? _matrix.Point(v.x, v.y, v.z) : Vec3{v.x, v.y, v.z};
            colors[i] = v.color;
        }
    }

    void DrawAxes(const TransformRT& frame, float length) override {
        // The frame is given in the space of the current transform, so the two are composed before
        // the axes are read off. Both are rigid, which keeps the drawn axes at the requested
        // length.
        const TransformRT placed = _hasTransform ? _transform * frame : frame;
        const Vec3& o = placed.translation;
        const Vec3 axes[3] = {placed.rotation.Rotate({1.0f, 0.0f, 0.0f}), placed.rotation.Rotate({0.0f, 1.0f, 0.0f}),
                              placed.rotation.Rotate({0.0f, 0.0f, 1.0f})};
        constexpr uint32_t kColors[3] = {kAxisRed, kAxisGreen, kAxisBlue};
        const size_t base = _lineVertices.size();
        GrowLines(6);
        for (int a = 0; a < 3; ++a) {
            // Axis a takes the vertex pair at base + 2a, origin first and tip second; the blue z
            // axis therefore lands at base + 4 and base + 5.
            _lineVertices[base + 2 * a] = o;
            _lineVertices[base + 2 * a + 1] = {o[0] + axes[a][0] * length, o[1] + axes[a][1] * length,
                                               o[2] + axes[a][2] * length};
            _lineColors[base + 2 * a] = kColors[a];
            _lineColors[base + 2 * a + 1] = kColors[a];
        }
    }

    void DrawAabb(const Aabb& box, uint32_t color) override {
        // Each corner is mapped once; every vertex of it is the same mapped point.
        std::array<Vec3, 8> corners;
        // The bits of c choose the side per axis as kBoxEdgeCorners expects: c = 5 (binary 101) is
        // high x, low y, high z.
        for (int c = 0; c < 8; ++c) {
            const float x = (c & 1) != 0 ? box.max[0] : box.min[0];
            const float y = (c & 2) != 0 ? box.max[1] : box.min[1];
            const float z = (c & 4) != 0 ? box.max[2] : box.min[2];
            corners[c] = _hasTransform ? _matrix.Point(x, y, z) : Vec3{x, y, z};
        }
        WriteBoxEdges(corners, color);
    }

    void DrawCube(const Vec3& center, float halfExtent, uint32_t color) override {
        Aabb box;
        for (int i = 0; i < 3; ++i) {
            box.min[i] = center[i] - halfExtent;
            box.max[i] = center[i] + halfExtent;
        }
        // The cube is built in local space and DrawAabb maps its corners, so under a rotating
        // transform it comes out rotated rather than aligned to the world axes.
        DrawAabb(box, color);
    }

    void DrawOrientedBox(const Obb& box, uint32_t color) override {
        // The box's axes (the columns of its rotation, whose rows are stored) scaled by the half
        // extents, and its centre, carried by the current transform.
        Vec3 axes[3];
        for (int j = 0; j < 3; ++j) {
            const Vec3 column{box.transform.rotation[0][j], box.transform.rotation[1][j], box.transform.rotation[2][j]};
            const Vec3 axis = _hasTransform ? _matrix.Vector(column) : column;
            const float h = box.halfExtents[j];
            axes[j] = {axis[0] * h, axis[1] * h, axis[2] * h};
        }
        const Simd<float, 4>& t = box.transform.translation;
        const Vec3 center = _hasTransform ? _matrix.Point(t[0], t[1], t[2]) : Vec3{t[0], t[1], t[2]};
        std::array<Vec3, 8> corners;
        for (int c = 0; c < 8; ++c) {
            Vec3& p = corners[c];
            p = center;
            for (int j = 0; j < 3; ++j) {
                // Uses the same corner codes as DrawAabb, so both share one edge table: c = 5
                // yields centre + axis 0 - axis 1 + axis 2.
                const float s = (c & (1 << j)) != 0 ? 1.0f : -1.0f;
                for (int i = 0; i < 3; ++i) {
                    p[i] += s * axes[j][i];
                }
            }
        }
        WriteBoxEdges(corners, color);
    }

    void DrawIndexedLines(Span<const Vec3> points, Span<const NdArray<int, 2>> edges, uint32_t color,
                          const TransformRT& transform) override {
        if (points.empty() && edges.empty()) {
            return;
        }
        Span<const Vec3> source = points;
        // The identity test is a shortcut for the case without a current transform: the caller's
        // points are then read directly, with no copy into the scratch array.
        if (_hasTransform || !IsNearIdentity(transform)) {
            // The call's own transform places the points first and the current one carries the
            // result on, as in DrawAxes.
            TransformPoints(points, _hasTransform ? _transform * transform : transform);
            source = Span<const Vec3>(_scratchPoints.data(), _scratchPoints.size());
        }
        const size_t base = _lineVertices.size();
        // Grows for the case that every edge is usable, then gives back the rest. With three edges
        // of which one is out of range, the arrays grow by 6, 4 entries are written and
        // ShrinkLines cuts back to base + 4.
        GrowLines(2 * edges.size());
        size_t written = base;
        for (const NdArray<int, 2>& edge : edges) {
            // An edge naming a point that does not exist is dropped and the others are still
            // drawn; with edges but no points, nothing is added.
            if (!IsPoint(edge, source.size())) {
                continue;
            }
            _lineVertices[written] = source[static_cast<size_t>(edge[0])];
            _lineVertices[written + 1] = source[static_cast<size_t>(edge[1])];
            _lineColors[written] = color;
            _lineColors[written + 1] = color;
            written += 2;
        }
        ShrinkLines(written);
    }

    void DrawColoredIndexedLines(Span<const Vec3> points, Span<const NdArray<int, 2>> edges,
                                 Span<const uint32_t> colors) override {
        Span<const Vec3> source = points;
        if (_hasTransform) {
            TransformPoints(points, _transform);
            source = Span<const Vec3>(_scratchPoints.data(), _scratchPoints.size());
        }
        // A point counts only if it also has a colour: with 10 points and 8 colours, an edge
        // touching point 8 or 9 is dropped. Surplus colours are ignored.
        const size_t numPoints = std::min(source.size(), static_cast<size_t>(colors.size()));
        const size_t base = _lineVertices.size();
        GrowLines(2 * edges.size());
        size_t written = base;
        for (const NdArray<int, 2>& edge : edges) {
            if (!IsPoint(edge, numPoints)) {
                continue;
            }
            const auto i = static_cast<size_t>(edge[0]);
            const auto j = static_cast<size_t>(edge[1]);
            _lineVertices[written] = source[i];
            _lineVertices[written + 1] = source[j];
            // Each end carries the colour of its own point, so the two vertices of one line may
            // differ.
            _lineColors[written] = colors[i];
            _lineColors[written + 1] = colors[j];
            written += 2;
        }
        ShrinkLines(written);
    }

    void DrawSphere(const DebugSphere& sphere) override {
        const Vec3& p = sphere.position;
        // Only the centre is mapped. The transform is rigid and keeps lengths, so the radius is
        // stored as given. The three sphere arrays grow together, and entry i of each describes
        // the same sphere.
        _spherePositions.push_back(_hasTransform ? _matrix.Point(p[0], p[1], p[2]) : p);
        _sphereRadii.push_back(sphere.radius);
        _sphereColors.push_back(sphere.color);
    }

    // ---- what the debug draw does around the systems

    // Empties the five arrays; their capacity stays.
    void Clear() {
        _lineVertices.Clear();
        _lineColors.Clear();
        _spherePositions.Clear();
        _sphereRadii.Clear();
        _sphereColors.Clear();
    }
    void SetTransform(const TransformRT& transform) {
        _transform = transform;
        // The transform is kept in two forms that must change together: the quaternion form is
        // composed with other transforms, the columns map single points and vectors.
        _matrix = AffineColumns::Of(transform);
        _hasTransform = true;
    }
    // The old transform and columns stay in place but are not read while the flag is down.
    void ClearTransform() { _hasTransform = false; }

    // The spans look straight into the collector's arrays without a copy. The next Clear or draw
    // call may change or move that memory, so a caller has to be done with them before the next
    // Collect.
    DebugDrawPrimitives Primitives() const {
        DebugDrawPrimitives out;
        out.linePositions = Span<const Vec3>(_lineVertices.data(), _lineVertices.size());
        out.lineColors = Span<const uint32_t>(_lineColors.data(), _lineColors.size());
        out.spherePositions = Span<const Vec3>(_spherePositions.data(), _spherePositions.size());
        out.sphereRadii = Span<const float>(_sphereRadii.data(), _sphereRadii.size());
        out.sphereColors = Span<const uint32_t>(_sphereColors.data(), _sphereColors.size());
        return out;
    }

private:
    // Both ends must lie in [0, count): with 8 points, index 7 passes while 8 and -1 are refused,
    // and with a count of 0 no edge passes.
    static bool IsPoint(const NdArray<int, 2>& edge, size_t count) {
        return edge[0] >= 0 && edge[1] >= 0 && static_cast<size_t>(edge[0]) < count &&
               static_cast<size_t>(edge[1]) < count;
    }

    // Positions and colours are resized together so that entry i of both is the same vertex. The
    // new colours are uninitialised, so a caller must write every added entry or cut the remainder
    // off with ShrinkLines.
    void GrowLines(size_t count) {
        const size_t size = _lineVertices.size() + count;
        _lineVertices.Resize(size);
        _lineColors.ResizeUninitialized(size);
    }
    void ShrinkLines(size_t size) {
        _lineVertices.Resize(size);
        _lineColors.Resize(size);
    }

    void WriteBoxEdges(const std::array<Vec3, 8>& corners, uint32_t color) {
        const size_t base = _lineVertices.size();
        GrowLines(kBoxEdgeCorners.size());
        Vec3* positions = _lineVertices.data() + base;
        uint32_t* colors = _lineColors.data() + base;
        for (size_t i = 0; i < kBoxEdgeCorners.size(); ++i) {
            positions[i] = corners[kBoxEdgeCorners[i]];
            colors[i] = color;
        }
    }

    // The points placed by transform, into the scratch array; large sets on the workers.
    void TransformPoints(Span<const Vec3> points, const TransformRT& transform) {
        // Sized to exactly the number of points, since the callers use the scratch array's size as
        // the bound for edge indices. A second call overwrites the first one's result.
        _scratchPoints.Resize(points.size());
        const AffineColumns m = AffineColumns::Of(transform);
        const Vec3* in = points.data();
        Vec3* out = _scratchPoints.data();
        // Index i reads in[i] and writes out[i] alone, so the ranges may run in any order without
        // locking. The loop counts in int, so the number of points has to fit in one.
        ParallelForRange("TransformPoints", 0, static_cast<int>(points.size()), 8192, INT_MAX,
                         [in, out, &m](int begin, int end) {
                             for (int i = begin; i < end; ++i) {
                                 out[i] = m.Point(in[i][0], in[i][1], in[i][2]);
                             }
                         });
    }

    // Two consecutive entries make one line, and _lineColors runs parallel to it, one colour per
    // vertex.
    DynamicArray<Vec3> _lineVertices;
    DynamicArray<uint32_t> _lineColors;
    DynamicArray<Vec3> _spherePositions;
    DynamicArray<float> _sphereRadii;
    DynamicArray<uint32_t> _sphereColors;
    // Working space of TransformPoints, separate from the line arrays so that growing those cannot
    // move the points being read. Clear leaves it alone, as it is no part of the output.
    DynamicArray<Vec3> _scratchPoints;
    TransformRT _transform;
    AffineColumns _matrix;
    bool _hasTransform = false;
};

// A registered system with its view. The storages and signals are the registry's, which keeps
// them for its whole life; the run-time view over them is built once.
struct RegisteredSystem {
    DebugDrawSystem system;
    // The system's own switch, off at registration. It is remembered while the whole debug draw is
    // off and takes effect once that is turned on.
    bool enabled = false;
    std::vector<entt::basic_sparse_set*> included;
    std::vector<entt::sink> includedConstruct;
    std::vector<entt::sink> includedDestroy;
    std::vector<entt::basic_sparse_set*> excluded;
    std::vector<entt::sink> excludedConstruct;
    std::vector<entt::sink> excludedDestroy;
    // Yields the entities held by every included storage and by no excluded one; the two helpers
    // below answer the same question for a single entity.
    entt::runtime_view view;

    bool HoldsAllIncluded(entt::entity e) const {
        return std::all_of(included.begin(), included.end(),
                           [e](const entt::basic_sparse_set* s) { return s->contains(e); });
    }
    // A count rather than a yes or no, because the listeners must recognise the first exclusion to
    // arrive and the last one to go.
    int CountExcluded(entt::entity e) const {
        return static_cast<int>(std::count_if(excluded.begin(), excluded.end(),
                                              [e](const entt::basic_sparse_set* s) { return s->contains(e); }));
    }
    bool Listens() const { return enabled && static_cast<bool>(system.onSetEntityActive); }
};

// The registry's signals call these with the system as payload, inside the operation that changed
// the entity: construction signals after the add, destruction signals before the removal.
void OnIncludedAdded(RegisteredSystem& s, DebugDrawRegistry& registry, entt::entity e) {
    // The entity already holds the new component here, so the test passes when the last missing
    // one arrives. With two included storages, adding the first component stays silent and adding
    // the second announces the entity.
    if (s.Listens() && s.HoldsAllIncluded(e) && s.CountExcluded(e) == 0) {
        s.system.onSetEntityActive(registry, e, true);
    }
}
void OnIncludedRemoved(RegisteredSystem& s, DebugDrawRegistry& registry, entt::entity e) {
    // The component is still present here, so this is the moment the entity leaves the view.
    // Removing a further included component later finds the set incomplete and reports nothing.
    if (s.Listens() && s.HoldsAllIncluded(e) && s.CountExcluded(e) == 0) {
        s.system.onSetEntityActive(registry, e, false);
    }
}
void OnExcludedAdded(RegisteredSystem& s, DebugDrawRegistry& registry, entt::entity e) {
    // The new exclusion is already counted: 1 means the entity was in the view until now. A second
    // excluded component makes the count 2, and the system is not told again.
    if (s.Listens() && s.HoldsAllIncluded(e) && s.CountExcluded(e) == 1) {
        s.system.onSetEntityActive(registry, e, false);
    }
}
void OnExcludedRemoved(RegisteredSystem& s, DebugDrawRegistry& registry, entt::entity e) {
    // The component about to go is still counted, so 1 means no other exclusion is left and the
    // entity returns to the view. At 2 it stays out, and nothing is announced.
    if (s.Listens() && s.HoldsAllIncluded(e) && s.CountExcluded(e) == 1) {
        s.system.onSetEntityActive(registry, e, true);
    }
}

class DebugDrawImpl final : public DebugDrawInternal {
public:
    // The constructing thread becomes the owner. The registry is held by reference and is still
    // used in the destructor, so it must outlive this object.
    DebugDrawImpl(DebugDrawRegistry& registry, Allocator* allocator)
        : _myThreadId(std::this_thread::get_id()), _registry(registry), _activeSystems(allocator),
          _collector(allocator) {}

    ~DebugDrawImpl() override {
        // Whoever destroys the object deactivates its systems, so that they drop what they hold.
        _myThreadId = std::this_thread::get_id();
        // Also disconnects the signal listeners, whose payloads are the RegisteredSystem records;
        // this has to happen before the members, and with them those records, are destroyed.
        SetEnabled(false);
    }

    bool IsEnabled() const override {
        CheckOwner();
        return _enabled;
    }

    void SetEnabled(bool enabled) override {
        CheckOwner();
        // Returning on an unchanged value keeps the callbacks paired: a system is not activated
        // twice without a deactivation in between.
        if (enabled == _enabled) {
            return;
        }
        // Set before the systems are told, so a callback that asks IsEnabled sees the new state.
        _enabled = enabled;
        for (const std::unique_ptr<RegisteredSystem>& system : _systems) {
            if (system->enabled) {
                SetSystemActive(*system, enabled);
            }
        }
    }

    int GetNumSystems() const override {
        CheckOwner();
        return static_cast<int>(_systems.size());
    }

    // Returns -1 for an unknown name. FinalizeSystems reorders the systems, so an index obtained
    // before it may name a different system afterwards.
    int FindSystem(std::string_view name) const override {
        CheckOwner();
        for (size_t i = 0; i < _systems.size(); ++i) {
            if (_systems[i]->system.name == name) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    std::string_view GetSystemName(int index) const override {
        const RegisteredSystem* s = SystemAt(index);
        // The view points into the record's own string. Sorting moves the pointers to the records
        // and not the records, so the view stays valid; a refused index gives an empty one.
        return s != nullptr ? std::string_view(s->system.name) : std::string_view();
    }

    std::string_view GetSystemDescription(int index) const override {
        const RegisteredSystem* s = SystemAt(index);
        return s != nullptr ? std::string_view(s->system.description) : std::string_view();
    }

    bool IsSystemEnabled(int index) const override {
        const RegisteredSystem* s = SystemAt(index);
        return s != nullptr && s->enabled;
    }

    void SetSystemEnabled(int index, bool enabled) override {
        RegisteredSystem* s = SystemAt(index);
        if (s == nullptr || s->enabled == enabled) {
            return;
        }
        s->enabled = enabled;
        // With the debug draw off, only the flag changes, and SetEnabled activates the system
        // later.
        if (_enabled) {
            SetSystemActive(*s, enabled);
        }
        _activeSystemsDirty = true;
    }

    DebugDrawPrimitives Collect() override {
        CheckOwner();
        // Runs before the enabled check, so collecting while disabled also drops the previous
        // picture. Spans returned by an earlier Collect are stale from here on.
        _collector.Clear();
        if (!_enabled) {
            return {};
        }
        if (_activeSystemsDirty) {
            RebuildActiveSystems();
        }
        for (RegisteredSystem* s : _activeSystems) {
            const DebugDrawSystem& system = s->system;
            // The previous system's local pass leaves its last entity's transform set; without
            // this, global and world drawing would be placed relative to that entity.
            _collector.ClearTransform();
            if (system.drawGlobal) {
                system.drawGlobal(_registry, _collector);
            }
            if (system.drawWorld) {
                for (const entt::entity e : s->view) {
                    system.drawWorld(_registry, e, _collector);
                }
            }
            if (system.drawLocal) {
                for (const entt::entity e : s->view) {
                    // The component is sure to be there: RegisterSystem adds the CRootTransform
                    // storage to the view of a system that has drawLocal.
                    _collector.SetTransform(_registry.get<CRootTransform>(e).worldFromLocal);
                    system.drawLocal(_registry, e, _collector);
                }
            }
        }
        _collector.ClearTransform();
        return _collector.Primitives();
    }

    void SetActorDebugDrawEnabled(ActorHandle actor, bool enabled, Error& error) override {
        // An error already set on entry turns the call into a no-op, so calls can be chained on
        // one Error. If the handle yields no entity, the registry is left unchanged.
        if (!error.IsOK()) {
            return;
        }
        const entt::entity e = GetEntity(_registry, actor, error);
        if (!error.IsOK()) {
            return;
        }
        if (enabled) {
            // Does nothing if the tag is absent. Otherwise the removal signal reaches the systems
            // that list this tag as excluded, and they may announce the entity again.
            _registry.remove<TagExcludedFromDebugDraw>(e);
        } else {
            // Already excluded: replaced, which the systems' excluded-add listeners do not hear.
            _registry.emplace_or_replace<TagExcludedFromDebugDraw>(e);
        }
    }

    void FinalizeSystems() override {
        TARVO_ASSERT_MSG(!_hasFinalizedSystems, "Redundant call");
        _hasFinalizedSystems = true;
        // Makes the indices independent of the order of registration. The records stay at their
        // addresses, so pointers to them held elsewhere remain good.
        std::sort(_systems.begin(), _systems.end(),
                  [](const std::unique_ptr<RegisteredSystem>& a, const std::unique_ptr<RegisteredSystem>& b) {
                      // std::string compares its bytes as unsigned characters.
                      return a->system.name < b->system.name;
                  });
    }

    // Makes no owner check, since it is the new owner that calls it; the calls that do check must
    // come from that thread from then on.
    void RebindOwnerThread() override { _myThreadId = std::this_thread::get_id(); }

    DebugDrawRegistry& GetRegistry() override { return _registry; }

    void RegisterSystem(DebugDrawSystem&& system, Span<entt::basic_sparse_set* const> included,
                        Span<const entt::sink> includedConstruct, Span<const entt::sink> includedDestroy,
                        Span<entt::basic_sparse_set* const> excluded, Span<const entt::sink> excludedConstruct,
                        Span<const entt::sink> excludedDestroy) override {
        TARVO_ASSERT_MSG(!_hasFinalizedSystems, "Illegal to register more systems after FinalizeSystems was called");
        CheckOwner();
        // A second system of the same name would be out of FindSystem's reach. If the assertion
        // handler lets execution continue, the newcomer is dropped and the existing one stays.
        for (const std::unique_ptr<RegisteredSystem>& existing : _systems) {
            if (existing->system.name == system.name) {
                TARVO_ASSERT_MSG(false, "All DebugDrawSystem names must be unique.");
                return;
            }
        }
        TARVO_ASSERT(included.size() == includedConstruct.size() && included.size() == includedDestroy.size());
        TARVO_ASSERT(excluded.size() == excludedConstruct.size() && excluded.size() == excludedDestroy.size());
        // Allocated on its own because its address serves as payload for the signals and as an
        // entry in _activeSystems; it must not move when _systems grows.
        auto record = std::make_unique<RegisteredSystem>();
        record->system = std::move(system);
        const auto include = [&](entt::basic_sparse_set& storage, entt::sink construct, entt::sink destroy) {
            record->included.push_back(&storage);
            record->includedConstruct.push_back(construct);
            record->includedDestroy.push_back(destroy);
        };
        // Belongs to every system's view, so an entity without TagFullyInitialized is neither
        // drawn per entity nor announced. Adding the tag last makes the entity appear through the
        // usual listener.
        include(_registry.storage<TagFullyInitialized>(), _registry.on_construct<TagFullyInitialized>(),
                _registry.on_destroy<TagFullyInitialized>());
        if (record->system.drawLocal) {
            include(_registry.storage<CRootTransform>(), _registry.on_construct<CRootTransform>(),
                    _registry.on_destroy<CRootTransform>());
        }
        // The three spans are parallel, one storage with its two signals per index. Stopping at
        // the shortest keeps the reads in range if the size assertion above was let through.
        for (size_t i = 0; i < included.size() && i < includedConstruct.size() && i < includedDestroy.size(); ++i) {
            include(*included[i], includedConstruct[i], includedDestroy[i]);
        }
        for (size_t i = 0; i < excluded.size() && i < excludedConstruct.size() && i < excludedDestroy.size(); ++i) {
            record->excluded.push_back(excluded[i]);
            record->excludedConstruct.push_back(excludedConstruct[i]);
            record->excludedDestroy.push_back(excludedDestroy[i]);
        }
        for (const entt::basic_sparse_set* storage : record->included) {
            record->view.iterate(*storage);
        }
        for (const entt::basic_sparse_set* storage : record->excluded) {
            record->view.exclude(*storage);
        }
        // The record enters disabled, so no callback runs and the active list needs no rebuild.
        _systems.push_back(std::move(record));
    }

private:
    void CheckOwner() const { TARVO_ASSERT(std::this_thread::get_id() == _myThreadId); }

    // The system at index after the owner and index checks; null for an index the assertion
    // handler let through.
    RegisteredSystem* SystemAt(int index) const {
        CheckOwner();
        TARVO_ASSERT(index < isize(_systems));
        if (index < 0 || index >= isize(_systems)) {
            return nullptr;
        }
        return _systems[static_cast<size_t>(index)].get();
    }

    // Switching off mirrors switching on: onSetActive(true), the entities in view, then the
    // listeners; later the listeners go first, then the entities, then onSetActive(false). The
    // per-entity calls thus fall between the two onSetActive calls, and the listeners are not
    // connected during either announcement.
    void SetSystemActive(RegisteredSystem& s, bool active) {
        if (active) {
            if (s.system.onSetActive) {
                s.system.onSetActive(_registry, true);
            }
            AnnounceView(s, true);
            ListenToView(s, true);
            return;
        }
        ListenToView(s, false);
        AnnounceView(s, false);
        if (s.system.onSetActive) {
            s.system.onSetActive(_registry, false);
        }
    }

    void AnnounceView(RegisteredSystem& s, bool active) {
        if (s.system.onSetEntityActive) {
            for (const entt::entity e : s.view) {
                s.system.onSetEntityActive(_registry, e, active);
            }
        }
    }

    // Connects or disconnects the four listeners on every signal of the view. A pair already
    // connected moves to the end of its signal: a system is never connected twice.
    static void ListenToView(RegisteredSystem& s, bool connect) {
        Listen<&OnIncludedAdded>(s.includedConstruct, s, connect);
        Listen<&OnIncludedRemoved>(s.includedDestroy, s, connect);
        Listen<&OnExcludedAdded>(s.excludedConstruct, s, connect);
        Listen<&OnExcludedRemoved>(s.excludedDestroy, s, connect);
    }
    template <auto Listener> static void Listen(std::vector<entt::sink>& sinks, RegisteredSystem& s, bool connect) {
        for (entt::sink& sink : sinks) {
            if (connect) {
                // Reconnecting matters when a storage is listed twice, as when a system with
                // drawLocal also names CRootTransform itself: one addition still leads to one
                // call.
                sink.connect<Listener>(s);
            } else {
                sink.disconnect<Listener>(s);
            }
        }
    }

    // The enabled systems in draw order: descending priority, ties in index order. An insertion
    // sort: stable and without a buffer for a few dozen entries.
    void RebuildActiveSystems() {
        _activeSystems.Clear();
        for (const std::unique_ptr<RegisteredSystem>& s : _systems) {
            if (!s->enabled) {
                continue;
            }
            _activeSystems.push_back(s.get());
            for (size_t i = _activeSystems.size() - 1; i > 0; --i) {
                // Stopping at equal priority keeps ties in index order. Priorities 0, 5, 5 at
                // indices 0, 1, 2 end as 1, 2, 0: index 1 passes index 0, then index 2 passes
                // index 0 and stops behind index 1.
                if (_activeSystems[i - 1]->system.priority >= _activeSystems[i]->system.priority) {
                    break;
                }
                std::swap(_activeSystems[i - 1], _activeSystems[i]);
            }
        }
        _activeSystemsDirty = false;
    }

    std::thread::id _myThreadId;
    // Not owned; systems receive it in their callbacks and draw functions.
    DebugDrawRegistry& _registry;
    bool _enabled = false;
    bool _hasFinalizedSystems = false;
    std::vector<std::unique_ptr<RegisteredSystem>> _systems;
    // Borrowed pointers into _systems, listing the systems whose own switch is on, whether or not
    // the debug draw as a whole is enabled.
    DynamicArray<RegisteredSystem*> _activeSystems;
    // Raised when a system's switch changes and lowered by the rebuild in Collect, so several
    // changes between two passes cost one rebuild.
    bool _activeSystemsDirty = false;
    DebugDrawCollectorImpl _collector;
};

} // namespace

// The result starts disabled and without systems, owned by the calling thread. Systems are
// registered next, then FinalizeSystems is called once; registering after that trips an assertion.
std::unique_ptr<DebugDrawInternal> DebugDrawInternal::Create(DebugDrawRegistry& registry, Allocator* allocator) {
    return std::make_unique<DebugDrawImpl>(registry, allocator);
}

} // namespace tarvo
