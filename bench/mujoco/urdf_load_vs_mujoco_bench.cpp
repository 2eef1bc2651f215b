/*
 * Times two loaders on one generated robot file. The URDF text is built in memory, written to a
 * temporary file on the first request for its path, and then read by both benchmarks through that
 * shared path. Building and writing happen before the timed loops, so neither side is charged for
 * them. Each iteration checks the size of the loaded result and stops its benchmark with an error
 * if the load failed or the counts differ.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <mujoco/mujoco.h>
#include <unistd.h>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"

// Reading a 30-link humanoid URDF (box geometry, revolute joints with limits, an inertial per
// link) into a bot with LoadBotPrefabFromUrdfFile, beside MuJoCo's mj_loadXML of the same file
// (MuJoCo reads URDF directly; its fixed root link joins the world body, so 30 bodies with the
// world) and mj_deleteModel. Both read the file from disk each iteration.
//
//   build/release/bin/ordwin_urdf_load_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

// A pelvis with a torso chain, a head, two arms and two legs: 30 links, 29 revolute joints.
std::string HumanoidUrdf() {
    std::ostringstream text;
    text << "<?xml version=\"1.0\"?>\n<robot name=\"humanoid\">\n";
    int links = 0;
    // The box and the centre of mass sit half the height below the link's origin, so a link hangs
    // from its joint: with z = 0.12 the box spans -0.12 to 0. Each call also adds to the count
    // checked at the end.
    auto link = [&](const std::string& name, double x, double y, double z) {
        ++links;
        text << "  <link name=\"" << name << "\">\n"
             << "    <inertial><origin xyz=\"0 0 " << -z / 2 << "\"/><mass value=\"1.5\"/>"
             << "<inertia ixx=\"0.01\" ixy=\"0\" ixz=\"0\" iyy=\"0.01\" iyz=\"0\" izz=\"0.005\"/></inertial>\n"
             << "    <visual><origin xyz=\"0 0 " << -z / 2 << "\"/><geometry><box size=\"" << x << " " << y << " " << z
             << "\"/></geometry></visual>\n"
             << "    <collision><origin xyz=\"0 0 " << -z / 2 << "\"/><geometry><box size=\"" << x << " " << y << " "
             << z << "\"/></geometry></collision>\n  </link>\n";
    };
    auto joint = [&](const std::string& name, const std::string& parent, const std::string& child, double ox,
                     double oy, double oz, const char* axis) {
        text << "  <joint name=\"" << name << "\" type=\"revolute\"><parent link=\"" << parent << "\"/><child link=\""
             << child << "\"/><origin xyz=\"" << ox << " " << oy << " " << oz << "\" rpy=\"0 0 0\"/><axis xyz=\""
             << axis << "\"/><limit lower=\"-1.2\" upper=\"1.2\" effort=\"50\" velocity=\"5\"/>"
             << "<dynamics damping=\"0.1\" friction=\"0.01\"/></joint>\n";
    };
    link("pelvis", 0.3, 0.2, 0.1);
    std::string parent = "pelvis";
    // After this loop parent names spine2, which carries the neck and both arms.
    for (int i = 0; i < 3; ++i) { // spine
        const std::string name = "spine" + std::to_string(i);
        link(name, 0.25, 0.18, 0.1);
        joint(name + "_joint", parent, name, 0, 0, 0.12, i % 2 ? "0 1 0" : "1 0 0");
        parent = name;
    }
    link("neck", 0.08, 0.08, 0.08);
    joint("neck_joint", parent, "neck", 0, 0, 0.1, "0 1 0");
    link("head", 0.2, 0.2, 0.2);
    joint("head_joint", "neck", "head", 0, 0, 0.1, "0 0 1");
    for (const char* side : {"left", "right"}) {
        const double s = std::string(side) == "left" ? 1.0 : -1.0;
        // A fresh copy for each side, so that the right arm starts at spine2 again and not at the
        // left wrist.
        std::string arm = parent;
        const char* armParts[] = {"shoulder_pitch", "shoulder_roll", "upper_arm", "elbow", "forearm", "wrist"};
        for (int i = 0; i < 6; ++i) {
            const std::string name = std::string(side) + "_" + armParts[i];
            link(name, 0.06, 0.06, 0.12);
            // The first joint is set 0.2 m to the side of the spine link; later ones lie 0.12 m
            // down, at the bottom face of the box above. The axes cycle through y, x, z.
            joint(name + "_joint", arm, name, 0, i == 0 ? s * 0.2 : 0, i == 0 ? 0.05 : -0.12,
                  i % 3 == 0 ? "0 1 0" : (i % 3 == 1 ? "1 0 0" : "0 0 1"));
            arm = name;
        }
        std::string leg = "pelvis";
        const char* legParts[] = {"hip_yaw", "hip_roll", "thigh", "knee", "shin", "ankle"};
        for (int i = 0; i < 6; ++i) {
            const std::string name = std::string(side) + "_" + legParts[i];
            link(name, 0.08, 0.08, 0.2);
            // Same pattern as the arm, with 0.2 m boxes and the axes cycling through z, x, y.
            joint(name + "_joint", leg, name, 0, i == 0 ? s * 0.1 : 0, i == 0 ? -0.05 : -0.2,
                  i % 3 == 0 ? "0 0 1" : (i % 3 == 1 ? "1 0 0" : "0 1 0"));
            leg = name;
        }
    }
    text << "</robot>\n";
    // Pelvis, three spine links, neck and head make 6, and two sides of 6 + 6 add 24. Both
    // benchmarks compare against this total, so a changed robot must update their checks too.
    if (links != 30) {
        std::fprintf(stderr, "the humanoid has %d links, not 30\n", links);
        std::abort();
    }
    return text.str();
}

const std::string& HumanoidPath() {
    // The initialiser runs once per process, whichever benchmark asks first. The process id in the
    // name keeps concurrent runs from overwriting each other's file.
    static const std::string path = [] {
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("ordwin_urdf_bench_" + std::to_string(::getpid()) + ".urdf");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before any loader opens it.
        std::ofstream(file) << HumanoidUrdf();
        return file.string();
    }();
    return path;
}

void BM_OrdwinLoadBotPrefabFromUrdfFile(benchmark::State& state) {
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    const std::string& path = HumanoidPath();
    for (auto _ : state) {
        // Declared inside the loop, so the bot's destruction is timed as well, the counterpart of
        // mj_deleteModel on the other side.
        ordwin::robotics::UrdfMeshReferences references;
        tarvo::Error error;
        ordwin::robotics::BotPrefab bot = ordwin::robotics::LoadBotPrefabFromUrdfFile(path, references, error);
        if (!error.IsOK() || bot.links.size() != 30) {
            state.SkipWithError("the humanoid did not load");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::DoNotOptimize(bot);
    }
}
BENCHMARK(BM_OrdwinLoadBotPrefabFromUrdfFile)->Unit(benchmark::kMicrosecond);

void BM_MujocoLoadXml(benchmark::State& state) {
    const std::string& path = HumanoidPath();
    char message[1000] = "";
    for (auto _ : state) {
        mjModel* model = mj_loadXML(path.c_str(), nullptr, message, sizeof(message));
        if (model == nullptr || model->nbody != 30 || model->njnt != 29) {
            // The loader's message explains a null model; otherwise the counts found are reported.
            const std::string why = model == nullptr ? std::string(message)
                                                     : "bodies " + std::to_string(model->nbody) + ", joints " +
                                                           std::to_string(model->njnt);
            state.SkipWithError(why.c_str());
            break;
        }
        mj_deleteModel(model);
    }
}
BENCHMARK(BM_MujocoLoadXml)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
