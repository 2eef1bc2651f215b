// Spatial hashing of a 1M-point cloud and boundary extraction of a 1M-tetrahedron mesh, each
// against a std::unordered_map (or brute-force) baseline doing the same work.
//   build/release/bin/tarvo_core_bench --benchmark_filter='SpatialHash|Boundary|TetMesh'

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/spatial_hash_table.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"

namespace {

using tarvo::NdArray;
using Vec3 = NdArray<float, 3>;

// Times neighbour search and boundary extraction on fixed, reproducible inputs, with simpler
// baselines beside them. Cloud, Queries and BoxMesh each build their data once, on first call, and
// hand out references that the benchmarks only read. The point benchmarks either fill a structure
// inside the timed loop or fill it beforehand and time only the lookups. The mesh benchmarks
// extract boundary faces in two ways, then time a full mesh construction. Paired benchmarks count
// the same kind of item (points, queries or tetrahedra), so their items per second compare
// directly.
constexpr int kNumPoints = 1 << 20;
// Cell edge and search radius at once. The queries visit only the cells next to their own, which
// is enough only while the radius does not exceed the cell edge.
constexpr float kCellSize = 1.0f;
constexpr int kNumQueries = 1 << 14;

// About one point per unit cell.
const std::vector<Vec3>& Cloud() {
    static const std::vector<Vec3> points = [] {
        std::mt19937 rng(1);
        // 101.6 cubed is about 1,048,772, close to the 1,048,576 points, which gives the density
        // of one point per unit cell.
        std::uniform_real_distribution<float> u(0.0f, 101.6f);
        std::vector<Vec3> p(kNumPoints);
        for (Vec3& x : p) {
            x = {u(rng), u(rng), u(rng)};
        }
        return p;
    }();
    return points;
}

const std::vector<Vec3>& Queries() {
    static const std::vector<Vec3> queries = [] {
        // A seed other than the cloud's: with the same seed and range, the queries would repeat
        // the first cloud points exactly.
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(0.0f, 101.6f);
        std::vector<Vec3> q(kNumQueries);
        for (Vec3& x : q) {
            x = {u(rng), u(rng), u(rng)};
        }
        return q;
    }();
    return queries;
}

uint64_t CellKey(int x, int y, int z) {
    // Packs three 21-bit fields, so (1, 2, 3) becomes 1 << 42 | 2 << 21 | 3. The mask keeps a
    // negative coordinate inside its field: -1 becomes 0x1FFFFF. Keys are unique while coordinates
    // stay within -2^20 to 2^20 - 1, and the neighbour at -1 of a query in cell 0 cannot collide
    // with a cell of the cloud.
    return (static_cast<uint64_t>(static_cast<uint32_t>(x) & 0x1FFFFF) << 42) |
           (static_cast<uint64_t>(static_cast<uint32_t>(y) & 0x1FFFFF) << 21) |
           (static_cast<uint64_t>(static_cast<uint32_t>(z) & 0x1FFFFF));
}

int Floor(float v) {
    // The floor matters below zero: -0.5 belongs to cell -1, while a plain cast would truncate it
    // to 0.
    return static_cast<int>(std::floor(v / kCellSize));
}

float Distance2(const Vec3& a, const Vec3& b) {
    // Stays squared, so callers compare it with the squared radius and no square root is timed.
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

void BM_SpatialHashBuild(benchmark::State& state) {
    const std::vector<Vec3>& points = Cloud();
    // Constructed before the loop, so its set-up is not timed; each round measures a reset and the
    // insertions.
    tarvo::SpatialHashTable table(kCellSize, kNumPoints, 2 * kNumPoints);
    for (auto _ : state) {
        // Every round adds the same indices 0 to kNumPoints - 1 again, so the previous round's
        // points have to go first.
        table.Reset();
        for (int i = 0; i < kNumPoints; ++i) {
            table.AddPoint(i, points[i]);
        }
        benchmark::DoNotOptimize(table.GetNumPoints());
    }
    state.SetItemsProcessed(state.iterations() * kNumPoints);
}
BENCHMARK(BM_SpatialHashBuild)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapBuild(benchmark::State& state) {
    const std::vector<Vec3>& points = Cloud();
    std::unordered_map<uint64_t, std::vector<int>> cells;
    for (auto _ : state) {
        // Kept between rounds like the table: clearing keeps the buckets.
        cells.clear();
        // There can be no more occupied cells than points, so this many buckets avoids rehashing
        // during the fill.
        cells.reserve(kNumPoints);
        for (int i = 0; i < kNumPoints; ++i) {
            // The first point of a cell creates its vector. Clearing the map destroyed last
            // round's vectors, so their allocations are part of every round's time.
            cells[CellKey(Floor(points[i][0]), Floor(points[i][1]), Floor(points[i][2]))].push_back(i);
        }
        benchmark::DoNotOptimize(cells.size());
    }
    state.SetItemsProcessed(state.iterations() * kNumPoints);
}
BENCHMARK(BM_UnorderedMapBuild)->Unit(benchmark::kMillisecond);

// Neighbours within one cell size: the bins of the 27 surrounding cells, each bin walked once
// (distinct cells may share a bin).
void BM_SpatialHashQuery(benchmark::State& state) {
    const std::vector<Vec3>& points = Cloud();
    const std::vector<Vec3>& queries = Queries();
    tarvo::SpatialHashTable table(kCellSize, kNumPoints, 2 * kNumPoints);
    for (int i = 0; i < kNumPoints; ++i) {
        table.AddPoint(i, points[i]);
    }
    int64_t found = 0;
    for (auto _ : state) {
        for (const Vec3& q : queries) {
            const NdArray<int, 3> cell = table.ComputeCell(q);
            // Room for the worst case, in which all 27 cells fall into different bins.
            int bins[27];
            int numBins = 0;
            for (int dz = -1; dz <= 1; ++dz) {
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int bin = table.ComputeBinOfCell({cell[0] + dx, cell[1] + dy, cell[2] + dz});
                        // Without this check, two cells sharing a bin would have that bin walked
                        // twice and its points counted twice. At most 27 entries are searched, so
                        // a linear scan will do.
                        if (std::find(bins, bins + numBins, bin) == bins + numBins) {
                            bins[numBins++] = bin;
                        }
                    }
                }
            }
            for (int b = 0; b < numBins; ++b) {
                // A bin is a linked chain of point indices: the head, then each next point, until
                // -1. An empty bin starts at -1 and is skipped.
                for (int id = table.GetBinHead(bins[b]); id != -1; id = table.GetNextPoint(id)) {
                    // Adds 0 or 1 without a branch. The distance test also drops points of far
                    // cells that merely share the bin.
                    found += Distance2(points[id], q) <= kCellSize * kCellSize;
                }
            }
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * kNumQueries);
}
BENCHMARK(BM_SpatialHashQuery)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapQuery(benchmark::State& state) {
    const std::vector<Vec3>& points = Cloud();
    const std::vector<Vec3>& queries = Queries();
    std::unordered_map<uint64_t, std::vector<int>> cells;
    cells.reserve(kNumPoints);
    for (int i = 0; i < kNumPoints; ++i) {
        cells[CellKey(Floor(points[i][0]), Floor(points[i][1]), Floor(points[i][2]))].push_back(i);
    }
    int64_t found = 0;
    for (auto _ : state) {
        for (const Vec3& q : queries) {
            const int cx = Floor(q[0]), cy = Floor(q[1]), cz = Floor(q[2]);
            for (int dz = -1; dz <= 1; ++dz) {
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        // Uses find rather than operator[], which would insert an empty vector for
                        // each unoccupied cell and grow the map while it is timed. Distinct cells
                        // have distinct keys here, so no duplicate check is needed.
                        const auto it = cells.find(CellKey(cx + dx, cy + dy, cz + dz));
                        if (it == cells.end()) {
                            continue;
                        }
                        for (int id : it->second) {
                            found += Distance2(points[id], q) <= kCellSize * kCellSize;
                        }
                    }
                }
            }
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * kNumQueries);
}
BENCHMARK(BM_UnorderedMapQuery)->Unit(benchmark::kMillisecond);

// Brute force over all points, on 64 of the queries (items are queries, so rates compare).
void BM_BruteForceQuery(benchmark::State& state) {
    const std::vector<Vec3>& points = Cloud();
    const std::vector<Vec3>& queries = Queries();
    int64_t found = 0;
    for (auto _ : state) {
        // 64 queries over 2^20 points are already 67,108,864 distance tests per iteration.
        for (int q = 0; q < 64; ++q) {
            for (const Vec3& p : points) {
                found += Distance2(p, queries[q]) <= kCellSize * kCellSize;
            }
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_BruteForceQuery)->Unit(benchmark::kMillisecond);

// 58 x 58 x 60 cells of five tetrahedra: 1,009,200 tetrahedra.
const std::pair<std::vector<Vec3>, std::vector<NdArray<int, 4>>>& BoxMesh() {
    static const auto mesh = tarvo::UniformCubeTetMeshData({58, 58, 60}, {1.0f, 1.0f, 1.0f});
    return mesh;
}

void BM_TetBoundaryFaces(benchmark::State& state) {
    const auto& tets = BoxMesh().second;
    size_t numBoundary = 0;
    for (auto _ : state) {
        const tarvo::tet_mesh_detail::BoundaryFaces faces = tarvo::tet_mesh_detail::FindBoundaryFaces(tets);
        // The count goes out as the "boundary" counter, which the map version reports too, so the
        // two results can be compared.
        numBoundary = faces.faces.size();
        benchmark::DoNotOptimize(faces.faces.data());
    }
    state.counters["boundary"] = static_cast<double>(numBoundary);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tets.size()));
}
BENCHMARK(BM_TetBoundaryFaces)->Unit(benchmark::kMillisecond);

// The same face count and boundary collection over std::unordered_map keyed by the sorted triple.
void BM_UnorderedMapBoundaryFaces(benchmark::State& state) {
    const auto& tets = BoxMesh().second;
    size_t numBoundary = 0;
    for (auto _ : state) {
        // For one face, the number of tetrahedra using it and the packed position of the latest
        // use.
        struct Use {
            int count;
            int lastUse;
        };
        std::unordered_map<uint64_t, Use> faces;
        // Each tetrahedron has four faces and an inner face is shared by two, so there are about
        // two distinct faces per tetrahedron, plus half the boundary count.
        faces.reserve(2 * tets.size());
        for (size_t e = 0; e < tets.size(); ++e) {
            for (int f = 0; f < 4; ++f) {
                int s[3] = {tets[e][tarvo::TetrahedralMesh::kFaceNodes[f][0]],
                            tets[e][tarvo::TetrahedralMesh::kFaceNodes[f][1]],
                            tets[e][tarvo::TetrahedralMesh::kFaceNodes[f][2]]};
                // Neighbouring tetrahedra list their shared face in different node orders; sorting
                // gives both the same key.
                std::sort(s, s + 3);
                // Node indices must stay below 2^21 = 2,097,152, or the fields would overlap.
                const uint64_t key = (uint64_t(s[0]) << 42) | (uint64_t(s[1]) << 21) | uint64_t(s[2]);
                // A new face starts at count 0 and an existing entry is left as it is, so the
                // increment below serves both cases.
                auto [it, inserted] = faces.try_emplace(key, Use{0, 0});
                ++it->second.count;
                // Packs tetrahedron and local face into one int: e = 5, f = 2 gives 22, and 22 / 4
                // = 5, 22 % 4 = 2 recover them.
                it->second.lastUse = static_cast<int>(4 * e) + f;
            }
        }
        std::vector<std::pair<int, int>> boundary;
        for (const auto& [key, use] : faces) {
            // A face used once lies on the boundary, and its last use is then its only use.
            if (use.count == 1) {
                boundary.push_back({use.lastUse / 4, use.lastUse % 4});
            }
        }
        numBoundary = boundary.size();
        benchmark::DoNotOptimize(boundary.data());
    }
    state.counters["boundary"] = static_cast<double>(numBoundary);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tets.size()));
}
BENCHMARK(BM_UnorderedMapBoundaryFaces)->Unit(benchmark::kMillisecond);

// The whole mesh construction (orientation, boundary, edges, adjacency, boundary surface).
void BM_TetMeshConstruction(benchmark::State& state) {
    const auto& [nodes, tets] = BoxMesh();
    for (auto _ : state) {
        // Built and destroyed in every iteration, so the time includes releasing the mesh.
        tarvo::TetrahedralMesh mesh(nodes, tets);
        benchmark::DoNotOptimize(mesh.GetNumBoundaryFaces());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tets.size()));
}
BENCHMARK(BM_TetMeshConstruction)->Unit(benchmark::kMillisecond);

} // namespace
