#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

// Point-cloud load factors through the public actor creation: whatever the factor, the call
// answers through its Error (the table's bins are bounded before anything is allocated), never
// with an exception, and a refused actor leaves nothing in the scene.

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr const char* kBinCount = "Point-cloud spatial hash load factor produced an invalid bin count.";
constexpr const char* kNotPositive = "Hash table load factor must be positive.";

struct LoadFactorCase {
    float loadFactor;
    const char* message;
};

// 4e-9 asks a 4-point cloud for 1e9 bins, FLT_MIN for more than a float holds.
const LoadFactorCase kCases[] = {
    {4e-9f, kBinCount},
    {1e-6f, ""},
    {FLT_MIN, kBinCount},
    {0.5f, ""},
    {1.0f, ""},
    {1e30f, ""},
    {std::numeric_limits<float>::quiet_NaN(), kNotPositive},
    {0.0f, kNotPositive},
};

// A valid load factor makes a point-cloud actor; any other is refused with the case's message.
void ExpectCaseAnswer(const LoadFactorCase& c, Actor* actor, const Error& error) {
    EXPECT_STREQ(error.GetMessage(), c.message);
    if (actor != nullptr) {
        EXPECT_EQ(actor->GetColliderType(), ColliderType::PointCloud);
    }
}

class PointCloudLoadFactorTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = _context->CreateScene("clouds");
    }

    // Runs `create` (which makes an actor from `cloud` with the error given) once a case of the
    // table at the case's load factor, after checking that no exception leaves it; then `check`
    // with the case, the actor and the error.
    template <typename Create, typename Check>
    void EachLoadFactor(experimental::PointCloudColliderParams& cloud, Create create, Check check) {
        cloud.radius = 0.01f;
        for (const LoadFactorCase& c : kCases) {
            SCOPED_TRACE(c.loadFactor);
            cloud.hashTableLoadFactor = c.loadFactor;
            const int32_t before = _scene->GetNumActors();
            Error error;
            Actor* actor = nullptr;
            EXPECT_NO_THROW(actor = create(error));
            EXPECT_EQ(actor != nullptr, error.IsOK());
            EXPECT_EQ(_scene->GetNumActors(), before + (error.IsOK() ? 1 : 0));
            check(c, actor, error);
        }
    }

    testing::ContextPtr _context;
    Scene* _scene = nullptr;
};

TEST_F(PointCloudLoadFactorTest, AShellAnswersEveryLoadFactorThroughItsError) {
    const std::vector<float> nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    const std::vector<int> triangles = {0, 1, 2, 2, 1, 3};
    Error shapeError;
    experimental::ShellActorParams params;
    params.shape = _context->CreateTriMeshShape(nodes, triangles, shapeError);
    params.material = experimental::ShellMaterialParamsFrom3dIsotropic(1e6f, 0.3f, 200.0f, 0.001f, shapeError);
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();
    params.colliderType = ColliderType::PointCloud;
    EachLoadFactor(
        params.pointCloud, [&](Error& error) { return experimental::CreateShellActor(_scene, params, error); },
        ExpectCaseAnswer);
}

// Rods serve others as point clouds too: their load factor is checked like a shell's.
TEST_F(PointCloudLoadFactorTest, ARodAnswersEveryLoadFactorThroughItsError) {
    const std::vector<Vec3> nodes = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}};
    Error shapeError;
    experimental::RodActorParams params;
    params.material.linearDensity = 0.1f;
    params.material.rotationalInertia = 1e-4f;
    params.material.axialStiffness = 1e5f;
    params.material.torsionalStiffness = 10.0f;
    params.material.flexuralStiffness = {12.0f, 12.0f};
    params.shape = experimental::CreatePolylineShape(_context.get(), Span<const Vec3>(nodes.data(), nodes.size()),
                                                     Span<const Vec3>(), false, shapeError);
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();
    params.colliderType = ColliderType::PointCloud;
    EachLoadFactor(
        params.pointCloud, [&](Error& error) { return experimental::CreateRodActor(_scene, params, error); },
        ExpectCaseAnswer);
}

} // namespace
} // namespace tarvo
