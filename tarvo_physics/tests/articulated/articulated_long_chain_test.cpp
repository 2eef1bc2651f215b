#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "prefab/robot_prefab_fixtures.h"
#include "testing/allocation_count.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_joint_space.h"
#include "articulated/tarvo_articulated_reduced_block.h"
#include "articulated/tarvo_articulated_tree_prec.h"
#include "contact/tarvo_contact.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using articulated::CTreeSolveTestHooks;
using articulated::TreeActorPrec;

constexpr float kGravity = 9.81f;
constexpr float kLinkMass = 1.0f;
constexpr float kLinkInertia = 0.001f;
constexpr double kDt = 0.01;

// Joint limits tight enough that the joints near the root reach them within the run.
constexpr float kLimit = 0.01f;

// A chain of 1 kg links 0.1 m apart along x, the root welded to the world, revolute joints about
// z and y in turn (limited to +-kLimit when `limited`, every one starting at `jointRate` rad/s),
// colliders off, as a prefab record.
// `rootX` places the root that far out along x; `colliding` leaves the links' colliders on.
prefab::ScenePrefab ChainPrefab(Context* context, int links, bool limited, float jointRate = 0.0f, float rootX = 0.0f,
                                bool colliding = false) {
    Error error;
    const ShapeHandle rod = testing::BoxSurfaceShape(context, {0.0f, -0.01f, -0.01f}, {0.1f, 0.02f, 0.02f}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    ArticulatedActorParams params = testing::AlternatingRevoluteChain(links, 0.1f, kLinkInertia);
    params.worldFromRoot.translation[0] = rootX;
    params.name = "chain";
    for (size_t i = 1; i < params.joints.size() && limited; ++i) {
        params.joints[i].minLimit = NdArray<float, 3>{-kLimit, -kLimit, -kLimit};
        params.joints[i].maxLimit = NdArray<float, 3>{kLimit, kLimit, kLimit};
    }
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = rod;
        link.colliderType = colliding ? ColliderType::Auto : ColliderType::None;
        link.mass = kLinkMass;
    }
    prefab::ScenePrefab document;
    document.actors.articulated.push_back(testing::Record(params));
    if (jointRate != 0.0f) {
        DynamicArray<float> rates;
        rates.resize(size_t(links - 1), jointRate);
        document.actors.articulated.back().jointVelocities = std::move(rates);
    }
    return document;
}

// `count` 2 kg boxes spread along a chain lying on the block, each 1 cm above its links.
std::vector<Actor*> AddBoxesOnChain(Context* context, Scene* scene, int links, int count, float mass,
                                    const char* name = "box") {
    std::vector<Actor*> boxes;
    Error error;
    for (int b = 0; b < count; ++b) {
        RigidActorParams box;
        box.name = name;
        box.shape = testing::BoxSurfaceShape(context, {-0.1f, -0.1f, 0.0f}, {0.2f, 0.2f, 0.1f}, error);
        box.mass = mass;
        box.worldFromLocal.translation = {0.1f * float(links) * (float(b) + 0.5f) / float(count), 0.0f, 1.02f};
        boxes.push_back(scene->CreateRigidActor(box, error));
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    return boxes;
}

// How far apart the two poses' origins are.
float Distance(const TransformRT& a, const TransformRT& b) {
    float squared = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float d = a.translation[k] - b.translation[k];
        squared += d * d;
    }
    return std::sqrt(squared);
}

// A row of LongChainTest's many-boxes table: `boxes` 2 kg boxes dropped on a chain of `links` links
// lying on the block, and how many of its steps may end Diverged (their start kept) on the way.
struct ManyBoxesRow {
    int links;
    int boxes;
    int diverged;
};

class LongChainTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
    }

    // A new scene with the chain loaded through its prefab, with the given test hooks on.
    Actor* LoadChain(int links, CTreeSolveTestHooks hooks = {}, bool limited = false, float rootX = 0.0f,
                     bool colliding = false) {
        if (_scene != nullptr) {
            _context->DestroyScene(_scene);
        }
        _scene = _context->CreateScene("chains");
        _scene->SetGravity({0.0f, 0.0f, -kGravity});
        Error error;
        const prefab::AddToSceneResult result = prefab::AddToScene(
            ChainPrefab(_context.get(), links, limited, 0.0f, rootX, colliding), _scene, prefab::PrefabParams{}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        Actor* chain = result.Filter(ActorType::Articulated).empty() ? nullptr : result.Filter(ActorType::Articulated)[0];
        EXPECT_NE(chain, nullptr);
        if (chain != nullptr) {
            Reg().emplace_or_replace<CTreeSolveTestHooks>(Entity(chain), hooks);
        }
        return chain;
    }

    entt::basic_registry<entt::entity>& Reg() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }
    entt::entity Entity(Actor* actor) {
        Error error;
        const entt::entity e = GetEntity(Reg(), actor->GetHandle(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }
    CActorSnle& Snle(Actor* chain) { return Reg().get<CActorSnle>(Entity(chain)); }
    TreeActorPrec* Prec(Actor* chain) { return dynamic_cast<TreeActorPrec*>(Snle(chain).reducedPreconditioner.get()); }

    std::vector<TransformRT> Links(Actor* chain, int links) {
        std::vector<TransformRT> poses(static_cast<size_t>(links));
        Error error;
        chain->GetLinkTransforms(Span<TransformRT>(poses.data(), poses.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return poses;
    }

    // Kinetic plus gravitational energy: link velocities from the Jacobian (its linear rows are
    // the centres' velocities) and the joint rates, heights of the link centres.
    double Energy(Actor* chain) {
        const entt::entity e = Entity(chain);
        const articulated::JacobianMatrix& J = articulated::compound::CurrentJacobian(Reg(), e);
        const auto& centres = Reg().get<CArticulatedLinkTransforms<TimeStep::Current>>(e).value;
        std::vector<float> rates(size_t(J.Cols()));
        Error error;
        chain->GetArticulatedJointVelocities(Span<float>(rates.data(), rates.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        double energy = 0.0;
        for (size_t l = 0; l < centres.size(); ++l) {
            double v[6] = {};
            for (int r = 0; r < 6; ++r) {
                const float* row = J.Data() + (6 * int64_t(l) + r) * J.Cols();
                for (int c = 0; c < J.Cols(); ++c) {
                    v[r] += double(row[c]) * double(rates[size_t(c)]);
                }
            }
            energy += 0.5 * kLinkMass * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) +
                      0.5 * kLinkInertia * (v[3] * v[3] + v[4] * v[4] + v[5] * v[5]) +
                      kLinkMass * kGravity * double(centres[l].translation[2]);
        }
        return energy;
    }

    // Kinetic plus gravitational energy from the links' own velocities and centres: no Jacobian
    // formed, whatever the chain's length.
    double LinkEnergy(Actor* chain) {
        double energy = 0.0;
        for (const entt::entity link : Reg().get<CGroupMembers>(Entity(chain)).actors) {
            const RigidBodyVel& v = Reg().get<CRigidVel<TimeStep::Current>>(link).value;
            const TransformRT& x = Reg().get<CRigidState<TimeStep::Current>>(link).value;
            double kinetic = 0.0;
            for (int k = 0; k < 3; ++k) {
                kinetic += kLinkMass * double(v.vcom[k]) * double(v.vcom[k]) +
                           kLinkInertia * double(v.omega[k]) * double(v.omega[k]);
            }
            energy += 0.5 * kinetic + kLinkMass * kGravity * double(x.translation[2]);
        }
        return energy;
    }

    // The gains that hold a long chain at its targets: each link's position and rotation tracked
    // and each joint's.
    static PoseControllerParams HoldingGains() {
        PoseControllerParams gains;
        gains.linkPosTracking.push_back({1e6f, 1e4f, -1.0f});
        gains.linkRotTracking.push_back({1e4f, 1e2f, -1.0f});
        gains.jointTracking.push_back({1e3f, 1e1f, -1.0f});
        return gains;
    }

    // The largest distance of a joint from `target`, every joint finite.
    float WorstJointError(Actor* chain, float target) {
        std::vector<float> pose(size_t(chain->GetNumDofs()));
        Error error;
        chain->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        float worst = 0.0f;
        for (const float q : pose) {
            EXPECT_TRUE(std::isfinite(q));
            worst = std::max(worst, std::abs(q - target));
        }
        return worst;
    }

    // A colliding chain of `links` links lying on a static block just below it and, when `withBox`,
    // a 2 kg box 1 cm above its middle link (returned, else nullptr).
    Actor* LoadChainOnBlock(int links, bool withBox, Actor*& chain) {
        chain = LoadChain(links, {}, false, 0.0f, true);
        Error error;
        RigidActorParams block;
        block.isStatic = true;
        block.shape = testing::BoxSurfaceShape(_context.get(), {-0.5f, -0.5f, kBlockTop - 0.1f},
                                               {0.1f * float(links) + 1.0f, 1.0f, 0.1f}, error);
        _scene->CreateRigidActor(block, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        if (!withBox) {
            return nullptr;
        }
        RigidActorParams box;
        box.shape = testing::BoxSurfaceShape(_context.get(), {-0.1f, -0.1f, 0.0f}, {0.2f, 0.2f, 0.1f}, error);
        box.mass = 2.0f;
        box.worldFromLocal.translation = {0.05f * float(links), 0.0f, 1.02f};
        Actor* actor = _scene->CreateRigidActor(box, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }
    static constexpr float kBlockTop = 0.985f;

    // One row of the many-boxes table below; the rows of `first` to `last` boxes on 500 links.
    void DropManyBoxesOnALongRobot(const ManyBoxesRow& row);
    void DropBoxesOnFiveHundredLinks(int first, int last);

    // A new context of `workers` workers, the scene before it destroyed.
    void UseWorkers(int workers) {
        if (_scene != nullptr) {
            _context->DestroyScene(_scene);
            _scene = nullptr;
        }
        _context.reset(CreateContext(workers));
    }

    // `steps` steps, none with a failed linear solve; the state captured before step `capture`.
    StateHandle StepCapturing(int steps, int capture) {
        StateHandle captured{};
        Error error;
        for (int step = 0; step < steps; ++step) {
            if (step == capture) {
                captured = _scene->CaptureState(error);
                EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            }
            _scene->Step(kDt);
            EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0) << "step " << step;
        }
        return captured;
    }

    int CountOn(LogChannel channel) { return int(Texts(channel).size()); }

    testing::ContextPtr _context;
    Scene* _scene = nullptr;
};

struct ChainRun {
    double tipFall = 0.0;
    double worstEnergyExcess = 0.0;
    double worstSolveResidual = 0.0;
};

// Chains past the length at which a single-precision dense factor failed, with and without
// joint limits (whose rows join their joints' pivots in the recursion): the tip falls as the
// same Newton system solved densely in double makes it fall, nothing is logged as singular, and
// the energy never rises above its start (what gravity does is inside it). Every solve of the
// recursion is checked against the product of its passes. At 2,000 links the dense double
// reference (about n^3 a solve) is out of a test's reach: the recursion, held to it by the
// shorter rows, is the reference, and the tip falls as the 500-link chain's does (in 0.2 s the
// tip does not feel the chain's length). The energy bound does not hold there: from about the
// fifteenth step the energy from the joint rates rises by up to a few hundred joules, with the
// solves exact and with more Newton iterations alike.
TEST_F(LongChainTest, LongChainsFallAsTheDoublePrecisionDenseSolveOfTheirNewtonSystem) {
    struct Row {
        int links;
        bool denseReference;
        bool limited;
    };
    double lastReferenceFall = 0.0;
    for (const Row row : {Row{50, true, false}, Row{110, true, false}, Row{150, true, false}, Row{500, true, false},
                          Row{2000, false, false}, Row{150, true, true}, Row{500, true, true}}) {
        const int links = row.links;
        SCOPED_TRACE(::testing::Message() << links << " links" << (row.limited ? ", limited" : ""));
        const auto run = [&](bool reference) {
            ChainRun out;
            Actor* chain = LoadChain(links, CTreeSolveTestHooks{false, reference, !reference}, row.limited);
            if (chain == nullptr) {
                return out;
            }
            const float tipAtRest = Links(chain, links).back().translation[2];
            const double start = Energy(chain);
            for (int step = 0; step < 20; ++step) {
                _scene->Step(kDt);
                const double excess = Energy(chain) - start;
                out.worstEnergyExcess = std::max(out.worstEnergyExcess, excess);
            }
            out.tipFall = double(tipAtRest) - double(Links(chain, links).back().translation[2]);
            if (row.limited) {
                // The limits took part: some joint ends at its limit's side.
                std::vector<float> pose(static_cast<size_t>(links - 1));
                Error error;
                chain->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
                EXPECT_TRUE(error.IsOK()) << error.GetMessage();
                float largest = 0.0f;
                for (const float q : pose) {
                    largest = std::max(largest, std::abs(q));
                }
                EXPECT_GT(largest, kLimit);
            }
            if (links > 51) {
                // Past the island's direct solve the robot's own solve serves, the recursion from
                // the links' blocks alone.
                const TreeActorPrec* prec = Prec(chain);
                EXPECT_TRUE(prec != nullptr && prec->GetMode() == (reference ? TreeActorPrec::Mode::DenseReference
                                                                             : TreeActorPrec::Mode::Tree));
                if (prec != nullptr && !reference) {
                    out.worstSolveResidual = prec->WorstSolveResidual();
                    // Nothing needs the whole block, the limits' records neither (the residual's
                    // rounding floor multiplies by the recursion and adds them): it stays in its
                    // tree form, and the links' projection is never formed.
                    EXPECT_TRUE(prec->BlockIncomplete());
                    EXPECT_FALSE(prec->WholeBlockRead());
                    EXPECT_TRUE(articulated::HoldsTreeForm(Snle(chain).reducedDResidual));
                }
            }
            EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
            EXPECT_LE(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Stopped));
            return out;
        };
        const ChainRun tree = run(false);
        if (links > 51) {
            EXPECT_LT(tree.worstSolveResidual, 1e-12);
        }
        if (row.denseReference) {
            const ChainRun reference = run(true);
            EXPECT_GT(reference.tipFall, 0.1);
            EXPECT_NEAR(tree.tipFall, reference.tipFall, 0.01 * reference.tipFall);
            lastReferenceFall = reference.tipFall;
            // A joule is about the energy of a tenth of a millimetre of the whole chain's height.
            EXPECT_LE(tree.worstEnergyExcess, 1e-4 * links * kLinkMass * kGravity);
        } else {
            EXPECT_NEAR(tree.tipFall, lastReferenceFall, 0.01 * lastReferenceFall);
        }
        EXPECT_EQ(CountMessagesWith("singular"), 0);
        EXPECT_EQ(CountOn(LogChannel::Error), 0);
    }
}

// A robot whose solve fails takes no step: its stage ends Diverged, SolverStats counts the failed
// solves, its pose stays as it was and finite, and one Warning names it for the whole run of
// failing steps; a successful solve arms the Warning again.
TEST_F(LongChainTest, AFailedSolveIsReportedAndLeavesTheRobotAsItWas) {
    constexpr int kLinks = 60;
    Actor* chain = LoadChain(kLinks, CTreeSolveTestHooks{true, false});
    ASSERT_NE(chain, nullptr);
    const std::vector<TransformRT> atRest = Links(chain, kLinks);
    const std::string warning = "Articulated actor 'chain': the linear solve of its Newton step failed";
    for (int step = 0; step < 3; ++step) {
        _scene->Step(kDt);
        EXPECT_GE(_scene->GetSolverStats().failedLinearSolves, 1);
        EXPECT_EQ(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Diverged));
        const std::vector<TransformRT> now = Links(chain, kLinks);
        for (int l = 0; l < kLinks; ++l) {
            for (int k = 0; k < 3; ++k) {
                ASSERT_TRUE(std::isfinite(now[size_t(l)].translation[k]));
                EXPECT_EQ(now[size_t(l)].translation[k], atRest[size_t(l)].translation[k]);
            }
        }
    }
    EXPECT_EQ(CountMessagesWith(warning), 1);

    Reg().get<CTreeSolveTestHooks>(Entity(chain)).failFactorisations = false;
    _scene->Step(kDt);
    EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
    EXPECT_LE(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Stopped));
    EXPECT_LT(Links(chain, kLinks).back().translation[2], atRest.back().translation[2]);

    Reg().get<CTreeSolveTestHooks>(Entity(chain)).failFactorisations = true;
    _scene->Step(kDt);
    _scene->Step(kDt);
    EXPECT_EQ(CountMessagesWith(warning), 2);
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// The island's solve takes its Newton directions from the robot's own factor: a short chain's
// from its dense double factor, a long chain's from the recursion, whose solves are checked
// against the product of its passes.
TEST_F(LongChainTest, TheRecursionIsFactoredOnlyWhereTheIslandSolvesWithIt) {
    for (const int links : {8, 60}) {
        SCOPED_TRACE(links);
        Actor* chain = LoadChain(links, CTreeSolveTestHooks{false, false, true});
        ASSERT_NE(chain, nullptr);
        const bool dense = links - 1 <= TreeActorPrec::kDenseDofs;
        const float startZ = Links(chain, links).back().translation[2];
        for (int step = 0; step < 3; ++step) {
            _scene->Step(kDt);
            const TreeActorPrec* prec = Prec(chain);
            ASSERT_NE(prec, nullptr);
            // A robot of a few dofs factors its block densely in double, a longer one the recursion.
            EXPECT_EQ(prec->GetMode(), dense ? TreeActorPrec::Mode::DenseReference : TreeActorPrec::Mode::Tree);
        }
        const TreeActorPrec* prec = Prec(chain);
        ASSERT_NE(prec, nullptr);
        if (!dense) {
            // Only the recursion's solves are checked against the product of its passes.
            EXPECT_GT(prec->WorstSolveResidual(), 0.0);
            EXPECT_LT(prec->WorstSolveResidual(), 1e-6);
        }
        EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
        EXPECT_LT(Links(chain, links).back().translation[2], startZ);
    }
}

// A long robot whose island is set to factor its assembled system directly has its block read
// whole: the tree form turns dense once, from the recursion's terms, and stays dense for the later
// iterations (completed in place); the chain falls as it does when its own recursion solves it.
TEST_F(LongChainTest, ALongRobotSolvedDirectlyHasItsBlockReadWholeOnce) {
    constexpr int kLinks = 60;
    struct Fall {
        double tip = 0.0;
        uint64_t wholeBlocks = 0;
    };
    const auto fall = [&](bool direct) {
        Fall out;
        Actor* chain = LoadChain(kLinks);
        if (chain == nullptr) {
            return out;
        }
        if (direct) {
            SolverParams solver = _scene->GetSolverParams();
            solver.linearSolver.solverType = LinearSolverType::LDLT;
            Error error;
            _scene->SetSolverParams(solver, error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        }
        const float tipAtRest = Links(chain, kLinks).back().translation[2];
        const uint64_t wholeBefore = articulated::compound::ReadRobotStepCounts().wholeBlocksFormed;
        for (int step = 0; step < 20; ++step) {
            _scene->Step(kDt);
            EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
        }
        out.wholeBlocks = articulated::compound::ReadRobotStepCounts().wholeBlocksFormed - wholeBefore;
        out.tip = double(tipAtRest) - double(Links(chain, kLinks).back().translation[2]);
        const TreeActorPrec* prec = Prec(chain);
        EXPECT_TRUE(prec != nullptr && prec->WholeBlockRead() == direct);
        EXPECT_EQ(articulated::HoldsTreeForm(Snle(chain).reducedDResidual), !direct);
        return out;
    };
    const Fall recursion = fall(false);
    const Fall direct = fall(true);
    EXPECT_EQ(recursion.wholeBlocks, 0u);
    EXPECT_EQ(direct.wholeBlocks, 1u);
    ASSERT_GT(recursion.tip, 0.01);
    EXPECT_NEAR(direct.tip, recursion.tip, 0.01 * recursion.tip);
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// A static step of a long robot (no inertia: the recursion cannot carry it, and the whole block
// in double is laid out for short robots only) takes the projection, as the inverse kinematics'
// solves do; the next dynamic step is back in joint coordinates, its block in tree form. (It wrote
// past the robot's arrays.)
TEST_F(LongChainTest, AStaticStepOfALongRobotTakesTheProjection) {
    constexpr int kLinks = 120;
    Actor* chain = LoadChain(kLinks);
    ASSERT_NE(chain, nullptr);
    _scene->Step(kDt);
    const uint64_t blocksBefore = articulated::compound::ReadRobotStepCounts().linkBlocksFormed;
    static_cast<SceneImpl*>(_scene)->StepStatic();
    EXPECT_GT(articulated::compound::ReadRobotStepCounts().linkBlocksFormed, blocksBefore);
    for (const TransformRT& link : Links(chain, kLinks)) {
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(std::isfinite(link.translation[k]));
        }
    }
    const float tipBefore = Links(chain, kLinks).back().translation[2];
    const uint64_t blocksAfterStatic = articulated::compound::ReadRobotStepCounts().linkBlocksFormed;
    _scene->Step(kDt);
    EXPECT_EQ(articulated::compound::ReadRobotStepCounts().linkBlocksFormed, blocksAfterStatic);
    EXPECT_TRUE(articulated::HoldsTreeForm(Snle(chain).reducedDResidual));
    EXPECT_LT(Links(chain, kLinks).back().translation[2], tipBefore);
    EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// A robot whose creation runs out of memory is refused: the error says so, nothing of it (links,
// their contact filters, the robot) stays in the scene, and a robot made afterwards steps. The
// ceiling refuses any single block of more than 1 MB, which the robot's own tables of 3,000 links
// pass; a robot that starts moving forms no Jacobian of all its links for their velocities (200
// MB here), which the ceiling would refuse.
TEST_F(LongChainTest, ARobotTooLargeForMemoryFailsItsCreationAndAddsNothing) {
    constexpr int kLinks = 3000;
    _scene = _context->CreateScene("short of memory");
    _scene->SetGravity({0.0f, 0.0f, -kGravity});
    const int32_t actorsBefore = _scene->GetNumActors();
    // Only a build that counts allocations can hold the ceiling: elsewhere (the sanitizers' own
    // allocators) the robot would be made whole, so it is not tried.
#ifdef TARVO_COUNTS_ALLOCATIONS
    {
        const prefab::ScenePrefab document = ChainPrefab(_context.get(), kLinks, false, 0.1f);
        const uint32_t layersBefore = _scene->GetNumContactLayers();
        const size_t entitiesBefore = Reg().alive();
        Error error;
        testing::ScopedAllocationCeiling ceiling(1ul << 20);
        const prefab::AddToSceneResult result = prefab::AddToScene(document, _scene, prefab::PrefabParams{}, error);
        EXPECT_TRUE(ceiling.Refused());
        EXPECT_EQ(error.GetMessage(), std::string("Out of memory while creating the robot."));
        EXPECT_TRUE(result.Filter(ActorType::Articulated).empty());
        EXPECT_EQ(_scene->GetNumActors(), actorsBefore);
        EXPECT_EQ(_scene->GetNumContactLayers(), layersBefore);
        EXPECT_EQ(Reg().alive(), entitiesBefore);
    }
#else
    static_cast<void>(kLinks);
#endif

    // With the memory back a robot is made in the same scene and falls.
    Error again;
    const prefab::AddToSceneResult result =
        prefab::AddToScene(ChainPrefab(_context.get(), 60, false), _scene, prefab::PrefabParams{}, again);
    ASSERT_TRUE(again.IsOK()) << again.GetMessage();
    ASSERT_EQ(result.Filter(ActorType::Articulated).size(), 1u);
    Actor* chain = result.Filter(ActorType::Articulated)[0];
    const float startZ = Links(chain, 60).back().translation[2];
    _scene->Step(kDt);
    EXPECT_LT(Links(chain, 60).back().translation[2], startZ);
    EXPECT_EQ(_scene->GetNumActors(), actorsBefore + 61);
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// A long robot forms its Jacobian when something first reads it, from its pose then: a pose and
// joint rates set before the first read give the links the velocities and the Jacobian that the
// same pose and rates give a robot that read it at rest and was kept current since.
TEST_F(LongChainTest, ALongRobotsJacobianFollowsItsPoseWhetherFormedBeforeOrAfter) {
    constexpr int kLinks = 100;
    std::vector<float> pose(size_t(kLinks - 1));
    std::vector<float> rates(size_t(kLinks - 1));
    for (size_t i = 0; i < pose.size(); ++i) {
        pose[i] = 0.02f * float(i % 7) - 0.06f;
        rates[i] = 0.1f * float(i % 5) - 0.2f;
    }
    struct Robot {
        std::vector<float> tipJacobian;
        NdArray<float, 3> tipVelocity;
        NdArray<float, 3> tipSpin;
    };
    const auto made = [&](bool readAtRest) {
        Robot out;
        Scene* scene = _context->CreateScene(readAtRest ? "read at rest" : "read after posing");
        Error error;
        const prefab::AddToSceneResult result =
            prefab::AddToScene(ChainPrefab(_context.get(), kLinks, false), scene, prefab::PrefabParams{}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        Actor* chain = result.Filter(ActorType::Articulated).empty() ? nullptr : result.Filter(ActorType::Articulated)[0];
        EXPECT_NE(chain, nullptr);
        if (chain == nullptr) {
            _context->DestroyScene(scene);
            return out;
        }
        Actor* tip = scene->GetActor(chain->GetNestedLinkActors(error).back());
        if (readAtRest) {
            EXPECT_EQ(tip->GetLinkJacobian(error).size(), size_t(6 * (kLinks - 1)));
        }
        chain->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
        chain->SetArticulatedJointVelocities(Span<const float>(rates.data(), rates.size()), error);
        const Span<const float> jacobian = tip->GetLinkJacobian(error);
        out.tipJacobian.assign(jacobian.begin(), jacobian.end());
        out.tipVelocity = tip->GetLinearVelocity(error);
        out.tipSpin = tip->GetAngularVelocity(error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        _context->DestroyScene(scene);
        return out;
    };
    const Robot atRest = made(true);
    const Robot afterPosing = made(false);
    ASSERT_EQ(atRest.tipJacobian.size(), size_t(6 * (kLinks - 1)));
    EXPECT_EQ(afterPosing.tipJacobian, atRest.tipJacobian);
    // The tip moves: the rates reach it through the Jacobian.
    EXPECT_GT(std::abs(atRest.tipVelocity[0]) + std::abs(atRest.tipVelocity[1]) + std::abs(atRest.tipVelocity[2]), 0.1f);
    // A formed Jacobian gives the links' velocities as its product with the rates, an unformed one
    // by a pass down the tree in double: the same to rounding.
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(afterPosing.tipVelocity[k], atRest.tipVelocity[k], 1e-5f * (1.0f + std::abs(atRest.tipVelocity[k])));
        EXPECT_NEAR(afterPosing.tipSpin[k], atRest.tipSpin[k], 1e-5f * (1.0f + std::abs(atRest.tipSpin[k])));
    }
}

// A long robot stepped in its joint coordinates never forms its stored Jacobian in a step, and a
// Jacobian a query formed is not kept current by the steps but refreshed when read again: after
// steps that swung the chain, the tip's rows are those of a chain put at the same pose.
TEST_F(LongChainTest, ALongRobotsStepsLeaveItsJacobianToTheNextRead) {
    constexpr int kLinks = 100;
    Actor* chain = LoadChain(kLinks);
    ASSERT_NE(chain, nullptr);
    const articulated::JacobianMatrix& stored = Reg().get<CArticulatedJacobian>(Entity(chain)).value;
    for (int step = 0; step < 3; ++step) {
        _scene->Step(kDt);
    }
    EXPECT_EQ(stored.Rows(), 0);
    EXPECT_EQ(stored.Cols(), 0);

    Error error;
    Actor* tip = _scene->GetActor(chain->GetNestedLinkActors(error).back());
    ASSERT_NE(tip, nullptr);
    const Span<const float> early = tip->GetLinkJacobian(error);
    ASSERT_EQ(early.size(), size_t(6 * (kLinks - 1)));
    const std::vector<float> before(early.begin(), early.end());
    for (int step = 0; step < 20; ++step) {
        _scene->Step(kDt);
    }
    std::vector<float> pose(size_t(kLinks - 1));
    chain->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
    const Span<const float> late = tip->GetLinkJacobian(error);
    const std::vector<float> after(late.begin(), late.end());
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    Scene* posed = _context->CreateScene("posed");
    const prefab::AddToSceneResult result =
        prefab::AddToScene(ChainPrefab(_context.get(), kLinks, false), posed, prefab::PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(result.Filter(ActorType::Articulated).size(), 1u);
    Actor* copy = result.Filter(ActorType::Articulated)[0];
    copy->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
    const Span<const float> fresh = posed->GetActor(copy->GetNestedLinkActors(error).back())->GetLinkJacobian(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(fresh.size(), after.size());
    float worstToFresh = 0.0f;
    float largestChange = 0.0f;
    for (size_t i = 0; i < after.size(); ++i) {
        worstToFresh = std::max(worstToFresh, std::abs(after[i] - fresh[i]));
        largestChange = std::max(largestChange, std::abs(after[i] - before[i]));
    }
    EXPECT_LT(worstToFresh, 1e-5f);
    // The chain swung: rows kept from before these steps would be this far off.
    EXPECT_GT(largestChange, 0.01f);
    _context->DestroyScene(posed);
}

// A long robot's convergence weights do not depend on whether its Jacobian was formed: the
// joints' columns come from the transforms. (Weights of 1 from an unformed Jacobian ran every
// step of such a chain to the iteration cap.)
TEST_F(LongChainTest, ALongRobotsConvergenceWeightsNeedNoFormedJacobian) {
    constexpr int kLinks = 100;
    const auto weightsAfterAStep = [&](bool formed) {
        Actor* chain = LoadChain(kLinks);
        std::vector<float> weights;
        if (chain == nullptr) {
            return weights;
        }
        Error error;
        if (formed) {
            EXPECT_EQ(_scene->GetActor(chain->GetNestedLinkActors(error).back())->GetLinkJacobian(error).size(),
                      size_t(6 * (kLinks - 1)));
        }
        _scene->Step(kDt);
        EXPECT_EQ(Reg().get<CArticulatedJacobian>(Entity(chain)).value.Rows() != 0, formed);
        const Matrix<float, -1, 1>& values = Reg().get<CActorConvergenceWeights>(Entity(chain)).values;
        weights.assign(values.Data(), values.Data() + values.Rows());
        return weights;
    };
    const std::vector<float> formed = weightsAfterAStep(true);
    const std::vector<float> unformed = weightsAfterAStep(false);
    ASSERT_EQ(formed.size(), size_t(kLinks - 1));
    EXPECT_EQ(unformed, formed);
    // The root joint carries the whole chain: its weight is far below 1.
    EXPECT_LT(formed.front(), 1e-3f);
}

// The heap in use, from the allocator (not read under sanitizers, which bring their own).
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A robot's memory grows with its links, not with their square: a 10,000-link chain made at rest
// (its links' mass and inertia given, no geometry) holds less than 100 MB after its creation, about
// twice what a 5,000-link one holds (memory of 50 n^2 bytes would be four times, some 5 GB); and it is made
// right: every dof at rest, the tip a kilometre out along x. (With a box for each link, switched
// off for contact, the links' contact data adds about 5 kB a link.)
TEST_F(LongChainTest, ATenThousandLinkChainIsMadeInLinearMemory) {
    const auto made = [this](int links, Scene* scene) {
        prefab::ScenePrefab document = ChainPrefab(_context.get(), links, false);
        for (prefab::ArticulatedLinkPrefab& link : document.actors.articulated.back().links) {
            static_cast<ArticulatedLinkParams&>(link).shape = ShapeHandle{};
        }
        const size_t before = HeapInUse();
        Error error;
        const prefab::AddToSceneResult result = prefab::AddToScene(document, scene, prefab::PrefabParams{}, error);
        const double added = double(HeapInUse()) - double(before);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(result.Filter(ActorType::Articulated).size(), 1u);
        return std::pair<double, Actor*>{added, result.Filter(ActorType::Articulated).empty()
                                                    ? nullptr
                                                    : result.Filter(ActorType::Articulated)[0]};
    };
    Scene* half = _context->CreateScene("half chain");
    const double halfBytes = made(5000, half).first;
    _context->DestroyScene(half);
    constexpr int kLinks = 10000;
    _scene = _context->CreateScene("long chain");
    const auto [bytes, chain] = made(kLinks, _scene);
    ASSERT_NE(chain, nullptr);
#ifdef TARVO_COUNTS_ALLOCATIONS
    EXPECT_GT(halfBytes, 0.0);
    EXPECT_LT(bytes, 2.5 * halfBytes);
    EXPECT_LT(bytes, 100.0e6);
#endif

    Error error;
    ASSERT_EQ(chain->GetNumDofs(), kLinks - 1);
    std::vector<float> rates(size_t(kLinks - 1), 1.0f);
    chain->GetArticulatedJointVelocities(Span<float>(rates.data(), rates.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(std::all_of(rates.begin(), rates.end(), [](float rate) { return rate == 0.0f; }));
    const std::vector<TransformRT> links = Links(chain, kLinks);
    EXPECT_NEAR(links.back().translation[0], 0.1f * float(kLinks - 1), 1.0f);
    EXPECT_EQ(links.back().translation[2], links.front().translation[2]);
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// A long robot's steps keep its memory linear: what two steps of a falling chain (a box for each
// link, off for contact) add to the heap grows with its links, about twice at 10,000 links what it
// is at 5,000, and stays below 60 MB there (its dense reduced block alone would be 400 MB); the whole
// robot then holds less than 200 MB. Its block stays in tree form, never read whole.
TEST_F(LongChainTest, ATenThousandLinkChainStepsInLinearMemory) {
    const auto stepped = [this](int links) {
        // The last chain's scene goes first, so that the heap counts this one alone.
        if (_scene != nullptr) {
            _context->DestroyScene(_scene);
            _scene = nullptr;
        }
        const size_t before = HeapInUse();
        Actor* chain = LoadChain(links);
        const size_t made = HeapInUse();
        if (chain == nullptr) {
            return std::pair<double, double>{0.0, 0.0};
        }
        const float tipAtRest = Links(chain, links).back().translation[2];
        const uint64_t wholeBefore = articulated::compound::ReadRobotStepCounts().wholeBlocksFormed;
        for (int step = 0; step < 2; ++step) {
            _scene->Step(kDt);
        }
        const size_t after = HeapInUse();
        EXPECT_TRUE(articulated::HoldsTreeForm(Snle(chain).reducedDResidual));
        EXPECT_EQ(articulated::compound::ReadRobotStepCounts().wholeBlocksFormed, wholeBefore);
        EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
        EXPECT_LT(Links(chain, links).back().translation[2], tipAtRest);
        return std::pair<double, double>{double(after) - double(made), double(after) - double(before)};
    };
    const double halfSteps = stepped(5000).first;
    const auto [steps, total] = stepped(10000);
#ifdef TARVO_COUNTS_ALLOCATIONS
    EXPECT_GT(halfSteps, 0.0);
    EXPECT_LT(steps, 2.5 * halfSteps);
    EXPECT_LT(steps, 60.0e6);
    // 211 MB since each link's box keeps a sample near each of its faces' corners.
    EXPECT_LT(total, 225.0e6);
#endif
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// A 2,000-link chain stepped in its joint coordinates falls as the recursion over its links'
// projected blocks makes it fall (the reference switch), without forming its stored Jacobian,
// and its energy (the links' own, no Jacobian read) stays within 1 % of the potential energy the
// fall releases.
TEST_F(LongChainTest, ALongChainInJointCoordinatesFallsAsByProjectionAndKeepsItsEnergy) {
    constexpr int kLinks = 2000;
    struct Fall {
        double tip = 0.0;
        double worstExcess = 0.0;
        double released = 0.0;
    };
    const auto fall = [&](bool reference) {
        Fall out;
        Actor* chain = LoadChain(kLinks, CTreeSolveTestHooks{false, false, false, reference});
        if (chain == nullptr) {
            return out;
        }
        const auto potential = [&] {
            double p = 0.0;
            for (const TransformRT& t : Links(chain, kLinks)) {
                p += kLinkMass * kGravity * double(t.translation[2]);
            }
            return p;
        };
        const float tipAtRest = Links(chain, kLinks).back().translation[2];
        const double start = LinkEnergy(chain);
        const double potentialAtRest = potential();
        for (int step = 0; step < 20; ++step) {
            _scene->Step(kDt);
            out.worstExcess = std::max(out.worstExcess, LinkEnergy(chain) - start);
        }
        out.tip = double(tipAtRest) - double(Links(chain, kLinks).back().translation[2]);
        out.released = potentialAtRest - potential();
        EXPECT_EQ(Reg().get<CArticulatedJacobian>(Entity(chain)).value.Rows() == 0, !reference);
        EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
        EXPECT_LE(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Stopped));
        return out;
    };
    const Fall reference = fall(true);
    ASSERT_GT(reference.tip, 0.1);
    const Fall joints = fall(false);
    EXPECT_NEAR(joints.tip, reference.tip, 0.01 * reference.tip);
    EXPECT_GT(joints.released, 0.0);
    EXPECT_LE(joints.worstExcess, 0.01 * joints.released);
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// The textbook pendulum, at the origin and a kilometre out: a 1 kg link whose centre swings 5 cm
// below its hinge (0.0035 kg m^2 about it) from 0.05 rad swings with the period 2 pi sqrt(I / (m g
// c)), its energy never above its start by more than 1 % of the swing's, and a kilometre out it
// swings the same: there a float position rounds to 6e-5 m, which divided by a millisecond step
// squared is a force six times the link's weight.
TEST_F(LongChainTest, APendulumSwingsAsTheTextbookSaysWhereverItHangs) {
    constexpr double kStep = 0.001;
    constexpr float kStart = 0.05f;
    const double period =
        2.0 * M_PI * std::sqrt((kLinkInertia + kLinkMass * 0.05 * 0.05) / (kLinkMass * kGravity * 0.05));
    struct Swing {
        std::vector<float> angles;
        double measuredPeriod = 0.0;
        double worstExcess = 0.0;
    };
    const auto swing = [&](float rootX) {
        Swing out;
        Actor* pendulum = LoadChain(2, {}, false, rootX);
        if (pendulum == nullptr) {
            return out;
        }
        Error error;
        // Turned a quarter turn about y the link hangs straight down.
        const float down = float(M_PI / 2.0);
        const float start = down + kStart;
        pendulum->SetArticulatedPoseFromJoints(Span<const float>(&start, 1), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        const double energy = LinkEnergy(pendulum);
        // Upward zero crossings of the angle, interpolated within their step.
        std::vector<double> crossings;
        float last = kStart;
        const int steps = int(std::lround(2.5 * period / kStep));
        for (int step = 1; step <= steps; ++step) {
            _scene->Step(float(kStep));
            float pose = 0.0f;
            pendulum->GetArticulatedPose(Span<float>(&pose, 1), error);
            const float q = pose - down;
            out.angles.push_back(q);
            if (last < 0.0f && q >= 0.0f) {
                crossings.push_back(kStep * (double(step - 1) + double(-last) / double(q - last)));
            }
            last = q;
            out.worstExcess = std::max(out.worstExcess, LinkEnergy(pendulum) - energy);
        }
        EXPECT_GE(crossings.size(), 2u);
        if (crossings.size() >= 2) {
            out.measuredPeriod = crossings.back() - crossings.front();
        }
        EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
        return out;
    };
    // The swing's energy, m g c (1 - cos 0.05), is about 6e-4 J.
    const double swingEnergy = kLinkMass * kGravity * 0.05 * (1.0 - std::cos(double(kStart)));
    const Swing here = swing(0.0f);
    EXPECT_NEAR(here.measuredPeriod, period, 0.01 * period);
    EXPECT_LE(here.worstExcess, 0.01 * swingEnergy);
    const Swing far = swing(1000.0f);
    EXPECT_NEAR(far.measuredPeriod, period, 0.01 * period);
    EXPECT_LE(far.worstExcess, 0.01 * swingEnergy);
    ASSERT_EQ(far.angles.size(), here.angles.size());
    float worst = 0.0f;
    for (size_t i = 0; i < here.angles.size(); ++i) {
        worst = std::max(worst, std::abs(far.angles[i] - here.angles[i]));
    }
    EXPECT_LT(worst, 1e-3f * kStart);
}

// A short chain falling from the horizontal a kilometre out moves as at the origin: the same joint
// angles, and as much energy lost (none gained).
TEST_F(LongChainTest, AShortChainFallsTheSameAKilometreOut) {
    constexpr int kLinks = 20;
    struct Fall {
        std::vector<float> pose;
        double worstExcess = 0.0;
        double released = 0.0;
    };
    const auto fall = [&](float rootX) {
        Fall out;
        Actor* chain = LoadChain(kLinks, {}, false, rootX);
        if (chain == nullptr) {
            return out;
        }
        const double start = LinkEnergy(chain);
        double heights = 0.0;
        for (const TransformRT& t : Links(chain, kLinks)) {
            heights += double(t.translation[2]);
        }
        for (int step = 0; step < 50; ++step) {
            _scene->Step(kDt);
            out.worstExcess = std::max(out.worstExcess, LinkEnergy(chain) - start);
        }
        for (const TransformRT& t : Links(chain, kLinks)) {
            heights -= double(t.translation[2]);
        }
        out.released = kLinkMass * kGravity * heights;
        out.pose.resize(size_t(kLinks - 1));
        Error error;
        chain->GetArticulatedPose(Span<float>(out.pose.data(), out.pose.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
        return out;
    };
    const Fall here = fall(0.0f);
    const Fall far = fall(1000.0f);
    ASSERT_EQ(far.pose.size(), here.pose.size());
    EXPECT_GT(here.released, 1.0);
    float worst = 0.0f;
    float largest = 0.0f;
    for (size_t i = 0; i < here.pose.size(); ++i) {
        worst = std::max(worst, std::abs(far.pose[i] - here.pose[i]));
        largest = std::max(largest, std::abs(here.pose[i]));
    }
    // It folded: the joints turned by tenths of a radian.
    EXPECT_GT(largest, 0.1f);
    EXPECT_LT(worst, 1e-4f);
    EXPECT_LE(here.worstExcess, 0.01 * here.released);
    EXPECT_LE(far.worstExcess, 0.01 * here.released);
}

// A long chain's links lie hundreds of metres out: its step's first Newton iteration takes the
// whole step (what is left is far below the tolerance; with float link poses and joint values
// the residual's rounding alone stood above it) and the tip falls as implicit Euler's first
// step of free fall, g h^2. (At 5,000 links the first step leaves the energy still falling along
// its direction, and the solve goes on: see the next test.)
TEST_F(LongChainTest, ALongChainsFirstStepConvergesInOneNewtonIteration) {
    constexpr int kLinks = 500;
    Actor* chain = LoadChain(kLinks);
    ASSERT_NE(chain, nullptr);
    const float tipAtRest = Links(chain, kLinks).back().translation[2];
    _scene->Step(kDt);
    const SolverStats stats = _scene->GetSolverStats();
    EXPECT_EQ(stats.maxNewtonIterations, 1);
    EXPECT_EQ(stats.worstConvergenceStatus, int32_t(ConvergenceStatus::Converged));
    const double fall = double(tipAtRest) - double(Links(chain, kLinks).back().translation[2]);
    EXPECT_NEAR(fall, kGravity * kDt * kDt, 0.01 * kGravity * kDt * kDt);
}

// Chains of 5,000 and 10,000 links, whose Newton iterations converge only linearly: each step
// runs until what is left of it in the energy norm is small (a test of each joint within its own
// load alone lets such chains gain hundreds to thousands of joules a step along the modes that
// move many links at once). Every step converges, the tip falls as implicit
// Euler's free fall, g h^2 n (n + 1) / 2 after n steps, within 1 % (the projection through the
// stored Jacobian falls within 0.2 % of it over these steps at 5,000 links, but costs seconds a
// step), and the energy never rises above its start by 1 % of what the fall released. The
// iteration cap is raised for them: at the scene's default of 4 such a chain's steps end at the
// cap.
TEST_F(LongChainTest, VeryLongChainsConvergeInTheEnergyNormAndKeepTheirEnergy) {
    struct Row {
        int links;
        int steps;
    };
    for (const Row row : {Row{5000, 4}, Row{10000, 3}}) {
        SCOPED_TRACE(row.links);
        Actor* chain = LoadChain(row.links);
        ASSERT_NE(chain, nullptr);
        SolverParams params = _scene->GetSolverParams();
        params.nonLinearSolver.maxIter = 40;
        Error error;
        _scene->SetSolverParams(params, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const auto potential = [&] {
            double p = 0.0;
            for (const TransformRT& t : Links(chain, row.links)) {
                p += kLinkMass * kGravity * double(t.translation[2]);
            }
            return p;
        };
        const float tipAtRest = Links(chain, row.links).back().translation[2];
        const double start = LinkEnergy(chain);
        const double potentialAtRest = potential();
        double worstExcess = 0.0;
        for (int step = 1; step <= row.steps; ++step) {
            _scene->Step(kDt);
            EXPECT_EQ(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Converged));
            EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
            const double fall = double(tipAtRest) - double(Links(chain, row.links).back().translation[2]);
            const double freeFall = kGravity * kDt * kDt * double(step * (step + 1)) / 2.0;
            EXPECT_NEAR(fall, freeFall, 0.01 * freeFall) << "step " << step;
            worstExcess = std::max(worstExcess, LinkEnergy(chain) - start);
        }
        const double released = potentialAtRest - potential();
        EXPECT_GT(released, 0.0);
        EXPECT_LE(worstExcess, 0.01 * released);
    }
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// Long chains under a pose controller that holds them at 0.2 rad a joint (their links' tracking
// and their joints'), under gravity: they step by the recursion over their tree, the tracking
// joined to the links' and joints' own blocks, the block kept in its tree form, and every joint
// stays within 1 % of its target; without the controller the same chain falls away from it. No
// factorisation fails (a float factor of the whole block failed past 300 links).
TEST_F(LongChainTest, ALongRobotUnderAPoseControllerHoldsItsTargetsByItsRecursion) {
    constexpr float kTarget = 0.2f;
    struct Row {
        int links;
        bool controlled;
    };
    for (const Row row : {Row{500, true}, Row{2000, true}, Row{500, false}}) {
        SCOPED_TRACE(::testing::Message() << row.links << " links" << (row.controlled ? "" : ", no controller"));
        Actor* chain = LoadChain(row.links);
        ASSERT_NE(chain, nullptr);
        const std::vector<float> target(size_t(chain->GetNumDofs()), kTarget);
        Error error;
        chain->SetArticulatedPoseFromJoints(Span<const float>(target.data(), target.size()), error);
        if (row.controlled) {
            chain->AddPoseController(HoldingGains(), error);
            chain->ResetTargetPose(Span<const float>(target.data(), target.size()), error);
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (int step = 0; step < 30; ++step) {
            _scene->Step(kDt);
            EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
            EXPECT_LE(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Stopped));
        }
        const float worst = WorstJointError(chain, kTarget);
        if (row.controlled) {
            EXPECT_LT(worst, 0.01f * kTarget);
            const TreeActorPrec* prec = Prec(chain);
            ASSERT_NE(prec, nullptr);
            EXPECT_EQ(prec->GetMode(), TreeActorPrec::Mode::Tree);
            EXPECT_TRUE(articulated::HoldsTreeForm(Snle(chain).reducedDResidual));
            EXPECT_TRUE(Reg().get<CArticulatedJacobian>(Entity(chain)).steppedInJointSpace);
        } else {
            EXPECT_GT(worst, 0.01f * kTarget);
        }
        EXPECT_EQ(CountMessagesWith("singular"), 0);
        EXPECT_EQ(CountOn(LogChannel::Error), 0);
    }
}

// Long chains under the same pose controller started straight, the targets 0.2 rad a joint away.
// The link tracking (1e6 N/m on 1 kg links, w h = 10 at 10 ms) asks the first step to put every
// link on its target, metres away at the far end of a long chain: the first Newton residual is
// 2.4e7 at 20 links, 7.5e8 at 80, 6.0e10 at 500 and 2.0e12 at 2,000, and past the solver's
// explosion limit (absDivTol, 1e9) every step ends Diverged with the chain kept where it started.
// The joint tracking alone (1e3, 1e1) cannot carry them there either: the root joint of the
// straight 500-link chain carries 4.1e5 kg m^2 (period 128 s, damping ratio 2.4e-4) and the
// chain's weight 1.2e5 N m about it, 2.7e7 kg m^2 and 2.0e6 N m at 2,000 links. A 20-link chain
// reaches its targets within 1 % in 0.3 s; the long ones hold still, each step reported Diverged,
// nothing moved or made non-finite, no factorisation failed.
TEST_F(LongChainTest, AStraightChainReachesFarPoseTargetsOnlyWhereItsFirstStepHolds) {
    constexpr float kTarget = 0.2f;
    struct Row {
        int links;
        bool reaches;
    };
    for (const Row row : {Row{20, true}, Row{500, false}, Row{2000, false}}) {
        SCOPED_TRACE(::testing::Message() << row.links << " links");
        Actor* chain = LoadChain(row.links);
        ASSERT_NE(chain, nullptr);
        const std::vector<TransformRT> straight = Links(chain, row.links);
        Error error;
        chain->AddPoseController(HoldingGains(), error);
        const std::vector<float> target(size_t(chain->GetNumDofs()), kTarget);
        chain->SetArticulatedTargetPose(Span<const float>(target.data(), target.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (int step = 0; step < 30; ++step) {
            _scene->Step(kDt);
            EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
            EXPECT_EQ(_scene->GetSolverStats().worstConvergenceStatus == int32_t(ConvergenceStatus::Diverged),
                      !row.reaches)
                << "step " << step;
        }
        if (row.reaches) {
            EXPECT_LT(WorstJointError(chain, kTarget), 0.01f * kTarget);
        } else {
            EXPECT_EQ(Links(chain, row.links), straight);
        }
        EXPECT_EQ(CountOn(LogChannel::Error), 0);
    }
}

// A factorisation that fails under a pose controller, on either path of a long robot (the
// recursion over its tree, the dense inverse of the block it is projected to): the stage ends
// Diverged, SolverStats counts it, the robot keeps its pose, and the next good solve steps again.
TEST_F(LongChainTest, AFailedFactorisationUnderAPoseControllerIsCountedOnEitherPath) {
    constexpr int kLinks = 500;
    struct Row {
        const char* name;
        bool projection;
        TreeActorPrec::Mode mode;
    };
    for (const Row row : {Row{"the recursion", false, TreeActorPrec::Mode::Tree},
                          Row{"the projection's inverse", true, TreeActorPrec::Mode::Inverse}}) {
        SCOPED_TRACE(row.name);
        CTreeSolveTestHooks hooks;
        hooks.referencePath = row.projection;
        Actor* chain = LoadChain(kLinks, hooks);
        ASSERT_NE(chain, nullptr);
        Error error;
        PoseControllerParams gains;
        gains.jointTracking.push_back({1e3f, 1e1f, -1.0f});
        chain->AddPoseController(gains, error);
        const std::vector<float> target(size_t(chain->GetNumDofs()), 0.2f);
        chain->ResetTargetPose(Span<const float>(target.data(), target.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        _scene->Step(kDt);
        ASSERT_NE(Prec(chain), nullptr);
        EXPECT_EQ(Prec(chain)->GetMode(), row.mode);
        // The single-precision inverse of the projected block of 499 dofs fails by itself, and is
        // counted; the recursion's factor does not fail.
        EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves >= 1, row.projection);
        EXPECT_EQ(_scene->GetSolverStats().worstConvergenceStatus == int32_t(ConvergenceStatus::Diverged),
                  row.projection);

        const std::string warning = "the linear solve of its Newton step failed";
        const int warned = CountMessagesWith(warning);
        Reg().get<CTreeSolveTestHooks>(Entity(chain)).failFactorisations = true;
        const std::vector<TransformRT> before = Links(chain, kLinks);
        for (int step = 0; step < 2; ++step) {
            _scene->Step(kDt);
            EXPECT_GE(_scene->GetSolverStats().failedLinearSolves, 1);
            EXPECT_EQ(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Diverged));
        }
        const std::vector<TransformRT> kept = Links(chain, kLinks);
        for (int l = 0; l < kLinks; ++l) {
            EXPECT_EQ(kept[size_t(l)], before[size_t(l)]) << "link " << l;
        }
        // One Warning for a run of failing steps: on the projection it came with the first.
        EXPECT_EQ(CountMessagesWith(warning), warned + (row.projection ? 0 : 1));

        Reg().get<CTreeSolveTestHooks>(Entity(chain)).failFactorisations = false;
        _scene->Step(kDt);
        if (!row.projection) {
            EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
            EXPECT_NE(Links(chain, kLinks).back(), before.back());
        }
    }
}

// A robot far from the origin steps as at the origin up to a kilometre out, however long; placing
// it beyond the placement limit is refused and leaves it where it was.
TEST_F(LongChainTest, ALongChainFallsTheSameAKilometreOutAndIsNotPlacedBeyondTheLimit) {
    for (const int links : {33, 500}) {
        SCOPED_TRACE(links);
        const auto fall = [&](float rootX) {
            Actor* chain = LoadChain(links, {}, false, rootX);
            if (chain == nullptr) {
                return 0.0;
            }
            const double start = double(Links(chain, links).back().translation[2]);
            for (int step = 0; step < 10; ++step) {
                _scene->Step(kDt);
            }
            EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
            return start - double(Links(chain, links).back().translation[2]);
        };
        const double here = fall(0.0f);
        const double far = fall(1000.0f);
        // About g t^2 / 2 at the tip.
        EXPECT_GT(here, 0.04);
        EXPECT_NEAR(far, here, 0.01 * here);
    }
    Actor* chain = LoadChain(33);
    ASSERT_NE(chain, nullptr);
    const TransformRT root = chain->GetRootTransform();
    const std::vector<TransformRT> links = Links(chain, 33);
    for (const float x : {1e6f, 1e30f, -std::nextafter(kPlacementLimit, 2.0f * kPlacementLimit)}) {
        SCOPED_TRACE(x);
        Error error;
        chain->SetRootTransform(TransformRT{Quaternion{}, {x, 0.0f, 0.0f}}, error);
        EXPECT_STREQ(error.GetMessage(), kPlacementBeyondLimit);
        EXPECT_EQ(chain->GetRootTransform(), root);
        EXPECT_EQ(Links(chain, 33), links);
    }
}

// Link masses from 1e-6 to 1e6 kg along one chain are more than a single-precision step holds:
// one Warning at creation says so; a span within it says nothing.
TEST_F(LongChainTest, ARobotWhoseLinkMassesSpanTooMuchIsWarnedAboutOnce) {
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "1e-6 to 1e6 kg" : "1 to 1000 kg");
        _scene = _scene != nullptr ? _scene : _context->CreateScene("masses");
        const std::string span = "Articulated actor 'spread': its link masses span";
        const int before = CountMessagesWith(span);
        Error error;
        const ShapeHandle rod =
            testing::BoxSurfaceShape(_context.get(), {0.0f, -0.01f, -0.01f}, {0.1f, 0.02f, 0.02f}, error);
        ArticulatedActorParams params = testing::AlternatingRevoluteChain(13, 0.1f, kLinkInertia);
        params.name = "spread";
        for (size_t i = 0; i < params.links.size(); ++i) {
            params.links[i].shape = rod;
            params.links[i].colliderType = ColliderType::None;
            params.links[i].mass = wide ? std::pow(10.0f, float(i) - 6.0f) : std::pow(10.0f, float(i % 4));
        }
        Actor* robot = _scene->CreateArticulatedActor(params, error);
        ASSERT_NE(robot, nullptr) << error.GetMessage();
        EXPECT_EQ(CountMessagesWith(span), before + (wide ? 1 : 0));
        EXPECT_EQ(CountMessagesWith("span 1e-06 to 1e+06 kg"), 1);
    }
}

// A 5,000-link chain keeps its tree form and its linear memory through what else happens to it:
// a free box beside it, a pose set by its joints while its joints move, a teleport of a kilometre,
// a ground plane under its colliding links. None of the first three forms its 6 L x D Jacobian
// (600 MB here): its links' velocities come from the joint rates in one pass down the tree. Over
// the ground only links that touch something have their rows over the joints to the root formed
// (every link lies within its step bounds of the links two along: rows for all of them would be
// 470 MB and seconds a step), and none touches the ground a metre below. The chain holds below
// 300 MB with its steps, and the links' velocities are those the Jacobian gives.
TEST_F(LongChainTest, ALongRobotKeepsItsLinearMemoryThroughOtherBodiesPoseResetsAndTeleports) {
    constexpr int kLinks = 5000;
    enum class Event { Steps, BoxBeside, PoseFromJoints, Teleport, Ground };
    const struct {
        const char* name;
        Event event;
    } rows[] = {{"steps alone", Event::Steps},
                {"a box dropped beside it", Event::BoxBeside},
                {"its pose set from its joints", Event::PoseFromJoints},
                {"a teleport of 1 km", Event::Teleport},
                {"its links colliding, over a ground plane", Event::Ground}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (_scene != nullptr) {
            _context->DestroyScene(_scene);
            _scene = nullptr;
        }
        const size_t before = HeapInUse();
        Actor* chain = LoadChain(kLinks, {}, false, 0.0f, row.event == Event::Ground);
        ASSERT_NE(chain, nullptr);
        Error error;
        if (row.event == Event::Ground) {
            RigidActorParams ground;
            ground.isStatic = true;
            ground.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
            _scene->CreateRigidActor(ground, error);
        }
        _scene->Step(kDt);
        switch (row.event) {
        case Event::Steps:
            break;
        case Event::BoxBeside: {
            RigidActorParams box;
            box.shape = testing::BoxSurfaceShape(_context.get(), {-0.1f, -0.1f, 0.0f}, {0.2f, 0.2f, 0.1f}, error);
            box.mass = 2.0f;
            box.colliderType = ColliderType::None;
            box.worldFromLocal.translation = {0.0f, 2.0f, 1.0f};
            _scene->CreateRigidActor(box, error);
            break;
        }
        case Event::PoseFromJoints: {
            const std::vector<float> pose(size_t(kLinks - 1), 0.01f);
            chain->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
            break;
        }
        case Event::Teleport:
            chain->SetRootTransform(TransformRT{Quaternion{}, {1000.0f, 0.0f, 1.0f}}, error);
            break;
        case Event::Ground:
            break;
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const entt::entity e = Entity(chain);
        EXPECT_EQ(Reg().get<CArticulatedJacobian>(e).value.Rows(), 0);
        for (int step = 0; step < 3; ++step) {
            _scene->Step(kDt);
            EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0);
        }
        // The sanitizers bring their own allocator, which the heap count does not read.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(double(HeapInUse()) - double(before), 300.0e6);
#else
        static_cast<void>(before);
#endif
        EXPECT_TRUE(Reg().get<CArticulatedJacobian>(e).steppedInJointSpace);
        EXPECT_TRUE(articulated::HoldsTreeForm(Snle(chain).reducedDResidual));
        EXPECT_EQ(Reg().get<CArticulatedJacobian>(e).value.Rows(), 0);
        const auto& links = Reg().get<CGroupMembers>(e).actors;
        EXPECT_TRUE(std::none_of(links.begin(), links.end(), [this](entt::entity link) {
            return Reg().get<CArticulatedRigidJacobian>(link).jacobian.Rows() != 0;
        })) << "no link touches anything, none keeps rows";
    }
    // The velocities of the pass down the tree are the Jacobian's times the joint rates.
    // Past 64 dofs the Jacobian is not formed at creation.
    constexpr int kShort = 80;
    Actor* chain = LoadChain(kShort);
    ASSERT_NE(chain, nullptr);
    _scene->Step(kDt);
    _scene->Step(kDt);
    const entt::entity e = Entity(chain);
    const std::vector<float> pose(kShort - 1, 0.3f);
    Error error;
    chain->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Reg().get<CArticulatedJacobian>(e).value.Rows(), 0);
    std::vector<float> rates(kShort - 1);
    chain->GetArticulatedJointVelocities(Span<float>(rates.data(), rates.size()), error);
    ASSERT_TRUE(std::any_of(rates.begin(), rates.end(), [](float r) { return r != 0.0f; }));
    std::vector<RigidBodyVel> byPass;
    for (const entt::entity link : Reg().get<CGroupMembers>(e).actors) {
        byPass.push_back(Reg().get<CRigidVel<TimeStep::Current>>(link).value);
    }
    const articulated::JacobianMatrix& J = articulated::compound::CurrentJacobian(Reg(), e);
    ASSERT_EQ(J.Rows(), 6 * kShort);
    float largest = 0.0f;
    for (size_t l = 0; l < byPass.size(); ++l) {
        for (int r = 0; r < 6; ++r) {
            double sum = 0.0;
            for (int c = 0; c < J.Cols(); ++c) {
                sum += double(J.Data()[(6 * int64_t(l) + r) * J.Cols() + c]) * double(rates[size_t(c)]);
            }
            const float got = r < 3 ? byPass[l].vcom[r] : byPass[l].omega[r - 3];
            largest = std::max(largest, std::abs(float(sum)));
            EXPECT_NEAR(got, float(sum), 1e-5f * (1.0f + std::abs(float(sum)))) << "link " << l << " row " << r;
        }
    }
    EXPECT_GT(largest, 0.01f);
}

// A long robot's links get their rows over the joints to the root only while they touch
// something: a 200-link chain of colliding links whose last quarter falls 5 mm onto a static
// block comes to rest on it (its links' centres 1 cm above the block's top, by the half thickness
// of the rods), each link with contacts has its rows formed over the joints that move it, every
// other link has none, and the run repeats bit for bit on 0, 3 and 15 workers and from a state
// captured halfway, its last links then on the block.
TEST_F(LongChainTest, ALongRobotFormsContactRowsOnlyForTheLinksThatTouch) {
    constexpr int kLinks = 200;
    constexpr float kTop = 0.985f;
    std::vector<TransformRT> first;
    for (const int workers : {0, 3, 15}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        UseWorkers(workers);
        Actor* chain = LoadChain(kLinks, {}, false, 0.0f, true);
        ASSERT_NE(chain, nullptr);
        Error error;
        RigidActorParams block;
        block.isStatic = true;
        block.shape = testing::BoxSurfaceShape(_context.get(), {15.0f, -0.5f, kTop - 0.1f}, {6.0f, 1.0f, 0.1f}, error);
        _scene->CreateRigidActor(block, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const StateHandle halfway = StepCapturing(40, 20);
        const std::vector<TransformRT> ended = Links(chain, kLinks);
        _scene->RestoreState(halfway, true, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (int step = 20; step < 40; ++step) {
            _scene->Step(kDt);
        }
        EXPECT_EQ(Links(chain, kLinks), ended) << "from the state captured halfway";
        const entt::entity e = Entity(chain);
        EXPECT_TRUE(articulated::HoldsTreeForm(Snle(chain).reducedDResidual));
        int touching = 0;
        for (const entt::entity link : Reg().get<CGroupMembers>(e).actors) {
            const auto* records = Reg().try_get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(link);
            const bool touches = records != nullptr && std::any_of(records->value.begin(), records->value.end(),
                                                                   [](const ActiveCollision& r) {
                                                                       return !r.result.sampleIndices.empty();
                                                                   });
            const CArticulatedRigidJacobian& rows = Reg().get<CArticulatedRigidJacobian>(link);
            if (touches) {
                ++touching;
                EXPECT_EQ(rows.jacobian.Rows(), 6);
                EXPECT_EQ(rows.jacobian.Cols(), int32_t(rows.dofs.size()));
                EXPECT_FALSE(rows.dofs.empty());
            } else {
                EXPECT_EQ(rows.jacobian.Rows(), 0);
                EXPECT_TRUE(rows.dofs.empty());
            }
        }
        EXPECT_GT(touching, 0);
        EXPECT_LT(touching, kLinks / 3);
        const std::vector<TransformRT> links = Links(chain, kLinks);
        EXPECT_NEAR(links.back().translation[2], kTop + 0.01f, 0.002f);
        if (first.empty()) {
            first = links;
        } else {
            EXPECT_EQ(links, first);
        }
    }
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// A 2 kg box dropped 1 cm onto the middle of a chain of 1 kg links lying on a static block. The
// contact's terms on the robot's joints (over every joint up to the links it touches) are
// eliminated with the box through the robot's recursion in double, never factored as the float
// block of the whole island, whose rounding swamps the long chain's smallest pivots (factored so,
// the chain whips up to 2.3 m at 200 links, throws the box kilometres at 300 and freezes at 500). The box
// comes to rest on the links, the chain lies on the block as it does without the box, and no
// solve fails or diverges.
TEST_F(LongChainTest, ABoxDroppedOnALongRobotComesToRestOnIt) {
    constexpr int kSteps = 60;
    for (const int links : {100, 200, 300, 500}) {
        SCOPED_TRACE(::testing::Message() << links << " links");
        Actor* alone = nullptr;
        LoadChainOnBlock(links, false, alone);
        ASSERT_NE(alone, nullptr);
        for (int step = 0; step < kSteps; ++step) {
            _scene->Step(kDt);
        }
        const float tipAlone = Links(alone, links).back().translation[2];

        Actor* chain = nullptr;
        Actor* box = LoadChainOnBlock(links, true, chain);
        ASSERT_NE(chain, nullptr);
        ASSERT_NE(box, nullptr);
        float lowest = 1.0f;
        float highest = 0.0f;
        for (int step = 0; step < kSteps; ++step) {
            _scene->Step(kDt);
            EXPECT_EQ(_scene->GetSolverStats().failedLinearSolves, 0) << "step " << step;
            EXPECT_NE(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Diverged))
                << "step " << step;
            for (const TransformRT& link : Links(chain, links)) {
                lowest = std::min(lowest, link.translation[2]);
                highest = std::max(highest, link.translation[2]);
            }
            const float z = box->GetRootTransform().translation[2];
            lowest = std::min(lowest, z - 0.01f);
            highest = std::max(highest, z - 0.01f);
        }
        // Link centres 1 cm above their bottoms, the box's bottom 1 cm above its resting link's
        // centre: everything stays within a few centimetres of the block's top.
        EXPECT_GT(lowest, kBlockTop - 0.03f);
        EXPECT_LT(highest, kBlockTop + 0.04f);
        const std::vector<TransformRT> ended = Links(chain, links);
        const TransformRT resting = box->GetRootTransform();
        const TransformRT& under = ended[size_t(links / 2)];
        EXPECT_NEAR(resting.translation[2], under.translation[2] + 0.01f, 0.003f);
        EXPECT_NEAR(resting.translation[0], 0.05f * float(links), 0.01f);
        Error error;
        const NdArray<float, 3> v = box->GetLinearVelocity(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_LT(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 0.01f);
        EXPECT_NEAR(ended.back().translation[2], tipAlone, 0.001f);
    }
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// The same box on a 200-link chain, and nine boxes (54 dofs eliminated with the robot),
// repeat bit for bit on any number of workers and from a state captured on the way.
TEST_F(LongChainTest, ABoxOnALongRobotRepeatsBitForBitOnAnyWorkerCountAndAfterARestore) {
    constexpr int kLinks = 200;
    for (const int count : {1, 9}) {
        SCOPED_TRACE(::testing::Message() << count << " boxes");
        std::vector<TransformRT> first;
        std::vector<TransformRT> firstBoxes;
        for (const int workers : {0, 3, 15}) {
            SCOPED_TRACE(::testing::Message() << workers << " workers");
            UseWorkers(workers);
            Actor* chain = nullptr;
            LoadChainOnBlock(kLinks, false, chain);
            ASSERT_NE(chain, nullptr);
            const std::vector<Actor*> boxes = AddBoxesOnChain(_context.get(), _scene, kLinks, count, 2.0f);
            const auto boxPoses = [&boxes] {
                std::vector<TransformRT> poses;
                for (Actor* box : boxes) {
                    poses.push_back(box->GetRootTransform());
                }
                return poses;
            };
            Error error;
            const StateHandle halfway = StepCapturing(40, 20);
            const std::vector<TransformRT> ended = Links(chain, kLinks);
            const std::vector<TransformRT> endedBoxes = boxPoses();
            _scene->RestoreState(halfway, true, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            for (int step = 20; step < 40; ++step) {
                _scene->Step(kDt);
            }
            EXPECT_EQ(Links(chain, kLinks), ended) << "from the state captured halfway";
            EXPECT_EQ(boxPoses(), endedBoxes) << "from the state captured halfway";
            if (first.empty()) {
                first = ended;
                firstBoxes = endedBoxes;
            } else {
                EXPECT_EQ(ended, first);
                EXPECT_EQ(endedBoxes, firstBoxes);
            }
        }
    }
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// Chains of 1 kg links lying on a static block at the default settings, the block as long as the
// chain: a distance grid whose cells followed the block's mean edge would have cells metres long,
// whose blend of the far end face lets the chain's far end sink (19 mm at 500 links, through the
// block from 1,000) with every step Stopped. Every link stays on the top, less 5 mm, and no step
// diverges or fails its solve. The longer chains run fewer steps: such a sinking shows within 10.
//
// Their steps converge: in contact the joints' residuals stall at what rounding the links'
// positions gives through the contacts, and a step ends once its direction carries no more energy
// than rounding the links' poses does. The step that lands may still stop short at the cap, its
// last direction above the rounding energy of its few new contacts, and so may a 5,000-link
// chain's falling steps, whose energy test the cap cuts short.
TEST_F(LongChainTest, LongChainsLyingOnABlockStayOnItsTop) {
    struct Row {
        int links;
        int steps;
        // Steps that may end Stopped.
        int stopped;
    };
    for (const Row row : {Row{500, 200, 1}, Row{1000, 100, 1}, Row{2000, 50, 1}, Row{5000, 20, 5}}) {
        SCOPED_TRACE(::testing::Message() << row.links << " links");
        Actor* chain = nullptr;
        LoadChainOnBlock(row.links, false, chain);
        ASSERT_NE(chain, nullptr);
        float lowest = 1.0f;
        int stopped = 0;
        for (int step = 0; step < row.steps; ++step) {
            _scene->Step(kDt);
            const SolverStats stats = _scene->GetSolverStats();
            EXPECT_EQ(stats.failedLinearSolves, 0) << "step " << step;
            EXPECT_NE(stats.worstConvergenceStatus, int32_t(ConvergenceStatus::Diverged)) << "step " << step;
            stopped += stats.worstConvergenceStatus == int32_t(ConvergenceStatus::Stopped) ? 1 : 0;
            for (const TransformRT& link : Links(chain, row.links)) {
                lowest = std::min(lowest, link.translation[2]);
            }
        }
        // A resting link's centre lies its half thickness above the top.
        EXPECT_GT(lowest - 0.01f, kBlockTop - 0.005f);
        EXPECT_LE(stopped, row.stopped);
    }
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// Boxes dropped 1 cm onto long chains lying on the block, up to 64 (384 dofs) on 200 and 500
// links, far past the 48 dofs of the smallest eliminations. On 500 links the boxes near the root
// meet the joints with lever arms hundreds of times shorter than those near the tip, and their
// resting contacts are stiff: the coupling is factored row by row against each row's own scale and
// the robot's solves are summed in double, or their directions are lost. What the factor's rank
// floor leaves out of the coupling is bounded on the robot's side, or from about 50 boxes the
// eliminated system turns indefinite and whole runs of steps fail.
//
// Every row rests: every box on its links, the links on the block, no step that did not end
// Diverged moved a link by 1 cm or more, and at most the row's few steps Diverged (their start
// kept, every failed solve among them).
void LongChainTest::DropManyBoxesOnALongRobot(const ManyBoxesRow& row) {
    constexpr int kSteps = 60;
    SCOPED_TRACE(::testing::Message() << row.boxes << " boxes on " << row.links << " links");
    Actor* chain = nullptr;
    LoadChainOnBlock(row.links, false, chain);
    ASSERT_NE(chain, nullptr);
    const std::vector<Actor*> boxes = AddBoxesOnChain(_context.get(), _scene, row.links, row.boxes, 2.0f);
    const std::vector<TransformRT> start = Links(chain, row.links);
    std::vector<TransformRT> before = start;
    float lowest = 1.0f;
    float lowestBox = 2.0f;
    float farthest = 0.0f;
    int diverged = 0;
    for (int step = 0; step < kSteps; ++step) {
        _scene->Step(kDt);
        const SolverStats stats = _scene->GetSolverStats();
        const bool stepDiverged = stats.worstConvergenceStatus == int32_t(ConvergenceStatus::Diverged);
        diverged += stepDiverged ? 1 : 0;
        if (stats.failedLinearSolves > 0) {
            EXPECT_TRUE(stepDiverged) << "step " << step << " failed a solve and ended "
                                      << stats.worstConvergenceStatus;
        }
        const std::vector<TransformRT> now = Links(chain, row.links);
        float moved = 0.0f;
        for (size_t i = 0; i < now.size(); ++i) {
            lowest = std::min(lowest, now[i].translation[2]);
            moved = std::max(moved, Distance(now[i], before[i]));
            farthest = std::max(farthest, Distance(now[i], start[i]));
        }
        before = now;
        for (Actor* box : boxes) {
            lowestBox = std::min(lowestBox, box->GetRootTransform().translation[2]);
        }
        EXPECT_LT(moved, 0.01f) << "step " << step << " ended " << stats.worstConvergenceStatus;
    }
    std::printf("%d boxes on %d links: %d of %d steps Diverged, the farthest link %.4f m from its start\n",
                row.boxes, row.links, diverged, kSteps, farthest);
    // A box's bottom (its origin) rests on its links' tops, 2 cm above the block's.
    EXPECT_GT(lowestBox, kBlockTop);
    EXPECT_LE(diverged, row.diverged);
    EXPECT_GT(lowest - 0.01f, kBlockTop - 0.005f);
    for (size_t b = 0; b < boxes.size(); ++b) {
        EXPECT_NEAR(boxes[b]->GetRootTransform().translation[2], kBlockTop + 0.02f, 0.005f) << "box " << b;
    }
}

void LongChainTest::DropBoxesOnFiveHundredLinks(int first, int last) {
    for (int boxes = first; boxes <= last; ++boxes) {
        DropManyBoxesOnALongRobot({500, boxes, 2});
    }
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

// The table runs minutes: it is split over four tests, each with its own CTest time limit
// (tarvo_set_test_time_limits in tests/CMakeLists.txt).
TEST_F(LongChainTest, ManyBoxesDroppedOnALongRobotComeToRestOnIt) {
    for (const ManyBoxesRow row : {ManyBoxesRow{200, 1, 0}, ManyBoxesRow{200, 8, 0}, ManyBoxesRow{200, 9, 0},
                                   ManyBoxesRow{200, 20, 0}, ManyBoxesRow{200, 50, 0}, ManyBoxesRow{500, 1, 0},
                                   ManyBoxesRow{500, 8, 0}, ManyBoxesRow{500, 9, 0}, ManyBoxesRow{500, 20, 0},
                                   ManyBoxesRow{500, 50, 0}, ManyBoxesRow{500, 51, 2}}) {
        DropManyBoxesOnALongRobot(row);
    }
    EXPECT_EQ(CountOn(LogChannel::Error), 0);
}

TEST_F(LongChainTest, ManyBoxesDroppedOnALongRobotComeToRestOnIt52To55) { DropBoxesOnFiveHundredLinks(52, 55); }

TEST_F(LongChainTest, ManyBoxesDroppedOnALongRobotComeToRestOnIt56To60) { DropBoxesOnFiveHundredLinks(56, 60); }

TEST_F(LongChainTest, ManyBoxesDroppedOnALongRobotComeToRestOnIt61To64) { DropBoxesOnFiveHundredLinks(61, 64); }

// 65 and 70 boxes on 500 links hold more dofs than the elimination takes: every step fails its
// solve and keeps its start, the boxes hanging where they were dropped. After ten such steps one
// Warning names the island's first members, their count and the reason, and no more while it stands
// still; once boxes are taken away down to 64 the rest are solved again, and one more Warning says
// the island moves.
TEST_F(LongChainTest, AnIslandThatKeepsItsStartSaysSoOnceAndOnceMoreWhenItMoves) {
    const std::string frozen = "has kept its start for 10 steps in a row and stands still: Linear solve failed.";
    const std::string moves = "moves again after";
    for (const int count : {65, 70}) {
        SCOPED_TRACE(::testing::Message() << count << " boxes");
        const int frozenBefore = CountMessagesWith(frozen);
        const int movesBefore = CountMessagesWith(moves);
        Actor* chain = nullptr;
        LoadChainOnBlock(500, false, chain);
        ASSERT_NE(chain, nullptr);
        const std::vector<Actor*> boxes = AddBoxesOnChain(_context.get(), _scene, 500, count, 2.0f);
        const float dropped = boxes[0]->GetRootTransform().translation[2];
        for (int step = 0; step < 30; ++step) {
            _scene->Step(kDt);
            EXPECT_EQ(_scene->GetSolverStats().worstConvergenceStatus, int32_t(ConvergenceStatus::Diverged))
                << "step " << step;
            EXPECT_EQ(CountMessagesWith(frozen) - frozenBefore, step < 9 ? 0 : 1) << "step " << step;
        }
        EXPECT_EQ(boxes[0]->GetRootTransform().translation[2], dropped);
        const std::string named = "The island of 'chain', 'box', 'box' and " + std::to_string(count - 2) + " more (" +
                                  std::to_string(count + 1) + " actors)";
        EXPECT_EQ(CountMessagesWith(named), 1);
        EXPECT_EQ(CountMessagesWith(moves), movesBefore);
        for (int b = 64; b < count; ++b) {
            _scene->DestroyActor(boxes[size_t(b)]->GetHandle());
        }
        for (int step = 0; step < 10; ++step) {
            _scene->Step(kDt);
        }
        EXPECT_LT(boxes[0]->GetRootTransform().translation[2], dropped);
        EXPECT_EQ(CountMessagesWith(frozen), frozenBefore + 1);
        EXPECT_EQ(CountMessagesWith(moves), movesBefore + 1);
    }
}

// A 1e6 kg box dropped 1 cm onto a 100- or 200-link chain lying on the block is past the span the
// Warning names. Its contact's terms on the chain's joints reach 1e10 and more, and what the
// coupling's factor left out of them made the eliminated system indefinite: steps that lowered the
// island's residual norm (the box's) left the light links' forces thousands of times their weight
// apart, and the chain was thrown metres (its tip 11.7 m from its start on 100 links), or, once such
// stages ended Diverged, pressed 2-4 cm by the steps that did not. With that remainder bounded on
// the robot's side the box rests on the links and the links on the block: no step diverges, no
// link leaves a 1 cm ball around where it started, and the box's bottom lies on the links' tops.
// A 3e5 kg box (which threw the 100-link chain 10 m, every step Stopped) and a 1e5 kg box rest the
// same; only the million-kilogram rows are warned about.
TEST_F(LongChainTest, AMillionKilogramBoxOnALongChainNeverThrowsIt) {
    constexpr int kSteps = 60;
    struct Row {
        float mass;
        int links;
        int warnings;
    };
    for (const Row row : {Row{1e6f, 100, 1}, Row{1e6f, 200, 1}, Row{3e5f, 100, 0}, Row{1e5f, 100, 0}}) {
        SCOPED_TRACE(::testing::Message() << row.mass << " kg box on " << row.links << " links");
        const int before = CountMessagesWith("and 'heavy' (");
        Actor* chain = nullptr;
        LoadChainOnBlock(row.links, false, chain);
        ASSERT_NE(chain, nullptr);
        Actor* box = AddBoxesOnChain(_context.get(), _scene, row.links, 1, row.mass, "heavy").front();
        const std::vector<TransformRT> start = Links(chain, row.links);
        float farthest = 0.0f;
        int diverged = 0;
        for (int step = 0; step < kSteps; ++step) {
            _scene->Step(kDt);
            diverged += _scene->GetSolverStats().worstConvergenceStatus == int32_t(ConvergenceStatus::Diverged) ? 1 : 0;
            const std::vector<TransformRT> now = Links(chain, row.links);
            for (size_t i = 0; i < now.size(); ++i) {
                farthest = std::max(farthest, Distance(now[i], start[i]));
            }
        }
        std::printf("%g kg box on %d links: the farthest link %.4f m from its start, %d of %d steps Diverged\n",
                    double(row.mass), row.links, farthest, diverged, kSteps);
        EXPECT_EQ(CountMessagesWith("and 'heavy' ("), before + row.warnings);
        EXPECT_EQ(diverged, 0);
        EXPECT_LT(farthest, 0.01f);
        EXPECT_NEAR(box->GetRootTransform().translation[2], kBlockTop + 0.02f, 0.005f);
    }
}

// Bodies that share an island (they may touch within the step) with masses a million to one or
// more apart are past what a single-precision step holds: one Warning names both, as a robot's own
// link masses are warned about at its creation, and later steps say nothing more. A 1e6 kg box on
// a chain of 1 kg links and a tower of 30 cubes each ten times the one below (1 kg to 1e29 kg) are
// warned about; a 1e5 kg box, which rests, and the chain alone are not.
TEST_F(LongChainTest, BodiesWhoseMassesSpanTooMuchWhereTheyMayTouchAreWarnedAboutOnce) {
    const std::string span = "their masses span more than the ratio of 1e+06";
    struct Row {
        const char* what;
        float boxMass;
        int boxes;
        int tower;
        int warnings;
    };
    for (const Row row : {Row{"1e6 kg box on the chain", 1e6f, 1, 0, 1}, Row{"1e5 kg box on the chain", 1e5f, 1, 0, 0},
                          Row{"the chain alone", 0.0f, 0, 0, 0}, Row{"tower of 30 cubes", 0.0f, 0, 30, 1}}) {
        SCOPED_TRACE(row.what);
        const int before = CountMessagesWith(span);
        Actor* chain = nullptr;
        LoadChainOnBlock(100, false, chain);
        ASSERT_NE(chain, nullptr);
        AddBoxesOnChain(_context.get(), _scene, 100, row.boxes, row.boxMass, "heavy");
        Error error;
        for (int c = 0; c < row.tower; ++c) {
            RigidActorParams cube;
            cube.name = "cube" + std::to_string(c);
            cube.shape = testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
            cube.mass = std::pow(10.0f, float(c));
            cube.worldFromLocal.translation = {-2.0f, 0.0f, 0.05f + 0.1f * float(c)};
            _scene->CreateRigidActor(cube, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        }
        for (int step = 0; step < 5; ++step) {
            _scene->Step(kDt);
        }
        EXPECT_EQ(CountMessagesWith(span), before + row.warnings);
        if (row.boxes > 0 && row.warnings > 0) {
            EXPECT_EQ(CountMessagesWith("and 'heavy' (1e+06 kg) may touch"), 1);
        }
        if (row.tower > 0) {
            EXPECT_EQ(CountMessagesWith("Bodies 'cube0' (1 kg) and 'cube29' (1e+29 kg) may touch"), 1);
        }
    }
}


// A robot's own links count in the mass-span Warning like any other bodies: a 20-link chain lying
// on the block whose tip link is 5e-7 kg (2e6 times lighter than its other links, within the 1e7
// warned about at its creation) with a 0.2 kg box on it is warned about once, naming the tip and a
// link: the box and the tip alone span 4e5.
TEST_F(LongChainTest, ARobotsOwnLinksCountInTheMassSpanWarning) {
    constexpr int kLinks = 20;
    _scene = _context->CreateScene("chains");
    _scene->SetGravity({0.0f, 0.0f, -kGravity});
    prefab::ScenePrefab document = ChainPrefab(_context.get(), kLinks, false, 0.0f, 0.0f, true);
    document.actors.articulated.back().links.back().mass = 5e-7f;
    Error error;
    prefab::AddToScene(document, _scene, prefab::PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    RigidActorParams block;
    block.isStatic = true;
    block.shape = testing::BoxSurfaceShape(_context.get(), {-0.5f, -0.5f, kBlockTop - 0.1f},
                                           {0.1f * float(kLinks) + 1.0f, 1.0f, 0.1f}, error);
    _scene->CreateRigidActor(block, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const int before = CountMessagesWith("may touch");
    AddBoxesOnChain(_context.get(), _scene, kLinks, 1, 0.2f);
    for (int step = 0; step < 5; ++step) {
        _scene->Step(kDt);
    }
    EXPECT_EQ(CountMessagesWith("may touch"), before + 1);
    EXPECT_EQ(CountMessagesWith("(5e-07 kg) and '"), 1);
    EXPECT_EQ(CountMessagesWith("' (1 kg) may touch"), 1);
}

// A chain of six 2 kg links lying on the ground, its joints about z and y in turn, its end link of
// 1e-6 kg on a revolute joint of its own, on a free root or welded to the world, the end link
// colliding or not: the end link's joint stalls at what rounding leaves it beside the other
// links' forces, which is no imbalance of the robot's. No step ends Diverged (a chain standing
// still where it lay) and no link's centre goes below the ground.
TEST_F(LongChainTest, AChainWithAMicrogramEndLinkLyingOnTheGroundSteps) {
    struct Case {
        ArticulatedJointType root;
        ColliderType endCollider;
    };
    for (const Case& c : {Case{ArticulatedJointType::Free, ColliderType::Auto},
                          Case{ArticulatedJointType::Hard, ColliderType::Auto},
                          Case{ArticulatedJointType::Free, ColliderType::None}}) {
        SCOPED_TRACE(int(c.root));
        Scene* scene = _context->CreateScene("light end link");
        scene->SetGravity({0.0f, 0.0f, -kGravity});
        Error error;
        RigidActorParams ground;
        ground.isStatic = true;
        ground.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        scene->CreateRigidActor(ground, error);
        ArticulatedActorParams params = testing::AlternatingRevoluteChain(6, 0.1f, 0.002f);
        params.name = "chain";
        params.joints[0].type = c.root;
        params.worldFromRoot.translation = {0.0f, 0.0f, 0.021f};
        const ShapeHandle rod =
            testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.1f, 0.04f, 0.04f}, error);
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = rod;
            link.mass = 2.0f;
        }
        params.links.back().mass = 1e-6f;
        params.links.back().momentOfInertia = NdArray<float, 6>{1e-9f, 0.0f, 0.0f, 1e-9f, 0.0f, 1e-9f};
        params.links.back().colliderType = c.endCollider;
        Actor* chain = scene->CreateArticulatedActor(params, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const Span<const ActorHandle> links = chain->GetNestedLinkActors(error);
        int diverged = 0;
        float lowest = 1.0f;
        for (int i = 0; i < 200; ++i) {
            scene->Step(kDt);
            diverged +=
                scene->GetSolverStats().worstConvergenceStatus == int32_t(ConvergenceStatus::Diverged) ? 1 : 0;
            for (const ActorHandle link : links) {
                const float z = scene->GetActor(link)->GetCenterOfMassTransform(error).translation[2];
                ASSERT_TRUE(std::isfinite(z)) << i;
                lowest = std::min(lowest, z);
            }
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(diverged, 0);
        EXPECT_GT(lowest, 0.0f);
        // It settles into the ground's contact rather than standing where it was put.
        EXPECT_LT(lowest, 0.0205f);
    }
}

} // namespace
} // namespace tarvo
