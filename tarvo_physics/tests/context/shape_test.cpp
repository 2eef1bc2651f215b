/*
 * Checks how shapes are created from model data, what they report about themselves and what they
 * export again. Most tests build a ModelData, pass it through the fixture's context, cast the
 * result to the expected shape class and compare its getters and its export with the input. The
 * grid tests add the request, wait and collect cycle of signed-distance grids, with no workers,
 * one blocked worker or several. The last part builds articulated bodies from a small chain of
 * links and checks transforms, degrees of freedom, names and error messages. A recurring theme is
 * the error object: several calls are made with one already set, to show that its message stays
 * and whether a result is still given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context/blocked_worker.h"
#include "testing/context_fixtures.h"
#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "utils/log_capture.h"

#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"

namespace tarvo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Gives the element type by hand, so float arrays can be written with integer literals: in
// Array<float>({0, 1}) the constants convert exactly and the braces accept them.
template <typename T> DynamicArray<T> Array(std::initializer_list<T> values) {
    return DynamicArray<T>(values);
}

using testing::BlockedWorker;
using testing::ContextPtr;
using testing::CubeTets;
using testing::Flatten;
using testing::Impl;

// The closed surface of a box of the given size, subdivided n times per side.
MeshData BoxSurface(int n, float size) {
    const auto [nodes, tets] = UniformCubeTetMeshData({n, n, n}, {size, size, size});
    const TetrahedralMesh volume(Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                 Span<const NdArray<int, 4>>(tets.data(), tets.size()));
    MeshData mesh;
    mesh.nodesPerElement = 3;
    mesh.coordinates = Flatten(volume.GetCoordinates());
    mesh.connectivity = Flatten(volume.GetBoundaryFacesConnectivity());
    return mesh;
}

// GoogleTest makes a new fixture object for each test, so each one gets a context of its own. That
// context has zero workers, and tests that need background computation create a second one.
class ShapeTest : public testing::LogCaptureTest {
protected:
    // Takes the model by value: a caller that passes a variable keeps its own copy, which several
    // tests compare with the export or change and pass again.
    std::shared_ptr<Shape> Create(ModelData model, Error& error) {
        return Impl(_context).CreateShapeFromModelData(std::move(model), error);
    }
    // For models that should be accepted. A set error fails the test but does not stop it, so the
    // returned pointer can still be null.
    std::shared_ptr<Shape> Create(ModelData model) {
        Error error;
        std::shared_ptr<Shape> shape = Create(std::move(model), error);
        EXPECT_TRUE(error.IsOK()) << error.ToString();
        return shape;
    }

    ContextPtr _context{CreateContext(0)};
};

// ---- implicit shapes

TEST_F(ShapeTest, ImplicitShapesReportVolumeCentreAndThemselves) {
    Obb obb;
    obb.transform.translation = {4.0f, 5.0f, 6.0f, 1.0f};
    obb.halfExtents = {0.5f, 1.0f, 1.5f, 0.0f};
    struct Case {
        AnyShape shape;
        float volume;
        NdArray<float, 3> center;
    };
    // The expected numbers follow from the inputs. The sphere has 4/3 pi times 2 cubed, written as
    // 4.1887903 * 8; the Aabb has 1 * 2 * 3 = 6 and its middle at half of that corner; the Obb has
    // 8 * 0.5 * 1 * 1.5 = 6. A plane bounds a half space, hence infinite volume, and reports the
    // point normal * distance = (0, 0, 2).
    const Case cases[] = {
        {Sphere{{1.0f, 2.0f, 3.0f}, 2.0f}, 4.1887903f * 8.0f, {1.0f, 2.0f, 3.0f}},
        {Aabb{{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 2.0f, 3.0f, 1.0f}}, 6.0f, {0.5f, 1.0f, 1.5f}},
        {obb, 6.0f, {4.0f, 5.0f, 6.0f}},
        {Plane{{0.0f, 0.0f, 1.0f}, 2.0f}, kInf, {0.0f, 0.0f, 2.0f}},
    };
    for (const Case& c : cases) {
        const ImplicitRigidShape shape(c.shape);
        EXPECT_FLOAT_EQ(*shape.GetVolume(), c.volume);
        EXPECT_EQ(*shape.GetCenterOfMass(), c.center);
        Error error;
        // An error that is already set does not stop an implicit shape from returning its bounds,
        // and the message is left as it was. GetModelData and the polyline's GetBoundingVolume
        // behave differently: they give back an empty or default result.
        TARVO_SET_ERROR(error, "earlier");
        EXPECT_EQ(shape.GetBoundingVolume(error).index(), c.shape.index());
        EXPECT_STREQ(error.GetMessage(), "earlier");
        EXPECT_EQ(shape.GetSurfaceMesh(), nullptr);
        EXPECT_EQ(shape.GetMeshSkinning(), nullptr);
        EXPECT_EQ(shape.GetMeshBlending(), nullptr);
    }
    // The empty defaults are one object each for the life of the process.
    const ImplicitRigidShape a(Sphere{}), b(Plane{});
    // Compares the addresses of the returned references, not the null pointers they refer to, so
    // the getters have to keep returning a reference to one shared static object.
    EXPECT_EQ(&a.GetSurfaceMesh(), &b.GetSurfaceMesh());
    EXPECT_EQ(&a.GetMeshBlending(), &b.GetMeshBlending());
}

TEST_F(ShapeTest, ImplicitShapesExportOnePrimitive) {
    Error error;
    const ModelData sphere = ImplicitRigidShape(Sphere{{1.0f, 2.0f, 3.0f}, 0.5f}).GetModelData(error);
    ASSERT_TRUE(sphere.sphere.has_value());
    EXPECT_EQ(sphere.sphere->radius, 0.5f);
    EXPECT_FALSE(sphere.mesh || sphere.visualMesh || sphere.box || sphere.plane);

    // An Aabb is exported as a box with centre and half extents: corners (0, 0, 0) and (2, 4, 6)
    // give (1, 2, 3) for both, with no rotation.
    const ModelData aabb =
        ImplicitRigidShape(Aabb{{0.0f, 0.0f, 0.0f, 1.0f}, {2.0f, 4.0f, 6.0f, 1.0f}}).GetModelData(error);
    ASSERT_TRUE(aabb.box.has_value());
    EXPECT_EQ(aabb.box->center, (NdArray<float, 3>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(aabb.box->halfExtents, (NdArray<float, 3>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(aabb.box->rotation, Quaternion::Identity());

    Obb identity;
    identity.halfExtents = {1.0f, 2.0f, 3.0f, 0.0f};
    EXPECT_EQ(ImplicitRigidShape(identity).GetModelData(error).box->rotation, Quaternion::Identity());

    // Half a turn about z: the axis comes from the diagonal and w is cos(pi / 2).
    Obb turned;
    // The diagonal -1, -1, 1 has trace -1, the case where w is 0 and a conversion that divides by
    // w would fail. The z component is then sqrt(1 + 1 + 1 + 1) / 2 = 1.
    turned.transform.rotation = {Simd<float, 4>{-1.0f, 0.0f, 0.0f, 0.0f}, Simd<float, 4>{0.0f, -1.0f, 0.0f, 0.0f},
                                 Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}};
    const Quaternion q = ImplicitRigidShape(turned).GetModelData(error).box->rotation;
    EXPECT_NEAR(q.x, 0.0f, 1e-6f);
    EXPECT_NEAR(q.y, 0.0f, 1e-6f);
    // The sign of z is left open because q and -q describe the same rotation.
    EXPECT_NEAR(std::fabs(q.z), 1.0f, 1e-6f);
    EXPECT_NEAR(q.w, 0.0f, 1e-6f);

    const ModelData plane = ImplicitRigidShape(Plane{{1.0f, 0.0f, 0.0f}, 3.0f}).GetModelData(error);
    ASSERT_TRUE(plane.plane.has_value());
    EXPECT_EQ(plane.plane->distance, 3.0f);
    EXPECT_TRUE(error.IsOK());

    // With an error already set the export yields no primitive at all, and the earlier message
    // survives.
    TARVO_SET_ERROR(error, "earlier");
    const ModelData none = ImplicitRigidShape(Sphere{}).GetModelData(error);
    EXPECT_FALSE(none.sphere || none.box || none.plane || none.mesh);
    EXPECT_STREQ(error.GetMessage(), "earlier");
}

// ---- creation from model data

TEST_F(ShapeTest, PrimitivesAreTakenInTheOrderBoxPlaneSphere) {
    // A model may carry several primitives, but the shape is made from one. The box wins over the
    // sphere here and the plane wins over it below, so the order of the tests in the creation code
    // matters.
    ModelData boxAndSphere;
    boxAndSphere.box = Box{{1.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 3.0f}, Quaternion::Identity()};
    boxAndSphere.sphere = Sphere{};
    auto shape = std::dynamic_pointer_cast<ImplicitRigidShape>(Create(boxAndSphere));
    ASSERT_NE(shape, nullptr);
    // A Box is stored as an Obb, the alternative at index 2, with its centre as the translation.
    // Index 3, expected further down, is the plane.
    ASSERT_EQ(shape->GetShape().index(), 2u);
    EXPECT_EQ(std::get<Obb>(shape->GetShape()).transform.translation[0], 1.0f);
    EXPECT_EQ(std::get<Obb>(shape->GetShape()).halfExtents[2], 3.0f);

    ModelData planeAndSphere;
    planeAndSphere.plane = Plane{};
    planeAndSphere.sphere = Sphere{};
    shape = std::dynamic_pointer_cast<ImplicitRigidShape>(Create(planeAndSphere));
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->GetShape().index(), 3u);
}

// Creation fails with a null shape and a message naming the cause. Constrained nodes alone
// describe no geometry, and a mesh element of five nodes is neither a triangle nor a tetrahedron.
TEST_F(ShapeTest, ModelsWithoutAShapeOrWithAnUnknownElementSizeAreRefused) {
    ModelData onlyConstrained;
    onlyConstrained.constrainedNodes = Array<int32_t>({0, 1});
    ModelData fiveNodes;
    fiveNodes.mesh = CubeTets();
    fiveNodes.mesh->nodesPerElement = 5;
    const std::pair<ModelData, const char*> cases[] = {
        {onlyConstrained, "Model does not contain a supported shape type."},
        {fiveNodes, "Mesh element size must be 3 for triangle mesh or 4 for tetrahedral mesh."},
    };
    for (const auto& [model, message] : cases) {
        Error error;
        EXPECT_EQ(Create(model, error), nullptr);
        EXPECT_STREQ(error.GetMessage(), message);
    }
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    ModelData sphere;
    sphere.sphere = Sphere{};
    // The sphere model is valid, so the null result comes from the error that was set beforehand:
    // creation does nothing then and keeps the first message.
    EXPECT_EQ(Create(sphere, earlier), nullptr);
    EXPECT_STREQ(earlier.GetMessage(), "earlier");
}

TEST_F(ShapeTest, PolylineModelsAreClosedWhenEveryNodeStartsASegment) {
    ModelData model;
    model.mesh.emplace();
    model.mesh->nodesPerElement = 2;
    model.mesh->coordinates = Array<float>({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
    // Four nodes and, below, eight indices, which make four segments. As many segments as nodes
    // means that the last one leads back to the start; dropping the pair 3, 0 leaves three
    // segments and an open line.
    model.mesh->connectivity = Array<int32_t>({0, 1, 1, 2, 2, 3, 3, 0});
    auto closed = std::dynamic_pointer_cast<PolylineShape>(Create(model));
    ASSERT_NE(closed, nullptr);
    EXPECT_TRUE(closed->IsClosedLoop());
    // Generated frames: one per element, normal to the element.
    EXPECT_EQ(closed->GetFrameAxes().size(), 4u);

    model.mesh->connectivity = Array<int32_t>({0, 1, 1, 2, 2, 3});
    // Frame axes come as three floats per element, so three segments need nine. Supplied axes are
    // kept as they are, where the closed case above had them generated.
    model.elementFrameAxes = Array<float>({0, 0, 1, 0, 0, 1, 0, 0, 1});
    auto open = std::dynamic_pointer_cast<PolylineShape>(Create(model));
    ASSERT_NE(open, nullptr);
    EXPECT_FALSE(open->IsClosedLoop());
    EXPECT_EQ(open->GetFrameAxes()[1], (NdArray<float, 3>{0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(open->GetVisualMesh(), nullptr);
}

TEST_F(ShapeTest, APolylineVisualMeshIsEmbeddedInTheRodFramesAndExportsItsSkinning) {
    ModelData model;
    model.mesh.emplace();
    model.mesh->nodesPerElement = 2;
    model.mesh->coordinates = Array<float>({0, 0, 0, 1, 0, 0, 2, 0, 0});
    model.mesh->connectivity = Array<int32_t>({0, 1, 1, 2});
    model.visualMesh.emplace();
    model.visualMesh->nodesPerElement = 3;
    model.visualMesh->coordinates = Array<float>({0.5f, 0.1f, 0, 1.5f, 0.1f, 0, 1.5f, 0, 0.1f});
    model.visualMesh->connectivity = Array<int32_t>({0, 1, 2});
    SkinningData skinning;
    skinning.weightsPerNode = 1;
    // For a rod the skinning indices name elements, not nodes: the vertex at x = 0.5 belongs to
    // the segment from 0 to 1, and the two at x = 1.5 to the segment from 1 to 2.
    skinning.indices = Array<int32_t>({0, 1, 1});
    skinning.weights = Array<float>({1.0f, 1.0f, 1.0f});
    model.visualMesh->skinning = skinning;

    Error error;
    // Goes through the public call and not through Create, because GetShapeVisualMesh below needs
    // a handle registered in the context.
    const ShapeHandle handle = _context->CreateModelShape(model, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    const auto shape = std::dynamic_pointer_cast<const PolylineShape>(Impl(_context).GetShapeSharedPtr(handle));
    ASSERT_NE(shape, nullptr);
    ASSERT_NE(shape->GetVisualMesh(), nullptr);
    const auto& embedding = shape->GetRodVisualEmbedding();
    ASSERT_NE(embedding, nullptr);
    // The frames were generated for the embedding and are the shape's own.
    ASSERT_EQ(shape->GetFrameAxes().size(), 2u);
    ASSERT_EQ(embedding->localCoordinates.size(), 3u);
    // Vertex 0 sits at the middle of element 0, offset 0.1 along +y.
    EXPECT_NEAR(embedding->localCoordinates[0][0], 0.0f, 1e-6f);

    const ModelData exported = shape->GetModelData(error);
    ASSERT_TRUE(exported.visualMesh.has_value());
    EXPECT_EQ(exported.visualMesh->coordinates, model.visualMesh->coordinates);
    // The export rebuilds the skinning from the embedding, and it has to equal the one put in, so
    // saving and loading such a rod does not lose the binding.
    EXPECT_EQ(exported.visualMesh->skinning, std::optional<SkinningData>(skinning));

    // The context's visual-mesh view of a rod carries the mesh without its skinning.
    const MeshDataView view = _context->GetShapeVisualMesh(handle, error);
    EXPECT_EQ(view.nodesPerElement, 3);
    EXPECT_EQ(view.connectivity.size(), 3u);
    EXPECT_FALSE(view.skinning.has_value());
}

TEST_F(ShapeTest, BlendingKeepsTheLastEntryOfEachSourceInNameOrder) {
    ModelData model;
    model.mesh = CubeTets();
    DynamicArray<BlendingData> blending;
    blending.push_back(BlendingData{"zeta", Array<int32_t>({1}), Array<float>({0.1f})});
    blending.push_back(BlendingData{"alpha", Array<int32_t>({2}), Array<float>({0.2f})});
    // The second zeta replaces the first instead of being merged with it: its indices are 3 and 4,
    // and the 1 from the first entry is gone. Sorting by name then puts alpha at position 0 and
    // zeta at 1, whatever the input order.
    blending.push_back(BlendingData{"zeta", Array<int32_t>({3, 4}), Array<float>({0.3f, 0.4f})});
    model.blending = std::move(blending);
    const auto shape = Create(model);
    const std::shared_ptr<const BlendingDataMap>& map = shape->GetMeshBlending();
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->sourceShapes.size(), 2u);
    EXPECT_EQ(map->sourceShapes[0], "alpha");
    EXPECT_EQ(map->sourceShapes[1], "zeta");
    ASSERT_EQ(map->perSourceShapeIndices[1].size(), 2u);
    EXPECT_EQ(map->perSourceShapeIndices[1][1], 4);
    EXPECT_EQ(map->perSourceShapeWeights[1][0], 0.3f);
    // The index and weight lists run parallel to the list of names, so the replaced entry must not
    // leave a third slot behind.
    EXPECT_EQ(map->perSourceShapeWeights.size(), 2u);
}

TEST_F(ShapeTest, TetrahedralShapesKeepAndExportWhatTheModelCarries) {
    ModelData model;
    model.mesh = CubeTets();
    model.mesh->skinning =
        SkinningData{1, Array<int32_t>({0, 1, 2, 3, 4, 5, 6, 7}), Array<float>({1, 1, 1, 1, 1, 1, 1, 1})};
    model.constrainedNodes = Array<int32_t>({0, 3});
    model.visualMesh.emplace();
    model.visualMesh->nodesPerElement = 3;
    model.visualMesh->coordinates = Array<float>({0, 0, 0, 1, 0, 0, 0, 1, 0});
    model.visualMesh->connectivity = Array<int32_t>({0, 1, 2});
    // Two weights per node for three vertices, so six indices and six weights. A zero weight fills
    // the second place of a vertex bound to one node.
    model.visualMesh->skinning =
        SkinningData{2, Array<int32_t>({0, 1, 1, 2, 2, 3}), Array<float>({0.5f, 0.5f, 1, 0, 1, 0})};
    // Set but empty, which is not the same as absent: the export has to return an empty list, not
    // an unset one.
    model.blending = DynamicArray<BlendingData>{};
    model.material = PerElementSoftMaterialData{};
    model.material->youngsModulus = Array<float>({1, 2, 3, 4, 5});
    ExperimentalModelData experimental;
    experimental.sampleMeshes["a"].volumeElements.push_back(2);

    Error error;
    // A copy goes in and the original stays for the comparisons below. Experimental data travels
    // as a separate argument and not as part of the model.
    auto shape = std::dynamic_pointer_cast<TetrahedralMeshShape>(
        Impl(_context).CreateShapeFromModelData(ModelData(model), std::move(experimental), error));
    ASSERT_NE(shape, nullptr) << error.ToString();
    EXPECT_NEAR(*shape->GetVolume(), 1.0f, 1e-5f);
    EXPECT_NEAR((*shape->GetCenterOfMass())[1], 0.5f, 1e-5f);
    ASSERT_NE(shape->GetSurfaceMesh(), nullptr);
    // Six sides of the cube with two triangles apiece. These surface triangles are derived, while
    // the export still returns the tetrahedra that were given.
    EXPECT_EQ(shape->GetSurfaceMesh()->GetNumElements(), 12);
    EXPECT_EQ(shape->GetExperimentalData().sampleMeshes.count("a"), 1u);
    const AnyShape bounds = shape->GetBoundingVolume(error);
    // A mesh reports an oriented box, and for the unit cube the half extent along x is 0.5.
    ASSERT_EQ(bounds.index(), 2u);
    EXPECT_EQ(std::get<Obb>(bounds).halfExtents[0], 0.5f);

    const ModelData exported = shape->GetModelData(error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(exported.mesh->coordinates, model.mesh->coordinates);
    EXPECT_EQ(exported.mesh->connectivity, model.mesh->connectivity);
    EXPECT_EQ(exported.mesh->skinning, model.mesh->skinning);
    EXPECT_EQ(exported.constrainedNodes, model.constrainedNodes);
    EXPECT_EQ(exported.visualMesh, model.visualMesh);
    ASSERT_TRUE(exported.blending.has_value());
    EXPECT_TRUE(exported.blending->empty());
    EXPECT_EQ(exported.material, model.material);
    // The export adds nothing that the model did not carry: no grid was requested, so none
    // appears, and a tetrahedral mesh has no element frames.
    EXPECT_FALSE(exported.sdf || exported.elementFrameAxes || exported.experimentalDataDetected);

    // A triangle mesh keeps neither material nor experimental data.
    model.mesh = BoxSurface(1, 1.0f);
    model.visualMesh.reset();
    model.constrainedNodes.reset();
    model.mesh->skinning.reset();
    auto triangles = std::dynamic_pointer_cast<TriangularMeshShape>(Create(model));
    ASSERT_NE(triangles, nullptr);
    // A triangle mesh offers neither volume nor centre of mass, so code that needs them has to
    // test the optional before reading it, unlike with the tetrahedral shape above.
    EXPECT_FALSE(triangles->GetVolume().has_value());
    EXPECT_FALSE(triangles->GetCenterOfMass().has_value());
    // The mesh is its own surface, so the very same object is returned and not a copy.
    EXPECT_EQ(triangles->GetSurfaceMesh(), triangles->GetMesh());
    EXPECT_FALSE(triangles->GetModelData(error).material.has_value());
}

// A visual embedding of another kind than the linear one.
class OtherEmbedding final : public MeshEmbedding {
public:
    void Update(Span<const float>, Span<float>) const override {}
    void Update(Span<const NdArray<float, 3>>, Span<NdArray<float, 3>>) const override {}
};

TEST_F(ShapeTest, OnlyLinearVisualEmbeddingsAreExportedAsSkinning) {
    const MeshData surface = BoxSurface(1, 1.0f);
    // Views the flat float array as triples, which relies on NdArray<float, 3> being three packed
    // floats. Dividing the size by 3 gives the number of points, and surface outlives both spans.
    const auto points = Span<const NdArray<float, 3>>(
        reinterpret_cast<const NdArray<float, 3>*>(surface.coordinates.data()), surface.coordinates.size() / 3);
    const auto triangles = Span<const NdArray<int, 3>>(
        reinterpret_cast<const NdArray<int, 3>*>(surface.connectivity.data()), surface.connectivity.size() / 3);
    auto mesh = std::make_shared<const TriangularMesh>(points, triangles);
    MeshShapeAttachments attachments;
    attachments.visualMesh = mesh;
    attachments.visualEmbedding = std::make_shared<OtherEmbedding>();
    // Constructed directly because model data describes a binding through skinning weights and has
    // no way to name another kind of embedding.
    const TriangularMeshShape shape(mesh, attachments, nullptr);
    Error error;
    const ModelData exported = shape.GetModelData(error);
    ASSERT_TRUE(exported.visualMesh.has_value());
    EXPECT_EQ(exported.visualMesh->nodesPerElement, 3);
    // Without linear weights there is nothing to write as skinning. The visual mesh itself is
    // still exported, so the binding is lost but not the geometry.
    EXPECT_FALSE(exported.visualMesh->skinning.has_value());
}

// ---- signed-distance grids

class GridSdfShapeTest : public ShapeTest {
protected:
    std::shared_ptr<const TriangularMeshShape> BoxShape(int n = 1) {
        ModelData model;
        model.mesh = BoxSurface(n, 1.0f);
        return std::dynamic_pointer_cast<const TriangularMeshShape>(Create(model));
    }
};

// Even with no workers the first request returns null and reports pending; the finished grid is
// fetched with GetGridSdf or a second request. Callers can therefore use the same steps whether or
// not there are workers.
TEST_F(GridSdfShapeTest, WithoutWorkersTheGridIsBuiltOnTheCallerAndCollectedAfterwards) {
    const auto shape = BoxShape();
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->GetGridSdf(), nullptr);
    bool pending = false;
    EXPECT_EQ(shape->RequestGridSdf(GridSdfParams{}, &pending), nullptr);
    EXPECT_TRUE(pending);
    const std::shared_ptr<const GridSdf> grid = shape->GetGridSdf();
    ASSERT_NE(grid, nullptr);
    EXPECT_TRUE(grid->HasGrid());
    // The same pointer as before, so a finished grid is reused and not built again, and pending
    // goes back to false.
    EXPECT_EQ(shape->RequestGridSdf(GridSdfParams{}, &pending), grid);
    EXPECT_FALSE(pending);

    // A grid that came with the model is handed out at once, whatever the parameters.
    Error error;
    // The grid computed above is part of the export, which makes this a model that brings its own
    // grid.
    ModelData model = shape->GetModelData(error);
    ASSERT_TRUE(model.sdf.has_value());
    const auto withGrid = Create(model);
    GridSdfParams other;
    // A negative padding makes a computation fail, as the next test shows. Receiving a grid in
    // spite of it proves that nothing was computed.
    other.boundaryPaddingDist = -1.0f;
    ASSERT_NE(std::static_pointer_cast<const GridSdfShape>(withGrid)->RequestGridSdf(other, &pending), nullptr);
    EXPECT_FALSE(pending);
}

TEST_F(GridSdfShapeTest, AFailedComputationIsLoggedAndTheNextRequestStartsAgain) {
    const auto shape = BoxShape();
    GridSdfParams bad;
    bad.boundaryPaddingDist = -1.0f;
    // The second round shows that a failure is not remembered: the number of messages grows to 2,
    // so the request computed again instead of returning the old failure.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        bool pending = false;
        EXPECT_EQ(shape->RequestGridSdf(bad, &pending), nullptr);
        EXPECT_TRUE(pending);
        EXPECT_EQ(shape->GetGridSdf(), nullptr);
        // The semaphore is done after a failure too, otherwise a thread waiting for the grid would
        // hang. Such a waiter finds null in GetGridSdf.
        EXPECT_TRUE(shape->GetSemaphore().IsDone());
        ASSERT_EQ(Messages().size(), static_cast<size_t>(attempt));
        const testing::LoggedMessage logged = Messages().back();
        EXPECT_EQ(logged.channel, LogChannel::Error);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // What stands between the opening parenthesis and the closing one is left open, so moving
        // code in that source does not break the test.
        EXPECT_EQ(logged.message.rfind("Failed to create GridSdf: tarvo_core/src/geometry/grid_sdf(", 0), 0u)
            << logged.message;
        EXPECT_NE(logged.message.find("): Boundary padding distance must be finite and non-negative."),
                  std::string::npos);
    }
}

TEST_F(GridSdfShapeTest, ComputationsInFlightAreJoinedNotRepeated) {
    ContextPtr context(CreateContext(1));
    // On a thread of its own, bound to the one-worker context only.
    std::thread([&] {
        Impl(context).BindThisThread();
        ModelData model;
        model.mesh = BoxSurface(2, 1.0f);
        Error error;
        auto shape = std::dynamic_pointer_cast<const GridSdfShape>(
            Impl(context).CreateShapeFromModelData(ModelData(model), error));
        ASSERT_NE(shape, nullptr);

        // Keeps the context's single worker busy, so a queued grid stays queued until this thread
        // runs it or Release is called. That makes the states checked below predictable.
        BlockedWorker blocked(*Impl(context).GetTaskScheduler());
        bool pending = false;
        EXPECT_EQ(shape->RequestGridSdf(GridSdfParams{}, &pending), nullptr);
        EXPECT_TRUE(pending);
        EXPECT_FALSE(shape->GetSemaphore().IsDone());
        // A second request while the first is queued starts nothing, whatever its parameters.
        GridSdfParams bad;
        // Parameters that would fail and log an error if they were used. The check for an empty
        // log at the end of the test confirms that this request was joined to the queued one.
        bad.boundaryPaddingDist = -1.0f;
        EXPECT_EQ(shape->RequestGridSdf(bad, &pending), nullptr);
        EXPECT_TRUE(pending);

        // Export waits for the computation; the waiter runs the queued task itself.
        const ModelData exported = shape->GetModelData(error);
        EXPECT_TRUE(exported.sdf.has_value());
        EXPECT_NE(shape->GetGridSdf(), nullptr);

        // The last reference dropped while a computation is queued waits for it to finish.
        shape = std::dynamic_pointer_cast<const GridSdfShape>(
            Impl(context).CreateShapeFromModelData(ModelData(model), error));
        EXPECT_EQ(shape->RequestGridSdf(GridSdfParams{}, &pending), nullptr);
        // A copy that can outlive the shape, taken because the shape is dropped two lines below
        // and the end of its computation must still be observable.
        const TaskSemaphore semaphore = shape->GetSemaphore();
        EXPECT_FALSE(semaphore.IsDone());
        shape.reset();
        EXPECT_TRUE(semaphore.IsDone());
        // Comes after the checks on purpose: the worker was still blocked when the semaphore
        // turned done, so the waiting thread itself took care of the task.
        blocked.Release();
        Impl(context).UnbindThisThread();
    }).join();
    EXPECT_TRUE(Messages().empty());
}

TEST_F(GridSdfShapeTest, ConcurrentRequestsBuildOneGrid) {
    ContextPtr context(CreateContext(4));
    const auto shape = BoxShape(3);
    std::vector<std::thread> threads;
    // Sized in advance so that each thread writes to its own slot. No lock is needed, since the
    // vector does not grow and is read after the joins.
    std::vector<std::shared_ptr<const GridSdf>> grids(8);
    for (size_t i = 0; i < grids.size(); ++i) {
        threads.emplace_back([&, i] {
            Impl(context).BindThisThread();
            bool pending = false;
            std::shared_ptr<const GridSdf> grid = shape->RequestGridSdf(GridSdfParams{}, &pending);
            // Null means that the grid is still being built, by this request or by another
            // thread's. Waiting on the shape's semaphore and then reading the grid covers both.
            if (grid == nullptr) {
                EXPECT_TRUE(pending);
                shape->GetSemaphore().Wait();
                grid = shape->GetGridSdf();
            }
            grids[i] = grid;
            Impl(context).UnbindThisThread();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& grid : grids) {
        ASSERT_NE(grid, nullptr);
        // Compares pointers, so eight equal-looking grids built separately would fail: the threads
        // must share a single object.
        EXPECT_EQ(grid, grids[0]);
    }
}

// ---- warp flow

TEST_F(ShapeTest, AWarpFlowShapeRefusesBoundsAndExportAndKeepsTheOtherDefaults) {
    const WarpFlowShape shape(nullptr);
    // Separate error objects for bounds and export, since a message that is already set is kept
    // and would hide the second one.
    Error boundsError;
    const AnyShape bounds = shape.GetBoundingVolume(boundsError);
    EXPECT_STREQ(boundsError.GetMessage(), "Bounding volume is not available for a warp flow shape.");
    // A refused request still returns a valid variant, its first alternative: a sphere of radius 0
    // at the origin. Callers have to look at the error, because the value alone looks like a real
    // shape.
    ASSERT_EQ(bounds.index(), 0u);
    EXPECT_EQ(std::get<0>(bounds).radius, 0.0f);
    EXPECT_EQ(std::get<0>(bounds).center, (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));

    Error exportError;
    const ModelData exported = shape.GetModelData(exportError);
    EXPECT_STREQ(exportError.GetMessage(), "Model data export not support for Warp Flow shapes.");
    EXPECT_FALSE(exported.mesh.has_value());
    EXPECT_FALSE(exported.sphere.has_value());

    EXPECT_FALSE(shape.GetVolume().has_value());
    EXPECT_FALSE(shape.GetCenterOfMass().has_value());
    EXPECT_EQ(shape.GetSurfaceMesh(), nullptr);
    EXPECT_EQ(shape.GetMeshSkinning(), nullptr);
    EXPECT_EQ(shape.GetMeshBlending(), nullptr);
}

// ---- polylines

TEST_F(ShapeTest, PolylineConnectivityAndFramesFollowTheLoopFlag) {
    const NdArray<float, 3> nodes[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    struct Case {
        bool closed;
        std::vector<int> connectivity;
    };
    // Three nodes give two segments when open; the loop flag adds a third from node 2 back to node
    // 0. The number of axes is half the number of indices, 2 or 3, and their flat export has 6 or
    // 9 floats.
    for (const Case& c : {Case{false, {0, 1, 1, 2}}, Case{true, {0, 1, 1, 2, 2, 0}}}) {
        // The empty second argument supplies no frame axes, so the shape generates them.
        const PolylineShape shape(DynamicArray<NdArray<float, 3>>({nodes[0], nodes[1], nodes[2]}), {}, c.closed);
        EXPECT_EQ(std::vector<int>(shape.GetConnectivity().begin(), shape.GetConnectivity().end()), c.connectivity);
        EXPECT_EQ(shape.GetFrameAxes().size(), c.connectivity.size() / 2);
        // The first element runs along +x: its generated axis is +z.
        EXPECT_EQ(shape.GetFrameAxes()[0], (NdArray<float, 3>{0.0f, 0.0f, 1.0f}));
        Error error;
        const ModelData exported = shape.GetModelData(error);
        ASSERT_TRUE(exported.elementFrameAxes.has_value());
        EXPECT_EQ(exported.elementFrameAxes->size(), c.connectivity.size() / 2 * 3);
        EXPECT_EQ(exported.mesh->nodesPerElement, 2);
        EXPECT_EQ(exported.mesh->connectivity.size(), c.connectivity.size());
        EXPECT_FALSE(exported.visualMesh.has_value());
        EXPECT_EQ(shape.GetSurfaceMesh(), nullptr);
        EXPECT_FALSE(shape.GetVolume().has_value());
    }
}

TEST_F(ShapeTest, PolylineBoundsAreTheBoxAroundItsNodes) {
    const PolylineShape shape(DynamicArray<NdArray<float, 3>>({{0, 0, 0}, {2, 0, 0}, {2, 4, 0}}), {}, false);
    Error error;
    const AnyShape bounds = shape.GetBoundingVolume(error);
    ASSERT_EQ(bounds.index(), 2u);
    const Obb& box = std::get<Obb>(bounds);
    // The nodes span 0 to 2 in x and 0 to 4 in y, giving the centre (1, 2, 0) and half extents (1,
    // 2, 0). A flat line keeps a zero extent in z. The fourth component is 1 for the position and
    // 0 for the extents.
    EXPECT_EQ(box.transform.translation, (Simd<float, 4>{1.0f, 2.0f, 0.0f, 1.0f}));
    EXPECT_EQ(box.halfExtents, (Simd<float, 4>{1.0f, 2.0f, 0.0f, 0.0f}));
    EXPECT_EQ(box.transform.rotation[1], (Simd<float, 4>{0.0f, 1.0f, 0.0f, 0.0f}));
    TARVO_SET_ERROR(error, "earlier");
    // With an error already set the polyline returns the default alternative at index 0 instead of
    // its box, unlike the implicit shapes, which still report their bounds.
    EXPECT_EQ(shape.GetBoundingVolume(error).index(), 0u);
}

TEST_F(ShapeTest, ATwoNodeLoopIsAContractViolation) {
    std::vector<std::string> reports;
    // Collects the reports in a list so that the test can read the message. Just the first one is
    // compared, as further checks may report on the same bad input.
    Context::SetAssertionFailureCallbackInternal([&reports](const char*, const char* message, const char*, int) {
        reports.push_back(message);
        return false;
    });
    // Two nodes joined as a loop would run the same segment forth and back, which encloses
    // nothing.
    const PolylineShape shape(DynamicArray<NdArray<float, 3>>({{0, 0, 0}, {1, 0, 0}}), {}, true);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0], "Closed-loop polyline must have at least 3 nodes");
}

TEST(DiscreteBishopFrame, ClosedLoopsCloseAndStraightLinesKeepTheirAxis) {
    const std::vector<NdArray<float, 3>> straight = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}};
    for (const auto& axis : GenerateDiscreteBishopFrame(straight, false)) {
        EXPECT_EQ(axis, (NdArray<float, 3>{0.0f, 0.0f, -1.0f}));
    }
    // A non-planar loop: carrying the last axis onto the first element gives the first axis.
    const std::vector<NdArray<float, 3>> loop = {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0.5f}};
    // Carrying an axis along a non-planar loop without twisting it generally brings it back turned
    // by some angle, so the loop closes only if the generator compensates for that.
    const auto axes = GenerateDiscreteBishopFrame(loop, true);
    ASSERT_EQ(axes.size(), 4u);
    const auto unit = [](NdArray<float, 3> v) {
        const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return NdArray<float, 3>{v[0] / n, v[1] / n, v[2] / n};
    };
    const auto cross = [](const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
        return NdArray<float, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    const auto dot = [](const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    // p is the direction of the closing segment from node 3 to node 0, and q that of the first
    // segment. The axis of the last element is turned by the smallest rotation that takes p to q.
    const NdArray<float, 3> p = unit({loop[0][0] - loop[3][0], loop[0][1] - loop[3][1], loop[0][2] - loop[3][2]});
    const NdArray<float, 3> q = unit({loop[1][0] - loop[0][0], loop[1][1] - loop[0][1], loop[1][2] - loop[0][2]});
    const NdArray<float, 3> v = cross(p, q);
    const float c = dot(p, q);
    const NdArray<float, 3>& a = axes[3];
    const NdArray<float, 3> va = cross(v, a);
    // Rotation formula without angles: carried = c * a + v x a + v * (v . a) / (1 + c). It breaks
    // down when p and q are opposite, where c is -1. Here p is about (0, -0.894, -0.447) and q is
    // (1, 0, 0), so c is 0 and k is simply v . a.
    const float k = dot(v, a) / (1.0f + c);
    const NdArray<float, 3> carried = {c * a[0] + va[0] + k * v[0], c * a[1] + va[1] + k * v[1],
                                       c * a[2] + va[2] + k * v[2]};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(carried[i], axes[0][i], 1e-5f);
    }
    for (size_t e = 0; e < axes.size(); ++e) {
        const NdArray<float, 3>& from = loop[e];
        // The modulo makes the last element end at node 0. An axis has to be perpendicular to its
        // own segment, as it spans the frame together with it.
        const NdArray<float, 3>& to = loop[(e + 1) % loop.size()];
        EXPECT_NEAR(dot(axes[e], unit({to[0] - from[0], to[1] - from[1], to[2] - from[2]})), 0.0f, 1e-5f);
    }
}

// ---- articulated bodies

TransformRT Translation(float x, float y, float z) {
    TransformRT t;
    t.translation = {x, y, z};
    return t;
}

// Link i hangs on link i - 1, which makes -1 the parent of the root, and comes with joint i. Each
// step goes 1 along x to the joint and 1 along y to the link, so link i ends up at (i + 1, i + 1,
// 0). Tests take a valid chain and change the part they are about.
ArticulatedActorParams Chain(int numLinks, ArticulatedJointType type = ArticulatedJointType::Revolute) {
    ArticulatedActorParams params;
    for (int i = 0; i < numLinks; ++i) {
        ArticulatedLinkParams& link = params.links.emplace_back();
        link.parentLink = i - 1;
        link.parentJointFromLink = Translation(0.0f, 1.0f, 0.0f);
        ArticulatedJointParams& joint = params.joints.emplace_back();
        joint.type = type;
        joint.parentLinkFromJoint = Translation(1.0f, 0.0f, 0.0f);
        joint.axis = {0.0f, 0.0f, 1.0f};
    }
    return params;
}

TEST(ArticulatedBodyShapeTest, OneFreeLinkComposesItsTransformsAndTakesSixDofs) {
    ArticulatedActorParams params = Chain(1, ArticulatedJointType::Free);
    // Quaternion components are in the order x, y, z, w; equal z and w of sqrt(0.5) are a quarter
    // turn about z.
    params.joints[0].parentLinkFromJoint.rotation = {0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f)};
    Error error;
    const ArticulatedBodyShape shape(params, error);
    ASSERT_TRUE(error.IsOK());
    const ArticulatedShapeInfo info = shape.GetArticulatedShapeInfo();
    ASSERT_EQ(info.linkTransforms.size(), 1u);
    // One along x to the joint, whose frame is turned a quarter about z, then one along the
    // joint's y, which is -x: back at the origin.
    EXPECT_NEAR(info.linkTransforms[0].translation[0], 0.0f, 1e-6f);
    EXPECT_NEAR(info.linkTransforms[0].translation[1], 0.0f, 1e-6f);
    // The fields are the first degree of freedom, then the number of translations and of
    // rotations. A free joint has three of both.
    EXPECT_EQ(info.jointDofInfos[0], (ArticulatedDofInfo{0, 3, 3}));
    // A single unnamed link gets the bare prefix; numbers are added once there are several, as in
    // link_0 further below.
    EXPECT_EQ(info.linkNames[0], "link");
    EXPECT_EQ(info.jointNames[0], "joint");
    // Limits that were not set become infinite, so code that clamps to them needs no special case.
    EXPECT_EQ(info.jointMinLimits[0], (NdArray<float, 3>{-kInf, -kInf, -kInf}));
    EXPECT_EQ(info.jointMaxLimits[0], (NdArray<float, 3>{kInf, kInf, kInf}));
    EXPECT_EQ(info.linkParents[0], -1);
    EXPECT_EQ(shape.GetSurfaceMesh(), nullptr);
    EXPECT_FALSE(shape.GetVolume().has_value());

    EXPECT_EQ(shape.GetBoundingVolume(error).index(), 0u);
    EXPECT_STREQ(error.GetMessage(),
                 "Bounding volume is not available for an articulated shape (independent of the link meshes).");
    // A second error object, because the first now holds the message about the bounding volume.
    Error other;
    EXPECT_FALSE(shape.GetModelData(other).mesh.has_value());
    EXPECT_STREQ(other.GetMessage(), "Model data export not supported for articulated shapes.");
}

TEST(ArticulatedBodyShapeTest, LinkTransformsChainThroughTheirParents) {
    Error error;
    const ArticulatedBodyShape shape(Chain(3), error);
    ASSERT_TRUE(error.IsOK());
    const auto transforms = shape.GetArticulatedShapeInfo().linkTransforms;
    // Three steps of (1, 1, 0) add up to (3, 3, 0). Small whole numbers are exact in float, so
    // plain equality works here.
    EXPECT_EQ(transforms[2].translation, (NdArray<float, 3>{3.0f, 3.0f, 0.0f}));
    EXPECT_EQ(shape.GetTables().jointParentLinks, (std::vector<int>{-1, 0, 1}));
    EXPECT_EQ(shape.GetTables().jointChildLinks, (std::vector<int>{0, 1, 2}));
}

TEST(ArticulatedBodyShapeTest, DofInfosFollowTheJointTypes) {
    ArticulatedActorParams params = Chain(3);
    params.joints[0].type = ArticulatedJointType::Prismatic;
    params.joints[2].type = ArticulatedJointType::Spherical;
    params.joints[1].minLimit = NdArray<float, 3>{-1.0f, 0.0f, 0.0f};
    // The cycle joins parent link 0 to child link 2. It is appended after the regular joints,
    // which gives four joints for three links.
    params.cycles.push_back({0, 2, TransformRT{}, 0.0f});
    Error error;
    const ArticulatedBodyShape shape(params, error);
    ASSERT_TRUE(error.IsOK());
    const ArticulatedShapeInfo info = shape.GetArticulatedShapeInfo();
    ASSERT_EQ(info.jointDofInfos.size(), 4u);
    // The offsets are running sums: the prismatic joint starts at 0 and takes 1, the revolute one
    // starts at 1 and takes 1, the spherical one starts at 2 and takes 3. The cycle joint starts
    // at 5 and adds none.
    EXPECT_EQ(info.jointDofInfos[0], (ArticulatedDofInfo{0, 1, 0}));
    EXPECT_EQ(info.jointDofInfos[1], (ArticulatedDofInfo{1, 0, 1}));
    EXPECT_EQ(info.jointDofInfos[2], (ArticulatedDofInfo{2, 0, 3}));
    EXPECT_EQ(info.jointDofInfos[3], (ArticulatedDofInfo{5, 0, 0}));
    EXPECT_EQ(info.jointTypes[3], ArticulatedJointType::Cycle);
    // The pair is stored child first, the reverse of the order in which the cycle was described.
    // The tables checked below list parent and child separately.
    EXPECT_EQ(info.cycleJointLinks[0], (std::pair<int, int>{2, 0}));
    EXPECT_EQ(info.jointAxes[3], (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(info.jointMinLimits[1], (NdArray<float, 3>{-1.0f, 0.0f, 0.0f}));
    // The limits are filled in independently: this joint was given a minimum, and its maximum
    // remains infinite.
    EXPECT_EQ(info.jointMaxLimits[1], (NdArray<float, 3>{kInf, kInf, kInf}));
    EXPECT_EQ(shape.GetTables().jointParentLinks[3], 0);
    EXPECT_EQ(shape.GetTables().jointChildLinks[3], 2);
    // Unnamed joints, the cycle joint included, are numbered in table order.
    EXPECT_EQ(info.jointNames[3], "joint_3");
    EXPECT_EQ(info.linkNames[0], "link_0");
}

TEST(ArticulatedBodyShapeTest, BrokenDescriptionsReportTheFirstFailure) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* message;
        std::function<void(ArticulatedActorParams&)> change;
    };
    // Each entry damages one aspect of a valid chain of three links, with valid indices 0 to 2. A
    // link must refer to an earlier link, so parent 0 on link 0 is refused, and -2 lies below the
    // -1 that marks a root. The index 3 in the cycle cases is one past the end.
    const Case cases[] = {
        {"Articulated shape requires at least one link", [](auto& p) { p = {}; }},
        {"Expected an equal number of joints and links.", [](auto& p) { p.joints.pop_back(); }},
        {"Parent must come before child", [](auto& p) { p.links[0].parentLink = 0; }},
        {"Unsupported parent index", [](auto& p) { p.links[2].parentLink = -2; }},
        {"Wrong joint type", [](auto& p) { p.joints[1].type = ArticulatedJointType::Cycle; }},
        {"Child and parent cannot be the same",
         [](auto& p) {
             p.cycles.push_back({1, 1, {}, 0.0f});
         }},
        {"Wrong parent index",
         [](auto& p) {
             p.cycles.push_back({3, 0, {}, 0.0f});
         }},
        {"Wrong child index",
         [](auto& p) {
             p.cycles.push_back({0, 3, {}, 0.0f});
         }},
        {"Joint axes must be finite.", [nan](auto& p) { p.joints[2].axis[1] = nan; }},
        {"Joint transforms must be finite.", [nan](auto& p) { p.links[1].parentJointFromLink.rotation.w = nan; }},
        {"Joint transforms must be finite.", [nan](auto& p) { p.joints[1].parentLinkFromJoint.translation[0] = nan; }},
        {"Link transforms must be finite.",
         [](auto& p) {
             // Both offsets are finite, so they pass the check of the joint transforms. Adding
             // them up along the chain overflows to infinity at link 2, which is why the composed
             // link transforms need a check of their own.
             p.links[1].parentJointFromLink.translation[0] = std::numeric_limits<float>::max();
             p.links[2].parentJointFromLink.translation[0] = std::numeric_limits<float>::max();
         }},
        // Several failures: the one checked first wins.
        {"Wrong joint type",
         [nan](auto& p) {
             // The type and the axis of the same joint are both wrong. The type is checked before
             // the axes, so its message is the one reported.
             p.joints[0].type = ArticulatedJointType::Cycle;
             p.joints[0].axis[0] = nan;
         }},
    };
    for (const Case& c : cases) {
        ArticulatedActorParams params = Chain(3);
        c.change(params);
        Error error;
        const ArticulatedBodyShape shape(params, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        // After a failure the shape reports no links and no joints, so a caller that missed the
        // error does not see a partly built body.
        EXPECT_EQ(shape.GetNumLinks(), 0);
        EXPECT_EQ(shape.GetNumJoints(), 0);
    }
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    // The chain is valid, so the empty result is due to the error set beforehand, whose message is
    // kept.
    const ArticulatedBodyShape untouched(Chain(2), earlier);
    EXPECT_EQ(untouched.GetNumLinks(), 0);
    EXPECT_STREQ(earlier.GetMessage(), "earlier");
}

TEST(ArticulatedBodyShapeTest, NamesAreMadeUnique) {
    using Names = std::vector<DynamicString>;
    struct Case {
        Names in;
        size_t size;
        Names out;
    };
    // Repeated names get numbers, and a number already taken is skipped: after a given a_0, the
    // two a become a_1 and a_2. In the third case the first a has already become a_0, so the given
    // a_0 turns into a_0_0. Missing or empty names are built from the prefix, and names that are
    // already unique stay unchanged.
    const Case cases[] = {
        {{"a", "a", "a"}, 3, {"a_0", "a_1", "a_2"}},     {{"a_0", "a", "a"}, 3, {"a_0", "a_1", "a_2"}},
        {{"a", "a", "a_0"}, 3, {"a_0", "a_1", "a_0_0"}}, {{}, 2, {"joint_0", "joint_1"}},
        {{"", "", "b"}, 3, {"joint_0", "joint_1", "b"}}, {{"x", "y"}, 2, {"x", "y"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ArticulatedBodyShape::MakeUniqueNames(c.in, c.size, "joint"), c.out);
    }
}

} // namespace
} // namespace tarvo
