/*
 * Builds small prefab documents, in memory or as files in a test folder, passes them to AddToScene
 * and checks the returned lists, the scene's state and the exact error text. The fixture gives
 * every test that uses it a fresh context, scene and box shape, so actor counts start at zero and
 * then add up over the calls inside one test. Expected values come from numbers worked out by
 * hand, from a double-precision model of the transforms, or from the same object created directly
 * through the scene. The last tests skip the scene and call the helpers in prefab::detail that
 * scale and turn parameters. Error texts are compared word for word, so rewording a message in the
 * library means changing it here too.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

#include "prefab/tarvo_prefab_instancing.h"
#include "skinning/soft_skinned_fixtures.h"
#include "testing/context_fixtures.h"
#include "testing/prefab_fixtures.h"

// Adding prefab documents to scenes: instance placement and scale, scoped names, scene settings,
// the records of every kind through the scene's operations, and a document that cannot be added
// changing nothing.

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using prefab::AddToScene;
using prefab::AddToSceneResult;
using prefab::PrefabParams;
using prefab::PrefabReference;
using prefab::RigidActorPrefab;
using prefab::ScenePrefab;

// Turns the settings into text through their reflected type information, so that one string
// comparison covers the reflected fields instead of a few picked by hand. The iteration-count test
// compares the text before and after a refused file.
std::string SettingsJson(const SolverParams& params) {
    return RIdidive::detail::SaveToJsonString(&params, RIdidiveTypeTraits<SolverParams>::GetTypeInfo(), true);
}

// Returned when an in-memory document is added with a scale that is not 1 within a small
// tolerance. The path overload accepts other scales, as does a reference inside the document.
constexpr const char* kDocumentScale =
    "This AddToScene overload is only supported for PrefabParams::scale = 1. To instantiate with a different scale, "
    "use the prefabPath-based AddToScene overload or a nested PrefabReference::scale.";
// Serves two checks: the scale in the caller's PrefabParams, and the product of scales that
// reaches a nested level.
constexpr const char* kLevelScale =
    "PrefabParams::scale must be strictly positive and finite. Negative or zero scale is not supported.";
// One text covers both a bad rotation and a bad translation, so it cannot tell which of the two a
// case tripped over.
constexpr const char* kLevelRotation =
    "PrefabParams rotation quaternion must be finite and non-zero, and translation must be finite.";
// Constraints and pose controllers share this text. It does not carry the ambiguous name; that
// goes to the error log.
constexpr const char* kAmbiguous =
    "Ambiguous prefab actor name referenced by a constraint, pose controller, or contact filter.";

// Sine and cosine of 45 degrees. A quaternion stores half the angle, so a quarter turn has this
// value both in its axis part and in w.
constexpr float kHalfTurnSqrt = 0.70710678f;
// 90 degrees about z.
constexpr Quaternion kQuarterZ{0.0f, 0.0f, kHalfTurnSqrt, kHalfTurnSqrt};

// Fills in loadedPrefab directly, so the nested document is never looked up as a file. The
// document is shared, not copied: passing one pointer to two references makes two instances of the
// same records, and a null pointer makes a reference that has nothing to add.
PrefabReference Reference(const std::string& name, std::shared_ptr<ScenePrefab> document, float scale = 1.0f,
                          Quaternion rotation = Quaternion::Identity(), NdArray<float, 3> translation = {}) {
    PrefabReference reference;
    reference.name = DynamicString(name.c_str());
    reference.scale = scale;
    reference.rotation = rotation;
    reference.translation = translation;
    reference.loadedPrefab = std::move(document);
    return reference;
}

// The names are resolved as seen from the document that holds the joint, so "a/box" reaches the
// actor "box" inside the nested instance "a". The other joint parameters keep their defaults.
prefab::RigidSphericalJointConstraintPrefab Joint(const char* a, const char* b) {
    prefab::RigidSphericalJointConstraintPrefab joint;
    joint.actorA = a;
    joint.actorB = b;
    return joint;
}

// Shared ground for the tests that need a scene. The base class captures log messages, which lets
// a test check the names that the returned error leaves out.
class PrefabInstancingTest : public testing::LogCaptureTest {
protected:
    // The base set-up runs first, so the log is already being captured while the context and scene
    // are made. A failed assertion here makes GoogleTest skip the test body, so tests may rely on
    // _box being valid.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        _scene = _context->CreateScene("prefab");
        Error error;
        _box = testing::BoxSurfaceShape(_context.get(), {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // Assigns a finished shape handle in the base parameters, so these records need no shape file.
    // Mass, scale and rotation stay at their defaults unless the test sets them afterwards.
    RigidActorPrefab Box(const std::string& name, NdArray<float, 3> translation = {}) const {
        RigidActorPrefab record;
        record.name = name;
        record.RigidActorParams::shape = _box;
        record.translation = translation;
        return record;
    }

    // Makes a new document on every call, though the boxes in all of them use the one shape _box.
    // It returns a shared pointer because that is what a reference holds.
    std::shared_ptr<ScenePrefab> BoxDocument(const std::string& name) const {
        auto document = std::make_shared<ScenePrefab>();
        document->actors.rigid.push_back(Box(name));
        return document;
    }

    // Keeps the order of the result, which the tests compare as well. The names are copied into
    // strings, so the list can outlive the actors; the asynchronous test reads it after its scene
    // has been destroyed.
    std::vector<std::string> Names(const AddToSceneResult& result) const {
        std::vector<std::string> names;
        for (Actor* actor : result.actors) {
            names.emplace_back(actor->GetName());
        }
        return names;
    }

    // Returns the first actor with the full scoped name, such as "inst/a". On a miss it records a
    // failure and returns a default handle, so the test goes on and its later checks may fail as a
    // consequence.
    ActorHandle Handle(const AddToSceneResult& result, const std::string& name) const {
        for (Actor* actor : result.actors) {
            if (name == actor->GetName()) {
                return actor->GetHandle();
            }
        }
        ADD_FAILURE() << "no actor " << name;
        return ActorHandle{};
    }

    // Returns what has been logged on the error channel since the test began, not since the last
    // call. A test that wants the messages of one step has to remember the earlier count, as the
    // contact entry test does.
    std::vector<std::string> Errors() { return Texts(LogChannel::Error); }

    testing::ContextPtr _context;
    // Made by _context and not deleted here; the fixture keeps it only as a plain pointer.
    Scene* _scene = nullptr;
    ShapeHandle _box;
};

// ---- the instance's own parameters

TEST_F(PrefabInstancingTest, TheDocumentOverloadTakesOnlyScaleOneAndUsesItExactly) {
    ScenePrefab document;
    RigidActorPrefab box = Box("box", {1.0f, 2.0f, 3.0f});
    box.scale = {2.0f, 2.0f, 2.0f};
    box.mass = 1.0f;
    document.actors.rigid.push_back(box);

    PrefabParams nearlyOne;
    // Stored as about 1 + 4.8e-7, close enough to be taken as 1. If it were multiplied in, the
    // mass would be 8 x (1 + 4.8e-7)^3, about 8.00001, and the exact comparison with 8 below would
    // fail. The scale therefore has to be replaced by exactly 1, not merely let through.
    nearlyOne.scale = 1.0000005f;
    Error error;
    const AddToSceneResult result = AddToScene(document, _scene, nearlyOne, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(result.actors.size(), 1u);
    // At exactly 1 the mass is 2^3 and the placement the record's, bit for bit.
    EXPECT_EQ(result.actors[0]->GetMass(error), 8.0f);
    const TransformRT placed = result.actors[0]->GetRootTransform();
    EXPECT_EQ(placed.translation, (NdArray<float, 3>{1.0f, 2.0f, 3.0f}));

    // 1.00001 is already too far from 1, so the tolerance lies between about 5e-7 and 1e-5. NaN
    // compares false with everything, so a check written as "refuse if the difference is large"
    // would let it pass; it has to be refused as well.
    for (const float scale : {1.00001f, 0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        PrefabParams off;
        off.scale = scale;
        Error offError;
        EXPECT_TRUE(AddToScene(document, _scene, off, offError).actors.empty()) << scale;
        EXPECT_STREQ(offError.GetMessage(), kDocumentScale) << scale;
    }
    // The one actor is from the accepted call; the three refused ones added nothing.
    EXPECT_EQ(_scene->GetNumActors(), 1);
}

TEST_F(PrefabInstancingTest, ThePathOverloadRefusesABadScaleBeforeReadingAnything) {
    testing::Hdf5TestDir dir;
    // The file is deliberately not there. If the scale were checked after reading, the missing
    // file would be reported instead of the scale.
    const std::string path = (dir.path() / "absent.tarvo_prefab").string();
    // Zero, negative, infinite and NaN scales are refused, and so is 1e-6, although it is positive
    // and finite: there is a lower limit above zero. The nesting test below shows that 1e-4 still
    // passes on a single reference.
    for (const float scale :
         {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e-6f}) {
        PrefabParams params;
        params.scale = scale;
        Error error;
        EXPECT_TRUE(AddToScene(path, dir.path().string(), _scene, params, error).actors.empty());
        EXPECT_STREQ(error.GetMessage(), kLevelScale) << scale;
    }
    // The file was never opened: opening it would have logged that it is missing.
    EXPECT_TRUE(Errors().empty()) << Errors().front();
}

TEST_F(PrefabInstancingTest, ThePathOverloadBuildsShapesAndMassesAtItsScale) {
    testing::Hdf5TestDir dir;
    testing::WriteText(dir.path() / "cube.obj", testing::kCubeObj);
    // The shape is given by a relative path, and cube.obj lies in the same folder as the prefab
    // file.
    testing::WriteText(dir.path() / "one.tarvo_prefab",
                       R"({"actors":{"rigid":[{"name":"cube","shape":"./cube.obj","mass":1,"translation":[1,0,0]}]}})");
    PrefabParams params;
    params.scale = 2.0f;
    // The prefix is joined to the record's name with a slash, giving "big/cube".
    params.namePrefix = "big";
    Error error;
    const AddToSceneResult result =
        AddToScene((dir.path() / "one.tarvo_prefab").string(), dir.path().string(), _scene, params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(Names(result), std::vector<std::string>{"big/cube"});
    Actor* cube = result.actors[0];
    // Mass grows with volume, 1 x 2^3 = 8, and the record's translation is scaled along with it,
    // from 1 to 2 on x.
    EXPECT_FLOAT_EQ(cube->GetMass(error), 8.0f);
    EXPECT_FLOAT_EQ(cube->GetRootTransform().translation[0], 2.0f);
    // The local bounds leave out the actor's placement. An x extent of 2 therefore shows that the
    // scale went into the shape itself and not only into the position.
    const Aabb local = cube->GetAabbLocal(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_NEAR(local.max[0] - local.min[0], 2.0f, 1e-5f);
}

TEST_F(PrefabInstancingTest, TheInstanceRotationIsNormalisedAndAZeroOneRefused) {
    ScenePrefab document;
    document.actors.rigid.push_back(Box("box", {1.0f, 0.0f, 0.0f}));
    PrefabParams params;
    // A quaternion of length 2 whose direction is the identity. Divided by its length it is
    // exactly (0, 0, 0, 1), which is why the placement can be compared without a tolerance. Used
    // unnormalised in q v q*, it would stretch positions by 4.
    params.rotation = {0.0f, 0.0f, 0.0f, 2.0f};
    Error error;
    const AddToSceneResult result = AddToScene(document, _scene, params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(result.actors.size(), 1u);
    const TransformRT placed = result.actors[0]->GetRootTransform();
    EXPECT_EQ(placed.rotation, Quaternion::Identity());
    EXPECT_EQ(placed.translation, (NdArray<float, 3>{1.0f, 0.0f, 0.0f}));

    struct Case {
        Quaternion rotation;
        NdArray<float, 3> translation;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The second case would normalise to the identity, yet it is refused: a quaternion that short
    // is treated like zero. The third has one infinite component, and the fourth pairs a good
    // rotation with an infinite translation to reach the other half of the check.
    for (const Case& c : {Case{{0.0f, 0.0f, 0.0f, 0.0f}, {}}, Case{{0.0f, 0.0f, 0.0f, 1e-7f}, {}},
                          Case{{inf, 0.0f, 0.0f, 1.0f}, {}}, Case{Quaternion::Identity(), {0.0f, inf, 0.0f}}}) {
        PrefabParams bad;
        bad.rotation = c.rotation;
        bad.translation = c.translation;
        Error badError;
        AddToScene(document, _scene, bad, badError);
        EXPECT_STREQ(badError.GetMessage(), kLevelRotation);
    }
    // Still only the actor of the first call, so the bad placements were refused before creating
    // anything.
    EXPECT_EQ(_scene->GetNumActors(), 1);
}

// ---- nesting

TEST_F(PrefabInstancingTest, ScalesMultiplyDownTheLevelsAndTheInnerLevelRefusesTheProduct) {
    auto inner = BoxDocument("box");
    auto middle = std::make_shared<ScenePrefab>();
    // The inner document sees 1 x 1e-4 x 1e-4 = 1e-8. A check of each reference alone would miss
    // this, because 1e-4 is accepted by itself.
    middle->prefabs.push_back(Reference("b", inner, 1e-4f));
    // This record sits on a level whose scale is still valid. That it is not created either shows
    // that the whole tree is checked before the first actor is made.
    middle->actors.rigid.push_back(Box("beside"));
    ScenePrefab top;
    top.prefabs.push_back(Reference("a", middle, 1e-4f));
    Error error;
    const AddToSceneResult result = AddToScene(top, _scene, PrefabParams{}, error);
    // Each reference's own scale passes; 1e-8 at the inner level does not, and nothing is made.
    EXPECT_STREQ(error.GetMessage(), kLevelScale);
    EXPECT_TRUE(result.actors.empty());
    EXPECT_EQ(_scene->GetNumActors(), 0);
}

TEST_F(PrefabInstancingTest, AReferenceWithoutADocumentIsSkippedAndOneWithABadPlacementRefused) {
    ScenePrefab top;
    // The scale of 0 would be refused on a reference that has a document. It passes here, so the
    // missing document is noticed first and the placement of a skipped reference is not looked at.
    PrefabReference unloaded = Reference("ghost", nullptr, 0.0f);
    top.prefabs.push_back(unloaded);
    top.actors.rigid.push_back(Box("box"));
    Error error;
    EXPECT_EQ(AddToScene(top, _scene, PrefabParams{}, error).actors.size(), 1u);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    struct Case {
        PrefabReference reference;
        const char* message;
    };
    // These limits match those for the caller's PrefabParams, but the texts name PrefabReference,
    // so the reader of the error knows which of the two to correct.
    const Case cases[] = {
        {Reference("r", BoxDocument("x"), 1e-6f),
         "PrefabReference::scale must be strictly positive and finite. Negative or zero scale is not supported."},
        {Reference("r", BoxDocument("x"), 1.0f, {0.0f, 0.0f, 0.0f, 0.0f}),
         "PrefabReference rotation quaternion must be finite and non-zero, and translation must be finite."},
        {Reference("r", BoxDocument("x"), 1.0f, Quaternion::Identity(),
                   {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f}),
         "PrefabReference rotation quaternion must be finite and non-zero, and translation must be finite."},
    };
    // Every case gets its own document, which would add one box if its reference were accepted.
    for (const Case& c : cases) {
        ScenePrefab document;
        document.prefabs.push_back(c.reference);
        Error caseError;
        AddToScene(document, _scene, PrefabParams{}, caseError);
        EXPECT_STREQ(caseError.GetMessage(), c.message);
    }
    // The box from the first part of the test; the three refused documents added none.
    EXPECT_EQ(_scene->GetNumActors(), 1);
}

TEST_F(PrefabInstancingTest, ADocumentReachingItselfOrNestedTooDeepIsRefusedWhole) {
    auto loop = std::make_shared<ScenePrefab>();
    loop->actors.rigid.push_back(Box("box"));
    // The document now holds a shared pointer to itself.
    loop->prefabs.push_back(Reference("again", loop));
    Error error;
    EXPECT_TRUE(AddToScene(*loop, _scene, PrefabParams{}, error).actors.empty());
    EXPECT_STREQ(error.GetMessage(), "A prefab references itself, directly or indirectly.");
    // Breaks the ownership cycle. Without this the document would keep itself alive and never be
    // freed.
    loop->prefabs.clear();

    // 65 levels below the top one: one more than is followed.
    std::shared_ptr<ScenePrefab> chain = BoxDocument("leaf");
    // Wraps the leaf 65 times. Afterwards chain is the outermost document and the leaf lies 65
    // levels below it.
    for (int level = 0; level < 65; ++level) {
        auto above = std::make_shared<ScenePrefab>();
        above->prefabs.push_back(Reference("n", chain));
        chain = above;
    }
    // A valid actor on the top level, where creation could start at once. It has to stay away too,
    // which shows that the depth is checked before anything is made.
    chain->actors.rigid.push_back(Box("top"));
    Error deepError;
    EXPECT_TRUE(AddToScene(*chain, _scene, PrefabParams{}, deepError).actors.empty());
    EXPECT_STREQ(deepError.GetMessage(), "Prefab nesting exceeds 64 levels or 65536 nested prefabs.");
    EXPECT_EQ(_scene->GetNumActors(), 0);

    // One level less goes through.
    Error shallowError;
    // Starts one document further in, so the leaf is 64 levels down, the deepest that is allowed.
    // The count is 1 because the box "top" belongs to the document that was left out.
    EXPECT_EQ(AddToScene(*chain->prefabs[0].loadedPrefab, _scene, PrefabParams{}, shallowError).actors.size(), 1u);
    EXPECT_TRUE(shallowError.IsOK()) << shallowError.GetMessage();
}

// The placement of three levels against the same maps composed in double precision.
TEST_F(PrefabInstancingTest, ThreeLevelsPlaceActorsWhereTheComposedTransformsDo) {
    // The expected placement is worked out with its own double-precision quaternions instead of
    // the library's math, so an error in the library cannot cancel out on both sides of the
    // comparison.
    struct Q {
        double x, y, z, w;
    };
    // The library normalises the rotations it is given, so the model has to do the same: the
    // squared length of q0, for example, is 0.95 and not 1.
    const auto unit = [](Quaternion q) {
        const double n = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
        return Q{q.x / n, q.y / n, q.z / n, q.w / n};
    };
    // The Hamilton product. mul(a, b) applies b first and then a, so outer levels stand on the
    // left.
    const auto mul = [](Q a, Q b) {
        return Q{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                 a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
    };
    using V = std::array<double, 3>;
    // Computes q v q* with the vector as a quaternion whose w is 0. The conjugate equals the
    // inverse only at unit length, so callers have to pass the result of unit().
    const auto rotate = [&](Q q, V v) {
        const Q r = mul(mul(q, Q{v[0], v[1], v[2], 0.0}), Q{-q.x, -q.y, -q.z, q.w});
        return V{r.x, r.y, r.z};
    };
    // x -> t + R(q)(s x)
    const auto apply = [&](Quaternion q, NdArray<float, 3> t, double s, V x) {
        const V r = rotate(unit(q), {s * x[0], s * x[1], s * x[2]});
        return V{t[0] + r[0], t[1] + r[1], t[2] + r[2]};
    };

    // Unequal values on every axis make sure that a swapped order, a lost sign or a mixed-up
    // component changes the result.
    const Quaternion q0{0.1f, -0.3f, 0.2f, 0.9f}, q1{0.5f, 0.5f, -0.1f, 0.7f}, q2{-0.2f, 0.8f, 0.3f, 0.4f};
    const Quaternion r{0.3f, 0.1f, -0.6f, 0.7f};
    const NdArray<float, 3> t0{0.5f, -1.0f, 0.25f}, t1{-0.75f, 0.4f, 1.1f}, t2{0.3f, 0.6f, -0.9f},
        p{0.2f, -0.7f, 0.45f};
    auto leaf = std::make_shared<ScenePrefab>();
    RigidActorPrefab box = Box("box", p);
    box.rotation = r;
    leaf->actors.rigid.push_back(box);
    auto middle = std::make_shared<ScenePrefab>();
    // The innermost reference shrinks by 0.5 and the one around it, added below, enlarges by 1.5,
    // so the box position p ends up scaled by 0.75.
    middle->prefabs.push_back(Reference("c", leaf, 0.5f, q2, t2));
    ScenePrefab top;
    top.prefabs.push_back(Reference("b", middle, 1.5f, q1, t1));
    PrefabParams params;
    params.namePrefix = "a";
    params.rotation = q0;
    params.translation = t0;

    Error error;
    const AddToSceneResult result = AddToScene(top, _scene, params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // One name part per level: the caller's prefix, then the two reference names from the outside
    // in, then the record.
    ASSERT_EQ(Names(result), std::vector<std::string>{"a/b/c/box"});
    const TransformRT placed = result.actors[0]->GetRootTransform();
    // Worked from the inside out, with every level scaling and turning all that lies within it.
    // The translation t2 is thus enlarged by the 1.5 of the level around it, while t1 sees only
    // the top scale of 1.
    const V expected = apply(q0, t0, 1.0, apply(q1, t1, 1.5, apply(q2, t2, 0.5, {p[0], p[1], p[2]})));
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(placed.translation[axis], expected[axis], 1e-6) << axis;
    }
    // The record's own rotation is applied first and therefore stands on the right. Scales are
    // left out, since uniform positive scaling does not change a rotation.
    const Q rotation = mul(mul(mul(unit(q0), unit(q1)), unit(q2)), unit(r));
    // q and -q describe the same rotation, and the library may return either. The sign brings the
    // expected value to the same side before the components are compared.
    const double sign = rotation.w * placed.rotation.w >= 0.0 ? 1.0 : -1.0;
    EXPECT_NEAR(placed.rotation.x, sign * rotation.x, 1e-6);
    EXPECT_NEAR(placed.rotation.y, sign * rotation.y, 1e-6);
    EXPECT_NEAR(placed.rotation.z, sign * rotation.z, 1e-6);
    EXPECT_NEAR(placed.rotation.w, sign * rotation.w, 1e-6);
}

// ---- names

TEST_F(PrefabInstancingTest, InstancesScopeTheirNamesAndANameTwiceCanBeNamedByNothing) {
    // Both references below share this one document, so only the names of the references can keep
    // the two boxes apart.
    auto boxes = BoxDocument("box");
    ScenePrefab two;
    two.prefabs.push_back(Reference("a", boxes));
    two.prefabs.push_back(Reference("b", boxes, 1.0f, Quaternion::Identity(), {3.0f, 0.0f, 0.0f}));
    // The joint stands in the outer document and reaches into both instances by their scoped
    // names.
    two.constraints.rigidSphericalJoint.push_back(Joint("a/box", "b/box"));
    Error error;
    const AddToSceneResult result = AddToScene(two, _scene, PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Names(result), (std::vector<std::string>{"a/box", "b/box"}));
    ASSERT_EQ(result.constraints.size(), 1u);
    // Checks which side is which as well: actor 0 has to be the record's actorA and actor 1 its
    // actorB.
    EXPECT_EQ(result.constraints[0]->GetActor(0), result.actors[0]);
    EXPECT_EQ(result.constraints[0]->GetActor(1), result.actors[1]);

    // The same document twice under one name: both actors are made, the name names neither.
    ScenePrefab twice;
    twice.prefabs.push_back(Reference("a", boxes));
    twice.prefabs.push_back(Reference("a", boxes));
    twice.actors.rigid.push_back(Box("other"));
    twice.constraints.rigidSphericalJoint.push_back(Joint("a/box", "other"));
    Error twiceError;
    // The duplicate name is harmless until something refers to it. Actors are made before
    // constraints are resolved, so all three exist when the joint fails.
    const AddToSceneResult made = AddToScene(twice, _scene, PrefabParams{}, twiceError);
    EXPECT_STREQ(twiceError.GetMessage(), kAmbiguous);
    EXPECT_EQ(Names(made), (std::vector<std::string>{"a/box", "a/box", "other"}));
    EXPECT_TRUE(made.constraints.empty());
    // The returned error says only that some name is ambiguous; the log line says which. A count
    // of 1 also shows that the first document, with distinct names, logged nothing.
    const std::vector<std::string> logged = Errors();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Prefab actor name \"a/box\" is used by multiple actors and cannot be referenced by a "
                         "constraint, pose controller, or contact filter.");
}

TEST_F(PrefabInstancingTest, UnnamedActorsTakeTheInstanceNameAndAMissingNameFailsAfterWhatWasMade) {
    // Inside an instance called "a", an actor without a name is called just "a", with no slash
    // after it, and the first joint below finds it under that name.
    auto unnamed = BoxDocument("");
    ScenePrefab top;
    top.prefabs.push_back(Reference("a", unnamed));
    top.actors.rigid.push_back(Box("box"));
    top.constraints.rigidSphericalJoint.push_back(Joint("a", "box"));
    // The second joint's actorB cannot be found. It comes after a valid joint, to show what
    // remains when creation stops halfway.
    top.constraints.rigidSphericalJoint.push_back(Joint("box", ""));
    Error error;
    const AddToSceneResult result = AddToScene(top, _scene, PrefabParams{}, error);
    EXPECT_STREQ(error.GetMessage(), "Failed to find actor referenced by constraint.");
    // No rollback: the actors and the first constraint stay, and the result lists them.
    EXPECT_EQ(Names(result), (std::vector<std::string>{"a", "box"}));
    // The result and the scene have to agree. A caller who wants to undo a partly added document
    // has only the result to tell it what to remove.
    EXPECT_EQ(result.constraints.size(), 1u);
    EXPECT_EQ(_scene->GetNumConstraints(), 1u);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Constraint references actor \"\" which was not found."});
}

// ---- rigid records

TEST_F(PrefabInstancingTest, RigidMassPropertiesScaleWithTheRecordAndTheInstance) {
    // Inertia is stored as xx, xy, xz, yy, yz, zz, so entries 0, 3 and 5 are the diagonal. That
    // order explains which entries change sign in the mirrored case.
    struct Case {
        const char* what;
        NdArray<float, 3> scale;
        float mass;
        NdArray<float, 3> centerOfMass;
        NdArray<float, 6> inertia;
        float expectedMass;
        NdArray<float, 3> expectedCenter;
        NdArray<float, 6> expectedInertia;
    };
    // At a uniform scale of 2 the mass grows by 2^3 = 8, and the inertia by that times the squared
    // length, 8 x 4 = 32. Mirroring in x leaves the volume as it was, so the mass stays 2 and not
    // -2. The centre's x changes sign, and so do xy and xz, which contain x once; yz and the
    // diagonal stay.
    const Case cases[] = {
        {"uniform 2", {2, 2, 2}, 1.0f, {0, 0, 0}, {1, 0, 0, 1, 0, 1}, 8.0f, {0, 0, 0}, {32, 0, 0, 32, 0, 32}},
        {"mirrored in x",
         {-1, 1, 1},
         2.0f,
         {0.25f, 0.5f, 0.5f},
         {1, 0.1f, 0.2f, 2, 0.3f, 3},
         2.0f,
         {-0.25f, 0.5f, 0.5f},
         {1, -0.1f, -0.2f, 2, 0.3f, 3}},
    };
    for (const Case& c : cases) {
        ScenePrefab document;
        RigidActorPrefab box = Box(c.what);
        box.scale = c.scale;
        box.mass = c.mass;
        box.centerOfMass = c.centerOfMass;
        box.momentOfInertia = c.inertia;
        document.actors.rigid.push_back(box);
        Error error;
        const AddToSceneResult result = AddToScene(document, _scene, PrefabParams{}, error);
        // Guards the access to actors[0] below; a refused record would leave the list empty.
        ASSERT_EQ(result.actors.size(), 1u) << c.what << ": " << error.GetMessage();
        Actor* actor = result.actors[0];
        EXPECT_FLOAT_EQ(actor->GetMass(error), c.expectedMass) << c.what;
        const NdArray<float, 3> center = actor->GetCenterOfMass(error);
        const NdArray<float, 6> inertia = actor->GetMomentOfInertia(error);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FLOAT_EQ(center[i], c.expectedCenter[i]) << c.what << " " << i;
        }
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(inertia[i], c.expectedInertia[i], 1e-5f) << c.what << " " << i;
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
}

TEST_F(PrefabInstancingTest, RigidRecordsAtScaleOneKeepTheirMassPropertiesBitForBit) {
    ScenePrefab document;
    RigidActorPrefab box = Box("box");
    // 0.1 and most of the values below have no exact binary form. Multiplying and dividing them
    // back, even by factors that cancel, could change the last bit, and the comparison below would
    // notice.
    box.mass = 0.1f;
    box.centerOfMass = NdArray<float, 3>{0.1f, 0.7f, 0.3f};
    box.momentOfInertia = NdArray<float, 6>{0.3f, 0.01f, 0.02f, 0.7f, 0.03f, 0.9f};
    box.linearVelocity = NdArray<float, 3>{1.0f, 0.0f, 0.0f};
    document.actors.rigid.push_back(box);

    // A direct creation with the same parameters is the reference.
    RigidActorParams direct = box;
    // Assigning the record to the base type keeps the plain parameters and drops whatever only the
    // record has. Only the name is then changed, so the two actors can be told apart.
    direct.name = "direct";
    Error error;
    Actor* reference = _scene->CreateRigidActor(direct, error);
    PrefabParams turned;
    // Mass, centre of mass and inertia belong to the actor's own frame. Turning the instance
    // therefore must not touch them, which is why a rotated instance is compared with an unrotated
    // actor.
    turned.rotation = kQuarterZ;
    const AddToSceneResult result = AddToScene(document, _scene, turned, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* actor = result.actors[0];
    const float mass = actor->GetMass(error), referenceMass = reference->GetMass(error);
    const NdArray<float, 3> center = actor->GetCenterOfMass(error), referenceCenter = reference->GetCenterOfMass(error);
    const NdArray<float, 6> inertia = actor->GetMomentOfInertia(error),
                            referenceInertia = reference->GetMomentOfInertia(error);
    // Compares bytes instead of values, so that even 0 and -0 would count as different.
    EXPECT_EQ(std::memcmp(&mass, &referenceMass, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&center, &referenceCenter, sizeof(center)), 0);
    EXPECT_EQ(std::memcmp(&inertia, &referenceInertia, sizeof(inertia)), 0);
    // Velocities are given in the world and are not turned with the instance.
    EXPECT_EQ(actor->GetLinearVelocity(error), (NdArray<float, 3>{1.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(PrefabInstancingTest, ABadSecondRecordOrARefusedSolverChangesNothing) {
    // Remembered so that the checks below can show the scene has kept its own settings after each
    // refusal.
    const NdArray<float, 3> gravity = _scene->GetGravity();
    const SolverParams solver = _scene->GetSolverParams();
    prefab::SceneParams settings;
    // Values different from the scene's own, so that settings stored too early would be visible
    // afterwards.
    settings.gravity = NdArray<float, 3>{1.0f, 2.0f, 3.0f};
    settings.solver = solver;
    settings.solver->nonLinearSolver.maxIter = 77;

    ScenePrefab badRecord;
    badRecord.scene = settings;
    badRecord.actors.rigid.push_back(Box("first"));
    RigidActorPrefab flat = Box("second");
    // Flat on x, which is refused. It comes second, after a valid record, so that creating records
    // while still checking the list would leave "first" behind.
    flat.scale = {0.0f, 1.0f, 1.0f};
    badRecord.actors.rigid.push_back(flat);

    ScenePrefab badSolver;
    badSolver.scene = settings;
    // Here the records are fine and only the solver is refused. The gravity beside it is valid,
    // and it must not be stored on its own.
    badSolver.scene->solver->nonLinearSolver.maxIter = 0;
    badSolver.actors.rigid.push_back(Box("first"));

    struct Case {
        const ScenePrefab* document;
        const char* message;
    };
    for (const Case& c : {Case{&badRecord, "RigidActorPrefab::scale must be non-zero and finite on all 3 axes."},
                          Case{&badSolver, "At least 1 non-linear solver iteration (NonLinearSolverParams::maxIter) "
                                           "is required."}}) {
        Error error;
        EXPECT_TRUE(AddToScene(*c.document, _scene, PrefabParams{}, error).actors.empty());
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_EQ(_scene->GetNumActors(), 0);
        EXPECT_EQ(_scene->GetGravity(), gravity);
        EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.maxIter, solver.nonLinearSolver.maxIter);
    }
}

// Iteration counts that would keep one step from ending are refused from a file, naming the field,
// before anything is made; the scene itself takes them from a caller who asks. Settings outside
// their ranges are refused from a file as from a caller.
TEST_F(PrefabInstancingTest, RunawayIterationCountsFromAFileAreRefusedButStayTheCallersChoice) {
    testing::Hdf5TestDir dir;
    testing::WriteText(dir.path() / "cube.obj", testing::kCubeObj);
    // solver is a piece of JSON that goes into the file as it stands. gravity has a default that
    // is itself valid, so only the cases about gravity have to give one.
    struct Case {
        const char* solver;
        const char* message; // null: accepted
        const char* gravity = "[0,0,-1]";
    };
    // The iteration counts are tried just above their limits and, in one accepted case, exactly at
    // 1000, 100 and 10000. With the line search set to "None" its count has no effect, so a huge
    // one passes. The value 1e-45 is tiny but not zero in a float, so a mere test for greater than
    // zero would accept it. Equal Wolfe coefficients fail because the second has to be strictly
    // greater than the first. Gravity of exactly 10000 passes in both directions.
    const Case cases[] = {
        {R"("nonLinearSolver":{"maxIter":2147483647,"absTol":0,"relTol":0,"relStepTol":0})",
         "Non-linear solver iterations (NonLinearSolverParams::maxIter) must not exceed 1000 in a prefab or scene."},
        {R"("linearSolver":{"maxIter":10001,"absTol":0,"relTol":0})",
         "Maximum number of linear solver iterations (LinearSolverParams::maxIter) must not exceed 10000 in a "
         "prefab or scene."},
        {R"("nonLinearSolver":{"lineSearchMaxIter":101})",
         "Line search iterations (NonLinearSolverParams::lineSearchMaxIter) must not exceed 100 in a prefab or "
         "scene."},
        {R"("nonLinearSolver":{"maxIter":1000,"lineSearchMaxIter":100},"linearSolver":{"maxIter":10000})", nullptr},
        {R"("nonLinearSolver":{"lineSearchType":"None","lineSearchMaxIter":2147483647})", nullptr},
        {R"("nonLinearSolver":{"lineSearchAlpha":-1})",
         "Line search alpha (NonLinearSolverParams::lineSearchAlpha) must lie in (0, 1)."},
        {R"("nonLinearSolver":{"lineSearchWolfe1":0.5,"lineSearchWolfe2":0.5})",
         "Second Wolfe coefficient (NonLinearSolverParams::lineSearchWolfe2) must lie in (lineSearchWolfe1, 1)."},
        {R"("nonLinearSolver":{"absDivTol":0})",
         "Non-linear solver absolute divergence tolerance (NonLinearSolverParams::absDivTol) must be at least 1e6."},
        {R"("nonLinearSolver":{"absDivTol":1e-45})",
         "Non-linear solver absolute divergence tolerance (NonLinearSolverParams::absDivTol) must be at least 1e6."},
        {R"("nonLinearSolver":{"relDivTol":-1})",
         "Non-linear solver relative divergence tolerance (NonLinearSolverParams::relDivTol) must be at least 1."},
        {R"("nonLinearSolver":{"dResidualAssemblyPeriod":0})",
         "Derivative assembly period (NonLinearSolverParams::dResidualAssemblyPeriod) must be at least 1."},
        {R"("linearSolver":{"relDivTol":0})",
         "Linear solver relative divergence tolerance (LinearSolverParams::relDivTol) must be at least 1 and finite."},
        {R"("linearSolver":{"restartSize":-1})",
         "Linear solver restart size (LinearSolverParams::restartSize) must be at least 1."},
        {R"("experimentalEval":{"consistencyResNormStep":0})",
         "Residual-norm consistency step (ExperimentalEvalParams::consistencyResNormStep) must be positive and "
         "finite."},
        // A gravity beyond its bound is refused before the settings beside it are stored.
        {R"("nonLinearSolver":{"maxIter":7})", "Scene gravity components must be at most 1e4 m/s^2 in magnitude.",
         "[0,0,-1e30]"},
        {R"("nonLinearSolver":{"maxIter":7})", nullptr, "[0,10000,-10000]"},
        {R"("nonLinearSolver":{"relStepTol":-1})",
         "Non-linear solver relative step tolerance (NonLinearSolverParams::relStepTol) must be non-negative and "
         "finite."},
        {R"("nonLinearSolver":{"lineSearchMaxRelIncrease":-0.5})",
         "Line search relative increase (NonLinearSolverParams::lineSearchMaxRelIncrease) must be non-negative and "
         "finite."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.solver);
        const fs::path file = dir.path() / "runaway.tarvo_scene";
        testing::WriteText(file, std::string(R"({"scene":{"gravity":)") + c.gravity + R"(,"solver":{)" + c.solver +
                                     R"(}},"actors":{"rigid":[{"name":"cube","shape":"./cube.obj"}]}})");
        // A new scene for every case, so the defaults are intact and the actor count starts at
        // zero, whatever the case before it did.
        Scene* scene = _context->CreateScene("runaway");
        const SolverParams before = scene->GetSolverParams();
        Error error;
        const AddToSceneResult added = AddToScene(file.string(), "", scene, PrefabParams{}, error);
        if (c.message != nullptr) {
            EXPECT_STREQ(error.GetMessage(), c.message);
            EXPECT_TRUE(added.actors.empty());
            EXPECT_EQ(scene->GetNumActors(), 0);
            // The gravity a new scene starts with. The cases ask for other values, so this would
            // change if gravity were stored before the solver settings had been checked.
            EXPECT_EQ(scene->GetGravity(), (NdArray<float, 3>{0.0f, -9.8f, 0.0f}));
            // Compares the settings as a whole. Some refused cases carry several fields, and none
            // of them may remain in the scene.
            EXPECT_EQ(SettingsJson(scene->GetSolverParams()), SettingsJson(before));
        } else {
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_EQ(scene->GetNumActors(), 1);
        }
        _context->DestroyScene(scene);
    }
    // The same huge counts, now through the scene's own setter. The limits are part of adding a
    // prefab and not of the solver parameters themselves.
    SolverParams chosen = _scene->GetSolverParams();
    chosen.nonLinearSolver.maxIter = 2147483647;
    chosen.linearSolver.maxIter = 2147483647;
    chosen.nonLinearSolver.lineSearchMaxIter = 2147483647;
    Error error;
    _scene->SetSolverParams(chosen, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.maxIter, 2147483647);
}

// Declared ahead of its definition further down, because the next test needs an articulated
// record.
prefab::ArticulatedActorPrefab Arm();

// A contact pair limit from a file is bounded as the iteration counts are: 1,000 cubes in one spot
// that each keep every other one exhaust memory. Refused naming the field, before anything is
// made, on every record that carries contact settings; a caller's own parameters take any limit.
TEST_F(PrefabInstancingTest, ContactPairLimitsFromAFileAreBoundedNamingTheField) {
    constexpr const char* kRefused =
        "Contact pair limit (ContactParams::maxContactPairs) must not exceed 256 in a prefab or scene.";
    testing::Hdf5TestDir dir;
    testing::WriteText(dir.path() / "cube.obj", testing::kCubeObj);
    struct Case {
        int64_t limit;
        bool accepted;
    };
    // 257 and 256 stand on either side of the limit, and 2147483647 is the largest 32-bit value.
    for (const Case& c : {Case{2147483647, false}, Case{257, false}, Case{256, true}}) {
        SCOPED_TRACE(c.limit);
        const fs::path file = dir.path() / "heap.tarvo_scene";
        // Three cubes joined by commas, each with the same limit. They are given no placement, so
        // they lie on top of one another.
        std::string cubes;
        for (int i = 0; i < 3; ++i) {
            cubes += std::string(i > 0 ? "," : "") + R"({"name":"cube)" + std::to_string(i) +
                     R"(","shape":"./cube.obj","contact":{"maxContactPairs":)" + std::to_string(c.limit) + "}}";
        }
        testing::WriteText(file, R"({"actors":{"rigid":[)" + cubes + "]}}");
        Scene* scene = _context->CreateScene("heap");
        Error error;
        const AddToSceneResult added = AddToScene(file.string(), "", scene, PrefabParams{}, error);
        if (c.accepted) {
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_EQ(scene->GetNumActors(), 3);
        } else {
            EXPECT_STREQ(error.GetMessage(), kRefused);
            EXPECT_TRUE(added.actors.empty());
            EXPECT_EQ(scene->GetNumActors(), 0);
        }
        _context->DestroyScene(scene);
    }

    // Each of these three documents breaks the limit in one place, and each starts with a valid
    // rigid box. That box must not be created, which shows that the records of the other kinds are
    // checked before the first actor is made.
    ScenePrefab link;
    link.actors.rigid.push_back(Box("first"));
    link.actors.articulated.push_back(Arm());
    link.actors.articulated[0].links[1].contact.maxContactPairs = 257;
    // Starts as a copy of the document above, so the link's limit is first brought back to an
    // allowed 64. Otherwise the link would be refused again and the skin never tested.
    ScenePrefab skin = link;
    skin.actors.articulated[0].links[1].contact.maxContactPairs = 64;
    skin.actors.articulated[0].skin.emplace().contact.maxContactPairs = 257;
    ScenePrefab soft;
    soft.actors.rigid.push_back(Box("first"));
    // The record has no shape, yet the expected text is about the contact limit, so that limit is
    // checked before the missing shape can matter.
    soft.actors.soft.emplace_back().contact.maxContactPairs = 1 << 30;
    for (const ScenePrefab* document : {&link, &skin, &soft}) {
        Error error;
        // These documents never were files, so the limit is enforced on the records themselves and
        // not only while reading text.
        EXPECT_TRUE(AddToScene(*document, _scene, PrefabParams{}, error).actors.empty());
        EXPECT_STREQ(error.GetMessage(), kRefused);
        EXPECT_EQ(_scene->GetNumActors(), 0);
    }

    // Only the base parameters are kept, and they go straight to the scene, which has no such
    // limit.
    RigidActorParams chosen = Box("chosen");
    chosen.contact.maxContactPairs = 2147483647;
    Error error;
    EXPECT_NE(_scene->CreateRigidActor(chosen, error), nullptr);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(PrefabInstancingTest, SceneSettingsApplyOnlyWhenAskedAndOnlyFromTheTopDocument) {
    const SolverParams solver = _scene->GetSolverParams();
    ScenePrefab gravityOnly;
    // The solver is left unset, so this document has something to say about gravity only.
    gravityOnly.scene.emplace().gravity = NdArray<float, 3>{0.0f, 0.0f, -9.81f};
    ScenePrefab both = gravityOnly;
    both.scene->solver = solver;
    both.scene->solver->nonLinearSolver.maxIter = 17;
    both.scene->gravity = NdArray<float, 3>{1.0f, 0.0f, 0.0f};

    PrefabParams off;
    off.applySceneSettings = false;
    // One error runs through all the calls of this test. Since AddToScene does nothing once an
    // error is held, an early failure would also show in the later expectations and in the final
    // check.
    Error error;
    // The documents hold no actors, only settings, and all go to the same scene. The order
    // matters: the first two calls have to leave the defaults in place, so that the later changes
    // can be put down to the calls that made them.
    AddToScene(both, _scene, off, error);
    EXPECT_EQ(_scene->GetGravity(), (NdArray<float, 3>{0.0f, -9.8f, 0.0f}));
    EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.maxIter, solver.nonLinearSolver.maxIter);

    // A nested document's settings never apply.
    ScenePrefab outer;
    outer.prefabs.push_back(Reference("n", std::make_shared<ScenePrefab>(both)));
    AddToScene(outer, _scene, PrefabParams{}, error);
    EXPECT_EQ(_scene->GetGravity(), (NdArray<float, 3>{0.0f, -9.8f, 0.0f}));
    EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.maxIter, solver.nonLinearSolver.maxIter);

    // The absent solver leaves the scene's solver as it was, instead of resetting it to defaults.
    AddToScene(gravityOnly, _scene, PrefabParams{}, error);
    EXPECT_EQ(_scene->GetGravity(), (NdArray<float, 3>{0.0f, 0.0f, -9.81f}));
    EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.maxIter, solver.nonLinearSolver.maxIter);

    AddToScene(both, _scene, PrefabParams{}, error);
    EXPECT_EQ(_scene->GetGravity(), (NdArray<float, 3>{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.maxIter, 17);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// ---- the contact filter

TEST_F(PrefabInstancingTest, ContactEntriesActOnScopedActorsAndSceneWideLayers) {
    auto pair = std::make_shared<ScenePrefab>();
    pair->actors.rigid.push_back(Box("a"));
    pair->actors.rigid.push_back(Box("b", {2.0f, 0.0f, 0.0f}));
    pair->actors.rigid.push_back(Box("c", {4.0f, 0.0f, 0.0f}));
    pair->actors.rigid.push_back(Box("d", {6.0f, 0.0f, 0.0f}));
    prefab::ContactFilter& filter = pair->contactFilter.emplace();
    // Switches off contact from a to b only; the opposite direction stays on. The names are those
    // of this document, and they are found although the actors are really called "inst/a" and
    // "inst/b".
    filter.actorContactAsymmetric.emplace().push_back({false, {"a", "b"}, false});
    // The symmetric list switches off both directions with one entry.
    filter.actorContactSymmetric.emplace().push_back({false, {"c", "d"}, true});
    filter.layerContactAsymmetric.emplace().push_back({false, {"one", "two"}});
    filter.layerContactSymmetric.emplace().push_back({false, {"three", "four"}});
    // A present empty list does nothing.
    ScenePrefab top;
    top.prefabs.push_back(Reference("inst", pair));
    // The list exists but has no entries, which is different from a list that is absent. Neither
    // may disturb the entries of the nested document.
    top.contactFilter.emplace().actorContactSymmetric.emplace();

    Error error;
    const AddToSceneResult result = AddToScene(top, _scene, PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ActorHandle a = Handle(result, "inst/a"), b = Handle(result, "inst/b");
    const ActorHandle c = Handle(result, "inst/c"), d = Handle(result, "inst/d");
    EXPECT_FALSE(_scene->IsActorContactEnabled(a, b, error));
    EXPECT_TRUE(_scene->IsActorContactEnabled(b, a, error));
    EXPECT_FALSE(_scene->IsActorContactEnabled(c, d, error));
    EXPECT_FALSE(_scene->IsActorContactEnabled(d, c, error));
    // No entry names a and c together, so that pair keeps its contact. The filter acts on the
    // listed pairs, not on the listed actors in general.
    EXPECT_TRUE(_scene->IsActorContactEnabled(a, c, error));
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // Layer names are not scoped by the instance.
    EXPECT_FALSE(_scene->IsLayerContactEnabled("one", "two"));
    EXPECT_TRUE(_scene->IsLayerContactEnabled("two", "one"));
    EXPECT_FALSE(_scene->IsLayerContactEnabled("three", "four"));
    EXPECT_FALSE(_scene->IsLayerContactEnabled("four", "three"));
}

TEST_F(PrefabInstancingTest, ContactEntriesOfTheWrongSizeRefuseTheDocumentAndMissingActorsFailByName) {
    // logged holds the lines that the case is expected to add to the error log; an empty list
    // means the returned error is the only report.
    struct Case {
        const char* what;
        prefab::ContactFilter filter;
        const char* message;
        std::vector<std::string> logged;
    };
    prefab::ContactFilter threeLayers;
    threeLayers.layerContactSymmetric.emplace().push_back({false, {"x", "y", "z"}});
    prefab::ContactFilter oneActor;
    oneActor.actorContactAsymmetric.emplace().push_back({true, {"box"}, true});
    // With both actors missing, only the first one is reported. The log gives the full name with
    // the prefix, "p/ghost", although the record says "ghost".
    prefab::ContactFilter twoMissing;
    twoMissing.actorContactSymmetric.emplace().push_back({true, {"ghost", "spook"}, true});
    prefab::ContactFilter secondMissing;
    secondMissing.actorContactSymmetric.emplace().push_back({true, {"box", "spook"}, true});
    const Case cases[] = {
        {"three layers", threeLayers, "LayerContactEntry must have exactly 2 layers.", {}},
        {"one actor", oneActor, "ActorContactEntry must have exactly 2 actors.", {}},
        {"two missing",
         twoMissing,
         "Failed to find actor referenced by contact filter.",
         {"Actor contact filter references actor \"p/ghost\" which was not found."}},
        {"second missing",
         secondMissing,
         "Failed to find actor referenced by contact filter.",
         {"Actor contact filter references actor \"p/spook\" which was not found."}},
    };
    // Adds up over the cases: 0 and 0 for the entries of the wrong size, then 1 and 1 for the
    // missing names, whose box exists by the time the filter is applied.
    int created = 0;
    for (const Case& c : cases) {
        ScenePrefab document;
        document.actors.rigid.push_back(Box("box"));
        document.contactFilter = c.filter;
        PrefabParams params;
        params.namePrefix = "p";
        // The log keeps growing over the loop, so the check below looks only at the lines after
        // this position.
        const size_t logFrom = Errors().size();
        Error error;
        created += int(AddToScene(document, _scene, params, error).actors.size());
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        const std::vector<std::string> all = Errors();
        EXPECT_EQ(std::vector<std::string>(all.begin() + logFrom, all.end()), c.logged) << c.what;
    }
    // Entries of the wrong size are found before anything is made; missing actors only after.
    EXPECT_EQ(created, 2);
    // The entry with three layers was refused before any of its layer names could be registered
    // with the scene.
    EXPECT_EQ(_scene->GetNumContactLayers(), 0u);
}

// ---- pose controllers

TEST_F(PrefabInstancingTest, PoseControllersNeedANameThatNamesOneArticulatedActor) {
    struct Case {
        const char* what;
        const char* actor;
        const char* message;
        size_t actorsMade;
    };
    // A missing name can be seen in the record alone, so nothing is made. The other three can be
    // judged only against existing actors, so both rigid boxes and the nested one are already
    // there, 3 in all.
    const Case cases[] = {
        {"no name", "", "Pose controller must specify the name of an articulated actor to control.", 0},
        {"a rigid actor", "box", "Failed to attach pose controller. The referenced actor must be articulated.", 3},
        {"no such actor", "robot", "Failed to find articulated actor referenced by pose controller.", 3},
        {"two actors", "twin", kAmbiguous, 3},
    };
    for (const Case& c : cases) {
        ScenePrefab document;
        document.actors.rigid.push_back(Box("box"));
        document.actors.rigid.push_back(Box("twin"));
        // An instance without a name: its actor's name is "twin" as well.
        document.prefabs.push_back(Reference("", BoxDocument("twin")));
        prefab::PoseControllerPrefab controller;
        controller.articulatedActor = c.actor;
        // A single default entry keeps the tracking list from being empty, so the name remains the
        // thing under test.
        controller.jointTracking.push_back(PoseTrackingParams{});
        document.controllers.push_back(controller);
        Error error;
        const AddToSceneResult result = AddToScene(document, _scene, PrefabParams{}, error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        EXPECT_EQ(result.actors.size(), c.actorsMade) << c.what;
    }
}

// ---- the other kinds, each ending as the scene's own operation does

TEST_F(PrefabInstancingTest, SoftRecordsEndAsTheSceneCreatesThemDirectly) {
    // The smallest possible mesh: a single tetrahedron with its corners at the origin and one unit
    // along each axis.
    const float nodes[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const int tet[] = {0, 1, 2, 3};
    Error error;
    const ShapeHandle shape = _context->CreateTetMeshShape(nodes, tet, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    prefab::SoftActorPrefab record;
    record.name = "jelly";
    record.SoftActorParams::shape = shape;
    record.translation = {1.0f, 2.0f, 3.0f};
    // Both this and the recentring flag are set away from what a plain soft actor would get, so
    // the record has to pass them on through the extended creation call below.
    record.colliderType = ColliderType::Sdf;
    record.useRecentering = false;
    ScenePrefab document;
    document.actors.soft.push_back(record);
    PrefabParams params;
    params.namePrefix = "inst";
    const AddToSceneResult result = AddToScene(document, _scene, params, error);

    Scene* other = _context->CreateScene("direct");
    SoftActorParams direct = record;
    // What AddToScene is expected to work out by itself is written here by hand: the scoped name
    // and the placement.
    direct.name = "inst/jelly";
    direct.worldFromLocal.translation = {1.0f, 2.0f, 3.0f};
    // The collider type, the SDF settings and the recentring flag are not part of the plain
    // parameters and travel in this second structure.
    experimental::ExperimentalSoftActorParams experimentalParams;
    experimentalParams.colliderType = ColliderType::Sdf;
    experimentalParams.sdf = record.sdf;
    experimentalParams.useRecentering = false;
    Error directError;
    Actor* made = experimental::CreateSoftActor(other, direct, experimentalParams, directError);
    // The test does not depend on whether this creation succeeds. Both ways must end with the same
    // message, and the prefab must return an actor exactly when the direct call does.
    EXPECT_STREQ(error.GetMessage(), directError.GetMessage());
    ASSERT_EQ(result.actors.size(), made != nullptr ? 1u : 0u);
    if (made != nullptr) {
        EXPECT_STREQ(result.actors[0]->GetName(), made->GetName());
    }

    // The soft record's own checks come first.
    prefab::SoftActorPrefab flowScaled = record;
    flowScaled.flow = "model.flow";
    // Differs from 1 by less than the tolerance, so it counts as a scale of 1 and may be combined
    // with a flow file.
    flowScaled.scale = {1.0f, 1.0f, 1.0000005f};
    prefab::SoftActorPrefab flowStretched = flowScaled;
    flowStretched.scale = {1.0f, 1.0f, 2.0f};
    ScenePrefab checked;
    checked.actors.soft.push_back(flowStretched);
    Error checkError;
    AddToScene(checked, _scene, PrefabParams{}, checkError);
    EXPECT_STREQ(checkError.GetMessage(),
                 "SoftActorPrefab::scale must be (1, 1, 1) when SoftActorPrefab::flowFile is set.");
    // Gets past the scale check that stopped the stretched record, and then ends with the same
    // message as the direct creation above.
    checked.actors.soft[0] = flowScaled;
    Error nearlyError;
    AddToScene(checked, _scene, PrefabParams{}, nearlyError);
    EXPECT_STREQ(nearlyError.GetMessage(), directError.GetMessage());
}

// A sliding joint followed by a hinge, with one link on each. Scale 2, the offsets and the limits
// are chosen so that the tests can tell lengths from angles and a link with a shape file from one
// without.
prefab::ArticulatedActorPrefab Arm() {
    prefab::ArticulatedActorPrefab arm;
    arm.name = "arm";
    arm.scale = 2.0f;
    arm.translation = {1.0f, 0.0f, 0.0f};
    prefab::ArticulatedJointPrefab slide;
    slide.type = ArticulatedJointType::Prismatic;
    slide.parentLinkFromJoint.translation = {0.0f, 0.5f, 0.0f};
    // Only the upper limit is given, which lets a test check that the absent lower one is not
    // filled in. As the joint slides, the limit is a length and has to be scaled.
    slide.maxLimit = NdArray<float, 3>{0.1f, 0.0f, 0.0f};
    prefab::ArticulatedJointPrefab hinge;
    hinge.type = ArticulatedJointType::Revolute;
    // Angles, which have to stay the same at every scale.
    hinge.minLimit = NdArray<float, 3>{-1.0f, 0.0f, 0.0f};
    hinge.maxLimit = NdArray<float, 3>{1.0f, 0.0f, 0.0f};
    arm.joints.push_back(slide);
    arm.joints.push_back(hinge);
    prefab::ArticulatedLinkPrefab base;
    base.name = "base";
    base.parentJointFromLink.translation = {0.0f, 0.0f, 1.0f};
    base.mass = 1.0f;
    // Copies the mass and the offset of the base link, so the two differ only in name, parent,
    // shape and shape scale.
    prefab::ArticulatedLinkPrefab tip = base;
    tip.name = "tip";
    tip.parentLink = 0;
    tip.shape = "tip.obj";
    // Counts only because the link names a shape file; without one the stretch is ignored.
    tip.shapeScale = {1.0f, 2.0f, 1.0f};
    arm.links.push_back(base);
    arm.links.push_back(tip);
    ArticulatedCycleJointParams cycle;
    cycle.jointFromChildLink.translation = {0.25f, 0.0f, 0.0f};
    arm.cycles.push_back(cycle);
    arm.jointVelocities = DynamicArray<float>{0.5f, 0.25f};
    return arm;
}

TEST(PrefabArticulatedParams, LengthsAndLinkMassesScaleWithTheRecordAndTheInstance) {
    prefab::detail::InstanceTransform instance;
    // Together with the arm's own scale of 2, lengths inside the arm grow by 6.
    instance.s = 3.0f;
    instance.t = {0.0f, 0.0f, 1.0f};
    Error error;
    const ArticulatedActorParams params = prefab::detail::BuildArticulatedActorParams(Arm(), "robots", instance, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(params.name, "robots/arm");
    // The root's position is scaled by the instance alone: 3 x 1 on x, then the instance's
    // translation adds 1 on z. The arm's own scale of 2 applies to what lies inside the arm, not
    // to where it stands.
    EXPECT_EQ(params.worldFromRoot.translation, (NdArray<float, 3>{3.0f, 0.0f, 1.0f}));
    ASSERT_EQ(params.joints.size(), 2u);
    // 0.1 x 6 = 0.6 for the slide, while the hinge limits checked below stay at -1 and 1.
    EXPECT_FLOAT_EQ((*params.joints[0].maxLimit)[0], 0.6f);
    EXPECT_FALSE(params.joints[0].minLimit.has_value());
    EXPECT_FLOAT_EQ(params.joints[0].parentLinkFromJoint.translation[1], 3.0f);
    EXPECT_EQ(*params.joints[1].minLimit, (NdArray<float, 3>{-1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(*params.joints[1].maxLimit, (NdArray<float, 3>{1.0f, 0.0f, 0.0f}));
    ASSERT_EQ(params.links.size(), 2u);
    EXPECT_FLOAT_EQ(params.links[0].parentJointFromLink.translation[2], 6.0f);
    // Without a shape file the link stretches by 6 on every axis, with one by 6 x its shape scale.
    EXPECT_FLOAT_EQ(*params.links[0].mass, 216.0f);
    EXPECT_FLOAT_EQ(*params.links[1].mass, 432.0f);
    EXPECT_FLOAT_EQ(params.cycles[0].jointFromChildLink.translation[0], 1.5f);
    // Passed on unchanged, for the sliding joint as well, although its limits were scaled.
    EXPECT_EQ(*params.jointVelocities, (DynamicArray<float>{0.5f, 0.25f}));

    struct Case {
        const char* what;
        // Takes a good arm and breaks one thing in it. The lambdas below capture nothing, so they
        // convert to plain function pointers.
        void (*spoil)(prefab::ArticulatedActorPrefab&);
        const char* message;
    };
    const Case cases[] = {
        {"zero scale", [](prefab::ArticulatedActorPrefab& a) { a.scale = 0.0f; },
         "ArticulatedActorPrefab::scale must be strictly positive and finite. Negative or zero scale is not "
         "supported."},
        {"zero rotation",
         [](prefab::ArticulatedActorPrefab& a) {
             a.rotation = {0, 0, 0, 0};
         },
         "ArticulatedActorPrefab rotation quaternion must be finite and non-zero, and translation must be finite."},
        {"flat shape",
         [](prefab::ArticulatedActorPrefab& a) {
             a.links[1].shapeScale = {1, 0, 1};
         },
         "ArticulatedLinkPrefab::shapeScale must be non-zero and finite on all 3 axes."},
    };
    for (const Case& c : cases) {
        prefab::ArticulatedActorPrefab arm = Arm();
        c.spoil(arm);
        Error caseError;
        // On failure the function returns empty parameters and not a half-filled set that a caller
        // might go on to use.
        EXPECT_TRUE(prefab::detail::BuildArticulatedActorParams(arm, "", instance, caseError).links.empty());
        EXPECT_STREQ(caseError.GetMessage(), c.message) << c.what;
    }
    // A link without a shape file has no shape scale to check.
    prefab::ArticulatedActorPrefab noFile = Arm();
    noFile.links[1].shape.clear();
    noFile.links[1].shapeScale = {1, 0, 1};
    Error noFileError;
    prefab::detail::BuildArticulatedActorParams(noFile, "", instance, noFileError);
    EXPECT_TRUE(noFileError.IsOK()) << noFileError.GetMessage();
}

TEST_F(PrefabInstancingTest, ArticulatedAndSkinnedRecordsEndAsTheSceneCreatesThemDirectly) {
    PrefabParams params;
    params.namePrefix = "robots";
    // Made from the same PrefabParams that AddToScene receives below, so both ways start from the
    // same transform and prefix.
    const prefab::detail::InstanceTransform instance = prefab::detail::MakeInstanceTransform(params);
    Error buildError;
    const ArticulatedActorParams built =
        prefab::detail::BuildArticulatedActorParams(Arm(), "robots", instance, buildError);
    ASSERT_TRUE(buildError.IsOK());

    ScenePrefab articulated;
    articulated.actors.articulated.push_back(Arm());
    Error error;
    const AddToSceneResult result = AddToScene(articulated, _scene, params, error);
    Scene* other = _context->CreateScene("direct");
    Error directError;
    Actor* made = other->CreateArticulatedActor(built, directError);
    // As in the soft record test, either outcome is accepted as long as both ways agree on the
    // message and on whether there is an actor.
    EXPECT_STREQ(error.GetMessage(), directError.GetMessage());
    EXPECT_EQ(result.actors.size(), made != nullptr ? 1u : 0u);

    prefab::SoftSkinnedActorPrefab hand;
    hand.skeletonParams = Arm();
    prefab::SoftActorPrefab pad;
    pad.name = "pad";
    hand.softParams.push_back(pad);
    // The part is attached by the link's name as the record has it, without the prefix.
    hand.softAttachLinks.push_back("tip");
    hand.hasGravity = true;
    ScenePrefab skinned;
    skinned.actors.softSkinned.push_back(hand);
    Error skinnedError;
    const AddToSceneResult skinnedResult = AddToScene(skinned, _scene, params, skinnedError);
    SoftSkinnedActorParams skinnedParams;
    skinnedParams.skeletonParams = built;
    // The skeleton is the one already built with scale and prefix, while the soft part goes in as
    // the record gives it.
    skinnedParams.softParams.push_back(pad);
    skinnedParams.softAttachLinks.push_back("tip");
    skinnedParams.hasGravity = true;
    Error directSkinnedError;
    Actor* madeSkinned = other->CreateSoftSkinnedActor(skinnedParams, directSkinnedError);
    EXPECT_STREQ(skinnedError.GetMessage(), directSkinnedError.GetMessage());
    EXPECT_EQ(skinnedResult.actors.size(), madeSkinned != nullptr ? 1u : 0u);

    // Every soft part is checked before anything is made.
    prefab::SoftActorPrefab stretched = pad;
    stretched.scale = {1.0f, 2.0f, 1.0f};
    // The faulty part is added after a good one, so checking only the first part, or checking
    // while creating, would show.
    skinned.actors.softSkinned[0].softParams.push_back(stretched);
    skinned.actors.rigid.push_back(Box("box"));
    Error uniformError;
    EXPECT_TRUE(AddToScene(skinned, _scene, params, uniformError).actors.empty());
    EXPECT_STREQ(uniformError.GetMessage(), "SoftSkinnedActorPrefab::softParams[].scale must be uniform.");
    // The right side counts what the first two calls made, so neither the box nor the skinned
    // actor of the refused document may have been added.
    EXPECT_EQ(_scene->GetNumActors(), int(result.actors.size() + skinnedResult.actors.size()));
}

// The time the pendulum, let go at rest from 0.05 rad, first swings through 0 (a quarter period),
// interpolated between steps, over 100 steps of 1/240 s; negative when it does not get there.
double QuarterPeriod(Scene* scene, Actor* skeleton) {
    Error error;
    // The pendulum has a single joint value, its angle in radians.
    const float start[] = {0.05f};
    skeleton->SetArticulatedPoseFromJoints(Span<const float>(start, 1), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    const double h = 1.0 / 240.0;
    double previous = start[0];
    double crossing = -1.0;
    for (int step = 1; step <= 100; ++step) {
        scene->Step(h);
        float pose[1] = {};
        skeleton->GetArticulatedPose(Span<float>(pose, 1), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        // Takes the first crossing only; the loop runs on to its end but no longer changes the
        // result. The previous angle has to be above zero, so only a swing from the starting side
        // counts.
        if (crossing < 0.0 && previous > 0.0 && pose[0] <= 0.0f) {
            // Assumes the angle is linear within one step. Going from 0.01 to -0.03 during step
            // 10, for example, the crossing lies a quarter of the way in, at h x 9.25.
            crossing = h * (step - 1 + previous / (previous - pose[0]));
        }
        previous = pose[0];
    }
    return crossing;
}

// The soft skinned pendulum (a soft cube skinned to one revolute link) written to files, its
// part asking for an SDF collider without recentring: the part keeps both, registers under the
// instance's name, and swings as the pendulum created directly does.
TEST_F(PrefabInstancingTest, SoftSkinnedPartsKeepTheirColliderAndRecenteringAndSwingAsMadeDirectly) {
    testing::Hdf5TestDir dir;
    Error error;
    // Written from the same fixture model that the direct creation uses below, so the two
    // pendulums start from the same geometry.
    model::SaveToFile(testing::SoftCubeModel(2), (dir.path() / "cube.tarvo.h5").string(), FileFormat::Hdf5, error);
    ModelData bob;
    bob.mesh = testing::LinkBob();
    model::SaveToFile(bob, (dir.path() / "bob.tarvo.h5").string(), FileFormat::Hdf5, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    const ArticulatedActorParams skeleton = testing::PendulumSkeleton();
    prefab::SoftSkinnedActorPrefab pendulum;
    for (const ArticulatedJointParams& joint : skeleton.joints) {
        prefab::ArticulatedJointPrefab record;
        // Assigning through the base reference copies the joint parameters and leaves what only
        // the record has at its default.
        static_cast<ArticulatedJointParams&>(record) = joint;
        pendulum.skeletonParams.joints.push_back(record);
    }
    for (const ArticulatedLinkParams& link : skeleton.links) {
        prefab::ArticulatedLinkPrefab record;
        static_cast<ArticulatedLinkParams&>(record) = link;
        // The record names a file in place of a shape handle, since a handle could not be written
        // to a document.
        record.shape = "./bob.tarvo.h5";
        pendulum.skeletonParams.links.push_back(record);
    }
    prefab::SoftActorPrefab pad;
    // The handle is left empty because the shape comes from the file named two lines further down.
    static_cast<SoftActorParams&>(pad) = testing::SoftCubePart(ShapeHandle{});
    pad.name = "pad0";
    pad.shape = "./cube.tarvo.h5";
    pad.material.type = SoftMaterialType::NeoHookean;
    pad.material.neoHookean.youngsModulus = 1e7f;
    pad.material.neoHookean.poissonRatio = 0.3f;
    pad.colliderType = ColliderType::Sdf;
    pad.useRecentering = false;
    pendulum.softParams.push_back(pad);
    pendulum.hasGravity = true;
    pendulum.hasInertia = true;
    pendulum.hasStress = true;
    ScenePrefab document;
    document.actors.softSkinned.push_back(pendulum);
    // Found only through the names the part and the link register under.
    prefab::ContactFilter filter;
    prefab::ActorContactEntry entry;
    // The entry matters less for the contact it switches off than for its lookup: if the part or
    // the link had not been registered by name, adding the document would fail.
    entry.enable = false;
    entry.actors.push_back("pad0");
    entry.actors.push_back("link0");
    filter.actorContactSymmetric.emplace().push_back(entry);
    document.contactFilter = filter;
    const std::string path = (dir.path() / "pendulum.tarvo_prefab").string();
    // Saving and reading back is part of the test, so the collider type and the recentring flag
    // have to survive the text form as well.
    prefab::SaveToJsonFile(document, path, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    // Set on the scene by hand; the document carries no scene settings that would replace it. The
    // second scene gets the same value, as the period depends on gravity.
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    PrefabParams params;
    params.namePrefix = "hand";
    const AddToSceneResult result = AddToScene(path, dir.path().string(), _scene, params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The skeleton was given no name, so the actor takes the prefix alone, while its link and its
    // part are named below it.
    ASSERT_EQ(Names(result), std::vector<std::string>{"hand"});
    Actor* skinned = result.actors[0];
    const Span<const ActorHandle> links = skinned->GetNestedLinkActors(error);
    const Span<const ActorHandle> parts = skinned->GetNestedSoftActors(error);
    ASSERT_EQ(links.size(), 1u);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_STREQ(_scene->GetActor(links[0])->GetName(), "hand/link0");
    Actor* part = _scene->GetActor(parts[0]);
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part->GetName(), "hand/pad0");
    // Links first, then the skeleton, then its part.
    EXPECT_LT(links[0].GetEntityValue(), skinned->GetHandle().GetEntityValue());
    EXPECT_LT(skinned->GetHandle().GetEntityValue(), parts[0].GetEntityValue());
    EXPECT_EQ(part->GetColliderType(), ColliderType::Sdf);
    EXPECT_FALSE(part->GetRecenteringParams().useRecentering);

    Scene* direct = _context->CreateScene("direct");
    direct->SetGravity({0.0f, 0.0f, -9.81f});
    const ShapeHandle cube = _context->CreateModelShape(testing::SoftCubeModel(2), error);
    const ShapeHandle bobShape = _context->CreateMeshShape(testing::LinkBob(), error);
    SoftSkinnedActorParams made = testing::SoftPendulum(cube, bobShape);
    // The document's part was given this material explicitly, so the direct pendulum needs the
    // same one or the two would swing differently.
    made.softParams[0].material = pad.material;
    Actor* reference = direct->CreateSoftSkinnedActor(made, error);
    ASSERT_NE(reference, nullptr) << error.GetMessage();

    const double quarter = QuarterPeriod(_scene, skinned);
    const double directQuarter = QuarterPeriod(direct, reference);
    // Guards the comparison that follows. QuarterPeriod returns -1 when the angle never crosses
    // zero, and a negative value would also make the tolerance negative.
    ASSERT_GT(directQuarter, 0.0);
    // Four quarters make one full period, and the two periods may differ by at most 1 percent.
    EXPECT_NEAR(4.0 * quarter, 4.0 * directQuarter, 0.01 * 4.0 * directQuarter);
}

TEST_F(PrefabInstancingTest, ConstraintRecordsEndAsTheSceneCreatesThemWithTheCarriedParameters) {
    auto pair = std::make_shared<ScenePrefab>();
    pair->actors.rigid.push_back(Box("a"));
    pair->actors.rigid.push_back(Box("b", {0.0f, 2.0f, 0.0f}));
    prefab::RigidPrismaticJointConstraintPrefab slide;
    slide.actorA = "a";
    slide.actorB = "b";
    slide.freeAxis = {1.0f, 0.0f, 0.0f};
    slide.max = 0.5f;
    pair->constraints.rigidPrismaticJoint.push_back(slide);
    prefab::RigidPivotPositionConstraintPrefab pin;
    pin.actor = "a";
    pin.targetPosition = {1.0f, 0.0f, 0.0f};
    pin.localPosition = {0.5f, 0.5f, 0.5f};
    pair->constraints.rigidPivotPosition.push_back(pin);
    ScenePrefab top;
    // Scale 2 and a quarter turn about z act on both constraints, so the expected values below
    // differ from those in the records.
    top.prefabs.push_back(Reference("n", pair, 2.0f, kQuarterZ));
    Error error;
    const AddToSceneResult result = AddToScene(top, _scene, PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The creation order of the lists, whatever the order of the records in the file.
    ASSERT_EQ(result.constraints.size(), 2u);
    EXPECT_EQ(result.Filter(ConstraintType::RigidPrismaticJoint).size(), 1u);
    // The pin is the second of the two constraints; the prismatic joint comes before it.
    EXPECT_EQ(result.Filter(ConstraintType::RigidPivotPosition)[0], result.constraints[1]);
    EXPECT_TRUE(result.Filter(ConstraintType::RigidSphericalJoint).empty());
    EXPECT_EQ(result.Filter(ActorType::Rigid).size(), 2u);
    EXPECT_TRUE(result.Filter(ActorType::Soft).empty());

    // The same parameters made directly: the axis turned, the range and the anchor scaled by 2.
    RigidPrismaticJointConstraintParams slideDirect = slide;
    // The names have to be replaced by handles, because creating a constraint directly knows
    // nothing of scoped names.
    slideDirect.actorA = Handle(result, "n/a");
    slideDirect.actorB = Handle(result, "n/b");
    // The quarter turn about z takes x to y. The axis is a direction, so the scale leaves its
    // length alone.
    slideDirect.freeAxis = {0.0f, 1.0f, 0.0f};
    slideDirect.max = 1.0f;
    RigidPivotPositionConstraintParams pinDirect = pin;
    pinDirect.actor = slideDirect.actorA;
    // The target lies in the world: (1, 0, 0) is doubled and then turned to (0, 2, 0). The anchor
    // below belongs to the actor's own frame, so it is doubled but not turned.
    pinDirect.targetPosition = {0.0f, 2.0f, 0.0f};
    pinDirect.localPosition = {1.0f, 1.0f, 1.0f};
    // Attached to the same actors as the prefab's constraints, so both are evaluated at the same
    // poses and can be compared number by number.
    Constraint* slideMade = _scene->CreateRigidPrismaticJointConstraint(slideDirect, error);
    Constraint* pinMade = _scene->CreateRigidPivotPositionConstraint(pinDirect, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The tolerance allows for rounding in the rotated values. Lists of different length count as
    // unequal, which keeps the loop from reading past the shorter one.
    const auto near = [](const DynamicArray<float>& a, const DynamicArray<float>& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::fabs(a[i] - b[i]) > 1e-5f) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(near(result.constraints[0]->EvaluateConstraint(), slideMade->EvaluateConstraint()));
    EXPECT_TRUE(near(result.constraints[1]->EvaluateConstraint(), pinMade->EvaluateConstraint()));
    // A changed axis gives another value: the comparison can tell.
    RigidPivotPositionConstraintParams unscaled = pinDirect;
    unscaled.localPosition = pin.localPosition;
    Constraint* unscaledMade = _scene->CreateRigidPivotPositionConstraint(unscaled, error);
    EXPECT_FALSE(near(result.constraints[1]->EvaluateConstraint(), unscaledMade->EvaluateConstraint()));

    // A record the scene refuses ends with the scene's message.
    auto refused = std::make_shared<ScenePrefab>(*pair);
    refused->constraints.rigidPrismaticJoint[0].freeAxis = {0.0f, 0.0f, 0.0f};
    ScenePrefab refusing;
    refusing.prefabs.push_back(Reference("m", refused));
    Error refusedError;
    const AddToSceneResult partial = AddToScene(refusing, _scene, PrefabParams{}, refusedError);
    // The same fault given to the scene directly, to obtain the message that the prefab is
    // expected to pass on.
    slideDirect.freeAxis = {0.0f, 0.0f, 0.0f};
    Error directError;
    _scene->CreateRigidPrismaticJointConstraint(slideDirect, directError);
    EXPECT_FALSE(refusedError.IsOK());
    EXPECT_STREQ(refusedError.GetMessage(), directError.GetMessage());
    EXPECT_EQ(partial.actors.size(), 2u);
    // The refused joint comes first, so the pin after it is not made either; creation stops at the
    // first failure, and only the two actors remain.
    EXPECT_TRUE(partial.constraints.empty());
}

// ---- an asynchronous scene

TEST_F(PrefabInstancingTest, AnAsynchronousSceneTakesADocumentInAQueuedCommand) {
    Error error;
    AsyncScene* async = _context->CreateAsyncScene("async", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ScenePrefab document;
    document.actors.rigid.push_back(Box("first"));
    document.actors.rigid.push_back(Box("second", {2.0f, 0.0f, 0.0f}));
    document.scene.emplace().gravity = NdArray<float, 3>{0.0f, 0.0f, -1.0f};
    // The command fills in these variables by reference, so they have to live until it has run.
    std::vector<std::string> names;
    Error commandError;
    NdArray<float, 3> gravity{};
    async->QueueCommand([&](Scene* scene) {
        const AddToSceneResult result = AddToScene(document, scene, PrefabParams{}, commandError);
        // Copies the names while the actors still exist. The pointers in the result would be of no
        // use after the scene is destroyed below.
        names = Names(result);
        gravity = scene->GetGravity();
    });
    // The command may run later than the call that queued it, so the values can be read only after
    // this wait.
    async->WaitForQueuedCommands();
    _context->DestroyAsyncScene(async);
    EXPECT_TRUE(commandError.IsOK()) << commandError.GetMessage();
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(gravity, (NdArray<float, 3>{0.0f, 0.0f, -1.0f}));
}

TEST_F(PrefabInstancingTest, AnEmptyDocumentAddsNothingAndAHeldErrorStopsEverything) {
    Error error;
    const AddToSceneResult empty = AddToScene(ScenePrefab{}, _scene, PrefabParams{}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(empty.actors.empty() && empty.constraints.empty());

    ScenePrefab document;
    document.actors.rigid.push_back(Box("box"));
    Error held;
    // An error set before the call has to stop it at once and must not be replaced by a later
    // message.
    TARVO_SET_ERROR(held, "earlier");
    EXPECT_TRUE(AddToScene(document, _scene, PrefabParams{}, held).actors.empty());
    EXPECT_STREQ(held.GetMessage(), "earlier");
    // A missing scene is reported as an error of its own and is not dereferenced.
    Error noScene;
    AddToScene(document, nullptr, PrefabParams{}, noScene);
    EXPECT_STREQ(noScene.GetMessage(), "Invalid scene");
    EXPECT_EQ(_scene->GetNumActors(), 0);
}

// ---- the instance's forms, directly

TEST(PrefabInstanceTransform, RotationVectorsTurnWithTheInstance) {
    // v is a rotation vector: its direction is the axis and its length the angle in radians.
    struct Case {
        Quaternion q;
        NdArray<float, 3> v;
        NdArray<float, 3> expected;
    };
    const float pi = 3.14159265f;
    // The zero vector has no axis and has to give the instance's rotation alone. Turns about the
    // same axis add up, pi/2 + pi/4 = 3 pi/4, or cancel to zero. With an angle of 1e-12, dividing
    // by the length must not produce NaN, which would fail the comparison.
    const Case cases[] = {
        {kQuarterZ, {0, 0, 0}, {0, 0, pi / 2}},
        {Quaternion::Identity(), {pi / 2, 0, 0}, {pi / 2, 0, 0}},
        {kQuarterZ, {0, 0, pi / 4}, {0, 0, 3 * pi / 4}},
        {kQuarterZ, {0, 0, -pi / 2}, {0, 0, 0}},
        {Quaternion::Identity(), {1e-12f, 0, 0}, {1e-12f, 0, 0}},
    };
    for (const Case& c : cases) {
        prefab::detail::InstanceTransform instance;
        instance.q = c.q;
        const NdArray<float, 3> turned = prefab::detail::RotateRotationVector(instance, c.v);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(turned[i], c.expected[i], 1e-6f) << i;
        }
    }
    // The instance's quarter turn about x after the vector's quarter turn about y: 120 degrees about
    // (1, 1, 1) / sqrt(3); the other order would give (1, 1, -1).
    prefab::detail::InstanceTransform x;
    x.q = Quaternion{kHalfTurnSqrt, 0.0f, 0.0f, kHalfTurnSqrt};
    const NdArray<float, 3> turned = prefab::detail::RotateRotationVector(x, {0, pi / 2, 0});
    // The angle is 2 pi / 3, about 2.0944, and each component of the unit axis is 1 / sqrt(3),
    // which gives about 1.2092 per component.
    const float third = 2.0f * pi / 3.0f / std::sqrt(3.0f);
    EXPECT_NEAR(turned[0], third, 1e-6f);
    EXPECT_NEAR(turned[1], third, 1e-6f);
    EXPECT_NEAR(turned[2], third, 1e-6f);
}

TEST(PrefabInstanceTransform, ConstraintParametersCarryIntoTheInstance) {
    prefab::detail::InstanceTransform instance;
    instance.q = kQuarterZ;
    instance.t = {1.0f, 0.0f, 0.0f};
    instance.s = 2.0f;
    // The first scale belongs to actor A, or to the only actor, and the second to actor B. Both
    // differ from the instance's scale of 2, so using the wrong one of the three gives a wrong
    // number.
    const prefab::detail::MemberScales scales{3.0f, 6.0f};

    RigidSphericalJointConstraintParams ball;
    ball.localPosA = {1.0f, 1.0f, 1.0f};
    ball.localPosB = {1.0f, 0.0f, 0.0f};
    prefab::detail::AdjustForInstance(ball, instance, scales);
    // Anchors lie in the frame of their own actor: A's grows by 3 and B's by 6, and neither is
    // turned or moved with the instance.
    EXPECT_EQ(ball.localPosA, (NdArray<float, 3>{3.0f, 3.0f, 3.0f}));
    EXPECT_EQ(ball.localPosB, (NdArray<float, 3>{6.0f, 0.0f, 0.0f}));

    RigidPrismaticJointConstraintParams slide;
    slide.freeAxis = {1.0f, 0.0f, 0.0f};
    slide.max = 0.5f;
    prefab::detail::AdjustForInstance(slide, instance, scales);
    EXPECT_NEAR(slide.freeAxis[0], 0.0f, 1e-6f);
    EXPECT_NEAR(slide.freeAxis[1], 1.0f, 1e-6f);
    // The range is a distance between two actors and uses the instance's scale, 0.5 x 2 = 1, not
    // that of either member. The absent minimum stays absent.
    EXPECT_EQ(slide.max, 1.0f);
    EXPECT_FALSE(slide.min.has_value());

    RigidPivotToRigidTargetConstraintParams target;
    // Length 2 on purpose. The result keeps that length, so z and w come out as 2 x 0.7071, about
    // 1.4142.
    target.targetTransform.rotation = {0.0f, 0.0f, 0.0f, 2.0f};
    target.targetTransform.translation = {1.0f, 0.0f, 0.0f};
    target.localPosition = {1.0f, 0.0f, 0.0f};
    prefab::detail::AdjustForInstance(target, instance, scales);
    // Turned as given, not normalised.
    EXPECT_NEAR(target.targetTransform.rotation.z, 2.0f * kHalfTurnSqrt, 1e-6f);
    EXPECT_NEAR(target.targetTransform.rotation.w, 2.0f * kHalfTurnSqrt, 1e-6f);
    // A target in the world takes the full transform: (1, 0, 0) is doubled, turned to (0, 2, 0)
    // and moved to (1, 2, 0). The local position only takes the scale of its actor, 3.
    EXPECT_NEAR(target.targetTransform.translation[0], 1.0f, 1e-6f);
    EXPECT_NEAR(target.targetTransform.translation[1], 2.0f, 1e-6f);
    EXPECT_EQ(target.localPosition, (NdArray<float, 3>{3.0f, 0.0f, 0.0f}));

    DeformableNodePositionConstraintParams node;
    node.position = {0.0f, 1.0f, 0.0f};
    prefab::detail::AdjustForInstance(node, instance, scales);
    // (0, 1, 0) is doubled, turned to (-2, 0, 0) and moved by 1 to (-1, 0, 0).
    EXPECT_NEAR(node.position[0], -1.0f, 1e-6f);
    EXPECT_NEAR(node.position[1], 0.0f, 1e-6f);

    ArticulatedSingleDofRangeConstraintParams range;
    range.minValue = -0.5f;
    range.maxValue = 0.25f;
    prefab::detail::AdjustForInstance(range, instance, scales);
    // The limits of a single degree of freedom use the actor's scale: -0.5 x 3 = -1.5, and 0.25 x
    // 3 = 0.75.
    EXPECT_EQ(range.minValue, -1.5f);
    EXPECT_EQ(range.maxValue, 0.75f);

    Articulated3dRotationRangeConstraintParams rotations;
    rotations.maxValues = {1.0f, 1.0f, 1.0f};
    prefab::detail::AdjustForInstance(rotations, instance, scales);
    // These limits are angles, which no scale may change.
    EXPECT_EQ(rotations.maxValues, (NdArray<float, 3>{1.0f, 1.0f, 1.0f}));
}

TEST(PrefabInstanceTransform, StretchedMassPropertiesMatchTheStretchedBox) {
    // A box of sides (a, b, c) and mass m about its centre: I = m/12 (b^2 + c^2, a^2 + c^2, a^2 + b^2).
    const auto box = [](float m, float a, float b, float c) {
        return NdArray<float, 6>{m * (b * b + c * c) / 12, 0, 0, m * (a * a + c * c) / 12, 0, m * (a * a + b * b) / 12};
    };
    std::optional<float> mass = 2.0f;
    // Half of the sides 1, 2 and 3, which places one corner of the box at the origin.
    std::optional<NdArray<float, 3>> center = NdArray<float, 3>{0.5f, 1.0f, 1.5f};
    std::optional<NdArray<float, 6>> inertia = box(2.0f, 1.0f, 2.0f, 3.0f);
    // The volume factor is |2 x 0.5 x -3| = 3, so the mass goes from 2 to 6. The negative sign
    // mirrors the centre's z but must not make the mass or the inertia negative.
    prefab::detail::ScaleMassProperties(mass, center, inertia, {2.0f, 0.5f, -3.0f});
    EXPECT_FLOAT_EQ(*mass, 6.0f);
    EXPECT_EQ(*center, (NdArray<float, 3>{1.0f, 0.5f, -4.5f}));
    // The stretched sides are 2, 1 and 9, and the expected diagonal is 41, 42.5 and 2.5. As the
    // stretch differs by axis, multiplying the old diagonal by one common factor could not give
    // these values.
    const NdArray<float, 6> expected = box(6.0f, 2.0f, 1.0f, 9.0f);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR((*inertia)[i], expected[i], 1e-4f) << i;
    }
    // Absent values stay absent.
    std::optional<float> noMass;
    std::optional<NdArray<float, 3>> noCenter;
    std::optional<NdArray<float, 6>> noInertia;
    // The function must not fill in a value that the record left open, even though the scale is
    // not 1.
    prefab::detail::ScaleMassProperties(noMass, noCenter, noInertia, {2.0f, 2.0f, 2.0f});
    EXPECT_FALSE(noMass || noCenter || noInertia);
}

} // namespace
} // namespace tarvo
