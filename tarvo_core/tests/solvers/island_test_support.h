#pragma once

// Islands for the solver tests and benchmarks: block chains of 3 x 3 and 4 x 4 blocks, scalar
// chains, small dense blocks, the parts an island refers to, a mixed island of soft bodies of
// both block sizes and a rigid body, and a plain CG in either precision.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/solvers/actor_preconditioner.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo::testing {

using Dense = Matrix<float, -1, -1>;

// A block-tridiagonal chain of B x B blocks: diagonal blocks `diagonal` I with a symmetric
// in-block coupling of 0.25 on the first off-diagonal, neighbour blocks -I with `fill` everywhere
// else (a symmetric block, so the chain is symmetric). SPD for diagonal > 2.5 + 2 B fill.
template <int B>
inline OwningBlockSparseMatrixOf<float, B> BlockChain(int32_t blockRows, float diagonal, float fill = 0.0f) {
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> v;
    ptr.push_back(0);
    for (int32_t r = 0; r < blockRows; ++r) {
        std::vector<int32_t> cols;
        if (r > 0) cols.push_back(r - 1);
        cols.push_back(r);
        if (r + 1 < blockRows) cols.push_back(r + 1);
        const int32_t count = int32_t(cols.size());
        const size_t base = v.size();
        v.Resize(base + size_t(B * B * count), 0.0f);
        for (int32_t k = 0; k < count; ++k) {
            idx.push_back(cols[size_t(k)]);
            for (int lr = 0; lr < B; ++lr) {
                for (int lc = 0; lc < B; ++lc) {
                    float value = 0.0f;
                    if (cols[size_t(k)] == r) {
                        value = lr == lc ? diagonal : (std::abs(lr - lc) == 1 ? 0.25f : 0.0f);
                    } else {
                        value = lr == lc ? -1.0f : fill;
                    }
                    v[base + size_t(lr * B * count + B * k + lc)] = value;
                }
            }
        }
        ptr.push_back(int(idx.size()));
    }
    return OwningBlockSparseMatrixOf<float, B>(blockRows, std::move(ptr), std::move(idx), std::move(v));
}

// A block-diagonal matrix of `blockRows` blocks `value` I.
template <int B> inline OwningBlockSparseMatrixOf<float, B> BlockDiagonal(int32_t blockRows, float value) {
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> v;
    ptr.push_back(0);
    for (int32_t r = 0; r < blockRows; ++r) {
        idx.push_back(r);
        for (int lr = 0; lr < B; ++lr) {
            for (int lc = 0; lc < B; ++lc) {
                v.push_back(lr == lc ? value : 0.0f);
            }
        }
        ptr.push_back(int(idx.size()));
    }
    return OwningBlockSparseMatrixOf<float, B>(blockRows, std::move(ptr), std::move(idx), std::move(v));
}

// A scalar tridiagonal matrix (diagonal `diagonal`, neighbours -1): no 3 x 3 or 4 x 4 block structure.
inline OwningSparseMatrixOf<float> ScalarChain(int32_t rows, float diagonal) {
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> v;
    ptr.push_back(0);
    for (int32_t r = 0; r < rows; ++r) {
        if (r > 0) {
            idx.push_back(r - 1);
            v.push_back(-1.0f);
        }
        idx.push_back(r);
        v.push_back(diagonal);
        if (r + 1 < rows) {
            idx.push_back(r + 1);
            v.push_back(-1.0f);
        }
        ptr.push_back(int(idx.size()));
    }
    return OwningSparseMatrixOf<float>(rows, std::move(ptr), std::move(idx), std::move(v));
}

// One entry `value` at (0, 0) of a rows x cols compressed-row matrix.
inline OwningSparseMatrixOf<float> SingleEntry(int32_t rows, int32_t cols, float value) {
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> v;
    ptr.push_back(0);
    for (int32_t r = 0; r < rows; ++r) {
        if (r == 0) {
            idx.push_back(0);
            v.push_back(value);
        }
        ptr.push_back(int(idx.size()));
    }
    return OwningSparseMatrixOf<float>(cols, std::move(ptr), std::move(idx), std::move(v));
}

inline Dense DenseOf(int32_t rows, int32_t cols, float scale, int32_t seed) {
    Dense d(rows, cols);
    for (int32_t j = 0; j < cols; ++j) {
        for (int32_t i = 0; i < rows; ++i) {
            d(i, j) = scale * (float((i * 7 + j * 3 + seed) % 11) / 11.0f - 0.5f);
        }
    }
    return d;
}

inline Dense Transposed(const Dense& d) {
    Dense t(d.Cols(), d.Rows());
    for (int32_t j = 0; j < d.Cols(); ++j) {
        for (int32_t i = 0; i < d.Rows(); ++i) {
            t(j, i) = d(i, j);
        }
    }
    return t;
}

inline Dense ScaledIdentity(int32_t n, float value) {
    Dense d(n, n);
    d.SetZero();
    for (int32_t i = 0; i < n; ++i) {
        d(i, i) = value;
    }
    return d;
}

inline AnyMatrixView<float> ViewOf(const Dense& d) {
    return ConstDenseMatrixViewOf<float>(d.Data(), d.Rows(), d.Cols());
}
template <int B> inline AnyMatrixView<float> ViewOf(const OwningBlockSparseMatrixOf<float, B>& m) {
    return MakeConstView(m);
}
inline AnyMatrixView<float> ViewOf(const OwningSparseMatrixOf<float>& m) {
    return MakeConstView(m);
}

// The matrices an island refers to and its actors' preconditioner slots, kept alive together.
struct IslandParts {
    std::vector<IslandOperators<float>::ActorEntry> actors;
    std::vector<IslandOperators<float>::InteractionEntry> interactions;
    std::vector<std::unique_ptr<ActorPreconditioner<float>>> slots;

    IslandOperators<float> Build() {
        slots.resize(actors.size());
        std::vector<IslandOperators<float>::PreconditionerSlot> refs;
        for (auto& slot : slots) {
            refs.push_back(std::ref(slot));
        }
        return IslandOperators<float>(actors, interactions, std::move(refs), {});
    }
    // A record at (r, c) and its mirror at (c, r).
    void Couple(int32_t r, int32_t c, const AnyMatrixView<float>& m, const AnyMatrixView<float>& mirror) {
        interactions.push_back({r, c, m, mirror});
        interactions.push_back({c, r, mirror, m});
    }
};

// A mixed island: a 3 x 3-block actor of 30000 rows at 0, a rigid body's dense 6 x 6 after it, a
// 4 x 4-block actor of 20000 rows at 30006 (no common block unit divides that offset), diagonal
// interaction blocks on each and couplings between neighbours.
class MixedIsland {
public:
    static constexpr int32_t kRigid = 30000;
    static constexpr int32_t kSoft4 = 30006;

    MixedIsland()
        : _soft3(BlockChain<3>(10000, 6.0f)), _soft4(BlockChain<4>(5000, 6.0f)), _rigid(ScaledIdentity(6, 5.0f)),
          _contact3(BlockDiagonal<3>(100, 0.5f)), _contact4(BlockDiagonal<4>(50, 0.5f)),
          _rigidContact(ScaledIdentity(6, 0.5f)), _c3(DenseOf(3, 6, 0.2f, 1)), _c3t(Transposed(_c3)),
          _c4(DenseOf(6, 4, 0.2f, 2)), _c4t(Transposed(_c4)) {
        for (int32_t i = 0; i < 6; ++i) {
            for (int32_t j = 0; j < 6; ++j) {
                _rigid(i, j) += 0.1f * float((i + j) % 3);
            }
        }
        _parts.actors = {{0, ViewOf(_soft3)}, {kRigid, ViewOf(_rigid)}, {kSoft4, ViewOf(_soft4)}};
        // The first block-sparse record has 3 x 3 blocks: bounds in the 4 x 4 actor fall on
        // multiples of 12 from its offset, which the 4 x 4 record at 30406 also divides.
        _parts.interactions.push_back({1500, 1500, ViewOf(_contact3), std::nullopt});
        _parts.interactions.push_back({kRigid, kRigid, ViewOf(_rigidContact), std::nullopt});
        _parts.interactions.push_back({kSoft4 + 400, kSoft4 + 400, ViewOf(_contact4), std::nullopt});
        _parts.Couple(kRigid - 3, kRigid, ViewOf(_c3), ViewOf(_c3t));
        _parts.Couple(kRigid, kSoft4, ViewOf(_c4), ViewOf(_c4t));
    }

    IslandOperators<float> Build() { return _parts.Build(); }

private:
    OwningBlockSparseMatrixOf<float, 3> _soft3;
    OwningBlockSparseMatrixOf<float, 4> _soft4;
    Dense _rigid;
    OwningBlockSparseMatrixOf<float, 3> _contact3;
    OwningBlockSparseMatrixOf<float, 4> _contact4;
    Dense _rigidContact;
    Dense _c3, _c3t, _c4, _c4t;
    IslandParts _parts;
};


// Conjugate gradients in T from x = 0 for the double-precision operators, which the float Krylov
// solvers do not take: product(in, out) is out = A in over n rows, no preconditioner the identity.
// Stops when the recurrence's residual falls to tol |b| or after maxIterations.
struct PlainPcgResult {
    int iterations = 0;
    bool converged = false;
};
template <typename T, typename Product>
PlainPcgResult PlainPcg(const Product& product, int32_t n, const Preconditioner<T>* prec, const T* b, T* x,
                        double tol, int maxIterations) {
    const size_t m = size_t(n);
    std::vector<T> r(b, b + n);
    std::vector<T> z(m);
    std::vector<T> p(m);
    std::vector<T> q(m);
    std::fill(x, x + n, T(0));
    auto precondition = [&] {
        if (prec != nullptr) {
            prec->Solve(krylov::ConstVectorView<T>(r.data(), n), krylov::VectorView<T>(z.data(), n));
        } else {
            z = r;
        }
    };
    auto dot = [n](const std::vector<T>& u, const std::vector<T>& v) {
        T s = T(0);
        for (int32_t i = 0; i < n; ++i) {
            s += u[size_t(i)] * v[size_t(i)];
        }
        return s;
    };
    const T target = T(tol * tol) * dot(r, r);
    precondition();
    p = z;
    T rz = dot(r, z);
    PlainPcgResult result;
    while (result.iterations < maxIterations) {
        product(p.data(), q.data());
        const T alpha = rz / dot(p, q);
        for (int32_t i = 0; i < n; ++i) {
            x[i] += alpha * p[size_t(i)];
            r[size_t(i)] -= alpha * q[size_t(i)];
        }
        ++result.iterations;
        if (dot(r, r) <= target) {
            result.converged = true;
            break;
        }
        precondition();
        const T next = dot(r, z);
        const T beta = next / rz;
        rz = next;
        for (int32_t i = 0; i < n; ++i) {
            p[size_t(i)] = z[size_t(i)] + beta * p[size_t(i)];
        }
    }
    return result;
}

} // namespace tarvo::testing
