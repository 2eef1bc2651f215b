/*
 * Computes a replacement basis for a reduced-order actor from its present state, writes it into
 * the alternative basis of CRomLinearBasis and raises the staging flag as the last step. The
 * contact path scores candidate modes against node forces, and reads its strategy without changing
 * it. The neural path finds a latent state, decodes the Jacobian there and may blend it with a
 * regressed subspace. Its latent state and history live in the strategy and carry over from call
 * to call, so the order of calls affects the result.
 */
#include "rom/tarvo_soft_rom_adaptivity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include <Eigen/Dense>

#include "tarvo_core/linear_algebra/qr.h"
#include "tarvo_core/utils/debug_inl.h"

#include "rom/tarvo_soft_rom_neural_net_crom_systems.h"
#include "rom/tarvo_soft_rom_pivot.h"

namespace tarvo::rom {
namespace {

using EigenMatrix = Eigen::MatrixXf;
using EigenRowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Resizes in place; the storage is reallocated only when the entry count changes.
void Shape(RomRowMatrix& m, int32_t rows, int32_t cols) {
    if (m.Rows() != rows || m.Cols() != cols) {
        m.Resize(rows, cols);
    }
}

} // namespace

// ---- contact-force-informed basis

void UpdateContactForceInformedBasis(entt::get_t<TagRomActor>, CRomAdaptiveBasisContactForceInformed& strategy,
                                     const CQueryNodeContactForces* contactForces, const CRootTransform* rootTransform,
                                     const CRigidState<TimeStep::Current>& rigid, CRomLinearBasis& basis) {
    TARVO_ASSERT_MSG(contactForces && rootTransform,
                     "ContactForceInformedRomAdaptivityParams requires CQueryNodeContactForces and rootTransform.");
    const RomRowMatrix& candidates = strategy.candidateBasis;
    TARVO_ASSERT_MSG(!strategy.requiredBasis || (candidates.Rows() == strategy.requiredBasis->Rows()),
                     "Inconsistent number of rows.");
    // The asserted conditions are tested again as an early return, which leaves the alternative
    // basis and the staging flag as they were.
    if (contactForces == nullptr || rootTransform == nullptr ||
        (strategy.requiredBasis && candidates.Rows() != strategy.requiredBasis->Rows())) {
        return;
    }
    // Without forces every score would be zero and the ranking would just pick the first
    // candidates, so the flag is cleared instead; the alternative basis keeps its old contents.
    if (contactForces->forces.empty()) {
        basis._stagingIsAlternative = false;
        return;
    }
    const int32_t rows = candidates.Rows();
    const int32_t C = candidates.Cols();
    // Capped at the candidate count, because the copy loop at the end reads ranking[0..k-1]: a
    // request for 8 modes out of 5 gives k = 5 and a basis of r + 5 columns.
    const int32_t k = std::min(strategy.numAdaptiveBasis, C);
    const int32_t r = strategy.requiredBasis ? strategy.requiredBasis->Cols() : 0;
    RomRowMatrix& alternative = basis._alternativeBasis;
    Shape(alternative, rows, r + k);
    // Columns 0..r-1 take the required modes and r..r+k-1 the chosen candidates. Storage is
    // row-major, so each required row is copied to the start of a destination row with the wider
    // stride r + k.
    if (strategy.requiredBasis) {
        const RomRowMatrix& required = *strategy.requiredBasis;
        for (int32_t i = 0; i < rows; ++i) {
            std::memcpy(alternative.Data() + int64_t(i) * (r + k), required.Data() + int64_t(i) * r,
                        sizeof(float) * size_t(r));
        }
    }
    // The candidate rows are in the actor's reference frame, before its rigid transform and its
    // root transform.
    const Quaternion toBasis = rigid.value.rotation.Conjugate() * rootTransform->worldFromLocal.rotation.Conjugate();
    // One signed sum per candidate over all contacts. The magnitude is taken only when ranking, so
    // contributions of +2 and -2 cancel to a score of 0 instead of adding up to 4.
    std::vector<float> scores(size_t(C), 0.0f);
    for (const NodeContactForce& contact : contactForces->forces) {
        const int64_t n = contact.node;
        // A node counts only if its three rows all lie in the basis. With 12 rows, node 3 ends at
        // row 11 and is used, while node 4 would end at row 14 and is skipped.
        if (n < 0 || 3 * n + 2 >= rows) {
            continue;
        }
        const NdArray<float, 3> f = toBasis.Rotate(contact.force);
        for (int d = 0; d < 3; ++d) {
            const float* row = candidates.Data() + (3 * n + d) * C;
            for (int32_t j = 0; j < C; ++j) {
                scores[size_t(j)] = std::fma(f[d], row[j], scores[size_t(j)]);
            }
        }
    }
    std::vector<int32_t> ranking(static_cast<size_t>(C));
    std::iota(ranking.begin(), ranking.end(), 0);
    // Scores of -3, 1 and 3 rank as 0, 2, 1: the sign is ignored and the tie goes to the lower
    // index. std::sort is not stable, so the index comparison is what fixes the order of equal
    // scores.
    std::sort(ranking.begin(), ranking.end(), [&](int32_t a, int32_t b) {
        const float sa = std::abs(scores[size_t(a)]);
        const float sb = std::abs(scores[size_t(b)]);
        return sa > sb || (sa == sb && a < b);
    });
    // Modes are copied in rank order as they are, neither rescaled nor orthogonalised against the
    // required columns.
    for (int32_t i = 0; i < k; ++i) {
        const int32_t from = ranking[size_t(i)];
        for (int32_t row = 0; row < rows; ++row) {
            alternative(row, r + i) = candidates(row, from);
        }
    }
    basis._stagingIsAlternative = true;
}

// ---- neural affine projection

namespace {

constexpr int32_t kMaxGaussNewtonIterations = 100;
// Halving from a full step, ten trials reach a smallest step factor of 1/512.
constexpr int32_t kMaxLineSearchTrials = 10;

// Working state of a single projection. It holds only references, so it must not outlive the
// call's arguments, and its methods change the strategy, the alternative basis and the auxiliary
// positions in place.
struct NeuralProjection {
    CNeuralAffineRomStrategy& strategy;
    const soft::SoftDisplacement& displacement;
    CRomLinearBasis& basis;
    const CTetrahedralMesh& mesh;
    const CRigidState<TimeStep::Current>& rigid;
    const CMeshPivot& pivot;
    CAuxiliaryPositionsForRomRigidTransform& positions;

    int32_t FullDofs() const { return basis._referenceBasis.Rows(); }
    // The latent size is read from the state vector itself, which must therefore have its final
    // length before the projection starts.
    int32_t Latent() const { return strategy.latentState.Rows(); }
    RomConstVectorView LatentView() const { return {strategy.latentState.Data(), strategy.latentState.Rows()}; }
    RowMatrixView<float> Alternative() { return ViewOf(basis._alternativeBasis); }

    // The current displacement taken to the actor's local frame and standardised per axis.
    RomVector StandardizedLocalDisplacement() {
        const int32_t n = FullDofs();
        RomVector d(n);
        std::copy(displacement.Data(), displacement.Data() + std::min(n, displacement.Size()), d.Data());
        const std::vector<NdArray<float, 3>>& X = mesh.mesh->GetCoordinates();
        rigid_transform::WorldToLocalDisplacement(Span<const NdArray<float, 3>>(X.data(), X.size()), pivot.value,
                                                  rigid.value, RomVectorView(positions.value.Data(), positions.value.Rows()),
                                                  RomVectorView(d.Data(), n));
        // Entries 0..2 are subtracted and entries 3..5 divide, one of each per axis. Dof 7 is axis
        // 1, so it uses entries 1 and 4: a value of 0.5 with offset 0.1 and divisor 0.2 becomes 2.
        const RomVector& standardization = strategy.model.encoderStandardizeQ.value();
        TARVO_ASSERT(standardization.Rows() == 6);
        for (int32_t i = 0; i < n; ++i) {
            const int axis = i % 3;
            d[i] = (d[i] - standardization[axis]) / standardization[3 + axis];
        }
        return d;
    }

    void Encode(const RomVector& d) {
        strategy.model.encoder.value().Forward(d, RomVectorView(strategy.latentState.Data(), Latent()));
    }

    // The local decoder Jacobian at the latent state into the alternative basis.
    void DecodeLocalJacobian() {
        // The decoder call also produces a displacement, which lands in scratch and is dropped.
        // Unlike in DecodeWorld, no rigid state or pivot is passed, so the alternative basis is
        // the main Jacobian output here.
        RomVector scratch(FullDofs());
        neural_net_crom::ResolveDisplacementAndJacobian(*mesh.mesh, {}, strategy.model, strategy.decoderData,
                                                        LatentView(), RomVectorView(scratch.Data(), scratch.Rows()),
                                                        Alternative(), nullptr, nullptr, RomVectorView(nullptr, 0),
                                                        RowMatrixView<float>{});
    }

    // World displacement D and world Jacobian J at the latent state; the local Jacobian goes to
    // the alternative basis.
    void DecodeWorld(RomVector& D, RomRowMatrix& J, RomVector& buffer) {
        neural_net_crom::ResolveDisplacementAndJacobian(
            *mesh.mesh, {}, strategy.model, strategy.decoderData, LatentView(), RomVectorView(D.Data(), D.Rows()),
            ViewOf(J), &rigid.value, &pivot, RomVectorView(buffer.Data(), buffer.Rows()), Alternative());
    }

    // Euclidean norm of the misfit, summed in double so that many small squares are not lost. It
    // reads one displacement entry per row of D, so the displacement must hold at least FullDofs()
    // values.
    double Residual(const RomVector& D) const {
        double sum = 0.0;
        for (int32_t i = 0; i < D.Rows(); ++i) {
            const double r = double(displacement.Data()[i]) - D[i];
            sum += r * r;
        }
        return std::sqrt(sum);
    }

    // Fits the latent state so that the decoded world displacement matches the current one.
    // Whichever exit is taken, the alternative basis holds the local Jacobian at the final latent
    // state, which is what gets staged; a new exit must keep this.
    void GaussNewton() {
        const int32_t n = FullDofs();
        const int32_t L = Latent();
        RomVector D(n), trial(n), buffer(n), residual(n), step(L);
        RomRowMatrix J(n, L);
        double best = std::numeric_limits<float>::max();
        for (int32_t iteration = 0;;) {
            DecodeWorld(D, J, buffer);
            const double rho = Residual(D);
            // Stops once a step gains less than a factor of 1e-5: after a residual of 2.0,
            // anything from 1.99998 up ends the fit. An exact fit also ends here, since 0 >= 0
            // holds on the second pass.
            if (rho >= 0.99999 * best) {
                return;
            }
            for (int32_t i = 0; i < n; ++i) {
                residual[i] = displacement.Data()[i] - D[i];
            }
            // J = Q R; R step = Q^T (u - D) from the last row up, a zero pivot giving 0.
            const ThinQR qr(J);
            // Columns run downwards because step[c] needs every later step[j]. With R = [[2, 1],
            // [0, 4]] and Q^T residual = (4, 8), step[1] = 2 comes first, then step[0] = (4 - 2) /
            // 2 = 1.
            for (int32_t c = L - 1; c >= 0; --c) {
                double b = 0.0;
                for (int32_t i = 0; i < n; ++i) {
                    b += double(qr.Q(i, c)) * residual[i];
                }
                for (int32_t j = c + 1; j < L; ++j) {
                    b -= double(qr.R(c, j)) * step[j];
                }
                step[c] = qr.R(c, c) != 0.0f ? float(b / qr.R(c, c)) : 0.0f;
            }
            // A copy, since the trials overwrite the latent state: each one is measured from this
            // start, not from the previous trial.
            const RomVector start = strategy.latentState;
            float alpha = 1.0f;
            bool accepted = false;
            for (int32_t t = 0; t < kMaxLineSearchTrials && !accepted; ++t) {
                for (int32_t j = 0; j < L; ++j) {
                    strategy.latentState[j] = start[j] + alpha * step[j];
                }
                neural_net_crom::ResolveDisplacement(*mesh.mesh, {}, strategy.model, strategy.decoderData, LatentView(),
                                                     RomVectorView(trial.Data(), n), &rigid.value, &pivot,
                                                     RomVectorView(buffer.Data(), n));
                // An equal residual is accepted too; the convergence test of the next iteration
                // then ends the fit. A NaN residual compares false and counts as a rejected trial.
                accepted = Residual(trial) <= rho;
                alpha *= 0.5f;
            }
            if (!accepted) {
                // The alternative basis already holds the Jacobian at the start state.
                strategy.latentState = start;
                return;
            }
            // The accepted step has just moved the latent state, so the alternative basis still
            // belongs to the state before it. Normally the next iteration decodes again; at the
            // limit it has to be done here.
            if (++iteration == kMaxGaussNewtonIterations) {
                DecodeWorld(D, J, buffer);
                return;
            }
            best = rho;
        }
    }

    // The basis a fraction of the way along the geodesic from the subspace regressed over the
    // history window to the decoder's tangent space.
    void BlendWithHistory() {
        // Needs DecodeLocalJacobian to have run for the current latent state, because the
        // alternative basis is read as the tangent space and then overwritten with the blend.
        const int32_t n = FullDofs();
        const int32_t L = Latent();
        const int32_t W = int32_t(strategy.inputHistory.size());
        EigenMatrix A(n, W), Z(L, W);
        for (int32_t k = 0; k < W; ++k) {
            A.col(k) = Eigen::Map<const Eigen::VectorXf>(strategy.inputHistory[size_t(k)].Data(), n);
            Z.col(k) = Eigen::Map<const Eigen::VectorXf>(strategy.latentHistory[size_t(k)].Data(), L);
        }
        // M is the least-squares linear map from latent states to standardised displacements over
        // the window. G has rank at most W, so with 2 samples and 4 latent entries it would be
        // singular; the small diagonal term regularises it.
        EigenMatrix G = Z * Z.transpose();
        G.diagonal().array() += 1e-8f;
        const EigenRowMatrix M = A * Z.transpose() * G.inverse();
        const auto orthonormal = [n, L](const float* rowMajor) {
            const ThinQR qr(ThinQR::RowMajorView(rowMajor, n, L));
            return EigenMatrix(Eigen::Map<const EigenMatrix>(qr.Q.Data(), n, L));
        };
        const EigenMatrix Y0 = orthonormal(M.data());
        const EigenMatrix Y1 = orthonormal(basis._alternativeBasis.Data());
        // The singular values are the cosines of the principal angles between the two subspaces,
        // and Y0 U and Y1 V are the matching pairs of directions.
        const Eigen::JacobiSVD<EigenMatrix> svd(Y0.transpose() * Y1, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const Eigen::VectorXf sigma = svd.singularValues();
        const EigenMatrix& U = svd.matrixU();
        const EigenMatrix& V = svd.matrixV();
        Eigen::VectorXf weights(L), cosines(L), sines(L);
        for (int32_t i = 0; i < L; ++i) {
            // Rounding can push a cosine slightly above 1, where acos gives NaN, hence the clamp.
            // Directions that coincide have a sine near 0 and get weight 0 instead of a division
            // by it, so they stay at Y0 U.
            const float theta = std::acos(std::clamp(sigma[i], 0.0f, 1.0f));
            const float sine = std::sin(theta);
            weights[i] = std::abs(sine) > 1e-6f ? 1.0f / sine : 0.0f;
            cosines[i] = std::cos(theta * strategy.blendFraction);
            sines[i] = std::sin(theta * strategy.blendFraction);
        }
        const EigenMatrix Y0U = Y0 * U;
        // Removing the part of Y1 V along Y0 U leaves columns of length sin(theta), which the
        // weights scale to unit length. For a cosine of 0.5 and a blend fraction of 0.5, the angle
        // is 60 degrees and the result lies 30 degrees from Y0 U; fraction 0 gives the regressed
        // subspace and 1 the tangent space.
        const EigenMatrix H = (Y1 * V - Y0U * sigma.asDiagonal()) * weights.asDiagonal();
        const EigenMatrix Y = Y0U * cosines.asDiagonal() + H * sines.asDiagonal();
        // Y is orthonormal only up to rounding, so it is orthonormalised again; multiplying by the
        // n x L identity keeps just the first L columns of the full Q.
        const Eigen::HouseholderQR<EigenMatrix> householder(Y);
        const EigenMatrix Q = householder.householderQ() * EigenMatrix::Identity(n, L);
        // Q is column-major, and assigning through the row-major map reorders it into the layout
        // of the basis storage.
        Eigen::Map<EigenRowMatrix>(basis._alternativeBasis.Data(), n, L) = Q;
    }
};

} // namespace

void ProjectNeuralAffineRom(entt::get_t<TagRomActor>, CNeuralAffineRomStrategy& strategy,
                            const soft::SoftDisplacement& displacement, CRomLinearBasis& basis,
                            const CTetrahedralMesh& mesh, const CRigidState<TimeStep::Current>& rigid,
                            const CMeshPivot& pivot, CAuxiliaryPositionsForRomRigidTransform& positions) {
    NeuralProjection projection{strategy, displacement, basis, mesh, rigid, pivot, positions};
    // Sized before the method runs, since the decoder writes through views of this matrix.
    Shape(basis._alternativeBasis, basis._referenceBasis.Rows(), projection.Latent());
    switch (strategy.method) {
    case experimental::NeuralAffineRomMethod::Encoder:
        projection.Encode(projection.StandardizedLocalDisplacement());
        projection.DecodeLocalJacobian();
        break;
    case experimental::NeuralAffineRomMethod::GaussNewton:
        projection.GaussNewton();
        break;
    case experimental::NeuralAffineRomMethod::EncoderHistoryBlend: {
        RomVector d = projection.StandardizedLocalDisplacement();
        projection.Encode(d);
        // Encode must come first, as d is moved from here. Both histories are pushed and popped
        // together, so column k of the inputs always pairs with column k of the latent states.
        strategy.inputHistory.push_back(std::move(d));
        strategy.latentHistory.push_back(strategy.latentState);
        projection.DecodeLocalJacobian();
        // Until the window has filled, the plain tangent space is staged. With a window of 3,
        // calls one to three only collect samples; the fourth drops the oldest and blends over the
        // latest three, its own included.
        if (strategy.historyCount < strategy.historyWindow) {
            ++strategy.historyCount;
            break;
        }
        strategy.inputHistory.pop_front();
        strategy.latentHistory.pop_front();
        projection.BlendWithHistory();
        break;
    }
    default:
        // Returns before the staging flag is touched, so an unknown method stages nothing new.
        TARVO_ASSERT_MSG(false, "Unknown projection method for neural affine ROM");
        return;
    }
    basis._stagingIsAlternative = true;
}

} // namespace tarvo::rom
