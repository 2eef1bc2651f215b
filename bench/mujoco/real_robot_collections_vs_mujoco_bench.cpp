// Every robot file of the shared real-robot collections (example-robot-data and unitree_ros) on a
// fixed base, beside MuJoCo 2.2.2 reading the same file: the time to build it (ours:
// LoadBotPrefabFromUrdfFile and CreateBot with a FileBotLoader; MuJoCo: mj_loadXML, which compiles
// the model), our first step, and the step time per simulated second held at the default pose
// under {20000, 600, -1} (ours at 0.01 s, MuJoCo at its default 0.002 s, the gains as the joints'
// springs and dampers). One line a file, then the medians of the held ratio:
//
//   build/release/bin/ordwin_real_robot_collections_vs_mujoco_bench [FOLDER] [--only TEXT] [--held-seconds S]
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=3
//
// Repetitions run in rounds, each taking every file once on both sides, so that the machine's load
// falls on all of them alike; a row gives the medians of its repetitions (default one).
//
// FOLDER defaults to the collections the robotics tests read. MuJoCo's copy of a file gathers its
// collision meshes into one folder, writes ASCII STL and COLLADA meshes (read by the robotics
// library) as binary STL, which is all MuJoCo reads, drops the visuals and the file's own <mujoco>
// settings, leaves out a collision mesh whose hull is flat (qhull refuses it) and bounds massless
// moving bodies where MuJoCo refuses them. A file either side cannot read shows why.

#include <mujoco/mujoco.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "held_robot_setup.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#ifndef ORDWIN_REAL_ROBOT_COLLECTIONS
#define ORDWIN_REAL_ROBOT_COLLECTIONS ""
#endif

namespace {

namespace fs = std::filesystem;
namespace robotics = ordwin::robotics;
using Clock = std::chrono::steady_clock;

using bench::kDamping;
using bench::kOurStep;
using bench::kStiffness;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

void WriteBinaryStl(const std::vector<float>& corners, const fs::path& target) {
    std::ofstream out(target, std::ios::binary);
    const char header[80] = {};
    out.write(header, 80);
    const uint32_t count = uint32_t(corners.size() / 9);
    out.write(reinterpret_cast<const char*>(&count), 4);
    for (uint32_t t = 0; t < count; ++t) {
        const float normal[3] = {0.0f, 0.0f, 0.0f};
        const uint16_t attributes = 0;
        out.write(reinterpret_cast<const char*>(normal), 12);
        out.write(reinterpret_cast<const char*>(&corners[9 * size_t(t)]), 36);
        out.write(reinterpret_cast<const char*>(&attributes), 2);
    }
}

// A mesh MuJoCo cannot read written as binary STL: COLLADA and glTF as the robotics library reads
// them, ASCII STL by its vertices. False for a file MuJoCo reads as it is.
bool WriteForMujoco(const fs::path& source, const fs::path& target) {
    const std::string extension = Lower(source.extension().string());
    std::vector<float> corners;
    if (extension == ".dae" || extension == ".glb" || extension == ".gltf") {
        tarvo::Error error;
        const tarvo::ModelData model = robotics::LoadColliderModel(source, error);
        if (!error.IsOK() || !model.mesh.has_value()) {
            return false;
        }
        const tarvo::MeshData& mesh = *model.mesh;
        for (const int32_t node : mesh.connectivity) {
            for (int k = 0; k < 3; ++k) {
                corners.push_back(mesh.coordinates[3 * size_t(node) + size_t(k)]);
            }
        }
    } else if (extension == ".stl") {
        std::ifstream in(source, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        uint32_t count = 0;
        if (bytes.size() >= 84) {
            std::memcpy(&count, bytes.data() + 80, 4);
        }
        if (bytes.rfind("solid", 0) != 0 || 84 + 50ull * count == bytes.size()) {
            return false;
        }
        std::istringstream text(bytes);
        for (std::string word; text >> word;) {
            if (word == "vertex") {
                float x = 0.0f, y = 0.0f, z = 0.0f;
                text >> x >> y >> z;
                corners.insert(corners.end(), {x, y, z});
            }
        }
    } else {
        return false;
    }
    WriteBinaryStl(corners, target);
    return true;
}

fs::path PackageRoot(const fs::path& folder, const std::string& package) {
    for (fs::path at = folder; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        if (at.filename() == package) {
            return at;
        }
    }
    return {};
}

// The file's copy for MuJoCo in `folder`; empty with `why` set where there is none.
std::string MujocoCopy(const fs::path& urdf, const fs::path& folder, const std::set<std::string>& dropped,
                       const std::string& compilerExtra, std::string& why) {
    std::ifstream in(urdf);
    std::stringstream read;
    read << in.rdbuf();
    std::string text = read.str();
    static const std::regex kVisual(R"X(<visual[\s>](?:(?!</visual>)[\s\S])*</visual>|<visual\s*/>)X");
    static const std::regex kOwnSettings(R"X(<mujoco[\s>](?:(?!</mujoco>)[\s\S])*</mujoco>)X");
    text = std::regex_replace(std::regex_replace(text, kVisual, ""), kOwnSettings, "");
    static const std::regex kMesh(R"(filename\s*=\s*"([^"]*)\")");
    std::map<std::string, std::string> names;
    std::string out;
    size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kMesh); it != std::sregex_iterator(); ++it) {
        const std::string reference = (*it)[1].str();
        fs::path source;
        if (reference.rfind("package://", 0) == 0) {
            std::string rest = reference.substr(10);
            rest.erase(0, rest.find_first_not_of('/'));
            const size_t slash = rest.find('/');
            source = PackageRoot(urdf.parent_path(), rest.substr(0, slash)) / rest.substr(slash + 1);
        } else if (reference.rfind("file://", 0) == 0) {
            source = reference.substr(7);
        } else {
            source = urdf.parent_path() / reference;
        }
        std::string& name = names[source.string()];
        if (name.empty()) {
            const std::string extension = Lower(source.extension().string());
            const bool converted = extension == ".dae" || extension == ".glb" || extension == ".gltf";
            name = "m" + std::to_string(names.size() - 1) + (converted ? ".stl" : source.extension().string());
            if (fs::exists(source) && !WriteForMujoco(source, folder / name)) {
                fs::create_symlink(fs::absolute(source), folder / name);
            }
        }
        const std::string stem = name.substr(0, name.find('.'));
        out += text.substr(last, size_t(it->position(1)) - last) + (dropped.count(stem) != 0 ? "DROP_" : "") + name;
        last = size_t(it->position(1) + it->length(1));
    }
    text = out + text.substr(last);
    static const std::regex kDropped(R"X(<collision[\s>](?:(?!</collision>)[\s\S])*DROP_[\s\S]*?</collision>)X");
    text = std::regex_replace(text, kDropped, "");
    const size_t robot = text.find("<robot");
    const size_t open = robot == std::string::npos ? robot : text.find('>', robot);
    if (open == std::string::npos) {
        why = "no robot element";
        return {};
    }
    text.insert(open + 1, "\n<mujoco><compiler meshdir=\"" + folder.string() +
                              "\" strippath=\"true\" discardvisual=\"true\" balanceinertia=\"true\" " +
                              compilerExtra + "/></mujoco>\n");
    const fs::path copy = folder / urdf.filename();
    std::ofstream(copy) << text;
    return copy.string();
}

// MuJoCo's model of the file and the seconds mj_loadXML took; null with `why` set.
mjModel* LoadMujoco(const fs::path& urdf, double& compile, std::string& why) {
    const fs::path folder = fs::temp_directory_path() / ("ordwin_collections_" + std::to_string(::getpid()));
    std::set<std::string> dropped;
    std::string extra;
    mjModel* model = nullptr;
    for (int attempt = 0; attempt < 8 && model == nullptr; ++attempt) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        why.clear();
        const std::string copy = MujocoCopy(urdf, folder, dropped, extra, why);
        if (copy.empty()) {
            break;
        }
        char message[1000] = "";
        const auto start = Clock::now();
        model = mj_loadXML(copy.c_str(), nullptr, message, sizeof(message));
        compile = SecondsSince(start);
        const std::string text = message;
        const size_t object = text.find("Object name = ");
        if (model != nullptr) {
            break;
        }
        if (text.find("qhull") != std::string::npos && object != std::string::npos) {
            dropped.insert(text.substr(object + 14, text.find(',', object) - object - 14));
        } else if (text.find("mjMINVAL") != std::string::npos && extra.empty()) {
            extra = "boundmass=\"1e-5\" boundinertia=\"1e-9\"";
        } else {
            why = text.substr(0, text.find('\n'));
            break;
        }
    }
    fs::remove_all(folder);
    return model;
}

struct Row {
    std::string file;
    std::string ours;   // empty, or why our side has no figures
    std::string theirs; // the same for MuJoCo
    double build = 0.0, first = 0.0, held = 0.0;
    double compile = 0.0, mujocoHeld = 0.0;
};

void RunOurs(const fs::path& file, double seconds, Row& row) {
    tarvo::Context* context = tarvo::CreateContext(0);
    std::unique_ptr<robotics::RoboticsContext> bots = robotics::CreateRoboticsContext();
    tarvo::Scene* scene = context->CreateScene("held");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    const auto start = Clock::now();
    robotics::UrdfMeshReferences meshes;
    const robotics::BotPrefab prefab = robotics::LoadBotPrefabFromUrdfFile(file.string(), meshes, error);
    robotics::FileBotLoader loader;
    std::unique_ptr<robotics::Bot> bot = error.IsOK() ? bots->CreateBot(*scene, prefab, loader, error) : nullptr;
    row.build = SecondsSince(start);
    robotics::ControllerHandle handle;
    robotics::ControllerTarvoArticulatedPose* controller = nullptr;
    if (bot != nullptr && error.IsOK()) {
        controller = bench::HoldBot(*bots, *bot, kStiffness, kDamping, handle, error);
    }
    if (controller == nullptr || !error.IsOK()) {
        row.ours = error.IsOK() ? "no controller" : error.GetMessage();
    } else {
        robotics::ControllerTarvoArticulatedPoseTarget target;
        target.jointPositions = bot->GetBotPrefab().defaultPose;
        const int steps = std::max(1, int(seconds / kOurStep));
        Clock::time_point held = Clock::now();
        for (int step = 0; step <= steps && error.IsOK(); ++step) {
            const auto begin = Clock::now();
            controller->ComputeOutput({}, target, error);
            scene->Step(kOurStep);
            if (step == 0) {
                row.first = SecondsSince(begin);
                held = Clock::now();
            }
        }
        row.held = SecondsSince(held) / (steps * kOurStep);
    }
    if (controller != nullptr) {
        bots->DestroyController(handle);
    }
    if (bot != nullptr) {
        bots->DestroyBot(*scene, bot);
    }
    robotics::DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
}

void RunMujoco(const fs::path& file, double seconds, Row& row) {
    mjModel* model = LoadMujoco(file, row.compile, row.theirs);
    if (model == nullptr) {
        if (row.theirs.empty()) {
            row.theirs = "not read";
        }
        return;
    }
    robotics::UrdfMeshReferences meshes;
    tarvo::Error error;
    const robotics::BotPrefab prefab = robotics::LoadBotPrefabFromUrdfFile(file.string(), meshes, error);
    mjData* data = mj_makeData(model);
    bench::HoldMujocoAtDefaultPose(model, data, prefab, kStiffness, kDamping);
    mj_forward(model, data);
    const int steps = std::max(1, int(seconds / model->opt.timestep));
    const auto start = Clock::now();
    for (int step = 0; step < steps; ++step) {
        mj_step(model, data);
    }
    row.mujocoHeld = SecondsSince(start) / (steps * model->opt.timestep);
    if (data->warning[mjWARN_BADQACC].number > 0) {
        row.theirs = "unstable under these gains";
    }
    mj_deleteData(data);
    mj_deleteModel(model);
}

double MedianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The row of a file's repetitions: its first run's texts and the medians of their times.
Row MedianRow(const std::vector<Row>& runs) {
    Row row = runs.front();
    const auto median = [&runs](double Row::*field) {
        std::vector<double> values;
        for (const Row& run : runs) {
            values.push_back(run.*field);
        }
        return MedianOf(values);
    };
    row.build = median(&Row::build);
    row.first = median(&Row::first);
    row.held = median(&Row::held);
    row.compile = median(&Row::compile);
    row.mujocoHeld = median(&Row::mujocoHeld);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    fs::path folder = ORDWIN_REAL_ROBOT_COLLECTIONS;
    std::string only;
    double seconds = 1.0;
    int repetitions = 1;
    const std::string repeated = "--benchmark_repetitions=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(repeated, 0) == 0) {
            repetitions = std::max(1, std::atoi(arg.c_str() + repeated.size()));
        } else if (arg.rfind("--benchmark_", 0) == 0) {
            // Interleaving is how the rounds run already.
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--held-seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            folder = arg;
        }
    }
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && Lower(it->path().extension().string()) == ".urdf" &&
            it->path().string().find(only) != std::string::npos) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no URDF file under '%s'\n", folder.string().c_str());
        return 1;
    }
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    std::printf("%-70s %9s %9s %11s %9s %11s %8s\n", "file", "build s", "1st step", "held ms/s", "mj load", "mj ms/s",
                "held/mj");
    std::vector<std::vector<Row>> runs(files.size());
    for (int round = 0; round < repetitions; ++round) {
        for (size_t f = 0; f < files.size(); ++f) {
            Row row;
            row.file = fs::relative(files[f], folder).string();
            RunOurs(files[f], seconds, row);
            RunMujoco(files[f], seconds, row);
            runs[f].push_back(std::move(row));
        }
    }
    std::vector<double> ratios;
    for (const std::vector<Row>& fileRuns : runs) {
        const Row row = MedianRow(fileRuns);
        std::printf("%-70s", row.file.c_str());
        if (row.ours.empty()) {
            std::printf(" %9.3f %9.4f %11.2f", row.build, row.first, 1e3 * row.held);
        } else {
            std::printf(" %31s", ("(" + row.ours.substr(0, 29) + ")").c_str());
        }
        if (row.theirs.empty() || row.mujocoHeld > 0.0) {
            std::printf(" %9.3f %11.2f", row.compile, 1e3 * row.mujocoHeld);
        } else {
            std::printf(" %21s", ("(" + row.theirs.substr(0, 19) + ")").c_str());
        }
        if (row.ours.empty() && row.theirs.empty() && row.mujocoHeld > 0.0) {
            ratios.push_back(row.held / row.mujocoHeld);
            std::printf(" %8.2f", ratios.back());
        }
        std::printf("%s\n", row.theirs.empty() || row.mujocoHeld == 0.0 ? "" : ("  MuJoCo: " + row.theirs).c_str());
        std::fflush(stdout);
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        std::printf("held ours / MuJoCo over %zu files: median %.2f, range %.2f - %.2f\n", ratios.size(),
                    ratios[ratios.size() / 2], ratios.front(), ratios.back());
    }
    tarvo::log_impl::SetLogFn({});
    return 0;
}
