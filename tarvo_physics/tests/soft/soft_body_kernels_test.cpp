/*
 * Runs the soft body kernels on batches of eight tetrahedra, one per lane, and compares their
 * analytic derivatives with numerical ones or with states whose answer is known in closed form.
 * Seeded random tetrahedra supply the elements and displacements; a batch of element ids picks
 * eight of them and gathers twelve displacements for each into lanes. Kernels add onto the outputs
 * they are given, so a test starts from zeroed outputs or from marker values that must survive.
 * For the stress and body operations, material parameters are set first and then dispatched to the
 * matching response type, on which the kernel call is built. The body tests add stage-start
 * states, element weights and damping rates, and supply the mass matrix themselves because the
 * operation leaves it out of its Hessian.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"

// The soft body's element kernels against central differences of their own energies, and the
// edge cases of the terms they add.

namespace tarvo {
namespace {

using namespace soft;

// Fills the parameter block of every material whichever type is asked for, so a test changes
// material by changing type alone. Density and the damping coefficients keep their defaults here;
// BodyFixture sets them afterwards.
SoftMaterialParams MaterialOf(SoftMaterialType type) {
    SoftMaterialParams p;
    p.type = type;
    p.neoHookean = {2e5f, 0.3f, MaterialPsdStrategy::Projection};
    p.stVenantKirchhoff = {2e5f, 0.3f, MaterialPsdStrategy::Projection};
    p.linearElastic = {2e5f, 0.3f};
    p.activeNeoHookean.passiveIsotropic = {2e5f, 0.3f, MaterialPsdStrategy::Projection};
    p.activeNeoHookean.activeAnisotropic.alpha = 5e4f;
    p.activeNeoHookean.activeAnisotropic.length = 0.9f;
    // A unit vector: 0.36 + 0.64 = 1.
    p.activeNeoHookean.activeAnisotropic.anisoDir = {0.6f, 0.8f, 0.0f};
    p.activeShapeTargetingArap.stiffness = 5e4f;
    p.activeShapeTargetingArap.shapeTargetTensor = {0.1f, 0.02f, 0.0f, -0.05f, 0.01f, 0.03f};
    p.arap.stiffness = 5e4f;
    return p;
}

// A material added here also needs its parameters in MaterialOf and a case in WithResponse, whose
// default branch fails the test.
const SoftMaterialType kMaterials[] = {SoftMaterialType::NeoHookean,       SoftMaterialType::StVenantKirchhoff,
                                       SoftMaterialType::LinearElastic,    SoftMaterialType::ActiveNeoHookean,
                                       SoftMaterialType::ActiveShapeTargetingArap, SoftMaterialType::Arap};

// Gives the enumerator's number, not a word, so a failure message has to be matched against the
// enum's values.
std::string NameOf(SoftMaterialType type) {
    return std::to_string(int(type));
}

// Calls fn with the eight-lane response of the component's material.
template <typename Fn> void WithResponse(const CSoftMaterialParams& material, const Fn& fn) {
    // Each case hands fn a different response type, so fn must be a generic lambda. The type and
    // the variant held in perElement must agree: std::get throws std::bad_variant_access on a
    // mismatch. The response is a temporary that lives only until fn returns, so whatever fn
    // builds on it should not be kept beyond that.
    switch (material.GetMaterialType()) {
    case SoftMaterialType::NeoHookean:
        fn(NeoHookeanResponse(std::get<materials::PerElementLameParams>(material.perElement),
                              materials::MaterialPsdOracle::MaxSingularValue));
        break;
    case SoftMaterialType::StVenantKirchhoff:
        fn(StVenantKirchhoffResponse(std::get<materials::PerElementLameParams>(material.perElement),
                                     materials::MaterialPsdOracle::Off));
        break;
    case SoftMaterialType::LinearElastic:
        fn(LinearElasticResponse(std::get<materials::PerElementLameParams>(material.perElement),
                                 materials::MaterialPsdOracle::Off));
        break;
    case SoftMaterialType::ActiveNeoHookean:
        fn(ActiveNeoHookeanResponse(std::get<materials::PerElementActiveNeoHookeanParams>(material.perElement),
                                    materials::MaterialPsdOracle::Off));
        break;
    case SoftMaterialType::ActiveShapeTargetingArap:
        fn(ShapeTargetingArapResponse(
            std::get<materials::PerElementActiveShapeTargetingArapParams>(material.perElement),
            materials::MaterialPsdOracle::Off));
        break;
    case SoftMaterialType::Arap:
        fn(ArapResponse(std::get<materials::PerElementArapParams>(material.perElement),
                        materials::MaterialPsdOracle::Off));
        break;
    default:
        // FAIL returns from this function only. fn is not called, and a caller looping over
        // materials goes on to the next one.
        FAIL();
    }
}

// 100 random tetrahedra of sizes 0.2 to 1 (four nodes each, node 4e + a), displacements up to 10%
// of the size, every tenth one turned inside out by its last node crossing the opposite face.
struct RandomTets {
    // 104 = 13 * 8, so the kCount / 8 batches cover every element with no partly filled lanes. A
    // count that is no multiple of eight would leave its last elements untested.
    static constexpr int kCount = 104;
    std::vector<NdArray<float, 3>> nodes;
    std::vector<NdArray<int, 4>> tets;
    std::vector<OnePointElement> elements;
    std::vector<FourPointElement> massElements;
    std::vector<float> sizes;
    // Laid out by element: component i of node a of element e sits at 12e + 3a + i. Node 3 of
    // element 2 has its y displacement at 24 + 9 + 1 = 34. No nodes are shared between elements,
    // so each one can be displaced freely.
    std::vector<float> u;
    std::vector<int> dofs;

    explicit RandomTets(unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
        for (int e = 0; e < kCount; ++e) {
            // unit runs from -0.5 to 0.5, which maps to sizes from 0.2 to 1; a draw of 0 gives
            // 0.6.
            const float size = 0.2f + 0.8f * (unit(rng) + 0.5f);
            NdArray<NdArray<float, 3>, 4> c;
            float volume = 0.0f;
            // Slivers are redrawn until the volume reaches 2% of size cubed. Their shape gradients
            // would be very large, and the difference step, which is scaled by size alone, would
            // be too coarse for them. The number of draws therefore varies, and a changed
            // threshold shifts every later random value.
            do {
                for (auto& p : c) {
                    p = {size * unit(rng), size * unit(rng), size * unit(rng)};
                }
                const auto d = [&](int a, int i) { return c[a][i] - c[0][i]; };
                // Signed volume: the determinant of the three edges from node 0, divided by 6. It
                // is positive when node 3 lies on the side that the normal of (c1 - c0) x (c2 -
                // c0) points to.
                volume = (d(1, 0) * (d(2, 1) * d(3, 2) - d(2, 2) * d(3, 1)) -
                          d(1, 1) * (d(2, 0) * d(3, 2) - d(2, 2) * d(3, 0)) +
                          d(1, 2) * (d(2, 0) * d(3, 1) - d(2, 1) * d(3, 0))) /
                         6.0f;
            } while (std::abs(volume) < 0.02f * size * size * size);
            if (volume < 0.0f) {
                // Exchanging two nodes flips the sign of the determinant, so every rest shape has
                // positive volume and inversion comes from the displacements alone.
                std::swap(c[1], c[2]);
            }
            for (const auto& p : c) {
                nodes.push_back(p);
            }
            tets.push_back({4 * e, 4 * e + 1, 4 * e + 2, 4 * e + 3});
            sizes.push_back(size);
        }
        // The spans are taken only after both vectors have stopped growing, since a later
        // push_back could reallocate them and leave the spans dangling.
        const Span<const NdArray<float, 3>> nodeSpan(nodes.data(), nodes.size());
        const Span<const NdArray<int, 4>> tetSpan(tets.data(), tets.size());
        for (int e = 0; e < kCount; ++e) {
            elements.emplace_back(e, nodeSpan, tetSpan);
            massElements.emplace_back(e, nodeSpan, tetSpan);
        }
        u.resize(3 * nodes.size());
        for (int e = 0; e < kCount; ++e) {
            for (int k = 0; k < 12; ++k) {
                // unit * 2 covers -1 to 1, so each component stays within 10% of the element's
                // size.
                u[size_t(12 * e + k)] = 0.1f * sizes[size_t(e)] * unit(rng) * 2.0f;
            }
            if (e % 10 == 0) {
                // Node 3 mirrored through the plane of the face (0, 1, 2).
                const auto& c = elements[size_t(e)].corners;
                NdArray<float, 3> a{}, b{}, n{};
                for (int i = 0; i < 3; ++i) {
                    a[i] = c[1][i] - c[0][i];
                    b[i] = c[2][i] - c[0][i];
                }
                // The rest shape is positively oriented, so this normal points towards node 3 and
                // height comes out positive.
                n = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
                const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                float height = 0.0f;
                for (int i = 0; i < 3; ++i) {
                    n[i] /= len;
                    height += (c[3][i] - c[0][i]) * n[i];
                }
                for (int i = 0; i < 3; ++i) {
                    // Replaces node 3's random displacement. With height 0.3 the node moves by
                    // -0.6 n and ends 0.3 on the other side of the rest face. Nodes 0 to 2 keep
                    // their small random displacements, so the result is not an exact mirror
                    // image.
                    u[size_t(12 * e + 9 + i)] = -2.0f * height * n[i];
                }
            }
        }
        // The identity map: every node belongs to one element, so local degree of freedom d of
        // element e is global number 12e + d, the same layout as u.
        for (int k = 0; k < 12 * kCount; ++k) {
            dofs.push_back(k);
        }
    }

    // Both spans point into this object's vectors, so the tetrahedra must outlive any operation
    // still using them.
    Span<const OnePointElement> OnePoint() const { return {elements.data(), elements.size()}; }
    Span<const FourPointElement> FourPoint() const { return {massElements.data(), massElements.size()}; }

    // Batch 1 holds elements 8 to 15. b must stay below kCount / 8, because nothing here checks
    // the range.
    ElementIds Batch(int b) const {
        ElementIds ids;
        for (int l = 0; l < 8; ++l) {
            ids[l] = 8 * b + l;
        }
        return ids;
    }
    // Turns per-element storage into lanes: entry d of the result holds degree of freedom d of all
    // eight elements. It follows ids rather than lane numbers, so a batch of scattered elements
    // works too.
    ElementVector Gather(const ElementIds& ids, const std::vector<float>& values) const {
        ElementVector x;
        for (int l = 0; l < 8; ++l) {
            for (int d = 0; d < 12; ++d) {
                x[d][l] = values[size_t(12 * ids[l] + d)];
            }
        }
        return x;
    }
};

// An element operation of one batch: energy, gradient and Hessian at x, each when given.
using BatchFn = std::function<void(const ElementVector& x, LaneDoubles*, ElementVector*, ElementMatrix*)>;

// The gradient against central differences of the energy and the Hessian (plus extra, per lane
// and entry) against central differences of the gradient, per lane within tol of its largest
// entry. steps: the difference step of each lane.
void ExpectConsistentDerivatives(const BatchFn& fn, const ElementVector& x, const Lanes& steps,
                                 const ElementMatrix* extra, double tol, const std::string& what) {
    // Every output must start at zero because fn adds to it. The vectors and matrices rely on
    // their default constructor for that, the energy on its braces.
    LaneDoubles energy{};
    ElementVector gradient;
    ElementMatrix hessian;
    fn(x, &energy, &gradient, &hessian);
    // extra stands for second derivatives that belong to the energy but that fn leaves out of its
    // Hessian, such as the mass matrix of the body operation.
    if (extra != nullptr) {
        for (int k = 0; k < 144; ++k) {
            hessian[k] = hessian[k] + (*extra)[k];
        }
    }
    ElementVector fdGradient;
    ElementMatrix fdHessian;
    for (int d = 0; d < 12; ++d) {
        ElementVector plus = x, minus = x;
        Lanes width;
        for (int l = 0; l < 8; ++l) {
            plus[d][l] = x[d][l] + steps[l];
            minus[d][l] = x[d][l] - steps[l];
            // The step actually taken, after x + step and x - step were rounded to float. Dividing
            // by 2 * step instead would carry that rounding into every difference.
            width[l] = plus[d][l] - minus[d][l];
        }
        LaneDoubles ePlus{}, eMinus{};
        ElementVector gPlus, gMinus;
        fn(plus, &ePlus, &gPlus, nullptr);
        fn(minus, &eMinus, &gMinus, nullptr);
        for (int l = 0; l < 8; ++l) {
            // The energies are subtracted in double: they are nearly equal, and in float the
            // cancellation would leave few correct digits. Only the quotient is narrowed.
            fdGradient[d][l] = float((ePlus[l] - eMinus[l]) / double(width[l]));
            for (int r = 0; r < 12; ++r) {
                // Moving degree of freedom d yields column d of the Hessian, one entry for each
                // gradient row r.
                fdHessian[r * 12 + d][l] = (gPlus[r][l] - gMinus[r][l]) / width[l];
            }
        }
    }
    for (int l = 0; l < 8; ++l) {
        // The bounds scale with each lane's own largest entry, so a stiff element does not loosen
        // the check of a soft one, and entries near zero are not held to a relative error of their
        // own. A lane whose gradient is all zero gets a bound of zero and must match exactly.
        float gMax = 0.0f, hMax = 0.0f;
        for (int d = 0; d < 12; ++d) {
            gMax = std::max(gMax, std::abs(gradient[d][l]));
        }
        for (int k = 0; k < 144; ++k) {
            hMax = std::max(hMax, std::abs(hessian[k][l]));
        }
        for (int d = 0; d < 12; ++d) {
            EXPECT_NEAR(gradient[d][l], fdGradient[d][l], tol * gMax) << what << " lane " << l << " entry " << d;
        }
        for (int k = 0; k < 144; ++k) {
            EXPECT_NEAR(hessian[k][l], fdHessian[k][l], tol * hMax) << what << " lane " << l << " entry " << k;
        }
    }
}

Lanes StepsOf(const RandomTets& tets, const ElementIds& ids) {
    Lanes steps;
    for (int l = 0; l < 8; ++l) {
        // A step relative to element size gives similar strains in large and small elements: size
        // 0.5 moves by 0.0005. A larger step raises the truncation error of the central
        // difference, a smaller one the rounding error of the float gradients.
        steps[l] = 1e-3f * tets.sizes[size_t(ids[l])];
    }
    return steps;
}

TEST(SoftStressEnergyKernel, GradientAndHessianOfEveryMaterialMatchDifferencesOfTheEnergy) {
    const RandomTets tets(7);
    for (const SoftMaterialType type : kMaterials) {
        CSoftMaterialParams material;
        SetMaterialParams(MaterialOf(type), material);
        WithResponse(material, [&](const auto& response) {
            // Covers all 13 batches, and with them the inverted elements 0, 10, 20 up to 100, for
            // each of the six materials.
            for (int b = 0; b < RandomTets::kCount / 8; ++b) {
                const ElementIds ids = tets.Batch(b);
                const BatchFn fn = [&](const ElementVector& x, LaneDoubles* e, ElementVector* g, ElementMatrix* h) {
                    EvaluateBatchedStressEnergy(ids, tets.OnePoint(), x, e, g, h, false, response, {});
                };
                ExpectConsistentDerivatives(fn, tets.Gather(ids, tets.u), StepsOf(tets, ids), nullptr, 1e-3,
                                            "material " + NameOf(type) + " batch " + std::to_string(b));
            }
        });
    }
}

TEST(SoftStressEnergyKernel, WeightsScaleEachElementAndTheLowerBlocksAreTransposes) {
    const RandomTets tets(3);
    CSoftMaterialParams material;
    SetMaterialParams(MaterialOf(SoftMaterialType::NeoHookean), material);
    const NeoHookeanResponse response(std::get<materials::PerElementLameParams>(material.perElement),
                                      materials::MaterialPsdOracle::MaxSingularValue);
    std::vector<float> weights(RandomTets::kCount);
    for (size_t e = 0; e < weights.size(); ++e) {
        // Cycles through 0, 1 and 2, so the batch contains elements that vanish, stay unchanged
        // and double. Elements 1, 2 and 3 get weights 1, 2 and 0.
        weights[e] = float(e % 3);
    }
    // Lanes hold elements 9, 1, 2, ...: lane 0 takes element 9's weight (0), not lane 0's.
    ElementIds ids = tets.Batch(0);
    ids[0] = 9;
    const ElementVector x = tets.Gather(ids, tets.u);
    LaneDoubles plainEnergy{}, weightedEnergy{};
    ElementVector plainGradient, weightedGradient;
    ElementMatrix plainHessian, weightedHessian;
    // Lower blocks holding garbage before the call come back as the transposes of the upper ones.
    for (auto& v : weightedHessian) {
        v = Lanes::Splat(123.0f);
    }
    for (int a = 0; a < 4; ++a) {
        for (int i = 0; i < 3; ++i) {
            // Clears the entries the call accumulates into, diagonal blocks included, and leaves
            // the rest at 123. For a = 1, i = 0 entries 36 to 41 become zero while 42 to 47 keep
            // the marker. Any marker the call failed to overwrite would break the symmetry check
            // below.
            for (int c = 0; c < 3 * a + 3; ++c) {
                weightedHessian[(3 * a + i) * 12 + c] = Lanes{};
            }
        }
    }
    EvaluateBatchedStressEnergy(ids, tets.OnePoint(), x, &plainEnergy, &plainGradient, &plainHessian, false, response,
                                {});
    EvaluateBatchedStressEnergy(ids, tets.OnePoint(), x, &weightedEnergy, &weightedGradient, &weightedHessian, false,
                                response, Span<const float>(weights.data(), weights.size()));
    for (int l = 0; l < 8; ++l) {
        const float w = weights[size_t(ids[l])];
        // The absolute part of the bound keeps the check meaningful where the unweighted energy is
        // itself close to zero.
        EXPECT_NEAR(weightedEnergy[l], w * plainEnergy[l], 1e-6 * std::abs(plainEnergy[l]) + 1e-12) << l;
        for (int d = 0; d < 12; ++d) {
            EXPECT_NEAR(weightedGradient[d][l], w * plainGradient[d][l], 1e-5f * std::abs(plainGradient[d][l]) + 1e-6f);
        }
        for (int r = 0; r < 12; ++r) {
            for (int c = 0; c < 12; ++c) {
                // Diagonal blocks keep their sums as accumulated; the others are exact mirrors.
                if (r / 3 != c / 3) {
                    EXPECT_EQ(weightedHessian[r * 12 + c][l], weightedHessian[c * 12 + r][l]) << r << " " << c;
                    EXPECT_EQ(plainHessian[r * 12 + c][l], plainHessian[c * 12 + r][l]);
                }
            }
        }
    }
    // Exact, because a zero weight adds nothing to an energy that started at zero.
    EXPECT_EQ(weightedEnergy[0], 0.0);

    // The energy-only operation adds the energy alone.
    const SoftElementOp op = MakeBatchedStressEnergyOp(tets.OnePoint(), response, {});
    LaneDoubles energy{};
    ElementVector gradient;
    // Markers in outputs that are passed in but must not be written: the operation has to leave
    // them alone even though the pointers are valid.
    gradient[0] = Lanes::Splat(5.0f);
    ElementMatrix hessian;
    hessian[7] = Lanes::Splat(6.0f);
    EXPECT_TRUE(op(ids, {}, x, &energy, &gradient, &hessian, false));
    for (int l = 0; l < 8; ++l) {
        EXPECT_EQ(energy[l], plainEnergy[l]);
        EXPECT_EQ(gradient[0][l], 5.0f);
        EXPECT_EQ(hessian[7][l], 6.0f);
    }
}

// The whole body operation of five terms, every term on, around random stage-start states.
struct BodyFixture {
    RandomTets tets{11};
    CSoftMaterialParams material;
    std::vector<float> u0, v0, weights;
    // Declared with an initializer so that it is set before the constructor body divides by it to
    // get the two damping rates.
    float h = 0.05f;
    float massDampingRate = 0.0f;
    float stiffnessDampingRate = 0.0f;
    NdArray<float, 3> gravity{0.3f, -1.0f, -9.81f};

    BodyFixture(SoftMaterialType type, bool geometric) {
        SoftMaterialParams params = MaterialOf(type);
        params.density = 1000.0f;
        params.massDampingCoefficient = 0.7f;
        params.stiffnessDampingCoefficient = 0.01f;
        params.stiffnessDampingIncludeGeometricTerm = geometric;
        SetMaterialParams(params, material);
        UpdateReferenceStiffness(material, RandomTets::kCount);
        // 0.7 / 0.05 = 14 for mass damping; the stiffness rate below is 0.01 / 0.05 = 0.2.
        massDampingRate = params.massDampingCoefficient / h;
        stiffnessDampingRate = params.stiffnessDampingCoefficient / h;
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        u0.resize(tets.u.size());
        v0.resize(tets.u.size());
        for (size_t k = 0; k < u0.size(); ++k) {
            // Twelve values per element, so k / 12 is the element that owns entry k.
            const float size = tets.sizes[k / 12];
            // Keeps the stage start within 3% of the element's size of tets.u. The two states
            // differ, so the damping terms are active when a test evaluates at tets.u.
            u0[k] = tets.u[k] + 0.03f * size * unit(rng);
            v0[k] = 0.2f * size * unit(rng);
        }
        for (int e = 0; e < RandomTets::kCount; ++e) {
            // Weights lie between 0.5 and 1.5, never zero, so no element drops out of the
            // derivative checks.
            weights.push_back(1.0f + 0.5f * unit(rng));
        }
    }

    // Three switches control five terms: mass damping goes off with inertia, and stiffness damping
    // with stress, by zeroing their rates. All three false therefore leaves nothing to run. The
    // operation is given spans over this fixture's vectors, so the fixture must outlive it.
    template <typename Response> SoftElementOp Op(const Response& response, bool stress = true, bool gravityOn = true,
                                                  bool inertia = true) const {
        return MakeBatchedBodyOp(tets.OnePoint(), tets.FourPoint(), response, material.referenceStiffness, stress,
                                 gravityOn, inertia, gravity, material.density, Span<const float>(u0.data(), u0.size()),
                                 Span<const float>(v0.data(), v0.size()), h, inertia ? massDampingRate : 0.0f,
                                 stress ? stiffnessDampingRate : 0.0f, material.stiffnessDampingIncludeGeometricTerm,
                                 Span<const float>(weights.data(), weights.size()));
    }

    // c_M times each lane's consistent element mass matrix, weighted.
    ElementMatrix ScaledMass(const ElementIds& ids) const {
        // Inertia contributes 1 / h^2 = 400 and mass damping 14, so c_M = 414 with the fixture's
        // values. Both energies are quadratic in the displacement, which makes this matrix the
        // same at every state.
        const float cM = 1.0f / (h * h) + massDampingRate;
        ElementMatrix m;
        for (int l = 0; l < 8; ++l) {
            const FourPointElement& e = tets.massElements[size_t(ids[l])];
            for (int q = 0; q < 4; ++q) {
                for (int a = 0; a < 4; ++a) {
                    for (int b = 0; b < 4; ++b) {
                        const float v = cM * material.density * weights[size_t(ids[l])] * e.weights[q] *
                                        e.shapeValues[q][a] * e.shapeValues[q][b];
                        for (int i = 0; i < 3; ++i) {
                            // Mass couples equal components only, so each 3 by 3 node block is a
                            // multiple of the identity. Nodes a = 1 and b = 2 with i = 0 land at
                            // entry 3 * 12 + 6 = 42.
                            m[(3 * a + i) * 12 + 3 * b + i][l] += v;
                        }
                    }
                }
            }
        }
        return m;
    }
};

TEST(SoftBodyOperation, FiveTermsMatchDifferencesOfTheirEnergyForEveryMaterial) {
    for (const SoftMaterialType type : kMaterials) {
        for (const bool geometric : {true, false}) {
            BodyFixture fixture(type, geometric);
            // Without the geometric term the damping Hessian is exact only where the damping stress
            // vanishes: at the stage-start state.
            const std::vector<float>& at = geometric ? fixture.tets.u : fixture.u0;
            WithResponse(fixture.material, [&](const auto& response) {
                const SoftElementOp op = fixture.Op(response);
                for (int b = 0; b < RandomTets::kCount / 8; ++b) {
                    const ElementIds ids = fixture.tets.Batch(b);
                    const BatchFn fn = [&](const ElementVector& x, LaneDoubles* e, ElementVector* g,
                                           ElementMatrix* hess) {
                        EXPECT_TRUE(op(ids, Span<const int>(fixture.tets.dofs.data(), fixture.tets.dofs.size()), x, e,
                                       g, hess, false));
                    };
                    // The differenced gradient includes inertia and mass damping, but the
                    // operation's Hessian does not, so their matrix is added before the
                    // comparison.
                    const ElementMatrix mass = fixture.ScaledMass(ids);
                    ExpectConsistentDerivatives(fn, fixture.tets.Gather(ids, at), StepsOf(fixture.tets, ids), &mass,
                                                1e-3,
                                                "material " + NameOf(type) + (geometric ? " geometric" : "") +
                                                    " batch " + std::to_string(b));
                }
            });
        }
    }
}

TEST(SoftBodyOperation, TermsRunOnlyWhenSwitchedOnAndWanted) {
    BodyFixture fixture(SoftMaterialType::NeoHookean, true);
    const NeoHookeanResponse response(std::get<materials::PerElementLameParams>(fixture.material.perElement),
                                      materials::MaterialPsdOracle::MaxSingularValue);
    const Span<const int> dofs(fixture.tets.dofs.data(), fixture.tets.dofs.size());
    const ElementIds ids = fixture.tets.Batch(1);
    const ElementVector x = fixture.tets.Gather(ids, fixture.tets.u);

    // Nothing switched on: false, outputs untouched.
    LaneDoubles energy = LaneDoubles::Splat(2.0);
    ElementVector gradient;
    ElementMatrix hessian;
    EXPECT_FALSE(fixture.Op(response, false, false, false)(ids, dofs, x, &energy, &gradient, &hessian, false));
    EXPECT_EQ(energy[3], 2.0);
    EXPECT_EQ(gradient[4][3], 0.0f);

    // Gravity and inertia alone give no Hessian, and with only the Hessian wanted they do not run.
    EXPECT_FALSE(fixture.Op(response, false, true, true)(ids, dofs, x, nullptr, nullptr, &hessian, false));
    for (const auto& v : hessian) {
        EXPECT_EQ(v, Lanes{});
    }

    // Inertia at the predicted state u0 + h v0 and mass damping at u0 add nothing; gravity's
    // gradient is -rho w V N_a g whatever the state.
    std::vector<float> predicted(fixture.u0.size());
    for (size_t k = 0; k < predicted.size(); ++k) {
        // fma rounds once. The checks for exact zero below need the same bits as the state the
        // operation predicts; a difference in the last digit would be multiplied by 1 / h^2 and
        // the density and show up in the gradient.
        predicted[k] = std::fma(fixture.h, fixture.v0[k], fixture.u0[k]);
    }
    // Built directly instead of through fixture.Op, which would switch mass damping on together
    // with inertia. That damping vanishes at u0, not at the predicted state, and would leave a
    // gradient there.
    const SoftElementOp inertiaOnly =
        MakeBatchedBodyOp(fixture.tets.OnePoint(), fixture.tets.FourPoint(), response, fixture.material.referenceStiffness,
                          false, false, true, fixture.gravity, 1000.0f, Span<const float>(fixture.u0.data(), fixture.u0.size()),
                          Span<const float>(fixture.v0.data(), fixture.v0.size()), fixture.h, 0.0f, 0.0f, false, {});
    energy = LaneDoubles{};
    gradient = ElementVector{};
    EXPECT_TRUE(inertiaOnly(ids, dofs, fixture.tets.Gather(ids, predicted), &energy, &gradient, nullptr, false));
    for (int l = 0; l < 8; ++l) {
        EXPECT_EQ(energy[l], 0.0);
        for (int d = 0; d < 12; ++d) {
            EXPECT_EQ(gradient[d][l], 0.0f);
        }
    }
    ElementVector gravityGradient;
    EXPECT_TRUE(BatchedGravityTerm(ids, fixture.tets.OnePoint(), x, nullptr, &gravityGradient, fixture.gravity, 1000.0f,
                                   {}));
    for (int l = 0; l < 8; ++l) {
        const OnePointElement& e = fixture.tets.elements[size_t(ids[l])];
        for (int a = 0; a < 4; ++a) {
            for (int i = 0; i < 3; ++i) {
                // 0.25 is each node's shape value at the centroid and weights[0] the element's
                // volume V. The z entry is 1000 * 0.25 * 9.81 V = 2452.5 V, checked to within 1 V.
                EXPECT_NEAR(gravityGradient[3 * a + i][l], -1000.0f * e.weights[0] * 0.25f * fixture.gravity[i],
                            1e-4f * 1000.0f * e.weights[0] * 10.0f);
            }
        }
    }
}

TEST(SoftStiffnessDamping, RigidMotionSinceStageStartFeelsNoDampingAndTheIsotropicFormIsTheGeneralOne) {
    const RandomTets tets(21);
    const ElementIds ids = tets.Batch(2);
    CSoftMaterialParams material;
    SoftMaterialParams params = MaterialOf(SoftMaterialType::StVenantKirchhoff);
    params.stiffnessDampingCoefficient = 0.02f;
    SetMaterialParams(params, material);
    ASSERT_TRUE(material.referenceStiffness.isotropic);
    // A single matrix serves all elements, which is why it can be copied into every lane below.
    // The assertions stop the test before matrices[0] is read from an empty list.
    ASSERT_EQ(material.referenceStiffness.matrices.size(), 1u);
    StiffnessBatch C;
    for (int r = 0; r < 36; ++r) {
        C[r] = Lanes::Splat(material.referenceStiffness.matrices[0][r]);
    }
    // x = R (X + U) - X for a turn R: the Green strain does not change.
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    // The stage-start displacement for the rigid motion. It is itself strained, so a kernel that
    // measured strain from the rest shape instead of from the stage start would not give zero.
    const ElementVector U = tets.Gather(ids, tets.u);
    ElementVector x;
    for (int l = 0; l < 8; ++l) {
        const auto& corners = tets.elements[size_t(ids[l])].corners;
        for (int a = 0; a < 4; ++a) {
            NdArray<float, 3> p;
            for (int i = 0; i < 3; ++i) {
                p[i] = corners[a][i] + U[3 * a + i][l];
            }
            // A turn by 0.7 radians about the z axis through the origin, applied to the deformed
            // position. Subtracting the rest corner afterwards turns the position back into a
            // displacement.
            const NdArray<float, 3> q{c * p[0] - s * p[1], s * p[0] + c * p[1], p[2]};
            for (int i = 0; i < 3; ++i) {
                x[3 * a + i][l] = q[i] - corners[a][i];
            }
        }
    }
    // Against the damping of the strain of U itself.
    LaneDoubles strainedEnergy{}, energy{};
    ElementVector strainedGradient, gradient;
    const ElementVector zero;
    // Starting from zero displacement, the strain of U counts in full. The result only provides
    // the scale against which the rigid motion's energy and gradient must be negligible.
    BatchedStiffnessDampingTerm({ids, tets.OnePoint(), U, zero, 50.0f, false, false, C, true, {}}, &strainedEnergy,
                                &strainedGradient, nullptr);
    EXPECT_TRUE(BatchedStiffnessDampingTerm({ids, tets.OnePoint(), x, U, 50.0f, false, false, C, true, {}}, &energy,
                                            &gradient, nullptr));
    for (int l = 0; l < 8; ++l) {
        float gMax = 0.0f;
        for (int d = 0; d < 12; ++d) {
            gMax = std::max(gMax, std::abs(strainedGradient[d][l]));
        }
        EXPECT_GT(strainedEnergy[l], 0.0);
        // Bounded more tightly than the gradient: the energy has its minimum where the strain has
        // not changed, so a small strain error enters it squared but the gradient only once.
        EXPECT_NEAR(energy[l], 0.0, 1e-8 * strainedEnergy[l]);
        for (int d = 0; d < 12; ++d) {
            EXPECT_NEAR(gradient[d][l], 0.0f, 1e-5f * gMax) << d;
        }
    }

    // A strained state: the isotropic shortcut and the full tangent agree.
    const ElementVector& strained = U;
    // Both calls get the same stiffness matrix C and differ only in the isotropic flag, with and
    // without the geometric term.
    for (const bool geometric : {false, true}) {
        LaneDoubles e1{}, e2{};
        ElementVector g1, g2;
        ElementMatrix h1, h2;
        BatchedStiffnessDampingTerm({ids, tets.OnePoint(), strained, zero, 50.0f, false, geometric, C, true, {}}, &e1,
                                    &g1, &h1);
        BatchedStiffnessDampingTerm({ids, tets.OnePoint(), strained, zero, 50.0f, false, geometric, C, false, {}}, &e2,
                                    &g2, &h2);
        for (int l = 0; l < 8; ++l) {
            EXPECT_NEAR(e1[l], e2[l], 1e-4 * std::abs(e2[l]));
            float hMax = 0.0f;
            for (const auto& v : h2) {
                hMax = std::max(hMax, std::abs(v[l]));
            }
            for (int k = 0; k < 144; ++k) {
                EXPECT_NEAR(h1[k][l], h2[k][l], 1e-4f * hMax) << k;
            }
        }
    }

    // At x = U with the geometric term projected, the zero stress becomes 2^-23 I: every diagonal
    // block gets 2^-23 V (g_a . g_a) on its diagonal (a zero rate leaves no material part).
    ElementMatrix withGeometric, without;
    // Energy and gradient are null, so only the Hessian is formed. This call and the next differ
    // in the projection flag alone, so the diagonal values checked below come from the projection.
    BatchedStiffnessDampingTerm({ids, tets.OnePoint(), U, U, 0.0f, true, true, C, true, {}}, nullptr, nullptr,
                                &withGeometric);
    BatchedStiffnessDampingTerm({ids, tets.OnePoint(), U, U, 0.0f, false, true, C, true, {}}, nullptr, nullptr, &without);
    for (int l = 0; l < 8; ++l) {
        const OnePointElement& e = tets.elements[size_t(ids[l])];
        for (int a = 0; a < 4; ++a) {
            const auto& g = e.shapeGradients[a];
            const float expected = 1.1920929e-7f * e.weights[0] * (g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            for (int i = 0; i < 3; ++i) {
                // Equals 13 * (3a + i), the diagonal of the 12 by 12 matrix; a = 2, i = 1 gives 7
                // * 13 = 91.
                const int k = (3 * a + i) * 12 + 3 * a + i;
                EXPECT_NEAR(withGeometric[k][l], expected, 1e-3f * expected);
                // Without projection the stress stays exactly zero, and so does its geometric
                // term.
                EXPECT_EQ(without[k][l], 0.0f);
            }
        }
    }
}

} // namespace
} // namespace tarvo
