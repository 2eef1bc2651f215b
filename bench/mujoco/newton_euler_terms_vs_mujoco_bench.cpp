#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include <mujoco/mujoco.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "mujoco_chain_model.h"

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
    TarvoArmTerms() : _context(tarvo::CreateContext(0)), _scene(_context->CreateScene("arm")) {
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        const std::vector<float> coordinates = {0.0f, -0.02f, -0.02f, 0.3f, -0.02f, -0.02f, 0.0f, 0.02f, -0.02f,
                                                0.3f, 0.02f,  -0.02f, 0.0f, -0.02f, 0.02f,  0.3f, -0.02f, 0.02f,
                                                0.0f, 0.02f,  0.02f,  0.3f, 0.02f,  0.02f};
        const std::vector<int> triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                                            2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
        const tarvo::ShapeHandle box =
            _context->CreateTriMeshShape(tarvo::Span<const float>(coordinates.data(), coordinates.size()),
                                         tarvo::Span<const int>(triangles.data(), triangles.size()), _error);
        tarvo::ArticulatedActorParams params;
        params.worldFromRoot.translation = {0.0f, 0.0f, 1.0f};
        for (int i = 0; i < kDofs; ++i) {
            tarvo::ArticulatedJointParams joint;
            joint.type = tarvo::ArticulatedJointType::Revolute;
            joint.axis = i % 2 == 0 ? tarvo::NdArray<float, 3>{0.0f, 0.0f, 1.0f} : tarvo::NdArray<float, 3>{0.0f, 1.0f, 0.0f};
            if (i > 0) {
                joint.parentLinkFromJoint.translation = {0.3f, 0.0f, 0.0f};
            }
            params.joints.push_back(joint);
            tarvo::ArticulatedLinkParams link;
            link.parentLink = i - 1;
            link.shape = box;
            link.colliderType = tarvo::ColliderType::None;
            link.mass = 1.0f;
            link.centerOfMass = tarvo::NdArray<float, 3>{0.15f, 0.0f, 0.0f};
            link.momentOfInertia = tarvo::NdArray<float, 6>{0.0002f, 0.0f, 0.0f, 0.0076f, 0.0f, 0.0076f};
            params.links.push_back(link);
        }
        tarvo::Actor* arm = _scene->CreateArticulatedActor(params, _error);
        _terms = tarvo::experimental::CreateNewtonEulerTerms(arm, _context, _error);
    }
    ~TarvoArmTerms() { tarvo::DestroyContext(_context); }

    bool Ok() const { return _error.IsOK() && _terms != nullptr; }
    const char* Message() const { return _error.GetMessage(); }

    void Compute() {
        _terms->Compute(0.01f, _q, _qd, _mass, _coriolis, _jacobian, _gravity, _error);
    }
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
            return;
        }
        _data = mj_makeData(_model);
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
        mj_fullM(_model, _mass.data(), _data->qM);
    }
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
