#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_processes.h"
#include "helper_fixture.h"
#include "mesh_cli_client_internal.h"
#include "mesh_cli_messages.h"
#include "tarvo_mesh/mesh_cli_client.h"
#include "utils/scoped_thread.h"

namespace tarvo::mesh {
namespace {

namespace fs = std::filesystem;
using cli::GeometryOp;
using testing::ChildProcesses;

constexpr const char* kNotFound =
    "ordwin_mesh_cli helper not found, so this mesh operation cannot run. Install the ordwin-mesh-cli distribution, "
    "place the helper next to this executable, or point ORDWIN_MESH_CLI_PATH at it.";
constexpr const char* kMalformed = "ordwin_mesh_cli returned a malformed or empty response.";
constexpr const char* kTimedOut = "ordwin_mesh_cli did not finish within the time limit and was killed.";
constexpr const char* kKilled = "ordwin_mesh_cli was terminated by signal 9.";

std::vector<char> MeshPayload(const cli::MeshData& mesh) {
    cli::PayloadWriter writer;
    writer.WriteMeshData(mesh);
    return std::vector<char>(writer.Data(), writer.Data() + writer.Size());
}

std::vector<char> TrianglePayload() {
    return MeshPayload({3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}});
}

// The helper the build puts beside the test program.
std::string HelperBesideTests() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "ordwin_mesh_cli").string();
}

class MeshCliClientTest : public testing::HelperEnvironment {
protected:
    void TearDown() override {
        SetMeshCliTimeoutSeconds(600);
        testing::HelperEnvironment::TearDown();
        // Every request reaps its helper and takes it off the in-flight list.
        EXPECT_EQ(CountInFlightMeshCli(), 0u);
    }

    // An executable shell script in the test's folder.
    std::string Script(const std::string& name, const std::string& body) {
        const fs::path path = _folder / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path.string();
    }
};

// One request per case, against the stand-in helper (or a folder, file or script in its place),
// with the message it must end with ("" for success) and how soon.
TEST_F(MeshCliClientTest, EachWayAHelperCanFailEndsWithItsMessage) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string extraArgument;
        std::vector<char> payload;
        double limitSeconds;
        std::string message;
        double withinSeconds;
        GeometryOp op = GeometryOp::CleanupMesh;
    };
    const std::vector<char> small = TrianglePayload();
    cli::PayloadWriter remeshing;
    SurfaceRemeshingParams sizeless;
    sizeless.method = SurfaceRemeshingMethod::Isotropic;
    sizeless.edgeSize = 0.0;
    remeshing.WriteSurfaceRemeshingParams(sizeless);
    remeshing.WriteMeshData({3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}});
    const std::vector<char> remesh(remeshing.Data(), remeshing.Data() + remeshing.Size());
    const std::vector<char> eightMiB(size_t(8) << 20, 'x');
    const std::vector<char> sixteenMiB(size_t(16) << 20, 'x');
    const std::string notExecutable = (_folder / "not_executable").string();
    std::ofstream(notExecutable) << "data\n";
    const std::string closesOutput = Script("closes_output", "exec >&-\nexec sleep 30");
    const auto variable = [](std::string value) { return [value] { setenv("ORDWIN_MESH_CLI_PATH", value.c_str(), 1); }; };
    const Case cases[] = {
        {"the helper beside the program", {}, "", small, 600, "", 10},
        {"an empty variable is ignored", variable(""), "", small, 600, "", 10},
        {"the variable names the helper", variable(HelperBesideTests()), "", small, 600, "", 10},
        {"the variable names a folder", variable(_folder.string()), "", small, 600, kNotFound, 10},
        {"the variable names a missing file", variable((_folder / "missing").string()), "", small, 600, kNotFound, 10},
        {"the variable names a file that does not run", variable(notExecutable), "", small, 600,
         "Failed to spawn ordwin_mesh_cli.", 10},
        {"crash", {}, "--fault=crash", small, 600, "ordwin_mesh_cli was terminated by signal 11.", 10},
        {"fail-exit2", {}, "--fault=fail-exit2", small, 600, "ordwin_mesh_cli exited with status 2.", 10},
        {"fail-exit2 from the environment", [] { setenv("ORDWIN_MESH_CLI_FAULT", "fail-exit2", 1); }, "", small, 600,
         "ordwin_mesh_cli exited with status 2.", 10},
        {"exit0-no-read, small request", {}, "--fault=exit0-no-read", small, 600, kMalformed, 10},
        {"exit0-no-read, 8 MiB request",
         {},
         "--fault=exit0-no-read",
         eightMiB,
         600,
         "Failed to write the request to ordwin_mesh_cli.",
         10},
        {"empty-failure",
         {},
         "--fault=empty-failure",
         small,
         600,
         "ordwin_mesh_cli reported an error processing the request.",
         10},
        {"a failure text of the helper",
         {},
         "",
         remesh,
         600,
         "RemeshSurface needs a positive edge size.",
         10,
         GeometryOp::RemeshSurface},
        {"a request the helper cannot read", {}, "", eightMiB, 600, "Malformed request.", 10},
        {"garbage", {}, "--fault=garbage", small, 600, kMalformed, 1},
        {"oversized", {}, "--fault=oversized", small, 600, kMalformed, 1},
        {"truncated", {}, "--fault=truncated", small, 600, kMalformed, 1},
        {"trailing-byte", {}, "--fault=trailing-byte", small, 600, kMalformed, 1},
        {"hang past the limit", {}, "--fault=hang", small, 1, kTimedOut, 3},
        {"no-read, 16 MiB request past the limit", {}, "--fault=no-read", sixteenMiB, 1, kTimedOut, 3},
        {"output closed, no exit, past the limit", variable(closesOutput), "", small, 1, kTimedOut, 3},
        // Once the helper has exited, output held open by a process it left behind is not waited for.
        {"a proper answer, then exit leaving a child that holds the output",
         {},
         "--fault=background-child",
         small,
         20,
         "",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare) {
            c.prepare();
        }
        SetMeshCliTimeoutSeconds(c.limitSeconds);
        tarvo::Error error;
        const auto start = std::chrono::steady_clock::now();
        const std::vector<char> response = InvokeMeshCli(c.extraArgument, c.op, c.payload, error);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(std::string(error.GetMessage()), c.message);
        EXPECT_LT(seconds, c.withinSeconds);
        if (c.message.empty()) {
            cli::PayloadReader reader(response.data(), response.size());
            cli::MeshData mesh;
            EXPECT_TRUE(reader.ReadMeshData(mesh) && reader.AtEnd());
            EXPECT_EQ(mesh.connectivity.size(), 3u);
        } else {
            EXPECT_TRUE(response.empty());
        }
        EXPECT_TRUE(ChildProcesses().empty());
        unsetenv("ORDWIN_MESH_CLI_PATH");
        unsetenv("ORDWIN_MESH_CLI_FAULT");
    }
}

TEST_F(MeshCliClientTest, ManyMegabytesOfResponseArriveWhole) {
    tarvo::Error error;
    const std::vector<char> response = InvokeMeshCli("--fault=big-response", GeometryOp::CleanupMesh, TrianglePayload(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(response.size(), size_t(8) << 20);
    size_t misplaced = 0;
    for (size_t i = 0; i < response.size(); ++i) {
        misplaced += response[i] != static_cast<char>(i % 251);
    }
    EXPECT_EQ(misplaced, 0u);
}

TEST_F(MeshCliClientTest, AnErrorAlreadySetStartsNoProcessAndKeepsItsMessage) {
    const fs::path marker = _folder / "ran";
    setenv("ORDWIN_MESH_CLI_PATH", Script("marks", "cat >/dev/null\ntouch '" + marker.string() + "'").c_str(), 1);
    tarvo::Error error;
    TARVO_SET_ERROR(error, "earlier failure");
    EXPECT_TRUE(InvokeMeshCli(GeometryOp::CleanupMesh, TrianglePayload(), error).empty());
    EXPECT_STREQ(error.GetMessage(), "earlier failure");
    EXPECT_FALSE(fs::exists(marker));

    // The same helper runs for a clean error (and answers nothing). It reads its whole input first:
    // a helper gone before the request is written is a different failure.
    tarvo::Error clean;
    EXPECT_TRUE(InvokeMeshCli(GeometryOp::CleanupMesh, TrianglePayload(), clean).empty());
    EXPECT_STREQ(clean.GetMessage(), kMalformed);
    EXPECT_TRUE(fs::exists(marker));
}

// The lookup on a made-up executable folder: beside it (A), then two levels up in the helper's
// packaged folder (B); the variable, when set and not empty, decides alone.
TEST_F(MeshCliClientTest, LookupTakesTheVariableThenBesideTheExecutableThenThePackagedFolder) {
    const fs::path root = fs::canonical(_folder);
    const fs::path bin = root / "a" / "b" / "bin";
    fs::create_directories(bin);
    fs::create_directory_symlink(root / "a" / "b", root / "link");
    const std::string executable = (root / "link" / "bin" / "studio").string();
    const fs::path besideA = root / "link" / "bin" / "ordwin_mesh_cli";
    const fs::path packagedB = root / "a" / "ordwin_mesh_cli" / "_native" / "ordwin_mesh_cli";
    const fs::path file = root / "helper";
    std::ofstream(file) << "x";
    fs::create_symlink(file, root / "helper_link");

    EXPECT_EQ(FindMeshCliPathFor(nullptr, executable), "");
    EXPECT_EQ(FindMeshCliPathFor(nullptr, ""), "");
    fs::create_directories(packagedB.parent_path());
    std::ofstream(packagedB) << "x";
    EXPECT_EQ(FindMeshCliPathFor(nullptr, executable), packagedB.string()); // canonicalised
    fs::create_directory(besideA);                                           // a folder counts
    EXPECT_EQ(FindMeshCliPathFor(nullptr, executable), besideA.string());   // as joined, through the link
    fs::remove(besideA);
    std::ofstream(besideA) << "x";
    EXPECT_EQ(FindMeshCliPathFor(nullptr, executable), besideA.string());

    EXPECT_EQ(FindMeshCliPathFor("", executable), besideA.string());
    EXPECT_EQ(FindMeshCliPathFor((root / "helper_link").c_str(), executable), file.string());
    EXPECT_EQ(FindMeshCliPathFor((root / "a").c_str(), executable), "");
    EXPECT_EQ(FindMeshCliPathFor((root / "missing").c_str(), executable), "");

    // The exported lookup is the same one, on this program.
    EXPECT_EQ(ResolveMeshCliPath(), HelperBesideTests());
}

TEST_F(MeshCliClientTest, CleanupMeshRepairsATriangleSoupForReal) {
    // A unit cube as 12 separate triangles (36 vertices), every other one turned inside out.
    const std::array<std::array<double, 3>, 8> corners = {
        {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}};
    const int quads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3}};
    cli::MeshData soup;
    for (const auto& quad : quads) {
        for (const auto& triangle : {std::array<int, 3>{quad[0], quad[1], quad[2]}, {quad[0], quad[2], quad[3]}}) {
            const bool flip = soup.connectivity.size() % 6 == 3;
            for (int k = 0; k < 3; ++k) {
                const auto& corner = corners[static_cast<size_t>(triangle[static_cast<size_t>(flip ? 2 - k : k)])];
                soup.connectivity.push_back(static_cast<int32_t>(soup.coordinates.size() / 3));
                soup.coordinates.insert(soup.coordinates.end(), corner.begin(), corner.end());
            }
        }
    }
    ASSERT_EQ(soup.coordinates.size(), 36u * 3);

    tarvo::Error error;
    const std::vector<char> response = InvokeMeshCli(GeometryOp::CleanupMesh, MeshPayload(soup), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    cli::PayloadReader reader(response.data(), response.size());
    cli::MeshData cleaned;
    ASSERT_TRUE(reader.ReadMeshData(cleaned) && reader.AtEnd());
    EXPECT_EQ(cleaned.nodesPerElement, 3);
    EXPECT_EQ(cleaned.coordinates.size(), 8u * 3);
    ASSERT_EQ(cleaned.connectivity.size(), 12u * 3);
    // Watertight and consistently oriented: every directed edge once, its reverse once; outwards,
    // so the signed volume is +1.
    std::set<std::pair<int32_t, int32_t>> directed;
    double volume = 0.0;
    for (size_t t = 0; t < cleaned.connectivity.size(); t += 3) {
        const int32_t* v = &cleaned.connectivity[t];
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(directed.insert({v[k], v[(k + 1) % 3]}).second);
        }
        const double* a = &cleaned.coordinates[static_cast<size_t>(v[0]) * 3];
        const double* b = &cleaned.coordinates[static_cast<size_t>(v[1]) * 3];
        const double* c = &cleaned.coordinates[static_cast<size_t>(v[2]) * 3];
        volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                   a[2] * (b[0] * c[1] - b[1] * c[0])) /
                  6.0;
    }
    for (const auto& [from, to] : directed) {
        EXPECT_TRUE(directed.count({to, from})) << from << " -> " << to;
    }
    EXPECT_NEAR(volume, 1.0, 1e-12);

    // Indices past the vertices make the request unreadable to the helper.
    tarvo::Error refused;
    InvokeMeshCli(GeometryOp::CleanupMesh, MeshPayload({3, {0, 0, 0}, {0, 0, 1}}), refused);
    EXPECT_STREQ(refused.GetMessage(), "Malformed request.");
}

// Messages built at run time belong to the process, not to the thread that made them, and a later
// failure on the same thread leaves an earlier error's text as it was.
TEST_F(MeshCliClientTest, MessagesOutliveTheirThreadAndLaterFailuresOnIt) {
    const auto withParams = [](auto writeParams) {
        cli::PayloadWriter writer;
        writer.WriteMeshData({3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}});
        writeParams(writer);
        return std::vector<char>(writer.Data(), writer.Data() + writer.Size());
    };
    const std::vector<char> close = withParams([](cli::PayloadWriter& w) {
        MeshClosureParams methodZero;
        methodZero.method = static_cast<MeshClosureMethod>(0);
        w.WriteMeshClosureParams(methodZero);
    });
    const std::vector<char> decimate = withParams([](cli::PayloadWriter& w) { w.WriteMeshDecimateParams({-1.0}); });
    tarvo::Error exited;
    tarvo::Error crashed;
    tarvo::Error closeText;
    tarvo::Error decimateText;
    std::thread([&] {
        InvokeMeshCli("--fault=fail-exit2", GeometryOp::CleanupMesh, TrianglePayload(), exited);
        InvokeMeshCli("--fault=crash", GeometryOp::CleanupMesh, TrianglePayload(), crashed);
        InvokeMeshCli(GeometryOp::CloseMesh, close, closeText);
        InvokeMeshCli(GeometryOp::DecimateMesh, decimate, decimateText);
    }).join();
    EXPECT_STREQ(exited.GetMessage(), "ordwin_mesh_cli exited with status 2.");
    EXPECT_STREQ(crashed.GetMessage(), "ordwin_mesh_cli was terminated by signal 11.");
    EXPECT_STREQ(closeText.GetMessage(), "CloseMesh method 0 is not supported by this helper.");
    EXPECT_STREQ(decimateText.GetMessage(), "DecimateMesh needs a collapse distance that is 0 or positive.");
}

TEST(MeshCliMessages, HelperTextsAreInternedCutAndBounded) {
    using messages::HelperText;
    const std::string text = "A helper's own words.";
    EXPECT_EQ(HelperText(text), HelperText(std::string(text)));
    EXPECT_STREQ(HelperText(std::string("cut\0here", 8)), "cut");
    EXPECT_STREQ(HelperText(""), "ordwin_mesh_cli reported an error processing the request.");
    // 1023 ASCII bytes and a two-byte character: the character does not fit and is left out whole.
    const std::string longText = std::string(1023, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(std::string(HelperText(longText)), std::string(1023, 'a'));
    EXPECT_EQ(std::string(HelperText(std::string(2000, 'b'))), std::string(1024, 'b'));
    EXPECT_STREQ(messages::SignalMessage(9), kKilled);
    EXPECT_STREQ(messages::ExitStatusMessage(255), "ordwin_mesh_cli exited with status 255.");

    // Past 4096 distinct texts a new one gives the generic text (in a child process, so that the
    // full table stays out of the other tests).
    EXPECT_EXIT(
        {
            const char* generic = messages::kHelperReportedError;
            int i = 0;
            while (HelperText("text " + std::to_string(i)) != generic && i < 10000) {
                ++i;
            }
            const bool full = messages::CountHelperTexts() == 4096;
            const bool earlierStillThere = std::string(HelperText(text)) == text;
            std::exit(full && earlierStillThere && HelperText("one more") == generic ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MeshCliClientTest, CancelKillsEveryHelperInFlightAndLaterRequestsRun) {
    // The time limit ends the hanging helpers only if the cancel does not: then each call fails
    // with the limit's text instead of the kill's, and the test fails instead of hanging.
    SetMeshCliTimeoutSeconds(60);
    constexpr int kThreads = 8;
    std::vector<tarvo::Error> errors(kThreads);
    std::vector<std::vector<char>> responses(kThreads);
    std::atomic<int> finished{0};
    // Each thread's stop is the cancel itself: the first join cancels every helper in flight.
    std::vector<tarvo::testing::ScopedThread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(
            [&, i] {
                responses[i] = InvokeMeshCli("--fault=hang", GeometryOp::CleanupMesh, TrianglePayload(), errors[i]);
                ++finished;
            },
            CancelInFlightMeshCli);
    }
    ASSERT_TRUE(testing::WaitForChildren(kThreads));
    for (tarvo::testing::ScopedThread& thread : threads) {
        thread.Join();
    }
    EXPECT_EQ(finished.load(), kThreads);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_STREQ(errors[i].GetMessage(), kKilled);
        EXPECT_TRUE(responses[i].empty());
    }
    tarvo::Error later;
    EXPECT_FALSE(InvokeMeshCli(GeometryOp::CleanupMesh, TrianglePayload(), later).empty());
    EXPECT_TRUE(later.IsOK()) << later.GetMessage();
}

// A caller killed while its helper works leaves no helper behind: the helper dies with it instead of
// computing on for nobody.
TEST_F(MeshCliClientTest, AHelperDiesWithACallerThatIsKilled) {
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        tarvo::Error error;
        InvokeMeshCli("--fault=hang", GeometryOp::CleanupMesh, TrianglePayload(), error);
        _exit(0);
    }
    // The helper is at work (waiting for or past its request) once it runs as the helper program and
    // sleeps.
    pid_t helper = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (helper == 0 && std::chrono::steady_clock::now() < end) {
        for (const testing::ChildProcess& child : ChildProcesses(caller)) {
            if (child.name == "ordwin_mesh_cli" && child.state == 'S') {
                helper = child.pid;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(caller, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    ASSERT_NE(helper, 0) << "the helper never started";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (testing::ProcessRuns(helper) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool runs = testing::ProcessRuns(helper);
    if (runs) {
        kill(helper, SIGKILL);
    }
    EXPECT_FALSE(runs) << "the helper outlived its caller by 2 s";
}

// Cancels at random moments against threads that keep starting requests: each request either
// answers or is killed, never anything else, and no helper is left unreaped.
TEST_F(MeshCliClientTest, CancelsRacingSpawnsLeaveNoHelperBehind) {
    constexpr int kWorkers = 4;
    constexpr int kCancels = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> killed{0};
    std::atomic<int> otherFailures{0};
    const std::vector<char> payload = TrianglePayload();
    const auto request = [&] {
        tarvo::Error error;
        InvokeMeshCli("--fault=slow=2", GeometryOp::CleanupMesh, payload, error);
        if (error.IsOK()) {
            ++answered;
        } else if (std::string(error.GetMessage()) == kKilled) {
            ++killed;
        } else {
            ++otherFailures;
        }
        return error.IsOK();
    };
    std::vector<std::thread> workers;
    std::vector<int> lastAnswered(kWorkers, 0);
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&, i] {
            while (!stop) {
                request();
            }
            // After the last cancel every request runs to its answer.
            lastAnswered[static_cast<size_t>(i)] = request();
        });
    }
    std::mt19937 random(12345);
    for (int i = 0; i < kCancels; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        CancelInFlightMeshCli();
    }
    stop = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(otherFailures.load(), 0);
    EXPECT_GT(killed.load(), 0);
    EXPECT_EQ(lastAnswered, std::vector<int>(kWorkers, 1));
    EXPECT_TRUE(ChildProcesses().empty());
    EXPECT_EQ(CountInFlightMeshCli(), 0u);
}

} // namespace
} // namespace tarvo::mesh
