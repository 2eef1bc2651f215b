/*
 * Checks how subsets of volume elements, boundary faces and nodes are chosen for a deformable
 * body, and which weights make up for the parts left out. Body builds a small tetrahedral box with
 * matching discretizations, and Strip builds a plain triangle surface with known, uneven areas.
 * The tests select by stride, by stored sample mesh, by listed tetrahedra or by density, then
 * compare the result with one worked out from the mesh. Bad input is checked through recorded
 * assertions, whose list is cleared between cases so that each count stands alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_discretization.h"
#include "deformable/tarvo_discretization_functions.h"

namespace tarvo {
namespace {

using experimental::SampleMeshInitFromFile;
using experimental::SampleMeshInitFromSpecificVolumeElements;
using experimental::SampleMeshInitRandomSampling;
using Vec3 = NdArray<float, 3>;

// Copies into a standard vector, so that a selection can be compared with an expected list, order
// included.
template <typename T> std::vector<T> ToVector(const DynamicArray<T>& a) {
    return std::vector<T>(a.begin(), a.end());
}

// A box of cells with its shape, one-point volume elements and 3-point boundary traces.
struct Body {
    std::shared_ptr<TetrahedralMeshShape> shape;
    FemDiscretization<tetrahedral::Pk3DElement<1, 1>> volume;
    CFemBoundaryDiscretization boundary;

    // Shape, volume elements and boundary faces all come from one mesh, so their indices agree.
    // The volume elements must be made before the boundary, which takes them as input. The
    // experimental data is moved into the shape.
    explicit Body(NdArray<int, 3> cells, ExperimentalModelData experimental = {}) {
        // The pair holds the nodes first and the four-node connectivity second.
        auto data = UniformCubeTetMeshData(cells, {1.0f, 0.5f, 0.5f});
        auto mesh = std::make_shared<const TetrahedralMesh>(
            Span<const Vec3>(data.first.data(), data.first.size()),
            Span<const NdArray<int, 4>>(data.second.data(), data.second.size()));
        shape = std::make_shared<TetrahedralMeshShape>(mesh, MeshShapeAttachments{}, nullptr, std::move(experimental),
                                                       nullptr);
        volume = MakeTetrahedralDiscretization<1>(*mesh);
        boundary = MakeBoundaryDiscretization(ActorBoundaryElementType::P1Q3, *mesh, volume);
    }
    const TetrahedralMesh& Mesh() const { return *shape->GetMesh(); }
};

// Ten triangles of a strip along x with widths growing with the index.
std::shared_ptr<const TriangularMesh> Strip(float scale = 1.0f) {
    std::vector<Vec3> nodes;
    std::vector<NdArray<int, 3>> triangles;
    // The columns stand at x = 0, 0.5, 1.3, 2.4, 3.8 and 5.5. The strip is 1 high, so the two
    // triangles of a column have areas of 0.25, then 0.4, 0.55, 0.7 and 0.85, and the whole strip
    // 5.5. A scale s multiplies all areas by s squared.
    float x = 0.0f;
    for (int k = 0; k <= 5; ++k) {
        nodes.push_back({scale * x, 0.0f, 0.0f});
        nodes.push_back({scale * x, scale * 1.0f, 0.0f});
        x += 0.5f + 0.3f * float(k);
    }
    for (int k = 0; k < 5; ++k) {
        // Nodes 2k and 2k + 1 are the lower and upper ends of column k. Each cell is cut along its
        // diagonal from lower left to upper right, and both triangles turn the same way.
        triangles.push_back({2 * k, 2 * k + 2, 2 * k + 3});
        triangles.push_back({2 * k, 2 * k + 3, 2 * k + 1});
    }
    return std::make_shared<const TriangularMesh>(Span<const Vec3>(nodes.data(), nodes.size()),
                                                  Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
}

// Selects faces of a plain surface, with no tetrahedra behind it. The default type has one
// quadrature point per face, which the test of bad input relies on when it takes the matching
// elements out of a discretization.
CActiveBoundaryFaces Subsample(const std::shared_ptr<const TriangularMesh>& mesh, float density,
                               BoundarySubsamplingStrategy strategy, ActorBoundaryElementType type =
                                                                         ActorBoundaryElementType::P1Q1) {
    return CreateActiveBoundaryFaces(BoundarySubsamplingParams{density, strategy}, mesh,
                                     MakeSurfaceDiscretization(type, *mesh));
}

class ActiveSetsTest : public testing::LogCaptureTest {};

TEST_F(ActiveSetsTest, StrideSelectionsOfVolumeElements) {
    const Body body({2, 1, 1}); // 10 tetrahedra
    // Recording is switched on although no report is expected: the last line of the test checks
    // that the list has stayed empty.
    const auto& reports = testing::RecordAssertions();
    const struct {
        int32_t step;
        // A step of -1 selects nothing, 1 selects everything, and 3 takes elements 0, 3, 6 and 9
        // of the ten.
        std::vector<int32_t> elements;
    } cases[] = {{-1, {}}, {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {3, {0, 3, 6, 9}}};
    const float total = body.Mesh().GetTotalVolume();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // The first number is the step over boundary faces and the second the step over volume
        // elements; -1 switches off the one that is not under test.
        const CActiveVolumeElements active = CreateActiveVolumeElements(SampleMeshInitRandomSampling{-1, c.step}, *body.shape);
        EXPECT_EQ(ToVector(active.elements), c.elements);
        // Weights and flags have an entry for every element of the mesh and are indexed by
        // element, not by place in the selection.
        ASSERT_EQ(active.weights.size(), 10u);
        ASSERT_EQ(active.flags.size(), 10u);
        float activeVolume = 0.0f;
        for (int e = 0; e < 10; ++e) {
            const bool listed = std::count(c.elements.begin(), c.elements.end(), e) == 1;
            EXPECT_EQ(active.flags[e], listed ? 1 : 0);
            if (!listed) {
                EXPECT_EQ(active.weights[e], 0.0f);
            } else {
                activeVolume += body.Mesh().GetElementVolumes()[e];
            }
        }
        if (!c.elements.empty()) {
            // Uniform weights: weight x active volume = total volume; 1 when everything is active.
            EXPECT_NEAR(active.weights[c.elements[0]] * activeVolume, total, 1e-5f * total);
            if (c.step == 1) {
                EXPECT_NEAR(active.weights[0], 1.0f, 1e-6f);
            }
        }
        // The nodes in order of first appearance, each once.
        std::vector<int32_t> expected;
        for (const int32_t e : c.elements) {
            for (int a = 0; a < 4; ++a) {
                // The connectivity is one flat array with four nodes per tetrahedron, so those of
                // element 2 start at entry 8.
                const int n = body.Mesh().GetElementConnectivity()[4 * e + a];
                if (std::find(expected.begin(), expected.end(), n) == expected.end()) {
                    expected.push_back(n);
                }
            }
        }
        EXPECT_EQ(ToVector(active.uniqueNodes), expected);
    }
    // The same stride over the boundary faces.
    const CActiveBoundaryFaces faces = CreateActiveBoundaryFaces(SampleMeshInitRandomSampling{3, -1}, *body.shape,
                                                                 body.boundary);
    const int numFaces = body.Mesh().GetBoundaryMesh()->GetNumElements();
    // Adding 2 before dividing rounds up: 20 faces give 22 / 3 = 7, namely faces 0, 3 and so on up
    // to 18.
    ASSERT_EQ(faces._activeFaces.size(), size_t((numFaces + 2) / 3));
    EXPECT_EQ(faces._activeFaces[1], 3);
    // Body asks for a boundary element with three points, and the selection has to take that
    // number over.
    EXPECT_EQ(faces._numQuadPerFace, 3);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ActiveSetsTest, InvalidStepsAndMissingSampleMeshesAreReported) {
    const Body body({2, 1, 1});
    auto& reports = testing::RecordAssertions();
    // Zero is just below the smallest valid step and -2 just below the special value -1, so both
    // sides of that value are tried.
    for (const int32_t step : {0, -2}) {
        reports.clear();
        EXPECT_EQ(CreateActiveVolumeElements(SampleMeshInitRandomSampling{-1, step}, *body.shape).mesh, nullptr);
        EXPECT_EQ(CreateActiveBoundaryFaces(SampleMeshInitRandomSampling{step, -1}, *body.shape, body.boundary)
                      ._boundaryMesh,
                  nullptr);
        // One report comes from the volume call and one from the face call. Each returns a result
        // without a mesh, which is how a caller can tell that it was refused.
        ASSERT_EQ(reports.size(), 2u);
        for (const auto& report : reports) {
            EXPECT_EQ(report.expression, "stepSize >= 1");
            EXPECT_EQ(report.message, "Invalid stepSize: must be kNoElements (-1) or >= 1");
        }
    }
    reports.clear();
    SampleMeshInitFromFile missing;
    missing.name = "nowhere";
    EXPECT_EQ(CreateActiveVolumeElements(missing, *body.shape).mesh, nullptr);
    EXPECT_EQ(CreateActiveBoundaryFaces(missing, *body.shape, body.boundary)._boundaryMesh, nullptr);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].expression, "it != tetMeshShape.GetSampleMeshes().end()");
    EXPECT_EQ(reports[0].message, "Could not find sample mesh");

    // The same inputs refused through the error path, for the reduced-order set-up.
    const struct {
        // Taking the type from the parameter struct lets one table hold the different kinds of
        // selection.
        decltype(experimental::SampleMeshParams::initialSampleMesh) init;
        const char* message;
    } cases[] = {
        {SampleMeshInitRandomSampling{0, 1}, "Invalid stepSize: must be kNoElements (-1) or >= 1"},
        {SampleMeshInitRandomSampling{1, -5}, "Invalid stepSize: must be kNoElements (-1) or >= 1"},
        {missing, "Could not find sample mesh"},
        {SampleMeshInitFromSpecificVolumeElements{DynamicArray<int32_t>{0, 10}}, "Sample mesh element index out of range."},
        {SampleMeshInitRandomSampling{-1, 1}, ""},
    };
    for (const auto& c : cases) {
        Error error;
        ValidateSampleMeshInit(c.init, *body.shape, error);
        // The message is read only after a failure; input that was accepted compares as an empty
        // string.
        EXPECT_STREQ(error.IsOK() ? "" : error.GetMessage(), c.message);
    }
}

TEST_F(ActiveSetsTest, StoredSampleMeshesKeepTheirWeights) {
    ExperimentalModelData experimental;
    rom::SampleMesh sample;
    // The indices are deliberately not ascending, so sorting them, or storing weights by list
    // position, would show up below.
    sample.volumeElements = {4, 1};
    sample.volumeElementWeights = {2.5f, 0.5f};
    sample.boundaryElements = {5, 0};
    sample.boundaryElementWeights = {3.0f, 1.0f};
    experimental.sampleMeshes.emplace("s", sample);
    const Body body({2, 1, 1}, std::move(experimental));
    SampleMeshInitFromFile init;
    init.name = "s";
    const CActiveVolumeElements volume = CreateActiveVolumeElements(init, *body.shape);
    EXPECT_EQ(ToVector(volume.elements), (std::vector<int32_t>{4, 1}));
    // The first weight of the list belongs to element 4, the first element listed, and so ends up
    // in entry 4. Elements that are not listed get 0.
    EXPECT_EQ(volume.weights[4], 2.5f);
    EXPECT_EQ(volume.weights[1], 0.5f);
    EXPECT_EQ(volume.weights[0], 0.0f);
    const CActiveBoundaryFaces faces = CreateActiveBoundaryFaces(init, *body.shape, body.boundary);
    EXPECT_EQ(ToVector(faces._activeFaces), (std::vector<int32_t>{5, 0}));
    EXPECT_EQ(faces._weights[5], 3.0f);
    EXPECT_EQ(faces._weights[0], 1.0f);
    // Compares pointers: the selection refers to the shape's own mesh and not to an equal copy.
    EXPECT_EQ(faces._interiorMesh, body.shape->GetMesh());
    // The adjacent tetrahedra ascending, without repeats.
    std::vector<int32_t> parents = {body.Mesh().GetBoundaryFaces()[5].element, body.Mesh().GetBoundaryFaces()[0].element};
    std::sort(parents.begin(), parents.end());
    // Both faces may belong to the same tetrahedron, in which case it must be listed once. Sorting
    // first is what lets unique find the repeat.
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    EXPECT_EQ(ToVector(faces._activeVolumeElements), parents);
}

TEST_F(ActiveSetsTest, ListedTetrahedraSelectTheirBoundaryFaces) {
    const Body body({2, 2, 1});
    const auto& boundaryFaces = body.Mesh().GetBoundaryFaces();
    // A tetrahedron with exactly two boundary faces.
    int chosen = -1;
    for (int e = 0; e < body.Mesh().GetNumElements() && chosen < 0; ++e) {
        // Sets chosen to e on a match and back to -1 otherwise, so the loop stops at the first
        // element with two boundary faces.
        chosen = std::count_if(boundaryFaces.begin(), boundaryFaces.end(), [e](const auto& f) { return f.element == e; }) == 2
                     ? e
                     : -1;
    }
    ASSERT_GE(chosen, 0);
    std::vector<int32_t> expected;
    for (size_t f = 0; f < boundaryFaces.size(); ++f) {
        if (boundaryFaces[f].element == chosen) {
            // Faces are visited by rising index, so the selection is expected in ascending order
            // as well.
            expected.push_back(static_cast<int32_t>(f));
        }
    }
    const CActiveBoundaryFaces faces = CreateActiveBoundaryFaces(
        SampleMeshInitFromSpecificVolumeElements{DynamicArray<int32_t>{chosen}}, *body.shape, body.boundary);
    EXPECT_EQ(ToVector(faces._activeFaces), expected);
    EXPECT_EQ(ToVector(faces._activeVolumeElements), (std::vector<int32_t>{chosen}));
    // Uniform weights: the boundary's area over the two faces' area.
    const auto& areas = body.Mesh().GetBoundaryMesh()->GetElementVolumes();
    // The search above guarantees exactly two entries in expected. The volume of a triangle mesh's
    // element is its area.
    const float activeArea = areas[expected[0]] + areas[expected[1]];
    EXPECT_NEAR(faces._weights[expected[0]] * activeArea, body.Mesh().GetBoundaryMesh()->GetTotalVolume(), 1e-5f);
}

TEST_F(ActiveSetsTest, SubsamplingDensitiesAndStrategies) {
    const auto strip = Strip();
    const std::vector<int32_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    using S = BoundarySubsamplingStrategy;
    EXPECT_TRUE(Subsample(strip, 0.0f, S::UniformProbability)._activeFaces.size() == 0);
    EXPECT_TRUE(Subsample(strip, 0.0f, S::AreaProportional)._activeFaces.size() == 0);
    EXPECT_EQ(ToVector(Subsample(strip, 1.0f, S::UniformProbability)._activeFaces), all);
    // A quarter of ten faces is 2.5, and three faces are taken, spread evenly over the indices.
    EXPECT_EQ(ToVector(Subsample(strip, 0.25f, S::UniformProbability)._activeFaces), (std::vector<int32_t>{0, 3, 6}));
    // Every face in descending key order, the same on every call and for every scale.
    const std::vector<int32_t> drawn = ToVector(Subsample(strip, 1.0f, S::AreaProportional)._activeFaces);
    std::vector<int32_t> sorted = drawn;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, all);
    // The drawn order must differ from the index order, otherwise the comparison with its first
    // five entries below would show nothing about the area-based order.
    EXPECT_NE(drawn, all);
    const std::vector<int32_t> part = ToVector(Subsample(strip, 0.5f, S::AreaProportional)._activeFaces);
    // Half of ten faces is five, and they are the first five of the full draw, so the smaller
    // selection is contained in the larger one.
    EXPECT_EQ(part, std::vector<int32_t>(drawn.begin(), drawn.begin() + 5));
    EXPECT_EQ(ToVector(Subsample(strip, 0.5f, S::AreaProportional)._activeFaces), part);
    // A scale of 3 multiplies every area by 9 and leaves the proportions alone, so the same faces
    // have to come out.
    EXPECT_EQ(ToVector(Subsample(Strip(3.0f), 0.5f, S::AreaProportional)._activeFaces), part);
    // Plain surfaces: no interior mesh and no adjacent elements; Q from the discretization.
    const CActiveBoundaryFaces q7 = Subsample(strip, 0.5f, S::UniformProbability, ActorBoundaryElementType::ExperimentalP1Q7);
    EXPECT_EQ(q7._numQuadPerFace, 7);
    EXPECT_EQ(q7._interiorMesh, nullptr);
    EXPECT_EQ(q7._activeVolumeElements.size(), 0u);
    float weighted = 0.0f;
    for (const int32_t f : q7._activeFaces) {
        // Weight times area, summed over the selected faces, has to give back the area of the
        // whole strip, 5.5, although only part of it is sampled.
        weighted += q7._weights[f] * strip->GetElementVolumes()[f];
    }
    EXPECT_NEAR(weighted, strip->GetTotalVolume(), 1e-5f);
}

TEST_F(ActiveSetsTest, BadSubsamplingInputIsReported) {
    const auto strip = Strip();
    auto& reports = testing::RecordAssertions();
    const CActiveBoundaryFaces dense = Subsample(strip, 1.5f, BoundarySubsamplingStrategy::UniformProbability);
    // A density outside 0 to 1 is refused before anything is built, so the result has no mesh.
    EXPECT_EQ(dense._boundaryMesh, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "params.subsamplingDensity >= 0_r && params.subsamplingDensity <= 1_r");
    EXPECT_EQ(reports[0].message, "Invalid subsampling density.");
    reports.clear();
    // The value 2 names no known strategy. Unlike the bad density, this still yields a result with
    // ten weights, one for each face, but with no active face.
    const CActiveBoundaryFaces unknown = Subsample(strip, 0.5f, static_cast<BoundarySubsamplingStrategy>(2));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "false");
    EXPECT_EQ(reports[0].message, "Unsupported boundary subsampling strategy.");
    EXPECT_EQ(unknown._activeFaces.size(), 0u);
    EXPECT_EQ(unknown._weights.size(), 10u);

    // A plain surface's faces under an interior mesh, and a wrong point count.
    reports.clear();
    const Body body({1, 1, 1});
    CActiveBoundaryFaces faces = Subsample(strip, 0.5f, BoundarySubsamplingStrategy::UniformProbability);
    // An interior mesh makes the selection expect faces that are traces of tetrahedra, and the
    // plain triangles passed below are not.
    faces._interiorMesh = body.shape->GetMesh();
    const CFemSurfaceDiscretization surface = MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q1, *strip);
    // The first alternative of the variant holds the one-point elements that the P1Q1 type asks
    // for.
    const auto& triangles = std::get<0>(surface.value).femElements;
    const int32_t list[] = {1};
    faces.SetActiveFaces(Span<const triangular::Pk2DElement<1, 1>>(triangles.data(), triangles.size()),
                         Span<const int32_t>(list, 1), {});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Element type must be a boundary trace element.");
    reports.clear();
    // The interior mesh is taken away again so that the first check passes and the point count is
    // reached: the selection says 3 and the elements have 1.
    faces._interiorMesh = nullptr;
    faces._numQuadPerFace = 3;
    faces.SetActiveFaces(Span<const triangular::Pk2DElement<1, 1>>(triangles.data(), triangles.size()),
                         Span<const int32_t>(list, 1), {});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "_numQuadPerFace == BoundaryFaceT::kNumQuadPoints");
    reports.clear();
    // The active nodes are looked up through the interior mesh, which was set to null above.
    faces.GetActiveNodes();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "_interiorMesh");
    EXPECT_EQ(reports[0].message, "An interior mesh was not provided.");
}

TEST_F(ActiveSetsTest, UniqueNodesListVolumeNodesFirstAndEachNodeOnce) {
    const Body body({2, 2, 2});
    // Element 7 is listed before element 2, so the nodes have to follow the order of the list and
    // not that of the mesh.
    const CActiveVolumeElements volume =
        CreateActiveVolumeElements(SampleMeshInitFromSpecificVolumeElements{DynamicArray<int32_t>{7, 2}}, *body.shape);
    const CActiveBoundaryFaces faces =
        CreateActiveBoundaryFaces(SampleMeshInitRandomSampling{5, -1}, *body.shape, body.boundary);
    const CActiveUniqueNodes unique = CreateActiveUniqueNodes(volume, faces);
    EXPECT_EQ(unique.mesh, body.shape->GetMesh());
    const std::vector<int32_t> nodes = ToVector(unique.nodes);
    // The volume elements' nodes first, in their order.
    ASSERT_GE(nodes.size(), volume.uniqueNodes.size());
    EXPECT_TRUE(std::equal(volume.uniqueNodes.begin(), volume.uniqueNodes.end(), nodes.begin()));
    // Then every face node not yet listed, in the faces' order; no node twice.
    std::vector<int32_t> rest;
    for (const int32_t n : faces._activeNodes) {
        if (std::find(volume.uniqueNodes.begin(), volume.uniqueNodes.end(), n) == volume.uniqueNodes.end()) {
            rest.push_back(n);
        }
    }
    // The part after the volume nodes must match in order too, so a changed order of joining would
    // fail here even with the same set of nodes.
    EXPECT_EQ(std::vector<int32_t>(nodes.begin() + static_cast<ptrdiff_t>(volume.uniqueNodes.size()), nodes.end()), rest);
    std::vector<int32_t> sorted = nodes;
    std::sort(sorted.begin(), sorted.end());
    // On a sorted list unique returns the end only if no two neighbours are equal, so this shows
    // that no node occurs twice.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // At least one node is shared, so the join did remove a repeat.
    EXPECT_LT(nodes.size(), volume.uniqueNodes.size() + faces._activeNodes.size());
}

} // namespace
} // namespace tarvo
