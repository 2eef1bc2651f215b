/*
 * Pins the default values of the actor parameter structs and prefab records, so that a changed
 * default fails a named check. Small Expect helpers cover a group of related fields apiece, and
 * the tests pass freshly built records through the helpers that fit, using the same ones for a
 * prefab and its plain parameter struct. Most floats are compared by bit pattern, which catches a
 * default that is off by a single float step. The last test calls the library's own default check
 * from several threads and then inspects a new record.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <thread>
#include <vector>

#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_physics_dsl.h"
#include "tarvo_physics/tarvo_prefab_types.h"

namespace tarvo {
namespace {

// Comparing patterns is stricter than == on floats: 0.0f and -0.0f differ here, and a NaN equals a
// NaN with the same bits. Neighbouring positive floats have patterns one apart, which
// ExpectSdfDefaults relies on.
uint32_t Bits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// The expansion ends in an open stream expression, so a caller can append << what and supply the
// semicolon. A failure prints two integers rather than floats, which is why the text of the
// checked expression is streamed along.
#define EXPECT_FLOAT_BITS(actual, expected) EXPECT_EQ(Bits(actual), Bits(expected)) << #actual

// The macro can name its argument only as v[0], v[1] or v[2] here, so the field's name has to
// arrive through what. Integer arguments such as 1, 1, 1 become floats before the comparison.
void ExpectVec3(const NdArray<float, 3>& v, float x, float y, float z, const char* what) {
    EXPECT_FLOAT_BITS(v[0], x) << what;
    EXPECT_FLOAT_BITS(v[1], y) << what;
    EXPECT_FLOAT_BITS(v[2], z) << what;
}

void ExpectIdentity(const Quaternion& q, const char* what) {
    EXPECT_EQ(q, Quaternion::Identity()) << what;
}

// Rigid, soft and link records go through this one helper, so they have to agree on these values.
// Giving one of them a different contact default means giving it a separate check.
void ExpectContactDefaults(const ContactParams& c) {
    EXPECT_FLOAT_BITS(c.penaltyCoefficient, 1e9f);
    EXPECT_FLOAT_BITS(c.penaltySmoothingHalfDistance, 0.005f);
    EXPECT_FLOAT_BITS(c.penaltyThresholdDefault, 0.001f);
    EXPECT_FLOAT_BITS(c.penaltyThresholdExtraPadding, 0.0f);
    EXPECT_TRUE(c.frictionWithColliderNormal);
    EXPECT_FLOAT_BITS(c.maxAlignmentNormals, 0.0f);
    EXPECT_FLOAT_BITS(c.viscousFrictionCoefficient, 0.0f);
    EXPECT_FLOAT_BITS(c.coulombFrictionCoefficient, 0.5f);
    EXPECT_FLOAT_BITS(c.frictionFalloffVel, 0.01f);
    EXPECT_FLOAT_BITS(c.normalViscousDampingCoefficient, 0.0f);
    EXPECT_FLOAT_BITS(c.distanceErrorBound, 0.0f);
    EXPECT_FLOAT_BITS(c.objScale, 1.0f);
    EXPECT_FLOAT_BITS(c.collidingPenaltyLengthScale, 1.0f);
}

void ExpectSdfDefaults(const GridSdfParams& sdf) {
    EXPECT_EQ(sdf.resolutionMode, GridSdfResolutionMode::MeanEdge);
    ExpectVec3(sdf.resolutionDelta, 0.25f, 0.25f, 0.25f, "resolutionDelta");
    // 0.005000000353902578 exactly: one float step above 0.004999999888241291.
    EXPECT_EQ(double(sdf.boundaryPaddingDist), 0.005000000353902578);
    // Adding 1 to the pattern of a positive finite float gives the next larger float, so this ties
    // the padding to the contact half distance: changing either one alone fails. Writing 0.005f as
    // the padding default would land one step too low.
    EXPECT_EQ(Bits(sdf.boundaryPaddingDist), Bits(ContactParams{}.penaltySmoothingHalfDistance) + 1);
    EXPECT_EQ(sdf.minGridResolution[0], 6);
    EXPECT_EQ(sdf.minGridResolution[1], 6);
    EXPECT_EQ(sdf.minGridResolution[2], 6);
}

// The parameter blocks of the other material models are checked too, not just the NeoHookean one
// that type starts with, because a caller who changes only type is left with whatever those blocks
// hold.
void ExpectMaterialDefaults(const SoftMaterialParams& m) {
    const float poisson = 0.45f;
    // Widening a float to double is exact, so this states which value the literal 0.45f rounds to.
    // The Poisson ratios below are compared with that float, not with the decimal 0.45.
    EXPECT_EQ(double(poisson), 0.44999998807907104);
    EXPECT_EQ(m.type, SoftMaterialType::NeoHookean);
    EXPECT_FLOAT_BITS(m.neoHookean.youngsModulus, 100000.0f);
    EXPECT_FLOAT_BITS(m.neoHookean.poissonRatio, poisson);
    EXPECT_EQ(m.neoHookean.psdStrategy, MaterialPsdStrategy::Projection);
    EXPECT_FLOAT_BITS(m.stVenantKirchhoff.youngsModulus, 100000.0f);
    EXPECT_FLOAT_BITS(m.stVenantKirchhoff.poissonRatio, poisson);
    EXPECT_EQ(m.stVenantKirchhoff.psdStrategy, MaterialPsdStrategy::Projection);
    EXPECT_FLOAT_BITS(m.linearElastic.youngsModulus, 100000.0f);
    EXPECT_FLOAT_BITS(m.linearElastic.poissonRatio, poisson);
    EXPECT_FLOAT_BITS(m.activeNeoHookean.passiveIsotropic.youngsModulus, 100000.0f);
    EXPECT_FLOAT_BITS(m.activeNeoHookean.passiveIsotropic.poissonRatio, poisson);
    EXPECT_EQ(m.activeNeoHookean.passiveIsotropic.psdStrategy, MaterialPsdStrategy::Projection);
    EXPECT_FLOAT_BITS(m.activeNeoHookean.activeAnisotropic.alpha, 1000.0f);
    EXPECT_FLOAT_BITS(m.activeNeoHookean.activeAnisotropic.length, 1.0f);
    ExpectVec3(m.activeNeoHookean.activeAnisotropic.anisoDir, 1.0f, 0.0f, 0.0f, "anisoDir");
    EXPECT_EQ(m.activeNeoHookean.activeAnisotropic.psdStrategy, MaterialPsdStrategy::Projection);
    EXPECT_FLOAT_BITS(m.activeShapeTargetingArap.stiffness, 1000.0f);
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_BITS(m.activeShapeTargetingArap.shapeTargetTensor[i], 0.0f);
    }
    EXPECT_EQ(m.activeShapeTargetingArap.psdStrategy, MaterialPsdStrategy::Projection);
    EXPECT_FLOAT_BITS(m.arap.stiffness, 1000.0f);
    EXPECT_EQ(m.arap.psdStrategy, MaterialPsdStrategy::Projection);
    EXPECT_FLOAT_BITS(m.density, 1000.0f);
    EXPECT_FLOAT_BITS(m.massDampingCoefficient, 0.0f);
    EXPECT_FLOAT_BITS(m.stiffnessDampingCoefficient, 0.0f);
    EXPECT_FALSE(m.stiffnessDampingIncludeGeometricTerm);
}

void ExpectRigidParamsDefaults(const RigidActorParams& r) {
    EXPECT_TRUE(r.name.empty());
    EXPECT_TRUE(r.layer.empty());
    // Seen through this type, shape is a handle, and a default handle refers to nothing. The
    // prefab's own member of the same name is a different one, tested with empty() in
    // RigidActorRecord.
    EXPECT_FALSE(r.shape.IsValid());
    EXPECT_EQ(r.worldFromLocal, TransformRT{});
    EXPECT_EQ(r.colliderType, ColliderType::Auto);
    EXPECT_FALSE(r.isStatic);
    ExpectContactDefaults(r.contact);
    ExpectSdfDefaults(r.sdf);
    EXPECT_TRUE(r.hasGravity);
    // An optional converts to true as soon as it holds a value, even a zero mass, so this demands
    // that none of the four is set. A failure does not tell which one was.
    EXPECT_FALSE(r.density || r.mass || r.centerOfMass || r.momentOfInertia);
    EXPECT_EQ(r.boundaryElementType, ActorBoundaryElementType::P1Q3);
    // Compares two enumerators, not a field: Default has to be the same value as P1Q3, so asking
    // for Default and leaving the field alone give the same element type.
    EXPECT_EQ(ActorBoundaryElementType::Default, ActorBoundaryElementType::P1Q3);
    EXPECT_FALSE(r.boundarySubsampling || r.linearVelocity || r.angularVelocity);
}

// Leaves out colliderType, sdf and useRecentering, which SoftActorRecord checks on the prefab.
void ExpectSoftParamsDefaults(const SoftActorParams& s) {
    EXPECT_TRUE(s.name.empty());
    EXPECT_TRUE(s.layer.empty());
    EXPECT_EQ(s.worldFromLocal, TransformRT{});
    EXPECT_FALSE(s.shape.IsValid());
    ExpectMaterialDefaults(s.material);
    ExpectContactDefaults(s.contact);
    EXPECT_TRUE(s.hasGravity);
    EXPECT_TRUE(s.hasInertia);
    EXPECT_TRUE(s.hasStress);
    EXPECT_EQ(s.boundaryElementType, ActorBoundaryElementType::P1Q3);
}

// The placement and render-model fields that the rigid and soft prefab records share.
template <typename Prefab> void ExpectPlacementDefaults(const Prefab& p) {
    // Scales start at 1 because a zero scale would collapse the geometry to a point. Together with
    // identity rotations and zero translations, an untouched record leaves its shape and render
    // model where they are.
    ExpectVec3(p.scale, 1, 1, 1, "scale");
    ExpectVec3(p.renderModelScale, 1, 1, 1, "renderModelScale");
    ExpectIdentity(p.shapeRotation, "shapeRotation");
    ExpectIdentity(p.rotation, "rotation");
    ExpectIdentity(p.renderModelRotation, "renderModelRotation");
    ExpectVec3(p.shapeTranslation, 0, 0, 0, "shapeTranslation");
    ExpectVec3(p.translation, 0, 0, 0, "translation");
    ExpectVec3(p.renderModelTranslation, 0, 0, 0, "renderModelTranslation");
}

// Also applied to the skeleton inside a soft-skinned prefab. The scale is a single float here and
// not a vector, so ExpectPlacementDefaults cannot take this record.
void ExpectArticulatedPrefabDefaults(const prefab::ArticulatedActorPrefab& a) {
    EXPECT_FALSE(a._comment.has_value());
    EXPECT_TRUE(a.name.empty());
    EXPECT_FLOAT_BITS(a.scale, 1.0f);
    ExpectIdentity(a.rotation, "rotation");
    ExpectVec3(a.translation, 0, 0, 0, "translation");
    EXPECT_TRUE(a.cycles.empty() && a.joints.empty() && a.links.empty());
    EXPECT_FALSE(a.skin.has_value());
    EXPECT_FALSE(a.jointVelocities.has_value());
}

TEST(PhysicsDslDefaultsTest, RigidActorRecord) {
    CheckPhysicsDslDefaultValues();
    const prefab::RigidActorPrefab rigid{};
    ExpectRigidParamsDefaults(rigid);
    EXPECT_FALSE(rigid._comment.has_value());
    EXPECT_TRUE(rigid.shape.empty());
    EXPECT_TRUE(rigid.renderModel.empty());
    ExpectPlacementDefaults(rigid);
    // Repeats the check on the plain struct, so that the prefab and the struct cannot drift apart
    // unnoticed.
    ExpectRigidParamsDefaults(RigidActorParams{});
}

TEST(PhysicsDslDefaultsTest, SoftActorRecord) {
    const prefab::SoftActorPrefab soft{};
    ExpectSoftParamsDefaults(soft);
    EXPECT_FALSE(soft._comment.has_value());
    EXPECT_TRUE(soft.shape.empty() && soft.flow.empty() && soft.renderModel.empty());
    EXPECT_FALSE(soft.flowShape.IsValid());
    // Unlike a rigid actor, a soft actor has no collider unless asked.
    EXPECT_EQ(soft.colliderType, ColliderType::None);
    ExpectSdfDefaults(soft.sdf);
    EXPECT_TRUE(soft.useRecentering);
    ExpectPlacementDefaults(soft);
    ExpectSoftParamsDefaults(SoftActorParams{});
}

TEST(PhysicsDslDefaultsTest, ArticulatedRecords) {
    const prefab::ArticulatedLinkPrefab link{};
    EXPECT_TRUE(link.name.empty() && link.layer.empty() && link.shape.empty() && link.renderModel.empty());
    // -1 stands for no parent, so a link left at its default is a root. A default of 0 would
    // attach it to the first link.
    EXPECT_EQ(link.parentLink, -1);
    EXPECT_EQ(link.parentJointFromLink, TransformRT{});
    EXPECT_EQ(link.colliderType, ColliderType::Auto);
    ExpectContactDefaults(link.contact);
    EXPECT_TRUE(link.hasGravity);
    EXPECT_FALSE(link.density || link.mass || link.centerOfMass || link.momentOfInertia || link.boundarySubsampling);
    EXPECT_EQ(link.boundaryElementType, ActorBoundaryElementType::P1Q3);
    // A link names its scale shapeScale where the actor prefabs say scale, so the fields are
    // listed here instead of going through ExpectPlacementDefaults.
    ExpectVec3(link.shapeScale, 1, 1, 1, "shapeScale");
    ExpectVec3(link.renderModelScale, 1, 1, 1, "renderModelScale");
    ExpectIdentity(link.shapeRotation, "shapeRotation");
    ExpectIdentity(link.renderModelRotation, "renderModelRotation");
    ExpectVec3(link.shapeTranslation, 0, 0, 0, "shapeTranslation");
    ExpectVec3(link.renderModelTranslation, 0, 0, 0, "renderModelTranslation");

    ExpectArticulatedPrefabDefaults(prefab::ArticulatedActorPrefab{});
}

TEST(PhysicsDslDefaultsTest, SoftSkinnedRecords) {
    const prefab::SoftSkinnedActorPrefab skinned{};
    EXPECT_FALSE(skinned._comment.has_value());
    ExpectArticulatedPrefabDefaults(skinned.skeletonParams);
    EXPECT_TRUE(skinned.softParams.empty() && skinned.softAttachLinks.empty());
    // Off by default, unlike the soft actor's own switches.
    EXPECT_FALSE(skinned.enableCollidingLinks || skinned.hasGravity || skinned.hasInertia || skinned.hasStress);

    // The plain struct places its skeleton with worldFromRoot, where the prefab has scale,
    // rotation and translation, so the prefab helper does not fit and the fields are checked one
    // by one.
    const SoftSkinnedActorParams params{};
    EXPECT_TRUE(params.skeletonParams.name.empty());
    EXPECT_EQ(params.skeletonParams.worldFromRoot, TransformRT{});
    EXPECT_TRUE(params.skeletonParams.cycles.empty() && params.skeletonParams.joints.empty() &&
                params.skeletonParams.links.empty());
    EXPECT_FALSE(params.skeletonParams.skin || params.skeletonParams.jointVelocities);
    EXPECT_TRUE(params.softParams.empty() && params.softAttachLinks.empty());
    EXPECT_FALSE(params.enableCollidingLinks || params.hasGravity || params.hasInertia || params.hasStress);
}

// Four threads make 100 calls apiece, 400 in total, to give a race on shared state a chance to
// show. A pass makes such a race unlikely but does not prove its absence.
TEST(PhysicsDslDefaultsTest, CheckRunsConcurrentlyAndLeavesDefaultsAlone) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            for (int j = 0; j < 100; ++j) {
                CheckPhysicsDslDefaultValues();
            }
        });
    }
    // Joining comes before the vector is destroyed, since destroying a joinable std::thread ends
    // the process. It also guarantees that the calls are over when the defaults are read below.
    for (auto& thread : threads) {
        thread.join();
    }
    // Reads a newly built record, so a call that had altered the values new records start from
    // would be noticed.
    ExpectSdfDefaults(prefab::SoftActorPrefab{}.sdf);
}

} // namespace
} // namespace tarvo
