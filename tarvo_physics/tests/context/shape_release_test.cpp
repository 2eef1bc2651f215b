#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "context/blocked_worker.h"
#include "testing/context_fixtures.h"
#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"
#include "utils/log_capture.h"

// Freeing shapes whose signed-distance grids are queued or computing: the freeing thread holds no
// lock of the context while the shape waits, and a grid nobody can read any more is not computed.

namespace tarvo {
namespace {

using testing::BlockedWorker;
using testing::ContextPtr;
using testing::Impl;

// The closed surface of a box subdivided n times per side.
MeshData BoxSurface(int n) {
    const auto [nodes, tets] = UniformCubeTetMeshData({n, n, n}, {1.0f, 1.0f, 1.0f});
    const TetrahedralMesh volume(Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                 Span<const NdArray<int, 4>>(tets.data(), tets.size()));
    MeshData mesh;
    mesh.nodesPerElement = 3;
    mesh.coordinates = testing::Flatten(volume.GetCoordinates());
    mesh.connectivity = testing::Flatten(volume.GetBoundaryFacesConnectivity());
    return mesh;
}

// Parameters that make a computation fail with a logged error: a computation that ran shows in
// the log, one that was skipped does not.
GridSdfParams LoggingParams() {
    GridSdfParams params;
    params.boundaryPaddingDist = -1.0f;
    return params;
}

// Queues a grid computation of the handle's shape; the caller's worker is blocked, so it waits.
void QueueGrid(ContextImpl& context, const ShapeHandle& handle) {
    const auto shape = std::dynamic_pointer_cast<const GridSdfShape>(context.GetShapeSharedPtr(handle));
    ASSERT_NE(shape, nullptr);
    bool pending = false;
    EXPECT_EQ(shape->RequestGridSdf(LoggingParams(), &pending), nullptr);
    EXPECT_TRUE(pending);
    EXPECT_FALSE(shape->GetSemaphore().IsDone()) << "queued, not run";
}

class ShapeReleaseTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _folder =
            std::filesystem::temp_directory_path() / ("tarvo_shape_release_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(_folder);
        _meshPath = _folder / "box.json";
        ModelData model;
        model.mesh = BoxSurface(2);
        Error error;
        model::SaveToFile(model, _meshPath.string(), FileFormat::Json, error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(_folder, ec);
        LogCaptureTest::TearDown();
    }

    std::filesystem::path _folder;
    std::filesystem::path _meshPath;
};

// How the last reference to the mesh shape goes.
enum class FreedBy {
    LastHandleCopy,
    ReleaseShape,
    DisablingTheFileCache,
    ClearingTheFileCache,
    ClearingTheFileFromTheCache,
    PreShutDown,
};

// What the freeing thread runs from its own queue while the shape waits for its grid.
enum class Meanwhile {
    ReleaseAnotherHandle,
    ReleaseAnotherHandleOnAnotherThread,
    QueryTheContextOnAnotherThread,
};

TEST_F(ShapeReleaseTest, AShapeFreedWithItsGridQueuedHoldsNoLockAndCancelsTheGrid) {
    struct Case {
        FreedBy freedBy;
        Meanwhile meanwhile;
    };
    std::vector<Case> cases;
    for (FreedBy freedBy :
         {FreedBy::LastHandleCopy, FreedBy::ReleaseShape, FreedBy::DisablingTheFileCache, FreedBy::ClearingTheFileCache,
          FreedBy::ClearingTheFileFromTheCache, FreedBy::PreShutDown}) {
        for (Meanwhile meanwhile : {Meanwhile::ReleaseAnotherHandle, Meanwhile::ReleaseAnotherHandleOnAnotherThread,
                                    Meanwhile::QueryTheContextOnAnotherThread}) {
            cases.push_back({freedBy, meanwhile});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "freed by " << int(c.freedBy) << ", meanwhile " << int(c.meanwhile));
        ContextPtr context(CreateContext(1));
        ContextImpl& impl = Impl(context);
        // A thread of its own, bound to this context only.
        std::thread([&] {
            impl.BindThisThread();
            const bool cached = c.freedBy != FreedBy::LastHandleCopy && c.freedBy != FreedBy::ReleaseShape;
            context->EnableFileCache(cached);
            Error error;
            ShapeHandle mesh = cached ? context->LoadShapeFromFile(_meshPath.string(), error)
                                      : context->CreateMeshShape(BoxSurface(2), error);
            ShapeHandle other = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
            ASSERT_TRUE(error.IsOK()) << error.ToString();

            BlockedWorker blocked(*impl.GetTaskScheduler());
            QueueGrid(impl, mesh);
            if (cached) {
                // Only the cache holds the shape now.
                mesh = ShapeHandle{};
                ASSERT_EQ(context->GetNumShapes(), 1);
            }
            int32_t numShapesSeen = -1;
            bool ran = false;
            impl.GetTaskScheduler()->AddTaskNoProfile(
                [&] {
                    switch (c.meanwhile) {
                    case Meanwhile::ReleaseAnotherHandle:
                        other = ShapeHandle{};
                        break;
                    case Meanwhile::ReleaseAnotherHandleOnAnotherThread:
                        std::thread([&] { other = ShapeHandle{}; }).join();
                        break;
                    case Meanwhile::QueryTheContextOnAnotherThread:
                        std::thread([&] { numShapesSeen = context->GetNumShapes(); }).join();
                        break;
                    }
                    ran = true;
                },
                true);

            switch (c.freedBy) {
            case FreedBy::LastHandleCopy:
                mesh = ShapeHandle{};
                break;
            case FreedBy::ReleaseShape:
                context->ReleaseShape(mesh);
                break;
            case FreedBy::DisablingTheFileCache:
                context->EnableFileCache(false);
                break;
            case FreedBy::ClearingTheFileCache:
                context->ClearFileCache();
                break;
            case FreedBy::ClearingTheFileFromTheCache:
                context->ClearFileFromCache(_meshPath.string());
                break;
            case FreedBy::PreShutDown:
                impl.PreShutDown();
                break;
            }
            EXPECT_TRUE(ran) << "the shape waited for its grid and ran this thread's queue meanwhile";
            const bool otherReleased = c.meanwhile != Meanwhile::QueryTheContextOnAnotherThread;
            const bool tableEmptied = c.freedBy == FreedBy::PreShutDown;
            EXPECT_EQ(context->GetNumShapes(), otherReleased || tableEmptied ? 0 : 1);
            if (c.meanwhile == Meanwhile::QueryTheContextOnAnotherThread) {
                EXPECT_EQ(numShapesSeen, tableEmptied ? 0 : 1);
            }
            blocked.Release();
            impl.UnbindThisThread();
        }).join();
        context.reset();
        EXPECT_TRUE(Messages().empty()) << "the queued grid was computed: " << Messages().front().message;
    }
}

TEST_F(ShapeReleaseTest, HandlesReleasedFromTasksWhileGridsCompute) {
    ContextPtr context(CreateContext(4));
    ContextImpl& impl = Impl(context);
    impl.BindThisThread();
    constexpr int kShapes = 16;
    std::vector<ShapeHandle> handles;
    Error error;
    for (int i = 0; i < kShapes; ++i) {
        handles.push_back(context->CreateMeshShape(BoxSurface(2 + i % 3), error));
    }
    // Every task also asks for the grid of this one, which stays registered.
    const ShapeHandle kept = context->CreateMeshShape(BoxSurface(3), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    const auto keptShape = std::dynamic_pointer_cast<const GridSdfShape>(impl.GetShapeSharedPtr(kept));
    ASSERT_NE(keptShape, nullptr);

    TaskScheduler& scheduler = *impl.GetTaskScheduler();
    TaskSemaphore done(0);
    for (int i = 0; i < kShapes; ++i) {
        scheduler.AddTask(done, "release", [&, i] {
            // Each task starts its shape's grid and asks for the shared one, then lets its own
            // shape go in one of the two ways while other grids are queued or computing.
            std::shared_ptr<const GridSdfShape> shape =
                std::dynamic_pointer_cast<const GridSdfShape>(impl.GetShapeSharedPtr(handles[size_t(i)]));
            ASSERT_NE(shape, nullptr);
            bool pending = false;
            shape->RequestGridSdf(GridSdfParams{}, &pending);
            keptShape->RequestGridSdf(GridSdfParams{}, &pending);
            if (i % 2 == 0) {
                context->ReleaseShape(handles[size_t(i)]);
            }
            // This task's reference is the last one: the shape goes here, on a worker.
            handles[size_t(i)] = ShapeHandle{};
        });
    }
    done.Wait();
    EXPECT_EQ(context->GetNumShapes(), 1);
    keptShape->GetSemaphore().Wait();
    EXPECT_NE(keptShape->GetGridSdf(), nullptr);
    impl.UnbindThisThread();
    context.reset();
    EXPECT_TRUE(Messages().empty());
}

} // namespace
} // namespace tarvo
