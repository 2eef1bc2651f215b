// Render meshes, line meshes and their buffers on the no-op back-end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <filament/IndexBuffer.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderableManager.h>
#include <filament/VertexBuffer.h>

#include "render_test_util.h"
#include "tarvo_renderer/mesh/line_segment_mesh.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/mesh/mesh_buffers.h"
#include "tarvo_renderer/resource_manager.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo_renderer::testing {
namespace {

// Three vertices spanning 0..2 in x, 0..4 in y and 0..6 in z, so that a mix-up of axes shows in
// the bounds. The normals are plain +z and not perpendicular to the triangle; the tests need only
// their number to match.
const std::vector<float> kTrianglePositions = {0, 0, 0, 2, 0, 0, 0, 4, 6};
const std::vector<float> kTriangleNormals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
const std::vector<int32_t> kTriangle = {0, 1, 2};
const std::vector<int32_t> kOneSegment = {0, 1};
// Two segments that share vertex 1: the indices are read in pairs, not as a strip.
const std::vector<int32_t> kTwoSegments = {0, 1, 1, 2};
// One and a half segments, for the size assertion only.
const std::vector<int32_t> kOddSegments = {0, 1, 2};

// The number after the class name in a mesh's name.
uint64_t NameNumber(const SceneObject& object, const std::string& prefix) {
    const std::string& name = object.GetName();
    // rfind with position 0 can match only at the start, so 0 means that the name begins with the
    // prefix; "LineSegmentMesh7" does not pass for "Mesh". The check is not fatal because gtest's
    // ASSERT macros need a function returning void.
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    return std::stoull(name.substr(prefix.size()));
}

// Gives each test its own no-op engine, a resource manager on it and one lit material that the
// meshes use by default. Meshes and instances are locals of the test bodies, so they are gone
// before TearDown releases the material and the manager; the engine goes last, as a member.
class MeshTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the engine
        // without checking it again.
        ASSERT_NE(_engine.get(), nullptr);
        _resources = ResourceManager::Create(_engine.get(), nullptr);
        _material = _resources->CreateLitOpaqueMaterial({1.0f, 1.0f, 1.0f}, 0.5f, 0.0f);
    }
    void TearDown() override {
        // Material before manager, the reverse of SetUp. A test may already have reset the
        // material itself, since resetting an empty pointer does nothing.
        _material.reset();
        _resources.reset();
        LogCaptureTest::TearDown();
    }

    // Without a material argument the mesh shares the fixture's material, which the tests then
    // compare against.
    std::unique_ptr<Mesh> Triangle(bool dynamic, std::shared_ptr<MaterialInstance> material = nullptr) {
        return Mesh::CreateMesh(_engine.get(), kTrianglePositions, kTriangleNormals, kTriangle,
                                material ? material : _material, dynamic, true);
    }

    // Reads the box that Filament holds for the object's root entity, so the tests see what was
    // really handed to the renderer and not a value kept by the mesh.
    filament::Box RenderableBox(const SceneObject& object) {
        auto& renderables = _engine->getRenderableManager();
        return renderables.getAxisAlignedBoundingBox(renderables.getInstance(object.GetRootEntity()));
    }

    NoopEngine _engine;
    std::unique_ptr<ResourceManager> _resources;
    std::shared_ptr<MaterialInstance> _material;
};

TEST_F(MeshTest, BuffersHoldTheValidTrianglesAndTheBoundsOfAllPositions) {
    // Positions (0, 0, 0) and (2, 4, 6) bound a box of centre (1, 2, 3) and half extent (1, 2, 3).
    const std::vector<int32_t> indices = {0, 1, 2, 2, 1, 3, 0, -1, 2};
    // Both ways of creating buffers get the same input and must give the same result; only the
    // name in the log message differs.
    for (const bool model : {false, true}) {
        const MeshBuffers buffers =
            model ? CreateModelMeshBuffers(*_engine.get(), kTrianglePositions, kTriangleNormals, indices)
                  : CreateStaticMeshBuffers(*_engine.get(), kTrianglePositions, kTriangleNormals, indices);
        ASSERT_NE(buffers.vertexBuffer, nullptr);
        // Dropping triangles shortens the index buffer only. The vertices all stay, so the
        // remaining indices need no renumbering.
        EXPECT_EQ(buffers.vertexBuffer->getVertexCount(), 3u);
        EXPECT_EQ(buffers.indexBuffer->getIndexCount(), 3u); // the two triangles naming vertex 3 or -1 go
        EXPECT_EQ(buffers.bounds.center, filament::math::float3(1, 2, 3));
        EXPECT_EQ(buffers.bounds.halfExtent, filament::math::float3(1, 2, 3));
        // The struct holds plain pointers to engine objects, so the test has to destroy both
        // buffers itself.
        _engine->destroy(buffers.vertexBuffer);
        _engine->destroy(buffers.indexBuffer);
    }
    const auto messages = Messages();
    // One message for each call, not for each dropped triangle: two calls that drop two triangles
    // each log two messages. The first comes from the static pass, the second from the model pass.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].message,
              "CreateStaticMeshBuffers: dropped 2 triangles whose vertex indices lie outside its 3 vertices.\n");
    EXPECT_EQ(messages[1].channel, tarvo::LogChannel::Warning);
}

TEST_F(MeshTest, NamesCountPerClass) {
    auto first = Triangle(false);
    auto second = Triangle(false);
    auto lines = LineSegmentMesh::CreateLineSegmentMesh(_engine.get(), kTrianglePositions, kOneSegment, _material, false);
    auto moreLines =
        LineSegmentMesh::CreateLineSegmentMesh(_engine.get(), kTrianglePositions, kOneSegment, _material, false);
    // Compared with each other and not with fixed numbers, so the result does not depend on how
    // many meshes were made earlier in the process. The line meshes made in between the two
    // classes' checks do not advance the Mesh count.
    EXPECT_EQ(NameNumber(*second, "Mesh"), NameNumber(*first, "Mesh") + 1);
    EXPECT_EQ(NameNumber(*moreLines, "LineSegmentMesh"), NameNumber(*lines, "LineSegmentMesh") + 1);
    auto instance = first->GetInstance();
    EXPECT_TRUE(instance->GetName().empty());
}

TEST_F(MeshTest, RenderableMatchesTheMesh) {
    auto mesh = Triangle(false);
    auto& renderables = _engine->getRenderableManager();
    const auto instance = renderables.getInstance(mesh->GetRootEntity());
    // The component handle is false for an entity without a renderable, and the reads below need a
    // valid one.
    ASSERT_TRUE(instance);
    EXPECT_EQ(renderables.getPrimitiveCount(instance), 1u);
    EXPECT_EQ(renderables.getMaterialInstanceAt(instance, 0), _material->Get());
    EXPECT_TRUE(mesh->GetCastShadows());
    EXPECT_TRUE(mesh->GetReceiveShadows());
    EXPECT_TRUE(mesh->GetCulling());
    EXPECT_EQ(mesh->GetEntities().size(), 1u);
    EXPECT_EQ(mesh->GetInstanceable(), static_cast<IInstanceable*>(mesh.get()));

    // The line mesh uses the same material, yet has shadows and culling off, so these settings do
    // not come from the material.
    auto lines = LineSegmentMesh::CreateLineSegmentMesh(_engine.get(), kTrianglePositions, kTwoSegments, _material,
                                                        false);
    EXPECT_FALSE(lines->GetCastShadows());
    EXPECT_FALSE(lines->GetReceiveShadows());
    EXPECT_FALSE(lines->GetCulling());
}

TEST_F(MeshTest, InstancesShareTheMeshAndCountDown) {
    auto mesh = Triangle(false);
    EXPECT_EQ(mesh->GetInstanceCount(), 0);
    auto a = mesh->GetInstance();
    auto b = mesh->GetInstance();
    EXPECT_EQ(mesh->GetInstanceCount(), 2);
    // An instance answers with the mesh it was made from, whereas a mesh answers with itself.
    EXPECT_EQ(a->GetInstanceable(), static_cast<IInstanceable*>(mesh.get()));
    EXPECT_NE(a->GetRootEntity(), mesh->GetRootEntity());
    // The count follows living instances: destroying one takes it from 2 to 1. The other goes
    // before the mesh, because locals are destroyed in reverse order.
    a.reset();
    EXPECT_EQ(mesh->GetInstanceCount(), 1);
}

TEST_F(MeshTest, SetMaterialLeavesEarlierInstancesDrawingTheirOwn) {
    auto mesh = Triangle(false);
    auto instance = mesh->GetInstance();
    auto red = _resources->CreateLitOpaqueMaterial({1.0f, 0.0f, 0.0f}, 0.5f, 0.0f);
    // Taken before the move below, which leaves the shared pointer empty.
    filament::MaterialInstance* redInstance = red->Get();
    mesh->SetMaterial(std::move(red));
    // The instance's material stays alive (the instance holds it) although the test and the mesh
    // have let go of it.
    const filament::MaterialInstance* original = _material->Get();
    _material.reset();
    auto& renderables = _engine->getRenderableManager();
    EXPECT_EQ(renderables.getMaterialInstanceAt(renderables.getInstance(mesh->GetRootEntity()), 0), redInstance);
    EXPECT_EQ(renderables.getMaterialInstanceAt(renderables.getInstance(instance->GetRootEntity()), 0), original);
    // An instance takes the material its mesh has at that moment, so one made after SetMaterial
    // draws red while the earlier one keeps the original.
    auto later = mesh->GetInstance();
    EXPECT_EQ(renderables.getMaterialInstanceAt(renderables.getInstance(later->GetRootEntity()), 0), redInstance);
}

TEST_F(MeshTest, UpdateMovesDynamicMeshesOnlyAndKeepsInstanceBounds) {
    auto staticMesh = Triangle(false);
    // Updating a static mesh is refused through the return value alone; nothing is logged.
    EXPECT_FALSE(staticMesh->Update(kTrianglePositions, kTriangleNormals));
    EXPECT_TRUE(Messages().empty());

    auto mesh = Triangle(true);
    EXPECT_TRUE(mesh->IsDynamic());
    auto instance = mesh->GetInstance();
    // The triangle shifted by 10 in x: x now runs from 10 to 12, so the box centre moves from (1,
    // 2, 3) to (11, 2, 3).
    const std::vector<float> moved = {10, 0, 0, 12, 0, 0, 10, 4, 6};
    EXPECT_TRUE(mesh->Update(moved, kTriangleNormals));
    EXPECT_EQ(RenderableBox(*mesh).center, filament::math::float3(11, 2, 3));
    EXPECT_EQ(RenderableBox(*instance).center, filament::math::float3(1, 2, 3));
    auto later = mesh->GetInstance();
    // Even an instance made after the update gets the box from the mesh's creation, not its
    // current one.
    EXPECT_EQ(RenderableBox(*later).center, filament::math::float3(1, 2, 3));

    auto lines = LineSegmentMesh::CreateLineSegmentMesh(_engine.get(), kTrianglePositions, kOneSegment, _material, true);
    EXPECT_TRUE(lines->Update(moved));
    // The one segment joins vertices 0 and 1, whose own centre would be (11, 0, 0). The expected 2
    // and 3 come from vertex 2, so line bounds also cover positions that no segment uses.
    EXPECT_EQ(RenderableBox(*lines).center, filament::math::float3(11, 2, 3));
}

TEST_F(MeshTest, InstanceOfADynamicLineMeshWarnsEachTime) {
    auto lines = LineSegmentMesh::CreateLineSegmentMesh(_engine.get(), kTrianglePositions, kOneSegment, _material, true);
    auto a = lines->GetInstance();
    auto b = lines->GetInstance();
    auto staticLines =
        LineSegmentMesh::CreateLineSegmentMesh(_engine.get(), kTrianglePositions, kOneSegment, _material, false);
    auto c = staticLines->GetInstance();
    const auto messages = Messages();
    // Two messages for three instances: each one made from the dynamic mesh warns, the one from
    // the static mesh does not.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].message, "Creating LineSegmentMeshInstance from dynamic LineSegmentMesh; updating "
                                   "LineSegmentMesh vertex positions will affect instances\n");
    EXPECT_EQ(lines->GetInstanceCount(), 2);
}

TEST_F(MeshTest, SizeErrorsAreAssertions) {
    // EXPECT_DEATH runs its statement in a child process and matches that process's stderr, so the
    // assertion text has to be written there. The patterns are regular expressions, hence the
    // escaped parentheses and bars.
    tarvo::testing::InstallStderrAssertHandler();
    const std::vector<float> seven(7, 0.0f);
    const std::vector<float> six(6, 0.0f);
    const std::vector<float> none;
    filament::Engine* engine = _engine.get();
    std::shared_ptr<MaterialInstance> material = _material;
    // Emptiness needs its own assertion, because 0 % 3 == 0 would pass the size check.
    EXPECT_DEATH(Mesh::CreateMesh(engine, none, none, kTriangle, material, false, true), "!positions.empty\\(\\)");
    EXPECT_DEATH(Mesh::CreateMesh(engine, seven, seven, kTriangle, material, false, true),
                 "positions.size\\(\\) % 3 == 0 \\| Expected 3 per triangle");
    EXPECT_DEATH(Mesh::CreateMesh(engine, kTrianglePositions, six, kTriangle, material, false, true),
                 "normals.size\\(\\) == positions.size\\(\\) \\| Expected one normal vector per vertex");
    EXPECT_DEATH(LineSegmentMesh::CreateLineSegmentMesh(engine, seven, kOneSegment, material, false),
                 "Expected 3 per vertex");
    EXPECT_DEATH(LineSegmentMesh::CreateLineSegmentMesh(engine, kTrianglePositions, kOddSegments, material, false),
                 "indices.size\\(\\) % 2 == 0 \\| Expected 2 per line segment");
    // Six floats are two vertices against the mesh's three. The mesh must be dynamic, since a
    // static one answers false to an update.
    EXPECT_DEATH(Triangle(true)->Update(six, six), "positions.size\\(\\) / 3 == _vertexCount");
}

} // namespace
} // namespace tarvo_renderer::testing
