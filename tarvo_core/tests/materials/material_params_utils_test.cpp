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
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kElements = 2;

// Valid data of each type for kElements elements.
PerElementSoftMaterialData ValidMaterial(SoftMaterialType type) {
    PerElementSoftMaterialData m;
    m.type = type;
    if (type != SoftMaterialType::Arap && type != SoftMaterialType::ActiveShapeTargetingArap) {
        m.youngsModulus = DynamicArray<float>({1e5f, 2e5f});
        m.poissonRatio = DynamicArray<float>({0.3f, -0.5f});
    }
    if (type == SoftMaterialType::ActiveNeoHookean) {
        m.anisoAlpha = DynamicArray<float>({0.0f, 10.0f});
        m.anisoLength = DynamicArray<float>({1.0f, 0.0f});
        m.anisoTheta = DynamicArray<float>({-3.0f, 1.0f});
        m.anisoPhi = DynamicArray<float>({0.0f, 7.0f});
    }
    if (type == SoftMaterialType::Arap || type == SoftMaterialType::ActiveShapeTargetingArap) {
        m.arapStiffness = DynamicArray<float>({1e3f, 1e-30f});
    }
    if (type == SoftMaterialType::ActiveShapeTargetingArap) {
        m.shapeTargetTensor = DynamicArray<float>({1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1});
    }
    return m;
}

PerElementSoftMaterialDataView ViewOf(const PerElementSoftMaterialData& m) {
    return {m.type,        m.psdStrategy, m.youngsModulus, m.poissonRatio,  m.anisoAlpha,
            m.anisoLength, m.anisoTheta,  m.anisoPhi,      m.arapStiffness, m.shapeTargetTensor};
}

using MaterialTest = LogCaptureTest;

TEST_F(MaterialTest, EachRuleGivesItsMessage) {
    using T = SoftMaterialType;
    using P = MaterialPsdStrategy;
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
             m.youngsModulus[0] = -1.0f;
             m.poissonRatio[0] = 2.0f;
         },
         "Invalid material: youngs modulus array size must match the number of elements. Each value must be finite and "
         "greater than zero."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PerElementSoftMaterialData material = ValidMaterial(c.type);
        c.edit(material);
        Error error;
        ValidateSoftMaterialParams(ViewOf(material), kElements, error);
        EXPECT_STREQ(error.GetMessage(), c.expected);
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(MaterialTest, UnusedArraysOnlyWarnInOrder) {
    PerElementSoftMaterialData material = ValidMaterial(SoftMaterialType::NeoHookean);
    material.arapStiffness = DynamicArray<float>({1.0f});
    material.anisoTheta = DynamicArray<float>({1.0f});
    material.shapeTargetTensor = DynamicArray<float>({1.0f});
    PerElementSoftMaterialData arap = ValidMaterial(SoftMaterialType::Arap);
    arap.youngsModulus = DynamicArray<float>({1.0f}); // wrong size: unused, so only a warning
    arap.poissonRatio = DynamicArray<float>({9.0f});

    Error error;
    ValidateSoftMaterialParams(ViewOf(material), kElements, error);
    ValidateSoftMaterialParams(ViewOf(arap), kElements, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    std::vector<std::string> texts;
    for (const LoggedMessage& m : Messages()) {
        EXPECT_EQ(m.channel, LogChannel::Warning);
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

} // namespace
} // namespace tarvo::testing
