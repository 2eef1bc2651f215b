// A body set on a static plate of any thickness rests on its top, whatever the collider the plate
// gets, the body's mass, the step size and where the table stands; and a plate too thin for the
// SDF grid it gets is read through its faces, in the cells its lattice marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/collider_names.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {


constexpr int kDiverged = int(ConvergenceStatus::Diverged);

struct Table {
    // The plate's collider, or the one RigidActorParams gives by default.
    std::optional<ColliderType> collider;
    float thickness = 0.0f;
    float cube = 0.0f;
    float mass = 0.0f;
    double step = 0.0;
    // Where the table stands along x.
    float x = 0.0f;
};

struct Rest {
    // The cube's centre height over the plate's top: at the end, and the least over the steps.
    float end = 0.0f;
    float lowest = 1e9f;
    int diverged = 0;
    // The steps that ended Stopped in the last 0.7 s of the run, when the cube has come to rest.
    int stoppedAtRest = 0;
};

// A cube of the table's size and mass set 1 cm above a static 2 x 2 m plate whose top is at z = 0,
// stepped 300 times under gravity.
Rest RestOnPlate(const Table& table) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("plate table");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    RigidActorParams plate;
    plate.name = "plate";
    plate.isStatic = true;
    plate.shape = testing::BoxSurfaceShape(context.get(), {-1.0f, -1.0f, -table.thickness},
                                           {2.0f, 2.0f, table.thickness}, error);
    plate.worldFromLocal.translation = {table.x, 0.0f, 0.0f};
    if (table.collider.has_value()) {
        plate.colliderType = *table.collider;
    }
    scene->CreateRigidActor(plate, error);
    RigidActorParams cube;
    cube.name = "cube";
    const float h = 0.5f * table.cube;
    cube.shape = testing::BoxSurfaceShape(context.get(), {-h, -h, -h}, {table.cube, table.cube, table.cube}, error);
    cube.mass = table.mass;
    cube.worldFromLocal.translation = {table.x, 0.0f, h + 0.01f};
    if (table.collider.has_value()) {
        cube.colliderType = *table.collider;
    }
    Actor* body = scene->CreateRigidActor(cube, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Rest out;
    for (int s = 0; s < 300 && body != nullptr; ++s) {
        scene->Step(table.step);
        out.diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
        const bool atRest = double(300 - s) * table.step <= 0.7;
        out.stoppedAtRest +=
            atRest && scene->GetSolverStats().worstConvergenceStatus == int(ConvergenceStatus::Stopped) ? 1 : 0;
        out.end = body->GetCenterOfMassTransform(error).translation[2];
        out.lowest = std::min(out.lowest, out.end);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

class ThinPlate : public testing::LogCaptureTest {};

// A 0.1 m 1 kg and a 0.3 m 100 kg cube on plates 1 to 10 mm thick, at the steps the studio takes
// and a coarse one: each ends resting on the top (its centre within 5 mm of its half size above
// it), never sinks below the top, and at most 5 steps end Diverged. The default collider of a
// triangle mesh went through every plate thinner than 1 cm; the heavy cube hung through a 1 mm
// plate with most steps Diverged, and the light one through a 2 mm plate at 1/240 s.
TEST_F(ThinPlate, ACubeSetOnAPlateRestsOnItsTop) {
    const std::optional<ColliderType> colliders[] = {std::nullopt, ColliderType::Sdf, ColliderType::Mesh,
                                                     ColliderType::Box};
    for (const std::optional<ColliderType> collider : colliders) {
        for (const float thickness : {0.001f, 0.002f, 0.005f, 0.01f}) {
            for (const auto [size, mass] : {std::pair{0.1f, 1.0f}, std::pair{0.3f, 100.0f}}) {
                for (const double step : {1.0 / 60.0, 0.01, 1.0 / 240.0}) {
                    SCOPED_TRACE(::testing::Message()
                                 << testing::ColliderName(collider) << " plate " << thickness * 1e3f << " mm, cube "
                                 << size << " m " << mass << " kg, h " << step);
                    const Rest rest = RestOnPlate({collider, thickness, size, mass, step, 0.0f});
                    std::printf("%-7s plate %4.1f mm, %.1f m %5.1f kg cube, h %.4f: centre %.4f m over the top "
                                "(least %.4f), %d Diverged\n",
                                testing::ColliderName(collider), thickness * 1e3f, size, mass, step, rest.end,
                                rest.lowest, rest.diverged);
                    EXPECT_NEAR(rest.end, 0.5f * size, 0.005f);
                    EXPECT_GT(rest.lowest, 0.0f);
                    EXPECT_LE(rest.diverged, 5);
                }
            }
        }
    }
}

// A dense 0.1 m box, 10 or 100 kg, set on a 1 or 2 mm plate at the studio's short step of 1/240 s
// rests on its top: its bottom within a millimetre of it, never below the plate's underside (landing
// it presses 1.25 mm into the 2 mm plate), and no more than 5 steps Stopped once it has come to
// rest. A heavy body's contact follows its load to rest 0.5 mm deep, the middle of a 1 mm plate:
// landing, the box was pressed past it, kept on its side there from its outward normal by every
// following stage, and sank on step by step to the far face and through it (its bottom 3.9 mm
// down, past the plate's underside, 168 - 209 of 300 steps Stopped).
TEST_F(ThinPlate, AHeavyBoxRestsOnAThinPlateAtShortSteps) {
    const std::optional<ColliderType> colliders[] = {std::nullopt, ColliderType::Sdf, ColliderType::Mesh,
                                                     ColliderType::Box};
    for (const std::optional<ColliderType> collider : colliders) {
        for (const float thickness : {0.001f, 0.002f}) {
            for (const float mass : {10.0f, 100.0f}) {
                SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " plate " << thickness * 1e3f
                                                  << " mm, " << mass << " kg box");
                const Rest rest = RestOnPlate({collider, thickness, 0.1f, mass, 1.0 / 240.0, 0.0f});
                std::printf("%-7s plate %.0f mm, 0.1 m %5.0f kg box at 1/240 s: bottom %.5f m (least %.5f), %d "
                            "Stopped at rest, %d Diverged\n",
                            testing::ColliderName(collider), thickness * 1e3f, mass, rest.end - 0.05f,
                            rest.lowest - 0.05f, rest.stoppedAtRest, rest.diverged);
                EXPECT_NEAR(rest.end, 0.05f, 0.001f);
                EXPECT_GT(rest.lowest, 0.05f - thickness);
                EXPECT_LE(rest.stoppedAtRest, 5);
                EXPECT_LE(rest.diverged, 5);
            }
        }
    }
}

// The light cube on a 1 cm plate rests at the same height 0 to 9.9 km from the origin (at 5 km
// the coarser placements let it sink past the box plate's middle, and then most steps ended
// Diverged).
TEST_F(ThinPlate, ATableFarFromTheOriginGivesTheSameRest) {
    for (const std::optional<ColliderType> collider :
         {std::optional<ColliderType>(), std::optional<ColliderType>(ColliderType::Box),
          std::optional<ColliderType>(ColliderType::Mesh)}) {
        const Rest home = RestOnPlate({collider, 0.01f, 0.1f, 1.0f, 0.01, 0.0f});
        for (const float x : {1000.0f, 5000.0f, 9900.0f}) {
            SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " plate at " << x << " m");
            const Rest far = RestOnPlate({collider, 0.01f, 0.1f, 1.0f, 0.01, x});
            std::printf("%-7s plate at %6.0f m: centre %.4f m over the top (%.4f at the origin), %d Diverged\n",
                        testing::ColliderName(collider), x, far.end, home.end, far.diverged);
            EXPECT_NEAR(far.end, home.end, 0.001f);
            EXPECT_GT(far.lowest, 0.0f);
            EXPECT_LE(far.diverged, 5);
        }
    }
}

// The 2 x 2 m plate [-1, 1] x [-1, 1] x [-thickness, 0], turned by `tilt` radians about x.
ShapeHandle TiltedPlateShape(Context* context, float thickness, float tilt, Error& error) {
    BoxSurfaceMesh mesh = MakeBoxSurfaceMesh({-1.0f, -1.0f, -thickness}, {1.0f, 1.0f, 0.0f});
    const float c = std::cos(tilt);
    const float s = std::sin(tilt);
    for (size_t i = 0; i + 2 < mesh.coordinates.size(); i += 3) {
        const float y = mesh.coordinates[i + 1];
        const float z = mesh.coordinates[i + 2];
        mesh.coordinates[i + 1] = c * y - s * z;
        mesh.coordinates[i + 2] = s * y + c * z;
    }
    return context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                       Span<const int>(mesh.triangles.data(), mesh.triangles.size()), error);
}

// What a shape's default collider resolves to, and where its query reads the faces rather than the
// grid, counted in its grid's cells across its thinnest part: a 2 m cube and a 5 mm plate (4.3
// cells across it, though its cells along it are longer) are read from the grid in their middle
// (a static mesh reads its faces about its sharp edges alone); a 2 mm plate (3 cells) and a 1 cm
// plate turned 30 degrees (the grid's cells there are 17 cm) read their faces near the plate. Each
// keeps the SDF collider with its faces beside it, and none says a word: the faces hold what the
// grid cannot (before, the thin plates got the mesh collider with a Warning, and one given Sdf the
// low-resolution Warning).
TEST_F(ThinPlate, AGridTooCoarseForAPlateReadsItsFaces) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("colliders");
    Error error;
    struct Row {
        const char* name;
        float thickness;
        float tilt;
        ColliderType requested;
        bool readsFaces;
    };
    const Row rows[] = {
        {"block", 2.0f, 0.0f, ColliderType::Auto, false},
        {"plate", 0.005f, 0.0f, ColliderType::Auto, false},
        {"thin plate", 0.002f, 0.0f, ColliderType::Auto, true},
        {"tilted plate", 0.01f, 0.5236f, ColliderType::Auto, true},
        {"sdf plate", 0.002f, 0.0f, ColliderType::Sdf, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RigidActorParams params;
        params.name = row.name;
        params.isStatic = true;
        params.colliderType = row.requested;
        params.shape = row.tilt != 0.0f ? TiltedPlateShape(context.get(), row.thickness, row.tilt, error)
                                        : testing::BoxSurfaceShape(context.get(), {-1.0f, -1.0f, -row.thickness},
                                                                   {2.0f, 2.0f, row.thickness}, error);
        const size_t before = Messages().size();
        Actor* actor = scene->CreateRigidActor(params, error);
        ASSERT_NE(actor, nullptr) << error.GetMessage();
        const entt::entity e = static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
        const auto& reg = static_cast<SceneImpl*>(scene)->GetRegistry();
        EXPECT_EQ(reg.get<CColliderInfo>(e).type, ColliderType::Sdf);
        EXPECT_FALSE(reg.all_of<CMeshCollider>(e));
        ASSERT_TRUE(reg.all_of<CSdfSideMesh>(e));
        const CSdfSideMesh& sides = reg.get<CSdfSideMesh>(e);
        // Its middle, far from its edges (about which a static mesh reads its faces whatever its
        // thickness), reads them where the plate is too thin for its grid.
        const Aabb& box = sides.collider->GetMesh()->GetAabb();
        const NdArray<float, 3> middle{0.5f * (box.min[0] + box.max[0]), 0.5f * (box.min[1] + box.max[1]),
                                       0.5f * (box.min[2] + box.max[2])};
        EXPECT_EQ(!sides.faceReads.marked.empty() && sides.faceReads.Covers(middle), row.readsFaces);
        // The side test's gate: the plate's own thickness, however it is turned.
        EXPECT_NEAR(sides.thickness, row.thickness, 1e-3f * row.thickness);
        for (size_t i = before; i < Messages().size(); ++i) {
            EXPECT_NE(Messages()[i].channel, LogChannel::Warning) << Messages()[i].message;
        }
    }
}

// The read cells are kept a bit each: a run of cells marked across a word's end, at the lattice's
// first and last cell, covers those cells' points and no other's, and a point off the lattice
// reads the grid.
TEST(FaceReadCellsTest, MarkedRunsCoverTheirCellsAlone) {
    FaceReadCells reads;
    reads.count = {5, 3, 7};
    reads.inverseCell = {4.0f, 4.0f, 4.0f};
    reads.origin = {-1.0f, 0.5f, 2.0f};
    const size_t cells = 5 * 3 * 7;
    reads.marked.assign((cells + 63) / 64, 0);
    std::vector<bool> expected(cells, false);
    for (const auto& [first, last] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {60, 66}, {100, 104}, {31, 33}}) {
        reads.MarkRun(first, last);
        for (size_t cell = first; cell <= last; ++cell) {
            expected[cell] = true;
        }
    }
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 7; ++k) {
                const size_t cell = (size_t(i) * 3 + size_t(j)) * 7 + size_t(k);
                const NdArray<float, 3> centre{reads.origin[0] + (float(i) + 0.5f) / 4.0f,
                                               reads.origin[1] + (float(j) + 0.5f) / 4.0f,
                                               reads.origin[2] + (float(k) + 0.5f) / 4.0f};
                EXPECT_EQ(reads.Covers(centre), expected[cell]) << i << " " << j << " " << k;
            }
        }
    }
    EXPECT_FALSE(reads.Covers({reads.origin[0] - 0.01f, reads.origin[1], reads.origin[2]}));
    EXPECT_FALSE(reads.Covers({reads.origin[0] + 5.0f / 4.0f, reads.origin[1], reads.origin[2]}));
}

} // namespace
} // namespace tarvo
