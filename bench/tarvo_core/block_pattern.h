#pragma once

// A mesh-like pattern of 3 x 3 blocks for the block-sparse product benchmarks: per block row
// perRow blocks at columns (i + k stride) mod blockRows, sorted, with random values; and the same
// matrix as an Eigen sparse matrix.

#include <Eigen/SparseCore>

#include <algorithm>
#include <random>
#include <vector>

namespace tarvo::bench {

struct BlockPattern {
    int blockRows = 0;
    int perRow = 0;
    std::vector<int> offsets;
    std::vector<int> cols;
    std::vector<float> values;

    explicit BlockPattern(int numBlockRows = 2000, int blocksPerRow = 14, int stride = 37)
        : blockRows(numBlockRows), perRow(blocksPerRow) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        offsets.push_back(0);
        for (int i = 0; i < blockRows; ++i) {
            for (int k = 0; k < perRow; ++k) {
                cols.push_back((i + k * stride) % blockRows);
            }
            std::sort(cols.end() - perRow, cols.end());
            for (int v = 0; v < 9 * perRow; ++v) {
                values.push_back(dist(rng));
            }
            offsets.push_back(offsets.back() + perRow);
        }
    }

    Eigen::SparseMatrix<float, Eigen::RowMajor> ToEigen() const {
        std::vector<Eigen::Triplet<float>> triplets;
        for (int i = 0; i < blockRows; ++i) {
            const int b = offsets[size_t(i)];
            for (int k = 0; k < perRow; ++k) {
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        triplets.emplace_back(3 * i + r, 3 * cols[size_t(b + k)] + c,
                                              values[size_t(9 * b + 3 * perRow * r + 3 * k + c)]);
                    }
                }
            }
        }
        Eigen::SparseMatrix<float, Eigen::RowMajor> a(3 * blockRows, 3 * blockRows);
        a.setFromTriplets(triplets.begin(), triplets.end());
        return a;
    }
};

} // namespace tarvo::bench
