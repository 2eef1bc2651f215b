/*
 * Computes a soft body's energy, residual and stiffness from tetrahedra taken eight at a time, one
 * per SIMD lane. Each term (stress, gravity, mass, stiffness damping) adds into the lane outputs
 * it is given, and a body operation runs the terms the actor uses. The actor assembly writes the
 * mass part of the derivative first and lets the element pass add the stress and damping parts.
 * Contact is added to the same system block by its own entry point, and the output queries reuse
 * the stress term or read the element data directly.
 */
#include "soft/tarvo_soft_assembly.h"
#include "deformable/tarvo_boundary_kernels.h"
#include "deformable/tarvo_deformable_response.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <variant>

#include "tarvo_core/materials/spectral_decompositions.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo::soft {
namespace {

using Real3x3 = BatchTypes<8>::Real3x3;

// Eigenvalue floor of the positive-definite projections: the float epsilon.
constexpr float kPsdFloor = 1.1920929e-7f;

// No weights at all means every element counts in full. Otherwise the array is indexed by the
// element's number in the mesh, not by its place in the active list.
float WeightOf(Span<const float> weights, int e) {
    return weights.empty() ? 1.0f : weights[size_t(e)];
}

// The rest-coordinate shape gradients g (entry 3a + j) of each lane's element and, in scale, its
// rest volume times its weight.
void GatherGradients(const ElementIds& ids, Span<const OnePointElement> elements, Span<const float> weights,
                     ElementVector& g, Lanes& scale) {
    for (int l = 0; l < 8; ++l) {
        const OnePointElement& element = elements[size_t(ids[l])];
        // The weight enters here once for stress, gradient and Hessian together: a rest volume of
        // 0.02 with weight 0.5 gives a scale of 0.01, and everything the element adds through this
        // scale is halved.
        scale[l] = element.weights[0] * WeightOf(weights, ids[l]);
        for (int a = 0; a < 4; ++a) {
            for (int j = 0; j < 3; ++j) {
                g[3 * a + j][l] = element.shapeGradients[a][j];
            }
        }
    }
}

// F_ij = delta_ij + sum_a u_a,i g_a,j, nodes in order 0 to 3, one fused multiply-add each.
void DeformationGradient(const ElementVector& u, const ElementVector& g, Real3x3& F) {
    // The shape gradients are constant over a linear tetrahedron, so one F serves the whole
    // element. Zero displacements give the identity. Example: if only node 1 moves, by 0.1 in x,
    // and its gradient is (1, 0, 0), F[0] becomes 1 + 0.1 x 1 = 1.1 and the other entries stay
    // those of the identity.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            Lanes f = Lanes::Splat(i == j ? 1.0f : 0.0f);
            for (int a = 0; a < 4; ++a) {
                f = Fma(u[3 * a + i], g[3 * a + j], f);
            }
            F[3 * i + j] = f;
        }
    }
}

// Every block below the block diagonal becomes the transpose of its partner above it.
void MirrorLowerBlocks(ElementMatrix& H) {
    // Copies and does not add, so it can run again after a further term has been added above the
    // diagonal: the lower blocks then receive the new totals. The diagonal blocks are skipped
    // because the terms compute them in full. Example: a = 0, b = 1, i = 0, k = 2 copies entry 5
    // (row 0, column 5) to entry 60 (row 5, column 0).
    for (int a = 0; a < 4; ++a) {
        for (int b = a + 1; b < 4; ++b) {
            for (int i = 0; i < 3; ++i) {
                for (int k = 0; k < 3; ++k) {
                    H[(3 * b + k) * 12 + 3 * a + i] = H[(3 * a + i) * 12 + 3 * b + k];
                }
            }
        }
    }
}

} // namespace

// Gets F from the displacements, asks the material for energy density, stress P and tangent D =
// dP/dF, and integrates them with the single quadrature point. Results are added to what the
// outputs hold, so the caller clears them before the first term. A null output is neither
// requested from the material nor written; the projection flag is passed on to the material, which
// applies it to D.
template <typename Response>
bool EvaluateBatchedStressEnergy(const ElementIds& elementIds, Span<const OnePointElement> elements,
                                 const ElementVector& displacements, LaneDoubles* energy, ElementVector* gradient,
                                 ElementMatrix* hessian, bool projectToPsd, const Response& response,
                                 Span<const float> weights) {
    ElementVector g;
    Lanes s;
    GatherGradients(elementIds, elements, weights, g, s);
    Real3x3 F;
    DeformationGradient(displacements, g, F);

    LaneDoubles psi{};
    Real3x3 P;
    materials::BatchStiffness<8> D;
    response(elementIds, F, energy != nullptr ? &psi : nullptr, gradient != nullptr ? &P : nullptr,
             hessian != nullptr ? &D : nullptr, projectToPsd);

    // The product is formed and summed in double, so that adding many small element energies loses
    // less than a float sum would.
    if (energy != nullptr) {
        for (int l = 0; l < 8; ++l) {
            (*energy)[l] += double(s[l]) * psi[l];
        }
    }
    // The scaled gradients carry volume and weight. Each product below uses h on one side and the
    // plain g on the other, so the scale enters exactly once.
    ElementVector h;
    if (gradient != nullptr || hessian != nullptr) {
        for (int d = 0; d < 12; ++d) {
            h[d] = s * g[d];
        }
    }
    if (gradient != nullptr) {
        // Nodal term of the energy gradient: scale times P times the node's shape gradient. With
        // scale 0.02, P[0] = 100 and g_a = (2, 0, 0), the x entry of node a grows by 0.02 x 2 x
        // 100 = 4.
        for (int a = 0; a < 4; ++a) {
            for (int i = 0; i < 3; ++i) {
                (*gradient)[3 * a + i] = (*gradient)[3 * a + i] + ((h[3 * a] * P[3 * i] + h[3 * a + 1] * P[3 * i + 1]) +
                                                                   h[3 * a + 2] * P[3 * i + 2]);
            }
        }
    }
    if (hessian != nullptr) {
        // T_a(i, k, m) = sum_j h_a,j dP_ij/dF_km, then block (a, b)(i, k) = sum_m T_a(i, k, m) g_b,m.
        for (int a = 0; a < 4; ++a) {
            // Contracting with node a first gives 27 values that all blocks of its row share, so D
            // is not read again for each b.
            NdArray<Lanes, 27> T;
            for (int i = 0; i < 3; ++i) {
                for (int km = 0; km < 9; ++km) {
                    T[9 * i + km] = (h[3 * a] * D[3 * i][km] + h[3 * a + 1] * D[3 * i + 1][km]) +
                                    h[3 * a + 2] * D[3 * i + 2][km];
                }
            }
            // Starts at b = a: only blocks on and above the diagonal are accumulated here, and the
            // mirroring after the loops supplies the rest.
            for (int b = a; b < 4; ++b) {
                for (int i = 0; i < 3; ++i) {
                    for (int k = 0; k < 3; ++k) {
                        // Points at the three values for m = 0, 1, 2 of this (i, k), the last
                        // index of T being the contiguous one.
                        const Lanes* t = &T[9 * i + 3 * k];
                        Lanes& out = (*hessian)[(3 * a + i) * 12 + 3 * b + k];
                        out = out + ((t[0] * g[3 * b] + t[1] * g[3 * b + 1]) + t[2] * g[3 * b + 2]);
                    }
                }
            }
        }
        // Has to follow the last addition above the diagonal, or the lower blocks would miss part
        // of it.
        MirrorLowerBlocks(*hessian);
    }
    return true;
}

// An operation for energy passes only: the gradient and Hessian pointers it receives are ignored.
template <typename Response>
SoftElementOp MakeBatchedStressEnergyOp(Span<const OnePointElement> elements, const Response& response,
                                        Span<const float> weights) {
    // The response is captured by reference and the spans only view their arrays, so all of them
    // must outlive every call of the returned operation.
    return [elements, &response, weights](const ElementIds& ids, Span<const int>, const ElementVector& displacements,
                                          LaneDoubles* energy, ElementVector*, ElementMatrix*, bool projectToPsd) {
        return EvaluateBatchedStressEnergy(ids, elements, displacements, energy, nullptr, nullptr, projectToPsd,
                                           response, weights);
    };
}

// Adds (density x coefficient / 2) times the integral of |x - target|^2 and its gradient. The body
// operation uses it twice: with coefficient 1/h^2 and the predicted displacements for inertia, and
// with alpha/h and the stage-start displacements for mass damping. Four quadrature points are used
// because the integrand is quadratic inside the element, and the consistent mass matrix uses the
// same number, which keeps this gradient in step with the Hessian made from that matrix.
bool BatchedMassTerm(const ElementIds& elementIds, Span<const FourPointElement> massElements, const ElementVector& x,
                     const ElementVector& target, LaneDoubles* energy, ElementVector* gradient, float density,
                     float coefficient, Span<const float> elementWeights) {
    // A pass that wants only the Hessian has nothing to do here: this term's second derivative is
    // a constant multiple of the mass matrix, which AssembleBodyImpl writes directly.
    if (energy == nullptr && gradient == nullptr) {
        return false;
    }
    Lanes s;
    for (int l = 0; l < 8; ++l) {
        s[l] = WeightOf(elementWeights, elementIds[l]);
    }
    ElementVector diff;
    for (int d = 0; d < 12; ++d) {
        diff[d] = x[d] - target[d];
    }
    // The energy has the factor one half and the gradient does not, as the derivative of a square
    // requires. With density 1000 and h = 0.1 (coefficient 100) the two factors are 50000 and
    // 100000.
    const float halfRhoC = 0.5f * density * coefficient;
    const float rhoC = density * coefficient;
    for (int q = 0; q < 4; ++q) {
        NdArray<Lanes, 4> N;
        Lanes wq;
        for (int l = 0; l < 8; ++l) {
            const FourPointElement& element = massElements[size_t(elementIds[l])];
            for (int a = 0; a < 4; ++a) {
                N[a][l] = element.shapeValues[q][a];
            }
            wq[l] = element.weights[q];
        }
        NdArray<Lanes, 3> dq;
        for (int i = 0; i < 3; ++i) {
            // Interpolates the nodal differences to quadrature point q. When all four nodes differ
            // from the target by the same vector, the result is that vector, because the shape
            // values sum to one.
            dq[i] = ((N[0] * diff[i] + N[1] * diff[3 + i]) + N[2] * diff[6 + i]) + N[3] * diff[9 + i];
        }
        const Lanes ws = wq * s;
        if (energy != nullptr) {
            const Lanes e = ws * (halfRhoC * ((dq[0] * dq[0] + dq[1] * dq[1]) + dq[2] * dq[2]));
            for (int l = 0; l < 8; ++l) {
                (*energy)[l] += double(e[l]);
            }
        }
        if (gradient != nullptr) {
            for (int a = 0; a < 4; ++a) {
                // Shape value, density, coefficient and quadrature weight together: node a's share
                // of the force at this point, still to be multiplied by the difference in each
                // direction.
                const Lanes f = (rhoC * N[a]) * ws;
                for (int i = 0; i < 3; ++i) {
                    (*gradient)[3 * a + i] = (*gradient)[3 * a + i] + f * dq[i];
                }
            }
        }
    }
    return true;
}

// Adds the potential -density x gravity . position, with gravity already in the body's local
// frame, and its gradient. The gradient does not depend on the displacements, so the term has no
// Hessian and takes no pointer for one.
bool BatchedGravityTerm(const ElementIds& elementIds, Span<const OnePointElement> elements, const ElementVector& u,
                        LaneDoubles* energy, ElementVector* gradient, const NdArray<float, 3>& gravity, float density,
                        Span<const float> elementWeights) {
    if (energy == nullptr && gradient == nullptr) {
        return false;
    }
    NdArray<Lanes, 4> N;
    NdArray<Lanes, 3> X;
    Lanes ws;
    for (int l = 0; l < 8; ++l) {
        const OnePointElement& element = elements[size_t(elementIds[l])];
        for (int a = 0; a < 4; ++a) {
            N[a][l] = element.shapeValues[0][a];
        }
        for (int i = 0; i < 3; ++i) {
            X[i][l] = element.quadraturePositions[0][i];
        }
        ws[l] = element.weights[0] * WeightOf(elementWeights, elementIds[l]);
    }
    const NdArray<float, 3> rhoG{density * gravity[0], density * gravity[1], density * gravity[2]};
    if (energy != nullptr) {
        Lanes work{};
        for (int i = 0; i < 3; ++i) {
            // The current position of the quadrature point, rest position plus interpolated
            // displacement. The potential is therefore measured from the local origin, and its
            // absolute value shifts with the choice of that origin while the gradient does not.
            const Lanes p = X[i] + (((N[0] * u[i] + N[1] * u[3 + i]) + N[2] * u[6 + i]) + N[3] * u[9 + i]);
            work = work + rhoG[i] * p;
        }
        const Lanes e = ws * work;
        for (int l = 0; l < 8; ++l) {
            (*energy)[l] -= double(e[l]);
        }
    }
    if (gradient != nullptr) {
        for (int a = 0; a < 4; ++a) {
            // Example: volume 0.004, weight 1, shape value 0.25, density 1000 and gravity -10 in y
            // give f = 0.001 and rhoG = -10000, so the node's y gradient grows by 10. The force is
            // the negative gradient, 10 downwards.
            const Lanes f = ws * N[a];
            for (int i = 0; i < 3; ++i) {
                (*gradient)[3 * a + i] = (*gradient)[3 * a + i] - f * rhoG[i];
            }
        }
    }
    return true;
}

namespace {

using VoigtLanes = NdArray<Lanes, 6>;

// The isotropic moduli times the damping rate (zero for an anisotropic tangent).
struct ScaledLame {
    // Both moduli already contain the rate, so code that reads them must not multiply by it again.
    Lanes lambda{};
    Lanes mu{};
};

// The Green-strain change from the stage start (F0) to now (F), in Voigt order with the shear
// entries doubled: (F^T F)_pq - (F0^T F0)_pq, halved on the diagonal.
inline void StrainChange(const Real3x3& F, const Real3x3& F0, VoigtLanes& e) {
    // Entry (p, q) is the dot product of columns p and q of F minus that of F0. The identity in
    // the Green strain's definition is the same at both times and cancels, so it is never
    // subtracted.
    const auto gramChange = [&](int p, int q) {
        Lanes now{}, before{};
        for (int r = 0; r < 3; ++r) {
            now = Fma(F[3 * r + p], F[3 * r + q], now);
            before = Fma(F0[3 * r + p], F0[3 * r + q], before);
        }
        return now - before;
    };
    // Example: a stretch in x from 1 at the stage start to 1.1 now gives e[0] = 0.5 x (1.21 - 1) =
    // 0.105. An unchanged F, or one that differs from F0 only by a rotation, gives zero strain
    // change up to rounding, so rigid rotation is not damped.
    e[0] = 0.5f * gramChange(0, 0);
    e[1] = 0.5f * gramChange(1, 1);
    e[2] = 0.5f * gramChange(2, 2);
    // The shear order yz, xz, xy has to match the rows of the stiffness matrices. Leaving out the
    // half doubles these entries, which makes the plain six-term sum of e and S equal to the full
    // tensor product.
    e[3] = gramChange(1, 2);
    e[4] = gramChange(0, 2);
    e[5] = gramChange(0, 1);
}

// S = rate C e; the isotropic tangent from its two moduli alone.
// Forced inline: called apart, it costs the energy-and-gradient pass a fifth more.
[[gnu::always_inline]] inline void DampingStress(const VoigtLanes& e, const StiffnessBatch& C, float rate,
                                                 bool isotropic, const ScaledLame& lame, VoigtLanes& S) {
    // Here the rate is already inside the two moduli, while the general path below multiplies by
    // it after the sum. Example with scaled lambda = 10, mu = 5 and e[0] = 0.1 alone: the trace is
    // 0.1 and S = (2, 1, 1, 0, 0, 0).
    if (isotropic) {
        const Lanes trace = (e[0] + e[1]) + e[2];
        for (int r = 0; r < 3; ++r) {
            S[r] = lame.lambda * trace + (2.0f * lame.mu) * e[r];
        }
        // No factor 2 on the shears, because their strain entries are already doubled.
        for (int r = 3; r < 6; ++r) {
            S[r] = lame.mu * e[r];
        }
        return;
    }
    for (int r = 0; r < 6; ++r) {
        Lanes sum{};
        for (int c = 0; c < 6; ++c) {
            sum = sum + C[6 * r + c] * e[c];
        }
        S[r] = rate * sum;
    }
}

// energy += (1/2) (e : S) times the lane's scale, in double.
inline void AddDampingEnergy(const VoigtLanes& e, const VoigtLanes& S, const Lanes& ws, LaneDoubles& energy) {
    // The damping energy is quadratic in the strain change, hence the half. The doubled shear
    // entries of e count each off-diagonal pair twice, as the symmetric tensor product needs.
    Lanes es{};
    for (int r = 0; r < 6; ++r) {
        es = es + e[r] * S[r];
    }
    for (int l = 0; l < 8; ++l) {
        energy[l] = std::fma(double(0.5f * es[l]), double(ws[l]), energy[l]);
    }
}

// The symmetric stress as a 3 x 3 matrix.
inline void StressMatrix(const VoigtLanes& S, Real3x3& Sm) {
    // The shear entries of S are not doubled, unlike those of e, so each goes unchanged into both
    // of its symmetric places.
    Sm[0] = S[0];
    Sm[4] = S[1];
    Sm[8] = S[2];
    Sm[5] = Sm[7] = S[3];
    Sm[2] = Sm[6] = S[4];
    Sm[1] = Sm[3] = S[5];
}

// gradient_a += ws (F S) g_a.
inline void AddDampingGradient(const Real3x3& F, const Real3x3& Sm, const ElementVector& g, const Lanes& ws,
                               ElementVector& gradient) {
    // F S turns the stress of the Green strain into the one that pairs with rest-coordinate
    // gradients, after which the nodal sum has the same form as in the elastic term.
    Real3x3 P;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            P[3 * i + j] = (F[3 * i] * Sm[j] + F[3 * i + 1] * Sm[3 + j]) + F[3 * i + 2] * Sm[6 + j];
        }
    }
    for (int a = 0; a < 4; ++a) {
        for (int i = 0; i < 3; ++i) {
            const Lanes sum = (P[3 * i] * g[3 * a] + P[3 * i + 1] * g[3 * a + 1]) + P[3 * i + 2] * g[3 * a + 2];
            gradient[3 * a + i] = gradient[3 * a + i] + ws * sum;
        }
    }
}

// What the Hessian's node blocks read.
struct DampingHessianInputs {
    // References to the caller's locals; the bundle is valid only for the call it is built for.
    const Real3x3& F;
    const ElementVector& g;
    const Lanes& ws;
    // The stress of the geometric part (projected positive definite when asked).
    const Real3x3& St;
    // Without the rate, which the anisotropic block applies itself; lame below has it built in.
    // The isotropic path does not read this matrix.
    const StiffnessBatch& C;
    float rate;
    bool isotropic;
    bool includeGeometricTerm;
    const ScaledLame& lame;
};

// Strain-displacement rows of node a (6 x 3, row r = Voigt entry, column k).
inline void StrainRows(const Real3x3& F, const ElementVector& g, int a, NdArray<Lanes, 18>& B) {
    // Row r, column k is the derivative of Voigt strain entry r with respect to component k of
    // node a's displacement, taken at the current F. The shear rows add both products and so
    // follow the doubled convention of StrainChange. At F = I, column 0 holds gx in row 0, gz in
    // row 4 and gy in row 5, and zero elsewhere.
    const Lanes& gx = g[3 * a];
    const Lanes& gy = g[3 * a + 1];
    const Lanes& gz = g[3 * a + 2];
    for (int k = 0; k < 3; ++k) {
        const Lanes& Fx = F[3 * k];
        const Lanes& Fy = F[3 * k + 1];
        const Lanes& Fz = F[3 * k + 2];
        B[0 * 3 + k] = Fx * gx;
        B[1 * 3 + k] = Fy * gy;
        B[2 * 3 + k] = Fz * gz;
        B[3 * 3 + k] = Fy * gz + Fz * gy;
        B[4 * 3 + k] = Fx * gz + Fz * gx;
        B[5 * 3 + k] = Fx * gy + Fy * gx;
    }
}

// Block (a, b) of the material part for the isotropic tangent, from F g per node and F F^T.
inline void IsotropicBlock(const ScaledLame& lame, const ElementVector& g, const NdArray<Lanes, 12>& Fg,
                           const Real3x3& FFt, int a, int b, NdArray<Lanes, 9>& K) {
    // Equals B_a^T C B_b written out for a tangent with only two moduli, without forming B or
    // reading C. In the mu product a and b are swapped between the two factors on purpose: that
    // follows from the symmetric part of the strain, and exchanging them would give a different
    // matrix whenever a and b differ.
    const Lanes lambda = lame.lambda;
    const Lanes mu = lame.mu;
    const Lanes gab = (g[3 * a] * g[3 * b] + g[3 * a + 1] * g[3 * b + 1]) + g[3 * a + 2] * g[3 * b + 2];
    for (int k = 0; k < 3; ++k) {
        for (int m = 0; m < 3; ++m) {
            K[3 * k + m] = (lambda * Fg[3 * a + k] * Fg[3 * b + m] + mu * Fg[3 * b + k] * Fg[3 * a + m]) +
                           mu * gab * FFt[3 * k + m];
        }
    }
}

// Block (a, b) of the material part, B_a^T (rate C) B_b: (rate C) B_b first, then B_a^T times it.
inline void AnisotropicBlock(const StiffnessBatch& C, float rate, const NdArray<Lanes, 18>& Ba,
                             const NdArray<Lanes, 18>& Bb, NdArray<Lanes, 9>& K) {
    // The rate is applied once, in this intermediate product. Since it is the same for all r, the
    // second loop needs no further scaling.
    NdArray<Lanes, 18> CB;
    for (int r = 0; r < 6; ++r) {
        for (int m = 0; m < 3; ++m) {
            Lanes sum{};
            for (int c = 0; c < 6; ++c) {
                sum = sum + C[6 * r + c] * Bb[3 * c + m];
            }
            CB[3 * r + m] = rate * sum;
        }
    }
    for (int k = 0; k < 3; ++k) {
        for (int m = 0; m < 3; ++m) {
            Lanes sum{};
            for (int r = 0; r < 6; ++r) {
                sum = sum + Ba[3 * r + k] * CB[3 * r + m];
            }
            K[3 * k + m] = sum;
        }
    }
}

// The geometric part g_a^T St g_b on the block's diagonal.
inline void AddGeometricPart(const Real3x3& St, const ElementVector& g, int a, int b, NdArray<Lanes, 9>& K) {
    // The part of the second derivative that comes from the change of B with the displacements. It
    // does not involve F and is the same scalar in x, y and z, so only entries 0, 4 and 8 of the
    // block change.
    Lanes geometric{};
    for (int p = 0; p < 3; ++p) {
        const Lanes Sg = (St[3 * p] * g[3 * b] + St[3 * p + 1] * g[3 * b + 1]) + St[3 * p + 2] * g[3 * b + 2];
        geometric = geometric + g[3 * a + p] * Sg;
    }
    for (int k = 0; k < 3; ++k) {
        K[4 * k] = K[4 * k] + geometric;
    }
}

// hessian += ws K for the blocks on and above the diagonal, then the lower blocks mirrored.
inline void AddDampingHessian(const DampingHessianInputs& in, ElementMatrix& hessian) {
    // Builds ten of the sixteen node blocks and leaves the other six to the mirroring. The content
    // already in the matrix, such as the elastic part, must be symmetric by blocks, because the
    // mirroring replaces the lower blocks by the totals above the diagonal.
    const Real3x3& F = in.F;
    const ElementVector& g = in.g;
    const Lanes ws = in.ws;
    const ScaledLame lame = in.lame;
    const Real3x3& St = in.St;
    const StiffnessBatch& C = in.C;
    const float rate = in.rate;
    const bool isotropic = in.isotropic;
    const bool geometricTerm = in.includeGeometricTerm;
    // F g_a for every node.
    NdArray<Lanes, 12> Fg;
    for (int a = 0; a < 4; ++a) {
        for (int k = 0; k < 3; ++k) {
            Fg[3 * a + k] = (F[3 * k] * g[3 * a] + F[3 * k + 1] * g[3 * a + 1]) + F[3 * k + 2] * g[3 * a + 2];
        }
    }
    Real3x3 FFt;
    // F F^T is filled for the isotropic path only and the strain rows below for the other one
    // only. The block loop chooses by the same flag, so neither is read unfilled.
    if (isotropic) {
        for (int k = 0; k < 3; ++k) {
            for (int m = 0; m < 3; ++m) {
                FFt[3 * k + m] = (F[3 * k] * F[3 * m] + F[3 * k + 1] * F[3 * m + 1]) + F[3 * k + 2] * F[3 * m + 2];
            }
        }
    }
    NdArray<NdArray<Lanes, 18>, 4> B;
    if (!isotropic) {
        for (int a = 0; a < 4; ++a) {
            StrainRows(F, g, a, B[a]);
        }
    }
    for (int a = 0; a < 4; ++a) {
        for (int b = a; b < 4; ++b) {
            NdArray<Lanes, 9> K;
            if (isotropic) {
                IsotropicBlock(lame, g, Fg, FFt, a, b, K);
            } else {
                AnisotropicBlock(C, rate, B[a], B[b], K);
            }
            if (geometricTerm) {
                AddGeometricPart(St, g, a, b, K);
            }
            // Volume and element weight enter here, once, for the material and the geometric part
            // together.
            for (int k = 0; k < 3; ++k) {
                for (int m = 0; m < 3; ++m) {
                    Lanes& out = hessian[(3 * a + k) * 12 + 3 * b + m];
                    out = out + ws * K[3 * k + m];
                }
            }
        }
    }
    MirrorLowerBlocks(hessian);
}

} // namespace

// Adds a potential, half the rate times e : C e, where e is the Green-strain change since the
// stage start and C the stiffness at rest. With rate beta/h its gradient is the damping force for
// the average strain rate over the stage. Energy, gradient and Hessian are each optional and are
// added to what is there. At the stage start itself e is zero, so energy and gradient vanish while
// the material part of the Hessian remains.
bool BatchedStiffnessDampingTerm(const StiffnessDampingRequest& request, LaneDoubles* energy,
                                 ElementVector* gradient, ElementMatrix* hessian) {
    const ElementIds& elementIds = request.elementIds;
    const Span<const OnePointElement> elements = request.elements;
    const ElementVector& x = request.x;
    const ElementVector& U = request.U;
    const float rate = request.rate;
    const bool projectToPsd = request.projectToPsd;
    const bool includeGeometricTerm = request.includeGeometricTerm;
    const StiffnessBatch& C = request.stiffness;
    const bool isotropic = request.isotropic;
    const Span<const float> elementWeights = request.elementWeights;
    ElementVector g;
    Lanes ws;
    GatherGradients(elementIds, elements, elementWeights, g, ws);
    ScaledLame lame;
    if (isotropic) {
        // In the row-by-row 6 x 6 layout, entry 1 is row 0, column 1, which is lambda, and entry
        // 21 = 6 x 3 + 3 is the first shear diagonal, which is mu. This reading holds only for an
        // isotropic matrix, hence the test.
        lame.lambda = rate * C[1];
        lame.mu = rate * C[21];
    }
    Real3x3 F;
    DeformationGradient(x, g, F);

    // The material part of the Hessian needs only the current F. In a Hessian-only pass without
    // the geometric term the stage-start values U are therefore not read, and the body operation
    // relies on that and does not gather them. The two conditions must be changed together.
    const bool needStress = energy != nullptr || gradient != nullptr || includeGeometricTerm;
    VoigtLanes e;
    VoigtLanes S;
    if (needStress) {
        Real3x3 F0;
        DeformationGradient(U, g, F0);
        StrainChange(F, F0, e);
        DampingStress(e, C, rate, isotropic, lame, S);
    }
    if (energy != nullptr) {
        AddDampingEnergy(e, S, ws, *energy);
    }
    if (gradient == nullptr && hessian == nullptr) {
        return true;
    }
    Real3x3 Sm;
    // A wanted gradient implies needStress, so the stress is filled whenever the next step uses
    // it.
    if (needStress) {
        StressMatrix(S, Sm);
    }
    if (gradient != nullptr) {
        AddDampingGradient(F, Sm, g, ws, *gradient);
    }
    if (hessian == nullptr) {
        return true;
    }
    // The projection works on a copy, so Sm keeps the exact stress. St is read only with the
    // geometric term, and that term also makes needStress true.
    Real3x3 St = Sm;
    // With a positive definite stress the geometric part cannot make the Hessian indefinite, and
    // the material part B^T C B is semi-definite whenever C is. Energy and gradient stay exact;
    // only the Hessian becomes an approximation.
    if (includeGeometricTerm && projectToPsd) {
        ProjectSymmetric3x3ToPsd<8>(St, kPsdFloor);
    }
    AddDampingHessian({F, g, ws, St, C, rate, isotropic, includeGeometricTerm, lame}, *hessian);
    return true;
}

namespace {

// What a body operation holds for its pass.
template <typename Response> struct BodyOp {
    // Borrowed, like referenceStiffness and the spans below: the operation owns none of these
    // arrays, and they must stay in place until the pass has ended.
    const Response* response;
    const materials::PerElementReferenceMaterialStiffness* referenceStiffness;
    bool useInertia;
    // The damping coefficient already divided by the stage length; zero switches the term off.
    float massDampingRate;
    bool useStress;
    Span<const OnePointElement> elements;
    Span<const float> elementWeights;
    bool useGravity;
    NdArray<float, 3> gravity;
    float density;
    // Flat over the body's degrees of freedom, not per element; the operation gathers each
    // element's twelve values through the index table.
    Span<const float> stageStartDisplacements;
    // May be empty, in which case the inertia target is the stage-start displacement itself.
    Span<const float> stageStartVelocities;
    float timeStep;
    Span<const FourPointElement> massElements;
    float inverseTimeStepSquared;
    bool stiffnessDamping;
    bool includeGeometricTerm;
    // True when one matrix serves every element; it is then spread over the lanes once, and the
    // gathering for each batch is skipped.
    bool preparedStiffnessValid;
    StiffnessBatch preparedStiffness;
    float stiffnessDampingRate;

    // Runs the enabled terms on one batch of eight elements and returns whether any of them ran.
    // Only stress and stiffness damping write the Hessian: gravity has none, and the inertia and
    // mass-damping part is written from the mass matrix outside the element pass, so adding it
    // here would count it twice.
    bool operator()(const ElementIds& ids, Span<const int> dofIndices, const ElementVector& x, LaneDoubles* energy,
                    ElementVector* gradient, ElementMatrix* hessian, bool projectToPsd) const {
        bool ran = false;
        const bool outputsWanted = energy != nullptr || gradient != nullptr;
        if (useStress) {
            ran |= EvaluateBatchedStressEnergy(ids, elements, x, energy, gradient, hessian, projectToPsd, *response,
                                               elementWeights);
        }
        if (useGravity && outputsWanted) {
            ran |= BatchedGravityTerm(ids, elements, x, energy, gradient, gravity, density, elementWeights);
        }
        // The first DOF of node a of each lane's element.
        const auto dofOf = [&](int l, int a) { return size_t(dofIndices[size_t(12 * ids[l] + 3 * a)]); };
        // Implicit inertia pulls the body towards where it would be without forces, u0 + h v0.
        // With u0 = 0.1, v0 = 2 and h = 0.01 the target is 0.12.
        if (useInertia && outputsWanted) {
            ElementVector predicted;
            const bool withVelocity = !stageStartVelocities.empty();
            for (int l = 0; l < 8; ++l) {
                for (int a = 0; a < 4; ++a) {
                    // The table holds twelve entries per element, so element 5, node 2 reads entry
                    // 12 x 5 + 3 x 2 = 66. Only the first index of a node is looked up; its y and
                    // z values are expected in the next two places.
                    const size_t k = dofOf(l, a);
                    for (int i = 0; i < 3; ++i) {
                        const float u0 = stageStartDisplacements[k + size_t(i)];
                        predicted[3 * a + i][l] =
                            withVelocity ? std::fma(timeStep, stageStartVelocities[k + size_t(i)], u0) : u0;
                    }
                }
            }
            ran |= BatchedMassTerm(ids, massElements, x, predicted, energy, gradient, density, inverseTimeStepSquared,
                                   elementWeights);
        }
        // Mass damping is tied to inertia: without inertia it is off whatever the rate.
        // AssembleBodyImpl follows the same rule for the Hessian part.
        const bool massDamping = outputsWanted && useInertia && massDampingRate > 0.0f;
        ElementVector stageStart;
        // Gathers only when a term will read the values. The second half repeats the condition
        // under which the damping term needs the strain change.
        if (massDamping || (stiffnessDamping && (outputsWanted || includeGeometricTerm))) {
            for (int l = 0; l < 8; ++l) {
                for (int a = 0; a < 4; ++a) {
                    const size_t k = dofOf(l, a);
                    for (int i = 0; i < 3; ++i) {
                        stageStart[3 * a + i][l] = stageStartDisplacements[k + size_t(i)];
                    }
                }
            }
        }
        if (massDamping) {
            // The same quadratic term as inertia but measured from the stage start, so it resists
            // motion within the stage instead of departure from the free flight.
            ran |= BatchedMassTerm(ids, massElements, x, stageStart, energy, gradient, density, massDampingRate,
                                   elementWeights);
        }
        if (stiffnessDamping) {
            StiffnessBatch gathered;
            const StiffnessBatch* stiffness = &preparedStiffness;
            if (!preparedStiffnessValid) {
                // Brings eight separate 6 x 6 matrices into lane order, entry r of element l into
                // lane l. Indexing by element number requires one matrix per element whenever the
                // shared one is not in use.
                for (int l = 0; l < 8; ++l) {
                    const NdArray<float, 6, 6>& m = referenceStiffness->matrices[size_t(ids[l])];
                    for (int r = 0; r < 36; ++r) {
                        gathered[r][l] = m[r];
                    }
                }
                stiffness = &gathered;
            }
            ran |= BatchedStiffnessDampingTerm({ids, elements, x, stageStart, stiffnessDampingRate, projectToPsd,
                                                includeGeometricTerm, *stiffness, referenceStiffness->isotropic,
                                                elementWeights},
                                               energy, gradient, hessian);
        }
        return ran;
    }
};

} // namespace

template <typename Response>
SoftElementOp MakeBatchedBodyOp(Span<const OnePointElement> elements, Span<const FourPointElement> massElements,
                                const Response& response,
                                const materials::PerElementReferenceMaterialStiffness& referenceStiffness,
                                bool useStress, bool useGravity, bool useInertia, const NdArray<float, 3>& gravity,
                                float density, Span<const float> stageStartDisplacements,
                                Span<const float> stageStartVelocities, float timeStep, float massDampingRate,
                                float stiffnessDampingRate, bool includeGeometricTerm,
                                Span<const float> elementWeights) {
    // Fills the operation with what stays constant over a pass. Response, reference stiffness and
    // the spans are held by pointer or view, so they must outlive the use of the result. The time
    // step must be positive, as the caller checks, because its square is inverted.
    BodyOp<Response> op;
    op.response = &response;
    op.referenceStiffness = &referenceStiffness;
    op.useInertia = useInertia;
    op.massDampingRate = massDampingRate;
    op.useStress = useStress;
    op.elements = elements;
    op.elementWeights = elementWeights;
    op.useGravity = useGravity;
    op.gravity = gravity;
    op.density = density;
    op.stageStartDisplacements = stageStartDisplacements;
    op.stageStartVelocities = stageStartVelocities;
    op.timeStep = timeStep;
    op.massElements = massElements;
    op.inverseTimeStepSquared = 1.0f / (timeStep * timeStep);
    // A material without rest tangents has nothing to damp with.
    op.stiffnessDamping = stiffnessDampingRate > 0.0f && useStress && !referenceStiffness.matrices.empty();
    op.includeGeometricTerm = includeGeometricTerm;
    // A mesh of a single element also takes this path, which gives the same result, since its only
    // matrix is the shared one.
    op.preparedStiffnessValid = op.stiffnessDamping && referenceStiffness.matrices.size() == 1;
    if (op.preparedStiffnessValid) {
        for (int r = 0; r < 36; ++r) {
            op.preparedStiffness[r] = Lanes::Splat(referenceStiffness.matrices[0][r]);
        }
    }
    op.stiffnessDampingRate = stiffnessDampingRate;
    return SoftElementOp(op);
}

// ---- the actor's assembly

namespace {

// The value array of a derivative of any kind.
Span<float> DerivativeValues(DResidualMatrix& matrix) {
    // All stored values in storage order: rows x columns of them for a dense matrix, only those of
    // the pattern for a sparse one. The mass step can therefore write value for value only if the
    // mass matrix has the same layout.
    return std::visit(
        [](auto& m) -> Span<float> {
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Matrix<float, -1, -1>>) {
                return Span<float>(m.Data(), size_t(m.Size()));
            } else {
                return Span<float>(m._v.data(), m._v.size());
            }
        },
        matrix);
}

// The writable view of the same kind.
MatrixViewVariant DerivativeView(DResidualMatrix& matrix) {
    return std::visit(
        [](auto& m) -> MatrixViewVariant {
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Matrix<float, -1, -1>>) {
                return DenseMatrixView(m.Data(), m.Rows(), m.Cols());
            } else {
                return MakeView(m);
            }
        },
        matrix);
}

// What a pass adds into the actor's block, with the pass's requests.
AssemblyOutputs OutputsOf(ActorSnle& snle, const AssemblyParams& params) {
    // The outputs point into snle and own nothing, so snle must stay in place for the pass. The
    // energy and gradient targets are always set and the flags decide on their use; the Hessian
    // view is made only when the derivative is requested.
    AssemblyOutputs outputs;
    outputs.energy = &snle.objective;
    outputs.gradient = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>(
        snle.fullResidual.Data(), snle.fullResidual.Rows());
    if (params.assembleDResidual) {
        outputs.hessian = DerivativeView(snle.fullDResidual);
    }
    outputs.assemObj = params.assembleObjective;
    outputs.assemRes = params.assembleResidual;
    outputs.assemDRes = params.assembleDResidual;
    outputs.projectPsd = params.projectPsd;
    return outputs;
}

} // namespace

// Without the component the subset stays empty, which the assembly takes as the whole body.
AssemblyActiveSubset ActiveSubsetOf(const CActiveVolumeElements* active) {
    AssemblyActiveSubset subset;
    if (active != nullptr) {
        subset.elements = Span<const int>(active->elements.data(), active->elements.size());
        subset.flags = Span<const bool>(reinterpret_cast<const bool*>(active->flags.data()), active->flags.size());
    }
    return subset;
}

Span<const float> ActiveWeightsOf(const CActiveVolumeElements* active) {
    // An empty active list yields no weights, and no weights stand for 1 everywhere, so the
    // weights are used only together with a list of active elements.
    if (active == nullptr || active->elements.empty()) {
        return {};
    }
    return Span<const float>(active->weights.data(), active->weights.size());
}

namespace {

Span<const float> SpanOf(ConstFloatColumn v) {
    // The count is clamped before the conversion, since a negative one would become a huge
    // unsigned size.
    return Span<const float>(v.Data(), size_t(std::max(v.Rows(), 0)));
}

} // namespace

// Assembles the body terms at the given displacements. The order matters: the rates come first
// because the mass factor uses them, then the mass part is assigned to the derivative, then the
// element pass adds the stress and damping parts. Swapping the last two would wipe out what the
// elements had added.
void AssembleBodyImpl(const AssemblyParams& params, ecs::CtxGlobal<CSceneGravity const> gravity, bool useGravity,
                      bool useInertia, bool useStress, const CLocal2GlobalMap& map,
                      const CNodalBasedStructure& structure, const FemDiscretization<OnePointElement>& elements,
                      const FemDiscretization<FourPointElement>& massElements, const TransformRT& rootTransform,
                      const CSoftMaterialParams& material, const CTimeIntegratorState& intState,
                      ConstFloatColumn displacements, ConstFloatColumn stageStartDisplacements,
                      ConstFloatColumn stageStartVelocities, const CMassMatrix& massMatrix, ActorSnle& snle,
                      const CActiveVolumeElements* activeVolumeElements, CSoftElementResults* results) {
    const float h = intState.stageStepSize;
    // The stage terms divide by h; a stage of length 0 never runs a solve.
    TARVO_ASSERT_MSG(h > 0.0f && std::isfinite(h), "A soft body is assembled only during a stage of positive length.");
    // Leaves before the first division by h, with the actor's block untouched.
    if (!(h > 0.0f && std::isfinite(h))) {
        return;
    }
    // 1.
    const float alpha = material.massDampingCoefficient;
    const float beta = material.stiffnessDampingCoefficient;
    // Damping forces act on the average velocity over the stage, (u - u0) / h, so a coefficient
    // becomes a stiffness-like rate after division by h. With alpha = 2 and h = 0.01 the rate is
    // 200.
    const float massDampingRate = useInertia && alpha > 0.0f ? alpha / h : 0.0f;
    const float stiffnessDampingRate = useStress && beta > 0.0f ? beta / h : 0.0f;
    // The factor of the mass matrix in the Hessian: second derivative of the inertia and the
    // mass-damping energy together. Example: h = 0.01 and rate 200 give 10000 + 200 = 10200.
    // Without inertia both parts are zero and so is cM.
    const float cM = useInertia ? 1.0f / (h * h) + massDampingRate : massDampingRate;
    // 2., 3.
    if (params.assembleObjective) {
        // Resets the value, so energy from other sources of this actor, such as contact, has to be
        // added afterwards.
        snle.objective = 0.0;
    }
    // With results and every element assembled, the element pass sets the residual and the
    // Hessian itself, its first write of each entry starting from zero and c_M M.
    const AssemblyActiveSubset subset = ActiveSubsetOf(activeVolumeElements);
    // Only stress and the stiffness damping that depends on it give the elements a Hessian to
    // write.
    const bool stressHessian = params.assembleDResidual && useStress;
    details::UnsetOutputs unset;
    // The plan is limited to passes over all elements. With an active subset some entries might be
    // reached by no element, and then nobody would give them their starting value.
    const bool planned = results != nullptr && (params.assembleObjective || params.assembleResidual || stressHessian) &&
                         subset.elements.empty() && subset.flags.empty();
    const details::ElementSlotPlan<4>* plan =
        PlanBodyPass<4>(planned ? &results->slots : nullptr, map.value, structure, massMatrix, cM,
                        params.assembleResidual, stressHessian, snle, unset);
    // 4. The inertia and mass-damping Hessian: c_M times the mass matrix, value for value.
    if (params.assembleDResidual && !unset.hessian) {
        const Span<float> dresValues = DerivativeValues(snle.fullDResidual);
        const int n = int(dresValues.size());
        const float* mass = massMatrix.values.data();
        ParallelForRange("soft::AssembleBody mass", 0, n, 150000, INT_MAX, [&](int begin, int end) {
            // A zero factor still has to clear the old values, because the element pass may add to
            // them.
            if (cM != 0.0f) {
                TARVO_ASSERT_MSG(dresValues.size() == massMatrix.values.size(), "Size mismatch.");
                if (dresValues.size() != massMatrix.values.size()) {
                    return;
                }
                for (int i = begin; i < end; ++i) {
                    // An assignment, not an addition: it discards the previous assembly's values
                    // and gives the elements their starting point.
                    dresValues[size_t(i)] = cM * mass[i];
                }
            } else {
                std::fill(dresValues.begin() + begin, dresValues.begin() + end, 0.0f);
            }
        });
    }
    // 5.
    AssemblyParams local = params;
    // From here on the derivative flag covers only the element Hessian; the mass part is complete
    // or has been handed to the plan. A derivative-only pass without stress has nothing left to do
    // and returns below.
    local.assembleDResidual = params.assembleDResidual && useStress;
    if (!local.assembleObjective && !local.assembleResidual && !local.assembleDResidual) {
        return;
    }
    // 6.
    const Span<const float> weights = ActiveWeightsOf(activeVolumeElements);
    const Simd<float, 4>& g = gravity->value;
    // Displacements and rest positions are in the body's local frame, so world gravity is turned
    // by the inverse rotation. Example: for a body turned by 90 degrees about z, world gravity (0,
    // -10, 0) becomes (-10, 0, 0).
    const NdArray<float, 3> localGravity = rootTransform.rotation.Conjugate().Rotate(NdArray<float, 3>{g[0], g[1], g[2]});
    // 8.
    const AssemblyOutputs outputs = OutputsOf(snle, local);
    // 7., 9.
    const Span<const OnePointElement> onePoint(elements.femElements.data(), elements.femElements.size());
    const Span<const FourPointElement> fourPoint(massElements.femElements.data(), massElements.femElements.size());
    ElementPassResults<12>* stored = nullptr;
    // A pass with the Hessian evaluates every term and leaves the stored ones alone: it neither
    // compares nor records the values.
    if (results != nullptr && params.gradTarget == GradTarget::CurrentState && !local.assembleDResidual) {
        stored = &results->results;
        // Stored element values belong to one set of material parameters. Any difference, in the
        // per-element arrays or the reference stiffness too, replaces the recorded copy and
        // discards them.
        if (!results->material.has_value() || !(*results->material == material)) {
            results->material = material;
            stored->Invalidate();
        }
        // The settings are kept as raw bit patterns, so the smallest change of a value counts as a
        // change; even 0.0 and -0.0 give different words.
        const auto bits = [](float value) { return std::bit_cast<uint32_t>(value); };
        // Holds the scalar inputs of the operation besides the material copy. A new input that
        // affects an element's result has to be listed here as well, or values computed under
        // another setting could be taken as current. Gravity is recorded in the local frame, so
        // turning the body changes the key even though world gravity is the same.
        const std::array<uint32_t, 11> settings = {bits(h),
                                                   uint32_t(useGravity),
                                                   uint32_t(useInertia),
                                                   uint32_t(useStress),
                                                   bits(localGravity[0]),
                                                   bits(localGravity[1]),
                                                   bits(localGravity[2]),
                                                   bits(material.density),
                                                   bits(massDampingRate),
                                                   bits(stiffnessDampingRate),
                                                   uint32_t(material.stiffnessDampingIncludeGeometricTerm)};
        const Span<const int> indices =
            map.value.HasPaddedIndices() ? map.value.GetPaddedGlobalIndices() : map.value.GetGlobalIndices();
        // Arrays that influence the elements go in beside the settings: stage-start state, weights
        // and current displacements, with the index table that ties them to the elements.
        stored->Prepare(Span<const uint32_t>(settings.data(), settings.size()),
                        {SpanOf(stageStartDisplacements), SpanOf(stageStartVelocities), weights}, SpanOf(displacements),
                        indices, structure.GetNumElements());
    }
    // The visit supplies the concrete response type, so the element kernels are compiled per
    // material. The operation keeps a pointer to the response and is therefore built and used
    // inside the callback.
    VisitMaterialResponse(material, [&](const auto& response) {
        const SoftElementOp op = MakeBatchedBodyOp(
            onePoint, fourPoint, response, material.referenceStiffness, useStress, useGravity, useInertia,
            localGravity, material.density, SpanOf(stageStartDisplacements), SpanOf(stageStartVelocities), h,
            massDampingRate, stiffnessDampingRate, material.stiffnessDampingIncludeGeometricTerm, weights);
        details::RunElementAssembly<SoftStencilElement, true>(map.value, structure, op, displacements, outputs, subset,
                                                              stored, plan, unset);
    });
}

void AssembleBody(const AssemblyParams& params, ecs::CtxGlobal<CSceneGravity const> gravity,
                  ecs::OptionalTag<TagUseGravity> hasGravityTag, ecs::OptionalTag<TagUseInertia> hasInertiaTag,
                  ecs::OptionalTag<TagUseStress> hasStressTag, ecs::OptionalTag<TagRomActor> isRom,
                  const CSkinnedEnergy& skinned, const CLocal2GlobalMap& map, const CNodalBasedStructure& structure,
                  const FemDiscretization<OnePointElement>& elements,
                  const FemDiscretization<FourPointElement>& massElements, const CRootTransform& root,
                  const CSoftMaterialParams& material, const CTimeIntegratorState& intState,
                  const SoftDisplacement& current, const SoftDisplacementStageStart& stageStart,
                  const SoftVelocityStageStart& stageStartVelocity, const CMassMatrix& massMatrix,
                  const CRomProjectionStrategy* romProjection, CActorSnle& snle,
                  const CActiveVolumeElements* activeVolumeElements, CSoftElementResults* results) {
    // A term counts only if the actor is tagged for it and the skinned configuration does not
    // already contribute it, which avoids counting it twice.
    const bool useGravity = hasGravityTag && !skinned.hasGravity;
    const bool useInertia = hasInertiaTag && !skinned.hasInertia;
    const bool useStress = hasStressTag && !skinned.hasStress;
    if (!useGravity && !useInertia && !useStress) {
        // With no term left nothing is written, not even a reset of the actor's block.
        return;
    }
    // Projected element by element, the reduced-order assembly writes the body terms itself.
    if (isRom && romProjection != nullptr &&
        romProjection->value == experimental::RomProjectionStrategy::ElementLevelProjection) {
        return;
    }
    const auto column = [](const auto& slice) { return ConstFloatColumn(slice.Data(), slice.Size()); };
    AssembleBodyImpl(params, gravity, useGravity, useInertia, useStress, map, structure, elements, massElements,
                     root.worldFromLocal, material, intState, column(current), column(stageStart),
                     column(stageStartVelocity), massMatrix, snle, activeVolumeElements, results);
}

// Gathers the components by hand and forwards to the overload above. False means a required
// component or the scene's gravity is absent and nothing was touched. True means the call was
// forwarded, even if that overload found no term to assemble.
bool AssembleBody(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    // Looked up by hand: the optional components' storages are never created from a worker.
    if (!registry.all_of<TagSoftActor, CSkinnedEnergy, CLocal2GlobalMap, CNodalBasedStructure,
                         FemDiscretization<OnePointElement>, FemDiscretization<FourPointElement>, CRootTransform,
                         CSoftMaterialParams, CTimeIntegratorState, SoftDisplacement, SoftDisplacementStageStart,
                         SoftVelocityStageStart, CMassMatrix, CActorSnle>(entity)) {
        return false;
    }
    const auto* gravity = registry.ctx().find<CSceneGravity>();
    if (gravity == nullptr) {
        return false;
    }
    // On a const registry the storage look-up returns null when the component type has no storage
    // yet, whereas the mutable one would create it and so change the registry while other workers
    // read it.
    const auto& constRegistry = std::as_const(registry);
    const bool isRom = registry.all_of<TagRomActor>(entity);
    const auto* activeStorage = constRegistry.storage<CActiveVolumeElements>();
    const CActiveVolumeElements* active =
        activeStorage != nullptr && activeStorage->contains(entity) ? &activeStorage->get(entity) : nullptr;
    // Registered with the scene's components: the look-up creates no storage.
    CSoftElementResults* results = registry.try_get<CSoftElementResults>(entity);
    const CRomProjectionStrategy* rom = nullptr;
    if (isRom) {
        const auto* romStorage = constRegistry.storage<CRomProjectionStrategy>();
        rom = romStorage != nullptr && romStorage->contains(entity) ? &romStorage->get(entity) : nullptr;
    }
    AssembleBody(params, ecs::CtxGlobal<CSceneGravity const>(*gravity), ecs::OptionalTag<TagUseGravity>(registry.all_of<TagUseGravity>(entity)),
                 ecs::OptionalTag<TagUseInertia>(registry.all_of<TagUseInertia>(entity)),
                 ecs::OptionalTag<TagUseStress>(registry.all_of<TagUseStress>(entity)),
                 ecs::OptionalTag<TagRomActor>(isRom), registry.get<CSkinnedEnergy>(entity),
                 registry.get<CLocal2GlobalMap>(entity), registry.get<CNodalBasedStructure>(entity),
                 registry.get<FemDiscretization<OnePointElement>>(entity),
                 registry.get<FemDiscretization<FourPointElement>>(entity), registry.get<CRootTransform>(entity),
                 registry.get<CSoftMaterialParams>(entity), registry.get<CTimeIntegratorState>(entity),
                 registry.get<SoftDisplacement>(entity), registry.get<SoftDisplacementStageStart>(entity),
                 registry.get<SoftVelocityStageStart>(entity), registry.get<CMassMatrix>(entity), rom,
                 registry.get<CActorSnle>(entity), active, results);
    return true;
}

// Refreshes the contact response of the boundary and adds it to the actor's block. Returns false,
// with nothing added, when no output is requested, when the actor is not a plain soft actor with
// contact or lacks a component, when it is projected element by element, or when there is no
// response to assemble.
bool AssembleAsyncContact(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry,
                          entt::entity entity) {
    TARVO_ASSERT_MSG(params.assembleObjective || params.assembleResidual || params.assembleDResidual,
                     "Must assemble something");
    if (!params.assembleObjective && !params.assembleResidual && !params.assembleDResidual) {
        return false;
    }
    // Looked up by hand: the optional components' storages are never created from a worker.
    const auto& constRegistry = std::as_const(registry);
    if (registry.all_of<TagRomActor>(entity)) {
        const auto* romStorage = constRegistry.storage<CRomProjectionStrategy>();
        if (romStorage != nullptr && romStorage->contains(entity) &&
            romStorage->get(entity).value == experimental::RomProjectionStrategy::ElementLevelProjection) {
            return false;
        }
    }
    if (!registry.all_of<TagSoftActor, TagUseContact>(entity) || registry.all_of<TagSoftSkinnedActor>(entity)) {
        return false;
    }
    if (!registry.all_of<CDeformablePointAsyncCollisionsResponse, CFemBoundaryDiscretization, CBoundaryLocal2GlobalMap,
                         CBoundaryNodalBasedStructure, CActorSnle>(entity)) {
        return false;
    }
    auto& response = registry.get<CDeformablePointAsyncCollisionsResponse>(entity);
    const auto* facesStorage = constRegistry.storage<CActiveBoundaryFaces>();
    const CActiveBoundaryFaces* faces =
        facesStorage != nullptr && facesStorage->contains(entity) ? &facesStorage->get(entity) : nullptr;
    // An active-face component with no faces means that no part of the boundary takes part. The
    // response is cleared so that earlier contacts do not linger. A missing component is a
    // different case: the contact is then assembled without face weights.
    if (faces != nullptr && faces->_activeFaces.empty()) {
        response.Clear();
        return false;
    }
    // Must come before the subset and the operation below, since both are taken from the response
    // it updates.
    if (!deformable::UpdateAsyncContactResponse<CFemBoundaryDiscretization, 3>(params, registry, entity)) {
        return false;
    }
    ActorSnle& snle = registry.get<CActorSnle>(entity);
    const AssemblyOutputs outputs = OutputsOf(snle, params);
    const Span<const float> weights =
        faces != nullptr ? Span<const float>(faces->_weights.data(), faces->_weights.size()) : Span<const float>();
    const AssemblyActiveSubset subset = ActiveContactElementsOf(response);
    const auto& map = registry.get<CBoundaryLocal2GlobalMap>(entity).value;
    const auto& structure = registry.get<CBoundaryNodalBasedStructure>(entity);
    // The boundary element type is known only at run time, so the visit selects the matching
    // kernel.
    std::visit(
        [&](const auto& boundary) {
            using E = typename std::decay_t<decltype(boundary)>::ElementType;
            const auto op = deformable::MakeBatchedBoundaryOp<E, 3, 8>(
                Span<const E>(boundary.femElements.data(), boundary.femElements.size()), response, weights);
            // No displacements are passed, because the operation is built on the response that has
            // just been updated.
            deformable::AssembleBatchedBoundaryOp<E>(map, structure, op, ConstFloatColumn(), outputs, subset);
        },
        registry.get<CFemBoundaryDiscretization>(entity).value);
    return true;
}

// Adds the elastic energy to what energy already holds, so the caller starts it at zero. Only the
// objective is switched on, in keeping with the energy-only operation used here.
void AssembleElasticEnergy(const FemDiscretization<OnePointElement>& elements, Span<const float> weights,
                           const CSoftMaterialParams& material, const CLocal2GlobalMap& map,
                           const CNodalBasedStructure& structure, ConstFloatColumn displacements, double& energy,
                           const AssemblyActiveSubset& subset) {
    const Span<const OnePointElement> onePoint(elements.femElements.data(), elements.femElements.size());
    AssemblyOutputs outputs;
    outputs.energy = &energy;
    outputs.assemObj = true;
    VisitMaterialResponse(material, [&](const auto& response) {
        const SoftElementOp op = MakeBatchedStressEnergyOp(onePoint, response, weights);
        details::RunElementAssembly<SoftStencilElement, true>(map.value, structure, op, displacements, outputs, subset);
    });
}

// ---- output queries

namespace {

// The body's elastic energy at the displacements, over the active elements when there are any.
float BodyElasticEnergy(const FemDiscretization<OnePointElement>& elements, const CSoftMaterialParams& material,
                        const CLocal2GlobalMap& map, const CNodalBasedStructure& structure,
                        const CActiveVolumeElements* active, const float* displacements, int32_t count) {
    // No component means the whole body, but a present one must name some elements: an empty list
    // would be read as the whole body too and give the energy of all elements.
    TARVO_ASSERT_MSG(!active || !active->elements.empty(), "Active volume elements must not be empty.");
    double energy = 0.0;
    // Summed in double over the elements and rounded to float once, at the end.
    AssembleElasticEnergy(elements, ActiveWeightsOf(active), material, map, structure,
                          ConstFloatColumn(displacements, count), energy, ActiveSubsetOf(active));
    return float(energy);
}

// The four nodal displacements of element e, u[3a + i].
NdArray<float, 12> ElementDisplacements(const Local2GlobalMap& map, const float* d, int e) {
    // Scalar counterpart of the lane gathering: the first index of each node locates its x value,
    // and y and z follow it directly.
    const Span<const int> indices = map.GetGlobalIndices(e);
    NdArray<float, 12> u;
    for (int a = 0; a < 4; ++a) {
        const int k = indices[size_t(3 * a)];
        for (int i = 0; i < 3; ++i) {
            u[3 * a + i] = d[k + i];
        }
    }
    return u;
}

constexpr int kQueryChunk = 256;

} // namespace

// Gives the elastic energy at the current displacements along with the energy at zero
// displacement, which need not be zero for a material whose rest shape is under stress.
void UpdateQueryElasticEnergy(entt::get_t<TagSoftActor>, ecs::OptionalTag<TagUseStress> hasStress,
                              const CStressDisplacementRef& displacement,
                              const FemDiscretization<OnePointElement>& elements, const CSoftMaterialParams& material,
                              const CLocal2GlobalMap& map, const CNodalBasedStructure& structure,
                              CQueryElasticEnergy& query, const CActiveVolumeElements* activeVolumeElements) {
    if (!hasStress) {
        query.isValid = true;
        query.energy = 0.0f;
        query.restEnergy = 0.0f;
        return;
    }
    // The flag guards only the rest energy, which costs a full pass over the elements and is kept
    // until the flag is cleared. The current energy is recomputed on each call.
    if (!query.isValid) {
        DynamicArray<float> rest;
        // As many zeros as there are displacement values, so the rest state passes through the
        // same assembly as the current one.
        rest.Resize(size_t(std::max(displacement.size, 0)), 0.0f);
        query.restEnergy = BodyElasticEnergy(elements, material, map, structure, activeVolumeElements, rest.data(),
                                             int32_t(rest.size()));
        query.isValid = true;
    }
    query.energy = BodyElasticEnergy(elements, material, map, structure, activeVolumeElements, displacement.data,
                                     displacement.size);
}

// Writes nine floats per element, row by row: F_ij of element e is at 9e + 3i + j, so F_01 of
// element 2 is at 19. Each element writes only its own nine, so the loop can run in parallel.
void UpdateQueryElementsDeformationGradient(entt::get_t<TagSoftActor>, entt::exclude_t<TagRomActor>,
                                            const CFinalDisplacementRef<TimeStep::Current>& displacement,
                                            const FemDiscretization<OnePointElement>& elements,
                                            const CLocal2GlobalMap& map, CQueryElementsDeformationGradient& query) {
    const int n = int(elements.femElements.size());
    query.deformationGradients.Resize(size_t(9 * n));
    float* out = query.deformationGradients.data();
    TARVO_ASSERT_MSG(out != nullptr || n == 0, "outFieldGradient");
    const float* d = displacement.data;
    ParallelForN("soft::UpdateQueryElementsDeformationGradient", n, kQueryChunk, [&](int e) {
        const NdArray<float, 12> u = ElementDisplacements(map.value, d, e);
        const auto& g = elements.femElements[size_t(e)].shapeGradients;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                float f = 0.0f;
                for (int a = 0; a < 4; ++a) {
                    f = std::fma(g[a][j], u[3 * a + i], f);
                }
                // The identity is added after the sum, while the assembly's DeformationGradient
                // starts from it. The values are the same up to rounding, but the last bits may
                // differ.
                out[9 * e + 3 * i + j] = f + (i == j ? 1.0f : 0.0f);
            }
        }
    });
}

void UpdateQueryQuadraturePointsPosition(entt::get_t<TagSoftActor>, entt::exclude_t<TagRomActor>,
                                         const CFinalDisplacementRef<TimeStep::Current>& displacement,
                                         const FemDiscretization<OnePointElement>& elements,
                                         const CLocal2GlobalMap& map, CQueryQuadraturePointsPosition& query) {
    const int n = int(elements.femElements.size());
    // The rest positions are filled only when the array does not yet fit the element count and are
    // reused in later calls, which relies on the rest mesh staying the same.
    if (query.restPositions.size() != size_t(3 * n)) {
        query.restPositions.Resize(size_t(3 * n));
        for (int e = 0; e < n; ++e) {
            for (int i = 0; i < 3; ++i) {
                query.restPositions[size_t(3 * e + i)] = elements.femElements[size_t(e)].quadraturePositions[0][i];
            }
        }
    }
    query.positions.Resize(size_t(3 * n));
    float* out = query.positions.data();
    TARVO_ASSERT_MSG(out != nullptr || n == 0, "outField");
    const float* rest = query.restPositions.data();
    const float* d = displacement.data;
    ParallelForN("soft::UpdateQueryQuadraturePointsPosition", n, kQueryChunk, [&](int e) {
        const NdArray<float, 12> u = ElementDisplacements(map.value, d, e);
        const NdArray<float, 4>& N = elements.femElements[size_t(e)].shapeValues[0];
        for (int i = 0; i < 3; ++i) {
            // Starts with node 1 and then adds nodes 0, 2 and 3. With fused multiply-adds the
            // order decides the last bits, so rearranging it can change the output slightly.
            float p = N[1] * u[3 + i];
            p = std::fma(N[0], u[i], p);
            p = std::fma(N[2], u[6 + i], p);
            p = std::fma(N[3], u[9 + i], p);
            out[3 * e + i] = rest[3 * e + i] + p;
        }
    });
}

// Registers one routine per output. The tag parameters of the functions say which actors they are
// for: all three require a soft actor, and the two per-element fields exclude reduced-order ones,
// while the elastic energy does not.
void SetSoftQueryFills(QueryFillRoutines& routines) {
    using Registry = entt::basic_registry<entt::entity>;
    using Fill = QueryFillRoutines::Output;
    routines.routines[Fill::ElasticEnergy] = [](Registry& registry, entt::entity e) {
        ecs::TryInvokeOnEntity(registry, e, &UpdateQueryElasticEnergy);
    };
    routines.routines[Fill::ElementsDeformationGradient] = [](Registry& registry, entt::entity e) {
        ecs::TryInvokeOnEntity(registry, e, &UpdateQueryElementsDeformationGradient);
    };
    routines.routines[Fill::QuadraturePointsPosition] = [](Registry& registry, entt::entity e) {
        ecs::TryInvokeOnEntity(registry, e, &UpdateQueryQuadraturePointsPosition);
    };
}

// ---- the instances of the six materials

#define TARVO_SOFT_RESPONSE_INSTANCES(Response)                                                                     \
    template bool EvaluateBatchedStressEnergy<Response>(const ElementIds&, Span<const OnePointElement>,            \
                                                        const ElementVector&, LaneDoubles*, ElementVector*,         \
                                                        ElementMatrix*, bool, const Response&, Span<const float>);  \
    template SoftElementOp MakeBatchedStressEnergyOp<Response>(Span<const OnePointElement>, const Response&,       \
                                                               Span<const float>);                                  \
    template SoftElementOp MakeBatchedBodyOp<Response>(                                                             \
        Span<const OnePointElement>, Span<const FourPointElement>, const Response&,                                 \
        const materials::PerElementReferenceMaterialStiffness&, bool, bool, bool, const NdArray<float, 3>&, float,   \
        Span<const float>, Span<const float>, float, float, float, bool, Span<const float>);

// The template definitions are in this source file, so other translation units can link only to
// the instances listed here. A further material response needs its own line.
TARVO_SOFT_RESPONSE_INSTANCES(NeoHookeanResponse)
TARVO_SOFT_RESPONSE_INSTANCES(StVenantKirchhoffResponse)
TARVO_SOFT_RESPONSE_INSTANCES(LinearElasticResponse)
TARVO_SOFT_RESPONSE_INSTANCES(ActiveNeoHookeanResponse)
TARVO_SOFT_RESPONSE_INSTANCES(ShapeTargetingArapResponse)
TARVO_SOFT_RESPONSE_INSTANCES(ArapResponse)

#undef TARVO_SOFT_RESPONSE_INSTANCES

} // namespace tarvo::soft
