// Island operators side by side with Eigen's SparseMatrix<float, RowMajor>:
//   - the 3 x 3 block range product y = A x over all rows of a condensed island matrix, against
//     Eigen's y = A * x on the same matrix (compressed rows);
//   - the condensation of an island (actor blocks plus interaction records) into one 3 x 3 block
//     matrix, against Eigen summing the same blocks, each placed in a matrix of the island's size,
//     with `+=` in the same order (and, as a second peer, setFromTriplets over all their entries).
//   build/release/bin/tarvo_core_bench --benchmark_filter=Island
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 (one command line)
//
// The island: rows = 3 x block rows, ten actors of about equal size, each a banded 3 x 3 block
// matrix (block row i holds the blocks of columns i - 2 .. i + 2 of its actor, 15 entries per
// scalar row); R interaction records, each a full 6 x 6 block (2 x 2 blocks) at random block-aligned
// rows and columns, on or off the diagonal. Eigen runs single-threaded (no OpenMP); the engine's
// figures without scheduler are single-threaded, those with 15 workers use the caller plus 15.
// The machine is shared: compare the ratios within one run.

#include <benchmark/benchmark.h>

#include <Eigen/SparseCore>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace {

using EigenRowMajor = Eigen::SparseMatrix<float, Eigen::RowMajor, int>;
using Block3 = tarvo::OwningBlockSparseMatrix<3>;

constexpr int kActors = 10;
constexpr int kBand = 2;

struct IslandData {
    int32_t blockRows = 0;
    std::vector<int32_t> actorBlockOffsets;
    std::vector<Block3> actors;
    std::vector<std::pair<int32_t, int32_t>> recordBlockOffsets;
    std::vector<Block3> records;

    int32_t Rows() const { return 3 * blockRows; }

    tarvo::IslandOperators<float> Operators() const {
        std::vector<tarvo::IslandOperators<float>::ActorEntry> actorEntries;
        for (size_t a = 0; a < actors.size(); ++a) {
            actorEntries.push_back({3 * actorBlockOffsets[a], tarvo::MakeConstView(actors[a])});
        }
        std::vector<tarvo::IslandOperators<float>::InteractionEntry> interactionEntries;
        for (size_t k = 0; k < records.size(); ++k) {
            interactionEntries.push_back({3 * recordBlockOffsets[k].first, 3 * recordBlockOffsets[k].second,
                                          tarvo::MakeConstView(records[k]), std::nullopt});
        }
        return tarvo::IslandOperators<float>(std::move(actorEntries), std::move(interactionEntries), {}, {});
    }
};

Block3 BandedActor(int32_t blockRows, std::mt19937& random) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    tarvo::DynamicArray<int> ptr{0};
    tarvo::DynamicArray<int> idx;
    tarvo::DynamicArray<float> values;
    for (int32_t i = 0; i < blockRows; ++i) {
        for (int32_t j = std::max(0, i - kBand); j <= std::min(blockRows - 1, i + kBand); ++j) {
            idx.push_back(j);
        }
        ptr.push_back(int(idx.size()));
    }
    values.Resize(idx.size() * 9);
    for (float& v : values) {
        v = uniform(random);
    }
    return Block3(blockRows, std::move(ptr), std::move(idx), std::move(values));
}

Block3 FullRecord(std::mt19937& random) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    tarvo::DynamicArray<float> values;
    values.Resize(36);
    for (float& v : values) {
        v = uniform(random);
    }
    return Block3(2, tarvo::DynamicArray<int>{0, 2, 4}, tarvo::DynamicArray<int>{0, 1, 0, 1}, std::move(values));
}

const IslandData& Island(int32_t blockRows, int32_t records) {
    static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<IslandData>> cache;
    std::unique_ptr<IslandData>& entry = cache[{blockRows, records}];
    if (!entry) {
        entry = std::make_unique<IslandData>();
        IslandData& island = *entry;
        std::mt19937 random(uint32_t(blockRows) * 7919u + uint32_t(records));
        island.blockRows = blockRows;
        for (int a = 0; a < kActors; ++a) {
            const int32_t first = int32_t(int64_t(a) * blockRows / kActors);
            const int32_t end = int32_t(int64_t(a + 1) * blockRows / kActors);
            island.actorBlockOffsets.push_back(first);
            island.actors.push_back(BandedActor(end - first, random));
        }
        std::uniform_int_distribution<int32_t> place(0, blockRows - 2);
        for (int32_t k = 0; k < records; ++k) {
            island.recordBlockOffsets.push_back({place(random), place(random)});
            island.records.push_back(FullRecord(random));
        }
    }
    return *entry;
}

// The entries of a 3 x 3 block matrix placed at block (rowBlock, colBlock), as triplets.
void AppendTriplets(const Block3& m, int32_t rowBlock, int32_t colBlock,
                    std::vector<Eigen::Triplet<float, int>>& triplets) {
    for (int32_t i = 0; i < m.BlockRows(); ++i) {
        const int32_t n = m._ptr[i + 1] - m._ptr[i];
        for (int32_t k = 0; k < n; ++k) {
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    triplets.emplace_back(3 * (rowBlock + i) + r, 3 * (colBlock + m._idx[m._ptr[i] + k]) + c,
                                          m.BlockValue(i, k, r, c));
                }
            }
        }
    }
}

EigenRowMajor PlacedEigen(const Block3& m, int32_t rowBlock, int32_t colBlock, int32_t rows) {
    std::vector<Eigen::Triplet<float, int>> triplets;
    AppendTriplets(m, rowBlock, colBlock, triplets);
    EigenRowMajor placed(rows, rows);
    placed.setFromTriplets(triplets.begin(), triplets.end());
    return placed;
}

// A scheduler with that many workers, bound to the calling thread while it lives; none for 0.
std::unique_ptr<tarvo::TaskScheduler> MakeScheduler(int workers) {
    return workers > 0 ? std::make_unique<tarvo::TaskScheduler>(workers) : nullptr;
}

// ---- y = A x on the condensed matrix -----------------------------------------------------------------

constexpr int32_t kProductRecords = 1000;

struct ProductData {
    Block3 condensed;
    EigenRowMajor eigen;
    Eigen::VectorXf x;
};

const ProductData& Product(int32_t blockRows) {
    static std::map<int32_t, std::unique_ptr<ProductData>> cache;
    std::unique_ptr<ProductData>& entry = cache[blockRows];
    if (!entry) {
        entry = std::make_unique<ProductData>();
        const IslandData& island = Island(blockRows, kProductRecords);
        entry->condensed = island.Operators().CondenseToBlockSparse<3>();
        const tarvo::OwningSparseMatrix rows =
            tarvo::ConvertBlockSparseToSparse<3, float>(tarvo::MakeConstView(entry->condensed));
        entry->eigen = Eigen::Map<const EigenRowMajor>(rows.Rows(), rows.Cols(), rows.NumNonZeros(), rows._ptr.data(),
                                                       rows._idx.data(), rows._v.data());
        std::mt19937 random(3);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        entry->x = Eigen::VectorXf(island.Rows());
        for (int32_t i = 0; i < island.Rows(); ++i) {
            entry->x[i] = uniform(random);
        }
    }
    return *entry;
}

// Times y = product(x) and, for the engine's products, records how far y lies from Eigen's.
template <typename Fn>
void TimeProduct(benchmark::State& state, const ProductData& data, bool compare, const Fn& product) {
    Eigen::VectorXf y(data.x.size());
    for (auto _ : state) {
        product(y);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    if (compare) {
        const Eigen::VectorXf reference = data.eigen * data.x;
        state.counters["maxDiffToEigen"] = (reference - y).cwiseAbs().maxCoeff();
    }
    state.counters["rows"] = double(data.eigen.rows());
    state.counters["nnz"] = double(data.eigen.nonZeros());
    state.SetBytesProcessed(state.iterations() * data.eigen.nonZeros() * 8);
}

// Arguments: block rows, workers besides the caller.
void BM_IslandBlock3Product_Tarvo(benchmark::State& state) {
    const ProductData& data = Product(int32_t(state.range(0)));
    const auto scheduler = MakeScheduler(int(state.range(1)));
    const tarvo::BlockSparseMatrixView<float const, 3> a = tarvo::MakeConstView(data.condensed);
    TimeProduct(state, data, true, [&](Eigen::VectorXf& y) {
        a.AccessorApplyToRange(tarvo::details::ColMajorAccessor<const float>{data.x.data(), a.Cols()},
                               tarvo::details::ColMajorAccessor<float>{y.data(), a.Rows()}, 0, a.Rows());
    });
}

void BM_IslandBlock3Product_Eigen(benchmark::State& state) {
    const ProductData& data = Product(int32_t(state.range(0)));
    TimeProduct(state, data, false, [&](Eigen::VectorXf& y) { y.noalias() = data.eigen * data.x; });
}

// The same product block by block through the island operator (actors assigned, then every
// record added), for comparison with the condensed form.
void BM_IslandBlock3Product_TarvoIslandBlocks(benchmark::State& state) {
    const ProductData& data = Product(int32_t(state.range(0)));
    const auto scheduler = MakeScheduler(int(state.range(1)));
    const tarvo::IslandOperators<float> ops = Island(int32_t(state.range(0)), kProductRecords).Operators();
    TimeProduct(state, data, true, [&](Eigen::VectorXf& y) {
        ops.Apply(tarvo::ConstDenseVectorViewOf<float>(data.x.data(), ops.Cols()),
                  tarvo::DenseVectorViewOf<float>(y.data(), ops.Rows()));
    });
}

// ---- Condensation ------------------------------------------------------------------------------------

void CondensationCounters(benchmark::State& state, const IslandData& island, int64_t nnz) {
    state.counters["rows"] = double(island.Rows());
    state.counters["records"] = double(island.records.size());
    state.counters["nnz"] = double(nnz);
}

// Arguments: block rows, records, workers besides the caller. The condensation runs on the calling
// thread alone (an island is condensed inside its own solve task).
void BM_IslandCondense_Tarvo(benchmark::State& state) {
    const IslandData& island = Island(int32_t(state.range(0)), int32_t(state.range(1)));
    const auto scheduler = MakeScheduler(int(state.range(2)));
    const tarvo::IslandOperators<float> ops = island.Operators();
    int64_t nnz = 0;
    for (auto _ : state) {
        const tarvo::CondensedMatrix<float> condensed = ops.CondenseFullMatrix();
        nnz = std::get<0>(condensed).NumNonZeros();
        benchmark::DoNotOptimize(std::get<0>(condensed)._v.data());
    }
    CondensationCounters(state, island, nnz);
}

// Every block placed in a matrix of the island's size beforehand; the timed part sums them with
// `+=` in the engine's order (the records in list order, then the actors).
void BM_IslandCondense_EigenPlusEquals(benchmark::State& state) {
    const IslandData& island = Island(int32_t(state.range(0)), int32_t(state.range(1)));
    std::vector<EigenRowMajor> placed;
    for (size_t k = 0; k < island.records.size(); ++k) {
        placed.push_back(PlacedEigen(island.records[k], island.recordBlockOffsets[k].first,
                                     island.recordBlockOffsets[k].second, island.Rows()));
    }
    for (size_t a = 0; a < island.actors.size(); ++a) {
        placed.push_back(
            PlacedEigen(island.actors[a], island.actorBlockOffsets[a], island.actorBlockOffsets[a], island.Rows()));
    }
    int64_t nnz = 0;
    for (auto _ : state) {
        EigenRowMajor sum = placed[0];
        for (size_t k = 1; k < placed.size(); ++k) {
            sum += placed[k];
        }
        nnz = sum.nonZeros();
        benchmark::DoNotOptimize(sum.valuePtr());
    }
    CondensationCounters(state, island, nnz);
}

// One setFromTriplets over the entries of every block (duplicates summed).
void BM_IslandCondense_EigenSetFromTriplets(benchmark::State& state) {
    const IslandData& island = Island(int32_t(state.range(0)), int32_t(state.range(1)));
    std::vector<Eigen::Triplet<float, int>> triplets;
    for (size_t k = 0; k < island.records.size(); ++k) {
        AppendTriplets(island.records[k], island.recordBlockOffsets[k].first, island.recordBlockOffsets[k].second,
                       triplets);
    }
    for (size_t a = 0; a < island.actors.size(); ++a) {
        AppendTriplets(island.actors[a], island.actorBlockOffsets[a], island.actorBlockOffsets[a], triplets);
    }
    int64_t nnz = 0;
    for (auto _ : state) {
        EigenRowMajor sum(island.Rows(), island.Rows());
        sum.setFromTriplets(triplets.begin(), triplets.end());
        nnz = sum.nonZeros();
        benchmark::DoNotOptimize(sum.valuePtr());
    }
    CondensationCounters(state, island, nnz);
}

// Block rows 3334, 33334 and 333334: rows 10002, 100002 and 1000002.
constexpr int64_t kBlockRows[] = {3334, 33334, 333334};
constexpr int64_t kRecords[] = {10, 100, 1000, 10000};

void ProductArgs(benchmark::internal::Benchmark* b) {
    for (int64_t blockRows : kBlockRows) {
        b->Args({blockRows, 0});
    }
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
void ProductArgsWithWorkers(benchmark::internal::Benchmark* b) {
    for (int64_t blockRows : kBlockRows) {
        b->Args({blockRows, 0})->Args({blockRows, 15});
    }
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
void CondenseArgs(benchmark::internal::Benchmark* b) {
    for (int64_t blockRows : kBlockRows) {
        for (int64_t records : kRecords) {
            b->Args({blockRows, records, 0});
        }
    }
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}
// Eigen's pairwise sums cost rows x (records + actors) and one island-sized operand per block:
// only the combinations with rows x records up to about 10^8 are run.
void PlusEqualsArgs(benchmark::internal::Benchmark* b) {
    for (int64_t blockRows : kBlockRows) {
        for (int64_t records : kRecords) {
            if (blockRows * records <= 34000000) {
                b->Args({blockRows, records, 0});
            }
        }
    }
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_IslandBlock3Product_Tarvo)->Apply(ProductArgsWithWorkers);
BENCHMARK(BM_IslandBlock3Product_TarvoIslandBlocks)->Apply(ProductArgsWithWorkers);
BENCHMARK(BM_IslandBlock3Product_Eigen)->Apply(ProductArgs);
BENCHMARK(BM_IslandCondense_Tarvo)->Apply(CondenseArgs);
BENCHMARK(BM_IslandCondense_EigenPlusEquals)->Apply(PlusEqualsArgs);
BENCHMARK(BM_IslandCondense_EigenSetFromTriplets)->Apply(CondenseArgs);

} // namespace
