#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/linear_algebra/utils/assembly.h"

// A tetrahedral box with what an element assembly over it needs (its nodal structure, global
// indices, a gradient vector and a 3 x 3 block-sparse Hessian over the structure's pattern), and
// the consistent mass matrix of linear tetrahedra as a batched element operation: the operation
// of the soft-body mass update, and one whose result is easy to form densely.
namespace tarvo::testing {

// Element kind of the operations here: four nodes, three DOFs each.
struct TestTetrahedron {
    static constexpr int kNumNodes = 4;
};

using MassOp = details::NoDispElOpFn<TestTetrahedron, 3, 8>::Type;
using MassOpBuffers = NdArray<Simd<float, 8>, 144>;

struct MassBody {
    std::vector<NdArray<float, 3>> positions;
    std::vector<NdArray<int, 4>> tetrahedra;
    std::vector<float> volumes;
    NodalBasedStructure structure;
    std::vector<int> globalIndices;
    OwningBlockSparseMatrix<3> hessian;
    std::vector<float> gradient;

    // A box of cells[0] x cells[1] x cells[2] cells, five tetrahedra each, of size (0.5, 0.5, 0.5).
    // With repeatNodes every third element names its first node again in place of its last (as a
    // padded stencil does): two of its blocks then go to the same slot.
    explicit MassBody(NdArray<int, 3> cells, bool repeatNodes = false) {
        auto mesh = UniformCubeTetMeshData(cells, {0.5f, 0.5f, 0.5f});
        positions = std::move(mesh.first);
        tetrahedra = std::move(mesh.second);
        // Volumes stay those of the whole tetrahedra, so that the repeated blocks carry terms.
        const std::vector<NdArray<int, 4>> whole = tetrahedra;
        for (size_t e = 0; repeatNodes && e < tetrahedra.size(); e += 3) {
            tetrahedra[e][3] = tetrahedra[e][0];
        }
        structure = NodalBasedStructure(Span<const NdArray<int, 4>>(tetrahedra.data(), tetrahedra.size()));
        for (size_t e = 0; e < tetrahedra.size(); ++e) {
            const NdArray<int, 4>& tet = whole[e];
            float j[3][3];
            for (int c = 0; c < 3; ++c) {
                for (int r = 0; r < 3; ++r) {
                    j[r][c] = positions[tet[c + 1]][r] - positions[tet[0]][r];
                }
            }
            const float det = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) -
                              j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
                              j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
            volumes.push_back(det / 6.0f);
            for (int a = 0; a < 4; ++a) {
                for (int d = 0; d < 3; ++d) {
                    globalIndices.push_back(3 * tetrahedra[e][a] + d);
                }
            }
        }
        const OwningGraph& pattern = structure.nodeNeighbours;
        DynamicArray<int> ptr(pattern.offsets);
        DynamicArray<int> idx(pattern.targets);
        DynamicArray<float> values;
        values.Resize(9 * pattern.targets.size(), 0.0f);
        hessian = OwningBlockSparseMatrix<3>(structure.GetNumNodes(), std::move(ptr), std::move(idx), std::move(values));
        gradient.assign(3 * positions.size(), 0.0f);
    }

    int NumElements() const { return static_cast<int>(tetrahedra.size()); }

    void Clear() {
        std::fill(hessian._v.begin(), hessian._v.end(), 0.0f);
        std::fill(gradient.begin(), gradient.end(), 0.0f);
    }

    BlockSparseMatrixView<float, 3> HessianView() { return MakeView(hessian); }
    Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> GradientView() {
        return Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>(
            gradient.data(), static_cast<int32_t>(gradient.size()));
    }

    // Mass matrix rho V / 20 (1 + [a = b]) per node pair and component; gradient entries
    // rho V (a + 1) (d + 1) / 4 and energy rho V (1 + e mod 7), so that every output depends on
    // which element went where.
    MassOp MakeMassOp(float density = 1000.0f) const {
        const float* volume = volumes.data();
        return [volume, density](const NdArray<int, 8>& elements, Span<const int>, Simd<double, 8>* energy,
                                 NdArray<Simd<float, 8>, 12>* gradientOut, MassOpBuffers* hessianOut, bool) {
            for (int l = 0; l < 8; ++l) {
                const int e = elements[l];
                const float m = density * volume[e];
                if (energy != nullptr) {
                    (*energy)[l] += double(m) * double(1 + e % 7);
                }
                if (gradientOut != nullptr) {
                    for (int a = 0; a < 4; ++a) {
                        for (int d = 0; d < 3; ++d) {
                            (*gradientOut)[3 * a + d][l] += m * float((a + 1) * (d + 1)) * 0.25f;
                        }
                    }
                }
                if (hessianOut != nullptr) {
                    for (int a = 0; a < 4; ++a) {
                        for (int b = 0; b < 4; ++b) {
                            const float value = m * (a == b ? 0.1f : 0.05f);
                            for (int d = 0; d < 3; ++d) {
                                (*hessianOut)[(3 * a + d) * 12 + 3 * b + d][l] += value;
                            }
                        }
                    }
                }
            }
            return true;
        };
    }
};

// Gradient and Hessian (with energy) of the mass operation over the listed elements (all when
// empty), assembled.
template <bool withGradient, bool withHessian>
void AssembleMass(MassBody& body, const MassOp& op, Span<const int> elements, Span<const bool> flags,
                  double* energy) {
    details::DynamicLoadBalancingAssembly<TestTetrahedron, 3, 8, withGradient, withHessian, false>(
        Span<const int>(body.globalIndices.data(), body.globalIndices.size()), body.structure, op,
        Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>(), elements, flags,
        energy != nullptr, false, energy, body.GradientView(), body.HessianView());
}

} // namespace tarvo::testing
