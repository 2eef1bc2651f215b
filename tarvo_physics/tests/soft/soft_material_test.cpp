/*
 * Checks how soft-body material parameters are stored on one registry entity and read back,
 * through the actor-level setter, the per-element data setter and the single-element setter.
 * Helper functions build input records and the values expected from the getters; the fixture
 * supplies a new component for each test. A test normally sets the actor record first, because the
 * element setters are checked against its type and PSD strategy, and then compares the component
 * or a getter's result. The later tests cover the reference stiffness matrices, which exist only
 * when the stiffness damping coefficient is nonzero, and compare them with a directly evaluated
 * constitutive response or a closed formula.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "ecs/tarvo_ecs_registry.h"
#include "scene/tarvo_ecs_init.h"
#include "soft/tarvo_soft.h"

namespace tarvo::testing {
namespace {

using materials::PerElementActiveNeoHookeanParams;
using materials::PerElementActiveShapeTargetingArapParams;
using materials::PerElementArapParams;
using materials::PerElementLameParams;
using Strategy = MaterialPsdStrategy;
using Type = SoftMaterialType;
using Matrix6 = NdArray<float, 6, 6>;

// The path has no file extension because the error reports it that way, and EXPECT_STREQ needs an
// exact match.
constexpr const char* kSoftFile = "tarvo_physics/src/soft/tarvo_soft";
// With 10 elements the valid indices are 0 to 9, so both -1 and 10 give this message.
constexpr const char* kIndexMessage =
    "Element index should be greater than or equal to zero and smaller than the number of elements.";
// Reported by the setter that takes data for the whole element set. The next message is the
// counterpart from the setter that takes a record for one element.
constexpr const char* kDataPsdMessage =
    "Per-element PSD strategy must match SoftActorParams::material PSD strategy when both are explicit.";
constexpr const char* kElementPsdMessage =
    "Element material PSD strategy must match the existing actor material PSD strategy.";

// A record of each type with MaterialDefault wherever it has a strategy, and values away from the
// defaults.
SoftMaterialParams RecordOf(Type type) {
    // The blocks of the types not selected are filled too, so a setter or getter that picks the
    // wrong block returns a visibly different value.
    SoftMaterialParams p;
    p.type = type;
    p.neoHookean = {2e5f, 0.3f, Strategy::MaterialDefault};
    p.stVenantKirchhoff = {3e5f, 0.25f, Strategy::MaterialDefault};
    p.linearElastic = {4e5f, 0.35f};
    p.activeNeoHookean.passiveIsotropic = {5e4f, 0.4f, Strategy::MaterialDefault};
    // The direction has unit length, since 0.36 + 0.64 = 1.
    p.activeNeoHookean.activeAnisotropic = {800.0f, 0.9f, {0.0f, 0.6f, 0.8f}, Strategy::MaterialDefault};
    p.activeShapeTargetingArap = {1500.0f, {0.1f, 0.02f, 0.0f, -0.05f, 0.0f, 0.2f}, Strategy::MaterialDefault};
    p.arap = {2500.0f, Strategy::MaterialDefault};
    p.density = 900.0f;
    p.massDampingCoefficient = 0.5f;
    // Nonzero on purpose: with a coefficient of 0 no reference stiffness is built, and several
    // tests read matrices[0] after setting this record.
    p.stiffnessDampingCoefficient = 0.01f;
    p.stiffnessDampingIncludeGeometricTerm = true;
    return p;
}

// The same record with its block edited as an element would be.
SoftMaterialParams EditedRecordOf(Type type) {
    // Only block values change. Type and strategies stay those of RecordOf, otherwise the element
    // setter would refuse the record as incompatible with the actor.
    SoftMaterialParams p = RecordOf(type);
    p.neoHookean.youngsModulus = 7e5f;
    p.stVenantKirchhoff.poissonRatio = 0.1f;
    p.linearElastic.youngsModulus = 9e4f;
    p.activeNeoHookean.passiveIsotropic.youngsModulus = 6e4f;
    p.activeNeoHookean.activeAnisotropic.length = 0.5f;
    // Not a unit vector. ExpectSameBlock compares the anisotropic block exactly, so (2, 0, 0) has
    // to come back with its length of 2 and not normalized.
    p.activeNeoHookean.activeAnisotropic.anisoDir = {2.0f, 0.0f, 0.0f};
    p.activeShapeTargetingArap.shapeTargetTensor[5] = -0.3f;
    p.arap.stiffness = 4000.0f;
    return p;
}

// The tolerance scales with the expected value: 1e-6 at E = 2e5 allows 0.2. An expected value of
// zero would leave no tolerance.
void ExpectNearRelative(float actual, float expected, double relative, const char* what) {
    EXPECT_NEAR(actual, expected, relative * std::abs(expected)) << what;
}

// The block of one type read back from the element getter, against a block with E and nu
// converted twice.
void ExpectSameBlock(const SoftMaterialParams& actual, const SoftMaterialParams& expected) {
    // A failed ASSERT returns from this helper only, and the calling test goes on. Density and
    // damping are not compared here; tests that need them compare whole records through
    // ReadBackOf.
    ASSERT_EQ(actual.type, expected.type);
    switch (expected.type) {
    case Type::NeoHookean:
        // E and nu are stored as lambda and mu and converted back on reading, which costs some
        // rounding; the strategy is stored directly and must match exactly.
        ExpectNearRelative(actual.neoHookean.youngsModulus, expected.neoHookean.youngsModulus, 1e-6, "E");
        ExpectNearRelative(actual.neoHookean.poissonRatio, expected.neoHookean.poissonRatio, 1e-6, "nu");
        EXPECT_EQ(actual.neoHookean.psdStrategy, expected.neoHookean.psdStrategy);
        break;
    case Type::StVenantKirchhoff:
        ExpectNearRelative(actual.stVenantKirchhoff.youngsModulus, expected.stVenantKirchhoff.youngsModulus, 1e-6, "E");
        ExpectNearRelative(actual.stVenantKirchhoff.poissonRatio, expected.stVenantKirchhoff.poissonRatio, 1e-6, "nu");
        EXPECT_EQ(actual.stVenantKirchhoff.psdStrategy, expected.stVenantKirchhoff.psdStrategy);
        break;
    case Type::LinearElastic:
        // This block carries no strategy of its own, so only the two moduli can be compared.
        ExpectNearRelative(actual.linearElastic.youngsModulus, expected.linearElastic.youngsModulus, 1e-6, "E");
        ExpectNearRelative(actual.linearElastic.poissonRatio, expected.linearElastic.poissonRatio, 1e-6, "nu");
        break;
    case Type::ActiveNeoHookean: {
        const SmithNeoHookeanMaterialParams& a = actual.activeNeoHookean.passiveIsotropic;
        const SmithNeoHookeanMaterialParams& b = expected.activeNeoHookean.passiveIsotropic;
        ExpectNearRelative(a.youngsModulus, b.youngsModulus, 1e-6, "E");
        ExpectNearRelative(a.poissonRatio, b.poissonRatio, 1e-6, "nu");
        EXPECT_EQ(a.psdStrategy, b.psdStrategy);
        // The anisotropic part goes through no modulus conversion, so it is compared exactly,
        // unlike the passive part above.
        EXPECT_EQ(actual.activeNeoHookean.activeAnisotropic, expected.activeNeoHookean.activeAnisotropic);
        break;
    }
    case Type::ActiveShapeTargetingArap:
        EXPECT_EQ(actual.activeShapeTargetingArap, expected.activeShapeTargetingArap);
        break;
    case Type::Arap:
        EXPECT_EQ(actual.arap, expected.arap);
        break;
    }
}

// What the element getter returns for a record: its block with the strategies resolved.
SoftMaterialParams Resolved(SoftMaterialParams p) {
    const auto resolve = [](Strategy& s) {
        // An explicit strategy passes through unchanged; only MaterialDefault becomes Projection.
        if (s == Strategy::MaterialDefault) {
            s = Strategy::Projection;
        }
    };
    resolve(p.neoHookean.psdStrategy);
    resolve(p.stVenantKirchhoff.psdStrategy);
    resolve(p.activeNeoHookean.passiveIsotropic.psdStrategy);
    resolve(p.activeNeoHookean.activeAnisotropic.psdStrategy);
    resolve(p.activeShapeTargetingArap.psdStrategy);
    resolve(p.arap.psdStrategy);
    return p;
}

// What GetMaterialParams writes into a default record for an actor set from record: the type,
// its block and the density and damping fields.
SoftMaterialParams ReadBackOf(const SoftMaterialParams& record) {
    // The fixture's Record() reads into a default record, so blocks that the getter does not write
    // still hold these defaults.
    const SoftMaterialParams defaults;
    SoftMaterialParams p = record;
    // Takes a pointer to member, so one lambda serves blocks of different types. It resets the
    // block of a type that is not selected: for an Arap record the five other blocks go back to
    // defaults and arap stays.
    const auto keepIfSelected = [&](Type type, auto block) {
        if (record.type != type) {
            p.*block = defaults.*block;
        }
    };
    keepIfSelected(Type::NeoHookean, &SoftMaterialParams::neoHookean);
    keepIfSelected(Type::StVenantKirchhoff, &SoftMaterialParams::stVenantKirchhoff);
    keepIfSelected(Type::LinearElastic, &SoftMaterialParams::linearElastic);
    keepIfSelected(Type::ActiveNeoHookean, &SoftMaterialParams::activeNeoHookean);
    keepIfSelected(Type::ActiveShapeTargetingArap, &SoftMaterialParams::activeShapeTargetingArap);
    keepIfSelected(Type::Arap, &SoftMaterialParams::arap);
    return p;
}

// Per-element data of one type for count elements, every array it uses filled (element i
// slightly different from the others).
PerElementSoftMaterialData DataOf(Type type, int count, Strategy strategy = Strategy::MaterialDefault) {
    PerElementSoftMaterialData d;
    d.type = type;
    // One strategy covers the whole data set; there is none per element.
    d.psdStrategy = strategy;
    for (int i = 0; i < count; ++i) {
        // Element 0 has the base values and element 9 the factor 1.09, so its modulus is 109000.
        // An index mix-up between elements therefore shows in the results.
        const float f = 1.0f + 0.01f * float(i);
        if (type != Type::Arap && type != Type::ActiveShapeTargetingArap) {
            d.youngsModulus.push_back(1e5f * f);
            d.poissonRatio.push_back(0.3f);
        }
        if (type == Type::ActiveNeoHookean) {
            d.anisoAlpha.push_back(500.0f * f);
            d.anisoLength.push_back(0.9f);
            // Both angles are zero, which AnisotropyDirection turns into the x axis (1, 0, 0).
            d.anisoTheta.push_back(0.0f);
            d.anisoPhi.push_back(0.0f);
        }
        if (type == Type::Arap || type == Type::ActiveShapeTargetingArap) {
            d.arapStiffness.push_back(1000.0f * f);
        }
        if (type == Type::ActiveShapeTargetingArap) {
            // The tensors lie flat, six floats per element in element order, so 5 elements give 30
            // entries. Component 0 is zero for each element.
            for (int c = 0; c < 6; ++c) {
                d.shapeTargetTensor.push_back(0.01f * float(c) * f);
            }
        }
    }
    return d;
}

// A registry set up as a scene's, with one entity that carries the material component alone.
class SoftMaterialTest : public LogCaptureTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, and the component types are registered and finalized
        // before the entity receives its component.
        LogCaptureTest::SetUp();
        ecs::InitializeComponentRegistryOnce(_registry);
        ecs::InitializeOnce(_registry);
        ecs::FinalizeComponentRegistration(_registry);
        _entity = _registry.create();
        _registry.emplace<CSoftMaterialParams>(_entity);
    }

    // Returns a reference to the live component. A test that wants to prove nothing changed must
    // copy it into a value first, otherwise it would compare the component with itself.
    CSoftMaterialParams& Component() { return _registry.get<CSoftMaterialParams>(_entity); }

    // Reads into a new default record on each call, so values from an earlier read cannot hide a
    // field that the getter leaves out.
    SoftMaterialParams Field(int element) {
        SoftMaterialParams p;
        soft::GetMaterialParamsField(Component(), element, p);
        return p;
    }

    SoftMaterialParams Record() {
        SoftMaterialParams p;
        soft::GetMaterialParams(Component(), p);
        return p;
    }

private:
    entt::basic_registry<entt::entity> _registry;
    // Null until SetUp has run, so Component() must not be called earlier.
    entt::entity _entity = entt::null;
};

TEST_F(SoftMaterialTest, NewComponentHoldsTheNeoHookeanDefaults) {
    const CSoftMaterialParams& c = Component();
    EXPECT_EQ(c.GetMaterialType(), Type::NeoHookean);
    EXPECT_EQ(std::get<SmithNeoHookeanMaterialParams>(c.material), SmithNeoHookeanMaterialParams());
    // Alternative 0 is the state before a setter has run. The material already holds a block, but
    // the per-element set is not built yet.
    EXPECT_EQ(c.perElement.index(), 0u);
    EXPECT_TRUE(c.referenceStiffness.matrices.empty());
    EXPECT_FALSE(c.referenceStiffness.isotropic);
    EXPECT_EQ(c.density, 0.0f);
    EXPECT_EQ(c.stiffnessDampingCoefficient, 0.0f);
    EXPECT_FALSE(c.stiffnessDampingIncludeGeometricTerm);
}

// Every element reads the actor-level block back, strategies resolved; the record itself comes
// back as it was set.
TEST_F(SoftMaterialTest, SetRecordReadsBackPerElement) {
    // Indexed by the numeric value of the type, not by the loop order below. Types that share a
    // storage layout share a number, as NeoHookean and LinearElastic do with PerElementLameParams.
    const size_t expectedAlternative[] = {1, 1, 1, 4, 3, 2};
    for (const Type type : {Type::NeoHookean, Type::StVenantKirchhoff, Type::LinearElastic, Type::ActiveNeoHookean,
                            Type::ActiveShapeTargetingArap, Type::Arap}) {
        SCOPED_TRACE(int(type));
        const SoftMaterialParams record = RecordOf(type);
        // The same component is reused through the loop, so each pass also checks that a record of
        // another type replaces the former set completely.
        soft::SetMaterialParams(record, Component());
        EXPECT_EQ(Component().GetMaterialType(), type);
        EXPECT_EQ(Component().perElement.index(), expectedAlternative[int(type)]);
        // The uniform set has a single entry, yet element 7 must read it just as element 0 does.
        for (const int element : {0, 7}) {
            ExpectSameBlock(Field(element), Resolved(record));
        }
        // Density and damping are compared here, and the strategies must come back as
        // MaterialDefault, not resolved as in the element read.
        EXPECT_EQ(Record(), ReadBackOf(record));
    }
    // A LinearElastic record projects nothing.
    soft::SetMaterialParams(RecordOf(Type::LinearElastic), Component());
    EXPECT_EQ(std::get<PerElementLameParams>(Component().perElement).psdStrategy, Strategy::None);
}

TEST_F(SoftMaterialTest, LameConversionsInSinglePrecision) {
    SoftMaterialParams record;
    record.neoHookean = {1e5f, 0.45f, Strategy::Fast};
    soft::SetMaterialParams(record, Component());
    const PerElementLameParams& lame = std::get<PerElementLameParams>(Component().perElement);
    const float E = 1e5f;
    const float nu = 0.45f;
    ASSERT_EQ(lame.lambda.size(), 1u);
    // About 45000 / (1.45 * 0.1) = 310345, and mu below is about 1e5 / 2.9 = 34483. EXPECT_EQ
    // allows no tolerance, so the grouping of the operations matters: dividing by the two factors
    // in turn could round differently.
    EXPECT_EQ(lame.lambda[0], (E * nu) / ((nu + 1.0f) * (1.0f - (nu + nu))));
    EXPECT_EQ(lame.mu[0], E / ((nu + 1.0f) + (nu + 1.0f)));
    EXPECT_EQ(lame.psdStrategy, Strategy::Fast);
    const SoftMaterialParams back = Field(0);
    ExpectNearRelative(back.neoHookean.youngsModulus, 1e5f, 1e-6, "E");
    ExpectNearRelative(back.neoHookean.poissonRatio, 0.45f, 1e-6, "nu");

    EXPECT_EQ(soft::AnisotropyDirection(0.0f, 0.0f), (NdArray<float, 3>{1.0f, 0.0f, 0.0f}));
    // Turning the second angle by pi / 2 moves the direction from x to y. The float nearest pi / 2
    // is not exact and its cosine is about -4.4e-8, hence the 1e-7 tolerance on the other axes.
    const NdArray<float, 3> up = soft::AnisotropyDirection(0.0f, std::numbers::pi_v<float> / 2);
    EXPECT_NEAR(up[0], 0.0f, 1e-7);
    EXPECT_EQ(up[1], 1.0f);
    EXPECT_NEAR(up[2], 0.0f, 1e-7);
}

TEST_F(SoftMaterialTest, PerElementDataTakesOrRefusesStrategies) {
    // The linear model: None unless the data names another.
    soft::SetMaterialParams(RecordOf(Type::LinearElastic), Component());
    // Pairs of the strategy named by the data and the one expected in the stored set.
    for (const auto& [data, stored] : {std::pair{Strategy::MaterialDefault, Strategy::None},
                                      std::pair{Strategy::None, Strategy::None},
                                      std::pair{Strategy::Fast, Strategy::Fast}}) {
        // A new Error for each pass, because a setter handed an error that already holds a failure
        // refuses to work.
        Error error;
        const PerElementSoftMaterialData d = DataOf(Type::LinearElastic, 4, data);
        soft::SetMaterialParamsField(&d, 4, Component(), error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        EXPECT_EQ(std::get<PerElementLameParams>(Component().perElement).psdStrategy, stored);
    }

    // Explicit data under a MaterialDefault record is stored; data saying MaterialDefault takes
    // the record's, resolved; two explicit strategies must agree.
    soft::SetMaterialParams(RecordOf(Type::NeoHookean), Component());
    Error error;
    PerElementSoftMaterialData d = DataOf(Type::NeoHookean, 10, Strategy::Fast);
    soft::SetMaterialParamsField(&d, 10, Component(), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    // Refers into the component's variant, so it is read only before the next setter call, which
    // may replace what it points to.
    const PerElementLameParams& lame = std::get<PerElementLameParams>(Component().perElement);
    EXPECT_EQ(lame.psdStrategy, Strategy::Fast);
    ASSERT_EQ(lame.mu.size(), 10u);
    // Element 9 must hold the conversion of its own modulus, 109000, bit for bit.
    EXPECT_EQ(lame.mu[9], soft::LameFromYoungsModulus(d.youngsModulus[9], 0.3f).mu);

    // Now a one-element record saying MaterialDefault (Projection) disagrees with the stored Fast.
    const CSoftMaterialParams before = Component();
    soft::SetMaterialParamsField(RecordOf(Type::NeoHookean), 2, 10, Component(), error);
    EXPECT_STREQ(error.GetMessage(), kElementPsdMessage);
    EXPECT_STREQ(error.GetFile(), kSoftFile);
    EXPECT_EQ(Component(), before);

    SoftMaterialParams explicitRecord = RecordOf(Type::NeoHookean);
    explicitRecord.neoHookean.psdStrategy = Strategy::Projection;
    soft::SetMaterialParams(explicitRecord, Component());
    // Has to be a copy, since the refused call below still changes the reference stiffness of the
    // live component.
    const CSoftMaterialParams uniform = Component();
    Error mismatch;
    // The data still says Fast while the actor record now says Projection, both explicit, so the
    // call fails.
    soft::SetMaterialParamsField(&d, 10, Component(), mismatch);
    EXPECT_STREQ(mismatch.GetMessage(), kDataPsdMessage);
    // The set stays uniform; the reference stiffness is rebuilt from it for every element.
    EXPECT_EQ(Component().perElement, uniform.perElement);
    ASSERT_EQ(Component().referenceStiffness.matrices.size(), 10u);
    for (const Matrix6& m : Component().referenceStiffness.matrices) {
        EXPECT_EQ(m, uniform.referenceStiffness.matrices[0]);
    }
    d.psdStrategy = Strategy::MaterialDefault;
    Error agreeing;
    soft::SetMaterialParamsField(&d, 10, Component(), agreeing);
    EXPECT_TRUE(agreeing.IsOK());
    EXPECT_EQ(std::get<PerElementLameParams>(Component().perElement).psdStrategy, Strategy::Projection);

    // The active Neo-Hookean checks its passive strategy, then its active one.
    SoftMaterialParams active = RecordOf(Type::ActiveNeoHookean);
    // Only the active strategy is explicit; the passive one stays MaterialDefault and so accepts
    // whatever the data names.
    active.activeNeoHookean.activeAnisotropic.psdStrategy = Strategy::AbsEigenProjection;
    soft::SetMaterialParams(active, Component());
    // Projection passes the passive check, then disagrees with the active AbsEigenProjection and
    // fails. AbsEigenProjection passes both. The accepted case comes last because the checks after
    // the loop read the set it leaves behind.
    for (const auto& [data, fails] : {std::pair{Strategy::Projection, true}, std::pair{Strategy::AbsEigenProjection, false}}) {
        Error e;
        const PerElementSoftMaterialData a = DataOf(Type::ActiveNeoHookean, 3, data);
        soft::SetMaterialParamsField(&a, 3, Component(), e);
        EXPECT_EQ(e.IsOK(), !fails) << int(data);
        if (fails) {
            EXPECT_STREQ(e.GetMessage(), kDataPsdMessage);
        }
    }
    const PerElementActiveNeoHookeanParams& set = std::get<PerElementActiveNeoHookeanParams>(Component().perElement);
    EXPECT_EQ(set.passiveIsotropic.psdStrategy, Strategy::AbsEigenProjection);
    EXPECT_EQ(set.activePsdStrategy, Strategy::AbsEigenProjection);
    ASSERT_EQ(set.anisoDir.size(), 3u);
    // The data's zero angles have been converted, so the set holds a direction vector per element
    // and no angles.
    EXPECT_EQ(set.anisoDir[2], (NdArray<float, 3>{1.0f, 0.0f, 0.0f}));
}

// These refusals leave the component wholly unchanged, unlike the strategy mismatch above, after
// which the reference stiffness is rebuilt.
TEST_F(SoftMaterialTest, PerElementDataIsRefusedWholeOnBadInput) {
    soft::SetMaterialParams(RecordOf(Type::Arap), Component());
    const CSoftMaterialParams before = Component();
    const PerElementSoftMaterialData otherType = DataOf(Type::NeoHookean, 5);
    PerElementSoftMaterialData tooShort = DataOf(Type::Arap, 5);
    // Four stiffness values for five elements.
    tooShort.arapStiffness.resize(4);
    const PerElementSoftMaterialData good = DataOf(Type::Arap, 5);
    const struct {
        // A pointer, so that a missing data set can be a case of its own.
        const PerElementSoftMaterialData* data;
        bool failureOnEntry;
        const char* message;
    } cases[] = {
        {nullptr, false, "Material field must not be null."},
        {&otherType, false, "Per-element material type must match actor material type."},
        {&tooShort, false,
         "Invalid material: ARAP stiffness array must match the number of elements. Each value must also be finite "
         "and greater than zero."},
        {&good, true, "earlier failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Error error;
        // The data of this case is valid. It must still be ignored, and the earlier message must
        // survive, so that a chain of calls reports its first failure.
        if (c.failureOnEntry) {
            TARVO_SET_ERROR(error, "earlier failure");
        }
        soft::SetMaterialParamsField(c.data, 5, Component(), error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_EQ(Component(), before);
    }
}

// One element of ten edited: every array widens to ten entries, the nine others keep the actor
// values, the record keeps the actor's block; the record setter makes the set uniform again.
TEST_F(SoftMaterialTest, EditingOneElementWidensTheSet) {
    for (const Type type : {Type::NeoHookean, Type::StVenantKirchhoff, Type::LinearElastic, Type::ActiveNeoHookean,
                            Type::ActiveShapeTargetingArap, Type::Arap}) {
        SCOPED_TRACE(int(type));
        const SoftMaterialParams record = RecordOf(type);
        soft::SetMaterialParams(record, Component());
        Error error;
        // The element count is passed along with the index because the uniform set has one entry
        // and cannot tell how far to widen.
        soft::SetMaterialParamsField(EditedRecordOf(type), 3, 10, Component(), error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        for (int e = 0; e < 10; ++e) {
            SCOPED_TRACE(e);
            ExpectSameBlock(Field(e), Resolved(e == 3 ? EditedRecordOf(type) : record));
        }
        // Editing an element must not leak into the actor-level record.
        EXPECT_EQ(Record(), ReadBackOf(record));
        std::vector<size_t> sizes;
        std::visit(
            [&](const auto& set) {
                using Set = std::decay_t<decltype(set)>;
                if constexpr (std::is_same_v<Set, PerElementLameParams>) {
                    sizes = {set.lambda.size(), set.mu.size()};
                } else if constexpr (std::is_same_v<Set, PerElementArapParams>) {
                    sizes = {set.stiffness.size()};
                } else if constexpr (std::is_same_v<Set, PerElementActiveShapeTargetingArapParams>) {
                    // Six floats per element, so 60 entries count as 10.
                    sizes = {set.stiffness.size(), set.shapeTargetTensor.size() / 6};
                } else if constexpr (std::is_same_v<Set, PerElementActiveNeoHookeanParams>) {
                    sizes = {set.passiveIsotropic.lambda.size(), set.passiveIsotropic.mu.size(), set.alpha.size(),
                             set.length.size(), set.anisoDir.size()};
                }
            },
            Component().perElement);
        // A set type without a branch above leaves the list empty, and the loop below would then
        // pass without checking anything.
        ASSERT_FALSE(sizes.empty());
        for (const size_t n : sizes) {
            EXPECT_EQ(n, 10u);
        }
        soft::SetMaterialParams(record, Component());
        ExpectSameBlock(Field(3), Resolved(record));
    }
}

TEST_F(SoftMaterialTest, ElementSetterRefusals) {
    soft::SetMaterialParams(RecordOf(Type::ActiveShapeTargetingArap), Component());
    const CSoftMaterialParams before = Component();
    SoftMaterialParams otherType = RecordOf(Type::Arap);
    SoftMaterialParams badDamping = EditedRecordOf(Type::ActiveShapeTargetingArap);
    badDamping.density = 0.0f; // ignored
    // The density above is zero as well, so the expected message, which names this field, also
    // shows that density is skipped in validation.
    badDamping.massDampingCoefficient = -1.0f;
    SoftMaterialParams badTensor = EditedRecordOf(Type::ActiveShapeTargetingArap);
    badTensor.activeShapeTargetingArap.shapeTargetTensor[1] = INFINITY;
    SoftMaterialParams otherStrategy = EditedRecordOf(Type::ActiveShapeTargetingArap);
    // The actor's MaterialDefault resolves to Projection, which this explicit strategy
    // contradicts.
    otherStrategy.activeShapeTargetingArap.psdStrategy = Strategy::PerTermProjection;
    const SoftMaterialParams good = EditedRecordOf(Type::ActiveShapeTargetingArap);
    const struct {
        const SoftMaterialParams* record;
        int element;
        const char* message;
    } cases[] = {
        {&good, -1, kIndexMessage},
        {&good, 10, kIndexMessage},
        {&otherType, 10, kIndexMessage}, // the first failure is kept
        {&otherType, 2, "Element material type must match the existing actor material type."},
        {&otherStrategy, 2, kElementPsdMessage},
        {&badDamping, 2, "Invalid material params: massDampingCoefficient must be finite and non-negative."},
        {&badTensor, 2, "Invalid material params: Shape target tensor must be finite."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.message << " element " << c.element);
        Error error;
        soft::SetMaterialParamsField(*c.record, c.element, 10, Component(), error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_EQ(Component(), before);
    }
    // The compatibility query gives its answer on type and strategy without needing an Error. The
    // good record says MaterialDefault, the same as the actor, and is accepted.
    EXPECT_FALSE(soft::IsMaterialParamsFieldCompatible(Component(), otherType));
    EXPECT_FALSE(soft::IsMaterialParamsFieldCompatible(Component(), otherStrategy));
    EXPECT_TRUE(soft::IsMaterialParamsFieldCompatible(Component(), good));

    // A zero density is accepted: the element's own density is not used.
    SoftMaterialParams noDensity = good;
    noDensity.density = 0.0f;
    Error error;
    // Element 9 is the last valid index of 10. The actor's density of 900 must stay, although the
    // element record says 0.
    soft::SetMaterialParamsField(noDensity, 9, 10, Component(), error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(Component().density, before.density);
    EXPECT_EQ(Field(9).activeShapeTargetingArap.shapeTargetTensor, good.activeShapeTargetingArap.shapeTargetTensor);
}

// A record of an unknown type never reaches the setters past validation; handed over anyway it
// is an assertion and changes nothing.
TEST_F(SoftMaterialTest, UnknownTypeIsAnAssertion) {
    soft::SetMaterialParams(RecordOf(Type::Arap), Component());
    const CSoftMaterialParams before = Component();
    // Must come before the setter call, so that the assertion is recorded. The reference stays
    // bound to the list that the later checks read.
    std::vector<RecordedAssertion>& reports = RecordAssertions();
    SoftMaterialParams unknown = RecordOf(Type::Arap);
    // One past the last slot of the six-entry table that SetRecordReadsBackPerElement indexes by
    // type.
    unknown.type = static_cast<Type>(6);
    soft::SetMaterialParams(unknown, Component());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "false");
    EXPECT_EQ(reports[0].message, "Unexpected soft material type.");
    EXPECT_EQ(Component(), before);
    EXPECT_FALSE(soft::IsMaterialParamsFieldCompatible(Component(), unknown));
}

// The one-lane shape-targeting response at F = I without projection.
void RestResponse(const PerElementActiveShapeTargetingArapParams& set, BatchTypes<1>::Real3x3& P,
                  materials::BatchStiffness<1>& D) {
    BatchTypes<1>::Real3x3 F{};
    // Entries 0, 4 and 8 are the diagonal; the others are zero from the braces above.
    F[0] = F[4] = F[8] = BatchTypes<1>::Real::Splat(1.0f);
    materials::MakeBatchedConstitutiveResponse<ActiveShapeTargetingArapMaterialParams, 1>(set)(NdArray<int, 1>{0}, F,
                                                                                               nullptr, &P, &D, false);
}

// C[a][b] = dP_ij/dF_kl - (P_lj where i = k) at F = I, straight from the one-lane response.
Matrix6 ExpectedReferenceStiffness(const PerElementActiveShapeTargetingArapParams& set) {
    BatchTypes<1>::Real3x3 P;
    materials::BatchStiffness<1> D;
    RestResponse(set, P, D);
    // Voigt order: xx, yy, zz, yz, xz, xy.
    const int voigt[6][2] = {{0, 0}, {1, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};
    Matrix6 C;
    for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
            const auto [i, j] = voigt[a];
            const auto [k, l] = voigt[b];
            C(a, b) = D[3 * i + j][3 * k + l][0] - (i == k ? P[3 * l + j][0] : 0.0f);
        }
    }
    return C;
}

TEST_F(SoftMaterialTest, ReferenceStiffnessFollowsTheDampingCoefficient) {
    // Coefficient 0: never a matrix.
    SoftMaterialParams undamped = RecordOf(Type::NeoHookean);
    undamped.stiffnessDampingCoefficient = 0.0f;
    soft::SetMaterialParams(undamped, Component());
    const PerElementSoftMaterialData hundred = DataOf(Type::NeoHookean, 100);
    Error error;
    soft::SetMaterialParamsField(&hundred, 100, Component(), error);
    // Both calls share one Error. A failure in the first is kept through the second, so the single
    // check below covers both.
    soft::SetMaterialParamsField(EditedRecordOf(Type::NeoHookean), 4, 100, Component(), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_TRUE(Component().referenceStiffness.matrices.empty());
    EXPECT_FALSE(Component().referenceStiffness.isotropic);

    // 0.01: one matrix for the uniform set, one per element from per-element data.
    SoftMaterialParams damped = RecordOf(Type::NeoHookean);
    damped.stiffnessDampingCoefficient = 0.01f;
    // Also turns the 100-element set back into a uniform one, so the count of 1 below starts from
    // a clean state.
    soft::SetMaterialParams(damped, Component());
    EXPECT_EQ(Component().referenceStiffness.matrices.size(), 1u);
    EXPECT_TRUE(Component().referenceStiffness.isotropic);
    soft::SetMaterialParamsField(&hundred, 100, Component(), error);
    EXPECT_EQ(Component().referenceStiffness.matrices.size(), 100u);

    // The active materials are not isotropic.
    for (const Type type : {Type::ActiveNeoHookean, Type::ActiveShapeTargetingArap}) {
        soft::SetMaterialParams(RecordOf(type), Component());
        EXPECT_EQ(Component().referenceStiffness.matrices.size(), 1u);
        EXPECT_FALSE(Component().referenceStiffness.isotropic) << int(type);
    }
}

// One element of 20 edited: 19 copies of the single matrix and the element's own, the one a
// uniform material with its parameters has.
TEST_F(SoftMaterialTest, EditingOneElementRecomputesItsReferenceStiffness) {
    SoftMaterialParams record = RecordOf(Type::ActiveShapeTargetingArap);
    // Index 3 of the target tensor is the yy term, while index 3 of the Voigt matrix is yz. A
    // target away from identity leaves stress at rest; without it the stress term in the reference
    // stiffness would be zero and go unchecked.
    record.activeShapeTargetingArap.shapeTargetTensor = {0.0f, 0.0f, 0.0f, 0.2f, 0.0f, 0.0f};
    soft::SetMaterialParams(record, Component());
    // A copy, because the array is rebuilt with 20 entries by the element setter below.
    const Matrix6 uniform = Component().referenceStiffness.matrices[0];
    SoftMaterialParams edited = record;
    edited.activeShapeTargetingArap.stiffness = 3000.0f;
    edited.activeShapeTargetingArap.shapeTargetTensor = {0.1f, 0.05f, 0.0f, 0.0f, 0.0f, -0.1f};
    Error error;
    soft::SetMaterialParamsField(edited, 11, 20, Component(), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    const DynamicArray<Matrix6>& matrices = Component().referenceStiffness.matrices;
    ASSERT_EQ(matrices.size(), 20u);
    for (size_t e = 0; e < 20; ++e) {
        if (e != 11) {
            EXPECT_EQ(matrices[e], uniform) << e;
        }
    }
    EXPECT_FALSE(Component().referenceStiffness.isotropic);

    // A one-element set built by hand from the edited values. Its strategy does not matter, since
    // RestResponse evaluates without projection.
    PerElementActiveShapeTargetingArapParams alone;
    alone.stiffness = DynamicArray<float>({3000.0f});
    for (const float s : edited.activeShapeTargetingArap.shapeTargetTensor) {
        alone.shapeTargetTensor.push_back(s);
    }
    // Compared without tolerance: the stored matrix must equal the one-lane response exactly, not
    // just closely.
    EXPECT_EQ(matrices[11], ExpectedReferenceStiffness(alone));
    EXPECT_NE(matrices[11], uniform);

    // The layout on the uniform matrix, whose target stretches y, so P_11 = -0.2 mu.
    PerElementActiveShapeTargetingArapParams set = alone;
    set.stiffness[0] = record.activeShapeTargetingArap.stiffness;
    for (size_t c = 0; c < 6; ++c) {
        set.shapeTargetTensor[c] = record.activeShapeTargetingArap.shapeTargetTensor[c];
    }
    BatchTypes<1>::Real3x3 P;
    materials::BatchStiffness<1> D;
    RestResponse(set, P, D);
    // With a stiffness of 1500 and a target of 1.2 along y, the stress at rest is 1500 * (1 - 1.2)
    // = -300.
    EXPECT_NEAR(P[4][0], -0.2f * record.activeShapeTargetingArap.stiffness, 1e-3);
    EXPECT_EQ(uniform(0, 1), D[0][4][0]);            // D[0][0][1][1]
    EXPECT_EQ(uniform(5, 5), D[1][1][0] - P[4][0]); // D[0][1][0][1] - P[1][1]
    EXPECT_EQ(uniform, ExpectedReferenceStiffness(set));
}

// At rest the Lame materials give the isotropic Voigt matrix of their lambda and mu (the Smith
// model's remapped parameters included), and ARAP the one of lambda = 0 and shear mu / 2.
TEST_F(SoftMaterialTest, RestStiffnessIsTheIsotropicVoigtMatrix) {
    const float E = 1e5f;
    const float nu = 0.3f;
    // For these inputs lambda is about 57692 and mu about 38462, so the first three diagonal
    // entries are near 134615.
    const soft::LameParameters lame = soft::LameFromYoungsModulus(E, nu);
    for (const Type type : {Type::NeoHookean, Type::StVenantKirchhoff, Type::LinearElastic, Type::Arap}) {
        SCOPED_TRACE(int(type));
        SoftMaterialParams record = RecordOf(type);
        // The moduli are set in three blocks at once, and the setter uses the one the type
        // selects. The arap block keeps its stiffness of 2500.
        record.neoHookean = {E, nu, Strategy::Projection};
        record.stVenantKirchhoff = {E, nu, Strategy::Projection};
        record.linearElastic = {E, nu};
        soft::SetMaterialParams(record, Component());
        ASSERT_EQ(Component().referenceStiffness.matrices.size(), 1u);
        EXPECT_TRUE(Component().referenceStiffness.isotropic);
        const Matrix6& C = Component().referenceStiffness.matrices[0];
        const bool arap = type == Type::Arap;
        const double lambda = arap ? 0.0 : lame.lambda;
        // For ARAP this is 0.5 * 2500 = 1250, so its normal diagonal entries are 2500 and its
        // shear entries 1250.
        const double mu = arap ? 0.5 * record.arap.stiffness : lame.mu;
        // The largest entry sets one absolute tolerance for the whole matrix, about 13.5 for the
        // Lame types and 0.25 for ARAP. A tolerance relative to each entry would be zero where
        // zero is expected.
        const double scale = lambda + 2 * mu;
        for (int a = 0; a < 6; ++a) {
            for (int b = 0; b < 6; ++b) {
                double expected = 0.0;
                // The upper-left 3 by 3 block couples the normal strains; below it only the shear
                // diagonal is nonzero, holding mu and not 2 mu.
                if (a < 3 && b < 3) {
                    expected = a == b ? lambda + 2 * mu : lambda;
                } else if (a == b) {
                    expected = mu;
                }
                EXPECT_NEAR(C(a, b), expected, 1e-4 * scale) << a << ", " << b;
            }
        }
    }
}

} // namespace
} // namespace tarvo::testing
