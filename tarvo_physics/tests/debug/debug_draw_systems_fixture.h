/*
 * Sets up a registry with a debug draw over it, so that a test can place components on entities by
 * hand and check the lines and spheres a single system produces. A test creates an entity, adds
 * the components its system reads, marks it finished and then asks for a picture by the system's
 * name. Drawing is on from the start, and systems are switched by name around each picture. The
 * free functions compare pictures with expected points and boxes and build a small tetrahedron in
 * volume and surface form.
 */
#pragma once

// What the debug-draw system tests share: a debug draw over a registry of hand-made entities,
// the lines and spheres it collects, and small shapes and checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/articulated_body/transmission.h"
#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/format_string.h"
#include "utils/log_capture.h"

#include "debug/debug_draw_pictures.h"
#include "testing/articulated_fixtures.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_pose_controller.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "shape/tarvo_shape.h"
#include "debug/tarvo_debug_draw.h"
#include "debug/tarvo_debug_draw_joint_terms.h"
#include "debug/tarvo_debug_draw_systems.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "actor/tarvo_query.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

namespace tarvo::debug_draw_test {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;
using Storages = std::vector<entt::basic_sparse_set*>;

inline constexpr float kSqrtHalf = 0.70710678f;
// A quarter turn about z: (x, y, z) -> (-y, x, z).
inline constexpr Quaternion kQuarterTurnZ{0.0f, 0.0f, kSqrtHalf, kSqrtHalf};

// The fourth lane is only padding to fill the SIMD vector and is set to 1, as in Extent.
inline Aabb MakeBox(const Vec3& lo, const Vec3& hi) {
    return {Simd<float, 4>{lo[0], lo[1], lo[2], 1.0f}, Simd<float, 4>{hi[0], hi[1], hi[2], 1.0f}};
}

// Lists the storages in the order of the template arguments. EnTT creates a storage that does not
// exist yet, so the pointers are valid even before a component of that type is added.
template <typename... T> Storages StoragesOf(Registry& registry) {
    return {&registry.storage<T>()...};
}

using testing::Line;
using testing::Picture;

class DebugDrawSystemsTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // The scene handle goes into the registry's context before the debug draw is created. Its
        // value 3 must match the one in HandleOf.
        _registry.ctx().emplace<CSceneHandle>(3u);
        _debugDraw = DebugDrawInternal::Create(_registry);
        RegisterDebugDrawSystems(*_debugDraw);
        _debugDraw->SetEnabled(true);
    }
    void TearDown() override {
        // The debug draw works on the registry, so it goes first, while the registry is still
        // alive.
        _debugDraw.reset();
        LogCaptureTest::TearDown();
    }

    // The entity is left unfinished, so that a test can add its components before calling Finish.
    entt::entity Actor(const TransformRT& root = {}) {
        const entt::entity e = _registry.create();
        _registry.emplace<CRootTransform>(e).worldFromLocal = root;
        return e;
    }
    // Creation ends: the systems see the entity from now on.
    void Finish(entt::entity e) { _registry.emplace<TagFullyInitialized>(e); }

    void Enable(const char* name, bool enabled = true) {
        const int index = _debugDraw->FindSystem(name);
        ASSERT_GE(index, 0) << name;
        _debugDraw->SetSystemEnabled(index, enabled);
    }
    // What the enabled systems draw now.
    Picture Collected() { return testing::PictureOf(_debugDraw->Collect()); }
    // What the system alone draws.
    Picture Draw(const char* name) {
        // Systems that a test enabled itself remain on and appear in this picture too. The named
        // system is off afterwards, so consecutive calls do not mix.
        Enable(name);
        Picture picture = Collected();
        Enable(name, false);
        return picture;
    }

    ActorHandle HandleOf(entt::entity e) const { return ActorHandle::FromParts(3u, entt::to_integral(e)); }

    // Declared before the debug draw, so it is destroyed after it.
    Registry _registry;
    std::unique_ptr<DebugDrawInternal> _debugDraw;
};

inline void ExpectNear(const Vec3& got, const Vec3& want, float tolerance = 1e-5f) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
    }
}

inline float Length(const Vec3& a, const Vec3& b) {
    return std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
}

// The lowest and highest corner over a picture's line vertices.
inline Aabb Extent(const Picture& picture) {
    // The bounds start inverted, so the first vertex sets both corners. A picture without lines
    // keeps the infinite values.
    Aabb box;
    box.min = Simd<float, 4>{INFINITY, INFINITY, INFINITY, 1.0f};
    box.max = Simd<float, 4>{-INFINITY, -INFINITY, -INFINITY, 1.0f};
    for (const Line& line : picture.lines) {
        for (const Vec3& p : {line.a, line.b}) {
            for (int i = 0; i < 3; ++i) {
                box.min[i] = std::min(box.min[i], p[i]);
                box.max[i] = std::max(box.max[i], p[i]);
            }
        }
    }
    return box;
}

inline void ExpectBox(const Picture& picture, const Vec3& lo, const Vec3& hi, uint32_t color) {
    // An axis-aligned box has 12 edges. The extent alone would not notice missing or extra lines
    // inside the box.
    ASSERT_EQ(picture.lines.size(), 12u);
    for (const Line& line : picture.lines) {
        EXPECT_EQ(line.color, color);
    }
    const Aabb extent = Extent(picture);
    ExpectNear(Vec3{extent.min[0], extent.min[1], extent.min[2]}, lo);
    ExpectNear(Vec3{extent.max[0], extent.max[1], extent.max[2]}, hi);
}

inline Vec3 AddScaled(const Vec3& a, float s, const Vec3& b) {
    return {a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]};
}
inline Vec3 Add(const Vec3& a, const Vec3& b) {
    return AddScaled(a, 1.0f, b);
}

inline void SetList(DynamicArray<float>& list, const std::vector<Vec3>& points) {
    // Old values are dropped first; the list then holds three floats per point, so two points give
    // six entries.
    list.Clear();
    for (const Vec3& p : points) {
        for (int i = 0; i < 3; ++i) {
            list.push_back(p[i]);
        }
    }
}

// A unit tetrahedron: its four corners, its four faces and its six edges.
inline const std::vector<Vec3> kTetCorners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

inline std::shared_ptr<TetrahedralMesh> UnitTet() {
    const NdArray<int, 4> tet{0, 1, 2, 3};
    return std::make_shared<TetrahedralMesh>(Span<const Vec3>(kTetCorners.data(), kTetCorners.size()),
                                             Span<const NdArray<int, 4>>(&tet, 1));
}

inline std::shared_ptr<TriangularMesh> TetSurface() {
    // The faces index the same corners as UnitTet and are wound to face outward: 0, 2, 1 gives a
    // normal along -z, away from corner 3.
    const std::vector<NdArray<int, 3>> faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    return std::make_shared<TriangularMesh>(Span<const Vec3>(kTetCorners.data(), kTetCorners.size()),
                                            Span<const NdArray<int, 3>>(faces.data(), faces.size()));
}

} // namespace tarvo::debug_draw_test
