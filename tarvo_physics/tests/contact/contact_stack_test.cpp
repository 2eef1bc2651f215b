// Rigid bodies resting on each other through the public interface: the synchronous contact block
// of the island couples the two bodies of every touching pair.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/log.h"

#include "utils/box_pile_poses.h"

#include "contact/tarvo_contact_island_assembly.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_derived_state.h"
#include "step/tarvo_island_solution.h"
#include "step/tarvo_solve.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr float kCube = 0.1f;

using testing::SceneOnGround;

struct StackResult {
    float maxDrift = 0.0f; // horizontal drift of any cube's centre, m
    float maxTilt = 0.0f;  // degrees
    float topDrop = 0.0f;  // how far the top cube's centre sank, m
    bool finite = true;
};

// The Newton iterations of the islands' stages from `from` seconds on.
struct NewtonWindow {
    float from = 0.0f;
    long stages = 0;
    long iterations = 0;
    long steps = 0;
    long lineSearchTrials = 0;

    void Add(Scene* scene, int step, float h) {
        if (float(step) * h < from) {
            return;
        }
        ++steps;
        const auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
        for (const entt::entity island : registry.view<CIslandSolverStats>()) {
            for (const IslandStageSolverStats& stage : registry.get<CIslandSolverStats>(island).stages) {
                ++stages;
                iterations += stage.iterations;
                lineSearchTrials += stage.lineSearchIterations;
            }
        }
    }
};

// n cubes of 0.1 m and 1 kg stacked exactly touching on a ground plane, stepped with h = 0.002.
StackResult Stack(int n, float seconds, int32_t workers, NewtonWindow* window = nullptr) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = SceneOnGround(context.get(), "stack");
    Error error;
    std::vector<Actor*> cubes;
    for (int i = 0; i < n; ++i) {
        RigidActorParams cube;
        cube.name = "cube" + std::to_string(i);
        cube.shape = testing::BoxSurfaceShape(context.get(), {0.0f, 0.0f, 0.0f}, {kCube, kCube, kCube}, error);
        cube.mass = 1.0f;
        cube.contact.coulombFrictionCoefficient = 1.0f;
        cube.worldFromLocal.translation = {-0.5f * kCube, -0.5f * kCube, kCube * float(i)};
        cubes.push_back(scene->CreateRigidActor(cube, error));
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    const float topStart = kCube * (float(n) - 0.5f);
    StackResult out;
    const int steps = int(std::lround(seconds / 0.002f));
    for (int s = 0; s < steps; ++s) {
        scene->Step(0.002);
        if (window != nullptr) {
            window->Add(scene, s + 1, 0.002f);
        }
    }
    for (int i = 0; i < n; ++i) {
        const TransformRT pose = cubes[size_t(i)]->GetCenterOfMassTransform(error);
        const float dx = pose.translation[0];
        const float dy = pose.translation[1];
        out.finite = out.finite && std::isfinite(pose.translation[2]);
        out.maxDrift = std::max(out.maxDrift, std::sqrt(dx * dx + dy * dy));
        const NdArray<float, 3> up = pose.rotation.Rotate({0.0f, 0.0f, 1.0f});
        out.maxTilt = std::max(out.maxTilt, std::acos(std::min(1.0f, std::fabs(up[2]))) * 180.0f / 3.14159265f);
        if (i == n - 1) {
            out.topDrop = topStart - pose.translation[2];
        }
    }
    return out;
}

TEST(ContactStack, TwoCubesRestOnEachOther) {
    const StackResult r = Stack(2, 1.0f, 0);
    std::printf("two cubes: drift %.3g mm, tilt %.3g deg, top drop %.3g mm\n", 1e3 * r.maxDrift, r.maxTilt,
                1e3 * r.topDrop);
    ASSERT_TRUE(r.finite);
    EXPECT_LT(r.maxDrift, 1e-3f);
    EXPECT_LT(r.maxTilt, 1.0f);
    EXPECT_LT(std::fabs(r.topDrop), 5e-3f) << "the top cube neither falls through nor jumps";
}

// The peers' stack workload: ten cubes exactly touching, 5 s.
TEST(ContactStack, TenCubesStandForFiveSeconds) {
    const StackResult r = Stack(10, 5.0f, 0);
    std::printf("ten cubes: drift %.3g mm, tilt %.3g deg, top drop %.3g mm\n", 1e3 * r.maxDrift, r.maxTilt,
                1e3 * r.topDrop);
    ASSERT_TRUE(r.finite);
    EXPECT_LT(r.maxDrift, 10e-3f);
    EXPECT_LT(r.maxTilt, 5.0f);
    // What rests on a cube is held where a body made exactly touching rests, each contact within
    // its 1 mm threshold of it.
    EXPECT_GT(r.topDrop, -2e-3f) << "no cube is pushed up off the one below";
    EXPECT_LT(r.topDrop, 0.02f) << "no cube falls through the one below";
}

struct PileResult {
    std::vector<TransformRT> poses;
    float lowestCorner = 0.0f;   // z of the lowest cube corner, m
    float deepestContact = 0.0f; // the most negative signed distance of any contact sample, m
    int32_t contacts = 0;
    float maxSpeed = 0.0f;
    // Over the steps of the Newton window, when one is given: the deepest contact sample and the
    // lowest corner of any step (the pile is chaotic, and one step's extremes say little).
    float deepestInWindow = 0.0f;
    float lowestInWindow = 1.0f;
    // A hash of every cube's pose and velocities after each step.
    std::vector<uint64_t> stepHashes;
};

// FNV-1a over the bits of the cubes' poses and linear and angular velocities.
uint64_t HashCubeStates(const std::vector<Actor*>& cubes) {
    uint64_t h = 14695981039346656037ull;
    const auto add = [&h](const void* data, size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < bytes; ++i) {
            h = (h ^ p[i]) * 1099511628211ull;
        }
    };
    Error error;
    for (Actor* cube : cubes) {
        const TransformRT pose = cube->GetCenterOfMassTransform(error);
        const NdArray<float, 3> v = cube->GetLinearVelocity(error);
        const NdArray<float, 3> w = cube->GetAngularVelocity(error);
        add(&pose.translation, sizeof(pose.translation));
        add(&pose.rotation, sizeof(pose.rotation));
        add(&v, sizeof(v));
        add(&w, sizeof(w));
    }
    return h;
}

// The z of the lowest corner of the cubes of edge kCube.
float LowestCorner(const std::vector<Actor*>& cubes) {
    float lowest = 1.0f;
    Error error;
    for (Actor* cube : cubes) {
        const TransformRT pose = cube->GetCenterOfMassTransform(error);
        for (int c = 0; c < 8; ++c) {
            const NdArray<float, 3> corner{(c & 1 ? 0.5f : -0.5f) * kCube, (c & 2 ? 0.5f : -0.5f) * kCube,
                                           (c & 4 ? 0.5f : -0.5f) * kCube};
            lowest = std::min(lowest, pose.TransformPoint(corner)[2]);
        }
    }
    return lowest;
}

// The deepest signed distance over the contacts of type T that the last step left, and their count.
template <ContactType T> void AddContacts(const entt::basic_registry<entt::entity>& registry, PileResult& out) {
    for (const entt::entity e : registry.view<CActiveCollisions<T, TimeStep::Current>>()) {
        for (const ActiveCollision& c : registry.get<CActiveCollisions<T, TimeStep::Current>>(e).value) {
            out.contacts += int32_t(c.result.sampleIndices.size());
            for (const float d : c.result.sdfInfo.distances) {
                out.deepestContact = std::min(out.deepestContact, d);
            }
        }
    }
}

// The peers' box pile: 10 layers of columns x columns cubes at 0.2 m pitch, each with a uniformly
// random orientation (seed 49, Shoemake), at rest, stepped with h = 0.002.
struct PileContact {
    float edgeStrip = 0.0f;  // > 0: the cubes' faces cut into strips this wide along their edges
    float smoothing = -1.0f; // >= 0: the penalty smoothing half-distance of the cubes and the ground
    ActorBoundaryElementType samples = ActorBoundaryElementType::P1Q3;
};

PileResult Pile(int columns, float seconds, int32_t workers, const PileContact& contact = {},
                NewtonWindow* window = nullptr) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = SceneOnGround(context.get(), "pile", nullptr, contact.smoothing);
    Error error;
    const ShapeHandle box = testing::BoxSurfaceShape(context.get(), {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube},
                                                     {kCube, kCube, kCube}, error, contact.edgeStrip);
    std::vector<Actor*> cubes;
    for (const BoxPilePose& pose : BoxPilePoses(columns)) {
        RigidActorParams cube;
        cube.name = "cube";
        cube.shape = box;
        cube.mass = 1.0f;
        cube.contact.coulombFrictionCoefficient = 1.0f;
        if (contact.smoothing >= 0.0f) {
            cube.contact.penaltySmoothingHalfDistance = contact.smoothing;
        }
        cube.boundaryElementType = contact.samples;
        cube.worldFromLocal.rotation = {float(pose.rotation[0]), float(pose.rotation[1]), float(pose.rotation[2]),
                                        float(pose.rotation[3])};
        cube.worldFromLocal.translation = {float(pose.position[0]), float(pose.position[1]), float(pose.position[2])};
        cubes.push_back(scene->CreateRigidActor(cube, error));
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    const auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    PileResult out;
    const int steps = int(std::lround(seconds / 0.002f));
    out.stepHashes.reserve(size_t(steps));
    for (int s = 0; s < steps; ++s) {
        scene->Step(0.002);
        out.stepHashes.push_back(HashCubeStates(cubes));
        if (window != nullptr) {
            window->Add(scene, s + 1, 0.002f);
            if (float(s + 1) * 0.002f >= window->from) {
                PileResult now;
                AddContacts<ContactType::Async>(registry, now);
                AddContacts<ContactType::Sync>(registry, now);
                out.deepestInWindow = std::min(out.deepestInWindow, now.deepestContact);
                out.lowestInWindow = std::min(out.lowestInWindow, LowestCorner(cubes));
            }
        }
    }
    AddContacts<ContactType::Async>(registry, out);
    AddContacts<ContactType::Sync>(registry, out);
    out.lowestCorner = LowestCorner(cubes);
    for (Actor* cube : cubes) {
        const TransformRT pose = cube->GetCenterOfMassTransform(error);
        out.poses.push_back(pose);
        const NdArray<float, 3> v = cube->GetLinearVelocity(error);
        out.maxSpeed = std::max(out.maxSpeed, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    }
    return out;
}

TEST(ContactPile, RunsWithoutWorkersAreBitIdentical) {
    const PileResult first = Pile(2, 0.6f, 0);
    const PileResult second = Pile(2, 0.6f, 0);
    EXPECT_LT(first.lowestCorner, 0.01f) << "the cubes have come down onto each other";
    ASSERT_EQ(first.poses.size(), second.poses.size());
    for (size_t i = 0; i < first.poses.size(); ++i) {
        EXPECT_EQ(std::memcmp(&first.poses[i], &second.poses[i], sizeof(TransformRT)), 0) << "cube " << i;
    }
}

// The index of the first step whose states differ, -1 when none does.
int FirstDifferingStep(const PileResult& a, const PileResult& b) {
    for (size_t s = 0; s < std::min(a.stepHashes.size(), b.stepHashes.size()); ++s) {
        if (a.stepHashes[s] != b.stepHashes[s]) {
            return int(s);
        }
    }
    return a.stepHashes.size() == b.stepHashes.size() ? -1 : int(std::min(a.stepHashes.size(), b.stepHashes.size()));
}

// Cubes falling onto each other and settling: the step's loops cut their work by the number of
// workers, and every step's states are those of a run without workers bit for bit. The 40-cube
// pile over 1000 steps; the 250-cube pile, whose island contact is split into many buckets, over
// its fall and first impacts (300 steps, where a contact split that followed the worker count
// would part the runs; the bench piles' whole runs are the next test's, minutes on a loaded
// machine).
TEST(ContactPile, RunsOnAnyNumberOfWorkersAreBitIdentical) {
    struct Row {
        int columns;
        float seconds;
    };
    const Row rows[] = {{2, 2.0f}, {5, 0.6f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.columns);
        const PileResult alone = Pile(row.columns, row.seconds, 0);
        ASSERT_EQ(alone.stepHashes.size(), size_t(std::lround(row.seconds / 0.002f)));
        EXPECT_LT(alone.lowestCorner, 0.01f) << "the cubes have come down onto each other";
        EXPECT_GT(alone.contacts, 10 * row.columns * row.columns) << "the cubes touch";
        for (const int32_t workers : {3, 7, 15}) {
            SCOPED_TRACE(workers);
            const PileResult run = Pile(row.columns, row.seconds, workers);
            EXPECT_EQ(FirstDifferingStep(run, alone), -1);
            ASSERT_EQ(run.poses.size(), alone.poses.size());
            for (size_t i = 0; i < run.poses.size(); ++i) {
                EXPECT_EQ(std::memcmp(&run.poses[i], &alone.poses[i], sizeof(TransformRT)), 0) << "cube " << i;
            }
        }
    }
}

// The bench's 250- and 1000-cube piles over their whole 1000-step run, fall, impacts and settling:
// every step's states on 3, 7 and 15 workers are those of the run without workers, bit for bit.
TEST(ContactPile, TheBenchPilesRunOnAnyNumberOfWorkersBitIdenticalOverTheirWholeRun) {
    for (const int columns : {5, 10}) {
        SCOPED_TRACE(columns);
        const PileResult alone = Pile(columns, 2.0f, 0);
        ASSERT_EQ(alone.stepHashes.size(), size_t(1000));
        EXPECT_GT(alone.contacts, 10 * columns * columns) << "the cubes touch";
        for (const int32_t workers : {3, 7, 15}) {
            SCOPED_TRACE(workers);
            const PileResult run = Pile(columns, 2.0f, workers);
            EXPECT_EQ(FirstDifferingStep(run, alone), -1);
        }
    }
}

// The peers' 250-cube pile after 2 s. Contact acts at surface samples (three per triangle and, near
// each corner, one on each face 3.5 mm in from its edges), so a corner sinks until those touch (5.4
// mm; 29 mm without the corner samples); the contact depth is bounded by the penalty band under
// impacts.
TEST(ContactPile, TwoHundredFiftyCubesComeToRestOnTheGroundAndOnEachOther) {
    const PileResult r = Pile(5, 2.0f, 15);
    std::printf("pile250 at 2 s: lowest corner %.3g mm, deepest contact %.3g mm, %d contacts, max speed %.3g m/s\n",
                1e3 * r.lowestCorner, 1e3 * r.deepestContact, r.contacts, r.maxSpeed);
    EXPECT_GT(r.lowestCorner, -0.012f) << "no cube's corner sinks into the ground past its corner samples";
    // The pile is chaotic: the deepest sample differs between builds (2.6 to 5.7 mm optimised, 6.8 mm
    // with sanitizers), so the bound only says no sample goes far past the penalty band.
    EXPECT_GT(r.deepestContact, -0.01f);
    EXPECT_GT(r.contacts, 250) << "every cube rests on something";
    EXPECT_LT(r.maxSpeed, 1.0f) << "the pile has collapsed and is settling";
}

// Newton iterations a stage while the stack stands and the pile settles, 0.5 to 2 s, at most
// 1.05 for the stack and 2.3 for the chaotic pile, with a reference count printed beside each
// (`before`: rigid bodies not yet stopped at their residual's rounding floor; the counts of the
// stop rules tried are in bench/README.md, "Figures behind the tests' bounds"). The pile's
// deepest contact and lowest corner in that run are held where the plain pile's test holds them.
TEST(ContactNewton, IterationsAStageWhileTheStackStandsAndThePileSettles) {
    struct Row {
        const char* name;
        bool pile;
        double before;
        double most;
    };
    const Row rows[] = {
        {"ten-cube stack", false, 1.17, 1.05},
        {"250-cube pile", true, 2.71, 2.3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NewtonWindow window{0.5f};
        if (row.pile) {
            const PileResult r = Pile(5, 2.0f, 15, {}, &window);
            std::printf("lowest corner %.3g mm, deepest contact %.3g mm at 2 s; over 0.5-2 s %.3g mm, %.3g mm\n",
                        1e3 * r.lowestCorner, 1e3 * r.deepestContact, 1e3 * r.lowestInWindow, 1e3 * r.deepestInWindow);
            EXPECT_GT(r.lowestCorner, -0.012f);
            EXPECT_GT(r.deepestContact, -0.01f);
            // The window still has impacts (16 mm deep at 0.5-0.6 s whether or not the stop test
            // takes rigid bodies at their rounding floor; corners 8.8 mm deep with the corner
            // samples).
            EXPECT_GT(r.lowestInWindow, -0.02f);
            EXPECT_GT(r.deepestInWindow, -0.025f);
        } else {
            const StackResult r = Stack(10, 2.0f, 0, &window);
            EXPECT_LT(r.maxDrift, 10e-3f);
        }
        ASSERT_GT(window.stages, 0);
        const double mean = double(window.iterations) / double(window.stages);
        std::printf("%-16s %.3f Newton iterations a stage (before %.2f), %.3f line-search trials a step\n", row.name,
                    mean, row.before, double(window.lineSearchTrials) / double(window.steps));
        EXPECT_LE(mean, row.most);
    }
}

// Samples lie on the surface mesh's triangles and near its sharp corners: the plain cube's corner
// samples keep its corners out of the ground as the faces cut into strips 10 mm wide along the
// edges do (samples within 1.7 mm of every edge and corner); without the corner samples a plain
// cube's corner sinks 15 to 29 mm, to the samples nearest to it.
TEST(ContactPile, CubesWithSamplesNearTheirEdgesKeepTheirCornersOutOfTheGround) {
    const PileResult plain = Pile(2, 2.0f, 3);
    const PileResult stripped = Pile(2, 2.0f, 3, {.edgeStrip = 0.01f});
    std::printf("pile40 at 2 s: lowest corner %.3g mm plain, %.3g mm with edge strips\n", 1e3 * plain.lowestCorner,
                1e3 * stripped.lowestCorner);
    // Which corner lands where is chaotic (3.7 and 3.0 mm deep in one build).
    EXPECT_GT(plain.lowestCorner, -0.008f) << "the corner samples hold the plain cube's corners";
    EXPECT_GT(stripped.lowestCorner, -0.008f);
    EXPECT_LT(plain.maxSpeed, 1.0f);
    EXPECT_LT(stripped.maxSpeed, 1.0f);
    EXPECT_GT(stripped.contacts, plain.contacts) << "the strips add samples where the cubes touch";
}

// The default penalty switches a contact on over a band of 10 mm (twice the smoothing half-distance
// of 5 mm), a scale meant for bodies of a metre. Scaled to 0.1 m cubes (0.1 mm) and with samples
// near the edges, no corner of the peers' 250-cube pile lies deeper than 2 mm after 2 s, and no
// contact sample deeper than Bullet's deepest manifold point in the same scene (1.84 mm). (The
// 1000-cube pile needs six samples a triangle for its corners; the box benchmarks run it.)
TEST(ContactPile, TwoHundredFiftyCubesWithContactScaledToThemStayWithinTwoMillimetresOfTheGround) {
    const PileResult r = Pile(5, 2.0f, 15, {.edgeStrip = 0.01f, .smoothing = 1e-4f});
    std::printf("pile250 scaled at 2 s: lowest corner %.3g mm, deepest contact %.3g mm, %d contacts, max speed %.3g "
                "m/s\n",
                1e3 * r.lowestCorner, 1e3 * r.deepestContact, r.contacts, r.maxSpeed);
    EXPECT_GT(r.lowestCorner, -0.002f);
    EXPECT_GT(r.deepestContact, -0.00184f);
    EXPECT_GT(r.contacts, 250);
    // The lower cubes' contacts follow the weight resting on them; the pile's last cubes still
    // tumble off it at 2 s, and the fastest one's speed then is chaotic (1.19 to 3.02 m/s from
    // 1.8 to 2 s in one run, 2.36 m/s at 2 s in another whose Newton solves stopped on other
    // rounding floors; half a metre of free fall gives 3.1 m/s) while the pile's energy falls.
    EXPECT_LT(r.maxSpeed, 3.5f);
}

// How much the peak may grow. AddressSanitizer pads every block and holds freed blocks back
// (256 MB by default) before reuse, which about doubles the step's peak; an unbounded step
// (3.6 GB within 5 s) still goes past either ceiling within its first steps.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kThousandCubesCeilingMb = 2048;
#else
constexpr long kThousandCubesCeilingMb = 1024;
#endif

// What the child of the test below runs: true when 1,000 unit cubes in one spot took 10 steps in
// under 1 GB (2 GB under AddressSanitizer) more than the child held before, no step threw, and
// the limit was reported once.
bool ThousandCubesInOneSpotStepWithinTheLimit() {
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit cap{rlim_t{6} << 30, rlim_t{6} << 30};
    ::setrlimit(RLIMIT_AS, &cap);
#endif
    int warnings = 0;
    log_impl::SetLogFn([&](LogChannel channel, const char* message, const char*, int) {
        warnings += channel == LogChannel::Warning && std::strstr(message, "ContactParams::maxContactPairs") != nullptr;
    });
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long peakBefore = usage.ru_maxrss;
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = context->CreateScene("heap");
    Error error;
    const ShapeHandle cube = testing::BoxSurfaceShape(context.get(), {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, error);
    for (int i = 0; i < 1000; ++i) {
        RigidActorParams params;
        params.name = "cube";
        params.shape = cube;
        scene->CreateRigidActor(params, error);
    }
    int32_t dropped = 0;
    bool threw = false;
    for (int s = 0; s < 10; ++s) {
        try {
            scene->Step(0.01);
        } catch (...) {
            threw = true;
        }
        dropped = std::max(dropped, scene->GetSolverStats().droppedContactPairs);
    }
    ::getrusage(RUSAGE_SELF, &usage);
    const long grownMb = (usage.ru_maxrss - peakBefore) / 1024;
    std::fprintf(stderr, "peak grew by %ld MB, %d pairs left out, %d warnings\n", grownMb, dropped, warnings);
    // In the first step each cube keeps 64 of its 999 partners.
    return error.IsOK() && !threw && grownMb < kThousandCubesCeilingMb && dropped >= 1000 * (999 - 64) && warnings == 1;
}

// A thousand unit cubes placed in one spot meet every other one: without a bound their pairs, and
// the memory and time of each step, grow with the square of their number (3.6 GB within 5 s, then
// std::bad_alloc out of Step). Each actor keeps its nearest ContactParams::maxContactPairs
// colliders, and the step says how many it left out. Run in a child with its address space capped,
// so that a regression fails there rather than exhausting the machine.
TEST(ContactHeap, AThousandCubesInOneSpotStepInBoundedMemoryAndSayTheyWereLimited) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(std::_Exit(ThousandCubesInOneSpotStepWithinTheLimit() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The island with a contact block and this many actors, or null.
entt::entity IslandOfSize(entt::basic_registry<entt::entity>& registry, size_t actors) {
    for (const entt::entity e : registry.view<CIslandContactSnle, CIslandDescendants, CIslandDofInfo>()) {
        if (registry.get<CIslandDescendants>(e).actors.size() == actors) {
            return e;
        }
    }
    return entt::null;
}

// Cubes on the ground after one step, and the island that holds them all (null if they did not
// make one).
struct CubeIsland {
    testing::ContextPtr context;
    entt::basic_registry<entt::entity>* registry = nullptr;
    entt::entity island = entt::null;

    // What an assembly of the island's contact block takes.
    struct Block {
        CIslandContactSnle& snle;
        const CIslandDofInfo& dofs;
        const CIslandDescendants& descendants;
    };
    Block BlockOf() const {
        return {registry->get<CIslandContactSnle>(island), registry->get<CIslandDofInfo>(island),
                registry->get<CIslandDescendants>(island)};
    }
};

// Two cubes stacked; the upper cube's centre is moved sideways by `offset` and the cube turned by
// `turn` about the vertical.
CubeIsland TwoStackedCubes(const ContactParams& contact = {}, NdArray<float, 2> offset = {0.0f, 0.0f},
                           float turn = 0.0f) {
    CubeIsland out;
    out.context.reset(CreateContext(0));
    Scene* scene = SceneOnGround(out.context.get(), "two");
    Error error;
    for (int i = 0; i < 2; ++i) {
        RigidActorParams cube;
        cube.shape = testing::BoxSurfaceShape(out.context.get(), {0.0f, 0.0f, 0.0f}, {kCube, kCube, kCube}, error);
        cube.mass = 1.0f;
        cube.contact = contact;
        const float angle = i == 1 ? turn : 0.0f;
        const NdArray<float, 2> shift = i == 1 ? offset : NdArray<float, 2>{0.0f, 0.0f};
        cube.worldFromLocal.rotation = {0.0f, 0.0f, std::sin(0.5f * angle), std::cos(0.5f * angle)};
        // The local box spans [0, kCube]: its centre, turned, lands above the origin plus the shift.
        const NdArray<float, 3> centre = cube.worldFromLocal.rotation.Rotate({0.5f * kCube, 0.5f * kCube, 0.0f});
        cube.worldFromLocal.translation = {shift[0] - centre[0], shift[1] - centre[1], kCube * float(i)};
        scene->CreateRigidActor(cube, error);
    }
    scene->Step(0.002);
    out.registry = &static_cast<SceneImpl*>(scene)->GetRegistry();
    out.island = IslandOfSize(*out.registry, 2);
    return out;
}

// A floor of side x side cubes touching each other.
CubeIsland FloorOfCubes(int side) {
    CubeIsland out;
    out.context.reset(CreateContext(0));
    Scene* scene = SceneOnGround(out.context.get(), "floor");
    Error error;
    for (int i = 0; i < side * side; ++i) {
        RigidActorParams cube;
        cube.shape = testing::BoxSurfaceShape(out.context.get(), {0.0f, 0.0f, 0.0f}, {kCube, kCube, kCube}, error);
        cube.mass = 1.0f;
        cube.worldFromLocal.translation = {kCube * float(i % side), kCube * float(i / side), 0.0f};
        scene->CreateRigidActor(cube, error);
    }
    scene->Step(0.002);
    out.registry = &static_cast<SceneImpl*>(scene)->GetRegistry();
    out.island = IslandOfSize(*out.registry, size_t(side * side));
    return out;
}

// The island block of two stacked cubes after a step, assembled again by hand for each target.
TEST(ContactIslandBlock, TargetsZeroAndOneFillTheBlockAndThreeOnlyEmptiesTheResidual) {
    const CubeIsland cubes = TwoStackedCubes();
    ASSERT_NE(cubes.island, entt::null);
    auto& registry = *cubes.registry;
    auto [snle, dofs, descendants] = cubes.BlockOf();
    AssemblyParams params;
    params.assembleObjective = params.assembleResidual = params.assembleDResidual = true;
    for (const GradTarget target : {GradTarget::CurrentState, GradTarget::PreviousState}) {
        params.gradTarget = target;
        AssembleIslandSyncContact(params, true, registry, dofs, descendants, snle);
        ASSERT_TRUE(snle.useInSolver);
        ASSERT_EQ(snle.residuals.size(), 1u);
        ASSERT_EQ(snle.dresiduals.size(), 1u);
        EXPECT_EQ(snle.residuals[0].values.Rows(), dofs.dofsSize);
        EXPECT_GT(snle.objective, 0.0);
        // The upper cube is pushed up and the lower one down: opposite vertical residuals.
        float top = 0.0f;
        float bottom = 0.0f;
        const auto& r = snle.residuals[0].values;
        for (int32_t d = 0; d < dofs.dofsSize; ++d) {
            top = std::max(top, r.Data()[d]);
            bottom = std::min(bottom, r.Data()[d]);
        }
        EXPECT_GT(top, 0.0f);
        EXPECT_LT(bottom, 0.0f);
        EXPECT_EQ(snle.dresiduals[0].matrix.index(), 0u) << "3x3 blocks";
    }
    params.gradTarget = GradTarget(3);
    const double objective = snle.objective;
    AssembleIslandSyncContact(params, true, registry, dofs, descendants, snle);
    ASSERT_EQ(snle.residuals.size(), 1u);
    EXPECT_EQ(snle.residuals[0].values.Rows(), 0);
    EXPECT_EQ(snle.objective, objective);
    EXPECT_TRUE(snle.useInSolver);
    params.gradTarget = GradTarget::CurrentState;
    AssembleIslandSyncContact(params, false, registry, dofs, descendants, snle);
    EXPECT_EQ(snle.dresiduals[0].matrix.index(), 2u) << "scalar sparse";
    // Without contacts the block is switched off and keeps what it held.
    for (const entt::entity actor : descendants.actors) {
        if (auto* c = registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor)) {
            c->value.clear();
        }
    }
    AssembleIslandSyncContact(params, true, registry, dofs, descendants, snle);
    EXPECT_FALSE(snle.useInSolver);
    EXPECT_EQ(snle.dresiduals[0].matrix.index(), 2u);
}

// A floor of 10 x 10 cubes touching each other: the island block assembled in cost-balanced buckets
// (partial sums added up in bucket order, over ranges of values in parallel) has the same bits on
// one thread as on four or eight, in 3 x 3 blocks and in scalar entries.
TEST(ContactIslandBlock, BucketsOnAnyNumberOfWorkersGiveTheSameBits) {
    const CubeIsland floor = FloorOfCubes(10);
    ASSERT_NE(floor.island, entt::null);
    auto& registry = *floor.registry;
    auto [snle, dofs, descendants] = floor.BlockOf();
    size_t contacts = 0;
    for (const entt::entity actor : descendants.actors) {
        for (const ActiveCollision& c :
             registry.get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor).value) {
            contacts += c.result.sampleIndices.size();
        }
    }
    ASSERT_GT(contacts, 200u) << "enough cost for a bucket per thread";
    struct Block {
        double energy = 0.0;
        std::vector<float> residual;
        std::vector<float> values;
    };
    AssemblyParams params;
    params.assembleObjective = params.assembleResidual = params.assembleDResidual = true;
    // Each assembly on a thread of its own: one that binds a scheduler of eight threads, one bound
    // to none.
    const auto assemble = [&](int threads, bool blocks) {
        Block out;
        std::thread([&] {
            std::unique_ptr<TaskScheduler> scheduler;
            if (threads > 1) {
                scheduler = std::make_unique<TaskScheduler>(threads);
            }
            AssembleIslandSyncContact(params, blocks, registry, dofs, descendants, snle);
            out.energy = snle.objective;
            const auto& r = snle.residuals[0].values;
            out.residual.assign(r.Data(), r.Data() + r.Rows());
            std::visit(
                [&out](const auto& m) {
                    if constexpr (requires { m._v; }) {
                        out.values.assign(m._v.data(), m._v.data() + m._v.size());
                    }
                },
                snle.dresiduals[0].matrix);
        }).join();
        return out;
    };
    for (const bool blocks : {true, false}) {
        SCOPED_TRACE(blocks ? "3 x 3 blocks" : "scalar entries");
        const Block one = assemble(1, blocks);
        ASSERT_GT(one.values.size(), 2u * 8192u) << "several ranges of values to add up";
        ASSERT_GT(one.energy, 0.0);
        const auto nonzero = [](const std::vector<float>& v) {
            return std::count_if(v.begin(), v.end(), [](float x) { return x != 0.0f; });
        };
        ASSERT_GT(nonzero(one.residual), 0);
        ASSERT_GT(nonzero(one.values), 0);
        for (const int threads : {4, 8}) {
            SCOPED_TRACE(threads);
            const Block many = assemble(threads, blocks);
            EXPECT_EQ(std::memcmp(&many.energy, &one.energy, sizeof(double)), 0) << many.energy << " " << one.energy;
            ASSERT_EQ(many.residual.size(), one.residual.size());
            ASSERT_EQ(many.values.size(), one.values.size());
            const auto firstDifference = [](const std::vector<float>& a, const std::vector<float>& b) {
                for (size_t i = 0; i < a.size(); ++i) {
                    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
                        return int64_t(i);
                    }
                }
                return int64_t(-1);
            };
            EXPECT_EQ(firstDifference(many.residual, one.residual), -1) << "residual";
            EXPECT_EQ(firstDifference(many.values, one.values), -1) << "derivative values";
        }
    }
}

// The island block keeps the last contact graph and makes it again only when the pairs' rows
// change: assembled again unchanged, with a pair gone, and in scalar entries after blocks, its
// structure is always the graph made afresh from the pairs at hand.
TEST(ContactIslandBlock, StructureFollowsThePairsWhenTheGraphIsKept) {
    const CubeIsland floor = FloorOfCubes(3);
    ASSERT_NE(floor.island, entt::null);
    auto& registry = *floor.registry;
    auto [snle, dofs, descendants] = floor.BlockOf();
    const Span<const entt::entity> actors(descendants.actors.data(), descendants.actors.size());
    AssemblyParams params;
    params.assembleResidual = params.assembleDResidual = true;
    const auto structure = [&](bool blocks) {
        AssembleIslandSyncContact(params, blocks, registry, dofs, descendants, snle);
        EXPECT_TRUE(snle.useInSolver);
        if (blocks) {
            const auto& m = std::get<OwningBlockSparseMatrix<3>>(snle.dresiduals[0].matrix);
            return std::pair(std::vector<int>(m._ptr.begin(), m._ptr.end()),
                             std::vector<int>(m._idx.begin(), m._idx.end()));
        }
        const auto& m = std::get<OwningSparseMatrix>(snle.dresiduals[0].matrix);
        return std::pair(std::vector<int>(m._ptr.begin(), m._ptr.end()),
                         std::vector<int>(m._idx.begin(), m._idx.end()));
    };
    const auto fresh = [&](bool blocks) {
        const OwningGraph g = blocks ? MakeContactGraph<3, ContactType::Sync>(registry, actors)
                                     : MakeContactGraph<1, ContactType::Sync>(registry, actors);
        return std::pair(std::vector<int>(g.offsets.begin(), g.offsets.end()),
                         std::vector<int>(g.targets.begin(), g.targets.end()));
    };
    const auto all = fresh(true);
    EXPECT_EQ(structure(true), all);
    EXPECT_EQ(structure(true), all);
    // Two neighbouring cubes lose their pairs with each other, both ways: fewer couplings.
    using Collisions = CActiveCollisions<ContactType::Sync, TimeStep::Current>;
    entt::entity a = entt::null;
    entt::entity b = entt::null;
    for (const entt::entity actor : descendants.actors) {
        for (const ActiveCollision& c : registry.get<Collisions>(actor).value) {
            if (a == entt::null && std::count(actors.begin(), actors.end(), c.collider) == 1) {
                a = actor;
                b = c.collider;
            }
        }
    }
    ASSERT_NE(a, entt::null);
    for (const auto& [self, other] : {std::pair(a, b), std::pair(b, a)}) {
        auto& list = registry.get<Collisions>(self).value;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [other = other](const ActiveCollision& c) { return c.collider == other; }),
                   list.end());
    }
    const auto fewer = fresh(true);
    ASSERT_NE(fewer, all);
    EXPECT_EQ(structure(true), fewer);
    EXPECT_EQ(structure(false), fresh(false));
    EXPECT_EQ(structure(true), fewer);
}

// The island's contact energy of two touching cubes against central differences over the island's
// dofs (6 per cube: translation, then rotation), each evaluation at an increment from the step's
// state with the contacts and their Jacobians refreshed, as a Newton iteration sees them.
TEST(ContactIslandBlock, FiniteDifferencesConfirmTheGradientAndTheGaussNewtonDerivative) {
    // Friction sticks over a displacement of h times the falloff velocity, narrowed to a tenth of
    // it between bodies at rest: made wide, so that the differences stay inside one regime of it.
    ContactParams contact;
    contact.frictionFalloffVel = 50.0f;
    const CubeIsland cubes = TwoStackedCubes(contact, {0.02f, 0.01f}, 0.3f);
    ASSERT_NE(cubes.island, entt::null);
    auto& registry = *cubes.registry;
    const entt::entity island = cubes.island;
    auto [snle, dofs, descendants] = cubes.BlockOf();
    const int n = dofs.dofsSize;
    ASSERT_EQ(n, 12);
    Matrix<float, -1, 1> start(dofs.solutionSize);
    solver::GetSolutions(start.View(), registry, Span<const entt::entity>(descendants.actors), 0);
    AssemblyParams params;
    params.assembleObjective = params.assembleResidual = params.assembleDResidual = true;
    // About a state that slides the cubes against each other and tilts them, so that friction and
    // the contacts' lever arms take part.
    const float base[6] = {1e-3f, -5e-4f, 0.0f, 4e-4f, -3e-4f, 2e-4f};
    struct Block {
        double energy = 0.0;
        std::vector<double> residual;
        Matrix<float, -1, -1> derivative;
    };
    const auto at = [&](std::vector<float> dx) {
        for (int i = 0; i < n; ++i) {
            dx[size_t(i)] += i < 6 ? base[i] : -base[i - 6];
        }
        Matrix<float, -1, 1> x = start;
        solver::PostNewIncrementLocalPipeline(registry, island, ConstDenseVectorViewOf<float>(dx.data(), n), x.View());
        solver::UpdateDerivedStateBeforeAssembly(registry, GradTarget::CurrentState, descendants);
        AssembleIslandSyncContact(params, false, registry, dofs, descendants, snle);
        Block out;
        out.energy = snle.objective;
        const auto& r = snle.residuals[0].values;
        out.residual.assign(r.Data(), r.Data() + r.Rows());
        const auto& m = std::get<OwningSparseMatrix>(snle.dresiduals[0].matrix);
        out.derivative = details::ToDense(details::CompressedRows<float>{
            m.Cols(), Span<const int32_t>(m._ptr.data(), m._ptr.size()),
            Span<const int32_t>(m._idx.data(), m._idx.size()), Span<const float>(m._v.data(), m._v.size())});
        return out;
    };
    const std::vector<float> none(size_t(n), 0.0f);

    // Symmetric and positive semi-definite, with the solver's fitted friction derivative and with
    // the exact one (the rank-one term along the slip kept).
    Block centre;
    for (const bool fitted : {true, false}) {
        params.saturationHessian.contactFriction = fitted;
        centre = at(none);
        ASSERT_TRUE(snle.useInSolver);
        ASSERT_EQ(centre.derivative.Rows(), n);
        Matrix<double, -1, -1> h(n, n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                h(i, j) = double(centre.derivative(i, j));
                const double scale = std::sqrt(std::fabs(centre.derivative(i, i) * centre.derivative(j, j)));
                EXPECT_NEAR(centre.derivative(i, j), centre.derivative(j, i), 1e-5 * scale) << i << "," << j;
            }
        }
        Matrix<double, -1, -1> vectors;
        Matrix<double, -1, 1> values;
        ASSERT_TRUE(krylov::SelfAdjointEigenDecomposition<double>(h.ConstView(), vectors, values));
        EXPECT_GT(values[n - 1], 1e3);
        EXPECT_GE(values[0], -1e-6 * values[n - 1]) << "fitted friction derivative " << fitted;
    }

    // Against differences of the energy and of the residual, with the exact friction derivative
    // left from the loop. Between translations the Gauss-Newton derivative is exact, and 5e-3 of
    // the diagonal scale covers the rounding of the differences of float states. With a rotation
    // it leaves out the terms of the contact force turning with a cube: up to the net contact force
    // on one cube, times a lever arm of a cube's size between two rotations.
    const double force = std::sqrt(centre.residual[0] * centre.residual[0] + centre.residual[1] * centre.residual[1] +
                                   centre.residual[2] * centre.residual[2]);
    ASSERT_GT(force, 1.0);
    ASSERT_GT(std::fabs(centre.residual[0]), 0.1) << "friction takes part";
    for (int i = 0; i < n; ++i) {
        const bool rotation = i % 6 >= 3;
        // The rotation step moves the contacts about as far as the translation step.
        const float step = rotation ? 2e-4f : 1e-5f;
        std::vector<float> dx = none;
        dx[size_t(i)] = step;
        const Block plus = at(dx);
        dx[size_t(i)] = -step;
        const Block minus = at(dx);
        const double gradient = (plus.energy - minus.energy) / (2.0 * double(step));
        EXPECT_NEAR(centre.residual[size_t(i)], gradient, 2e-3 * force * (rotation ? kCube : 1.0f)) << "dof " << i;
        for (int j = 0; j < n; ++j) {
            const double column = (plus.residual[size_t(j)] - minus.residual[size_t(j)]) / (2.0 * double(step));
            const int rotations = int(rotation) + int(j % 6 >= 3);
            const double leftOut = rotations == 0 ? 0.0 : force * (rotations == 2 ? kCube : 1.0f);
            const double scale = std::sqrt(std::fabs(centre.derivative(i, i) * centre.derivative(j, j)));
            EXPECT_NEAR(centre.derivative(j, i), column, 5e-3 * scale + leftOut) << j << "," << i;
        }
    }
}

// The line search asks for the island's contact energy alone, without the pairs' records; it must
// be the energy whose gradient and derivative the Newton step follows, that is the one assembled
// with the residual. Two cubes resting on each other, at an iterate that slides the upper one past
// the lower by a quarter of the friction band: wider than the band a still pair's friction holds
// with, so that an energy alone that weighed the whole band would be a different function.
TEST(ContactIslandBlock, TheEnergyAloneIsTheOneAssembledWithTheResidual) {
    const CubeIsland cubes = TwoStackedCubes();
    ASSERT_NE(cubes.island, entt::null);
    auto& registry = *cubes.registry;
    const entt::entity island = cubes.island;
    auto [snle, dofs, descendants] = cubes.BlockOf();
    const int n = dofs.dofsSize;
    ASSERT_EQ(n, 12);
    Matrix<float, -1, 1> start(dofs.solutionSize);
    solver::GetSolutions(start.View(), registry, Span<const entt::entity>(descendants.actors), 0);
    // The band at the defaults: h = 0.002 s times frictionFalloffVel 0.01 m/s.
    const float band = 0.002f * ContactParams{}.frictionFalloffVel;
    const auto energyAt = [&](float slide, bool withResidual) {
        std::vector<float> dx(size_t(n), 0.0f);
        // Whichever cube is the upper one, the two slide apart by `slide`.
        dx[0] = 0.5f * slide;
        dx[6] = -0.5f * slide;
        Matrix<float, -1, 1> x = start;
        solver::PostNewIncrementLocalPipeline(registry, island, ConstDenseVectorViewOf<float>(dx.data(), n), x.View());
        solver::UpdateDerivedStateBeforeAssembly(registry, GradTarget::CurrentState, descendants);
        AssemblyParams params;
        params.assembleObjective = true;
        params.assembleResidual = params.assembleDResidual = withResidual;
        AssembleIslandSyncContact(params, false, registry, dofs, descendants, snle);
        EXPECT_TRUE(snle.useInSolver);
        return snle.objective;
    };
    const double still = energyAt(0.0f, true);
    const double together = energyAt(0.25f * band, true);
    const double alone = energyAt(0.25f * band, false);
    ASSERT_GT(together - still, 0.0) << "friction takes part";
    EXPECT_NEAR(alone, together, 1e-3 * (together - still)) << "still " << still;
}

} // namespace
} // namespace tarvo
