// Rod segment contact: touching Gauss points' responses integrated over the segments into the
// rod's 4 x 4-block system.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_contact.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_snle.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

// A rod in a scene, its block of the system, and the contact map and structure of its segments
// over the block's pattern.
struct SegmentContactRod {
    // Builds the rod and the element-to-block lookups by hand, so that the tests can call the
    // assembly functions directly without stepping the scene. An open rod has one element fewer
    // than nodes, a closed one as many elements as nodes.
    SegmentContactRod(int numNodes, bool closed, SegmentElementType type) : context(CreateContext(0)) {
        scene = context->CreateScene("segments");
        for (int i = 0; i < numNodes; ++i) {
            const float a = 6.2831853f * float(i) / float(numNodes);
            // An open rod is a straight line with 0.25 between nodes; a closed one lies on the
            // unit circle. The angle is divided by numNodes, not numNodes - 1, so the last node
            // does not land on the first.
            nodes.push_back(closed ? Vec3{std::cos(a), std::sin(a), 0.0f} : Vec3{0.25f * float(i), 0.0f, 0.0f});
        }
        Error error;
        experimental::RodActorParams params;
        params.name = "rod";
        params.shape = experimental::CreatePolylineShape(context.get(), Span<const Vec3>(nodes.data(), nodes.size()),
                                                         Span<const Vec3>(), closed, error);
        params.material.linearDensity = 0.1f;
        params.material.rotationalInertia = 1e-5f;
        params.material.axialStiffness = 1e4f;
        params.material.torsionalStiffness = 0.01f;
        params.material.flexuralStiffness = {0.01f, 0.01f};
        params.segmentElementType = type;
        Actor* actor = experimental::CreateRodActor(scene, params, error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        entity = entt::entity(actor->GetHandle().GetEntityValue());
        // Uses the same nodes and closedness as the rod's shape, so element e here joins the same
        // nodes as row e of the graph below.
        segments = MakeSegmentDiscretization(type, Span<const Vec3>(nodes.data(), nodes.size()), closed);
        const int numElements = closed ? numNodes : numNodes - 1;
        // One row per element with two entries each, the element's end nodes.
        GraphBuilder rows(numElements, 2 * numElements);
        for (int e = 0; e < numElements; ++e) {
            // The wrap matters only for a closed rod: with 6 nodes, element 5 gives {5, 0}, a pair
            // in descending order.
            const int pair[2] = {e, (e + 1) % numNodes};
            rows.PushBack(pair, pair + 2);
        }
        const OwningGraph segmentRows = std::move(rows).Finish();
        // Four unknowns per node: three position components, then the twist.
        map.value.Initialize(segmentRows, 4);
        // Built from the same rows as the map, and relates each element's node pairs to the rod's
        // own node neighbours, which form the pattern of its matrix.
        structure = CContactNodalBasedStructure(
            NodalBasedStructure(segmentRows, Reg().get<CNodalBasedStructure>(entity).nodeNeighbours));
        // Clears what is already in the residual and the objective, so that the tests read the
        // contact terms alone.
        Snle().fullResidual.SetZero();
        Snle().objective = 0.0;
    }

    Registry& Reg() { return static_cast<SceneImpl*>(scene)->GetRegistry(); }
    CActorSnle& Snle() { return Reg().get<CActorSnle>(entity); }
    // Scalar entry (i, j) of the block's matrix; 0 for an entry outside its pattern.
    float Hessian(int i, int j) {
        const auto& m = std::get<1>(Snle().fullDResidual);
        // Rows are stored by 4 x 4 block: entry (9, 14) is in block row 2, block column 3, at (1,
        // 2) inside the block.
        const int r = i / 4;
        for (int k = 0; k < m._ptr[r + 1] - m._ptr[r]; ++k) {
            if (m._idx[m._ptr[r] + k] == j / 4) {
                return m.BlockValue(r, k, i % 4, j % 4);
            }
        }
        return 0.0f;
    }
    // Absolute values keep opposite contributions from cancelling, so a zero sum means that every
    // entry is zero.
    float ResidualSum() {
        float sum = 0.0f;
        for (int i = 0; i < Snle().fullResidual.Rows(); ++i) {
            sum += std::abs(Snle().fullResidual[i]);
        }
        return sum;
    }
    // Runs over all stored values and not just one element's blocks, so a term written to the
    // wrong block shows up here.
    float HessianSum() {
        float sum = 0.0f;
        for (const float v : std::get<1>(Snle().fullDResidual)._v) {
            sum += std::abs(v);
        }
        return sum;
    }

    // Held as long as the fixture lives, since scene is a raw pointer obtained from it.
    testing::ContextPtr context;
    Scene* scene = nullptr;
    std::vector<Vec3> nodes;
    entt::entity entity = entt::null;
    CFemSegmentDiscretization segments;
    CContactLocal2GlobalMap map;
    CContactNodalBasedStructure structure;
};

AssemblyParams Everything() {
    AssemblyParams p;
    p.assembleObjective = true;
    p.assembleResidual = true;
    p.assembleDResidual = true;
    return p;
}

// A sample's response: energy, force and a non-symmetric force derivative, so that a transposed
// block shows.
struct SampleResponse {
    double energy = 0.75;
    Vec3 force{0.5f, -2.0f, 3.0f};
    // Entries (0, 1) and (1, 0) are 1 and 0.25, so swapping rows and columns changes the expected
    // block.
    float d[3][3] = {{-4.0f, 1.0f, 0.5f}, {0.25f, -6.0f, 2.0f}, {-1.0f, 0.75f, -8.0f}};
};

// Packs each row of the derivative into four lanes; the fourth has no matching component and is
// set to zero.
void AddSample(CDeformablePointAsyncCollisionsResponse& response, int sample, const SampleResponse& s) {
    NdArray<Simd<float, 4>, 3> rows;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            rows[i][j] = j < 3 ? s.d[i][j] : 0.0f;
        }
    }
    response.AddSampleResponse(sample, &s.energy, &s.force, &rows);
}

TEST(RodSegmentContact, NoCollisionRecordLeavesTheBlockAloneAndEmptiesTheResponse) {
    SegmentContactRod rod(4, false, SegmentElementType::P1Q2);
    CDeformablePointAsyncCollisionsResponse response;
    response.Reset(3, 2);
    // Leaves a filled sample behind on purpose: the assembly has to clear it, not merely skip it.
    AddSample(response, 1, SampleResponse{});
    CActiveCollisions<ContactType::Async, TimeStep::Current> none;
    CSimulationParams simulation;
    CTimeIntegratorState integrator;
    CRootTransform root;
    CColliderInfo info;
    rod::AssembleAsyncContact(Everything(), rod.entity, entt::get<TagRodActor, TagUseContact>,
                              entt::exclude<TagUseVisualMeshContact>, ecs::OptionalTag<TagQueryActiveContacts>(false),
                              ecs::CtxGlobal<const CSimulationParams>(simulation), integrator,
                              deformable::AsyncContactRead(rod.Reg()), rod.segments, rod.map, rod.structure, info,
                              none, root, response, rod.Snle());
    // Exact comparisons, because nothing may be added at all, not even a rounding error.
    EXPECT_EQ(rod.Snle().objective, 0.0);
    EXPECT_EQ(rod.ResidualSum(), 0.0f);
    EXPECT_EQ(rod.HessianSum(), 0.0f);
    EXPECT_TRUE(response.activeSamples.empty());
    EXPECT_TRUE(response.sampleSlots.empty());
    EXPECT_TRUE(response.force.empty());
    EXPECT_TRUE(response.activeElements.empty());
    EXPECT_EQ(response.samplesPerElement, 0);
}

// One touching sample at point q of element e: w_q E on the objective, -w_q N_a f on node a's
// positions, w_q N_a N_b (-D) on the four node-pair blocks, nothing on any twist entry.
TEST(RodSegmentContact, OneSampleIsSpreadOntoItsSegmentsNodes) {
    struct Case {
        const char* name;
        int numNodes;
        bool closed;
        SegmentElementType type;
        int q;
        int element;
        // Shape function of the element's first node at the point; the second node gets 1 - n0.
        float n0;
        // Quadrature weight for a segment of length 1, multiplied by the real length below.
        float weightOverLength;
    };
    // (1 + 1/sqrt(3)) / 2, the first node's share at the two-point rule's first point; at the
    // second point the shares swap.
    const float g = 0.7886751294f;
    const std::vector<Case> cases = {
        {"Q = 2, second point", 5, false, SegmentElementType::P1Q2, 1, 2, 1.0f - g, 0.5f},
        {"Q = 2, first point", 5, false, SegmentElementType::P1Q2, 0, 0, g, 0.5f},
        {"Q = 1 shares halves", 5, false, SegmentElementType::P1Q1, 0, 3, 0.5f, 1.0f},
        {"Q = 3 middle point", 5, false, SegmentElementType::P1Q3, 1, 1, 0.5f, 8.0f / 18.0f},
        // The closing segment joins node N - 1 and node 0.
        {"closing segment", 6, true, SegmentElementType::P1Q2, 0, 5, g, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentContactRod rod(c.numNodes, c.closed, c.type);
        const int numElements = c.closed ? c.numNodes : c.numNodes - 1;
        const int numQ = c.type == SegmentElementType::P1Q1 ? 1 : (c.type == SegmentElementType::P1Q2 ? 2 : 3);
        CDeformablePointAsyncCollisionsResponse response;
        response.Reset(numElements, numQ);
        const SampleResponse s;
        // Samples are numbered element by element: point 1 of element 2 with two points each is
        // sample 5.
        AddSample(response, c.element * numQ + c.q, s);
        rod::AssembleSegmentContactResponse(Everything(), rod.segments, rod.map, rod.structure, response, rod.Snle());

        const int a = c.element;
        const int b = (c.element + 1) % c.numNodes;
        const Vec3 d = vec3::Sub(rod.nodes[size_t(b)], rod.nodes[size_t(a)]);
        // In the first case the segment is 0.25 long, so w = 0.5 * 0.25 = 0.125 and the objective
        // is 0.125 * 0.75 = 0.09375. The closed rod's six nodes form a hexagon of side 1, giving w
        // = 0.5.
        const float w = c.weightOverLength * vec3::Length(d);
        const float n[2] = {c.n0, 1.0f - c.n0};
        const int node[2] = {a, b};
        EXPECT_NEAR(rod.Snle().objective, w * s.energy, 1e-6);
        const auto& residual = rod.Snle().fullResidual;
        // Visits every unknown of the rod, so untouched nodes and the twist entries (i % 4 == 3)
        // are checked to be zero too.
        for (int i = 0; i < 4 * c.numNodes; ++i) {
            float expected = 0.0f;
            for (int k = 0; k < 2; ++k) {
                if (i / 4 == node[k] && i % 4 < 3) {
                    // First case, y of node 2: -0.125 * 0.2113 * -2 = 0.0528.
                    expected = -w * n[k] * s.force[i % 4];
                }
            }
            EXPECT_NEAR(residual[i], expected, 1e-6f) << "dof " << i;
        }
        for (int ka = 0; ka < 2; ++ka) {
            for (int kb = 0; kb < 2; ++kb) {
                for (int r = 0; r < 4; ++r) {
                    for (int col = 0; col < 4; ++col) {
                        // Row index r belongs to node ka and col to node kb. In the first case
                        // entry (0, 1) of node 2's diagonal block is -0.125 * 0.2113 * 0.2113 * 1
                        // = -0.0056; a transposed derivative would give -0.0014, far outside the
                        // tolerance.
                        const float expected = r < 3 && col < 3 ? -w * n[ka] * n[kb] * s.d[r][col] : 0.0f;
                        EXPECT_NEAR(rod.Hessian(4 * node[ka] + r, 4 * node[kb] + col), expected, 1e-6f)
                            << "nodes " << node[ka] << ", " << node[kb] << " entry " << r << ", " << col;
                    }
                }
            }
        }
        // Nothing anywhere else: the four blocks hold all of it.
        float blocks = 0.0f;
        // The two nodes differ, so the four blocks are distinct and none is counted twice.
        for (int ka = 0; ka < 2; ++ka) {
            for (int kb = 0; kb < 2; ++kb) {
                for (int r = 0; r < 4; ++r) {
                    for (int col = 0; col < 4; ++col) {
                        blocks += std::abs(rod.Hessian(4 * node[ka] + r, 4 * node[kb] + col));
                    }
                }
            }
        }
        EXPECT_NEAR(rod.HessianSum(), blocks, 1e-5f);
    }
}

TEST(RodSegmentContact, OnlyTheRequestedPartsAreAdded) {
    SegmentContactRod rod(4, false, SegmentElementType::P1Q2);
    CDeformablePointAsyncCollisionsResponse response;
    response.Reset(3, 2);
    // Sample 3 is the second point of element 1.
    AddSample(response, 3, SampleResponse{});
    // The other two flags keep their defaults, and the zero checks below depend on those being
    // off.
    AssemblyParams residualOnly;
    residualOnly.assembleResidual = true;
    rod::AssembleSegmentContactResponse(residualOnly, rod.segments, rod.map, rod.structure, response, rod.Snle());
    EXPECT_EQ(rod.Snle().objective, 0.0);
    // The shape functions add up to 1, so the expected sum is w times the force's absolute
    // components: 0.125 * (0.5 + 2 + 3) = 0.6875, well above the bound.
    EXPECT_GT(rod.ResidualSum(), 0.1f);
    EXPECT_EQ(rod.HessianSum(), 0.0f);
}

} // namespace
} // namespace tarvo
