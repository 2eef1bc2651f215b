/*
 * Checks three batched material laws, linear elastic, St. Venant-Kirchhoff and Smith neo-Hookean,
 * for energy, stress and stiffness at widths of 1, 4 and 8 elements. Random elements are drawn
 * from fixed seeds, packed into lanes, sent through one dispatcher and read back per element in
 * double. Those results are then compared with central differences, other widths, rotated input,
 * closed forms or eigenvalue clamping done in double. Exact equality and tolerances carry
 * different meanings: bit equality shows that a stiffness was left alone, while a small bound
 * accepts one that was rebuilt.
 */
#include "tarvo_core/materials/constitutive_response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "materials/batch_test_util.h"

namespace tarvo::testing {
namespace {

using materials::BatchedLinearElasticConstitutiveResponse;
using materials::BatchedSmithNeoHookeanConstitutiveResponse;
using materials::BatchedStVenantKirchhoffConstitutiveResponse;
using materials::BatchLameParams;
using materials::BatchStiffness;
using materials::MaterialPsdOracle;
using materials::PerElementLameParams;
using Strategy = MaterialPsdStrategy;

// Eigenvalue floor that the reference clamping uses. A projected stiffness therefore ends slightly
// above zero where the exact one has a zero or, under Projection, a negative eigenvalue.
constexpr double kFloor = 1.1920928955078125e-07; // 2^-23

// Selects the law in the dispatcher below, so that one test body can loop over several laws; a new
// enumerator needs a case both in the name lookup and in the dispatcher.
enum class Law { LinearElastic, StVenantKirchhoff, SmithNeoHookean };

const char* NameOf(Law law) {
    switch (law) {
    case Law::LinearElastic:
        return "LinearElastic";
    case Law::StVenantKirchhoff:
        return "StVenantKirchhoff";
    case Law::SmithNeoHookean:
        return "SmithNeoHookean";
    }
    return "";
}

// Gives the three laws one signature. The oracle reaches only the Smith law, so passing one with
// another law has no effect. Output pointers are forwarded as they come, nulls included, which
// lets the output-combination test run through this function.
template <size_t N>
void Respond(Law law, const BatchLameParams<N>& params, const Real3x3<N>& F, typename BatchTypes<N>::Double* energy,
             Real3x3<N>* stress, BatchStiffness<N>* stiffness, bool projectPsd,
             MaterialPsdOracle oracle = MaterialPsdOracle::MaxSingularValue) {
    switch (law) {
    case Law::LinearElastic:
        BatchedLinearElasticConstitutiveResponse<N>(params, F, energy, stress, stiffness, projectPsd);
        break;
    case Law::StVenantKirchhoff:
        BatchedStVenantKirchhoffConstitutiveResponse<N>(params, F, energy, stress, stiffness, projectPsd);
        break;
    case Law::SmithNeoHookean:
        BatchedSmithNeoHookeanConstitutiveResponse<N>(params, F, energy, stress, stiffness, projectPsd, oracle);
        break;
    }
}

// One element's outputs, read back in double.
struct Response {
    double energy = 0.0;
    // Eigen leaves fixed-size matrices uninitialized, so a default-constructed Response has a
    // defined energy but no defined stress or stiffness until it is assigned.
    Matrix3 stress;
    Matrix9 stiffness;
};

// One way of asking for the stiffness. The defaults leave projection off, so an empty initializer
// means the exact stiffness, and a list that stops after projectPsd takes the
// largest-singular-value oracle.
struct Setting {
    Strategy strategy = Strategy::Projection;
    bool projectPsd = false;
    MaterialPsdOracle oracle = MaterialPsdOracle::MaxSingularValue;
};

// Lame parameters of the test elements: lambda in [0.5, 5], mu in [0.5, 2].
struct Elements {
    // The three vectors run in parallel: index i in each belongs to element i, and they must keep
    // equal lengths because the packing wraps all of them by the size of F.
    std::vector<Matrix3> F;
    std::vector<float> lambda;
    std::vector<float> mu;
};

// The first count elements have a positive determinant and the following ones are inverted, an
// order that tests rely on when they slice by index. The same arguments repeat the same data
// within a run.
Elements RandomElements(unsigned seed, size_t count, size_t inverted) {
    std::mt19937 rng(seed);
    Elements e;
    e.F = RandomDeformations(rng, count, inverted);
    std::uniform_real_distribution<float> lambda(0.5f, 5.0f);
    std::uniform_real_distribution<float> mu(0.5f, 2.0f);
    // Both parameters come from the generator that already produced the deformations, one lambda
    // and then one mu per element, so changing the draw order or the counts changes the values
    // that later elements get.
    for (size_t i = 0; i < e.F.size(); ++i) {
        e.lambda.push_back(lambda(rng));
        e.mu.push_back(mu(rng));
    }
    return e;
}

// Uses the same wrap-around as PackLanes, so lane k gets the parameters of the element whose F it
// holds. With 250 elements and N = 8 the last batch starts at 248: lanes 0 and 1 hold elements 248
// and 249, lanes 2 to 7 hold elements 0 to 5 again. Only lanes that carry elements are written.
template <size_t N> BatchLameParams<N> PackParams(const Elements& e, size_t first, Strategy strategy) {
    BatchLameParams<N> params;
    for (size_t k = 0; k < kElements<N>; ++k) {
        params.lambda[k] = e.lambda[(first + k) % e.F.size()];
        params.mu[k] = e.mu[(first + k) % e.F.size()];
    }
    params.psdStrategy = strategy;
    return params;
}

// The outputs of every element, evaluated N at a time.
template <size_t N> std::vector<Response> EvaluateAll(Law law, const Elements& e, const Setting& setting) {
    // Sized up front because results are stored by element index; the loops below assign each
    // entry once.
    std::vector<Response> result(e.F.size());
    for (size_t first = 0; first < e.F.size(); first += kElements<N>) {
        const Real3x3<N> F = PackLanes<N>(e.F, first);
        typename BatchTypes<N>::Double energy;
        Real3x3<N> stress;
        BatchStiffness<N> stiffness;
        Respond<N>(law, PackParams<N>(e, first, setting.strategy), F, &energy, &stress, &stiffness, setting.projectPsd,
                   setting.oracle);
        // The second condition drops the lanes that were filled by wrapping around in the last
        // batch. Without it, first + k would run past the end of the result.
        for (size_t k = 0; k < kElements<N> && first + k < e.F.size(); ++k) {
            result[first + k] = {energy[k], LaneMatrix(stress, k), LaneStiffness<N>(stiffness, k)};
        }
    }
    return result;
}

// Projection must be off for this check: a clamped stiffness is no longer the derivative of the
// stress. The set has 200 elements with positive determinant and 50 inverted ones.
template <size_t N> void ExpectDerivativesMatchDifferences(Law law) {
    SCOPED_TRACE(::testing::Message() << NameOf(law) << " N=" << N);
    const Elements e = RandomElements(31, 200, 50);
    // The helper passes typed null pointers for outputs it does not want, which the auto*
    // parameters need, since a bare nullptr would not deduce. It also passes first, so that the
    // parameters can be packed for the same elements as F.
    ExpectDerivativesMatchCentralDifferences<N>(e.F, [&](size_t first, const Real3x3<N>& F, auto* energy,
                                                         auto* stress, auto* stiffness) {
        Respond<N>(law, PackParams<N>(e, first, Strategy::None), F, energy, stress, stiffness, false);
    });
}

// A failed assertion inside the helper returns from the helper alone, so the remaining laws and
// widths still run.
TEST(ConstitutiveResponse, DerivativesMatchCentralDifferences) {
    for (const Law law : {Law::LinearElastic, Law::StVenantKirchhoff, Law::SmithNeoHookean}) {
        ExpectDerivativesMatchDifferences<1>(law);
        ExpectDerivativesMatchDifferences<4>(law);
        ExpectDerivativesMatchDifferences<8>(law);
    }
}

void ExpectSameResponses(const std::vector<Response>& actual, const std::vector<Response>& expected) {
    // Must stop the function on a mismatch, because the loop indexes both vectors by the size of
    // the first.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        const Response& a = actual[i];
        const Response& b = expected[i];
        // The bound scales with the expected energy alone, so an expected energy of exactly zero
        // demands exact equality.
        EXPECT_NEAR(a.energy, b.energy, 1e-6 * std::abs(b.energy)) << "element " << i;
        // Measured against the largest stress entry rather than entry by entry, so that small
        // entries left over from cancellation are not held to their own size.
        EXPECT_LE((a.stress - b.stress).cwiseAbs().maxCoeff(), 1e-6 * b.stress.cwiseAbs().maxCoeff())
            << "element " << i;
        EXPECT_LE((a.stiffness - b.stiffness).cwiseAbs().maxCoeff(), 1e-6 * b.stiffness.cwiseAbs().maxCoeff())
            << "element " << i;
    }
}

// Four and eight lanes give each element what one lane gives it, wherever no per-batch decision
// differs: always for the linear and St. Venant-Kirchhoff models, and for the Smith model under
// Fast (decided per lane), without an oracle, and on batches whose every element fails its test.
TEST(ConstitutiveResponse, WidthsAgreeWhereNoBatchDecisionDiffers) {
    // 200 upright and 56 inverted elements make 256, a multiple of both 4 and 8, and so is 56
    // alone. No batch has to wrap around, which would let a repeated element take part in a batch
    // decision.
    const Elements e = RandomElements(41, 200, 56);
    Elements inverted;
    // Elements from index 200 on are the inverted ones. Kept apart, they form batches in which the
    // Smith test fails in every lane, so a decision per batch comes out the same at each width.
    for (size_t i = 200; i < e.F.size(); ++i) {
        inverted.F.push_back(e.F[i]);
        inverted.lambda.push_back(e.lambda[i]);
        inverted.mu.push_back(e.mu[i]);
    }
    struct Case {
        Law law;
        Setting setting;
        // Points at one of the two local sets above, which outlive the table.
        const Elements* elements;
    } cases[] = {
        {Law::LinearElastic, {Strategy::None, false}, &e},
        {Law::StVenantKirchhoff, {Strategy::Projection, false}, &e},
        {Law::StVenantKirchhoff, {Strategy::Projection, true}, &e},
        {Law::StVenantKirchhoff, {Strategy::AbsEigenProjection, true}, &e},
        {Law::StVenantKirchhoff, {Strategy::Fast, true}, &e},
        {Law::SmithNeoHookean, {Strategy::Projection, false}, &e},
        {Law::SmithNeoHookean, {Strategy::Fast, true, MaterialPsdOracle::MaxSingularValue}, &e},
        {Law::SmithNeoHookean, {Strategy::Fast, true, MaterialPsdOracle::FrobeniusBound}, &e},
        {Law::SmithNeoHookean, {Strategy::Projection, true, MaterialPsdOracle::Off}, &e},
        {Law::SmithNeoHookean, {Strategy::AbsEigenProjection, true, MaterialPsdOracle::MaxSingularValue}, &inverted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << NameOf(c.law) << " strategy " << int(c.setting.strategy) << " psd "
                                          << c.setting.projectPsd << " oracle " << int(c.setting.oracle));
        // One element per batch is the reference, since there a decision per batch is also one per
        // element.
        const std::vector<Response> one = EvaluateAll<1>(c.law, *c.elements, c.setting);
        ExpectSameResponses(EvaluateAll<4>(c.law, *c.elements, c.setting), one);
        ExpectSameResponses(EvaluateAll<8>(c.law, *c.elements, c.setting), one);
    }
}

// Linear elasticity is left out because its small strain does change under rotation; the
// quarter-turn case further down gives it a nonzero energy.
TEST(ConstitutiveResponse, EnergyIsInvariantUnderRotation) {
    // The rotations have a generator of their own, so drawing them does not disturb the elements,
    // which come from a different seed.
    std::mt19937 rng(53);
    const Elements e = RandomElements(59, 100, 0);
    // Copying the whole set keeps lambda and mu identical, so F is the sole difference between the
    // two evaluations.
    Elements rotated = e;
    for (Matrix3& F : rotated.F) {
        // The rotation multiplies from the left, so F^T F is unchanged apart from rounding: (R
        // F)^T (R F) = F^T R^T R F = F^T F. The casts round the product to float, the precision in
        // which the lanes hold it.
        F = (RandomRotation(rng) * F).cast<float>().cast<double>();
    }
    for (const Law law : {Law::StVenantKirchhoff, Law::SmithNeoHookean}) {
        SCOPED_TRACE(NameOf(law));
        // The empty setting asks for no projection, which does not matter to the energy compared
        // here.
        const std::vector<Response> base = EvaluateAll<8>(law, e, {});
        const std::vector<Response> turned = EvaluateAll<8>(law, rotated, {});
        for (size_t i = 0; i < base.size(); ++i) {
            // Relative to the energy, or to mu where the (offset) Smith energy passes through zero.
            const double scale = std::max(std::abs(base[i].energy), double(e.mu[i]));
            EXPECT_NEAR(turned[i].energy, base[i].energy, 1e-5 * scale) << "element " << i;
        }
    }
}

// A list of one matrix makes the wrap-around in PackLanes return it for each lane that carries an
// element. For N = 1 the spare lanes stay zero.
template <size_t N> Real3x3<N> Uniform(const Matrix3& m) {
    return PackLanes<N>({m}, 0);
}

// Fills all lanes, spare ones included, unlike PackParams, which writes just those that carry
// elements.
template <size_t N> BatchLameParams<N> Lame(float lambda, float mu, Strategy strategy) {
    return {Real<N>::Splat(lambda), Real<N>::Splat(mu), strategy};
}

// C_ijkl = lambda d_ij d_kl + mu (d_ik d_jl + d_il d_jk) in the flat layout.
Matrix9 IsotropicTensor(double lambda, double mu) {
    Matrix9 C = Matrix9::Zero();
    for (int p = 0; p < 9; ++p) {
        for (int q = 0; q < 9; ++q) {
            // Splits the flat indices by rows: p = 5 is (i, j) = (1, 2). For example, p = 1 and q
            // = 3 give (0, 1) and (1, 0), where only the last product is nonzero, so the entry is
            // mu.
            const int i = p / 3, j = p % 3, k = q / 3, l = q % 3;
            C(p, q) = lambda * (i == j) * (k == l) + mu * ((i == k) * (j == l) + (i == l) * (j == k));
        }
    }
    return C;
}

// The chosen values are exact in binary floating point, so the results can be compared with
// equality. Projection is requested in the first call, and the expected stiffness is still the
// plain isotropic tensor.
TEST(LinearElastic, RestRotationAndLayout) {
    const float lambda = 3.0f;
    const float mu = 1.5f;
    typename BatchTypes<4>::Double energy;
    Real3x3<4> stress;
    BatchStiffness<4> stiffness;
    Respond<4>(Law::LinearElastic, Lame<4>(lambda, mu, Strategy::Projection), Uniform<4>(Matrix3::Identity()), &energy,
               &stress, &stiffness, true);
    EXPECT_EQ(energy[0], 0.0);
    EXPECT_EQ(LaneMatrix(stress, 0), Matrix3::Zero());
    const Matrix9 K = LaneStiffness<4>(stiffness, 0);
    EXPECT_EQ(K, IsotropicTensor(lambda, mu));
    // Views the stiffness as one run of floats, in which the four lanes of an entry lie next to
    // each other and the column index runs faster than the row index.
    const float* flat = &stiffness[0][0][0];
    const auto entry = [&](size_t n) { return flat[n * 4]; }; // lane 0 of flat entry n
    // Flat entry n is row n / 9, column n % 9. Entry 4 is row 0, column 4, coupling dP_00 to
    // dF_11, hence lambda.
    EXPECT_EQ(entry(4), lambda);
    // Entries 10 and 12 are row 1 with columns 1 and 3, so P_01 answers equally to F_01 and F_10.
    EXPECT_EQ(entry(10), mu);
    EXPECT_EQ(entry(12), mu);
    // Entry 40 is row 4, column 4, the diagonal term for F_11: 3 + 2 * 1.5 = 6.
    EXPECT_EQ(entry(40), lambda + 2 * mu);
    EXPECT_EQ(entry(11), 0.0f);

    // A quarter turn about the third axis is strained: epsilon = diag(-1, -1, 0).
    Matrix3 turn;
    turn << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    Respond<4>(Law::LinearElastic, Lame<4>(lambda, mu, Strategy::None), Uniform<4>(turn), &energy, &stress, nullptr,
               false);
    // mu times the squared strain norm, 1.5 * 2 = 3, plus lambda / 2 times the squared trace, 1.5
    // * 4 = 6, gives 9.
    EXPECT_EQ(energy[0], 2 * lambda + 2 * mu);
    // The trace -2 puts lambda * -2 = -6 on the whole diagonal, and 2 mu * -1 = -3 is added on the
    // two strained axes, giving (-9, -9, -6).
    const Eigen::Vector3d diagonal(-2 * lambda - 2 * mu, -2 * lambda - 2 * mu, -2 * lambda);
    EXPECT_EQ(LaneMatrix(stress, 0), Matrix3(diagonal.asDiagonal()));
}

// Whatever outputs are asked for, each comes out as it does when all three are; with none asked
// for nothing is written.
TEST(ConstitutiveResponse, AnyCombinationOfOutputs) {
    // Eight upright elements followed by eight inverted ones, so the two batches of eight below
    // are one of each kind and do not mix.
    const Elements e = RandomElements(61, 8, 8);
    for (const Law law : {Law::LinearElastic, Law::StVenantKirchhoff, Law::SmithNeoHookean}) {
        for (const Strategy strategy : {Strategy::Projection, Strategy::Fast}) {
            SCOPED_TRACE(::testing::Message() << NameOf(law) << " strategy " << int(strategy));
            for (size_t first = 0; first < e.F.size(); first += 8) {
                const BatchLameParams<8> params = PackParams<8>(e, first, strategy);
                const Real3x3<8> F = PackLanes<8>(e.F, first);
                // Parameters and F are captured once per batch, so the eight calls the helper
                // makes after its reference call differ only in which outputs are null.
                ExpectAnyCombinationOfOutputs<8>([&](auto* energy, auto* stress, auto* stiffness) {
                    Respond<8>(law, params, F, energy, stress, stiffness, true);
                });
            }
        }
    }
}

// With projection asked for, no eigenvalue of the stiffness is below -1e-6 of the largest one, and
// it is the exact stiffness with its eigenvalues clamped, to within 1e-5 of its largest entry (where
// the exact stiffness is positive semi-definite already, that is the exact stiffness).
TEST(ConstitutiveResponse, ProjectionClampsTheExactEigenvalues) {
    // The 50 inverted elements come on top of 200 upright ones; the counter below checks that the
    // set holds both stiffnesses that need clamping and ones that do not.
    const Elements e = RandomElements(67, 200, 50);
    struct Case {
        Law law;
        // Fast is absent from the table because it drops or clamps terms instead of clamping
        // eigenvalues, so the reference built here does not describe it.
        Setting setting;
    } cases[] = {
        {Law::StVenantKirchhoff, {Strategy::Projection, true}},
        {Law::StVenantKirchhoff, {Strategy::AbsEigenProjection, true}},
        {Law::SmithNeoHookean, {Strategy::Projection, true, MaterialPsdOracle::Off}},
        {Law::SmithNeoHookean, {Strategy::AbsEigenProjection, true, MaterialPsdOracle::Off}},
        {Law::SmithNeoHookean, {Strategy::Projection, true, MaterialPsdOracle::MaxSingularValue}},
        {Law::SmithNeoHookean, {Strategy::AbsEigenProjection, true, MaterialPsdOracle::FrobeniusBound}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << NameOf(c.law) << " strategy " << int(c.setting.strategy) << " oracle "
                                          << int(c.setting.oracle));
        const bool absolute = c.setting.strategy == Strategy::AbsEigenProjection;
        // Same strategy, but without the request, which yields the exact stiffness. Width 1 keeps
        // an oracle's decision about one element from affecting another.
        const std::vector<Response> exact = EvaluateAll<1>(c.law, e, {c.setting.strategy, false});
        const std::vector<Response> projected = EvaluateAll<1>(c.law, e, c.setting);
        size_t positive = 0;
        for (size_t i = 0; i < e.F.size(); ++i) {
            const Matrix9& K = projected[i].stiffness;
            const Matrix9& exactK = exact[i].stiffness;
            const double scale = exactK.cwiseAbs().maxCoeff();
            const Eigen::Matrix<double, 9, 1> values =
                Eigen::SelfAdjointEigenSolver<Matrix9>(K, Eigen::EigenvaluesOnly).eigenvalues();
            // The bound is relative because the stiffness is stored in float and its rounding
            // moves eigenvalues that were clamped close to zero, possibly to just below it.
            EXPECT_GE(values.minCoeff(), -1e-6 * values.cwiseAbs().maxCoeff()) << "element " << i;
            const bool alreadyPositive = MinEigenvalue(exactK) >= 0.0;
            positive += alreadyPositive;
            // The reference is computed in double from the exact stiffness. An exact eigenvalue of
            // -0.5 becomes 2^-23 under Projection and 0.5 under AbsEigenProjection. Where an
            // oracle lets an element keep its exact stiffness, the same bound must still hold.
            EXPECT_LE((K - ClampedEigenvalues(exactK, kFloor, absolute)).cwiseAbs().maxCoeff(), 1e-5 * scale)
                << "element " << i << "\n"
                << e.F[i];
            // Asking for projection may change the stiffness only, so energy and stress have to
            // agree exactly.
            EXPECT_EQ(projected[i].energy, exact[i].energy);
            EXPECT_EQ(projected[i].stress, exact[i].stress);
        }
        // Guards the sample itself: more than ten elements need no clamping and at least one does,
        // so neither branch of the comparison goes untested.
        EXPECT_GT(positive, 10u);
        EXPECT_LT(positive, e.F.size());
    }
}

TEST(StVenantKirchhoff, NamedDeformations) {
    const float lambda = 2.0f;
    const float mu = 1.0f;
    // Evaluates one element at width 1 and returns lane 0. The strategy travels inside params,
    // while projectPsd is the separate request that puts it into effect.
    const auto evaluate = [](const Matrix3& F, BatchLameParams<1> params, bool projectPsd) {
        typename BatchTypes<1>::Double energy;
        Real3x3<1> stress;
        BatchStiffness<1> stiffness;
        BatchedStVenantKirchhoffConstitutiveResponse<1>(params, Uniform<1>(F), &energy, &stress, &stiffness,
                                                        projectPsd);
        return Response{energy[0], LaneMatrix(stress, 0), LaneStiffness<1>(stiffness, 0)};
    };

    // At rest the exact stiffness is the linear elastic tensor, and the projection adds 2^-23 on
    // the three rotation (twist) modes, whose eigenvalue is zero.
    const Response rest = evaluate(Matrix3::Identity(), Lame<1>(lambda, mu, Strategy::Projection), false);
    EXPECT_EQ(rest.energy, 0.0);
    EXPECT_EQ(rest.stress, Matrix3::Zero());
    EXPECT_EQ(rest.stiffness, IsotropicTensor(lambda, mu));
    Matrix9 twists = Matrix9::Zero();
    // Each pair gives a unit vector of antisymmetric form: (0, 1) sets flat entries 1 and 3 to
    // plus and minus sqrt(0.5). The sum of the outer products is the projector onto the three
    // twists, so kFloor times it raises just those modes.
    for (const auto [a, b] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
        Eigen::Matrix<double, 9, 1> t = Eigen::Matrix<double, 9, 1>::Zero();
        t(3 * a + b) = std::sqrt(0.5);
        t(3 * b + a) = -std::sqrt(0.5);
        twists += t * t.transpose();
    }
    const Response restProjected = evaluate(Matrix3::Identity(), Lame<1>(lambda, mu, Strategy::Projection), true);
    EXPECT_LE((restProjected.stiffness - (IsotropicTensor(lambda, mu) + kFloor * twists)).cwiseAbs().maxCoeff(), 2e-6);

    // A pure stretch: E = diag(1.5, 0, 0).
    const Response stretch =
        evaluate(Eigen::Vector3d(2, 1, 1).asDiagonal(), Lame<1>(0.0f, 1.0f, Strategy::Projection), false);
    // With lambda = 0 the energy is mu times the squared strain norm, 1.5 * 1.5 = 2.25.
    EXPECT_EQ(stretch.energy, 2.25);
    // The second Piola-Kirchhoff stress is 2 mu E = 3 along the first axis, and multiplying by F
    // turns it into 2 * 3 = 6.
    EXPECT_EQ(stretch.stress, Matrix3(Eigen::Vector3d(6, 0, 0).asDiagonal()));

    // The reflection diag(1, 1, -1) is unstrained; its zero twist and flip eigenvalues are raised.
    const Matrix3 reflection = Eigen::Vector3d(1, 1, -1).asDiagonal();
    for (const Strategy strategy : {Strategy::Projection, Strategy::AbsEigenProjection}) {
        const Response r = evaluate(reflection, Lame<1>(lambda, mu, strategy), true);
        const Response exact = evaluate(reflection, Lame<1>(lambda, mu, strategy), false);
        // F^T F is the identity for a reflection too, so the Green strain is zero and so are
        // energy and stress, although det F is -1.
        EXPECT_EQ(r.energy, 0.0);
        EXPECT_EQ(r.stress, Matrix3::Zero());
        EXPECT_TRUE(r.stiffness.allFinite());
        EXPECT_LE((r.stiffness - ClampedEigenvalues(exact.stiffness, kFloor, strategy == Strategy::AbsEigenProjection))
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-5 * exact.stiffness.cwiseAbs().maxCoeff());
    }

    // Uniform compression F = 0.5 I: negative twist and volumetric eigenvalues, clamped to 2^-23 or
    // reflected.
    const Matrix3 half = 0.5 * Matrix3::Identity();
    const Response exactHalf = evaluate(half, Lame<1>(lambda, mu, Strategy::None), true);
    // Eigen returns the eigenvalues in increasing order, so index 0 is the most negative and index
    // 8 the largest.
    const Eigen::Matrix<double, 9, 1> halfValues =
        Eigen::SelfAdjointEigenSolver<Matrix9>(exactHalf.stiffness, Eigen::EigenvaluesOnly).eigenvalues();
    // With lambda = 2 and mu = 1 this is 4 * -0.75 = -3 and the next is 4 * -0.25 = -1. Since -1
    // is the largest, all nine eigenvalues are negative.
    EXPECT_NEAR(halfValues(0), (1.5 * lambda + mu) * (0.25 - 1), 1e-5);     // the twists
    EXPECT_NEAR(halfValues(8), (1.5 * lambda + mu) * (3 * 0.25 - 1), 1e-5); // scaling along (1, 1, 1)
    for (const Strategy strategy : {Strategy::Projection, Strategy::AbsEigenProjection}) {
        const Response r = evaluate(half, Lame<1>(lambda, mu, strategy), true);
        const bool absolute = strategy == Strategy::AbsEigenProjection;
        EXPECT_LE((r.stiffness - ClampedEigenvalues(exactHalf.stiffness, kFloor, absolute)).cwiseAbs().maxCoeff(),
                  1e-5 * exactHalf.stiffness.cwiseAbs().maxCoeff());
        // Under AbsEigenProjection the smallest eigenvalue becomes |-1| = 1, well above 0.5. Under
        // Projection all nine land on the floor, and one percent is allowed for rounding.
        EXPECT_GE(MinEigenvalue(r.stiffness), absolute ? 0.5 : kFloor * (1 - 1e-2));
    }

    // Without the request every strategy returns the exact stiffness.
    for (const Strategy strategy : {Strategy::Projection, Strategy::Fast, Strategy::AbsEigenProjection}) {
        // Compared with the stiffness obtained under None, so this also ties None with a request
        // to the other strategies without one.
        EXPECT_EQ(evaluate(half, Lame<1>(lambda, mu, strategy), false).stiffness, exactHalf.stiffness);
    }
}

// Fast under compression: every diagonal Green strain is negative, so the stress term drops and
// lambda F (x) F + mu (F_il F_kj + (F F^T)_ik d_jl) remains. Under a stretch with a negative
// lambda (negative Poisson ratio) the clamped stress term itself is indefinite, which Fast accepts.
TEST(StVenantKirchhoff, FastClampsTheGreenStrainOfTheStressTerm) {
    Matrix3 F;
    F << 0.7, 0.05, 0.0, -0.04, 0.75, 0.02, 0.01, 0.0, 0.8;
    // Entries such as 0.7 have no exact float, so the reference starts from the rounded values
    // that the lanes receive; otherwise it would describe a slightly different F.
    const Matrix3 Ff = F.cast<float>().cast<double>();
    // The second value is negative, so the first half also covers the remaining terms with a
    // negative lambda.
    for (const float lambda : {2.0f, -0.375f}) {
        SCOPED_TRACE(lambda);
        const float mu = 1.0f;
        BatchStiffness<1> stiffness;
        BatchedStVenantKirchhoffConstitutiveResponse<1>(Lame<1>(lambda, mu, Strategy::Fast), Uniform<1>(Ff), nullptr,
                                                        nullptr, &stiffness, true);
        Matrix9 expected;
        const Matrix3 B = Ff * Ff.transpose();
        for (int p = 0; p < 9; ++p) {
            for (int q = 0; q < 9; ++q) {
                const int i = p / 3, j = p % 3, k = q / 3, l = q % 3;
                // The term with S', which would add its (j, l) entry where i == k, is left out
                // because the clamped strain is zero for this F. For the first axis, F^T F is
                // 0.4917 and the strain about -0.254.
                expected(p, q) = lambda * Ff(i, j) * Ff(k, l) + mu * (Ff(i, l) * Ff(k, j) + B(i, k) * (j == l));
            }
        }
        EXPECT_LE((LaneStiffness<1>(stiffness, 0) - expected).cwiseAbs().maxCoeff(), 1e-6);
    }

    // diag(1.6, 1, 1): E' = diag(0.78, 0, 0), so S' = diag(2 mu 0.78 + lambda 0.78, lambda 0.78,
    // lambda 0.78) has negative entries when lambda < 0.
    const Matrix3 stretch = Eigen::Vector3d(1.6, 1, 1).asDiagonal();
    BatchStiffness<1> fast;
    BatchStiffness<1> projected;
    BatchedStVenantKirchhoffConstitutiveResponse<1>(Lame<1>(-0.375f, 1.0f, Strategy::Fast), Uniform<1>(stretch),
                                                    nullptr, nullptr, &fast, true);
    BatchedStVenantKirchhoffConstitutiveResponse<1>(Lame<1>(-0.375f, 1.0f, Strategy::Projection), Uniform<1>(stretch),
                                                    nullptr, nullptr, &projected, true);
    // A twist between the second and third axes gets no stiffness from the other terms, since both
    // stretches are 1 there. It keeps only the entry lambda * 0.78 = -0.2925 of S', the smallest
    // eigenvalue.
    EXPECT_NEAR(MinEigenvalue(LaneStiffness<1>(fast, 0)), -0.375 * 0.78, 1e-5);
    // Strictly positive because Projection lifts the same mode to the floor instead of leaving it
    // negative.
    EXPECT_GT(MinEigenvalue(LaneStiffness<1>(projected, 0)), 0.0);
}

// Requests the stiffness alone and returns a single lane. The whole batch is still evaluated, so
// the other lanes can influence the result through the decision taken per batch.
template <size_t N>
Matrix9 SmithStiffness(const BatchLameParams<N>& params, const Real3x3<N>& F, bool projectPsd, MaterialPsdOracle oracle,
                       size_t lane = 0) {
    BatchStiffness<N> stiffness;
    BatchedSmithNeoHookeanConstitutiveResponse<N>(params, F, nullptr, nullptr, &stiffness, projectPsd, oracle);
    return LaneStiffness<N>(stiffness, lane);
}

TEST(SmithNeoHookean, RestEnergyIsNotZero) {
    const float lambda = 3.0f;
    const float mu = 1.0f;
    typename BatchTypes<1>::Double energy;
    Real3x3<1> stress;
    BatchedSmithNeoHookeanConstitutiveResponse<1>(Lame<1>(lambda, mu, Strategy::Projection),
                                                  Uniform<1>(Matrix3::Identity()), &energy, &stress, nullptr, true,
                                                  MaterialPsdOracle::MaxSingularValue);
    const double muP = mu * 1.3333334f;
    const double lambdaP = lambda + mu * 0.8333333f;
    // With lambda = 3 and mu = 1, lambdaP is about 3.8333 and alpha about 1.2609. This offset
    // makes the volumetric stress cancel the rest at F = I.
    const double alpha = 1 + 0.75 * muP / lambdaP;
    // The two parts are about 0.1304 and -0.9242, so the energy at rest is about -0.7938 while the
    // stress vanishes.
    EXPECT_NEAR(energy[0], 0.5 * lambdaP * (alpha - 1) * (alpha - 1) - muP * std::log(2.0), 1e-6);
    EXPECT_LE(LaneMatrix(stress, 0).cwiseAbs().maxCoeff(), 1e-6);
}

// Oracle and strategy choices, on a stretched element whose exact stiffness is positive definite
// and passes the test, and an inverted one, which always fails it.
TEST(SmithNeoHookean, TheTestDecidesPerBatch) {
    const float lambda = 4.0f;
    const float mu = 1.0f;
    Matrix3 stretched; // det F near alpha = 1.207, where kappa is small
    // det F is about 1.2086 and lambdaP about 4.8333, so kappa = lambdaP * (det F - alpha) is only
    // about 0.008.
    stretched << 1.07, 0.03, 0.0, -0.02, 1.06, 0.01, 0.01, 0.0, 1.065;
    // det F = -1.188 puts kappa near -11.6, which makes the determinant's curvature dominate.
    const Matrix3 inverted = Eigen::Vector3d(1.2, 1.1, -0.9).asDiagonal();
    const BatchLameParams<1> params = Lame<1>(lambda, mu, Strategy::Projection);
    const Matrix9 exactStretched = SmithStiffness<1>(params, Uniform<1>(stretched), false, MaterialPsdOracle::Off);
    const Matrix9 exactInverted = SmithStiffness<1>(params, Uniform<1>(inverted), false, MaterialPsdOracle::Off);
    // Both premises are asserted first, since the comparisons below say nothing about the decision
    // if either element is not of its intended kind.
    ASSERT_GT(MinEigenvalue(exactStretched), 0.0);
    ASSERT_LT(MinEigenvalue(exactInverted), 0.0);

    // The passing element keeps its exact stiffness; the inverted one is rebuilt.
    EXPECT_EQ(SmithStiffness<1>(params, Uniform<1>(stretched), true, MaterialPsdOracle::MaxSingularValue),
              exactStretched);
    const Matrix9 rebuilt = SmithStiffness<1>(params, Uniform<1>(inverted), true, MaterialPsdOracle::MaxSingularValue);
    EXPECT_GE(MinEigenvalue(rebuilt), -1e-6 * rebuilt.cwiseAbs().maxCoeff());
    // Without an oracle every element is rebuilt.
    const Matrix9 always = SmithStiffness<1>(params, Uniform<1>(stretched), true, MaterialPsdOracle::Off);
    // Reassembling the matrix rounds differently even where no eigenvalue needs raising. Being
    // unequal in bits yet within 1e-5 is how this test recognizes a rebuilt stiffness.
    EXPECT_NE(always, exactStretched);
    EXPECT_LE((always - exactStretched).cwiseAbs().maxCoeff(), 1e-5 * exactStretched.cwiseAbs().maxCoeff());

    // One failing lane of eight rebuilds all eight; a batch of passing lanes keeps them exact.
    std::vector<Matrix3> lanes(8, stretched);
    const Real3x3<8> passing = PackLanes<8>(lanes, 0);
    // The passing batch was packed beforehand and holds its own copies, so changing the vector
    // affects only the batch packed next.
    lanes[7] = inverted;
    const Real3x3<8> oneFailing = PackLanes<8>(lanes, 0);
    const BatchLameParams<8> params8 = Lame<8>(lambda, mu, Strategy::Projection);
    // Lane 7 is excluded because in the second batch it holds the inverted element, whose
    // stiffness is a different matrix.
    for (size_t lane = 0; lane < 7; ++lane) {
        // The expected matrix was computed at width 1, so this equality also requires width 8 to
        // reproduce it bit for bit.
        EXPECT_EQ(SmithStiffness<8>(params8, passing, true, MaterialPsdOracle::MaxSingularValue, lane), exactStretched);
        const Matrix9 k = SmithStiffness<8>(params8, oneFailing, true, MaterialPsdOracle::MaxSingularValue, lane);
        EXPECT_NE(k, exactStretched) << "lane " << lane;
        EXPECT_LE((k - exactStretched).cwiseAbs().maxCoeff(), 1e-5 * exactStretched.cwiseAbs().maxCoeff());
    }
    // One lane: only lane 0 decides, though four lanes fail behind it; four lanes: they all decide.
    lanes.assign(4, inverted);
    lanes[0] = stretched;
    // A matrix packed for four elements is handed to the one-element evaluation, which works
    // because both widths take the same lane type. Lane 0 is read back in both calls, so just the
    // lanes allowed to decide differ.
    EXPECT_EQ(SmithStiffness<1>(params, PackLanes<4>(lanes, 0), true, MaterialPsdOracle::MaxSingularValue),
              exactStretched);
    EXPECT_NE(SmithStiffness<4>(Lame<4>(lambda, mu, Strategy::Projection), PackLanes<4>(lanes, 0), true,
                                MaterialPsdOracle::MaxSingularValue),
              exactStretched);

    // Without the request, or with the strategy None, MaterialDefault or PerTermProjection, the
    // exact stiffness whatever the oracle.
    for (const Strategy strategy :
         {Strategy::None, Strategy::MaterialDefault, Strategy::PerTermProjection, Strategy::Projection}) {
        for (const MaterialPsdOracle oracle : {MaterialPsdOracle::Off, MaterialPsdOracle::FrobeniusBound}) {
            // Projection is the one strategy in the list that would change the stiffness, so it
            // runs without the request; the other three run with it and must ignore it.
            const bool projectPsd = strategy != Strategy::Projection;
            EXPECT_EQ(SmithStiffness<1>(Lame<1>(lambda, mu, strategy), Uniform<1>(inverted), projectPsd, oracle),
                      exactInverted)
                << int(strategy) << " " << int(oracle);
        }
    }
}

// Under Fast a failing lane drops kappa times the determinant's Hessian: without an oracle in every
// lane, and the Frobenius bound fails at least every lane the largest singular value fails.
TEST(SmithNeoHookean, FastDropsTheDeterminantCurvatureWhereTheTestFails) {
    const Elements e = RandomElements(71, 200, 20);
    // Width 1 throughout, so each comparison concerns one element. This run without the request is
    // the baseline that reveals which elements an oracle failed.
    const std::vector<Response> exact = EvaluateAll<1>(Law::SmithNeoHookean, e, {Strategy::Fast, false});
    const std::vector<Response> off =
        EvaluateAll<1>(Law::SmithNeoHookean, e, {Strategy::Fast, true, MaterialPsdOracle::Off});
    const std::vector<Response> largest =
        EvaluateAll<1>(Law::SmithNeoHookean, e, {Strategy::Fast, true, MaterialPsdOracle::MaxSingularValue});
    const std::vector<Response> frobenius =
        EvaluateAll<1>(Law::SmithNeoHookean, e, {Strategy::Fast, true, MaterialPsdOracle::FrobeniusBound});
    size_t failLargest = 0;
    size_t failFrobenius = 0;
    for (size_t i = 0; i < e.F.size(); ++i) {
        const Matrix3 F = e.F[i].cast<float>().cast<double>();
        const double muP = e.mu[i] * 1.3333334f;
        const double lambdaP = e.lambda[i] + e.mu[i] * 0.8333333f;
        // The factor of the determinant's Hessian in the exact stiffness; the bracket subtracts
        // alpha, which exceeds 1 because both parameters are positive.
        const double kappa = lambdaP * (F.determinant() - (1 + 0.75 * muP / lambdaP));
        // d^2 det / dF_ij dF_kl = e_ikm e_jln F_mn.
        Matrix9 hessian = Matrix9::Zero();
        for (int p = 0; p < 9; ++p) {
            for (int q = 0; q < 9; ++q) {
                const int i1 = p / 3, j1 = p % 3, k1 = q / 3, l1 = q % 3;
                // The second derivative is zero when both entries share a row or a column, because
                // each product in the determinant takes one entry from each.
                if (i1 != k1 && j1 != l1) {
                    // The remaining row and column, as the three indices sum to 3. For F_00 and
                    // F_11 this is (2, 2), so the entry is F_22 with both signs positive.
                    const int m = 3 - i1 - k1, n = 3 - j1 - l1;
                    // The permutation sign is +1 when the second index follows the first
                    // cyclically. For F_01 and F_10 the row sign is +1 and the column sign -1,
                    // giving -F_22.
                    const double s1 = (k1 - i1 + 3) % 3 == 1 ? 1 : -1;
                    const double s2 = (l1 - j1 + 3) % 3 == 1 ? 1 : -1;
                    hessian(p, q) = s1 * s2 * F(m, n);
                }
            }
        }
        const double scale = exact[i].stiffness.cwiseAbs().maxCoeff();
        EXPECT_LE((exact[i].stiffness - kappa * hessian - off[i].stiffness).cwiseAbs().maxCoeff(), 1e-5 * scale)
            << "element " << i;
        // A failing element loses a term, so any difference from the exact stiffness counts as a
        // failed test.
        const bool largestFails = largest[i].stiffness != exact[i].stiffness;
        const bool frobeniusFails = frobenius[i].stiffness != exact[i].stiffness;
        if (largestFails) {
            // The oracle decides only whether the term is dropped; once it is, the result must
            // equal the run without an oracle exactly.
            EXPECT_EQ(largest[i].stiffness, off[i].stiffness) << "element " << i;
        }
        // The Frobenius norm is never below the largest singular value, so the bound can reject
        // more elements but must not accept one that the sharper test rejects.
        EXPECT_TRUE(frobeniusFails || !largestFails) << "element " << i;
        // With det F < 0 and alpha > 1, kappa is below -lambdaP, so inverted elements are expected
        // to fail.
        if (F.determinant() < 0) {
            EXPECT_TRUE(largestFails) << "element " << i;
        }
        failLargest += largestFails;
        failFrobenius += frobeniusFails;
    }
    // Exceeds the 20 inverted elements in the set, so some elements with a positive determinant
    // fail as well.
    EXPECT_GT(failLargest, 20u);
    // Strict, so that the sample contains at least one element on which the two oracles disagree.
    EXPECT_GT(failFrobenius, failLargest);
    EXPECT_LT(failLargest, e.F.size());
}

// The callable gathers each lane from its element's parameters, or every lane from a single entry.
TEST(MakeBatchedConstitutiveResponse, GathersLanesByElement) {
    PerElementLameParams perElement;
    perElement.lambda = DynamicArray<float>({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f});
    perElement.mu = DynamicArray<float>({0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.1f, 1.2f, 1.3f, 1.4f});
    perElement.psdStrategy = Strategy::Fast;
    PerElementLameParams shared;
    shared.lambda = DynamicArray<float>({2.5f});
    shared.mu = DynamicArray<float>({0.75f});
    shared.psdStrategy = Strategy::Projection;

    const Elements e = RandomElements(79, 8, 0);
    const Real3x3<8> F = PackLanes<8>(e.F, 0);
    // Out of order and with a repeated id, so plain lane order would be noticed. Lane 0 takes
    // entry 9, lambda 10 and mu 1.4, and lanes 2 and 3 both take entry 4.
    const NdArray<int, 8> ids{9, 0, 4, 4, 7, 1, 2, 3};

    const auto expectLanes = [&](const auto& response, Law law, const PerElementLameParams& params,
                                 MaterialPsdOracle oracle) {
        typename BatchTypes<8>::Double energy;
        Real3x3<8> stress;
        BatchStiffness<8> stiffness;
        // The ids choose parameters only; F is already in lane order and is not rearranged.
        response(ids, F, &energy, &stress, &stiffness, true);
        BatchLameParams<8> direct;
        for (size_t k = 0; k < 8; ++k) {
            // Mirrors the expected gathering: a single entry serves all lanes whatever their id,
            // otherwise the id is the index.
            const size_t entry = params.mu.size() == 1 ? 0 : size_t(ids[k]);
            direct.lambda[k] = params.lambda[entry];
            direct.mu[k] = params.mu[entry];
        }
        direct.psdStrategy = params.psdStrategy;
        typename BatchTypes<8>::Double energy2;
        Real3x3<8> stress2;
        BatchStiffness<8> stiffness2;
        Respond<8>(law, direct, F, &energy2, &stress2, &stiffness2, true, oracle);
        // Compares the raw bytes of all lanes, which is possible because the eight lanes all carry
        // elements and both sides should run the same arithmetic.
        EXPECT_EQ(std::memcmp(&energy, &energy2, sizeof(energy)), 0);
        EXPECT_EQ(std::memcmp(&stress, &stress2, sizeof(stress)), 0);
        EXPECT_EQ(std::memcmp(&stiffness, &stiffness2, sizeof(stiffness)), 0);
    };
    using materials::MakeBatchedConstitutiveResponse;
    for (const PerElementLameParams* params : {&perElement, &shared}) {
        expectLanes(MakeBatchedConstitutiveResponse<LinearElasticMaterialParams, 8>(*params), Law::LinearElastic,
                    *params, MaterialPsdOracle::Off);
        expectLanes(MakeBatchedConstitutiveResponse<StVenantKirchhoffMaterialParams, 8>(*params),
                    Law::StVenantKirchhoff, *params, MaterialPsdOracle::Off);
        for (const MaterialPsdOracle oracle : {MaterialPsdOracle::Off, MaterialPsdOracle::MaxSingularValue}) {
            expectLanes(MakeBatchedConstitutiveResponse<SmithNeoHookeanMaterialParams, 8>(*params, oracle),
                        Law::SmithNeoHookean, *params, oracle);
        }
    }

    // One element per call: lane 0 from its entry, lanes 1 to 3 zero and without effect; a single
    // entry is broadcast to all four lanes.
    const auto one = MakeBatchedConstitutiveResponse<StVenantKirchhoffMaterialParams, 1>(perElement);
    // PackLanes leaves lanes 1 to 3 zero, which the check on lane 1 below depends on.
    Real3x3<1> F1 = PackLanes<1>(e.F, 0);
    Real3x3<1> stress1;
    one(NdArray<int, 1>{6}, F1, nullptr, &stress1, nullptr, false);
    Real3x3<1> expected1;
    // Id 6 selects lambda 7 and mu 1.1. Lame fills all four lanes with them, so only lane 0 is
    // comparable with the gathered result.
    BatchedStVenantKirchhoffConstitutiveResponse<1>(Lame<1>(7.0f, 1.1f, Strategy::Fast), F1, nullptr, &expected1,
                                                    nullptr, false);
    for (size_t a = 0; a < 9; ++a) {
        EXPECT_EQ(stress1[a][0], expected1[a][0]);
        EXPECT_EQ(stress1[a][1], 0.0f); // lane 1: zero F, zero parameters
    }
    const auto broadcast = MakeBatchedConstitutiveResponse<StVenantKirchhoffMaterialParams, 1>(shared);
    for (size_t a = 0; a < 9; ++a) {
        // Copies lane 0 into all four lanes. With equal F everywhere, equal stress in lanes 0 and
        // 3 means they received equal parameters.
        F1[a] = Real<1>::Splat(F1[a][0]);
    }
    // Id 3 lies beyond the single stored entry, so the call also covers an id that must not be
    // used as an index.
    broadcast(NdArray<int, 1>{3}, F1, nullptr, &stress1, nullptr, false);
    for (size_t a = 0; a < 9; ++a) {
        EXPECT_EQ(stress1[a][3], stress1[a][0]);
    }
}

// Spare lanes of a one-element batch may hold anything, NaN or inverted elements included, without
// changing lane 0, which here passes the Smith model's test.
TEST(ConstitutiveResponse, OneElementBatchIgnoresItsSpareLanes) {
    Matrix3 passing;
    // The same matrix and parameters as in the per-batch decision test, where it keeps its exact
    // stiffness. A spare lane that took part in the decision would force a rebuild and change lane
    // 0.
    passing << 1.07, 0.03, 0.0, -0.02, 1.06, 0.01, 0.01, 0.0, 1.065;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Law law : {Law::LinearElastic, Law::StVenantKirchhoff, Law::SmithNeoHookean}) {
        for (const Strategy strategy : {Strategy::Projection, Strategy::Fast, Strategy::AbsEigenProjection}) {
            SCOPED_TRACE(::testing::Message() << NameOf(law) << " strategy " << int(strategy));
            const BatchLameParams<1> params = Lame<1>(4.0f, 1.0f, strategy);
            const Real3x3<1> F = PackLanes<1>({passing}, 0);
            Real3x3<1> noisyF = F;
            BatchLameParams<1> noisyParams = params;
            for (size_t lane = 1; lane < 4; ++lane) {
                for (size_t a = 0; a < 9; ++a) {
                    noisyF[a][lane] = lane == 1 ? nan : (a % 4 == 0 ? -float(lane) : 0.0f); // inverted
                }
                // Lane 2 also gets a NaN lambda, so the noise enters through the parameters as
                // well as through F.
                noisyParams.lambda[lane] = lane == 2 ? nan : 1.0f;
                noisyParams.mu[lane] = 1.0f;
            }
            typename BatchTypes<1>::Double energy;
            typename BatchTypes<1>::Double noisyEnergy;
            BatchStiffness<1> stiffness;
            BatchStiffness<1> noisyStiffness;
            Respond<1>(law, params, F, &energy, nullptr, &stiffness, true);
            Respond<1>(law, noisyParams, noisyF, &noisyEnergy, nullptr, &noisyStiffness, true);
            // Exact equality is required: the spare lanes must not alter lane 0 even by rounding.
            EXPECT_EQ(energy[0], noisyEnergy[0]);
            EXPECT_EQ(LaneStiffness<1>(stiffness, 0), LaneStiffness<1>(noisyStiffness, 0));
        }
    }
}

} // namespace
} // namespace tarvo::testing
