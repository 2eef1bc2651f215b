#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <mujoco/mujoco.h>
#include <unistd.h>

#include "articulated_body/articulated_trees.h"
#include "mujoco_chain_model.h"
#include "tarvo_core/articulated_body/articulated_body.h"

// What an articulated actor recomputes after every Newton update: forward kinematics (joint
// transforms, world transforms of the links' centre-of-mass frames and the packed full pose)
// and the link Jacobian (6 rows per link, a column per joint), beside MuJoCo's mj_kinematics +
// mj_comPos + mj_jacBody for every body on the same chains: the seven-joint arm (fixed base at
// (0, 0, 1), links 0.3 m along their local x, centre of mass at (0.15, 0, 0), hinge axes z, y, z,
// ..., every angle 0.5 rad) and a 100-link chain of the same links. Both run on one thread; ours
// in single precision, MuJoCo in double. The arm's tip is compared before timing.
//
//   build/release/bin/tarvo_kinematics_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

using tarvo::testing::ArticulatedTree;

using bench::LoadChainModel;

class MujocoChain {
public:
    explicit MujocoChain(int links) {
        char message[1000] = "";
        _model = LoadChainModel(links, message, sizeof(message));
        if (_model == nullptr || _model->nbody != links + 1) {
            std::fprintf(stderr, "MuJoCo: %s\n", message);
            return;
        }
        _data = mj_makeData(_model);
        for (int j = 0; j < _model->nq; ++j) {
            _data->qpos[j] = 0.5;
        }
        _jacp.assign(size_t(3 * _model->nv), 0.0);
        _jacr.assign(size_t(3 * _model->nv), 0.0);
    }
    ~MujocoChain() {
        if (_data != nullptr) {
            mj_deleteData(_data);
        }
        if (_model != nullptr) {
            mj_deleteModel(_model);
        }
    }

    bool Ok() const { return _data != nullptr; }

    void Evaluate() {
        mj_kinematics(_model, _data);
        mj_comPos(_model, _data);
        for (int b = 1; b < _model->nbody; ++b) {
            mj_jacBody(_model, _data, _jacp.data(), _jacr.data(), b);
        }
    }
    const double* Jacobian() const { return _jacp.data(); }

    // The last body's centre-of-mass Jacobian: 3 linear rows, then 3 angular rows, nv columns.
    std::vector<double> LastBodyComJacobian() {
        std::vector<double> jacobian(size_t(6 * _model->nv));
        mj_jacBodyCom(_model, _data, jacobian.data(), jacobian.data() + 3 * _model->nv, _model->nbody - 1);
        return jacobian;
    }

    // The last body's frame point (0.3, 0, 0).
    std::vector<double> Tip() const {
        const int b = _model->nbody - 1;
        const mjtNum* x = _data->xpos + 3 * b;
        const mjtNum* m = _data->xmat + 9 * b;
        return {x[0] + 0.3 * m[0], x[1] + 0.3 * m[3], x[2] + 0.3 * m[6]};
    }

private:
    mjModel* _model = nullptr;
    mjData* _data = nullptr;
    std::vector<double> _jacp;
    std::vector<double> _jacr;
};

class TarvoChain {
public:
    explicit TarvoChain(int links)
        : _tree(tarvo::testing::RevoluteArm(links)), _state(_tree), _pose(size_t(links), 0.5f),
          _jacobian(tarvo::articulated::CreateJacobianStorage(6 * links, _tree.dofSize)) {}

    void Evaluate() {
        _state.Evaluate(_tree, _pose);
        tarvo::articulated::Jacobian(_tree.types, _tree.parents, _tree.axes, _tree.dofInfos, _tree.rest, _tree.root,
                                     _state.joints, _state.links, _jacobian);
    }
    const float* Jacobian() const { return _jacobian.Data(); }
    // The last link's six rows.
    const float* LastLinkJacobian() const { return _jacobian.Data() + int64_t(_jacobian.Rows() - 6) * _jacobian.Cols(); }

    std::vector<double> Tip() const {
        const tarvo::NdArray<float, 3> tip = _state.links.back().TransformPoint({0.15f, 0.0f, 0.0f});
        return {tip[0], tip[1], tip[2]};
    }

private:
    ArticulatedTree _tree;
    tarvo::testing::ArticulatedState _state;
    std::vector<float> _pose;
    tarvo::articulated::JacobianMatrix _jacobian;
};

template <typename Chain> void KinematicsAndJacobian(benchmark::State& state, int links) {
    Chain chain(links);
    if constexpr (std::is_same_v<Chain, MujocoChain>) {
        if (!chain.Ok()) {
            state.SkipWithError("the MuJoCo model could not be built");
            return;
        }
    }
    // Both sides must put the tip at the same place.
    chain.Evaluate();
    TarvoChain reference(links);
    reference.Evaluate();
    MujocoChain peer(links);
    if (!peer.Ok()) {
        state.SkipWithError("the MuJoCo model could not be built");
        return;
    }
    peer.Evaluate();
    const std::vector<double> ours = reference.Tip();
    const std::vector<double> theirs = peer.Tip();
    for (int k = 0; k < 3; ++k) {
        if (std::abs(ours[k] - theirs[k]) > 1e-4 * links) {
            state.SkipWithError("the two chains' tips differ");
            return;
        }
    }
    // And both must give the same centre-of-mass velocities of the last link.
    const std::vector<double> peerJacobian = peer.LastBodyComJacobian();
    for (size_t k = 0; k < peerJacobian.size(); ++k) {
        if (std::abs(reference.LastLinkJacobian()[k] - peerJacobian[k]) > 1e-4 * links) {
            state.SkipWithError("the two chains' Jacobians differ");
            return;
        }
    }
    for (auto _ : state) {
        chain.Evaluate();
        benchmark::DoNotOptimize(chain.Jacobian());
        benchmark::ClobberMemory();
    }
    state.counters["links"] = links;
}

void BM_TarvoArmKinematicsAndJacobian(benchmark::State& state) {
    KinematicsAndJacobian<TarvoChain>(state, 7);
}
BENCHMARK(BM_TarvoArmKinematicsAndJacobian);

void BM_MujocoArmKinematicsAndJacobian(benchmark::State& state) {
    KinematicsAndJacobian<MujocoChain>(state, 7);
}
BENCHMARK(BM_MujocoArmKinematicsAndJacobian);

void BM_TarvoChain100KinematicsAndJacobian(benchmark::State& state) {
    KinematicsAndJacobian<TarvoChain>(state, 100);
}
BENCHMARK(BM_TarvoChain100KinematicsAndJacobian);

void BM_MujocoChain100KinematicsAndJacobian(benchmark::State& state) {
    KinematicsAndJacobian<MujocoChain>(state, 100);
}
BENCHMARK(BM_MujocoChain100KinematicsAndJacobian);

} // namespace

BENCHMARK_MAIN();
