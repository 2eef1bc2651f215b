/*
 * Times the joint-space dynamics terms of one arm on two engines, with a wrapper class for each
 * that owns the engine objects, the fixed joint state and the output buffers. Construction does
 * the set-up, so a timed Compute only reruns the calculation into the same buffers. Ok must hold
 * before Compute is called, and Mass reads what the latest Compute wrote. The Tarvo benchmark also
 * builds the MuJoCo wrapper to cross-check the results before its loop, while the MuJoCo benchmark
 * runs without that check.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include <mujoco/mujoco.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "mujoco_chain_model.h"
#include "tarvo_seven_joint_arm.h"

// The joint-space terms of the peers' seven-joint arm at every angle 0.5 rad and a non-zero joint
// velocity: NewtonEulerTerms::Compute (mass matrix, Coriolis term, link Jacobian, gravity torques;
// dt 0.01) beside MuJoCo's mj_forward + mj_fullM on the same model (which gives the same mass
// matrix and, in qfrc_bias, the Coriolis and gravity terms). Both on one thread; ours in single
// precision, MuJoCo in double. The mass matrices' diagonals are compared before timing.
//
//   build/release/bin/tarvo_newton_euler_terms_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

constexpr int kDofs = 7;
constexpr float kVelocity = 0.3f;

class TarvoArmTerms {
public:
    // The initialiser for _scene uses _context, so _context has to stay declared before _scene.
    // Each later step reports into the shared _error, which Ok then reads.
    TarvoArmTerms() : _context(tarvo::CreateContext(0)), _scene(_context->CreateScene("arm")) {
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        const tarvo::ArticulatedActorParams params = bench::TarvoSevenJointArm(_context, _error);
        tarvo::Actor* arm = _scene->CreateArticulatedActor(params, _error);
        _terms = tarvo::experimental::CreateNewtonEulerTerms(arm, _context, _error);
    }
    ~TarvoArmTerms() { tarvo::DestroyContext(_context); }

    bool Ok() const { return _error.IsOK() && _terms != nullptr; }
    const char* Message() const { return _error.GetMessage(); }

    void Compute() {
        _terms->Compute(0.01f, _q, _qd, _mass, _coriolis, _jacobian, _gravity, _error);
    }
    // Column-major lookup: row 2, column 1 is element 2 + 1 * 7 = 9.
    float Mass(int i, int k) const { return _mass[size_t(i + k * kDofs)]; }

private:
    tarvo::Error _error;
    tarvo::Context* _context;
    tarvo::Scene* _scene;
    tarvo::experimental::NewtonEulerTerms* _terms = nullptr;
    std::vector<float> _q = std::vector<float>(kDofs, 0.5f);
    std::vector<float> _qd = std::vector<float>(kDofs, kVelocity);
    std::vector<float> _mass = std::vector<float>(kDofs * kDofs);
    std::vector<float> _coriolis = std::vector<float>(kDofs);
    // Six rows for each of the seven links by seven joint columns, 294 floats.
    std::vector<float> _jacobian = std::vector<float>(6 * kDofs * kDofs);
    std::vector<float> _gravity = std::vector<float>(kDofs);
};

class MujocoArmTerms {
public:
    MujocoArmTerms() {
        char message[1000] = "";
        _model = bench::LoadChainModel(kDofs, message, sizeof(message));
        if (_model == nullptr) {
            std::fprintf(stderr, "MuJoCo: %s\n", message);
            // Leaves _data null, which is how Ok reports the failure and why the destructor tests
            // each pointer.
            return;
        }
        _data = mj_makeData(_model);
        // Each joint is a hinge with one position and one velocity, so nq equals nv and one index
        // serves both arrays.
        for (int j = 0; j < _model->nq; ++j) {
            _data->qpos[j] = 0.5;
            _data->qvel[j] = kVelocity;
        }
        _mass.assign(size_t(_model->nv * _model->nv), 0.0);
    }
    ~MujocoArmTerms() {
        if (_data != nullptr) {
            mj_deleteData(_data);
        }
        if (_model != nullptr) {
            mj_deleteModel(_model);
        }
    }
    bool Ok() const { return _data != nullptr; }
    void Compute() {
        mj_forward(_model, _data);
        // qM holds the mass matrix in MuJoCo's sparse form, filled by mj_forward, so this
        // expansion into a dense nv by nv array has to come second.
        mj_fullM(_model, _mass.data(), _data->qM);
    }
    // Row-major lookup, unlike the other wrapper: row 2, column 1 is element 15 here. Diagonal
    // entries sit at 8 * i in both.
    double Mass(int i, int k) const { return _mass[size_t(i * _model->nv + k)]; }

private:
    mjModel* _model = nullptr;
    mjData* _data = nullptr;
    std::vector<double> _mass;
};

bool SameDiagonals(TarvoArmTerms& ours, MujocoArmTerms& theirs) {
    ours.Compute();
    theirs.Compute();
    for (int i = 0; i < kDofs; ++i) {
        // The tolerance is relative, 0.5 percent of MuJoCo's entry: a diagonal of 2.0 may differ
        // by up to 0.01.
        if (std::abs(double(ours.Mass(i, i)) - theirs.Mass(i, i)) > 5e-3 * theirs.Mass(i, i)) {
            return false;
        }
    }
    return true;
}

void BM_TarvoNewtonEulerTerms(benchmark::State& state) {
    TarvoArmTerms ours;
    MujocoArmTerms theirs;
    if (!ours.Ok() || !theirs.Ok()) {
        state.SkipWithError(ours.Ok() ? "MuJoCo model not loaded" : ours.Message());
        return;
    }
    if (!SameDiagonals(ours, theirs)) {
        state.SkipWithError("mass matrices differ");
        return;
    }
    for (auto _ : state) {
        ours.Compute();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TarvoNewtonEulerTerms)->Unit(benchmark::kMicrosecond);

void BM_MujocoForwardFullM(benchmark::State& state) {
    MujocoArmTerms theirs;
    if (!theirs.Ok()) {
        state.SkipWithError("MuJoCo model not loaded");
        return;
    }
    for (auto _ : state) {
        theirs.Compute();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MujocoForwardFullM)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
