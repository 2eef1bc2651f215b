/*
 * Drives the two overloads of ValidateSoftMaterialParams, one for per-element arrays seen through
 * a view and one for a single SoftMaterialParams record, and pins down the exact error and warning
 * texts. The table tests start from acceptable data, apply one small edit per row, validate, and
 * compare the message left in the Error with the expected one. Errors come back through the Error
 * argument, while warnings go to the log that the LogCaptureTest fixture records, so tests look at
 * both. Rows and tests that break two rules at once fix the order of the checks, and an Error that
 * already holds a failure must stop validation altogether.
 */
#include "tarvo_core/materials/material_params_utils.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../utils/log_capture.h"

namespace tarvo::testing {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN compares false with everything, so a check written as "reject if x <= 0" would let it
// through. The NaN rows catch a range test that is phrased that way round.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Two elements are enough to tell a check of the first element from a check of all: several rows
// spoil only index 1, or index 11 of the 12 tensor values, and leave the first element valid.
constexpr int kElements = 2;

// Valid data of each type for kElements elements.
PerElementSoftMaterialData ValidMaterial(SoftMaterialType type) {
    // Only the arrays that the given type reads are filled, because a non-empty unused array logs
    // a warning and the table test expects an empty log. psdStrategy keeps its default, so rows
    // about strategies set it themselves.
    PerElementSoftMaterialData m;
    m.type = type;
    if (type != SoftMaterialType::Arap && type != SoftMaterialType::ActiveShapeTargetingArap) {
        m.youngsModulus = DynamicArray<float>({1e5f, 2e5f});
        // -0.5 is inside the open range (-1, 0.5), so a negative ratio is valid here. It also
        // reaches the StVenantKirchhoffFast row, where the per-element overload must log nothing,
        // unlike the record overload, which warns about that combination.
        m.poissonRatio = DynamicArray<float>({0.3f, -0.5f});
    }
    if (type == SoftMaterialType::ActiveNeoHookean) {
        // Alpha and length each contain a zero because their lower bound is inclusive, in contrast
        // to Young's modulus and ARAP stiffness, which must be strictly positive.
        m.anisoAlpha = DynamicArray<float>({0.0f, 10.0f});
        m.anisoLength = DynamicArray<float>({1.0f, 0.0f});
        // The angles only have to be finite. Values such as -3 and 7 must pass, so adding a range
        // or wrap-around check would break the valid rows.
        m.anisoTheta = DynamicArray<float>({-3.0f, 1.0f});
        m.anisoPhi = DynamicArray<float>({0.0f, 7.0f});
    }
    if (type == SoftMaterialType::Arap || type == SoftMaterialType::ActiveShapeTargetingArap) {
        // 1e-30 is tiny but positive, which shows that the lower bound is a plain comparison with
        // zero and not with some tolerance.
        m.arapStiffness = DynamicArray<float>({1e3f, 1e-30f});
    }
    if (type == SoftMaterialType::ActiveShapeTargetingArap) {
        // Six values per element, so 2 * 6 = 12 in one flat array, with element 1 starting at
        // index 6.
        m.shapeTargetTensor = DynamicArray<float>({1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1});
    }
    return m;
}

// Builds the view by position, so the order of this list has to follow the member order of
// PerElementSoftMaterialDataView. Most entries are float arrays, and swapping two of them would
// still compile but check the wrong data. Callers may pass a temporary, since it lives until the
// end of the full expression and so through the validation call.
PerElementSoftMaterialDataView ViewOf(const PerElementSoftMaterialData& m) {
    return {m.type,        m.psdStrategy, m.youngsModulus, m.poissonRatio,  m.anisoAlpha,
            m.anisoLength, m.anisoTheta,  m.anisoPhi,      m.arapStiffness, m.shapeTargetTensor};
}

using MaterialTest = LogCaptureTest;

// Covers the per-element overload one rule at a time. The messages are compared in full, so
// rewording one in the validator means changing it here too. The strategy rows show that support
// depends on the type: PerTermProjection passes for shape targeting but not for NeoHookean, Fast
// passes for StVenantKirchhoff but not for ActiveNeoHookean, and LinearElastic takes even the
// out-of-range value -7.
TEST_F(MaterialTest, EachRuleGivesItsMessage) {
    using T = SoftMaterialType;
    using P = MaterialPsdStrategy;
    // type selects the starting data from ValidMaterial and edit then damages it. The two rows
    // with a bad type start from Arap data and overwrite m.type inside edit, so ValidMaterial is
    // called with real enumerators only.
    struct Case {
        const char* name;
        T type;
        std::function<void(PerElementSoftMaterialData&)> edit;
        const char* expected;
    } cases[] = {
        {"NeoHookean", T::NeoHookean, [](auto&) {}, ""},
        {"StVenantKirchhoffFast", T::StVenantKirchhoff, [](auto& m) { m.psdStrategy = P::Fast; }, ""},
        {"LinearElasticAnyStrategy", T::LinearElastic, [](auto& m) { m.psdStrategy = MaterialPsdStrategy(-7); }, ""},
        {"ActiveNeoHookean", T::ActiveNeoHookean, [](auto&) {}, ""},
        {"ShapeTargetingPerTerm", T::ActiveShapeTargetingArap, [](auto& m) { m.psdStrategy = P::PerTermProjection; },
         ""},
        {"Arap", T::Arap, [](auto&) {}, ""},
        {"TypeOutOfRange", T::Arap, [](auto& m) { m.type = SoftMaterialType(6); }, "Unsupported soft material type."},
        {"NegativeType", T::Arap, [](auto& m) { m.type = SoftMaterialType(-1); }, "Unsupported soft material type."},
        {"NeoHookeanPerTerm", T::NeoHookean, [](auto& m) { m.psdStrategy = P::PerTermProjection; },
         "PSD strategy not supported for this material type."},
        {"ActiveNeoHookeanFast", T::ActiveNeoHookean, [](auto& m) { m.psdStrategy = P::Fast; },
         "PSD strategy not supported for this material type."},
        {"ArapNegativeStrategy", T::Arap, [](auto& m) { m.psdStrategy = MaterialPsdStrategy(-1); },
         "PSD strategy not supported for this material type."},
        {"YoungsModulusCount", T::NeoHookean, [](auto& m) { m.youngsModulus.pop_back(); },
         "Invalid material: youngs modulus array size must match the number of elements. Each value must be finite and "
         "greater than zero."},
        {"YoungsModulusZero", T::NeoHookean, [](auto& m) { m.youngsModulus[1] = 0.0f; },
         "Invalid material: youngs modulus array size must match the number of elements. Each value must be finite and "
         "greater than zero."},
        {"PoissonHalf", T::StVenantKirchhoff, [](auto& m) { m.poissonRatio[0] = 0.5f; },
         "Invalid material: Poisson ratio array size must match the number of elements. Each value must be in the "
         "range "
         "(-1, 0.5)."},
        {"PoissonNaN", T::LinearElastic, [](auto& m) { m.poissonRatio[0] = kNaN; },
         "Invalid material: Poisson ratio array size must match the number of elements. Each value must be in the "
         "range "
         "(-1, 0.5)."},
        {"AnisoAlphaNegative", T::ActiveNeoHookean, [](auto& m) { m.anisoAlpha[0] = -1e-30f; },
         "Invalid material: Aniso alpha array size must match the number of elements. Each value must also be finite "
         "and not negative."},
        {"AnisoLengthMissing", T::ActiveNeoHookean, [](auto& m) { m.anisoLength.clear(); },
         "Invalid material: Aniso length array size must match the number of elements. Each value must also be finite "
         "and not negative."},
        {"AnisoThetaInf", T::ActiveNeoHookean, [](auto& m) { m.anisoTheta[1] = kInf; },
         "Invalid material: Aniso theta array must match the number of elements. Each value must also be finite."},
        {"AnisoPhiCount", T::ActiveNeoHookean, [](auto& m) { m.anisoPhi.push_back(0.0f); },
         "Invalid material: Aniso phi array must match the number of elements. Each value must also be finite."},
        {"ArapStiffnessZero", T::Arap, [](auto& m) { m.arapStiffness[0] = 0.0f; },
         "Invalid material: ARAP stiffness array must match the number of elements. Each value must also be finite and "
         "greater than zero."},
        {"TensorShort", T::ActiveShapeTargetingArap, [](auto& m) { m.shapeTargetTensor.pop_back(); },
         "Invalid material: Shape target tensor array should have 6 values per element."},
        {"TensorInf", T::ActiveShapeTargetingArap, [](auto& m) { m.shapeTargetTensor[11] = kInf; },
         "Invalid material: Shape target tensor array contains non-finite values."},
        // The first failing array wins over later ones.
        {"TwoFailures", T::NeoHookean,
         [](auto& m) {
             // Both values are out of range, yet only the modulus message may appear, which fixes
             // modulus before Poisson ratio.
             m.youngsModulus[0] = -1.0f;
             m.poissonRatio[0] = 2.0f;
         },
         "Invalid material: youngs modulus array size must match the number of elements. Each value must be finite and "
         "greater than zero."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh data for each row, so an edit cannot leak into the next one.
        PerElementSoftMaterialData material = ValidMaterial(c.type);
        c.edit(material);
        // A new Error per row is required: validation does nothing when the Error already holds a
        // failure, so a shared one would keep the first message for all later rows.
        Error error;
        ValidateSoftMaterialParams(ViewOf(material), kElements, error);
        EXPECT_STREQ(error.GetMessage(), c.expected);
    }
    // Checked once after the loop and therefore for all rows together: neither accepted nor
    // rejected data may have logged anything.
    EXPECT_TRUE(Messages().empty());
}

// Arrays that the selected type does not read are neither sized nor range-checked; they only
// produce warnings. The arrays are filled in a different order from the expected warnings, so the
// order tested is the validator's own: anisotropic, ARAP stiffness, shape tensor. Setting
// anisoTheta alone is enough for the anisotropic warning, which covers the four aniso arrays as a
// group.
TEST_F(MaterialTest, UnusedArraysOnlyWarnInOrder) {
    PerElementSoftMaterialData material = ValidMaterial(SoftMaterialType::NeoHookean);
    material.arapStiffness = DynamicArray<float>({1.0f});
    material.anisoTheta = DynamicArray<float>({1.0f});
    material.shapeTargetTensor = DynamicArray<float>({1.0f});
    PerElementSoftMaterialData arap = ValidMaterial(SoftMaterialType::Arap);
    arap.youngsModulus = DynamicArray<float>({1.0f}); // wrong size: unused, so only a warning
    // Wrong twice over, with one value for two elements and 9 far outside (-1, 0.5), but Arap does
    // not read it.
    arap.poissonRatio = DynamicArray<float>({9.0f});

    // One Error serves both calls. The second call does its work only because the first leaves the
    // Error OK, so a wrong rejection of the first material would also lose the last two warnings.
    Error error;
    ValidateSoftMaterialParams(ViewOf(material), kElements, error);
    ValidateSoftMaterialParams(ViewOf(arap), kElements, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    std::vector<std::string> texts;
    for (const LoggedMessage& m : Messages()) {
        EXPECT_EQ(m.channel, LogChannel::Warning);
        // Messages() yields the raw text with its trailing newline, hence the "\n" in the expected
        // strings. Expectations compared with Texts() are written without it.
        texts.push_back(m.message);
    }
    EXPECT_EQ(
        texts,
        (std::vector<std::string>{
            "Material data has unused anisotropic parameters. Did you mean to select a different material type?\n",
            "Material data has unused ARAP stiffness values. Did you mean to select a different material type?\n",
            "Material data has unused shape target tensor values. Did you mean to select a different material type?\n",
            "Material data has unused youngs modulus parameters. Did you mean to select a different material type?\n",
            "Material data has unused poisson ratio parameters. Did you mean to select a different material type?\n",
        }));
}

// The material would give both an unused ARAP warning and a modulus error if it were examined.
// With a failure already stored, the old message must survive and the log must stay empty, so the
// early exit has to come before the warnings as well as before the checks.
TEST_F(MaterialTest, EarlierFailureSkipsEveryCheckAndWarning) {
    PerElementSoftMaterialData material = ValidMaterial(SoftMaterialType::NeoHookean);
    material.arapStiffness = DynamicArray<float>({1.0f});
    material.youngsModulus.clear();
    Error error;
    TARVO_SET_ERROR(error, "earlier");
    ValidateSoftMaterialParams(ViewOf(material), kElements, error);
    EXPECT_STREQ(error.GetMessage(), "earlier");
    EXPECT_TRUE(Messages().empty());

    // Zero elements: empty arrays have nothing to bound.
    Error empty;
    ValidateSoftMaterialParams(ViewOf(PerElementSoftMaterialData{}), 0, empty);
    EXPECT_TRUE(empty.IsOK()) << empty.GetMessage();
}

// The 20 values of per-element data for 10 elements that the edge cases start from.
TEST_F(MaterialTest, PerElementEdgeCasesForTenElements) {
    // Uses a larger count with arrays just one value short, so that a size check that is off by
    // one or merely tests for empty arrays is noticed.
    constexpr int kTen = 10;
    const auto filled = [](float value, size_t count) {
        DynamicArray<float> values;
        values.resize(count, value);
        return values;
    };
    PerElementSoftMaterialData neoHookean;
    neoHookean.youngsModulus = filled(1e5f, kTen - 1); // every value valid, one missing
    neoHookean.poissonRatio = filled(0.3f, kTen);
    Error error;
    ValidateSoftMaterialParams(ViewOf(neoHookean), kTen, error);
    EXPECT_STREQ(error.GetMessage(), "Invalid material: youngs modulus array size must match the number of elements. "
                                     "Each value must be finite and greater than zero.");

    PerElementSoftMaterialData shapes;
    shapes.type = SoftMaterialType::ActiveShapeTargetingArap;
    shapes.arapStiffness = filled(1e3f, kTen);
    // 6 * 10 - 1 = 59 values, one short of a full set. All are finite, so only the size rule can
    // fail.
    shapes.shapeTargetTensor = filled(0.5f, 6 * kTen - 1);
    Error shortTensor;
    ValidateSoftMaterialParams(ViewOf(shapes), kTen, shortTensor);
    EXPECT_STREQ(shortTensor.GetMessage(),
                 "Invalid material: Shape target tensor array should have 6 values per element.");
    // Brings the array to the required 60 values, which lets validation get past the size rule and
    // reach the finite check. The bad value is the very last one, so a scan that stops early would
    // miss it.
    shapes.shapeTargetTensor.push_back(kInf);
    Error infiniteTensor;
    ValidateSoftMaterialParams(ViewOf(shapes), kTen, infiniteTensor);
    EXPECT_STREQ(infiniteTensor.GetMessage(),
                 "Invalid material: Shape target tensor array contains non-finite values.");
    EXPECT_TRUE(Messages().empty());

    // Unused ARAP stiffness and aniso theta: two warnings, the anisotropic one first.
    neoHookean.youngsModulus.push_back(1e5f);
    neoHookean.arapStiffness = filled(1.0f, 3);
    neoHookean.anisoTheta = filled(1.0f, 1);
    Error accepted;
    ValidateSoftMaterialParams(ViewOf(neoHookean), kTen, accepted);
    EXPECT_TRUE(accepted.IsOK()) << accepted.GetMessage();
    EXPECT_EQ(
        Texts(LogChannel::Warning),
        (std::vector<std::string>{
            "Material data has unused anisotropic parameters. Did you mean to select a different material type?",
            "Material data has unused ARAP stiffness values. Did you mean to select a different material type?"}));
}

// The text contains the offending ratio, so it fits only rows with a Poisson ratio of -0.3; the
// row with -2 replaces that number.
const char* const kAuxeticWarning =
    "StVenantKirchhoff material with negative Poisson ratio (-0.3) and MaterialPsdStrategy::Fast: the Fast PSD "
    "projection does not guarantee a positive semi-definite Hessian in the auxetic regime. Consider using "
    "MaterialPsdStrategy::Projection or MaterialPsdStrategy::AbsEigenProjection instead.";

// Covers the record overload, whose messages differ from the per-element ones. The rows with two
// faults fix the order: the type comes first, then density, then the PSD strategy, then Young's
// modulus. Boundary rows separate strict from inclusive limits: density -0 is rejected because
// -0.0f equals zero, while mass damping -0 passes because zero is allowed. The literal 1e-45f
// rounds to the smallest positive float, so density has no minimum beyond being above zero.
TEST_F(MaterialTest, RecordRulesGiveTheirMessages) {
    using T = SoftMaterialType;
    using P = MaterialPsdStrategy;
    const char* density = "Invalid material params: Density must be positive and finite.";
    const char* massDamping = "Invalid material params: massDampingCoefficient must be finite and non-negative.";
    const char* stiffnessDamping =
        "Invalid material params: stiffnessDampingCoefficient must be finite and non-negative.";
    const char* type = "Unsupported soft material type.";
    const char* psd = "PSD strategy not supported for this material type.";
    const char* youngs = "Invalid material params: Young's modulus must be positive.";
    const char* poisson = "Invalid material params: Poisson ratio must be in (-1, 0.5).";
    const char* arap = "Invalid material params: ARAP stiffness must be finite and greater than zero.";
    struct Case {
        const char* name;
        std::function<void(SoftMaterialParams&)> edit;
        const char* expected;
        // The default lets rows that expect no warning omit the list, but they are still checked:
        // a row without one fails if anything is logged on the Warning channel.
        std::vector<std::string> warnings = {};
    } cases[] = {
        {"defaults", [](auto&) {}, ""},
        {"density NaN", [](auto& m) { m.density = kNaN; }, density},
        {"density 0", [](auto& m) { m.density = 0.0f; }, density},
        {"density -0", [](auto& m) { m.density = -0.0f; }, density},
        {"density infinite", [](auto& m) { m.density = kInf; }, density},
        {"density subnormal", [](auto& m) { m.density = 1e-45f; }, ""},
        {"mass damping -0", [](auto& m) { m.massDampingCoefficient = -0.0f; }, ""},
        {"mass damping -1e-30", [](auto& m) { m.massDampingCoefficient = -1e-30f; }, massDamping},
        {"stiffness damping infinite", [](auto& m) { m.stiffnessDampingCoefficient = kInf; }, stiffnessDamping},
        {"NaN density and a bad strategy",
         [](auto& m) {
             m.density = kNaN;
             m.neoHookean.psdStrategy = P(9);
         },
         density},
        {"type 6", [](auto& m) { m.type = T(6); }, type},
        {"type -1 and NaN density",
         [](auto& m) {
             // The type is judged before the density, so the NaN must not be reported.
             m.type = T(-1);
             m.density = kNaN;
         },
         type},
        {"NeoHookean strategy -1", [](auto& m) { m.neoHookean.psdStrategy = P(-1); }, psd},
        {"NeoHookean PerTermProjection", [](auto& m) { m.neoHookean.psdStrategy = P::PerTermProjection; }, psd},
        {"NeoHookean strategy before modulus",
         [](auto& m) {
             // Rows that leave type alone exercise the neoHookean block, since that is the default
             // type. Here the strategy message must win over the zero modulus.
             m.neoHookean.psdStrategy = P::PerTermProjection;
             m.neoHookean.youngsModulus = 0.0f;
         },
         psd},
        {"NeoHookean modulus infinite", [](auto& m) { m.neoHookean.youngsModulus = kInf; }, youngs},
        {"NeoHookean Poisson 0.5", [](auto& m) { m.neoHookean.poissonRatio = 0.5f; }, poisson},
        {"NeoHookean Poisson -1", [](auto& m) { m.neoHookean.poissonRatio = -1.0f; }, poisson},
        {"NeoHookean Poisson NaN", [](auto& m) { m.neoHookean.poissonRatio = kNaN; }, poisson},
        {"other blocks are not read",
         [](auto& m) {
             // Each type has its own parameter block and only the selected one is read. Bad values
             // in the others cause no error and, unlike unused per-element arrays, no warning
             // either.
             m.stVenantKirchhoff.youngsModulus = -1.0f;
             m.arap.stiffness = kNaN;
         },
         ""},
        {"SVK -0.3 Fast",
         [](auto& m) {
             // A negative ratio together with Fast is accepted with a warning. The warning needs
             // both conditions: the Projection row below keeps -0.3 without Fast and must stay
             // silent.
             m.type = T::StVenantKirchhoff;
             m.stVenantKirchhoff.poissonRatio = -0.3f;
             m.stVenantKirchhoff.psdStrategy = P::Fast;
         },
         "",
         {kAuxeticWarning}},
        {"SVK -2 Fast",
         [](auto& m) {
             // -2 is outside (-1, 0.5), and the row expects the warning as well as the error. The
             // warning is therefore not held back by the range check, and moving it behind that
             // check would break this row. The expected text swaps the four characters "-0.3" for
             // "-2".
             m.type = T::StVenantKirchhoff;
             m.stVenantKirchhoff.poissonRatio = -2.0f;
             m.stVenantKirchhoff.psdStrategy = P::Fast;
         },
         poisson,
         {std::string(kAuxeticWarning).replace(std::string(kAuxeticWarning).find("-0.3"), 4, "-2")}},
        {"SVK -0.3 Projection",
         [](auto& m) {
             m.type = T::StVenantKirchhoff;
             m.stVenantKirchhoff.poissonRatio = -0.3f;
         },
         ""},
        {"SVK AbsEigenProjection",
         [](auto& m) {
             m.type = T::StVenantKirchhoff;
             m.stVenantKirchhoff.psdStrategy = P::AbsEigenProjection;
         },
         ""},
        {"SVK strategy 5",
         [](auto& m) {
             m.type = T::StVenantKirchhoff;
             m.stVenantKirchhoff.psdStrategy = P::PerTermProjection;
         },
         psd},
        {"LinearElastic modulus -1",
         [](auto& m) {
             m.type = T::LinearElastic;
             m.linearElastic.youngsModulus = -1.0f;
         },
         youngs},
        {"LinearElastic Poisson 0.6",
         [](auto& m) {
             m.type = T::LinearElastic;
             m.linearElastic.poissonRatio = 0.6f;
         },
         poisson},
        {"active NH passive Fast",
         [](auto& m) {
             // The passive and active parts carry separate strategies with separate rules: Fast is
             // accepted for the passive part but rejected for the active part in the next row.
             m.type = T::ActiveNeoHookean;
             m.activeNeoHookean.passiveIsotropic.psdStrategy = P::Fast;
         },
         ""},
        {"active NH active Fast",
         [](auto& m) {
             m.type = T::ActiveNeoHookean;
             m.activeNeoHookean.activeAnisotropic.psdStrategy = P::Fast;
         },
         psd},
        {"active NH passive PerTermProjection",
         [](auto& m) {
             m.type = T::ActiveNeoHookean;
             m.activeNeoHookean.passiveIsotropic.psdStrategy = P::PerTermProjection;
         },
         psd},
        {"active NH passive Poisson",
         [](auto& m) {
             m.type = T::ActiveNeoHookean;
             m.activeNeoHookean.passiveIsotropic.poissonRatio = 0.7f;
         },
         poisson},
        {"active NH alpha",
         [](auto& m) {
             // Just below zero, to show that no tolerance is applied; exactly 0 and -0 pass in a
             // later row.
             m.type = T::ActiveNeoHookean;
             m.activeNeoHookean.activeAnisotropic.alpha = -1e-30f;
         },
         "Invalid material params: Aniso alpha must be finite and not negative."},
        {"active NH length",
         [](auto& m) {
             m.type = T::ActiveNeoHookean;
             m.activeNeoHookean.activeAnisotropic.length = kNaN;
         },
         "Invalid material params: Aniso length must be finite and not negative."},
        {"active NH zero alpha and length",
         [](auto& m) {
             m.type = T::ActiveNeoHookean;
             m.activeNeoHookean.activeAnisotropic.alpha = 0.0f;
             m.activeNeoHookean.activeAnisotropic.length = -0.0f;
         },
         ""},
        {"shape-targeting PerTermProjection",
         [](auto& m) {
             m.type = T::ActiveShapeTargetingArap;
             m.activeShapeTargetingArap.psdStrategy = P::PerTermProjection;
         },
         ""},
        {"shape-targeting Fast",
         [](auto& m) {
             m.type = T::ActiveShapeTargetingArap;
             m.activeShapeTargetingArap.psdStrategy = P::Fast;
         },
         psd},
        {"shape-targeting stiffness",
         [](auto& m) {
             m.type = T::ActiveShapeTargetingArap;
             m.activeShapeTargetingArap.stiffness = kInf;
         },
         arap},
        {"shape tensor infinite",
         [](auto& m) {
             m.type = T::ActiveShapeTargetingArap;
             // Negative infinity must fail too, so a check against an upper limit alone would not
             // do.
             m.activeShapeTargetingArap.shapeTargetTensor[5] = -kInf;
         },
         "Invalid material params: Shape target tensor must be finite."},
        {"ARAP stiffness 0",
         [](auto& m) {
             m.type = T::Arap;
             m.arap.stiffness = 0.0f;
         },
         arap},
        {"ARAP Fast",
         [](auto& m) {
             m.type = T::Arap;
             m.arap.psdStrategy = P::Fast;
         },
         psd},
        {"ARAP PerTermProjection",
         [](auto& m) {
             // PerTermProjection is valid for the shape-targeting type but not for plain ARAP, so
             // the two cannot share one strategy check.
             m.type = T::Arap;
             m.arap.psdStrategy = P::PerTermProjection;
         },
         psd},
        {"ARAP AbsEigenProjection",
         [](auto& m) {
             m.type = T::Arap;
             m.arap.psdStrategy = P::AbsEigenProjection;
         },
         ""},
    };
    // The captured log grows over the whole loop, so each row compares only the entries added
    // since the previous one. For example, "SVK -0.3 Fast" raises the count from 0 to 1 and
    // compares entry 0, then "SVK -2 Fast" raises it to 2 and compares entry 1. Later rows see an
    // empty tail.
    size_t warningsSoFar = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftMaterialParams material;
        c.edit(material);
        Error error;
        ValidateSoftMaterialParams(material, error);
        EXPECT_STREQ(error.GetMessage(), c.expected);
        const std::vector<std::string> warnings = Texts(LogChannel::Warning);
        EXPECT_EQ(std::vector<std::string>(warnings.begin() + warningsSoFar, warnings.end()), c.warnings);
        warningsSoFar = warnings.size();
    }
}

// The record has a reason to warn (-0.3 with Fast) and a reason to fail (zero modulus), and
// neither may show once the Error holds a failure.
TEST_F(MaterialTest, RecordWithAnEarlierFailureRunsNoTypeCheck) {
    SoftMaterialParams material;
    material.type = SoftMaterialType::StVenantKirchhoff;
    material.stVenantKirchhoff.poissonRatio = -0.3f;
    material.stVenantKirchhoff.psdStrategy = MaterialPsdStrategy::Fast;
    material.stVenantKirchhoff.youngsModulus = 0.0f;
    Error error;
    TARVO_SET_ERROR(error, "earlier");
    ValidateSoftMaterialParams(material, error);
    EXPECT_STREQ(error.GetMessage(), "earlier");
    EXPECT_TRUE(Messages().empty());

    // With the Warning channel off the record is still judged, silently.
    log_impl::EnableLogChannel(LogChannel::Warning, false);
    // With the modulus repaired, the only thing left to report is the auxetic warning. The record
    // must be accepted, and the empty log then shows that the disabled channel suppressed that
    // warning.
    material.stVenantKirchhoff.youngsModulus = 1e5f;
    Error accepted;
    ValidateSoftMaterialParams(material, accepted);
    EXPECT_TRUE(accepted.IsOK()) << accepted.GetMessage();
    EXPECT_TRUE(Messages().empty());
}

} // namespace
} // namespace tarvo::testing
