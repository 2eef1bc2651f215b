/*
 * Exercises a physics context from outside and through its implementation class, from worker
 * threads and shape handles to log callbacks, shape queries and file loading. The fixtures build
 * on each other: the base reads captured log messages, the next adds a context with two workers, a
 * temporary folder and a loader that counts its runs, and the last writes real model files. Shapes
 * live by their handles, so a test that counts shapes must keep the handles in variables, and a
 * dropped temporary is itself a release. Where threads, peak memory or a possible hang matter, the
 * work runs in a child process that reports through its exit code.
 */
#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/box_contact_scenes.h"
#include "testing/context_fixtures.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/hdf5_utils.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "scene/tarvo_context_impl.h"

namespace tarvo {
namespace {

// Serves both as the unbounded side of a plane's box and as the bad value in a rotation that
// loading must refuse.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Leaves a model at its own size. The cache tests pass it wherever scale is not the point, so that
// their keys differ by path or transform alone.
const NdArray<float, 3> kUnitScale{1.0f, 1.0f, 1.0f};

using testing::ContextPtr;
using testing::Impl;

// Holds no context of its own, so a test that derives directly from it creates one with the number
// of workers it needs, and messages logged during that creation count in its checks.
class ContextTest : public testing::LogCaptureTest {
protected:
    // Copies the texts of the Warning channel in the order they were logged. The result is a
    // snapshot: a warning logged later needs another call. Texts keep their closing newline, which
    // expected strings must include.
    std::vector<std::string> WarningTexts() {
        std::vector<std::string> texts;
        for (const testing::LoggedMessage& message : Messages()) {
            if (message.channel == LogChannel::Warning) {
                texts.push_back(message.message);
            }
        }
        return texts;
    }
};

// ---- life cycle and threads

TEST_F(ContextTest, WorkerCountsFollowTheRequestAndTheMachine) {
    // The default leaves two processors free but never goes below one worker: 16 gives 14 and 4
    // gives 2, while 3 gives 1, and 1 and 2 are raised to 1 instead of giving -1 and 0.
    struct Case {
        int processors;
        int workers;
    };
    for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{10, 8}, Case{16, 14}}) {
        EXPECT_EQ(ContextImpl::DefaultNumWorkerThreads(c.processors), c.workers) << c.processors;
    }
    // Two different processor counts are in play. A request of -1 takes the default computed from
    // the physical processors, while a request that is too large, here 1000, is cut to the number
    // of logical ones. A request of 0 is honoured as it stands and makes the context
    // single-threaded.
    const int logical = TaskScheduler::GetNumSupportedLogicalProcessors();
    const int byDefault = ContextImpl::DefaultNumWorkerThreads(TaskScheduler::GetNumSupportedPhysicalProcessors());
    struct Request {
        int requested;
        int expected;
    };
    for (const Request& r : {Request{-1, byDefault}, Request{0, 0}, Request{2, 2}, Request{1000, logical}}) {
        ContextPtr context(CreateContext(r.requested));
        EXPECT_EQ(Impl(context).GetNumWorkerThreads(), r.expected) << r.requested;
        EXPECT_EQ(context->GetNumThreads(), r.expected) << r.requested;
        EXPECT_EQ(context->IsSingleThreaded(), r.expected == 0);
    }
}

// The threads of the process, from /proc/self/task.
size_t ProcessThreadCount() {
    // Linux keeps one directory entry per live thread, so the calling thread is counted and the
    // result is at least 1. A thread that has ended is gone from the list, so one that ends
    // between two counts can hide one that started.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Whether a context of `workers` runs a parallel loop, queued tasks and 200 steps of the ten-cube
// stack without the process gaining a thread.
bool RunsWithoutANewThread(int32_t workers) {
    // Counted before the context exists, so that workers started by its creation would show up in
    // the second count as well.
    const size_t before = ProcessThreadCount();
    ContextPtr context(CreateContext(workers));
    // TryGet answers for the calling thread, so the thread is bound before the scheduler is looked
    // up and then used without a null check.
    context->BindThisThread();
    std::atomic<int64_t> sum{0};
    // The numbers 0 to 99999 form 33333 triples whose remainders add up to 0 + 1 + 2 = 3, which
    // makes 99999, and the last number, 99999, is divisible by 3 and adds nothing. Any lost or
    // repeated index with a non-zero remainder changes the sum.
    ParallelForN("Sum", 100000, 1, [&sum](int i) { sum.fetch_add(i % 3, std::memory_order_relaxed); });
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    // Wait returns once the eight tasks have run. In a context without workers no other thread can
    // take them, so the waiting thread has to run them itself or this call would never come back.
    TaskSemaphore tasks(0);
    for (int t = 0; t < 8; ++t) {
        scheduler->AddTask(tasks, "Add", [&sum] { sum.fetch_add(1, std::memory_order_relaxed); });
    }
    tasks.Wait();
    Scene* scene = testing::RestingStack(context.get());
    for (int k = 0; k < 200; ++k) {
        scene->Step(0.002);
    }
    context->UnbindThisThread();
    // The sum must be 99999 from the loop plus 8 from the tasks. The threads are counted while the
    // context is still alive, since it is destroyed after the result is computed, so workers
    // cannot escape the count by being joined first.
    return sum.load() == 99999 + 8 && ProcessThreadCount() == before;
}

// A context of no workers steps on the caller alone. In a child process, which no other test has
// given threads that could end meanwhile.
TEST_F(ContextTest, NoWorkersStartNoThread) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The threadsafe style starts the test binary afresh for this one test rather than merely
    // forking, so threads of earlier tests are absent. _Exit hands over the verdict at once,
    // without static destructors or exit handlers.
    EXPECT_EXIT(std::_Exit(RunsWithoutANewThread(0) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The mode can be switched during the life of a context. While it is on, the context reports 0
// threads, and switching it off brings back the 2 it was created with.
TEST_F(ContextTest, SingleThreadedModeHidesTheWorkers) {
    ContextPtr context(CreateContext(2));
    EXPECT_FALSE(context->IsSingleThreaded());
    context->SetIsSingleThreaded(true);
    EXPECT_TRUE(context->IsSingleThreaded());
    EXPECT_EQ(context->GetNumThreads(), 0);
    context->SetIsSingleThreaded(false);
    EXPECT_EQ(context->GetNumThreads(), 2);
}

// A context that CreateContext returned is already initialized, so a later request for another
// worker count is refused with a warning and the count stays as it was.
TEST_F(ContextTest, WorkerCountIsFixedOnceInitialized) {
    ContextPtr context(CreateContext(1));
    Impl(context).SetNumWorkerThreads(4);
    EXPECT_EQ(Impl(context).GetNumWorkerThreads(), 1);
    // The whole list is compared, so creating the context must not have logged a warning either.
    EXPECT_EQ(WarningTexts(), (std::vector<std::string>{"tarvo::Context::SetNumWorkerThreads can only be called "
                                                        "before tarvo::Context::Initialize.\n"}));
    ASSERT_FALSE(Messages().empty());
    // This is the first message of any channel, so creation logged nothing before it. The source
    // file is recorded as a path from the project root, without its extension.
    EXPECT_EQ(Messages()[0].file, "tarvo_physics/src/context/tarvo_context");

    // A disabled Warning channel silences the context's own warnings too.
    Context::EnableLogChannelInternal(LogChannel::Warning, false);
    Impl(context).SetNumWorkerThreads(4);
    // Still the one warning of the first call: the second refusal was not logged.
    EXPECT_EQ(WarningTexts().size(), 1u);
}

TEST_F(ContextTest, ThreadsBindToTheContextsScheduler) {
    ContextPtr context(CreateContext(2));
    // Binding belongs to a thread, so a new thread starts without a scheduler even though the
    // context already exists. Joining at once keeps the captured context alive for as long as the
    // thread uses it.
    std::thread([&] {
        EXPECT_EQ(TaskScheduler::TryGet(), nullptr);
        context->BindThisThread();
        EXPECT_EQ(TaskScheduler::TryGet(), Impl(context).GetTaskScheduler());
        context->UnbindThisThread();
        EXPECT_EQ(TaskScheduler::TryGet(), nullptr);
    }).join();
}

// An application may make the engine on one thread and tear it down on another while the first
// still runs; that thread is then unbound and can make a context again. A handle that outlives
// its context releases nothing.
TEST_F(ContextTest, AContextMadeOnOneThreadIsDestroyedOnAnother) {
    // The reference is taken before the second thread starts and read after it has been joined, so
    // it shows reports from both threads.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // The two promises fix the order: the maker creates the context and passes it over, this
    // thread destroys it, and only then does the maker look at its binding and make the next one.
    std::promise<Context*> made;
    std::promise<void> destroyed;
    std::future<void> destroyedFuture = destroyed.get_future();
    // Declared out here so that it survives both contexts. The maker thread writes it and this
    // thread reads it after the join, which orders the two accesses.
    ShapeHandle outliving;
    TaskScheduler* boundAfterwards = nullptr;
    int32_t shapesOfNext = -1;
    std::thread maker([&] {
        // A plain pointer, because ownership moves through the promise to the other thread, which
        // destroys the context.
        Context* context = CreateContext(2);
        Error error;
        outliving = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
        made.set_value(context);
        destroyedFuture.wait();
        // Read before the next context is made, since making one may bind this thread again and
        // hide a binding left over from the first.
        boundAfterwards = TaskScheduler::TryGet();
        ContextPtr next(CreateContext(1));
        // Kept in a variable so that the shape is still registered when the next line counts it.
        // The shape of the destroyed context must not appear in that count, which is therefore 1.
        const ShapeHandle sphere = next->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
        shapesOfNext = next->GetNumShapes();
    });
    // Blocks until the maker has handed over the context, and destroys it while the maker is still
    // running and waiting.
    DestroyContext(made.get_future().get());
    destroyed.set_value();
    maker.join();

    // The streamed part is evaluated only if the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(reports.empty()) << reports.front().message;
    EXPECT_EQ(boundAfterwards, nullptr);
    EXPECT_EQ(shapesOfNext, 1);
    // Destroying the context does not clear handles held elsewhere: the number stays, although
    // nothing answers to it any more.
    EXPECT_NE(outliving.value, 0u);
}

// A null context is accepted and ignored without a message.
TEST_F(ContextTest, DestroyingNothingDoesNothing) {
    DestroyContext(nullptr);
    EXPECT_TRUE(Messages().empty());
}

// ---- handles

TEST_F(ContextTest, ScenesAndShapesNumberFromOneCounter) {
    // The values run 2, 3, 4, 5 without a gap, whoever asks for them. The two taken directly by
    // NewHandleValue register no shape, so two shapes remain at the end, and both handles are held
    // in variables because a dropped one would lower that count.
    ContextPtr context(CreateContext(0));
    Error error;
    // A scene takes its handle value from the counter the shapes use.
    EXPECT_EQ(Impl(context).NewHandleValue(), 2u);
    const ShapeHandle sphere = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
    EXPECT_EQ(sphere.value, 3u);
    EXPECT_EQ(Impl(context).NewHandleValue(), 4u);
    const ShapeHandle plane = context->CreatePlaneShape({0.0f, 1.0f, 0.0f}, 0.0f, error);
    EXPECT_EQ(plane.value, 5u);
    EXPECT_TRUE(error.IsOK());
    EXPECT_EQ(context->GetNumShapes(), 2);
}

TEST_F(ContextTest, TheLastCopyOfAHandleReleasesItsShape) {
    ContextPtr context(CreateContext(0));
    Error error;
    // The returned handle is a temporary and the last copy of itself, so the shape is released at
    // the end of this statement.
    context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
    EXPECT_EQ(context->GetNumShapes(), 0);

    // An optional lets the test end the life of a handle at a chosen line. Both copies share one
    // cleanup, so resetting the first changes nothing and resetting the second releases the shape.
    std::optional<ShapeHandle> first = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
    std::optional<ShapeHandle> second = first;
    first.reset();
    EXPECT_EQ(context->GetNumShapes(), 1);
    EXPECT_NE(Impl(context).GetShapeSharedPtr(*second), nullptr);
    second.reset();
    EXPECT_EQ(context->GetNumShapes(), 0);

    // An explicit release leaves nothing for the copies to release.
    std::optional<ShapeHandle> released = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
    const ShapeHandle kept = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 2.0f, error);
    // Carries the number without the shared cleanup, so it can name a shape but does not release
    // it when it goes away.
    ShapeHandle valueOnly;
    valueOnly.value = released->value;
    // Takes the count from 2 to 1. What follows releases the same shape again by its last copy and
    // by its bare number, then a number never issued and an empty handle, and none of these may
    // touch the shape that is kept or report an error.
    context->ReleaseShape(*released);
    EXPECT_EQ(context->GetNumShapes(), 1);
    released.reset();
    context->ReleaseShape(valueOnly);
    ShapeHandle unknown;
    unknown.value = 12345;
    context->ReleaseShape(unknown);
    context->ReleaseShape(ShapeHandle{});
    EXPECT_EQ(context->GetNumShapes(), 1);
    EXPECT_NE(Impl(context).GetShapeSharedPtr(kept), nullptr);
    EXPECT_TRUE(error.IsOK());
}

TEST_F(ContextTest, AHandleReadBackFromItsValueKeepsTheShapeUntilReleased) {
    ContextPtr context(CreateContext(0));
    Error error;
    std::optional<ShapeHandle> original = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
    const auto& type = RIdidiveTypeTraits<ShapeHandle>::GetTypeInfo();
    // The text carries the number of the handle and not its cleanup, as the restored handle below
    // shows by its empty autoCleanup.
    const std::string text = RIdidive::detail::SaveToJsonString(&*original, type, false);
    {
        ShapeHandle restored;
        int issues = 0;
        RIdidive::detail::LoadFromJsonString(&restored, type, text, RIdidive::DeserializeFlags::None, issues);
        EXPECT_EQ(restored.value, original->value);
        EXPECT_EQ(restored.autoCleanup, nullptr);
    }
    // The restored handle has just gone out of scope. Had it owned a cleanup, the shape would have
    // been released with it and the count would be 0.
    EXPECT_EQ(context->GetNumShapes(), 1);
    ShapeHandle restored;
    restored.value = original->value;
    // The number alone is enough for an explicit release, even while the original handle still
    // exists.
    context->ReleaseShape(restored);
    EXPECT_EQ(context->GetNumShapes(), 0);
    // The original's last copy finds nothing left to release.
    const ShapeHandle other = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 2.0f, error);
    // The other shape was registered after the release, so a cleanup that hit the wrong shape
    // would bring the count to 0 instead of leaving it at 1.
    original.reset();
    EXPECT_EQ(context->GetNumShapes(), 1);
    EXPECT_NE(Impl(context).GetShapeSharedPtr(other), nullptr);
}

TEST_F(ContextTest, HandlesThatOutliveTheContextReleaseNothing) {
    // Both variables are declared outside the block so that they outlast the context. The weak
    // pointer watches the shape without keeping it alive.
    ShapeHandle survivor;
    std::weak_ptr<const Shape> shape;
    {
        ContextPtr context(CreateContext(0));
        Error error;
        survivor = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
        shape = Impl(context).GetShapeSharedPtr(survivor);
        // Shutting down drops the shapes although a handle still names one of them, so the count
        // is 0 and the weak pointer has expired before the context itself is destroyed.
        Impl(context).PreShutDown();
        EXPECT_EQ(context->GetNumShapes(), 0);
        EXPECT_TRUE(shape.expired());
        // After shut-down began, a handle's last copy no longer reaches the context.
        ShapeHandle late = survivor;
        late = ShapeHandle{};
    }
    // The last copy goes after the context is gone. Its cleanup must notice that and stay silent
    // rather than reach into a destroyed object.
    survivor = ShapeHandle{};
    EXPECT_TRUE(Messages().empty());
}

// Handle values start at 2 in every context, so a handle of one context names a shape of
// another: the other context refuses it instead of releasing or reading its own shape, and the
// handle's last copy still releases the shape of the context that issued it.
TEST_F(ContextTest, HandlesOfAnotherContextAreRefused) {
    ContextPtr first(CreateContext(0));
    ContextPtr second(CreateContext(0));
    Error error;
    std::optional<ShapeHandle> foreign = first->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
    const ShapeHandle own = second->CreateSphereShape({5.0f, 0.0f, 0.0f}, 2.0f, error);
    // This is the premise of the test: both contexts gave out the same number. With different
    // numbers the refusals below would prove no more than that an unknown handle is refused.
    ASSERT_EQ(foreign->value, own.value);

    // Judged by its number alone, the handle would name the second context's own sphere, and this
    // call would bring the count to 0.
    second->ReleaseShape(*foreign);
    EXPECT_EQ(second->GetNumShapes(), 1);
    EXPECT_EQ(Impl(second).GetShapeSharedPtr(*foreign), nullptr);
    EXPECT_NE(Impl(second).GetShapeSharedPtr(own), nullptr);
    Error meshError;
    EXPECT_TRUE(second->GetShapeMesh(*foreign, meshError).coordinates.empty());
    EXPECT_STREQ(meshError.GetMessage(), "Cannot get shape mesh. Invalid shape handle.");
    Error boxError;
    second->GetShapeAabb(*foreign, boxError);
    EXPECT_STREQ(boxError.GetMessage(), "Not a valid shape handle");
    // Several refusals have happened by now, so only the first warning is compared and the number
    // of them is left open.
    const std::vector<std::string> warnings = WarningTexts();
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0], "Shape handle 2 was issued by another context and is ignored.\n");

    EXPECT_EQ(first->GetNumShapes(), 1);
    // The cleanup goes to the context that issued the handle: its count falls from 1 to 0 while
    // the other context keeps its shape under the same number.
    foreign.reset();
    EXPECT_EQ(first->GetNumShapes(), 0);
    EXPECT_EQ(second->GetNumShapes(), 1);
    EXPECT_TRUE(error.IsOK());
}

TEST_F(ContextTest, RegisteringNothingIsAContractViolation) {
    ContextPtr context(CreateContext(0));
    // The callback returns false, which lets the failing call carry on, so RegisterShape has to
    // get past the null shape by itself. The check for exactly one entry also shows that no
    // further assertion fires on the way out.
    std::vector<std::string> expressions;
    Context::SetAssertionFailureCallbackInternal([&](const char* expression, const char*, const char*, int) {
        expressions.push_back(expression);
        return false;
    });
    Error error;
    Impl(context).RegisterShape(nullptr, error);
    ASSERT_EQ(expressions.size(), 1u);
    EXPECT_EQ(expressions[0], "newShape != nullptr");
}

// ---- log and assertion routing

TEST_F(ContextTest, LogChannelsStartWithVerboseOffAndIgnoreUnknownValues) {
    // Channels 0 to 3 exist and 0 is Verbose, the one that starts switched off. The values 4 and
    // -1 lie just outside the range on either side and must read as disabled.
    struct Case {
        int channel;
        bool enabled;
    };
    for (const Case& c :
         {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, true}, Case{4, false}, Case{-1, false}}) {
        EXPECT_EQ(Context::IsLogChannelEnabled(static_cast<LogChannel>(c.channel)), c.enabled) << c.channel;
    }
    Context::EnableLogChannelInternal(LogChannel::Verbose, true);
    EXPECT_TRUE(Context::IsLogChannelEnabled(LogChannel::Verbose));
    TARVO_LOG_VERBOSE("now visible");
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].channel, LogChannel::Verbose);

    // An unknown channel changes nothing but is itself reported, which makes this the second
    // message. The loop below confirms that the four real channels are still on.
    Context::EnableLogChannelInternal(static_cast<LogChannel>(7), false);
    ASSERT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Messages()[1].message, "Requested LogChannel (7) is invalid and will be ignored.\n");
    EXPECT_EQ(Messages()[1].file, "tarvo_core/include/tarvo_core/utils/log");
    for (int channel = 0; channel < 4; ++channel) {
        EXPECT_TRUE(Context::IsLogChannelEnabled(static_cast<LogChannel>(channel)));
    }
    // The notice about an unknown channel goes out as a warning, so with Warning off the next bad
    // request leaves the count at 2.
    Context::EnableLogChannelInternal(LogChannel::Warning, false);
    Context::EnableLogChannelInternal(static_cast<LogChannel>(7), true);
    EXPECT_EQ(Messages().size(), 2u);
}

TEST_F(ContextTest, LogCallbacksCanBeSavedReplacedAndRestored) {
    // The callback in place at this point is the fixture's capture, which is why messages appear
    // in Messages() again once it has been put back.
    const log_impl::LogFn saved = Context::GetLogCallback();
    std::vector<std::string> other;
    Context::SetLogCallbackInternal(
        [&other](LogChannel, const char* message, const char*, int) { other.push_back(message); });
    TARVO_LOG_INFO("to the other sink");
    Context::SetLogCallbackInternal(saved);
    TARVO_LOG_INFO("back to the saved sink");
    EXPECT_EQ(other, (std::vector<std::string>{"to the other sink\n"}));
    // One message and not two: what was sent while the other sink was installed did not reach the
    // capture as well. Sinks replace each other and do not add up.
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].message, "back to the saved sink\n");

    // An empty function brings back the default sink, which is callable.
    Context::SetLogCallbackInternal({});
    // Reading the callback back gives the default sink itself and not the empty function that was
    // passed in, so a caller can save it and call it.
    EXPECT_TRUE(static_cast<bool>(Context::GetLogCallback()));
    ::testing::internal::CaptureStdout();
    TARVO_LOG_INFO("printed by the default sink");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("printed by the default sink"), std::string::npos);
    // The count is unchanged because the default sink has taken the place of the fixture's
    // capture.
    EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(ContextTest, AssertionHandlersDecideWhetherAFailureStops) {
    std::vector<std::string> messages;
    Context::SetAssertionFailureCallbackInternal([&messages](const char*, const char* message, const char*, int) {
        messages.push_back(message);
        return false;
    });
    // The handler lets the failing site continue: the call returns with nothing built.
    EXPECT_TRUE(GeneratePolylineConnectivity(1, false).empty());
    // Exactly one report: the function leaves after its failed check, without tripping over a
    // second one.
    EXPECT_EQ(messages, (std::vector<std::string>{"Polyline must have at least 2 nodes"}));

    // An empty handler restores the default, which logs the framed report and asks to stop.
    Context::SetAssertionFailureCallbackInternal({});
    // The default handler is called directly instead of through a failing assertion. Its request
    // to stop then arrives as a plain return value of true, and the test goes on.
    const assert_impl::OnAssertFn handler = Context::GetAssertionFailureCallback();
    EXPECT_TRUE(handler("x > 0", "x must be positive", "some/file", 12));
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].channel, LogChannel::Error);
    // The whole report is compared, frame included: an empty line before it, a rule of 77 stars
    // above and below, and an empty line after it. A change to its spacing or labels has to be
    // repeated here.
    const std::string rule(77, '*');
    EXPECT_EQ(Messages()[0].message,
              "\n" + rule +
                  "\nTARVO ASSERTION FAILURE:\n    Message:   x must be positive\n    Expected:  "
                  "(x > 0)\n    Location:  some/file(12)\n" +
                  rule + "\n\n");
}

// ---- shape queries

TEST_F(ContextTest, ShapeBoxesComeFromTheirBoundingVolumes) {
    ContextPtr context(CreateContext(0));
    Error error;
    // A box is given by centre, half extents and rotation. On x, centre 1 and half extent 1 span 0
    // to 2, while on y and z the half extents 2 and 3 around 0 give -2 to 2 and -3 to 3.
    ModelData box;
    box.box = Box{{1.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 3.0f}, Quaternion::Identity()};
    ModelData turnedBox;
    // A quarter turn about z swaps the x and y extents.
    turnedBox.box = Box{{0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f)}};
    // Each row owns its handle, which keeps the shape registered until its box has been queried.
    struct Case {
        ShapeHandle handle;
        NdArray<float, 3> min, max;
    };
    // A plane fills the half space behind its normal, so its box has a finite side only if the
    // normal lies along an axis. Normal +z with offset 0 allows z up to 0. Normal -x with offset 2
    // means -x <= 2, hence x from -2 upwards. The slanted normal (0.6, 0.8, 0) limits no single
    // axis, so its box is infinite throughout.
    const Case cases[] = {
        {context->CreateSphereShape({1.0f, 2.0f, 3.0f}, 0.5f, error), {0.5f, 1.5f, 2.5f}, {1.5f, 2.5f, 3.5f}},
        {context->CreateModelShape(box, error), {0.0f, -2.0f, -3.0f}, {2.0f, 2.0f, 3.0f}},
        {context->CreateModelShape(turnedBox, error), {-2.0f, -1.0f, -3.0f}, {2.0f, 1.0f, 3.0f}},
        {context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error), {-kInf, -kInf, -kInf}, {kInf, kInf, 0.0f}},
        {context->CreatePlaneShape({-1.0f, 0.0f, 0.0f}, 2.0f, error), {-2.0f, -kInf, -kInf}, {kInf, kInf, kInf}},
        {context->CreatePlaneShape({0.6f, 0.8f, 0.0f}, 1.0f, error), {-kInf, -kInf, -kInf}, {kInf, kInf, kInf}},
    };
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    for (const Case& c : cases) {
        const Aabb aabb = context->GetShapeAabb(c.handle, error);
        for (int i = 0; i < 3; ++i) {
            for (const auto& [actual, expected] :
                 {std::pair{aabb.min[i], c.min[i]}, std::pair{aabb.max[i], c.max[i]}}) {
                // Infinite sides need exact equality: the difference of two equal infinities is
                // NaN, and a comparison by tolerance fails on that.
                if (std::isinf(expected)) {
                    EXPECT_EQ(actual, expected) << c.handle.value << " " << i;
                } else {
                    EXPECT_NEAR(actual, expected, 1e-6f) << c.handle.value << " " << i;
                }
            }
        }
    }
    EXPECT_TRUE(error.IsOK());
}

TEST_F(ContextTest, QueriesOnUnknownHandlesOrOtherKindsOfShape) {
    ContextPtr context(CreateContext(0));
    Error error;
    const ShapeHandle sphere = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 1.0f, error);
    // A valid handle to a shape without a mesh is no error: the three queries answer with an empty
    // view. An unknown handle, tested below, does set one.
    EXPECT_EQ(context->GetShapeMesh(sphere, error).nodesPerElement, 0);
    EXPECT_EQ(context->GetShapeSurfaceMesh(sphere, error).coordinates.size(), 0u);
    EXPECT_EQ(context->GetShapeVisualMesh(sphere, error).connectivity.size(), 0u);
    EXPECT_TRUE(error.IsOK());

    ShapeHandle unknown;
    unknown.value = 999;
    struct Case {
        const char* message;
        std::function<void(Error&)> query;
    };
    // The last row passes the valid sphere and not the unknown handle. Unlike the mesh queries,
    // asking a shape of another kind for its articulated description is an error.
    const Case cases[] = {
        {"Cannot get shape mesh. Invalid shape handle.", [&](Error& e) { context->GetShapeMesh(unknown, e); }},
        {"Cannot get shape surface mesh. Invalid shape handle.",
         [&](Error& e) { context->GetShapeSurfaceMesh(unknown, e); }},
        {"Cannot get shape visual mesh. Invalid shape handle.",
         [&](Error& e) { context->GetShapeVisualMesh(unknown, e); }},
        {"Not a valid shape handle",
         [&](Error& e) {
             const Aabb box = context->GetShapeAabb(unknown, e);
             EXPECT_EQ(box.max[0], 0.0f);
         }},
        {"Cannot get articulated body description. Invalid shape parameter.",
         [&](Error& e) { context->GetArticulatedShapeInfo(sphere, e); }},
    };
    for (const Case& c : cases) {
        // A fresh error for each row, since one that is already set would keep its first message
        // and hide the later ones.
        Error queryError;
        c.query(queryError);
        EXPECT_STREQ(queryError.GetMessage(), c.message);
    }
}

TEST_F(ContextTest, MeshQueriesViewTheShapesOwnArrays) {
    ContextPtr context(CreateContext(0));
    Error error;
    // Four nodes of three coordinates each: the origin and one unit step along x, y and z.
    const float coordinates[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const int tetrahedron[] = {0, 1, 2, 3};
    const ShapeHandle tet = context->CreateTetMeshShape(coordinates, tetrahedron, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    const MeshDataView mesh = context->GetShapeMesh(tet, error);
    EXPECT_EQ(mesh.nodesPerElement, 4);
    EXPECT_EQ(std::vector<float>(mesh.coordinates.begin(), mesh.coordinates.end()),
              std::vector<float>(std::begin(coordinates), std::end(coordinates)));
    EXPECT_FALSE(mesh.skinning.has_value());
    const MeshDataView surface = context->GetShapeSurfaceMesh(tet, error);
    EXPECT_EQ(surface.nodesPerElement, 3);
    // One tetrahedron has four faces of three corners each, hence 12 indices.
    EXPECT_EQ(surface.connectivity.size(), 12u);
    EXPECT_EQ(context->GetShapeVisualMesh(tet, error).nodesPerElement, 0);

    const int triangle[] = {0, 1, 2};
    // The first nine floats are the first three nodes, which is just what the triangle refers to.
    const ShapeHandle tri = context->CreateTriMeshShape(Span<const float>(coordinates, 9), triangle, error);
    EXPECT_EQ(context->GetShapeMesh(tri, error).connectivity.size(), 3u);
    EXPECT_EQ(context->GetShapeSurfaceMesh(tri, error).connectivity.size(), 3u);

    // Three nodes in an open line make two segments, so the connectivity is 0, 1, 1, 2.
    // Coordinates are stored flat, three per node, so index 6 is the x of the third node, which is
    // 2.
    const NdArray<float, 3> nodes[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const ShapeHandle rod = experimental::CreatePolylineShape(context.get(), nodes, {}, false, error);
    const MeshDataView polyline = context->GetShapeMesh(rod, error);
    EXPECT_EQ(polyline.nodesPerElement, 2);
    EXPECT_EQ(std::vector<int>(polyline.connectivity.begin(), polyline.connectivity.end()),
              (std::vector<int>{0, 1, 1, 2}));
    EXPECT_EQ(polyline.coordinates[6], 2.0f);
    EXPECT_TRUE(error.IsOK());

    ArticulatedActorParams params;
    params.links.emplace_back().name = "base";
    ArticulatedJointParams& joint = params.joints.emplace_back();
    joint.type = ArticulatedJointType::Revolute;
    joint.axis = {0.0f, 0.0f, 1.0f};
    // The shape is built here and registered through the implementation class. Its constructor
    // runs before the call, so RegisterShape is handed an error that already tells whether
    // construction succeeded.
    const ShapeHandle body = Impl(context).RegisterShape(std::make_shared<ArticulatedBodyShape>(params, error), error);
    const ArticulatedShapeInfo info = context->GetArticulatedShapeInfo(body, error);
    ASSERT_EQ(info.linkNames.size(), 1u);
    EXPECT_EQ(info.linkNames[0], "base");
    EXPECT_EQ(context->GetShapeMesh(body, error).nodesPerElement, 0);
    EXPECT_TRUE(error.IsOK());
}

// ---- creation through the context

TEST_F(ContextTest, ExperimentalCreatorsCheckTheirInput) {
    ContextPtr context(CreateContext(0));
    const NdArray<float, 3> nodes[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    struct Case {
        Context* context;
        int numNodes;
        bool closed;
        const char* message;
    };
    // A closed line needs three nodes and an open one two. The null context comes with a single
    // node, which would be refused too, so its message shows that the context is checked first. A
    // null message marks the row that must succeed.
    const Case cases[] = {
        {context.get(), 2, true, "Must have at least 3 nodes for a closed-loop polyline."},
        {context.get(), 1, false, "Must have at least 2 nodes."},
        {nullptr, 1, false, "Invalid context"},
        {context.get(), 3, true, nullptr},
    };
    for (const Case& c : cases) {
        Error error;
        const ShapeHandle handle = experimental::CreatePolylineShape(
            c.context, Span<const NdArray<float, 3>>(nodes, c.numNodes), {}, c.closed, error);
        if (c.message != nullptr) {
            EXPECT_STREQ(error.GetMessage(), c.message);
            EXPECT_EQ(handle.value, 0u);
        } else {
            ASSERT_TRUE(error.IsOK()) << error.ToString();
            // The cast confirms the kind of shape as well as its presence: it gives null for an
            // unknown handle and for any other kind.
            const auto shape = std::dynamic_pointer_cast<const PolylineShape>(Impl(context).GetShapeSharedPtr(handle));
            ASSERT_NE(shape, nullptr);
            EXPECT_EQ(shape->GetFrameAxes().size(), 3u);
        }
    }

    const NeuralComputeType anyDevice{};
    // With a null target the context is refused before the question whether the build supports the
    // feature, so the message is the same in any build.
    for (Context* target : {static_cast<Context*>(context.get()), static_cast<Context*>(nullptr)}) {
        Error warp, rom;
        experimental::CreateWarpFlowShape(target, WarpFlowModelParams{}, anyDevice, 0, warp);
        experimental::CreateModelShapeWithLinearRom(target, ModelDataView{}, "rom", {}, rom);
        if (target == nullptr) {
            EXPECT_STREQ(warp.GetMessage(), "Invalid context");
            EXPECT_STREQ(rom.GetMessage(), "Invalid context");
        } else {
            EXPECT_STREQ(warp.GetMessage(), "Warp Flow shape creation is not supported in this build. To enable, "
                                            "define TARVO_ENABLE_WARP_FLOW_ACTORS=1");
#if defined(TARVO_ENABLE_ROM_ACTORS)
            // An empty model is refused by the model checks.
            EXPECT_STREQ(rom.GetMessage(), "Model file must contain exactly one type of shape.");
#else
            EXPECT_STREQ(
                rom.GetMessage(),
                "ROM shape creation is not supported in this build. To enable, define TARVO_ENABLE_ROM_ACTORS=1");
#endif
        }
    }
    // The refused calls registered nothing, and the one successful polyline was released when its
    // handle went out of scope at the end of its round.
    EXPECT_EQ(context->GetNumShapes(), 0);
}

TEST_F(ContextTest, CreatorsKeepAnEarlierError) {
    ContextPtr context(CreateContext(0));
    Error error;
    // The calls below start with this error already set. Even the valid sphere is not built, and
    // the empty model and the null context, each an error in itself, must not replace the first
    // message.
    TARVO_SET_ERROR(error, "earlier");
    const float coordinates[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const int triangle[] = {0, 1, 2};
    EXPECT_EQ(context->CreateSphereShape({0, 0, 0}, 1.0f, error).value, 0u);
    EXPECT_EQ(context->CreateTriMeshShape(coordinates, triangle, error).value, 0u);
    EXPECT_EQ(context->CreateModelShape(ModelData{}, error).value, 0u);
    EXPECT_EQ(experimental::CreatePolylineShape(nullptr, {}, {}, false, error).value, 0u);
    EXPECT_STREQ(error.GetMessage(), "earlier");
    EXPECT_EQ(context->GetNumShapes(), 0);
}

// ---- loading

TEST_F(ContextTest, LoadsCheckScaleTransformAndSource) {
    ContextPtr context(CreateContext(0));
    // NaN compares false with every bound, so a plain comparison against zero does not catch it,
    // and it has a message of its own.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    TransformRT infiniteRotation;
    infiniteRotation.rotation.y = kInf;
    struct Case {
        std::string_view path;
        NdArray<float, 3> scale;
        TransformRT transform;
        const char* message;
    };
    // The file model.json need not exist, since the scale and the transform are checked before the
    // source is opened. A factor of 1e-6 already counts as zero. The last row has both a zero
    // scale and an empty path, and the message about the scale wins. A bad rotation is reported
    // with the same text as a bad scale.
    const Case cases[] = {
        {"model.json", {1.0f, 1.0f, 0.0f}, {}, "Invalid shape scale. Scale must be non-zero on all 3 axes."},
        {"model.json", {1.0f, 1e-6f, 1.0f}, {}, "Invalid shape scale. Scale must be non-zero on all 3 axes."},
        {"model.json", {1.0f, nan, 1.0f}, {}, "Invalid shape scale. Non-finite values detected."},
        {"model.json", kUnitScale, infiniteRotation, "Invalid shape scale. Non-finite values detected."},
        {"", kUnitScale, {}, "Invalid file path"},
        {"", {0.0f, 0.0f, 0.0f}, {}, "Invalid shape scale. Scale must be non-zero on all 3 axes."},
    };
    for (const Case& c : cases) {
        Error error;
        EXPECT_EQ(context->LoadShapeFromFile(c.path, c.scale, c.transform, error).value, 0u);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.path;
        Error bytesError;
        // The same scale and transform go through the loader for bytes, which must refuse them
        // with the same words. Rows with an empty path are not compared, because bytes have no
        // path to complain about.
        const char bytes[] = "{}";
        context->LoadShapeFromBytes(bytes, MeshFileType::Model, c.scale, c.transform, bytesError);
        if (!c.path.empty()) {
            EXPECT_STREQ(bytesError.GetMessage(), c.message);
        }
    }
    Error error;
    // An empty span is refused as such, whatever file type is claimed for it.
    context->LoadShapeFromBytes({}, MeshFileType::Model, error);
    EXPECT_STREQ(error.GetMessage(), "No data");
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    context->LoadShapeFromFile("", {0.0f, 0.0f, 0.0f}, TransformRT{}, earlier);
    EXPECT_STREQ(earlier.GetMessage(), "earlier");
}

// ---- the file cache, over loaders of our own

class FileCacheTest : public ContextTest {
protected:
    // The cache is switched on here explicitly, so the tests do not depend on what a new context
    // starts with.
    void SetUp() override {
        ContextTest::SetUp();
        _context->EnableFileCache(true);
        // The process id and the test name keep test processes that run side by side, and tests
        // that follow each other, out of one another's folders.
        _folder =
            std::filesystem::temp_directory_path() / ("tarvo_file_cache_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A death test's child runs this set-up under its own process id and ends without the
        // tear-down, so a folder of a long-gone process of the same id may still be there.
        std::filesystem::remove_all(_folder);
        std::filesystem::create_directories(_folder);
    }
    // The context is a member and still alive here: it goes with the fixture object, after the
    // folder has been removed.
    void TearDown() override {
        std::filesystem::remove_all(_folder);
        ContextTest::TearDown();
    }

    // Writes the file by replacing it, as editors and exporters do.
    std::string WriteFile(const std::string& name, const std::string& text) {
        const std::string path = (_folder / name).string();
        const std::string temporary = path + ".tmp";
        // The stream is a temporary, closed and flushed at the end of this statement, so the text
        // is complete on disk before the rename.
        std::ofstream(temporary) << text;
        // Within one folder the rename swaps the files in one step, so a reader sees the old text
        // or the new one and never a half-written file.
        std::filesystem::rename(temporary, path);
        return path;
    }

    // A sphere whose radius is the number in the file; "fail" in the file fails the load.
    ContextImpl::ShapeLoader SphereFromFile(const std::string& path,
                                            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        // The path and delay are captured by value, but the fixture by pointer, so the loader may
        // run only while the fixture exists.
        return [this, path, delay](Error& error) -> std::shared_ptr<Shape> {
            // Counted before anything can fail, so failed loads are included. The cache tests read
            // this number to tell whether a request was loaded or served from memory.
            ++_loads;
            // Stretches the load so that other requests arrive while it is still in flight.
            std::this_thread::sleep_for(delay);
            std::ifstream file(path);
            std::string text;
            file >> text;
            // Reading a word up to the end of the file does not fail the stream, so this branch is
            // taken for a file that is missing or holds no word, and not for one that merely lacks
            // a final newline.
            if (!file && text.empty()) {
                TARVO_SET_ERROR(error, "Unable to open file.");
                return nullptr;
            }
            if (text == "fail") {
                TARVO_SET_ERROR(error, "Failed to parse JSON stream.");
                return nullptr;
            }
            return std::make_shared<ImplicitRigidShape>(Sphere{{0, 0, 0}, std::stof(text)});
        };
    }

    // Requests the file at unit scale and without a transform. The loader is handed over in any
    // case but counts itself only when it is called, so an unchanged count means that the cache
    // answered.
    ShapeHandle Load(const std::string& path, Error& error) {
        return Impl(_context).LoadShapeWithFileCache(ContextImpl::MakeFileCacheKey(path, kUnitScale, TransformRT{}),
                                                     path, SphereFromFile(path), error);
    }

    // Gives -1 for a handle that names nothing or another kind of shape. The test files hold
    // positive radii, so this cannot be mistaken for a real one.
    float RadiusOf(const ShapeHandle& handle) {
        const auto shape =
            std::dynamic_pointer_cast<const ImplicitRigidShape>(Impl(_context).GetShapeSharedPtr(handle));
        return shape ? std::get<Sphere>(shape->GetShape()).radius : -1.0f;
    }

    // Created together with the fixture object, before SetUp runs.
    ContextPtr _context{CreateContext(2)};
    std::filesystem::path _folder;
    // Atomic because loaders run on several threads at a time.
    std::atomic<int> _loads{0};
};

TEST_F(FileCacheTest, ConcurrentRequestsLoadOnceAndShareTheShape) {
    const std::string path = WriteFile("a.json", "2.5");
    const std::string key = ContextImpl::MakeFileCacheKey(path, kUnitScale, TransformRT{});
    constexpr int kThreads = 16;
    std::vector<ShapeHandle> handles(kThreads);
    // Holds the sixteen threads until the last one has arrived, so that their requests reach the
    // cache almost together.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            Error error;
            // Each thread writes its own element of a vector that already has its full size, so no
            // lock is needed. The delay of 50 ms keeps the first load in flight while the others
            // ask.
            handles[i] = Impl(_context).LoadShapeWithFileCache(
                key, path, SphereFromFile(path, std::chrono::milliseconds(50)), error);
            EXPECT_TRUE(error.IsOK());
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(_loads.load(), 1);
    const auto shared = Impl(_context).GetShapeSharedPtr(handles[0]);
    ASSERT_NE(shared, nullptr);
    for (int i = 1; i < kThreads; ++i) {
        // Each request gets a handle of its own, although there is one shape behind them.
        EXPECT_NE(handles[i].value, handles[0].value);
        EXPECT_EQ(Impl(_context).GetShapeSharedPtr(handles[i]), shared);
    }
    // The context counts registrations and not distinct shapes: sixteen handles to one shape count
    // as 16.
    EXPECT_EQ(_context->GetNumShapes(), kThreads);

    // Another scale or transform is another entry.
    Error error;
    TransformRT moved;
    moved.translation = {1.0f, 0.0f, 0.0f};
    const ShapeHandle other = Impl(_context).LoadShapeWithFileCache(
        ContextImpl::MakeFileCacheKey(path, kUnitScale, moved), path, SphereFromFile(path), error);
    EXPECT_NE(Impl(_context).GetShapeSharedPtr(other), shared);
    EXPECT_EQ(_loads.load(), 2);
}

TEST_F(FileCacheTest, AFailedLoadReachesEveryWaiterAndIsNotKept) {
    const std::string path = WriteFile("broken.json", "fail");
    const std::string key = ContextImpl::MakeFileCacheKey(path, kUnitScale, TransformRT{});
    constexpr int kThreads = 8;
    std::vector<std::string> messages(kThreads);
    // The first request loads and holds its load until the others have had ample time to find
    // the entry in flight and wait for it.
    std::latch loading(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Signals that the load has begun and then waits to be released. The read, and with it the
    // count of loads, happens after that.
    const ContextImpl::ShapeLoader held = [&](Error& error) {
        loading.count_down();
        released.wait();
        return SphereFromFile(path)(error);
    };
    // Run by each thread with its own index, loader and error. The text is copied out before the
    // error goes away, and each thread writes its own slot.
    const auto request = [&](int i, const ContextImpl::ShapeLoader& loader) {
        Error error;
        const ShapeHandle handle = Impl(_context).LoadShapeWithFileCache(key, path, loader, error);
        EXPECT_EQ(handle.value, 0u);
        messages[i] = error.GetMessage();
    };
    std::vector<std::thread> threads;
    threads.emplace_back(request, 0, held);
    // The other threads start only after the first request is inside its loader, so it is certain
    // which request loads and which ones wait.
    loading.wait();
    for (int i = 1; i < kThreads; ++i) {
        threads.emplace_back(request, i, SphereFromFile(path));
    }
    // A failure is not kept, so a request that came after it would load the file again and raise
    // the count above 1. The pause gives the seven others time to join the load in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.set_value();
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The waiters had a loader of their own that would have counted itself. One load in total
    // shows that they took over the failure and did not try again.
    EXPECT_EQ(_loads.load(), 1);
    for (const std::string& message : messages) {
        EXPECT_EQ(message, "Failed to parse JSON stream.");
    }
    // Once the file is mended the next request loads it.
    WriteFile("broken.json", "1.5");
    Error error;
    const ShapeHandle mended = Load(path, error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_EQ(RadiusOf(mended), 1.5f);
    EXPECT_EQ(_loads.load(), 2);
    // The eight failed requests registered nothing, so the mended shape is the only one.
    EXPECT_EQ(_context->GetNumShapes(), 1);
}

TEST_F(FileCacheTest, AFileChangedOnDiskIsLoadedAgain) {
    const std::string path = WriteFile("changing.json", "1");
    Error error;
    const ShapeHandle first = Load(path, error);
    const ShapeHandle again = Load(path, error);
    EXPECT_EQ(Impl(_context).GetShapeSharedPtr(again), Impl(_context).GetShapeSharedPtr(first));
    EXPECT_EQ(_loads.load(), 1);

    // The new text is as long as the old one, a single byte, so the size of the file alone would
    // not reveal the change.
    WriteFile("changing.json", "2");
    const ShapeHandle replaced = Load(path, error);
    EXPECT_EQ(RadiusOf(replaced), 2.0f);
    // Rewritten in place, with another size.
    std::ofstream(path, std::ios::trunc) << "30";
    // The path still leads to the same file, and two writes in quick succession may carry the same
    // timestamp, but the length has gone from one byte to two.
    const ShapeHandle rewritten = Load(path, error);
    EXPECT_EQ(RadiusOf(rewritten), 30.0f);
    EXPECT_EQ(_loads.load(), 3);
    // Handles issued before keep their shapes.
    EXPECT_EQ(RadiusOf(first), 1.0f);
    EXPECT_TRUE(error.IsOK());
}

TEST_F(FileCacheTest, ALoaderThatThrowsStillWakesItsWaiters) {
    const std::string path = WriteFile("throws.json", "1");
    const std::string key = ContextImpl::MakeFileCacheKey(path, kUnitScale, TransformRT{});
    std::latch loaderStarted(1);
    std::thread loader([&] {
        Error error;
        // The exception reaches the caller whose request ran the loader, while those who wait for
        // it get an ordinary error.
        EXPECT_THROW(Impl(_context).LoadShapeWithFileCache(
                         key, path,
                         [&](Error&) -> std::shared_ptr<Shape> {
                             loaderStarted.count_down();
                             // Keeps the load in flight after the signal, so that the request
                             // below finds it there and waits.
                             std::this_thread::sleep_for(std::chrono::milliseconds(300));
                             throw std::runtime_error("out of memory");
                         },
                         error),
                     std::runtime_error);
    });
    loaderStarted.wait();
    Error error;
    // The loader passed here would succeed with radius 1. An error instead of a sphere therefore
    // proves that this request waited for the other one's load.
    const ShapeHandle waited = Impl(_context).LoadShapeWithFileCache(key, path, SphereFromFile(path), error);
    loader.join();
    EXPECT_STREQ(error.GetMessage(), "Failed to load shape.");
    EXPECT_EQ(waited.value, 0u);
    // Nothing of the failure is kept.
    Error later;
    // The file was fine throughout, so a new request loads it normally.
    EXPECT_EQ(RadiusOf(Load(path, later)), 1.0f);
}

TEST_F(FileCacheTest, RequestsFromWorkersWaitWithoutTyingThemUp) {
    const std::string path = WriteFile("workers.json", "4");
    const std::string key = ContextImpl::MakeFileCacheKey(path, kUnitScale, TransformRT{});
    TaskScheduler& scheduler = *Impl(_context).GetTaskScheduler();
    // Eight tasks ask for the same file on a context with two workers. If a waiting request simply
    // blocked its worker, the parallel loop inside the load could be left without any worker to
    // help it.
    TaskSemaphore done(0);
    constexpr int kTasks = 8;
    std::vector<ShapeHandle> handles(kTasks);
    // The load itself needs the workers: a parallel loop inside the loader.
    const ContextImpl::ShapeLoader parallelLoader = [&](Error& error) -> std::shared_ptr<Shape> {
        std::atomic<int> sum{0};
        // However the range is split, the lengths of the pieces add up to 4096, so a lost or
        // repeated piece shows in the sum.
        ParallelForRange("load", 0, 4096, 16, 64, [&](int begin, int end) { sum += end - begin; });
        if (sum.load() != 4096) {
            TARVO_SET_ERROR(error, "lost work");
        }
        return SphereFromFile(path, std::chrono::milliseconds(20))(error);
    };
    for (int i = 0; i < kTasks; ++i) {
        // The index is captured by value because the loop moves on. The rest is captured by
        // reference, which holds because the test waits for the tasks before it leaves.
        scheduler.AddTask(done, "load", [&, i] {
            Error error;
            handles[i] = Impl(_context).LoadShapeWithFileCache(key, path, parallelLoader, error);
            EXPECT_TRUE(error.IsOK()) << error.ToString();
        });
    }
    done.Wait();
    EXPECT_EQ(_loads.load(), 1);
    for (const ShapeHandle& handle : handles) {
        EXPECT_EQ(RadiusOf(handle), 4.0f);
    }
}

TEST_F(FileCacheTest, ClearingRemovesEveryVariantOfOneFileOnly) {
    // One name is the beginning of the other, so clearing by a careless prefix match on the path
    // would take the second file out as well.
    const std::string a = WriteFile("a", "1");
    const std::string ab = WriteFile("ab", "2");
    Error error;
    TransformRT moved;
    moved.translation = {0.0f, 1.0f, 0.0f};
    const auto loadMoved = [&](const std::string& path) {
        return Impl(_context).LoadShapeWithFileCache(ContextImpl::MakeFileCacheKey(path, kUnitScale, moved), path,
                                                     SphereFromFile(path), error);
    };
    // Two variants of the first file and one of the second make three loads. Holding the handles
    // keeps these shapes alive, so a later load is due to the clearing and not to a dropped shape.
    ShapeHandle keep[] = {Load(a, error), loadMoved(a), Load(ab, error)};
    EXPECT_EQ(_loads.load(), 3);
    _context->ClearFileFromCache(a);
    Load(a, error);
    loadMoved(a);
    Load(ab, error);
    // Both variants of the cleared file were read again, 3 + 2 = 5, and the other file came from
    // the cache.
    EXPECT_EQ(_loads.load(), 5);

    // Switching the cache on again keeps it; switching it off empties it.
    _context->EnableFileCache(true);
    Load(ab, error);
    EXPECT_EQ(_loads.load(), 5);
    _context->EnableFileCache(false);
    EXPECT_FALSE(_context->IsFileCacheEnabled());
    _context->EnableFileCache(true);
    Load(ab, error);
    EXPECT_EQ(_loads.load(), 6);
    // Empties the cache without switching it off, so the next request loads once more, the seventh
    // time.
    _context->ClearFileCache();
    Load(ab, error);
    EXPECT_EQ(_loads.load(), 7);
    EXPECT_TRUE(error.IsOK());
}

TEST_F(FileCacheTest, KeysNameThePathScaleRotationAndTranslation) {
    const std::string key = ContextImpl::MakeFileCacheKey("dir/model.h5", {1.0f, 2.0f, 3.0f}, TransformRT{});
    // Searching backwards from position 0 tests whether the key starts with the given text. The
    // zero character ends the path part, and since no path can contain one, the entries of a file
    // named a can be told from those of a file named ab.
    EXPECT_EQ(key.rfind(ContextImpl::CanonicalCachePath("dir/model.h5") + '\0', 0), 0u);
    EXPECT_NE(key, ContextImpl::MakeFileCacheKey("dir/model.h5", {1.0f, 2.0f, 4.0f}, TransformRT{}));
    // Equal input must give an equal key, or no request would ever find its entry.
    EXPECT_EQ(key, ContextImpl::MakeFileCacheKey("dir/model.h5", {1.0f, 2.0f, 3.0f}, TransformRT{}));
}

// ---- loading model files

class ModelFileTest : public FileCacheTest {
protected:
    // The unit cube as five tetrahedra.
    static ModelData CubeModel() {
        ModelData model;
        model.mesh = testing::CubeTets();
        return model;
    }

    // Returns the path even if saving failed. The failure is recorded without leaving the
    // function, because gtest's fatal checks work only in functions that return nothing.
    std::string SaveModel(const std::string& name, FileFormat format) {
        const std::string path = (_folder / name).string();
        Error error;
        model::SaveToFile(CubeModel(), path, format, error);
        EXPECT_TRUE(error.IsOK()) << error.ToString();
        return path;
    }

    // Adds an experimental sample-mesh table "s" to an HDF5 model file.
    static void AddSampleMesh(const std::string& path) {
        // The HDF5 library is not safe to call from several threads unless it was built for that,
        // so the lock is taken before the first call and held until the file is closed.
        hdf5::ScopedLock lock;
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        // A failure here leaves this helper only. The calling test goes on and fails later, where
        // it looks for the table.
        ASSERT_GE(file, 0);
        const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
        // Lets the first write create the groups sample_meshes and s on the way to its dataset.
        H5Pset_create_intermediate_group(lcpl, 1);
        // Writes a dataset of one element. The type in the file has a fixed size and byte order
        // and the one in memory is the machine's own, with HDF5 converting between them.
        const auto write = [&](const char* name, hid_t fileType, hid_t memType, const void* data) {
            const hsize_t dims[1] = {1};
            const hid_t space = H5Screate_simple(1, dims, nullptr);
            const hid_t dataset = H5Dcreate2(file, name, fileType, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
            H5Dwrite(dataset, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
            // HDF5 keeps a file open as long as an object in it is open, so each dataset is closed
            // before the file, which is about to be read by the loader.
            H5Dclose(dataset);
            H5Sclose(space);
        };
        const int32_t element = 0;
        const float weight = 1.0f;
        write("sample_meshes/s/volume_elements", H5T_STD_I32LE, H5T_NATIVE_INT32, &element);
        write("sample_meshes/s/volume_element_weights", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, &weight);
        write("sample_meshes/s/boundary_elements", H5T_STD_I32LE, H5T_NATIVE_INT32, &element);
        write("sample_meshes/s/boundary_element_weights", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, &weight);
        H5Pclose(lcpl);
        H5Fclose(file);
    }

    // Gives null for an unknown handle or another kind of shape, which the tests use as a check in
    // itself.
    std::shared_ptr<const TetrahedralMeshShape> TetShape(const ShapeHandle& handle) {
        return std::dynamic_pointer_cast<const TetrahedralMeshShape>(Impl(_context).GetShapeSharedPtr(handle));
    }
};

TEST_F(ModelFileTest, ModelFilesAreBakedAndSharedThroughTheCache) {
    const std::string path = SaveModel("cube.json", FileFormat::Json);
    Error error;
    const NdArray<float, 3> doubled{2.0f, 2.0f, 2.0f};
    const ShapeHandle first = _context->LoadShapeFromFile(path, doubled, TransformRT{}, error);
    const ShapeHandle second = _context->LoadShapeFromFile(path, doubled, TransformRT{}, error);
    const ShapeHandle unscaled = _context->LoadShapeFromFile(path, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    // Stops the test here if there is no shape, since the volume checks below dereference it.
    ASSERT_NE(TetShape(first), nullptr);
    EXPECT_NE(first.value, second.value);
    EXPECT_EQ(TetShape(first), TetShape(second));
    EXPECT_NE(TetShape(first), TetShape(unscaled));
    // Doubling the unit cube along three axes multiplies its volume by 2 * 2 * 2 = 8.
    EXPECT_NEAR(*TetShape(first)->GetVolume(), 8.0f, 1e-4f);
    EXPECT_NEAR(*TetShape(unscaled)->GetVolume(), 1.0f, 1e-5f);

    // Cleared from the cache, the file is read again; the earlier shape stays with its handles.
    _context->ClearFileFromCache(path);
    const ShapeHandle reread = _context->LoadShapeFromFile(path, doubled, TransformRT{}, error);
    EXPECT_NE(TetShape(reread), TetShape(first));
    EXPECT_NE(TetShape(first), nullptr);

    // Without the cache every load reads the file.
    _context->EnableFileCache(false);
    const ShapeHandle uncached = _context->LoadShapeFromFile(path, doubled, TransformRT{}, error);
    // The handle from the previous load is still held, so a different shape shows that the file
    // was read anew and not that the old shape had gone.
    EXPECT_NE(TetShape(uncached), TetShape(reread));
    EXPECT_TRUE(error.IsOK());
    // A handle dropped at once releases its shape.
    const int32_t count = _context->GetNumShapes();
    _context->LoadShapeFromFile(path, error);
    EXPECT_EQ(_context->GetNumShapes(), count);
}

TEST_F(ModelFileTest, AMissingFileFailsUntilItExists) {
    const std::string path = (_folder / "later.json").string();
    // The second attempt meets whatever the first one left behind. Neither failure may be
    // remembered, or the load after the file has been written would fail too.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Error error;
        EXPECT_EQ(_context->LoadShapeFromFile(path, error).value, 0u);
        EXPECT_FALSE(error.IsOK());
    }
    SaveModel("later.json", FileFormat::Json);
    Error error;
    EXPECT_NE(TetShape(_context->LoadShapeFromFile(path, error)), nullptr);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
}

// A mesh text takes several times its size once read: a file above the limit is refused by its
// size alone, with the peak memory of the process hardly moved.
TEST_F(ModelFileTest, AShapeFileAbove64MiBIsRefusedBeforeItIsRead) {
    const std::string path = (_folder / "huge.obj").string();
    {
        std::ofstream out(path, std::ios::binary);
        const std::string vertices = [] {
            std::string block;
            // Each line has 17 bytes, so the block is 4096 * 17 = 69632 bytes. Writing in blocks
            // keeps the creation of the file quick.
            for (int i = 0; i < 4096; ++i) {
                block += "v 0.5 0.25 0.125\n";
            }
            return block;
        }();
        // Stops at the first block that passes 65 MiB, which puts the file a little over 1 MiB
        // above the limit. The stream closes at the end of the scope, before anything loads the
        // file.
        while (out.tellp() <= std::streamoff(65) << 20) {
            out << vertices;
        }
        // One face over the first three vertices makes the text a proper mesh, so its size is the
        // reason for the refusal.
        out << "f 1 2 3\n";
    }
    // ru_maxrss is the highest memory use so far, in kilobytes on Linux, and never falls, so the
    // difference is what the load added to the peak. The bound of 100 * 1024 kB is 100 MiB. The
    // child prints its figures to stderr, and the empty pattern accepts whatever it prints.
    EXPECT_EXIT(
        {
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            const long peakBefore = usage.ru_maxrss;
            // The child has none of the parent's workers: a context of its own, without any.
            ContextPtr alone(CreateContext(0));
            Error error;
            const ShapeHandle handle = alone->LoadShapeFromFile(path, error);
            ::getrusage(RUSAGE_SELF, &usage);
            const long grownKb = usage.ru_maxrss - peakBefore;
            std::fprintf(stderr, "%s; peak grew by %ld kB\n", error.GetMessage(), grownKb);
            const bool refused =
                handle.value == 0 && std::string(error.GetMessage()) == "Shape file is larger than 64 MiB.";
            // The child (a run of this test of its own) leaves without its TearDown.
            std::filesystem::remove_all(_folder);
            std::_Exit(refused && grownKb < 100 * 1024 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Loads the same file once more in this process, with the cache on. The messages of the child
    // are not visible here, so the log entry has to come from this load.
    Error error;
    EXPECT_EQ(_context->LoadShapeFromFile(path, error).value, 0u);
    bool logged = false;
    for (const std::string& line : Texts(LogChannel::Error)) {
        // The log names the file in quotes and says how much it holds, while the error returned to
        // the caller gives the limit alone.
        logged = logged || line.find("huge.obj\" holds") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// Only a regular file is read: a FIFO would wait for a writer for ever and a device has no end.
// Each is refused at once, in a child with an alarm so that a wait fails rather than hangs.
TEST_F(ModelFileTest, AShapePathThatIsNoRegularFileIsRefusedAtOnce) {
    // A pipe is made under each of two extensions, because the refusal must not depend on the
    // format that the name suggests.
    const std::string fifoObj = (_folder / "pipe.obj").string();
    const std::string fifoH5 = (_folder / "pipe.h5").string();
    ASSERT_EQ(::mkfifo(fifoObj.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(fifoH5.c_str(), 0600), 0);
    std::filesystem::create_directory(_folder / "folder.obj");
    // The device never reports an end, and the folder carries the name of a mesh file, so neither
    // the name nor a successful open may decide.
    const std::string paths[] = {fifoObj, fifoH5, "/dev/zero", (_folder / "folder.obj").string()};
    // Both settings are tried because a cached request takes its own way to the file, and that way
    // must not wait on a pipe either.
    for (const bool cached : {false, true}) {
        for (const std::string& path : paths) {
            SCOPED_TRACE(path + (cached ? " (file cache)" : ""));
            // Should the load hang, the alarm ends the child by a signal after 60 seconds. That is
            // not an exit with code 0, so the expectation fails and the run goes on.
            EXPECT_EXIT(
                {
                    ::alarm(60);
                    ContextPtr alone(CreateContext(0));
                    alone->EnableFileCache(cached);
                    Error error;
                    const ShapeHandle handle = alone->LoadShapeFromFile(path, error);
                    std::fprintf(stderr, "%s\n", error.GetMessage());
                    const bool refused =
                        handle.value == 0 && std::string(error.GetMessage()) == "Shape file is not a regular file.";
                    std::_Exit(refused ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        }
    }
}

TEST_F(ModelFileTest, ExperimentalTablesOfHdf5ModelsReachTheShape) {
    const std::string path = SaveModel("cube.h5", FileFormat::Hdf5);
    // Added before the first load, so that the cache does not yet hold a version of the file
    // without the table.
    AddSampleMesh(path);
    Error error;
    // The handle is a temporary and its registration ends with this statement, but the shared
    // pointer keeps the shape itself alive for the checks below.
    const auto fromFile = TetShape(_context->LoadShapeFromFile(path, error));
    ASSERT_NE(fromFile, nullptr) << error.ToString();
    EXPECT_EQ(fromFile->GetExperimentalData().sampleMeshes.count("s"), 1u);

    // The same file is now read into memory and loaded from there, where the tables have to be
    // found without a path to open.
    const DynamicArray<char> bytes = ReadFileBytes(path, error);
    const ShapeHandle handle =
        _context->LoadShapeFromBytes(Span<const char>(bytes.data(), bytes.size()), MeshFileType::Model, error);
    const auto fromBytes = TetShape(handle);
    ASSERT_NE(fromBytes, nullptr) << error.ToString();
    EXPECT_EQ(fromBytes->GetExperimentalData().sampleMeshes.count("s"), 1u);
    // Bytes carry no path to look up, so they give a new shape although the cache is on and holds
    // one with the same content.
    EXPECT_NE(fromBytes, fromFile);

    // Exported again, the model carries no experimental tables.
    EXPECT_FALSE(fromFile->GetModelData(error).experimentalDataDetected);
}

} // namespace
} // namespace tarvo
