#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "tarvo_core/geometry/spatial_hash_table.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

std::vector<int> WalkBin(const SpatialHashTable& table, int bin) {
    std::vector<int> ids;
    for (int id = table.GetBinHead(bin); id != -1; id = table.GetNextPoint(id)) {
        ids.push_back(id);
    }
    return ids;
}

// Points within radius of a query through the bins of the 3x3x3 neighbouring cells (cell size
// >= radius); distinct cells may share a bin, so each bin is walked once.
std::vector<int> QueryRadius(const SpatialHashTable& table, const std::vector<Vec3>& points, const Vec3& q,
                             float radius) {
    const NdArray<int, 3> cell = table.ComputeCell(q);
    std::set<int> bins;
    for (int dz = -1; dz <= 1; ++dz) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                bins.insert(table.ComputeBinOfCell({cell[0] + dx, cell[1] + dy, cell[2] + dz}));
            }
        }
    }
    std::vector<int> found;
    for (int bin : bins) {
        for (int id : WalkBin(table, bin)) {
            const float dx = points[id][0] - q[0], dy = points[id][1] - q[1], dz = points[id][2] - q[2];
            if (dx * dx + dy * dy + dz * dz <= radius * radius) {
                found.push_back(id);
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(SpatialHashTableTest, BinCountIsTheNextPowerOfTwo) {
    const struct {
        int requested, size, mask;
    } cases[] = {{1000, 1024, 1023}, {1024, 1024, 1023}, {0, 1, 0}, {-5, 1, 0}, {1, 1, 0}, {3, 4, 3}};
    for (const auto& c : cases) {
        const SpatialHashTable table(1.0f, 4, c.requested);
        EXPECT_EQ(table.GetTableSize(), c.size) << c.requested;
        EXPECT_EQ(table.GetTableMask(), c.mask) << c.requested;
        EXPECT_EQ(table.GetBinHeads().size(), static_cast<size_t>(c.size));
        EXPECT_GE(table.GetOccupiedBins().capacity(), static_cast<size_t>(c.size));
    }
}

TEST(SpatialHashTableTest, CellsRoundTowardMinusInfinityAndBinsFollowTheHash) {
    const SpatialHashTable table(1.0f, 4, 1 << 20);
    EXPECT_EQ(table.ComputeCell({-0.5f, 0.0f, 0.0f}), (NdArray<int, 3>{-1, 0, 0}));
    EXPECT_EQ(table.ComputeCell({0.5f, 0.0f, 0.0f}), (NdArray<int, 3>{0, 0, 0}));
    EXPECT_EQ(table.ComputeCell({1e30f, -1e30f, 2.5f}), (NdArray<int, 3>{2147483647, -2147483647 - 1, 2}));
    // (-1 * 73856093) wraps in 32 bits before the mask.
    const uint32_t expected = (uint32_t(-1) * 73856093u) ^ (2u * 19349663u) ^ (3u * 83492791u);
    EXPECT_EQ(table.ComputeBinOfCell({-1, 2, 3}), static_cast<int>(expected & ((1u << 20) - 1)));
}

TEST(SpatialHashTableTest, BinWalkIsNewestFirstAndResetClearsOnlyWhatWasUsed) {
    SpatialHashTable table(1.0f, 8, 16);
    table.AddPoint(3, {0.25f, 0.25f, 0.25f});
    table.AddPoint(5, {0.75f, 0.5f, 0.1f});
    const int bin = table.ComputeBin({0.25f, 0.25f, 0.25f});
    EXPECT_EQ(WalkBin(table, bin), (std::vector<int>{5, 3}));
    EXPECT_EQ(table.GetNumPoints(), 2);
    EXPECT_EQ(table.GetOccupiedBins().size(), 1u);
    EXPECT_EQ(table.GetBoundsMin(), (Vec3{0.25f, 0.25f, 0.1f}));
    EXPECT_EQ(table.GetBoundsMax(), (Vec3{0.75f, 0.5f, 0.25f}));

    // Adding to a bin directly changes neither the count nor the bounds.
    table.AddPointToBin(1, 7);
    EXPECT_EQ(table.GetNumPoints(), 2);
    EXPECT_EQ(table.GetBoundsMax(), (Vec3{0.75f, 0.5f, 0.25f}));
    EXPECT_EQ(WalkBin(table, 7), (std::vector<int>{1}));
    EXPECT_EQ(table.GetOccupiedBins().size(), 2u);

    const size_t capacity = table.GetOccupiedBins().capacity();
    table.Reset();
    EXPECT_EQ(table.GetNumPoints(), 0);
    EXPECT_TRUE(table.GetOccupiedBins().empty());
    EXPECT_EQ(table.GetOccupiedBins().capacity(), capacity);
    for (int b = 0; b < table.GetTableSize(); ++b) {
        EXPECT_EQ(table.GetBinHead(b), -1);
    }
    EXPECT_TRUE(std::isinf(table.GetBoundsMin()[0]) && table.GetBoundsMin()[0] > 0);
    EXPECT_TRUE(std::isinf(table.GetBoundsMax()[2]) && table.GetBoundsMax()[2] < 0);
}

TEST(SpatialHashTableTest, BinsAndRadiusQueriesMatchBruteForce) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
    const int numPoints = 3000;
    std::vector<Vec3> points(numPoints);
    for (Vec3& p : points) {
        p = {coordinate(rng), coordinate(rng), coordinate(rng)};
    }
    const float cellSize = 0.4f;
    // Few bins, so that many cells share one: the walk must still be exact.
    SpatialHashTable table(cellSize, numPoints, 256);
    for (int round = 0; round < 2; ++round) {
        table.Reset();
        for (int i = 0; i < numPoints; ++i) {
            table.AddPoint(i, points[i]);
        }
        // Every bin holds exactly the points hashed to it, newest (highest id) first.
        std::vector<std::vector<int>> expected(table.GetTableSize());
        for (int i = numPoints - 1; i >= 0; --i) {
            expected[table.ComputeBin(points[i])].push_back(i);
        }
        for (int b = 0; b < table.GetTableSize(); ++b) {
            ASSERT_EQ(WalkBin(table, b), expected[b]) << "bin " << b;
        }
        for (int q = 0; q < 200; ++q) {
            const Vec3 query = {coordinate(rng), coordinate(rng), coordinate(rng)};
            std::vector<int> brute;
            for (int i = 0; i < numPoints; ++i) {
                const float dx = points[i][0] - query[0], dy = points[i][1] - query[1], dz = points[i][2] - query[2];
                if (dx * dx + dy * dy + dz * dz <= cellSize * cellSize) {
                    brute.push_back(i);
                }
            }
            ASSERT_EQ(QueryRadius(table, points, query, cellSize), brute);
        }
        // Second round: the points move; stale links of the first round must not leak in.
        for (Vec3& p : points) {
            p[0] = -p[0];
        }
    }
}

} // namespace
} // namespace tarvo
