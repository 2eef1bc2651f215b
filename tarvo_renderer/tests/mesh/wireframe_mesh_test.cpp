// Wireframe meshes on the no-op back-end: materials, instances, geometry replacement and refusals.

#include <gtest/gtest.h>

#include <vector>

#include <filament/RenderableManager.h>

#include "render_test_util.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/mesh/wireframe_mesh.h"
#include "tarvo_renderer/resource_manager.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo_renderer::testing {
namespace {

// One triangle: nine floats make three vertices, so an update has to bring nine positions and nine
// normals to fit a mesh built from it.
const std::vector<float> kPositions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
const std::vector<float> kNormals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
const std::vector<int32_t> kTriangle = {0, 1, 2};
// A square of four triangles around its centre, 2 x 2 at height 5.
const std::vector<float> kFanPositions = {0, 0, 5, 2, 0, 5, 2, 2, 5, 0, 2, 5, 1, 1, 5};
const std::vector<float> kFanNormals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
// Each of the four triangles ends in vertex 4, the centre at (1, 1, 5), and takes one edge of the
// square, so all five vertices are used.
const std::vector<int32_t> kFan = {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4};

// Holds the engine, the resource manager and the two materials that the meshes share. Each test
// makes its meshes as locals, so they are gone before TearDown releases the materials.
class WireframeMeshTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // A null engine is a fatal failure: SetUp returns here, the test body is skipped, and
        // TearDown then only resets empty pointers.
        ASSERT_NE(_engine.get(), nullptr);
        _resources = ResourceManager::Create(_engine.get(), nullptr);
        _wire = _resources->CreateWireframeMaterial({1, 1, 1, 1}, 1.0f, 0.0005f);
        _fill = _resources->CreateWireframeDepthMaterial();
    }
    void TearDown() override {
        // The materials go before the manager that created them. The engine is a member and
        // outlives all three, because members are destroyed only after TearDown.
        _wire.reset();
        _fill.reset();
        _resources.reset();
        LogCaptureTest::TearDown();
    }

    // Builds the one-triangle mesh with the shared materials. Only the dynamic flag varies between
    // tests, and it decides whether Update and UpdateGeometry are accepted.
    std::unique_ptr<WireframeMesh> Create(bool dynamic) {
        return WireframeMesh::CreateWireframeMesh(_engine.get(), kPositions, kNormals, kTriangle, _wire, _fill, true,
                                                  false, dynamic);
    }

    // Reads the material back from Filament through the root entity, so a test sees what the
    // renderable really uses and not what the object remembers.
    filament::MaterialInstance* MaterialAt(const SceneObject& object, size_t primitive) {
        auto& renderables = _engine->getRenderableManager();
        return renderables.getMaterialInstanceAt(renderables.getInstance(object.GetRootEntity()), primitive);
    }
    // This is the box stored in the renderable. It changes only if an update also writes the new
    // bounds to that object's own entity.
    filament::Box RenderableBox(const SceneObject& object) {
        auto& renderables = _engine->getRenderableManager();
        return renderables.getAxisAlignedBoundingBox(renderables.getInstance(object.GetRootEntity()));
    }

    NoopEngine _engine;
    std::unique_ptr<ResourceManager> _resources;
    std::shared_ptr<MaterialInstance> _wire;
    std::shared_ptr<MaterialInstance> _fill;
};

TEST_F(WireframeMeshTest, FillIsPrimitiveZeroAndWireIsPrimitiveOne) {
    auto mesh = Create(false);
    auto& renderables = _engine->getRenderableManager();
    EXPECT_EQ(renderables.getPrimitiveCount(renderables.getInstance(mesh->GetRootEntity())), 2u);
    EXPECT_EQ(MaterialAt(*mesh, 0), _fill->Get());
    // The order of the primitives is part of the contract: index 0 holds the fill material and
    // index 1 the wire, and the other tests read them by these numbers.
    EXPECT_EQ(MaterialAt(*mesh, 1), _wire->Get());
    EXPECT_FALSE(mesh->GetCastShadows());
}

TEST_F(WireframeMeshTest, NamesCountApartFromOtherMeshes) {
    auto first = Create(false);
    // An ordinary mesh made between the two wireframe meshes must not use up a number of their
    // series.
    auto triangle = Mesh::CreateMesh(_engine.get(), kPositions, kNormals, kTriangle, _fill, false, true);
    auto second = Create(false);
    const std::string prefix = "WireframeMesh";
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means that the name starts with the prefix.
    ASSERT_EQ(first->GetName().rfind(prefix, 0), 0u);
    // Only the difference of the two numbers is compared, so the check holds whatever number the
    // first mesh got.
    EXPECT_EQ(std::stoull(second->GetName().substr(prefix.size())),
              std::stoull(first->GetName().substr(prefix.size())) + 1);
}

TEST_F(WireframeMeshTest, SetMaterialOnTheMeshIsIgnoredButAnInstanceTakesIt) {
    auto mesh = Create(false);
    // The instance exists before the refused call, so it starts with the same two materials as the
    // mesh.
    auto instance = mesh->GetInstance();
    auto other = _resources->CreateUnlitSeeThroughMaterial({1, 0, 0, 1});
    mesh->SetMaterial(other);
    EXPECT_EQ(MaterialAt(*mesh, 0), _fill->Get());
    EXPECT_EQ(MaterialAt(*mesh, 1), _wire->Get());
    const auto messages = Messages();
    // The refusal is logged once for the call, not once for each primitive.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, tarvo::LogChannel::Warning);
    EXPECT_EQ(messages[0].message, "WireframeMesh manages its own material; SetMaterial is ignored.\n");

    instance->SetMaterial(other);
    // On an instance a single call replaces both the fill and the wire material.
    EXPECT_EQ(MaterialAt(*instance, 0), other->Get());
    EXPECT_EQ(MaterialAt(*instance, 1), other->Get());
}

TEST_F(WireframeMeshTest, InstancesAreCountedWhileTheyLive) {
    auto mesh = Create(false);
    // The mesh itself does not count as an instance.
    EXPECT_EQ(mesh->GetInstanceCount(), 0);
    auto a = mesh->GetInstance();
    auto b = mesh->GetInstance();
    EXPECT_EQ(mesh->GetInstanceCount(), 2);
    // The cast turns the mesh pointer into its IInstanceable base, which is the type the instance
    // reports, so both sides name the same base object.
    EXPECT_EQ(b->GetInstanceable(), static_cast<IInstanceable*>(mesh.get()));
    a.reset();
    // Destroying the instance is enough to lower the count; there is no separate release call.
    EXPECT_EQ(mesh->GetInstanceCount(), 1);
}

TEST_F(WireframeMeshTest, UpdateGeometryRefusals) {
    auto staticMesh = Create(false);
    // The geometry is valid here, so being static is the only ground for the refusal, and it is a
    // Warning. Empty input to a dynamic mesh is an Error.
    EXPECT_FALSE(staticMesh->UpdateGeometry(kFanPositions, kFanNormals, kFan));
    auto dynamicMesh = Create(true);
    const std::vector<int32_t> none;
    const std::vector<float> nothing;
    // Empty indices and empty vertices are tried one at a time, since either alone must be
    // refused.
    EXPECT_FALSE(dynamicMesh->UpdateGeometry(kFanPositions, kFanNormals, none));
    EXPECT_FALSE(dynamicMesh->UpdateGeometry(nothing, nothing, kFan));
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].channel, tarvo::LogChannel::Warning);
    EXPECT_EQ(messages[0].message, "WireframeMesh::UpdateGeometry called on a non-dynamic mesh; ignored.\n");
    // Message 0 came from the static mesh; messages 1 and 2 belong to the two empty calls, in the
    // order they were made.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(messages[i].channel, tarvo::LogChannel::Error);
        EXPECT_EQ(messages[i].message, "WireframeMesh::UpdateGeometry called with empty geometry.\n");
    }
    // The refused mesh is unchanged and still moves.
    EXPECT_TRUE(dynamicMesh->Update(kPositions, kNormals));
}

TEST_F(WireframeMeshTest, UpdateGeometryMovesEveryInstanceAndLaterUpdatesUseTheNewTopology) {
    auto mesh = Create(true);
    auto a = mesh->GetInstance();
    auto b = mesh->GetInstance();
    // The mesh grows from three vertices to five and from one triangle to four while two instances
    // are using it.
    ASSERT_TRUE(mesh->UpdateGeometry(kFanPositions, kFanNormals, kFan));
    for (const SceneObject* object : std::vector<const SceneObject*>{mesh.get(), a.get(), b.get()}) {
        // The fan spans 0 to 2 in x and y and lies at z = 5, so its centre is (1, 1, 5). The old
        // triangle lay at z = 0.
        EXPECT_EQ(RenderableBox(*object).center, filament::math::float3(1, 1, 5));
    }
    // Positions for the five vertices of the fan, moved up by one.
    std::vector<float> raised = kFanPositions;
    // Indices 2, 5, 8, 11 and 14 are the z values of the five vertices.
    for (size_t i = 2; i < raised.size(); i += 3) {
        raised[i] += 1.0f;
    }
    // Fifteen floats fit only the new vertex count; the mesh was created with nine.
    EXPECT_TRUE(mesh->Update(raised, kFanNormals));
    for (const SceneObject* object : std::vector<const SceneObject*>{mesh.get(), a.get(), b.get()}) {
        EXPECT_EQ(RenderableBox(*object).center, filament::math::float3(1, 1, 6));
    }
    // Seven indices make two triangles; a triangle naming a missing vertex is dropped.
    const std::vector<int32_t> sevenWithBad = {0, 1, 4, 1, 2, 9, 3};
    // The two triangles are (0, 1, 4) and (1, 2, 9), and the seventh index is left over. Vertex 9
    // is not among 0 to 4, so one triangle remains and the call still succeeds.
    EXPECT_TRUE(mesh->UpdateGeometry(kFanPositions, kFanNormals, sevenWithBad));
    // A single message in the whole test also shows that the replacement and the update before it
    // logged nothing.
    EXPECT_EQ(Messages().size(), 1u);
}

// Update differs here from UpdateGeometry, which logs a Warning for a static mesh.
TEST_F(WireframeMeshTest, UpdateOfAStaticMeshReturnsFalseSilently) {
    auto mesh = Create(false);
    EXPECT_FALSE(mesh->Update(kPositions, kNormals));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(WireframeMeshTest, SizeErrorsAreAssertions) {
    // EXPECT_DEATH runs its statement in a child process and matches the child's stderr, so the
    // assertion text has to be written there.
    tarvo::testing::InstallStderrAssertHandler();
    filament::Engine* engine = _engine.get();
    auto wire = _wire;
    auto fill = _fill;
    const std::vector<float> none;
    // Seven floats are passed as positions and as normals. The two sizes agree, and only the rule
    // of three floats per vertex is broken.
    const std::vector<float> seven(7, 0.0f);
    // Six is a multiple of three but does not match the nine floats of kPositions.
    const std::vector<float> six(6, 0.0f);
    const std::vector<int32_t> four = {0, 1, 2, 0};
    EXPECT_DEATH(WireframeMesh::CreateWireframeMesh(engine, none, none, kTriangle, wire, fill, true, false, false),
                 "!positions.empty\\(\\)");
    EXPECT_DEATH(WireframeMesh::CreateWireframeMesh(engine, seven, seven, kTriangle, wire, fill, true, false, false),
                 "positions.size\\(\\) % 3 == 0 \\| Expected 3 floats per vertex");
    EXPECT_DEATH(WireframeMesh::CreateWireframeMesh(engine, kPositions, six, kTriangle, wire, fill, true, false, false),
                 "normals.size\\(\\) == positions.size\\(\\) \\| Expected one normal per vertex");
    EXPECT_DEATH(WireframeMesh::CreateWireframeMesh(engine, kPositions, kNormals, four, wire, fill, true, false, false),
                 "indices.size\\(\\) % 3 == 0 \\| Expected 3 indices per triangle");
    // The mesh is created inside the death statement, so it exists only in the child process.
    EXPECT_DEATH(Create(true)->Update(kPositions, six), "normals.size\\(\\) == positions.size\\(\\)");
}

} // namespace
} // namespace tarvo_renderer::testing
