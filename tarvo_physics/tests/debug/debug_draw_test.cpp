// The debug draw on a plain registry: the collector's geometry, system registration and
// activation, the registry signals that announce entities to a system, and the collect pass.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "debug/tarvo_debug_draw.h"
#include "ecs/tarvo_scene_components.h"
#include "testing/tracking_allocator.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

// What the test systems select entities by, and a second exclusion besides the engine's.
struct CProbe {
    // Exists to be patched: a change of value raises the registry's update signal, which a system
    // must not take for an arrival.
    int value = 0;
};
// Has no data; only its presence on an entity counts.
struct TagOtherExclusion {};

// Sine and cosine of 45 degrees, half the turn: a quaternion carries half the angle, so z and w
// are both this value for 90 degrees.
constexpr float kSqrtHalf = 0.70710678f;
// A quarter turn about z, then one metre along x.
constexpr TransformRT kQuarterTurn{{0.0f, 0.0f, kSqrtHalf, kSqrtHalf}, {1.0f, 0.0f, 0.0f}};

// An entity as an actor's creation leaves it: its components first, TagFullyInitialized last.
entt::entity MakeActor(Registry& registry, const TransformRT& root = {}) {
    // Tests that need to look between the steps of creation build their entity by hand instead of
    // calling this.
    const entt::entity e = registry.create();
    // Local draws take their current transform from this component, so it decides where an actor's
    // local geometry ends up.
    registry.emplace<CRootTransform>(e).worldFromLocal = root;
    registry.emplace<CProbe>(e);
    // Must stay last. The arrival of this tag completes what a system waits for, so putting it
    // earlier would announce the entity before the components it still lacks.
    registry.emplace<TagFullyInitialized>(e);
    return e;
}

// Keeps the low 20 bits of EnTT's 32-bit identifier, which are the entity's slot, and drops the
// version above them. An entity that reuses a slot therefore has the same number in the event
// texts as its predecessor.
int Index(entt::entity e) {
    return static_cast<int>(entt::to_integral(e) & 0xFFFFF);
}

// Gives each test an empty registry with a debug draw on it, and a log of what the recording
// systems were told. The callbacks write into that log through the fixture, so the debug draw has
// to go before the log does.
class DebugDrawTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // No system is registered and nothing is finalised yet; each test does both itself,
        // because what it registers is what it checks.
        _debugDraw = DebugDrawInternal::Create(_registry);
    }
    void TearDown() override {
        // Destroying the debug draw deactivates its running systems, and their callbacks push into
        // events. The member events is declared after _debugDraw and would be destroyed first, so
        // leaving this to the destructor would write into a dead vector.
        _debugDraw.reset();
        LogCaptureTest::TearDown();
    }

    // A system that writes what it is told into events: "<name> on|off" and
    // "<name> <entity> in|out <complete|partial>", complete when the entity still holds the
    // system's components at the call.
    DebugDrawSystem RecordingSystem(const std::string& name) {
        // Both callbacks capture the fixture by pointer and the name by value, since the parameter
        // is gone by the time they run.
        DebugDrawSystem system;
        system.name = name;
        system.onSetActive = [this, name](Registry&, bool active) {
            events.push_back(name + (active ? " on" : " off"));
        };
        system.onSetEntityActive = [this, name](Registry& registry, entt::entity e, bool active) {
            // Looked up at the time of the call. On leaving, this shows whether the callback came
            // before the component was removed, when its data could still be read.
            const bool complete = registry.all_of<TagFullyInitialized, CProbe>(e);
            events.push_back(name + " " + std::to_string(Index(e)) + (active ? " in " : " out ") +
                             (complete ? "complete" : "partial"));
        };
        return system;
    }
    // Spells only the "complete" form, so an announcement that comes too early or too late differs
    // from the expected text and fails the comparison.
    std::string Event(const char* system, entt::entity e, bool in) const {
        return std::string(system) + " " + std::to_string(Index(e)) + (in ? " in complete" : " out complete");
    }
    // The events since the last call.
    std::vector<std::string> TakeEvents() {
        // Swapping leaves the log empty for the next step. Tests also call this without using the
        // result, to drop the events of their preparation.
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }

    // Declared before the debug draw, which works on it and so must be destroyed first.
    Registry _registry;
    std::unique_ptr<DebugDrawInternal> _debugDraw;
    std::vector<std::string> events;
};

// ---- the collector

struct CollectorCase {
    // Appears in the trace of each failure, as all cases share one loop.
    const char* name;
    // The entity's root transform for a local draw; none: a world draw (no current transform).
    std::optional<TransformRT> current;
    // Runs inside a system's callback during Collect, with the transform state the debug draw has
    // set up, not directly from the test.
    std::function<void(DebugDrawCollector&)> draw;
    // A flat list in which two successive vertices make a segment. The order is compared too, not
    // just the set of segments.
    std::vector<Vec3> lines;
    // One colour per vertex. It must be as long as lines, because the loop indexes it by the
    // position in lines.
    std::vector<uint32_t> lineColors;
    // Their positions are compared within 1e-5 whatever exact says; radius and colour must match
    // exactly.
    std::vector<DebugSphere> spheres;
    // Positions compared bit for bit (else within 1e-5).
    bool exact = false;
};

// The 24 vertices of a box's edges in the collector's order, from its corner (ix, iy, iz) with 0
// for the low and 1 for the high side: the loop at y0, the loop at y1, then the uprights.
template <typename CornerFn> std::vector<Vec3> BoxEdges(const CornerFn& corner) {
    // Twelve edges with two ends each, so each of the eight corners occurs three times. The cases
    // compare vertex by vertex, which makes this sequence part of what is tested; corner receives
    // 0 or 1 per axis and returns the finished position.
    return {corner(0, 0, 0), corner(1, 0, 0), corner(1, 0, 0), corner(1, 0, 1), corner(1, 0, 1), corner(0, 0, 1),
            corner(0, 0, 1), corner(0, 0, 0), corner(0, 1, 0), corner(1, 1, 0), corner(1, 1, 0), corner(1, 1, 1),
            corner(1, 1, 1), corner(0, 1, 1), corner(0, 1, 1), corner(0, 1, 0), corner(0, 0, 0), corner(0, 1, 0),
            corner(1, 0, 0), corner(1, 1, 0), corner(1, 0, 1), corner(1, 1, 1), corner(0, 0, 1), corner(0, 1, 1)};
}

std::vector<Vec3> AabbEdges(const Vec3& lo, const Vec3& hi) {
    // The return type is spelled out because a lambda can't deduce it from a braced list. For the
    // box from (0, 0, 0) to (1, 2, 3), the corner (1, 0, 1) becomes (1, 0, 3).
    return BoxEdges([&](int x, int y, int z) -> Vec3 {
        return {x ? hi[0] : lo[0], y ? hi[1] : lo[1], z ? hi[2] : lo[2]};
    });
}

Aabb MakeAabb(const Vec3& lo, const Vec3& hi) {
    Aabb box;
    for (int i = 0; i < 3; ++i) {
        box.min[i] = lo[i];
        box.max[i] = hi[i];
    }
    return box;
}

// Takes the rotation by rows, so each output coordinate is the dot product of a row with the local
// point: row0 = (0, -1, 0) gives x' = -y. The rows must be orthonormal for the result to be a box
// of the given half extents; by default they are the identity.
Obb MakeObb(const Vec3& center, const Vec3& half, const Vec3& row0 = {1, 0, 0}, const Vec3& row1 = {0, 1, 0},
            const Vec3& row2 = {0, 0, 1}) {
    Obb box;
    box.transform.rotation = {Simd<float, 4>{row0[0], row0[1], row0[2], 0.0f},
                              Simd<float, 4>{row1[0], row1[1], row1[2], 0.0f},
                              Simd<float, 4>{row2[0], row2[1], row2[2], 0.0f}};
    // The fourth lane is 1 here and 0 in the rows and the half extents, the homogeneous form of a
    // point as against a direction.
    box.transform.translation = Simd<float, 4>{center[0], center[1], center[2], 1.0f};
    box.halfExtents = Simd<float, 4>{half[0], half[1], half[2], 0.0f};
    return box;
}

// For the cases drawn in a single colour; count has to equal the number of expected vertices, 24
// for a box.
std::vector<uint32_t> Repeat(uint32_t color, size_t count) {
    return std::vector<uint32_t>(count, color);
}

// Each case states a drawing and the exact output it should leave. The drawing goes through a
// registered system and a full Collect, so the cases also cover how the current transform reaches
// the collector, not only the collector's own arithmetic.
TEST_F(DebugDrawTest, CollectorAppendsLinesAxesBoxesIndexedLinesAndSpheres) {
    // The lowest byte is red, so these are opaque red, green and blue, which the axes cases expect
    // on x, y and z in that order.
    constexpr uint32_t kRed = 0xff0000ffu;
    constexpr uint32_t kGreen = 0xff00ff00u;
    constexpr uint32_t kBlue = 0xffff0000u;
    constexpr uint32_t kGrey = 0xff808080u;
    // The lambdas in the table refer to these locals by reference, so they must stay alive and
    // unchanged until the loop has finished.
    const std::vector<Vec3> triangle = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // Two edges give four vertices: point 1 ends the first edge and starts the second, and is
    // written out twice.
    const std::vector<NdArray<int, 2>> twoEdges = {{0, 1}, {1, 2}};
    // Far from the origin, where a rotation by a few 1e-7 radians moves a point by ~1e-3.
    const std::vector<Vec3> far = {{1000, 0, 0}, {0, 1000, 0}};
    const std::vector<NdArray<int, 2>> farEdge = {{0, 1}};
    // Each component is at most 5e-7 away from the identity's, inside the 1e-6 tolerance. The case
    // using it compares exactly, so even a tiny shift would show.
    const TransformRT nearIdentity{{5e-7f, -5e-7f, 5e-7f, 1.0f}, {5e-7f, 0.0f, -5e-7f}};
    // A quaternion x of 2e-6 is a turn of about 4e-6 radians, which lifts (0, 1000, 0) by about
    // 0.004 along z, far above the 1e-5 the comparison allows.
    const TransformRT beyondIdentity{{2e-6f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    // Tells the order of two transforms apart from a missing one: (1, 0, 0) is lifted to (1, 0, 1)
    // and then turned to (1, 1, 1).
    const TransformRT lifted{{}, {0.0f, 0.0f, 1.0f}};
    // The quarter turn maps (x, y, z) to (1 - y, x, z).
    const auto turned = [](const Vec3& p) -> Vec3 { return {1.0f - p[1], p[0], p[2]}; };

    // A case that leaves out its last field is compared with the tolerance. That suits the ones
    // passing through a rotation, where rounding is expected.
    const std::vector<CollectorCase> cases = {
        {"an empty line list", std::nullopt, [](DebugDrawCollector& c) { c.DrawLines({}); }, {}, {}, {}},
        {"an odd vertex count is kept whole",
         std::nullopt,
         [](DebugDrawCollector& c) {
             // Three different colours make a swapped or dropped vertex visible; the values mean
             // nothing more.
             const DebugLineVertex v[3] = {{1, 2, 3, 7u}, {4, 5, 6, 8u}, {7, 8, 9, 9u}};
             c.DrawLines(Span<const DebugLineVertex>(v, 3));
         },
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}},
         {7u, 8u, 9u},
         {},
         true},
        {"axes of the identity frame",
         std::nullopt,
         [](DebugDrawCollector& c) { c.DrawAxes(TransformRT{}, 1.0f); },
         {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 1}},
         {kRed, kRed, kGreen, kGreen, kBlue, kBlue},
         {},
         true},
        {"axes carried by the current transform",
         kQuarterTurn,
         [](DebugDrawCollector& c) { c.DrawAxes(TransformRT{}, 1.0f); },
         {{1, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 1}},
         {kRed, kRed, kGreen, kGreen, kBlue, kBlue},
         {}},
        {"the 24 vertices of a box",
         std::nullopt,
         [](DebugDrawCollector& c) {
             // The expected vertices are written out by hand in this case, so the edge order that
             // BoxEdges assumes in the later ones is itself checked against the collector.
             c.DrawAabb(MakeAabb({0, 0, 0}, {1, 2, 3}), kGrey);
         },
         {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 3}, {1, 0, 3}, {0, 0, 3}, {0, 0, 3}, {0, 0, 0},
          {0, 2, 0}, {1, 2, 0}, {1, 2, 0}, {1, 2, 3}, {1, 2, 3}, {0, 2, 3}, {0, 2, 3}, {0, 2, 0},
          {0, 0, 0}, {0, 2, 0}, {1, 0, 0}, {1, 2, 0}, {1, 0, 3}, {1, 2, 3}, {0, 0, 3}, {0, 2, 3}},
         Repeat(kGrey, 24),
         {},
         true},
        {"a cube is the box of its centre and half extent",
         std::nullopt,
         [](DebugDrawCollector& c) {
             // 1 - 0.5 and 1 + 0.5 are exact in binary, which is why this case can be compared
             // without tolerance.
             c.DrawCube({1, 1, 1}, 0.5f, kGrey);
         },
         AabbEdges({0.5f, 0.5f, 0.5f}, {1.5f, 1.5f, 1.5f}),
         Repeat(kGrey, 24),
         {},
         true},
        {"a box under the current transform turns with it",
         kQuarterTurn,
         [](DebugDrawCollector& c) {
             c.DrawAabb(MakeAabb({0, 0, 0}, {1, 2, 3}), kGrey);
         },
         [&] {
             // Turns each vertex but keeps the order: the edges stay those of the local box, and
             // the corner (1, 2, 3) lands on (-1, 1, 3). Taking the bounds of the turned box
             // instead would give another sequence.
             std::vector<Vec3> edges = AabbEdges({0, 0, 0}, {1, 2, 3});
             for (Vec3& p : edges) {
                 p = turned(p);
             }
             return edges;
         }(),
         Repeat(kGrey, 24),
         {}},
        {"an unrotated oriented box is the box around its centre",
         std::nullopt,
         [](DebugDrawCollector& c) {
             // Centre plus and minus half extent: 1 +- 0.5, 2 +- 1 and 3 +- 1.5.
             c.DrawOrientedBox(MakeObb({1, 2, 3}, {0.5f, 1.0f, 1.5f}), kGrey);
         },
         AabbEdges({0.5f, 1.0f, 1.5f}, {1.5f, 3.0f, 4.5f}),
         Repeat(kGrey, 24),
         {},
         true},
        {"an oriented box's corners are centre + R (+-h)",
         std::nullopt,
         // Rows of a quarter turn about z: R (x, y, z) = (-y, x, z).
         [](DebugDrawCollector& c) {
             // The half extents differ per axis, so applying the transposed rotation, or rotating
             // the centre too, would give other corners.
             c.DrawOrientedBox(MakeObb({1, 2, 3}, {1, 2, 3}, {0, -1, 0}, {1, 0, 0}, {0, 0, 1}), kGrey);
         },
         BoxEdges([](int x, int y, int z) -> Vec3 {
             // The high corner (1, 2, 3) turns to (-2, 1, 3), and the centre brings it to (-1, 3,
             // 6).
             const Vec3 l{x ? 1.0f : -1.0f, y ? 2.0f : -2.0f, z ? 3.0f : -3.0f};
             return {1.0f - l[1], 2.0f + l[0], 3.0f + l[2]};
         }),
         Repeat(kGrey, 24),
         {}},
        {"an oriented box under the current transform",
         kQuarterTurn,
         [](DebugDrawCollector& c) {
             // Its own rotation is the identity here, so what turns the box is the entity's
             // transform alone; the low corner (-1, -2, -3) ends up at (3, -1, -3).
             c.DrawOrientedBox(MakeObb({0, 0, 0}, {1, 2, 3}), kGrey);
         },
         BoxEdges([&](int x, int y, int z) -> Vec3 {
             return turned({x ? 1.0f : -1.0f, y ? 2.0f : -2.0f, z ? 3.0f : -3.0f});
         }),
         Repeat(kGrey, 24),
         {}},
        {"indexed lines",
         std::nullopt,
         [&](DebugDrawCollector& c) { c.DrawIndexedLines(triangle, twoEdges, kGrey, TransformRT{}); },
         {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}},
         Repeat(kGrey, 4),
         {},
         true},
        {"indexed lines placed by their transform, then the current one",
         kQuarterTurn,
         [&](DebugDrawCollector& c) { c.DrawIndexedLines(triangle, twoEdges, kGrey, lifted); },
         {{1, 0, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 1}},
         Repeat(kGrey, 4),
         {}},
        {"points without edges",
         std::nullopt,
         [&](DebugDrawCollector& c) { c.DrawIndexedLines(triangle, {}, kGrey, TransformRT{}); },
         {},
         {},
         {}},
        {"an edge naming a missing point is left out",
         std::nullopt,
         [&](DebugDrawCollector& c) {
             // With three points, 5 lies past the end and -1 before the start. Both edges vanish
             // whole, including their valid end, while the one between them keeps its direction
             // from point 2 to point 1.
             const std::vector<NdArray<int, 2>> edges = {{0, 5}, {2, 1}, {-1, 0}};
             c.DrawIndexedLines(triangle, edges, kGrey, TransformRT{});
         },
         {{0, 1, 0}, {1, 0, 0}},
         Repeat(kGrey, 2),
         {},
         true},
        {"a transform within 1e-6 of the identity leaves the points as passed",
         std::nullopt,
         [&](DebugDrawCollector& c) { c.DrawIndexedLines(far, farEdge, kGrey, nearIdentity); },
         far,
         Repeat(kGrey, 2),
         {},
         true},
        {"a transform beyond 1e-6 of the identity moves them",
         std::nullopt,
         [&](DebugDrawCollector& c) { c.DrawIndexedLines(far, farEdge, kGrey, beyondIdentity); },
         {beyondIdentity.TransformPoint(far[0]), beyondIdentity.TransformPoint(far[1])},
         Repeat(kGrey, 2),
         {}},
        {"each endpoint takes its point's colour",
         std::nullopt,
         [&](DebugDrawCollector& c) {
             // The colours run parallel to the points, not to the edges: {0, 1} and {1, 2} give
             // red, green, green, blue.
             const std::vector<uint32_t> colors = {kRed, kGreen, kBlue};
             c.DrawColoredIndexedLines(triangle, twoEdges, colors);
         },
         {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}},
         {kRed, kGreen, kGreen, kBlue},
         {},
         true},
        {"coloured indexed lines under the current transform",
         kQuarterTurn,
         [&](DebugDrawCollector& c) {
             const std::vector<uint32_t> colors = {kRed, kGreen, kBlue};
             c.DrawColoredIndexedLines(triangle, twoEdges, colors);
         },
         {{1, 0, 0}, {1, 1, 0}, {1, 1, 0}, {0, 0, 0}},
         {kRed, kGreen, kGreen, kBlue},
         {}},
        {"a sphere moves with the current transform and keeps its radius",
         kQuarterTurn,
         [](DebugDrawCollector& c) {
             // The position (1, 0, 0) turns to (0, 1, 0) and shifts to (1, 1, 0).
             c.DrawSphere({{1, 0, 0}, 0.25f, kGrey});
         },
         {},
         {},
         {{{1, 1, 0}, 0.25f, kGrey}}},
        {"a vertex under a quarter turn and a shift",
         kQuarterTurn,
         [](DebugDrawCollector& c) {
             const DebugLineVertex v{1, 0, 0, kGrey};
             c.DrawLines(Span<const DebugLineVertex>(&v, 1));
         },
         {{1, 1, 0}},
         {kGrey},
         {}},
    };

    // One local and one world system run the current case's drawing on one entity.
    const CollectorCase* active = nullptr;
    // The callbacks capture the pointer by reference, so two systems registered once can draw
    // whichever case the loop selects. It is null until then, hence nothing may collect before the
    // loop.
    DebugDrawSystem local;
    local.name = "Local";
    local.drawLocal = [&active](const Registry&, entt::entity, DebugDrawCollector& c) { active->draw(c); };
    DebugDrawSystem world;
    world.name = "World";
    world.drawWorld = [&active](const Registry&, entt::entity, DebugDrawCollector& c) { active->draw(c); };
    // Both systems select the same component and there is a single entity, so one Collect runs the
    // case's drawing exactly once.
    _debugDraw->RegisterSystem(std::move(local), entt::get<CProbe>);
    _debugDraw->RegisterSystem(std::move(world), entt::get<CProbe>);
    _debugDraw->FinalizeSystems();
    const entt::entity e = MakeActor(_registry);
    _debugDraw->SetEnabled(true);

    for (const CollectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        active = &c;
        // Written in place, which raises no registry signal; Collect has to read the transform
        // anew on each pass for the cases to come out right. World cases reset it to the identity.
        _registry.get<CRootTransform>(e).worldFromLocal = c.current.value_or(TransformRT{});
        // The presence of a transform picks the system: a local draw has the entity's root as its
        // current transform, a world draw has none.
        const int index = _debugDraw->FindSystem(c.current ? "Local" : "World");
        _debugDraw->SetSystemEnabled(index, true);
        const DebugDrawPrimitives out = _debugDraw->Collect();
        // Only one system may be on per case, or the next one would be drawn twice. The result is
        // read after the switch, which works because its spans keep their content until the next
        // Collect.
        _debugDraw->SetSystemEnabled(index, false);

        // The sizes are asserted first, since the loops index the output by the length of the
        // expectation.
        ASSERT_EQ(out.linePositions.size(), c.lines.size());
        ASSERT_EQ(out.lineColors.size(), c.lines.size());
        for (size_t i = 0; i < c.lines.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                if (c.exact) {
                    EXPECT_EQ(out.linePositions[i][k], c.lines[i][k]) << "vertex " << i;
                } else {
                    EXPECT_NEAR(out.linePositions[i][k], c.lines[i][k], 1e-5f) << "vertex " << i;
                }
            }
            EXPECT_EQ(out.lineColors[i], c.lineColors[i]) << "vertex " << i;
        }
        ASSERT_EQ(out.spherePositions.size(), c.spheres.size());
        ASSERT_EQ(out.sphereRadii.size(), c.spheres.size());
        ASSERT_EQ(out.sphereColors.size(), c.spheres.size());
        for (size_t i = 0; i < c.spheres.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(out.spherePositions[i][k], c.spheres[i].position[k], 1e-5f);
            }
            // A rigid transform must not scale the radius, so no tolerance is given.
            EXPECT_EQ(out.sphereRadii[i], c.spheres[i].radius);
            EXPECT_EQ(out.sphereColors[i], c.spheres[i].color);
        }
    }
    // The case beyond the identity really differs from the points as passed.
    EXPECT_NE(beyondIdentity.TransformPoint(far[1])[2], far[1][2]);
}

// ---- activation and the entities' announcements

TEST_F(DebugDrawTest, SystemsActivateWithTheMasterSwitchAndTheirViewsWalkFromTheLastEntity) {
    // Both entities exist before the system is registered, so they can't be announced by signals;
    // switching on has to find them by walking the view.
    const entt::entity first = MakeActor(_registry);
    const entt::entity second = MakeActor(_registry);
    _debugDraw->RegisterSystem(RecordingSystem("R"), entt::get<CProbe>);
    _debugDraw->FinalizeSystems();

    // Off as a whole: a system may be switched freely and hears nothing.
    _debugDraw->SetSystemEnabled(0, true);
    _debugDraw->SetSystemEnabled(0, false);
    // Ends with the system switched on, while its activation still waits for the master switch.
    _debugDraw->SetSystemEnabled(0, true);
    EXPECT_TRUE(TakeEvents().empty());

    _debugDraw->SetEnabled(true);
    // The system itself starts before its first entity arrives, so its own setup can be relied on
    // in the entity callback. The walk goes from the newest entity to the oldest.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"R on", Event("R", second, true), Event("R", first, true)}));
    // Setting what is already set runs nothing.
    _debugDraw->SetEnabled(true);
    _debugDraw->SetSystemEnabled(0, true);
    EXPECT_TRUE(TakeEvents().empty());

    // Connected now: a new entity is announced.
    const entt::entity third = MakeActor(_registry);
    // One event, although creation added three components.
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{Event("R", third, true)});

    // Off again: the entities leave in walk order, then the system stops, and it hears no more.
    _debugDraw->SetEnabled(false);
    // The mirror image of switching on: entities first, the system last, so no entity callback
    // reaches a system that has already stopped.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{Event("R", third, false), Event("R", second, false),
                                                      Event("R", first, false), "R off"}));
    MakeActor(_registry);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_FALSE(_debugDraw->IsEnabled());
    // The system's own switch survives the master switch, so turning the whole back on restores
    // the earlier choice.
    EXPECT_TRUE(_debugDraw->IsSystemEnabled(0));
}

TEST_F(DebugDrawTest, AnEntityIsAnnouncedOnceWhenItsCreationEndsAndLeavesBeforeItsComponentsGo) {
    _debugDraw->RegisterSystem(RecordingSystem("R"), entt::get<CProbe>);
    _debugDraw->FinalizeSystems();
    _debugDraw->SetSystemEnabled(0, true);
    _debugDraw->SetEnabled(true);
    // With no entity in the registry, activation consists of the system's own event alone.
    ASSERT_EQ(TakeEvents(), std::vector<std::string>{"R on"});

    // Built step by step, with the same order as MakeActor, to check the silence before the last
    // component.
    const entt::entity e = _registry.create();
    _registry.emplace<CRootTransform>(e);
    _registry.emplace<CProbe>(e);
    EXPECT_TRUE(TakeEvents().empty()) << "creation has not finished";
    _registry.emplace<TagFullyInitialized>(e);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{Event("R", e, true)});
    _registry.emplace<TagOtherExclusion>(e);
    // Raises EnTT's update signal; a system follows only the entity's entering and leaving its
    // selection, and reads changed values when it draws.
    _registry.patch<CProbe>(e, [](CProbe& probe) { probe.value = 1; });
    EXPECT_TRUE(TakeEvents().empty()) << "neither a foreign component nor a change announces anything";

    // Removing one component of the view makes it leave, with the component still there.
    _registry.remove<TagOtherExclusion>(e);
    // EnTT signals a removal before it happens, which is what lets the event read "complete". The
    // single event expected next also shows that removing the foreign tag on the line before said
    // nothing.
    _registry.remove<CProbe>(e);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{Event("R", e, false)});
    // This time the probe arrives after the initialisation tag: whichever needed component comes
    // last triggers the announcement.
    _registry.emplace<CProbe>(e);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{Event("R", e, true)});

    // Destruction: told once, before any of its components goes.
    _registry.destroy(e);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{Event("R", e, false)});
}

TEST_F(DebugDrawTest, ExcludedTagsTakeAnActorOutAndBackOnlyWhenTheLastGoes) {
    // The registry carries the scene's number in its context, and the handle below is made with
    // the same 7, so it refers to an actor of this scene.
    _registry.ctx().emplace<CSceneHandle>(7u);
    const entt::entity e = MakeActor(_registry);
    const ActorHandle handle = ActorHandle::FromParts(7u, entt::to_integral(e));
    // Two excluded types, so that one tag can go while the other still holds the entity out.
    _debugDraw->RegisterSystem(RecordingSystem("R"), entt::get<CProbe>,
                               entt::exclude<TagExcludedFromDebugDraw, TagOtherExclusion>);
    _debugDraw->FinalizeSystems();
    _debugDraw->SetSystemEnabled(0, true);
    _debugDraw->SetEnabled(true);
    TakeEvents();

    // Shared by the calls up to the IsOK check. As a recorded failure stops later calls, a failed
    // one among them would also upset the events that follow.
    Error error;
    _debugDraw->SetActorDebugDrawEnabled(handle, false, error);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{Event("R", e, false)});
    EXPECT_TRUE(_registry.all_of<TagExcludedFromDebugDraw>(e));
    // Excluded again: the tag is replaced, which announces nothing.
    _debugDraw->SetActorDebugDrawEnabled(handle, false, error);
    EXPECT_TRUE(TakeEvents().empty());
    _debugDraw->SetActorDebugDrawEnabled(handle, true, error);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{Event("R", e, true)});
    // The tag is already gone, so there is nothing to remove and nothing to announce.
    _debugDraw->SetActorDebugDrawEnabled(handle, true, error);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_FALSE(_registry.all_of<TagExcludedFromDebugDraw>(e));
    EXPECT_TRUE(error.IsOK());

    // With two exclusions the entity comes back when the last one goes.
    _registry.emplace<TagOtherExclusion>(e);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{Event("R", e, false)});
    // The other tag is still present, so adding and removing this one changes nothing for the
    // system.
    _debugDraw->SetActorDebugDrawEnabled(handle, false, error);
    _debugDraw->SetActorDebugDrawEnabled(handle, true, error);
    EXPECT_TRUE(TakeEvents().empty());
    // Now both tags are on, and they go in the opposite order to before: the foreign one first
    // without effect, then the engine's, which brings the entity back.
    _debugDraw->SetActorDebugDrawEnabled(handle, false, error);
    _registry.remove<TagOtherExclusion>(e);
    EXPECT_TRUE(TakeEvents().empty());
    _debugDraw->SetActorDebugDrawEnabled(handle, true, error);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{Event("R", e, true)});

    // A failure already recorded stops the call; a stale handle is refused.
    Error earlier;
    // The handle is still valid at this point, so the absence of the tag afterwards can only come
    // from the error set beforehand.
    earlier.SetMessage("earlier", __FILE__, __LINE__);
    _debugDraw->SetActorDebugDrawEnabled(handle, false, earlier);
    EXPECT_FALSE(_registry.all_of<TagExcludedFromDebugDraw>(e));
    _registry.destroy(e);
    TakeEvents();
    // A fresh error, because the one already set would stop the call before it looked at the
    // handle.
    Error stale;
    _debugDraw->SetActorDebugDrawEnabled(handle, false, stale);
    EXPECT_STREQ(stale.GetMessage(), "Invalid ActorHandle.");
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DebugDrawTest, DestroyingTheDebugDrawDeactivatesItsSystems) {
    const entt::entity e = MakeActor(_registry);
    _debugDraw->RegisterSystem(RecordingSystem("R"), entt::get<CProbe>);
    // Never switched on, so it must not receive an "off" either: only systems that were activated
    // are deactivated.
    _debugDraw->RegisterSystem(RecordingSystem("Idle"), entt::get<CProbe>);
    _debugDraw->FinalizeSystems();
    _debugDraw->SetSystemEnabled(_debugDraw->FindSystem("R"), true);
    _debugDraw->SetEnabled(true);
    TakeEvents();

    // Done while the fixture and its log still exist, so the events raised by the destruction can
    // be read.
    _debugDraw.reset();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{Event("R", e, false), "R off"}));
    // Creating one actor and destroying another raises both construction and removal signals; a
    // listener left behind would now be called on a destroyed object.
    MakeActor(_registry);
    _registry.destroy(e);
    EXPECT_TRUE(TakeEvents().empty()) << "no listener is left on the registry";
}

// ---- the collect pass

TEST_F(DebugDrawTest, CollectRunsSystemsByPriorityGlobalThenWorldThenLocal) {
    // Two entities, so a per-entity callback shows up twice in the output and a global one once.
    MakeActor(_registry);
    MakeActor(_registry);
    // Each system draws spheres whose radius tells who drew them.
    const auto system = [](const char* name, float priority) {
        DebugDrawSystem s;
        s.name = name;
        s.priority = priority;
        // The priority doubles as the radius, which makes the list of radii a record of the
        // drawing order. Negative radii are mere markers and pass through unchanged.
        s.drawWorld = [priority](const Registry&, entt::entity, DebugDrawCollector& c) {
            c.DrawSphere({{}, priority, 0u});
        };
        return s;
    };
    // Names and priorities are deliberately out of step: indices follow A to E, while drawing goes
    // E, B, D, A, C.
    _debugDraw->RegisterSystem(system("A", -1.0f), entt::get<CProbe>);
    _debugDraw->RegisterSystem(system("B", 1.0f), entt::get<CProbe>);
    _debugDraw->RegisterSystem(system("C", -2.0f), entt::get<CProbe>);
    _debugDraw->RegisterSystem(system("D", 0.0f), entt::get<CProbe>);
    DebugDrawSystem phases;
    phases.name = "E";
    phases.priority = 5.0f;
    // Radii 10, 20 and 30 mark the three phases of one system, apart from the priorities of the
    // others.
    phases.drawGlobal = [](const Registry&, DebugDrawCollector& c) { c.DrawSphere({{}, 10.0f, 0u}); };
    phases.drawWorld = [](const Registry&, entt::entity, DebugDrawCollector& c) { c.DrawSphere({{}, 20.0f, 0u}); };
    phases.drawLocal = [](const Registry&, entt::entity, DebugDrawCollector& c) { c.DrawSphere({{}, 30.0f, 0u}); };
    _debugDraw->RegisterSystem(std::move(phases), entt::get<CProbe>);
    _debugDraw->FinalizeSystems();
    for (int i = 0; i < _debugDraw->GetNumSystems(); ++i) {
        _debugDraw->SetSystemEnabled(i, true);
    }

    const auto radii = [&] {
        // Copied into a vector because the spans point into arrays that the next Collect reuses.
        const DebugDrawPrimitives out = _debugDraw->Collect();
        return std::vector<float>(out.sphereRadii.begin(), out.sphereRadii.end());
    };
    EXPECT_TRUE(radii().empty()) << "the master switch is off";
    _debugDraw->SetEnabled(true);
    // E comes first with one global, two world and two local spheres, then B, D, A and C with two
    // each. The phases run within a system: B's world spheres come after E's local ones, so no
    // phase is gathered across systems.
    EXPECT_EQ(radii(), (std::vector<float>{10, 20, 20, 30, 30, 1, 1, 0, 0, -1, -1, -2, -2}));
    _debugDraw->SetSystemEnabled(_debugDraw->FindSystem("B"), false);
    _debugDraw->SetSystemEnabled(_debugDraw->FindSystem("E"), false);
    // Switching two systems off takes out their spheres and keeps the order of the rest.
    EXPECT_EQ(radii(), (std::vector<float>{0, 0, -1, -1, -2, -2}));

    // Switched off, the pass clears what the last one left and returns five empty spans.
    _debugDraw->SetEnabled(false);
    const DebugDrawPrimitives off = _debugDraw->Collect();
    EXPECT_EQ(off.linePositions.data(), nullptr);
    EXPECT_EQ(off.lineColors.data(), nullptr);
    EXPECT_EQ(off.spherePositions.data(), nullptr);
    EXPECT_EQ(off.sphereRadii.data(), nullptr);
    EXPECT_EQ(off.sphereColors.data(), nullptr);
    // Sizes are unsigned, so a sum of zero means each of the five is zero.
    EXPECT_EQ(off.linePositions.size() + off.lineColors.size() + off.spherePositions.size() + off.sphereRadii.size() +
                  off.sphereColors.size(),
              0u);
}

TEST_F(DebugDrawTest, ASteadyPictureAllocatesNothing) {
    // Declared before the debug draw that allocates from it, so it is destroyed later and can
    // still take the memory back.
    testing::TrackingAllocator tracker;
    // A second debug draw on the fixture's registry. The registry allocates by itself, so making
    // entities doesn't disturb the count.
    std::unique_ptr<DebugDrawInternal> counted = DebugDrawInternal::Create(_registry, &tracker);
    // Boxes, spheres and a transformed point set (the scratch array) from 50 entities.
    const std::vector<Vec3> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<NdArray<int, 2>> edges = {{0, 1}, {1, 2}, {2, 0}};
    for (const char* name : {"Boxes", "Spheres"}) {
        DebugDrawSystem s;
        s.name = name;
        // The loop variable is captured by value because it ends with its iteration, whereas the
        // points and edges outlive the debug draw's last pass and can be taken by reference.
        s.drawLocal = [&, name](const Registry&, entt::entity, DebugDrawCollector& c) {
            // Compares the text; comparing the two pointers would depend on how the literals are
            // stored.
            if (std::string_view(name) == "Boxes") {
                c.DrawAabb(MakeAabb({0, 0, 0}, {1, 1, 1}), 1u);
                // The quarter turn is far from the identity, so the points really have to be
                // transformed and the scratch array gets used.
                c.DrawIndexedLines(points, edges, 2u, kQuarterTurn);
            } else {
                c.DrawSphere({{0, 0, 0}, 1.0f, 3u});
            }
        };
        counted->RegisterSystem(std::move(s), entt::get<CProbe>);
    }
    counted->FinalizeSystems();
    for (int i = 0; i < 50; ++i) {
        MakeActor(_registry, kQuarterTurn);
    }
    counted->SetEnabled(true);
    // Index 0 is "Boxes" and 1 is "Spheres", by the order of their names.
    counted->SetSystemEnabled(0, true);
    counted->SetSystemEnabled(1, true);

    const DebugDrawPrimitives first = counted->Collect();
    // Includes what creation and registration took; only the growth after this point matters.
    const int afterFirst = tracker.allocations;
    EXPECT_GT(afterFirst, 0);
    const DebugDrawPrimitives second = counted->Collect();
    EXPECT_EQ(tracker.allocations, afterFirst);
    // The same address shows that the arrays are reused, so the first result now views the second
    // pass's data. A caller must not keep the spans across a Collect.
    EXPECT_EQ(second.linePositions.data(), first.linePositions.data());
    // Per entity 24 vertices for the box and 3 edges * 2 = 6 for the indexed lines, 1500 in all.
    EXPECT_EQ(second.linePositions.size(), 50u * (24u + 6u));
    EXPECT_EQ(second.sphereRadii.size(), 50u);
    // Switching a system off and on again rebuilds the draw order in the list's own room.
    counted->SetSystemEnabled(1, false);
    counted->SetSystemEnabled(1, true);
    counted->Collect();
    EXPECT_EQ(tracker.allocations, afterFirst);
    // Destroyed by hand, so the balance can be read afterwards.
    counted.reset();
    EXPECT_EQ(tracker.outstandingBytes, 0u);
}

// ---- misuse

TEST_F(DebugDrawTest, MisuseIsReportedThroughAssertionsAndTouchesNoSystem) {
    // Assertions are collected in this list instead of ending the run, so the test sees both the
    // report and what the code does after it. The list is shared by all steps below and cleared
    // between them.
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    DebugDrawSystem first;
    first.name = "Same";
    first.description = "first";
    DebugDrawSystem second;
    second.name = "Same";
    second.description = "second";
    _debugDraw->RegisterSystem(std::move(first), entt::get<CProbe>);
    // The duplicate is reported and dropped: the first description stays, and the count after
    // "Other" is 2, not 3.
    _debugDraw->RegisterSystem(std::move(second), entt::get<CProbe>);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "false");
    EXPECT_EQ(reports[0].message, "All DebugDrawSystem names must be unique.");
    DebugDrawSystem other;
    other.name = "Other";
    _debugDraw->RegisterSystem(std::move(other), entt::get<CProbe>);
    _debugDraw->FinalizeSystems();
    EXPECT_EQ(_debugDraw->GetNumSystems(), 2);
    // Registered last but first by name, so the indices are those of the sorted order.
    EXPECT_EQ(_debugDraw->FindSystem("Other"), 0);
    EXPECT_EQ(_debugDraw->FindSystem("Same"), 1);
    EXPECT_EQ(_debugDraw->GetSystemDescription(1), "first");
    EXPECT_EQ(_debugDraw->FindSystem("Missing"), -1);
    // A mere prefix of "Same" is no match.
    EXPECT_EQ(_debugDraw->FindSystem("Sam"), -1);

    _debugDraw->FinalizeSystems();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].expression, "!_hasFinalizedSystems");
    EXPECT_EQ(reports[1].message, "Redundant call");
    // Registration after finalising is reported and, when the handler lets it, goes on.
    DebugDrawSystem late;
    late.name = "Late";
    _debugDraw->RegisterSystem(std::move(late), entt::get<CProbe>);
    // The report is a warning here, not a refusal: the count rises to 3.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].message, "Illegal to register more systems after FinalizeSystems was called");
    EXPECT_EQ(_debugDraw->GetNumSystems(), 3);

    // An index past the end is reported and touches nothing.
    reports.clear();
    _debugDraw->SetEnabled(true);
    // Three systems make 3 the first index past the end. This call and the next three give one
    // report each, the four counted below.
    _debugDraw->SetSystemEnabled(3, true);
    EXPECT_FALSE(_debugDraw->IsSystemEnabled(3));
    EXPECT_EQ(_debugDraw->GetSystemName(3), "");
    EXPECT_EQ(_debugDraw->GetSystemDescription(7), "");
    ASSERT_EQ(reports.size(), 4u);
    for (const testing::RecordedAssertion& report : reports) {
        EXPECT_EQ(report.expression, "index < isize(_systems)");
        EXPECT_EQ(report.message, "");
    }
    // Checks that the refused switch didn't land on an existing system.
    for (int i = 0; i < _debugDraw->GetNumSystems(); ++i) {
        EXPECT_FALSE(_debugDraw->IsSystemEnabled(i));
    }
    // A negative index is refused the same way, without a report of its own.
    _debugDraw->SetSystemEnabled(-1, true);
    EXPECT_EQ(_debugDraw->GetSystemName(-1), "");

    // Another thread is not the owner until it takes the debug draw over.
    reports.clear();
    // Of the three calls only the first is reported: the second makes this thread the owner
    // without a report, and the third then comes from the owner. The join makes the thread's
    // entries visible before the list is read.
    std::thread([&] {
        _debugDraw->GetNumSystems();
        _debugDraw->RebindOwnerThread();
        _debugDraw->Collect();
    }).join();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "std::this_thread::get_id() == _myThreadId");
    // Ownership has moved for good, so the test's own thread is now the foreign one; the result is
    // ignored, as the call only serves to trigger the check.
    _debugDraw->IsEnabled();
    EXPECT_EQ(reports.size(), 2u);
    // Takes ownership back, which also leaves the debug draw with the thread that will run
    // TearDown.
    _debugDraw->RebindOwnerThread();
    _debugDraw->IsEnabled();
    EXPECT_EQ(reports.size(), 2u);
}

} // namespace
} // namespace tarvo
