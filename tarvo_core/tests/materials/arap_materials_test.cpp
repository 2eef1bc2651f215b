/*
 * Tests the energy, stress and stiffness of four soft material models, evaluated for a batch of
 * deformation gradients with one element per lane. PackMaterials turns a list of elements into the
 * parameters of every model, Respond calls the chosen one, and Evaluate and EvaluateAll unpack the
 * lanes into one Response per element. Shared tests compare derivatives with differences, batch
 * widths with each other, and projected with exact stiffnesses. Named deformations are checked
 * against values worked out by hand. Projection takes effect when projectPsd is set and the
 * strategy is not None.
 */
#include "tarvo_core/materials/constitutive_response.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "materials/batch_test_util.h"

// The rotation-free soft materials: ARAP, the active fibre term, shape-targeting ARAP and the
// active Neo-Hookean sum of a Smith solid and a fibre.
namespace tarvo::testing {
namespace {

using materials::BatchActiveAnisoArapParams;
using materials::BatchActiveNeoHookeanParams;
using materials::BatchActiveShapeTargetingArapParams;
using materials::BatchArapParams;
using materials::BatchedActiveAnisoArapConstitutiveResponse;
using materials::BatchedActiveNeoHookeanConstitutiveResponse;
using materials::BatchedActiveShapeTargetingArapConstitutiveResponse;
using materials::BatchedArapConstitutiveResponse;
using materials::BatchedSmithNeoHookeanConstitutiveResponse;
using materials::BatchLameParams;
using materials::BatchStiffness;
using materials::MaterialPsdOracle;
using Strategy = MaterialPsdStrategy;
using Vector9 = Eigen::Matrix<double, 9, 1>;

constexpr double kFloor = 1.1920928955078125e-07; // 2^-23
constexpr Strategy kAllStrategies[] = {Strategy::MaterialDefault, Strategy::None,
                                       Strategy::Projection,      Strategy::Fast,
                                       Strategy::AbsEigenProjection, Strategy::PerTermProjection};

enum class Model { Arap, Fibre, ShapeTargeting, ActiveNeoHookean };
constexpr Model kModels[] = {Model::Arap, Model::Fibre, Model::ShapeTargeting, Model::ActiveNeoHookean};

const char* NameOf(Model model) {
    switch (model) {
    case Model::Arap:
        return "Arap";
    case Model::Fibre:
        return "Fibre";
    case Model::ShapeTargeting:
        return "ShapeTargeting";
    case Model::ActiveNeoHookean:
        return "ActiveNeoHookean";
    }
    // Reached only for a value outside the enumerators, since each of them returns above.
    return "";
}

// The parameters of one element, for whichever model reads them.
struct Material {
    // Read by every model except the fibre alone.
    float mu = 1.0f; // ARAP stiffness, or the passive shear modulus
    // Read by the active Neo-Hookean model alone.
    float lambda = 2.0f;
    // Stiffness of the fibre, used by the fibre model and by the active part of the Neo-Hookean
    // sum.
    float alpha = 1.0f;
    // The length at which the fibre has no energy, for a direction of length 1.
    float length = 1.0f;
    // Need not have length 1: the fibre is measured as F times this vector, so a longer direction
    // counts as a longer fibre.
    std::array<float, 3> dir{1.0f, 0.0f, 0.0f};
    // The upper triangle of a symmetric matrix, row by row: (0,0), (0,1), (0,2), (1,1), (1,2),
    // (2,2). The target shape is the identity plus this matrix, so zeros mean no target.
    std::array<float, 6> S{};
};

// The parameters of all four models side by side, so a test can loop over the models with one
// packed object.
template <size_t N> struct Packs {
    BatchArapParams<N> arap;
    BatchActiveAnisoArapParams<N> fibre;
    BatchActiveShapeTargetingArapParams<N> shape;
    BatchActiveNeoHookeanParams<N> active;
};

// Fills lane k from element first + k, wrapping around at the end of the list. With 10 elements,
// first = 8 and eight lanes, the lanes take elements 8, 9, 0, 1, 2, 3, 4 and 5. The list must not
// be empty, as its size is the divisor.
template <size_t N>
Packs<N> PackMaterials(const std::vector<Material>& materials, size_t first, Strategy strategy) {
    Packs<N> p;
    for (size_t k = 0; k < kElements<N>; ++k) {
        const Material& m = materials[(first + k) % materials.size()];
        p.arap.stiffness[k] = m.mu;
        p.fibre.alpha[k] = m.alpha;
        p.fibre.length[k] = m.length;
        for (size_t c = 0; c < 3; ++c) {
            p.fibre.anisoDir[c][k] = m.dir[c];
        }
        p.shape.stiffness[k] = m.mu;
        for (size_t c = 0; c < 6; ++c) {
            p.shape.shapeTargetTensor[c][k] = m.S[c];
        }
        p.active.passiveIsotropic.lambda[k] = m.lambda;
        p.active.passiveIsotropic.mu[k] = m.mu;
    }
    p.arap.psdStrategy = p.fibre.psdStrategy = p.shape.psdStrategy = strategy;
    p.active.passiveIsotropic.psdStrategy = strategy;
    // Has to follow the line that sets the strategies: the fibre is copied whole, and an earlier
    // copy would miss its strategy.
    p.active.activeAnisotropic = p.fibre;
    return p;
}

// Gives the four models one signature, so that tests can treat them alike. The output pointers are
// handed on unchanged.
template <size_t N>
void Respond(Model model, const Packs<N>& p, const Real3x3<N>& F, typename BatchTypes<N>::Double* energy,
             Real3x3<N>* stress, BatchStiffness<N>* stiffness, bool projectPsd) {
    switch (model) {
    case Model::Arap:
        BatchedArapConstitutiveResponse<N>(p.arap, F, energy, stress, stiffness, projectPsd);
        break;
    case Model::Fibre:
        BatchedActiveAnisoArapConstitutiveResponse<N>(p.fibre, F, energy, stress, stiffness, projectPsd);
        break;
    case Model::ShapeTargeting:
        BatchedActiveShapeTargetingArapConstitutiveResponse<N>(p.shape, F, energy, stress, stiffness, projectPsd);
        break;
    case Model::ActiveNeoHookean:
        BatchedActiveNeoHookeanConstitutiveResponse<N>(p.active, F, energy, stress, stiffness, projectPsd);
        break;
    }
}

struct Response {
    double energy = 0.0;
    Matrix3 stress;
    Matrix9 stiffness;
};

// One element, evaluated in lane 0 of a one-element batch.
Response Evaluate(Model model, const Material& m, const Matrix3& F, Strategy strategy, bool projectPsd) {
    // Builds one-element lists for both the material and the deformation, so index 0 is the one
    // lane in use.
    const Packs<1> p = PackMaterials<1>({m}, 0, strategy);
    typename BatchTypes<1>::Double energy;
    Real3x3<1> stress;
    BatchStiffness<1> stiffness;
    Respond<1>(model, p, PackLanes<1>({F}, 0), &energy, &stress, &stiffness, projectPsd);
    return {energy[0], LaneMatrix(stress, 0), LaneStiffness<1>(stiffness, 0)};
}

// Returned in ascending order, so index 0 is the lowest; many checks below rely on this. Eigen
// reads just the lower triangle, so an asymmetric K would not be noticed here.
Vector9 Eigenvalues(const Matrix9& K) {
    return Eigen::SelfAdjointEigenSolver<Matrix9>(K, Eigen::EigenvaluesOnly).eigenvalues();
}

// Random elements: mu, alpha in [0.5, 2], lambda in [0.5, 5], active lengths in [0.6, 1.2],
// fibre directions of length 0.5 to 1.5 and shape targets with entries in [-0.3, 0.3].
std::vector<Material> RandomMaterials(std::mt19937& rng, size_t count) {
    std::uniform_real_distribution<float> modulus(0.5f, 2.0f);
    std::uniform_real_distribution<float> lambda(0.5f, 5.0f);
    std::uniform_real_distribution<float> length(0.6f, 1.2f);
    std::uniform_real_distribution<float> target(-0.3f, 0.3f);
    std::uniform_real_distribution<float> dirLength(0.5f, 1.5f);
    // Three independent normal numbers, once normalized, give a direction with no preferred axis;
    // uniform components would favour the corners of a cube.
    std::normal_distribution<float> normal;
    std::vector<Material> result(count);
    // Every draw comes from the caller's generator in turn, so adding or moving one changes the
    // elements that follow and all later random data of that test.
    for (Material& m : result) {
        m.mu = modulus(rng);
        m.lambda = lambda(rng);
        m.alpha = modulus(rng);
        m.length = length(rng);
        Eigen::Vector3f d(normal(rng), normal(rng), normal(rng));
        d = d.normalized() * dirLength(rng);
        m.dir = {d.x(), d.y(), d.z()};
        for (float& s : m.S) {
            s = target(rng);
        }
    }
    return result;
}

// The outputs of every element, N at a time.
template <size_t N>
std::vector<Response> EvaluateAll(Model model, const std::vector<Matrix3>& F, const std::vector<Material>& materials,
                                  Strategy strategy, bool projectPsd) {
    std::vector<Response> result(F.size());
    // Materials and deformations are packed from the same first index, which keeps each element
    // with its own parameters.
    for (size_t first = 0; first < F.size(); first += kElements<N>) {
        typename BatchTypes<N>::Double energy;
        Real3x3<N> stress;
        BatchStiffness<N> stiffness;
        Respond<N>(model, PackMaterials<N>(materials, first, strategy), PackLanes<N>(F, first), &energy, &stress,
                   &stiffness, projectPsd);
        // The second condition drops unused lanes of a last, partly filled batch. With 100
        // elements and eight lanes the last batch starts at 96 and only lanes 0 to 3 are stored.
        for (size_t k = 0; k < kElements<N> && first + k < F.size(); ++k) {
            result[first + k] = {energy[k], LaneMatrix(stress, k), LaneStiffness<N>(stiffness, k)};
        }
    }
    return result;
}

template <size_t N> void ExpectDerivativesMatchDifferences(Model model) {
    SCOPED_TRACE(::testing::Message() << NameOf(model) << " N=" << N);
    std::mt19937 rng(83);
    const std::vector<Matrix3> Fs = RandomDeformations(rng, 150, 50);
    const std::vector<Material> materials = RandomMaterials(rng, Fs.size());
    ExpectDerivativesMatchCentralDifferences<N>(Fs, [&](size_t first, const Real3x3<N>& F, auto* energy,
                                                        auto* stress, auto* stiffness) {
        // The exact stiffness is needed here: a projected one is no longer the derivative of the
        // stress. The materials are packed by the same first as F, so they stay fixed while the
        // differences vary F.
        Respond<N>(model, PackMaterials<N>(materials, first, Strategy::None), F, energy, stress, stiffness, false);
    });
}

TEST(ArapMaterials, DerivativesMatchCentralDifferences) {
    for (const Model model : kModels) {
        ExpectDerivativesMatchDifferences<1>(model);
        ExpectDerivativesMatchDifferences<8>(model);
    }
}

// Four and eight lanes give each element what one lane gives it, projected or not.
TEST(ArapMaterials, WidthsAgree) {
    std::mt19937 rng(89);
    const std::vector<Matrix3> F = RandomDeformations(rng, 100, 36);
    const std::vector<Material> materials = RandomMaterials(rng, F.size());
    for (const Model model : kModels) {
        // projectPsd stays set below, and None leaves the stiffness exact, so this list covers
        // both the exact and the projected paths.
        for (const Strategy strategy : {Strategy::None, Strategy::Projection, Strategy::AbsEigenProjection,
                                        Strategy::PerTermProjection}) {
            SCOPED_TRACE(::testing::Message() << NameOf(model) << " strategy " << int(strategy));
            const std::vector<Response> one = EvaluateAll<1>(model, F, materials, strategy, true);
            for (const std::vector<Response>& wide :
                 {EvaluateAll<4>(model, F, materials, strategy, true), EvaluateAll<8>(model, F, materials, strategy, true)}) {
                for (size_t i = 0; i < F.size(); ++i) {
                    // The tolerances scale with the one-lane result, so an output that is exactly
                    // 0 there must be 0 in the wide batch too.
                    EXPECT_NEAR(wide[i].energy, one[i].energy, 1e-6 * std::abs(one[i].energy)) << i;
                    EXPECT_LE((wide[i].stress - one[i].stress).cwiseAbs().maxCoeff(),
                              1e-6 * one[i].stress.cwiseAbs().maxCoeff())
                        << i;
                    EXPECT_LE((wide[i].stiffness - one[i].stiffness).cwiseAbs().maxCoeff(),
                              1e-6 * one[i].stiffness.cwiseAbs().maxCoeff())
                        << i;
                }
            }
        }
    }
}

TEST(ArapMaterials, EnergyIsInvariantUnderRotation) {
    std::mt19937 rng(97);
    const std::vector<Matrix3> F = RandomDeformations(rng, 70, 30);
    const std::vector<Material> materials = RandomMaterials(rng, F.size());
    std::vector<Matrix3> turned = F;
    for (Matrix3& m : turned) {
        // Rotating from the left changes the orientation of the deformed element but not its
        // stretches, on which these energies depend. The product is rounded to float, so it is a
        // rotation of F only up to single precision, which the tolerance below has to allow for.
        m = (RandomRotation(rng) * m).cast<float>().cast<double>();
    }
    for (const Model model : kModels) {
        SCOPED_TRACE(NameOf(model));
        const std::vector<Response> base = EvaluateAll<8>(model, F, materials, Strategy::Projection, false);
        const std::vector<Response> rotated = EvaluateAll<8>(model, turned, materials, Strategy::Projection, false);
        for (size_t i = 0; i < F.size(); ++i) {
            // Relative to the energy, or to a thousandth of the modulus near a zero of the energy,
            // where single-precision lengths decide the few digits left.
            const double modulus = model == Model::Fibre ? materials[i].alpha : materials[i].mu;
            const double scale = std::max(std::abs(base[i].energy), 1e-3 * modulus);
            EXPECT_NEAR(rotated[i].energy, base[i].energy, 1e-5 * scale) << "element " << i << "\n" << F[i];
        }
    }
}

// An element flipped through a plane, F = diag(1, 1, -1), cancels two singular values; the twist
// coefficient of that pair takes the sum as 2^-23, so no strategy lets an infinity or NaN through.
TEST(ArapMaterials, CancellingSingularValuesStayFinite) {
    const Matrix3 flip = Eigen::Vector3d(1, 1, -1).asDiagonal();
    Material m;
    m.mu = 1000.0f;
    m.alpha = 1000.0f;
    // A unit direction within the plane of the two axes that are not flipped, so the fibre keeps
    // its length of 1.
    m.dir = {0.6f, 0.8f, 0.0f};
    for (const Model model : kModels) {
        for (const Strategy strategy : kAllStrategies) {
            for (const bool projectPsd : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << NameOf(model) << " strategy " << int(strategy) << " psd " << projectPsd);
                const Response r = Evaluate(model, m, flip, strategy, projectPsd);
                EXPECT_TRUE(std::isfinite(r.energy));
                EXPECT_TRUE(r.stress.allFinite());
                EXPECT_TRUE(r.stiffness.allFinite());
            }
        }
    }
    // The exact ARAP stiffness there: the pairs with the flipped axis get -mu / 2^-23.
    const Response exact = Evaluate(Model::Arap, m, flip, Strategy::None, false);
    // The signed singular values are 1, 1 and -1, so the energy is mu / 2 * (-1 - 1)^2 = 2 mu,
    // here 2000.
    EXPECT_EQ(exact.energy, 2.0 * m.mu);
    // A twist eigenvalue is mu (1 - 2 / (s_a + s_b)). With the sum replaced by 2^-23 this is 1000
    // * (1 - 2^24), about -1.68e10, and the tolerance is about 8400, small against that.
    EXPECT_NEAR(Eigenvalues(exact.stiffness)(0), m.mu * (1.0 - 2.0 / kFloor), 1e-6 * m.mu / kFloor);
    // Projected, the twist of the pair (1, 3) is raised to 2^-23 (the float rounding of mu and
    // c_13 near mu / 2 decides the rest).
    const Response projected = Evaluate(Model::Arap, m, flip, Strategy::Projection, true);
    EXPECT_NEAR(Eigenvalues(projected.stiffness)(0), 0.0, 1e-4);
}

TEST(Arap, NamedDeformations) {
    Material m;
    m.mu = 1.0f;
    // At rest and at any rotation: no energy, no stress, and the three rotations cost nothing
    // (2^-23 once projected).
    Matrix3 turn;
    // An exact rotation in decimals: the rows have length 1, are perpendicular to each other, and
    // the determinant is +1.
    turn << 0.36, 0.48, -0.8, -0.8, 0.6, 0.0, 0.48, 0.64, 0.6;
    for (const Matrix3& F : {Matrix3(Matrix3::Identity()), turn}) {
        // A rotation rounded to float has twist vectors of squared length 2 only to rounding.
        const double tolerance = F == Matrix3::Identity() ? 1e-12 : 3e-7;
        const Response exact = Evaluate(Model::Arap, m, F, Strategy::Projection, false);
        EXPECT_NEAR(exact.energy, 0.0, 1e-12);
        EXPECT_LE(exact.stress.cwiseAbs().maxCoeff(), 1e-6);
        const Vector9 values = Eigenvalues(exact.stiffness);
        // The twist eigenvalues, mu (1 - 2 / (1 + 1)) = 0. The six others, for the stretches and
        // the symmetric shears, equal mu.
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(values(i), 0.0, 1e-6);
        }
        for (int i = 3; i < 9; ++i) {
            EXPECT_NEAR(values(i), m.mu, 1e-6);
        }
        const Vector9 projected = Eigenvalues(Evaluate(Model::Arap, m, F, Strategy::Projection, true).stiffness);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(projected(i), kFloor, tolerance);
        }
    }

    // The rest stiffness: mu on the stretches, mu / 2 on and across the shears.
    const Response rest = Evaluate(Model::Arap, m, Matrix3::Identity(), Strategy::Projection, false);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Entry (i, j) of the deformation gradient has index 3 i + j, and its transposed
            // partner 3 j + i. For a shear pair the block is mu / 2 in all four places, which has
            // eigenvalue mu for the symmetric shear and 0 for the rotation.
            const int n = 3 * i + j;
            EXPECT_EQ(rest.stiffness(n, n), i == j ? m.mu : 0.5 * m.mu) << n;
            if (i != j) {
                EXPECT_EQ(rest.stiffness(n, 3 * j + i), 0.5 * m.mu) << n;
            }
        }
    }
    // Clears the entries checked above in a copy, so that one comparison shows everything else to
    // be exactly 0.
    Matrix9 others = rest.stiffness;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            others(3 * i + j, 3 * i + j) = 0.0;
            others(3 * i + j, 3 * j + i) = 0.0;
        }
    }
    EXPECT_EQ(others, Matrix9::Zero());

    // F = 2I: twist eigenvalues mu / 2.
    const Response doubled = Evaluate(Model::Arap, m, 2.0 * Matrix3::Identity(), Strategy::Projection, true);
    // Each singular value is 1 above rest, so the energy is mu / 2 * 3 and the stress mu (2 - 1)
    // on the diagonal. The twist eigenvalues are mu (1 - 2 / 4).
    EXPECT_EQ(doubled.energy, 1.5 * m.mu);
    EXPECT_LE((doubled.stress - m.mu * Matrix3::Identity()).cwiseAbs().maxCoeff(), 1e-6);
    const Vector9 doubledValues = Eigenvalues(doubled.stiffness);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(doubledValues(i), 0.5 * m.mu, 1e-6);
    }

    // Inverted F = diag(2, 2, -0.5): R = I; the pairs with the third axis have twist eigenvalue
    // -mu / 3, clamped to 2^-23 or reflected to mu / 3; the pair (1, 2) keeps mu / 2.
    const Matrix3 inverted = Eigen::Vector3d(2, 2, -0.5).asDiagonal();
    const Response exact = Evaluate(Model::Arap, m, inverted, Strategy::Projection, false);
    // mu / 2 * (1 + 1 + 2.25) = 2.125 mu, from the distances 1, 1 and -1.5 of the singular values
    // 2, 2 and -0.5 to 1. The stress has the same three distances on its diagonal.
    EXPECT_NEAR(exact.energy, 2.125 * m.mu, 1e-6);
    EXPECT_LE((exact.stress - m.mu * Matrix3(Eigen::Vector3d(1, 1, -1.5).asDiagonal())).cwiseAbs().maxCoeff(), 1e-6);
    // The first two rows show that either switch alone leaves the stiffness exact: projectPsd off,
    // or the strategy None. MaterialDefault must act like Projection for this model.
    const struct {
        Strategy strategy;
        bool projectPsd;
        double lowest;
    } cases[] = {
        {Strategy::Projection, false, -m.mu / 3.0},
        {Strategy::None, true, -m.mu / 3.0},
        {Strategy::Projection, true, kFloor},
        {Strategy::MaterialDefault, true, kFloor},
        {Strategy::AbsEigenProjection, true, m.mu / 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "strategy " << int(c.strategy) << " psd " << c.projectPsd);
        const Vector9 values = Eigenvalues(Evaluate(Model::Arap, m, inverted, c.strategy, c.projectPsd).stiffness);
        // The pairs (1, 3) and (2, 3) share the sum 1.5, so the value comes twice. Even the
        // reflected mu / 3 is below the mu / 2 of the pair (1, 2), so both stay at the front of
        // the ascending order in every case.
        EXPECT_NEAR(values(0), c.lowest, 1e-6);
        EXPECT_NEAR(values(1), c.lowest, 1e-6);
        // The third twist and the six unchanged modes.
        std::vector<double> rest(values.data() + 2, values.data() + 9);
        std::sort(rest.begin(), rest.end());
        EXPECT_NEAR(rest[0], 0.5 * m.mu, 1e-6);
        for (size_t i = 1; i < rest.size(); ++i) {
            EXPECT_NEAR(rest[i], m.mu, 1e-6);
        }
    }
}

// Any combination of outputs; an energy-only call is unaffected by the outputs it skips.
TEST(ArapMaterials, AnyCombinationOfOutputs) {
    std::mt19937 rng(101);
    const std::vector<Matrix3> Fs = RandomDeformations(rng, 8, 8);
    const std::vector<Material> materials = RandomMaterials(rng, Fs.size());
    for (const Model model : kModels) {
        SCOPED_TRACE(NameOf(model));
        for (size_t first = 0; first < Fs.size(); first += 8) {
            // Packed once for each batch and shared by all the calls made for it, so differences
            // between them can come only from the outputs requested.
            const Packs<8> p = PackMaterials<8>(materials, first, Strategy::Projection);
            const Real3x3<8> F = PackLanes<8>(Fs, first);
            ExpectAnyCombinationOfOutputs<8>([&](auto* energy, auto* stress, auto* stiffness) {
                Respond<8>(model, p, F, energy, stress, stiffness, true);
            });
        }
    }
}

TEST(ActiveFibre, NamedDeformations) {
    Material m;
    m.alpha = 2.0f;
    const double alpha = m.alpha;
    const Matrix3 I = Matrix3::Identity();
    // Starts from a copy of m each time, so a length or direction set for one case does not carry
    // over to the next.
    const auto fibre = [&](const Matrix3& F, float length, std::array<float, 3> dir, Strategy strategy,
                           bool projectPsd) {
        Material with = m;
        with.length = length;
        with.dir = dir;
        return Evaluate(Model::Fibre, with, F, strategy, projectPsd);
    };
    const std::array<float, 3> x{1.0f, 0.0f, 0.0f};

    // At rest: only K[0][0] = alpha; AbsEigenProjection counts D = 0 as short and raises the two
    // across-fibre curvatures to 2^-23.
    const Response rest = fibre(I, 1.0f, x, Strategy::Projection, true);
    // Exact comparison: length and rest length are both 1, so their difference is exactly 0.
    EXPECT_EQ(rest.energy, 0.0);
    EXPECT_EQ(rest.stress, Matrix3::Zero());
    Matrix9 onlyAlong = Matrix9::Zero();
    // Indices 0, 3 and 6 are the entries (0,0), (1,0) and (2,0) of F, the ones a fibre along x
    // depends on. The first is along the fibre, the other two are across it.
    onlyAlong(0, 0) = alpha;
    EXPECT_EQ(rest.stiffness, onlyAlong);
    const Response restAbs = fibre(I, 1.0f, x, Strategy::AbsEigenProjection, true);
    EXPECT_NEAR(restAbs.stiffness(0, 0), alpha, 1e-6);
    EXPECT_NEAR(restAbs.stiffness(3, 3), kFloor, 1e-12);
    EXPECT_NEAR(restAbs.stiffness(6, 6), kFloor, 1e-12);

    // Contracting at rest towards length 0.8.
    const Response contract = fibre(I, 0.8f, x, Strategy::Projection, true);
    // The energy is alpha / 2 * (1 - 0.8)^2 = 0.02 alpha, and the stress alpha (1 - 0.8). The
    // stiffness across the fibre is alpha (1 - 0.8 / 1) = 0.2 alpha, positive because the fibre is
    // longer than its active length.
    EXPECT_NEAR(contract.energy, 0.02 * alpha, 1e-7);
    Matrix3 pull = Matrix3::Zero();
    pull(0, 0) = 0.2 * alpha;
    EXPECT_LE((contract.stress - pull).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_NEAR(contract.stiffness(0, 0), alpha, 1e-6);
    EXPECT_NEAR(contract.stiffness(3, 3), 0.2 * alpha, 1e-6);
    EXPECT_NEAR(contract.stiffness(6, 6), 0.2 * alpha, 1e-6);

    // Compressed to half its length: the across curvature -alpha, zeroed or reflected.
    const Matrix3 half = Eigen::Vector3d(0.5, 1, 1).asDiagonal();
    // Across the fibre the exact value is alpha (1 - 1 / 0.5) = -alpha. As for ARAP, both
    // projectPsd and a strategy other than None are needed to change it.
    const struct {
        Strategy strategy;
        bool projectPsd;
        double across;
    } compressed[] = {
        {Strategy::Projection, false, -alpha},
        {Strategy::None, true, -alpha},
        {Strategy::Projection, true, 0.0},
        {Strategy::PerTermProjection, true, 0.0},
        {Strategy::AbsEigenProjection, true, alpha},
    };
    for (const auto& c : compressed) {
        SCOPED_TRACE(::testing::Message() << "strategy " << int(c.strategy) << " psd " << c.projectPsd);
        const Response r = fibre(half, 1.0f, x, c.strategy, c.projectPsd);
        // The length is 0.5 against 1: alpha / 2 * 0.25 = 0.125 alpha, with stress alpha (0.5 -
        // 1). The stiffness along the fibre is alpha in every case, so the projection changes the
        // across entries alone.
        EXPECT_NEAR(r.energy, 0.125 * alpha, 1e-7);
        EXPECT_NEAR(r.stress(0, 0), -0.5 * alpha, 1e-6);
        EXPECT_NEAR(r.stiffness(0, 0), alpha, 1e-6);
        EXPECT_NEAR(r.stiffness(3, 3), c.across, 1e-6);
        EXPECT_NEAR(r.stiffness(6, 6), c.across, 1e-6);
    }

    // Inverted along the fibre: sigma_3 = -0.5 belongs to the first axis, so the rest length
    // counts negative.
    const Response inverted = fibre(Eigen::Vector3d(-0.5, 1, 1).asDiagonal(), 1.0f, x, Strategy::Projection, false);
    // The measured length is 0.5 and the rest length counts as -1, so the energy is alpha / 2 *
    // 1.5^2 = 1.125 alpha. D is alpha (1 + 1 / 0.5) = 3 alpha, and the stress is D times F(0,0) =
    // -0.5, that is -1.5 alpha.
    EXPECT_NEAR(inverted.energy, 1.125 * alpha, 1e-6);
    EXPECT_NEAR(inverted.stress(0, 0), -1.5 * alpha, 1e-6);
    EXPECT_NEAR(inverted.stiffness(3, 3), 3.0 * alpha, 1e-5); // D = 3 alpha

    // No fibre, a fibre crushed to a point, and a fibre whose stretch test is zero: all outputs 0.
    const Response none = fibre(Eigen::Vector3d(1.2, 0.9, 1.1).asDiagonal(), 0.8f, {0.0f, 0.0f, 0.0f},
                                Strategy::AbsEigenProjection, true);
    const Response crushed =
        fibre(Eigen::Vector3d(0, 1, 1).asDiagonal(), 0.8f, x, Strategy::AbsEigenProjection, true);
    // The direction has equal parts along an ordinary and the flipped axis, so the weighted
    // stretches cancel: 0.36 * 1 + 0.36 * (-1) = 0.
    const Response balanced = fibre(Eigen::Vector3d(1, 1, -1).asDiagonal(), 0.8f, {0.6f, 0.0f, 0.6f},
                                    Strategy::AbsEigenProjection, true);
    for (const Response* r : {&none, &crushed, &balanced}) {
        EXPECT_EQ(r->energy, 0.0);
        EXPECT_EQ(r->stress, Matrix3::Zero());
        EXPECT_EQ(r->stiffness, Matrix9::Zero());
    }

    // A direction of length 2 measures the fibre twice as long.
    EXPECT_NEAR(fibre(I, 1.0f, {2.0f, 0.0f, 0.0f}, Strategy::Projection, false).energy, 0.5 * alpha, 1e-7);
}

TEST(ShapeTargeting, NoTargetIsArap) {
    std::mt19937 rng(103);
    const std::vector<Matrix3> F = RandomDeformations(rng, 30, 10);
    std::vector<Material> materials = RandomMaterials(rng, F.size());
    for (Material& m : materials) {
        // Sets the target to the identity, for which both models should have the same energy. The
        // other parameters stay random.
        m.S = {};
    }
    for (const Strategy strategy : {Strategy::None, Strategy::Projection, Strategy::AbsEigenProjection}) {
        for (const bool projectPsd : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "strategy " << int(strategy) << " psd " << projectPsd);
            const std::vector<Response> arap = EvaluateAll<8>(Model::Arap, F, materials, strategy, projectPsd);
            const std::vector<Response> shape =
                EvaluateAll<8>(Model::ShapeTargeting, F, materials, strategy, projectPsd);
            for (size_t i = 0; i < F.size(); ++i) {
                const double scale = arap[i].stiffness.cwiseAbs().maxCoeff();
                // The floor of 1e-3 keeps the tolerance from vanishing for elements close to rest,
                // where the energy itself goes to 0.
                EXPECT_NEAR(shape[i].energy, arap[i].energy, 1e-5 * std::max(arap[i].energy, 1e-3)) << i;
                EXPECT_LE((shape[i].stress - arap[i].stress).cwiseAbs().maxCoeff(), 1e-5 * scale) << i;
                EXPECT_LE((shape[i].stiffness - arap[i].stiffness).cwiseAbs().maxCoeff(), 1e-5 * scale) << i;
            }
        }
    }
    // The per-term projection clamps each twist term 2 c_ab at zero: twist eigenvalues
    // mu + max(2 c_ab, 0) = max(mu (1 - 2 / (s_a + s_b)), mu).
    Material m;
    m.mu = 1.5f;
    const Matrix3 inverted = Eigen::Vector3d(2, 2, -0.5).asDiagonal();
    const Vector9 values = Eigenvalues(Evaluate(Model::ShapeTargeting, m, inverted, Strategy::PerTermProjection, true).stiffness);
    // The twist terms are negative for every pair here, -2 mu / 4 once and -2 mu / 1.5 twice, so
    // each is clamped to 0 and mu remains in all nine eigenvalues. Projection of the whole
    // eigenvalue would have given mu / 2 and 2^-23 instead.
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(values(i), m.mu, 1e-5) << i;
    }
    const Vector9 restValues =
        Eigenvalues(Evaluate(Model::ShapeTargeting, m, Matrix3::Identity(), Strategy::PerTermProjection, true).stiffness);
    // At rest the exact twist eigenvalue is 0, made up of mu and a term of -mu; clamping that term
    // alone gives mu.
    EXPECT_NEAR(restValues(0), m.mu, 1e-5);
}

TEST(ShapeTargeting, NamedTargets) {
    Material m;
    m.mu = 3.0f;
    m.S = {0.2f, 0.05f, -0.1f, -0.15f, 0.08f, 0.1f};
    Matrix3 A;
    // The identity plus m.S, written out: 1 + 0.2, 1 - 0.15 and 1 + 0.1 on the diagonal. If one of
    // the two changes, the other must change with it.
    A << 1.2, 0.05, -0.1, 0.05, 0.85, 0.08, -0.1, 0.08, 1.1;
    Matrix3 turn;
    turn << 0.36, 0.48, -0.8, -0.8, 0.6, 0.0, 0.48, 0.64, 0.6;
    // The target reached, in its own orientation or turned.
    for (const Matrix3& F : {Matrix3(A), Matrix3(turn * A)}) {
        const Response r = Evaluate(Model::ShapeTargeting, m, F.cast<float>().cast<double>(), Strategy::Projection, true);
        EXPECT_NEAR(r.energy, 0.0, 1e-10);
        EXPECT_LE(r.stress.cwiseAbs().maxCoeff(), 2e-6 * m.mu);
    }

    // At rest with S = diag(0.1, 0, 0): X = A, so the element pushes towards the longer shape.
    Material stretch;
    stretch.mu = 3.0f;
    stretch.S = {0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const Response rest = Evaluate(Model::ShapeTargeting, stretch, Matrix3::Identity(), Strategy::Projection, false);
    // mu / 2 * (1 - 1.1)^2 = 0.005 mu, that is 0.015. The stress is mu times the identity minus
    // the target, so -0.1 mu in the one entry where they differ.
    EXPECT_NEAR(rest.energy, 0.005 * stretch.mu, 1e-7);
    Matrix3 push = Matrix3::Zero();
    push(0, 0) = -0.1 * stretch.mu;
    EXPECT_LE((rest.stress - push).cwiseAbs().maxCoeff(), 1e-6);

    // projectPsd with the strategy None: the exact stiffness.
    EXPECT_EQ(Evaluate(Model::ShapeTargeting, m, turn, Strategy::None, true).stiffness,
              Evaluate(Model::ShapeTargeting, m, turn, Strategy::Projection, false).stiffness);
}

// Projected stiffnesses are positive semi-definite and, where the twist part's eigenvalues are
// the ones clamped, equal the exact stiffness with those clamped (ARAP: the whole Hessian).
TEST(ArapMaterials, ProjectionLeavesNoNegativeEigenvalue) {
    std::mt19937 rng(107);
    const std::vector<Matrix3> F = RandomDeformations(rng, 100, 50);
    const std::vector<Material> materials = RandomMaterials(rng, F.size());
    for (const Model model : kModels) {
        for (const Strategy strategy : {Strategy::Projection, Strategy::AbsEigenProjection, Strategy::PerTermProjection}) {
            if (model == Model::ActiveNeoHookean && strategy == Strategy::PerTermProjection) {
                continue; // the Smith part keeps its exact stiffness under this strategy
            }
            SCOPED_TRACE(::testing::Message() << NameOf(model) << " strategy " << int(strategy));
            const std::vector<Response> exact = EvaluateAll<8>(model, F, materials, strategy, false);
            const std::vector<Response> projected = EvaluateAll<8>(model, F, materials, strategy, true);
            // Counts the elements whose exact stiffness really has a negative eigenvalue. Without
            // the check after the loop, the test could pass on elements that need no projection.
            size_t indefinite = 0;
            for (size_t i = 0; i < F.size(); ++i) {
                const Vector9 values = Eigenvalues(projected[i].stiffness);
                // Relative to the largest eigenvalue, because rounding can leave a zero eigenvalue
                // slightly negative in proportion to the size of the matrix.
                EXPECT_GE(values.minCoeff(), -1e-6 * values.cwiseAbs().maxCoeff()) << "element " << i;
                indefinite += Eigenvalues(exact[i].stiffness).minCoeff() < -1e-6;
                // Projection may change the stiffness alone, so energy and stress must be exactly
                // equal.
                EXPECT_EQ(projected[i].energy, exact[i].energy);
                EXPECT_EQ(projected[i].stress, exact[i].stress);
                // A stronger check for ARAP: clamping or reflecting the eigenvalues of the full
                // exact matrix must give the same result. PerTermProjection is left out because it
                // clamps one term of an eigenvalue, not the eigenvalue.
                if (model == Model::Arap && strategy != Strategy::PerTermProjection) {
                    const double scale = exact[i].stiffness.cwiseAbs().maxCoeff();
                    const bool absolute = strategy == Strategy::AbsEigenProjection;
                    EXPECT_LE((projected[i].stiffness - ClampedEigenvalues(exact[i].stiffness, kFloor, absolute))
                                  .cwiseAbs()
                                  .maxCoeff(),
                              1e-5 * scale)
                        << "element " << i;
                }
            }
            EXPECT_GT(indefinite, 10u);
        }
    }
}

TEST(ActiveNeoHookean, SumsItsPassiveAndActiveParts) {
    std::mt19937 rng(109);
    const std::vector<Matrix3> Fs = RandomDeformations(rng, 16, 8);
    const std::vector<Material> materials = RandomMaterials(rng, Fs.size());
    for (const bool projectPsd : {false, true}) {
        for (size_t first = 0; first < Fs.size(); first += 8) {
            // Not const, since the strategy of the active part is replaced on the next line.
            Packs<8> p = PackMaterials<8>(materials, first, Strategy::Projection);
            p.active.activeAnisotropic.psdStrategy = Strategy::AbsEigenProjection; // each part its own
            const Real3x3<8> F = PackLanes<8>(Fs, first);
            typename BatchTypes<8>::Double energy, passiveEnergy, activeEnergy;
            Real3x3<8> stress, passiveStress, activeStress;
            BatchStiffness<8> stiffness, passiveStiffness, activeStiffness;
            BatchedActiveNeoHookeanConstitutiveResponse<8>(p.active, F, &energy, &stress, &stiffness, projectPsd);
            // Evaluates the passive part on its own with the MaxSingularValue oracle, which holds
            // the combined model to the same choice in the exact comparisons below.
            BatchedSmithNeoHookeanConstitutiveResponse<8>(p.active.passiveIsotropic, F, &passiveEnergy, &passiveStress,
                                                          &passiveStiffness, projectPsd,
                                                          MaterialPsdOracle::MaxSingularValue);
            BatchedActiveAnisoArapConstitutiveResponse<8>(p.active.activeAnisotropic, F, &activeEnergy, &activeStress,
                                                          &activeStiffness, projectPsd);
            for (size_t k = 0; k < 8; ++k) {
                // Exact equality: the combined model must add the two finished outputs, since
                // summing the terms in another order could round differently.
                EXPECT_EQ(energy[k], passiveEnergy[k] + activeEnergy[k]);
                for (size_t a = 0; a < 9; ++a) {
                    EXPECT_EQ(stress[a][k], passiveStress[a][k] + activeStress[a][k]);
                    for (size_t b = 0; b < 9; ++b) {
                        EXPECT_EQ(stiffness[a][b][k], passiveStiffness[a][b][k] + activeStiffness[a][b][k]);
                    }
                }
            }
        }
    }

    // At rest: the offset Smith energy plus the fibre's energy towards its active length.
    Material m;
    m.lambda = 3.0f;
    m.mu = 1.0f;
    m.alpha = 2.0f;
    m.length = 0.8f;
    typename BatchTypes<1>::Double energy;
    // Asks for the energy alone; the null pointers leave out stress and stiffness.
    BatchedActiveNeoHookeanConstitutiveResponse<1>(PackMaterials<1>({m}, 0, Strategy::Projection).active,
                                                   PackLanes<1>({Matrix3::Identity()}, 0), &energy, nullptr, nullptr,
                                                   true);
    // The adjusted moduli are 4/3 mu = 1.3333 and lambda + 5/6 mu = 3.8333, which gives a =
    // 1.26087. The energy is then 0.13043 - 0.92420 + 0.04, about -0.7538. The last part is the
    // fibre, alpha / 2 * (1 - 0.8)^2.
    const double muP = m.mu * 1.3333334f;
    const double lambdaP = m.lambda + m.mu * 0.8333333f;
    const double a = 1 + 0.75 * muP / lambdaP;
    EXPECT_NEAR(energy[0], 0.5 * lambdaP * (a - 1) * (a - 1) - muP * std::log(2.0) + 0.02 * m.alpha, 1e-6);
}

// The callables gather each lane from its element's entries, or every lane from a single entry; a
// single shape-targeting stiffness makes every lane take the first tensor too.
TEST(MakeBatchedConstitutiveResponse, GathersTheArapFamilyByElement) {
    using materials::MakeBatchedConstitutiveResponse;
    std::mt19937 rng(113);
    const std::vector<Matrix3> Fs = RandomDeformations(rng, 8, 0);
    const std::vector<Material> materials = RandomMaterials(rng, 10);
    const Real3x3<8> F = PackLanes<8>(Fs, 0);
    // Out of order, with 4 used twice and the last of the ten elements, 9, included, so reading by
    // lane number instead of by element would be noticed.
    const NdArray<int, 8> ids{9, 0, 4, 4, 7, 1, 2, 3};
    std::vector<Material> byLane(8);
    for (size_t k = 0; k < 8; ++k) {
        byLane[k] = materials[size_t(ids[k])];
    }
    // What each lane should see when the arrays hold a single entry, whatever its element number.
    std::vector<Material> firstOnly(8, materials[0]);

    // Calls the callable with element numbers and the model directly with parameters already
    // arranged by lane, then compares the outputs byte by byte. Both run the same arithmetic on
    // the same lanes, so no tolerance is needed.
    const auto expectSame = [&](const auto& response, Model model, const std::vector<Material>& lanes) {
        typename BatchTypes<8>::Double energy, energy2;
        Real3x3<8> stress, stress2;
        BatchStiffness<8> stiffness, stiffness2;
        response(ids, F, &energy, &stress, &stiffness, true);
        Packs<8> direct = PackMaterials<8>(lanes, 0, Strategy::AbsEigenProjection);
        // The strategies here have to match the ones set on the per-element parameters below:
        // Projection for the passive part, AbsEigenProjection for everything else. Two different
        // strategies show that the sum passes each part its own.
        direct.active.passiveIsotropic.psdStrategy = Strategy::Projection;
        Respond<8>(model, direct, F, &energy2, &stress2, &stiffness2, true);
        EXPECT_EQ(std::memcmp(&energy, &energy2, sizeof(energy)), 0) << NameOf(model);
        EXPECT_EQ(std::memcmp(&stress, &stress2, sizeof(stress)), 0) << NameOf(model);
        EXPECT_EQ(std::memcmp(&stiffness, &stiffness2, sizeof(stiffness)), 0) << NameOf(model);
    };

    materials::PerElementArapParams arap;
    materials::PerElementActiveShapeTargetingArapParams shape;
    materials::PerElementActiveNeoHookeanParams active;
    for (const Material& m : materials) {
        arap.stiffness.push_back(m.mu);
        shape.stiffness.push_back(m.mu);
        for (const float s : m.S) {
            // One flat array with six numbers for each element, so element 9 starts at index 54.
            shape.shapeTargetTensor.push_back(s);
        }
        active.passiveIsotropic.lambda.push_back(m.lambda);
        active.passiveIsotropic.mu.push_back(m.mu);
        active.alpha.push_back(m.alpha);
        active.length.push_back(m.length);
        active.anisoDir.push_back(NdArray<float, 3>{m.dir[0], m.dir[1], m.dir[2]});
    }
    arap.psdStrategy = shape.psdStrategy = active.activePsdStrategy = Strategy::AbsEigenProjection;
    active.passiveIsotropic.psdStrategy = Strategy::Projection;
    expectSame(MakeBatchedConstitutiveResponse<ArapMaterialParams, 8>(arap), Model::Arap, byLane);
    expectSame(MakeBatchedConstitutiveResponse<ActiveShapeTargetingArapMaterialParams, 8>(shape),
               Model::ShapeTargeting, byLane);
    expectSame(MakeBatchedConstitutiveResponse<ActiveNeoHookeanMaterialParams, 8>(active), Model::ActiveNeoHookean,
               byLane);

    // One entry in the judging arrays: every lane takes entry 0, of the tensors too.
    arap.stiffness.resize(1);
    shape.stiffness.resize(1);
    active.passiveIsotropic.lambda.resize(1);
    active.passiveIsotropic.mu.resize(1);
    active.alpha.resize(1);
    active.length.resize(1);
    active.anisoDir.resize(1);
    // The element numbers are still the ones above, up to 9, so using one as an index into an
    // array of length 1 would read past its end.
    expectSame(MakeBatchedConstitutiveResponse<ArapMaterialParams, 8>(arap), Model::Arap, firstOnly);
    expectSame(MakeBatchedConstitutiveResponse<ActiveShapeTargetingArapMaterialParams, 8>(shape),
               Model::ShapeTargeting, firstOnly);
    expectSame(MakeBatchedConstitutiveResponse<ActiveNeoHookeanMaterialParams, 8>(active), Model::ActiveNeoHookean,
               firstOnly);
}

} // namespace
} // namespace tarvo::testing
