// Point-contact queries against a plane, a sphere and an oriented box beside the same formulas on
// Eigen arrays (vectorised by Eigen). Both sides take 10^6 points (one array of xyz triples, read
// in place by Eigen through a Map), threshold 0.05, a rotated and moved collider, and produce the
// same outputs: the ascending indices of the contacting points with each one's collider-frame
// position, signed distance and gradient. The points are uniform in [-2, 2]^3; about 50 % touch
// the plane, 7.6 % the sphere and 6.6 % the box. The box counts may differ by a point on the box's
// boundary: Eigen carries points into the collider frame and then into the box, we go straight
// into the box frame, and the roundings differ.
//
//   build/release/bin/tarvo_core_bench --benchmark_filter=PointContacts
//       --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//
// Workers: 1 runs everything on the calling thread; 16 splits the points into chunks of at least
// 5000 on our task scheduler (FindPointContactsParallel) or, for Eigen, into as many chunks on a
// oneTBB arena of the same size, each chunk's outputs concatenated in order afterwards.
#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace {

using tarvo::NdArray;
using Vec3 = NdArray<float, 3>;

constexpr int kNumPoints = 1000000;
constexpr float kThreshold = 0.05f;
constexpr int kGrain = 5000;

const std::vector<Vec3>& Points() {
    static const std::vector<Vec3> points = [] {
        std::mt19937 rng(12345);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        std::vector<Vec3> p(kNumPoints);
        for (Vec3& x : p) {
            x = {u(rng), u(rng), u(rng)};
        }
        return p;
    }();
    return points;
}

const tarvo::TransformRT kPose{tarvo::Quaternion{0.1f, -0.2f, 0.15f, 0.96f}.Normalized(), {0.1f, -0.05f, 0.2f}};
const tarvo::Plane kPlane{{0.0f, 1.0f, 0.0f}, 0.0f};
const tarvo::Sphere kSphere{{0.1f, 0.0f, -0.1f}, 1.0f};
tarvo::Obb Box() {
    tarvo::Obb box;
    // A rotation of 30 degrees about z, then half extents 0.9, 0.6, 0.8.
    const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);
    box.transform.rotation[0] = {c, -s, 0, 0};
    box.transform.rotation[1] = {s, c, 0, 0};
    box.transform.rotation[2] = {0, 0, 1, 0};
    box.transform.translation = {0.05f, 0.1f, 0.0f, 1.0f};
    box.halfExtents = {0.9f, 0.6f, 0.8f, 0.0f};
    return box;
}
const tarvo::Obb kBox = Box();

enum Kind { kPlaneKind = 0, kSphereKind = 1, kBoxKind = 2 };

// ---- ours

template <typename C> void RunTarvo(benchmark::State& state, const C& collider) {
    const int workers = static_cast<int>(state.range(0));
    tarvo::TaskScheduler scheduler(workers);
    const std::vector<Vec3>& points = Points();
    size_t contacts = 0;
    for (auto _ : state) {
        tarvo::DynamicArray<int> indices;
        tarvo::DynamicArray<Vec3> positions;
        tarvo::SdfInfo info;
        bool unit = false;
        tarvo::FindPointContactsParallel(tarvo::Span<const Vec3>(points), &collider,
                                         tarvo::ContactDetectionParams{kThreshold, true}, kPose, indices, positions,
                                         info, unit, workers == 1 ? kNumPoints : kGrain);
        contacts = indices.size();
        benchmark::DoNotOptimize(info.gradients.data());
    }
    state.counters["contacts"] = static_cast<double>(contacts);
    state.SetItemsProcessed(state.iterations() * kNumPoints);
}

// ---- Eigen: the same formulas over whole arrays, then the contacts gathered in order

using Points3 = Eigen::Map<const Eigen::Array3Xf>;

struct EigenOutputs {
    std::vector<int> indices;
    std::vector<Vec3> positions;
    std::vector<float> distances;
    std::vector<Vec3> gradients;
    void Append(int i, const Eigen::Vector3f& p, float d, const Eigen::Vector3f& g) {
        indices.push_back(i);
        positions.push_back({p[0], p[1], p[2]});
        distances.push_back(d);
        gradients.push_back({g[0], g[1], g[2]});
    }
};

struct EigenPose {
    Eigen::Matrix3f rotationT;
    Eigen::Vector3f offset; // -R^T t
    EigenPose() {
        const Eigen::Quaternionf q(kPose.rotation.w, kPose.rotation.x, kPose.rotation.y, kPose.rotation.z);
        rotationT = q.toRotationMatrix().transpose();
        offset = -(rotationT * Eigen::Vector3f(kPose.translation[0], kPose.translation[1], kPose.translation[2]));
    }
};

void EigenQuery(Kind kind, const float* data, int first, int count, EigenOutputs& out) {
    static const EigenPose pose;
    const Points3 p(data + 3 * static_cast<size_t>(first), 3, count);
    // Collider-frame points.
    const Eigen::Array3Xf pc = ((pose.rotationT * p.matrix()).colwise() + pose.offset).array();
    const size_t reserve = static_cast<size_t>(count) / 4;
    out.indices.reserve(reserve);
    out.positions.reserve(reserve);
    out.distances.reserve(reserve);
    out.gradients.reserve(reserve);
    if (kind == kPlaneKind) {
        const Eigen::Vector3f n(kPlane.normal[0], kPlane.normal[1], kPlane.normal[2]);
        const Eigen::ArrayXf d = (n.transpose() * pc.matrix()).array().transpose() - kPlane.distance * n.squaredNorm();
        for (int i = 0; i < count; ++i) {
            if (d[i] <= kThreshold) {
                out.Append(first + i, pc.col(i).matrix(), d[i], n);
            }
        }
    } else if (kind == kSphereKind) {
        const Eigen::Array3Xf delta = pc.colwise() - Eigen::Array3f(kSphere.center[0], kSphere.center[1], kSphere.center[2]);
        const Eigen::ArrayXf l = delta.square().colwise().sum().sqrt().transpose();
        const Eigen::ArrayXf d = l - kSphere.radius;
        for (int i = 0; i < count; ++i) {
            if (d[i] <= kThreshold) {
                const Eigen::Vector3f g = l[i] < 1.1920929e-6f ? Eigen::Vector3f(1, 0, 0)
                                                               : Eigen::Vector3f(delta.col(i).matrix() / l[i]);
                out.Append(first + i, pc.col(i).matrix(), d[i], g);
            }
        }
    } else {
        Eigen::Matrix3f m;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                m(r, c) = kBox.transform.rotation[r][c];
            }
        }
        const Eigen::Vector3f u(kBox.transform.translation[0], kBox.transform.translation[1],
                                kBox.transform.translation[2]);
        const Eigen::Array3f h(kBox.halfExtents[0], kBox.halfExtents[1], kBox.halfExtents[2]);
        const Eigen::Array3Xf b = (m.transpose() * (pc.matrix().colwise() - u)).array();
        const Eigen::Array<bool, 1, Eigen::Dynamic> hit =
            (b.abs() <= (h + kThreshold).replicate(1, count)).colwise().all();
        const Eigen::Array3Xf face = (-b.abs()).colwise() + h;
        const Eigen::Array3Xf clamped = b.max((-h).replicate(1, count)).min(h.replicate(1, count));
        const Eigen::ArrayXf outside = (b - clamped).square().colwise().sum().sqrt().transpose();
        const Eigen::ArrayXf nearest = face.colwise().minCoeff().transpose();
        for (int i = 0; i < count; ++i) {
            if (!hit[i]) {
                continue;
            }
            const bool inside = nearest[i] >= 0.0f;
            const float d = inside ? -nearest[i] : outside[i];
            Eigen::Vector3f g = Eigen::Vector3f::Zero();
            if (d < 1.1920929e-6f) {
                const int k = face(0, i) == nearest[i] ? 0 : face(1, i) == nearest[i] ? 1 : 2;
                g[k] = b(k, i) >= 0.0f ? 1.0f : -1.0f;
            } else {
                g = (b.col(i) - clamped.col(i)).matrix() / d;
            }
            out.Append(first + i, (m * b.col(i).matrix() + u), d, m * g);
        }
    }
}

void RunEigen(benchmark::State& state, Kind kind) {
    const int workers = static_cast<int>(state.range(0));
    const float* data = Points()[0].data();
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, workers);
    oneapi::tbb::task_arena arena(workers, 1);
    // The chunking of FindPointContactsParallel with this many workers.
    const int chunks = workers == 1 ? 1 : std::min(2 * (workers - 1) + 2, kNumPoints / kGrain);
    const int chunkSize = kNumPoints / chunks;
    size_t contacts = 0;
    for (auto _ : state) {
        std::vector<EigenOutputs> parts(static_cast<size_t>(chunks));
        const auto run = [&](int k) {
            const int first = k * chunkSize;
            const int count = k == chunks - 1 ? kNumPoints - first : chunkSize;
            EigenQuery(kind, data, first, count, parts[static_cast<size_t>(k)]);
        };
        if (chunks == 1) {
            run(0);
        } else {
            arena.execute([&] { oneapi::tbb::parallel_for(0, chunks, run); });
        }
        EigenOutputs& all = parts[0];
        for (size_t k = 1; k < parts.size(); ++k) {
            all.indices.insert(all.indices.end(), parts[k].indices.begin(), parts[k].indices.end());
            all.positions.insert(all.positions.end(), parts[k].positions.begin(), parts[k].positions.end());
            all.distances.insert(all.distances.end(), parts[k].distances.begin(), parts[k].distances.end());
            all.gradients.insert(all.gradients.end(), parts[k].gradients.begin(), parts[k].gradients.end());
        }
        contacts = all.indices.size();
        benchmark::DoNotOptimize(all.gradients.data());
    }
    state.counters["contacts"] = static_cast<double>(contacts);
    state.SetItemsProcessed(state.iterations() * kNumPoints);
}

void BM_PointContacts_Plane_Tarvo(benchmark::State& state) { RunTarvo(state, kPlane); }
void BM_PointContacts_Plane_Eigen(benchmark::State& state) { RunEigen(state, kPlaneKind); }
void BM_PointContacts_Sphere_Tarvo(benchmark::State& state) { RunTarvo(state, kSphere); }
void BM_PointContacts_Sphere_Eigen(benchmark::State& state) { RunEigen(state, kSphereKind); }
void BM_PointContacts_Box_Tarvo(benchmark::State& state) { RunTarvo(state, kBox); }
void BM_PointContacts_Box_Eigen(benchmark::State& state) { RunEigen(state, kBoxKind); }

BENCHMARK(BM_PointContacts_Plane_Tarvo)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointContacts_Plane_Eigen)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointContacts_Sphere_Tarvo)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointContacts_Sphere_Eigen)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointContacts_Box_Tarvo)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointContacts_Box_Eigen)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
