/*
 * Two wrappers, one for the engine's probe and one for MuJoCo, build the same chain and offer the
 * same calls: Ok, Touching for the set of link pairs, and Count for the timed loops. Both read
 * their angles from one shared pose list. The wrappers and the list are function-local statics
 * built on first use, so the agreement report, which main runs ahead of the benchmarks, also pays
 * for their construction. A side that fails to build makes the report return silently and its own
 * benchmark skip with an error.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <mujoco/mujoco.h>
#include <unistd.h>

#include "bot_test_models.h"
#include "mujoco_model.h"
#include "ordwin_robotics/bot_contact_probe.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_context.h"

// Which links of a robot touch in a pose: BotContactProbe::DetectCollidingLinks on a 30-link
// chain (a box collision mesh of 0.08 x 0.08 x 0.12 m per link, links 0.1 m apart so that joined
// boxes overlap, revolute joints about x and y in turn, the root fixed), beside MuJoCo's
// mj_kinematics + mj_collision of the same boxes (parent-child pairs filtered, as the engine
// filters joined links). Both go through the same 256 random poses, each joint drawn within
// ±1.5 rad, one pose per iteration; the figure is poses per second. Before timing, every pose's
// set of touching link pairs is compared and the agreement printed.
//
//   build/release/bin/ordwin_contact_probe_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

namespace fs = std::filesystem;
using PairSet = std::set<std::pair<int, int>>;

constexpr int kLinks = 30;
constexpr int kPoses = 256;
constexpr float kSpacing = 0.1f;
// Half extents. A box spans z from 0 to 0.12 in its link's frame and the next link starts at 0.1,
// so at zero angle neighbours overlap by 0.02 m.
constexpr float kHalf[3] = {0.04f, 0.04f, 0.06f};
constexpr float kRange = 1.5f;

// Must alternate exactly as the joint axes in ProbeChain do, or the same angles would pose two
// different chains.
const char* Axis(int link) {
    return link % 2 == 1 ? "1 0 0" : "0 1 0";
}

// The fixed seed repeats the same poses from run to run. A pose has 29 angles, not 30, because the
// root joint takes none: entry j drives link j + 1.
std::vector<std::vector<float>> RandomPoses() {
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> angle(-kRange, kRange);
    std::vector<std::vector<float>> poses(kPoses, std::vector<float>(kLinks - 1));
    for (std::vector<float>& pose : poses) {
        for (float& value : pose) {
            value = angle(random);
        }
    }
    return poses;
}

const std::vector<std::vector<float>>& Poses() {
    static const std::vector<std::vector<float>> poses = RandomPoses();
    return poses;
}

// The engine's side: a unit cube model file scaled to each box, one link per box.
class ProbeChain {
public:
    ProbeChain() {
        // The process id keeps runs going on at the same time out of each other's folder, which
        // the destructor deletes.
        _folder = fs::temp_directory_path() / ("ordwin_contact_probe_bench_" + std::to_string(::getpid()));
        fs::create_directories(_folder);
        const fs::path cube = _folder / "cube.tarvo.h5";
        tarvo::Error error;
        ordwin::robotics::WriteUnitCubeModel(cube, error);
        _context = tarvo::CreateContext(0);
        ordwin::robotics::BotPrefab bot;
        bot.name = "chain";
        for (int i = 0; i < kLinks; ++i) {
            ordwin::robotics::BotLinkPrefab& link = bot.links.emplace_back();
            link.name = "link" + std::to_string(i);
            link.parentLink = i - 1;
            link.shape = cube.string();
            // Full edges here, hence the doubling, while MuJoCo's box size in ChainXml takes the
            // half extents as they are.
            link.shapeScale = {2 * kHalf[0], 2 * kHalf[1], 2 * kHalf[2]};
            link.shapeTranslation = {0.0f, 0.0f, kHalf[2]};
            ordwin::robotics::BotJointPrefab& joint = bot.joints.emplace_back();
            joint.name = "joint" + std::to_string(i);
            if (i == 0) {
                // The root still gets a joint entry, so joint i stays paired with link i; it needs
                // no axis, offset or limits.
                joint.type = tarvo::ArticulatedJointType::Hard;
                continue;
            }
            joint.type = tarvo::ArticulatedJointType::Revolute;
            joint.axis = i % 2 == 1 ? tarvo::NdArray<float, 3>{1, 0, 0} : tarvo::NdArray<float, 3>{0, 1, 0};
            joint.parentLinkFromJoint.translation = {0.0f, 0.0f, kSpacing};
            // The limit lies along the joint's own axis: link 1, about x, gets -1.5 to 1.5 in x
            // and zero in y and z.
            joint.minLimit = tarvo::NdArray<float, 3>{-kRange * joint.axis[0], -kRange * joint.axis[1], 0.0f};
            joint.maxLimit = tarvo::NdArray<float, 3>{kRange * joint.axis[0], kRange * joint.axis[1], 0.0f};
        }
        _probe = std::make_unique<ordwin::robotics::BotContactProbe>(bot, _context, _loader, error);
        if (!error.IsOK()) {
            std::fprintf(stderr, "probe: %s\n", error.GetMessage());
            // Dropping the probe is what makes Ok() report the failure.
            _probe.reset();
        }
    }
    ~ProbeChain() {
        // The probe was built on the context, so it has to go first; left to member destruction,
        // it would outlive the context.
        _probe.reset();
        tarvo::DestroyContext(_context);
        fs::remove_all(_folder);
    }
    bool Ok() const { return _probe != nullptr; }

    PairSet Touching(const std::vector<float>& pose) {
        tarvo::Error error;
        const tarvo::DynamicArray<ordwin::robotics::LinkPair> pairs =
            _probe->DetectCollidingLinks({pose.data(), pose.size()}, error);
        return PairSet(pairs.begin(), pairs.end());
    }
    // Takes the size of the returned list directly, so the timed loop doesn't pay for building a
    // set.
    size_t Count(const std::vector<float>& pose) {
        tarvo::Error error;
        return _probe->DetectCollidingLinks({pose.data(), pose.size()}, error).size();
    }

private:
    fs::path _folder;
    tarvo::Context* _context = nullptr;
    ordwin::robotics::FileBotLoader _loader;
    std::unique_ptr<ordwin::robotics::BotContactProbe> _probe;
};

// The body tags are closed only after the loop, which nests each link in the one before; every
// position is therefore relative to the parent link.
std::string ChainXml() {
    std::ostringstream xml;
    xml << "<mujoco model=\"chain\"><option gravity=\"0 0 0\"/><worldbody>\n";
    for (int i = 0; i < kLinks; ++i) {
        xml << "<body name=\"link" << i << "\" pos=\"0 0 " << (i == 0 ? 0.0f : kSpacing) << "\">";
        if (i > 0) {
            xml << "<joint type=\"hinge\" axis=\"" << Axis(i) << "\"/>";
        }
        xml << "<geom type=\"box\" size=\"" << kHalf[0] << " " << kHalf[1] << " " << kHalf[2] << "\" pos=\"0 0 "
            << kHalf[2] << "\"/>\n";
    }
    for (int i = 0; i < kLinks; ++i) {
        xml << "</body>";
    }
    // The root is welded to the world body, which MuJoCo's parent filter never excludes.
    xml << "\n</worldbody><contact><exclude body1=\"link0\" body2=\"link1\"/></contact></mujoco>\n";
    return xml.str();
}

class MujocoChain {
public:
    MujocoChain() : _model(ChainXml(), "contact_probe_chain") {}
    // A hinge has one position coordinate, so nq must be 29; Detect relies on this when it indexes
    // the pose by nq.
    bool Ok() const { return _model.Ok() && _model.model->nq == kLinks - 1; }

    void Detect(const std::vector<float>& pose) {
        for (int j = 0; j < _model.model->nq; ++j) {
            _model.data->qpos[j] = pose[size_t(j)];
        }
        // Collision reads the geom placements that kinematics computes from qpos, so swapping the
        // two would test the previous pose.
        mj_kinematics(_model.model, _model.data);
        mj_collision(_model.model, _model.data);
    }
    // Link index = body id - 1 (the world body is 0).
    PairSet Touching(const std::vector<float>& pose) {
        Detect(pose);
        PairSet pairs;
        for (int c = 0; c < _model.data->ncon; ++c) {
            const mjContact& contact = _model.data->contact[c];
            // A positive distance is a gap between the geoms; exactly zero still counts as
            // touching.
            if (contact.dist > 0) {
                continue;
            }
            const int a = _model.model->geom_bodyid[contact.geom1] - 1;
            const int b = _model.model->geom_bodyid[contact.geom2] - 1;
            if (a != b) {
                // Two boxes can yield several contacts, which the set folds into one pair. Lower
                // index first makes bodies 7 and 3 the pair (3, 7) whichever geom is listed first.
                pairs.emplace(std::min(a, b), std::max(a, b));
            }
        }
        return pairs;
    }
    int Count(const std::vector<float>& pose) {
        Detect(pose);
        // Counts contacts, not link pairs, so it isn't comparable with the probe's Count; the
        // benchmark uses it just as a result to consume.
        return _model.data->ncon;
    }

private:
    bench::MujocoModel _model;
};

ProbeChain& Probe() {
    static ProbeChain chain;
    return chain;
}

MujocoChain& Mujoco() {
    static MujocoChain chain;
    return chain;
}

void ReportAgreement() {
    if (!Probe().Ok() || !Mujoco().Ok()) {
        return;
    }
    int agree = 0;
    size_t ours = 0;
    size_t theirs = 0;
    size_t shared = 0;
    for (const std::vector<float>& pose : Poses()) {
        const PairSet a = Probe().Touching(pose);
        const PairSet b = Mujoco().Touching(pose);
        // Only identical sets agree. With {(0,2), (3,7)} against {(3,7)} the totals grow by 2 and
        // 1, the shared count by 1, and the pose doesn't count as agreeing.
        agree += a == b ? 1 : 0;
        ours += a.size();
        theirs += b.size();
        for (const auto& pair : a) {
            shared += b.count(pair);
        }
    }
    std::printf("touching pairs over %d poses: probe %zu, MuJoCo %zu, in both %zu; poses whose sets agree: %d\n",
                kPoses, ours, theirs, shared, agree);
}

void BM_DetectCollidingLinks(benchmark::State& state) {
    if (!Probe().Ok()) {
        state.SkipWithError("the probe could not be built");
        return;
    }
    size_t k = 0;
    for (auto _ : state) {
        // The index wraps after 256 poses: 300 iterations run poses 0 to 43 twice and the rest
        // once.
        benchmark::DoNotOptimize(Probe().Count(Poses()[k++ % kPoses]));
    }
    // One item is one pose, which turns the reported item rate into poses per second.
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DetectCollidingLinks)->Unit(benchmark::kMicrosecond);

void BM_MujocoKinematicsCollision(benchmark::State& state) {
    if (!Mujoco().Ok()) {
        state.SkipWithError("MuJoCo refused the model");
        return;
    }
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Mujoco().Count(Poses()[k++ % kPoses]));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_MujocoKinematicsCollision)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ReportAgreement();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
