/*
 * Exports soft pads, a soft skinned pendulum and a skinned robot, then checks the written records
 * and lets the original and the reloaded copy run side by side. The builders at the top make the
 * actors, while the fixture loads an export into a second scene and reads node positions and joint
 * angles from either one. Both scenes are stepped by the same amounts, so a body rebuilt correctly
 * has to stay close to its source. Other tests alter the written scene file to see it refused,
 * leave an actor out of the export, or export a single actor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "prefab/robot_prefab_fixtures.h"
#include "shell/shell_sheets.h"
#include "skinning/soft_skinned_fixtures.h"
#include "testing/skin_meshes.h"

// Soft actors and soft skinned robots written to scene files and read back as the same bodies:
// their records, their model files, what an exclusion leaves out and what the single-actor export
// refuses.

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using prefab::AddToScene;
using prefab::AddToSceneResult;
using prefab::PrefabParams;
using prefab::ScenePrefab;
using testing::RobotPrefabTest;

// Edge length in metres. The skinned cube is built from it, and its expected height at rest is
// half of it.
constexpr float kCube = 0.1f;

// A soft block of 0.3 x 0.3 x 0.06 m (6 x 6 x 2 cells of six tetrahedra), Neo-Hookean with E 1e5,
// resting 2 cm above the origin.
ShapeHandle PadShape(Context* context, Error& error) {
    auto [nodes, tets] = UniformCubeTetMeshData({6, 6, 2}, {0.3f, 0.3f, 0.06f});
    DynamicArray<float> coordinates;
    // The generated block starts at the origin. The shift centres it in x and y, from -0.15 to
    // 0.15, and puts it between 0.02 and 0.08 in z.
    for (const NdArray<float, 3>& p : nodes) {
        coordinates.push_back(p[0] - 0.15f);
        coordinates.push_back(p[1] - 0.15f);
        coordinates.push_back(p[2] + 0.02f);
    }
    DynamicArray<int32_t> connectivity;
    for (const auto& t : tets) {
        // The shape takes flat lists: three floats for each node and four node indices for each
        // tetrahedron.
        for (int k = 0; k < 4; ++k) {
            connectivity.push_back(t[k]);
        }
    }
    return context->CreateTetMeshShape(coordinates, connectivity, error);
}

// On failure the returned pointer is null and the failure is already recorded, so callers assert
// on it before use.
Actor* AddPad(Context* context, Scene* scene, bool recentring) {
    Error error;
    SoftActorParams pad;
    pad.name = "pad";
    pad.shape = PadShape(context, error);
    pad.material.neoHookean.youngsModulus = 1e5f;
    pad.material.neoHookean.poissonRatio = 0.3f;
    pad.material.density = 1000.0f;
    experimental::ExperimentalSoftActorParams experimentalParams;
    // The collider choice is left open on purpose: the pad test checks that the export writes the
    // type it was resolved to and not Auto.
    experimentalParams.colliderType = ColliderType::Auto;
    experimentalParams.useRecentering = recentring;
    Actor* actor = experimental::CreateSoftActor(scene, pad, experimentalParams, error);
    EXPECT_NE(actor, nullptr) << error.GetMessage();
    return actor;
}

// The pendulum of the soft skinned tests with its link named arm and its cube, the sleeve,
// attached to it, posed gravity, inertia and stress on.
Actor* AddPendulum(Context* context, Scene* scene) {
    Error error;
    const ShapeHandle cube = context->CreateModelShape(testing::SoftCubeModel(2), error);
    const ShapeHandle bob = context->CreateMeshShape(testing::LinkBob(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    SoftSkinnedActorParams params = testing::SoftPendulum(cube, bob);
    // These names reappear in the exported record, and the tests look for them there. The part's
    // name also goes into the name of its model file.
    params.skeletonParams.links[0].name = "arm";
    params.softParams[0].name = "sleeve";
    SoftMaterialParams& material = params.softParams[0].material;
    material.type = SoftMaterialType::NeoHookean;
    material.neoHookean.youngsModulus = 1e7f;
    material.neoHookean.poissonRatio = 0.3f;
    // The entry must equal the name given to the link above; an entry that matches no link of the
    // skeleton is refused.
    params.softAttachLinks.push_back("arm");
    Actor* skeleton = scene->CreateSoftSkinnedActor(params, error);
    EXPECT_NE(skeleton, nullptr) << error.GetMessage();
    return skeleton;
}

// The one-link robot on a Free root whose skin is a 0.1 m cube of tetrahedra, 5 cm above the
// static box's top at z = 0.
Actor* AddSkinnedCube(Context* context, Scene* scene) {
    Error error;
    // Half the edge, 0.05, so the skin and the link's own box both reach from -0.05 to 0.05 around
    // the link's origin.
    const float h = 0.5f * kCube;
    const MeshData skin = testing::OnBoneZero(testing::SkinTetMesh({1, 1, 1}, {kCube, kCube, kCube}, {-h, -h, -h}));
    ArticulatedJointParams joint;
    // A Free root joint ties the body to nothing, so it can drop onto the box.
    joint.type = ArticulatedJointType::Free;
    ArticulatedLinkParams link;
    link.name = "body";
    link.shape = testing::BoxSurfaceShape(context, {-h, -h, -h}, {kCube, kCube, kCube}, error);
    link.mass = 1.0f;
    ArticulatedActorParams params;
    params.name = "skinned cube";
    params.joints.push_back(joint);
    params.links.push_back(link);
    // The centre starts at 0.05 + 0.05 = 0.1, which leaves the underside at 0.05.
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.05f + h};
    // The skin is optional. It has to be created here before the next line may write to its shape.
    params.skin.emplace();
    params.skin->shape = context->CreateMeshShape(skin, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* robot = scene->CreateArticulatedActor(params, error);
    EXPECT_NE(robot, nullptr) << error.GetMessage();
    return robot;
}

// Adds the way back from a file to a live scene, and the readings with which two scenes are
// compared.
class SoftExportTest : public RobotPrefabTest {
protected:
    // The scene file written under name, loaded and added to a new scene.
    Scene* LoadBack(const std::string& name, AddToSceneResult& added) {
        // An export called "pad" is found at pad/pad.tarvo_scene below the test folder.
        Error error;
        const fs::path file = _dir.path() / name / (name + ".tarvo_scene");
        ScenePrefab document = prefab::LoadFromFile(file.string(), "", _context.get(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        Scene* copy = _context->CreateScene("copy");
        // The actors listed in added belong to the returned scene, so they are valid only as long
        // as that scene is.
        added = AddToScene(document, copy, PrefabParams{}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return copy;
    }

    // World node positions: a re-centred pad holds them in its moving frame.
    static std::vector<float> Nodes(Actor* actor) {
        Error error;
        // The pad test registers the node position query on both actors before it steps them and
        // then reads the positions here.
        const Span<const float> nodes = actor->GetNodePositions(error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        const TransformRT root = actor->GetRootTransform();
        std::vector<float> world(nodes.size());
        // Nodes lie as x, y, z triples. The bound ends the loop before an incomplete triple could
        // be read.
        for (size_t i = 0; i + 2 < nodes.size(); i += 3) {
            const NdArray<float, 3> p = root.TransformPoint({nodes[i], nodes[i + 1], nodes[i + 2]});
            std::copy(p.begin(), p.end(), world.begin() + std::ptrdiff_t(i));
        }
        return world;
    }

    // Returns null when nothing of that type was added, so callers assert on the result first.
    static Actor* FirstOf(const AddToSceneResult& added, ActorType type) {
        const auto actors = added.Filter(type);
        return actors.empty() ? nullptr : actors[0];
    }

    // The buffer has room for one value, so this is only for a skeleton with a single degree of
    // freedom.
    static float JointAngle(Actor* skeleton) {
        float pose[1] = {};
        Error error;
        skeleton->GetArticulatedPose(Span<float>(pose, 1), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return pose[0];
    }

    // Counts the direct entries of the folder without going deeper. A missing folder counts as 0,
    // where the iterator would throw.
    size_t FilesIn(const fs::path& folder) {
        std::error_code ec;
        if (!fs::exists(folder, ec)) {
            return 0;
        }
        return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
};

// ---- soft actors

class SoftPadExportTest : public SoftExportTest, public ::testing::WithParamInterface<bool> {};

// Runs once with recentring and once without, because the setting has to survive the file and must
// not alter the motion.
TEST_P(SoftPadExportTest, APadBesideABoxLoadsBackAndFallsOntoItTheSameWay) {
    const bool recentring = GetParam();
    // The box reaches from -0.2 to 0 in z, so its top is at z = 0 and the pad starts 2 cm above
    // it.
    Scene* scene = testing::SceneOverBox(_context.get(), "pad on a box", {-0.5f, -0.5f, -0.2f}, {1.0f, 1.0f, 0.2f});
    Actor* pad = AddPad(_context.get(), scene, recentring);
    ASSERT_NE(pad, nullptr);
    Error error;
    prefab::ExportScene(scene, "pad", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The log is read before anything else runs, and the line has to match as a whole.
    const std::vector<std::string> info = Texts(LogChannel::Info);
    EXPECT_NE(std::find(info.begin(), info.end(), "Exported soft actor 'pad'"), info.end());

    const ScenePrefab written = Load(_dir.path() / "pad" / "pad.tarvo_scene");
    ASSERT_EQ(written.actors.soft.size(), 1u);
    ASSERT_EQ(written.actors.rigid.size(), 1u);
    EXPECT_TRUE(written.actors.softSkinned.empty());
    const prefab::SoftActorPrefab& record = written.actors.soft[0];
    EXPECT_EQ(record.name, "pad");
    EXPECT_EQ(record.shape, "./generated_assets/pad_soft.tarvo.h5");
    EXPECT_TRUE(fs::exists(_dir.path() / "pad" / "generated_assets" / "pad_soft.tarvo.h5"));
    EXPECT_EQ(record.colliderType, ColliderType::Sdf) << "Auto resolves to the SDF the pad collides with";
    EXPECT_EQ(record.useRecentering, recentring);
    EXPECT_TRUE(record.hasGravity && record.hasInertia && record.hasStress);
    // Compared with the live actor's material and not with the numbers of the builder, so values
    // the builder left at their defaults are covered too.
    EXPECT_EQ(record.material, pad->GetSoftMaterialParams(error));
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    AddToSceneResult added;
    Scene* copy = LoadBack("pad", added);
    Actor* rebuilt = FirstOf(added, ActorType::Soft);
    ASSERT_NE(rebuilt, nullptr);
    // Both actors need the query before the steps, since the node positions are read from its
    // results afterwards.
    pad->RegisterQuery(QueryType::NodePositions, error);
    rebuilt->RegisterQuery(QueryType::NodePositions, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // 100 steps of 0.01 make one second. At 9.81 m/s2 a fall of 2 cm takes about 0.06 s, so most
    // of the run is spent in contact with the box.
    for (int i = 0; i < 100; ++i) {
        scene->Step(0.01);
        copy->Step(0.01);
    }
    const std::vector<float> a = Nodes(pad);
    const std::vector<float> b = Nodes(rebuilt);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    float worst = 0.0f;
    // Keeps the largest difference of any single coordinate, so one stray node is enough to fail.
    for (size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    EXPECT_LT(worst, 1e-5f);
    // The pad came to the box: it fell and was stopped.
    float lowest = a[2];
    // Starting at index 2 and going up by 3 visits only the z coordinates.
    for (size_t i = 2; i < a.size(); i += 3) {
        lowest = std::min(lowest, a[i]);
    }
    // The lowest node began at 0.02. Below 0.015 it has certainly fallen, and above -0.01 it has
    // not sunk through the top of the box at 0. Without this check two pads that never moved would
    // pass as well.
    EXPECT_LT(lowest, 0.015f);
    EXPECT_GT(lowest, -0.01f);
}

// Names the two runs On and Off, so a failure report shows which setting was in use.
INSTANTIATE_TEST_SUITE_P(Recentring, SoftPadExportTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// A record has no reduced-order keys: a reduced pad is written as the full-order pad and comes
// back as one.
TEST_F(SoftExportTest, AReducedOrderPadIsWrittenAsItsFullOrderRecord) {
    Error error;
    SoftActorParams pad;
    pad.name = "pad";
    pad.shape = PadShape(_context.get(), error);
    experimental::ExperimentalSoftActorParams experimentalParams;
    experimentalParams.isRom = true;
    experimentalParams.useRecentering = false;
    experimentalParams.rom.romSource = DynamicString("polynomial_crom_order_1");
    Actor* reduced = experimental::CreateSoftActor(_scene, pad, experimentalParams, error);
    ASSERT_NE(reduced, nullptr) << error.GetMessage();
    // Three degrees of freedom for each node. With nodes at the cell corners only, 6 x 6 x 2 cells
    // have 7 x 7 x 3 = 147 nodes, which makes 441.
    const int fullDofs = int(3 * UniformCubeTetMeshData({6, 6, 2}, {0.3f, 0.3f, 0.06f}).first.size());
    // Makes sure the pad really is reduced; otherwise coming back at full order would prove
    // nothing.
    ASSERT_LT(reduced->GetNumDofs(), fullDofs);
    prefab::ExportScene(_scene, "reduced", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab written = Load(_dir.path() / "reduced" / "reduced.tarvo_scene");
    ASSERT_EQ(written.actors.soft.size(), 1u);
    EXPECT_EQ(written.actors.soft[0].shape, "./generated_assets/pad_soft.tarvo.h5");
    EXPECT_FALSE(written.actors.soft[0].useRecentering);

    AddToSceneResult added;
    LoadBack("reduced", added);
    Actor* full = FirstOf(added, ActorType::Soft);
    ASSERT_NE(full, nullptr);
    // The count equals that of the whole mesh, so the rebuilt actor is not a reduced one.
    EXPECT_EQ(full->GetNumDofs(), fullDofs);
}

// ---- soft skinned robots

TEST_F(SoftExportTest, ASoftSkinnedPendulumLoadsBackAndSwingsTheSameWay) {
    // Gravity is set along -z before the export, so the file carries it and the copy swings under
    // the same pull.
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    Actor* pendulum = AddPendulum(_context.get(), _scene);
    ASSERT_NE(pendulum, nullptr);
    Error error;
    prefab::ExportScene(_scene, "pendulum", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    const ScenePrefab written = Load(_dir.path() / "pendulum" / "pendulum.tarvo_scene");
    EXPECT_TRUE(written.actors.soft.empty()) << "a soft part is written inside its robot";
    EXPECT_TRUE(written.actors.articulated.empty());
    ASSERT_EQ(written.actors.softSkinned.size(), 1u);
    const prefab::SoftSkinnedActorPrefab& record = written.actors.softSkinned[0];
    EXPECT_EQ(record.skeletonParams.name, "pendulum");
    ASSERT_EQ(record.skeletonParams.links.size(), 1u);
    EXPECT_EQ(record.skeletonParams.links[0].name, "arm");
    ASSERT_EQ(record.softParams.size(), 1u);
    EXPECT_EQ(record.softParams[0].name, "sleeve");
    // The file name is made from the robot's name, the part's name and the kind, so parts of the
    // same name in different robots do not meet in one file.
    EXPECT_EQ(record.softParams[0].shape, "./generated_assets/pendulum_sleeve_soft.tarvo.h5");
    EXPECT_FALSE(record.softParams[0].hasGravity);
    EXPECT_FALSE(record.softParams[0].useRecentering);
    // The part's own terms are off while the robot's, checked further down, are on. A rebuilt
    // robot needs both halves of this split.
    EXPECT_FALSE(record.softParams[0].hasInertia || record.softParams[0].hasStress)
        << "the part's terms are all posed";
    ASSERT_EQ(record.softAttachLinks.size(), 1u);
    EXPECT_EQ(record.softAttachLinks[0], "arm");
    EXPECT_FALSE(record.enableCollidingLinks);
    EXPECT_TRUE(record.hasGravity && record.hasInertia && record.hasStress);
    EXPECT_FALSE(record.skeletonParams.skin.has_value());

    AddToSceneResult added;
    Scene* copy = LoadBack("pendulum", added);
    // A soft skinned robot is listed under the articulated type once it is in a scene, though its
    // record sits in the softSkinned list.
    Actor* rebuilt = FirstOf(added, ActorType::Articulated);
    ASSERT_NE(rebuilt, nullptr);
    ASSERT_EQ(rebuilt->GetNestedSoftActors(error).size(), 1u);
    // Both pendulums are set to the same angle after loading, which gives them a common start away
    // from the hanging position.
    const float start[] = {0.05f};
    pendulum->SetArticulatedPoseFromJoints(Span<const float>(start, 1), error);
    rebuilt->SetArticulatedPoseFromJoints(Span<const float>(start, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    float worst = 0.0f;
    float lowest = 0.05f;
    // 1000 steps of 0.002 make two seconds. The angles are compared after each step, so a
    // difference that later closes again is still caught.
    for (int step = 0; step < 1000; ++step) {
        _scene->Step(0.002);
        copy->Step(0.002);
        const float a = JointAngle(pendulum);
        worst = std::max(worst, std::fabs(a - JointAngle(rebuilt)));
        lowest = std::min(lowest, a);
    }
    EXPECT_LT(worst, 1e-4f);
    // From 0.05 on one side an angle below -0.04 is nearly the full swing to the other, which
    // rules out a pair of pendulums that agree because neither moves.
    EXPECT_LT(lowest, -0.04f) << "both swung through to the other side";
}

TEST_F(SoftExportTest, ASkinnedCubeRobotLoadsBackAndComesToRestAtTheSameHeight) {
    Scene* scene = testing::SceneOverBox(_context.get(), "skin drop", {-0.5f, -0.5f, -0.2f}, {1.0f, 1.0f, 0.2f});
    Actor* robot = AddSkinnedCube(_context.get(), scene);
    ASSERT_NE(robot, nullptr);
    Error error;
    prefab::ExportScene(scene, "cube", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab written = Load(_dir.path() / "cube" / "cube.tarvo_scene");
    ASSERT_EQ(written.actors.articulated.size(), 1u);
    ASSERT_TRUE(written.actors.articulated[0].skin.has_value());
    const std::string& skin = written.actors.articulated[0].skin->shape;
    EXPECT_TRUE(skin.ends_with("_skin.tarvo.h5")) << skin;

    AddToSceneResult added;
    Scene* copy = LoadBack("cube", added);
    Actor* rebuilt = FirstOf(added, ActorType::Articulated);
    ASSERT_NE(rebuilt, nullptr);
    // A handle is looked up in the scene that its robot belongs to. The copy's link therefore goes
    // through the copy scene.
    Actor* body = scene->GetActor(robot->GetNestedLinkActors(error)[0]);
    Actor* copyBody = copy->GetActor(rebuilt->GetNestedLinkActors(error)[0]);
    ASSERT_TRUE(body != nullptr && copyBody != nullptr);
    for (int i = 0; i < 1000; ++i) {
        scene->Step(0.002);
        copy->Step(0.002);
    }
    // After two seconds the centre should have come down from 0.1 to half an edge above the box,
    // 0.05. The rest height is allowed 3 mm, the difference between the two scenes only 1 mm.
    const float a = body->GetCenterOfMassTransform(error).translation[2];
    const float b = copyBody->GetCenterOfMassTransform(error).translation[2];
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_NEAR(a, 0.5f * kCube, 0.003f) << "rests on its skin";
    EXPECT_NEAR(a, b, 1e-3f);
}

// ---- files that do not hold what they name

std::string ReadText(const fs::path& path) {
    // A file that cannot be opened yields an empty string and no failure.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller loads it.
    std::ofstream(path, std::ios::trunc) << text;
}

// Changes only the first occurrence. A text that is not there fails the test, as the case would
// otherwise run on an unchanged file. The assertion leaves only this helper, not the calling test.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// An exported pad, pendulum and crate whose scene file was then changed: each change is refused
// with its message through the loader's or the scene's error. The loader's refusals make nothing;
// a link name that only the scene can resolve stops the robot, the actors made before it stay
// listed.
TEST_F(SoftExportTest, ChangedFilesOfSoftActorsAreRefusedWithTheirMessage) {
    ASSERT_NE(AddPad(_context.get(), _scene, true), nullptr);
    ASSERT_NE(AddPendulum(_context.get(), _scene), nullptr);
    ASSERT_NE(AddBox(_scene, "crate"), nullptr);
    Error error;
    prefab::ExportScene(_scene, "bench", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const fs::path folder = _dir.path() / "bench";
    const std::string original = ReadText(folder / "bench.tarvo_scene");

    // A case is one replacement in the scene file together with the message it must lead to.
    struct Case {
        const char* what;
        std::string from;
        std::string to;
        const char* message;
    };
    // The first case includes the line end, so it matches "arm" only where the name closes its
    // line. The third points the pad at the crate's file, which exists but holds a surface and no
    // tetrahedra. The last adds a stray bracket, so the text is no longer valid JSON.
    const Case cases[] = {
        {"an attachment link the robot lacks", "\"arm\"\n", "\"leg\"\n",
         "SoftSkinnedActorParams::softAttachLinks entry does not match any skeleton link local name."},
        {"a missing part model file", "pendulum_sleeve_soft.tarvo.h5", "missing_soft.tarvo.h5", "File not found."},
        {"a soft shape that is a surface", "pad_soft.tarvo.h5", "crate_rigid.tarvo.h5",
         "Cannot create actor. Requires a TetrahedralMeshShape."},
        {"a cut record", "\"softSkinned\"", "\"softSkinned\" ]",
         "Failed to open prefab file for reading. See log (above) for details."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the untouched text each time, so the changes do not add up.
        std::string text = original;
        Replace(text, c.from, c.to);
        // The changed file lies beside the exported one, because its model paths are relative and
        // would not resolve from another folder.
        const fs::path file = folder / "changed.tarvo_scene";
        WriteText(file, text);
        Error refused;
        ScenePrefab document = prefab::LoadFromFile(file.string(), "", _context.get(), refused);
        Scene* copy = _context->CreateScene("copy");
        // The document is added even when loading was refused, with the same error object, so the
        // first message must still be there afterwards.
        const AddToSceneResult added = AddToScene(document, copy, PrefabParams{}, refused);
        ASSERT_FALSE(refused.IsOK());
        EXPECT_STREQ(refused.GetMessage(), c.message);
        EXPECT_TRUE(added.Filter(ActorType::Articulated).empty());
        // Holds for a refusal by the loader, where both are zero, and for one by the scene, where
        // actors made earlier remain and must not go unlisted.
        EXPECT_EQ(copy->GetNumActors(), int(added.actors.size())) << "every actor made is listed";
    }
}

// ---- what an exclusion leaves out

TEST_F(SoftExportTest, ExcludingThePendulumLeavesOutItsSleeveAndTheSleevesHandleIsRefused) {
    Actor* pendulum = AddPendulum(_context.get(), _scene);
    ASSERT_NE(pendulum, nullptr);
    AddBox(_scene, "crate");
    Error error;
    const ActorHandle skeleton = pendulum->GetHandle();
    // Only the skeleton's handle is passed; its soft part has to disappear along with it.
    prefab::ExportSceneExcluding(_scene, "rest", _dir.path().string(), Span<const ActorHandle>(&skeleton, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab written = Load(_dir.path() / "rest" / "rest.tarvo_scene");
    EXPECT_TRUE(written.actors.soft.empty());
    EXPECT_TRUE(written.actors.softSkinned.empty());
    EXPECT_TRUE(written.actors.articulated.empty());
    EXPECT_EQ(written.actors.rigid.size(), 1u);
    // The file names are checked too, since a model file written for nothing would not show in the
    // records.
    for (const auto& entry : fs::directory_iterator(_dir.path() / "rest" / "generated_assets")) {
        EXPECT_EQ(entry.path().filename().string().find("sleeve"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(FilesIn(_dir.path() / "rest" / "generated_assets"), 1u);

    // The opposite request: the handle of the nested part alone. It is refused with a message,
    // because a robot cannot be written without its part.
    const ActorHandle sleeve = pendulum->GetNestedSoftActors(error)[0];
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    prefab::ExportSceneExcluding(_scene, "nested", _dir.path().string(), Span<const ActorHandle>(&sleeve, 1), error);
    EXPECT_STREQ(error.GetMessage(), "ExportSceneExcluding does not support nested actor handles. Pass the "
                                     "top-level articulated or soft-skinned actor handle instead.");
    // No folder was made, so the handles are checked before the disk is touched.
    EXPECT_FALSE(fs::exists(_dir.path() / "nested"));
}

// ---- the single-actor export

TEST_F(SoftExportTest, ExportActorWritesASoftActorAndRefusesSoftSkinnedAndShellActors) {
    Actor* pad = AddPad(_context.get(), _scene, true);
    Actor* pendulum = AddPendulum(_context.get(), _scene);
    Error error;
    experimental::ShellActorParams sheet =
        testing::DrapeSheetParams(_context.get(), testing::MakeSquareSheet(5, 0.4f, 0.5f), error);
    Actor* shell = experimental::CreateShellActor(_scene, sheet, error);
    ASSERT_TRUE(pad != nullptr && pendulum != nullptr && shell != nullptr) << error.GetMessage();

    // The pad's own name is replaced by the export name, both in the record and in its model file.
    prefab::ExportActor(pad, "actor", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab written = Load(_dir.path() / "actor" / "actor.tarvo_scene");
    ASSERT_EQ(written.actors.soft.size(), 1u);
    EXPECT_EQ(written.actors.soft[0].name, "actor");
    EXPECT_EQ(written.actors.soft[0].shape, "./generated_assets/actor_soft.tarvo.h5");
    EXPECT_TRUE(written.actors.rigid.empty() && written.actors.articulated.empty() &&
                written.actors.softSkinned.empty());

    // Each refusal has a folder name of its own, so the check that nothing was written looks at
    // that attempt alone.
    struct Refusal {
        Actor* actor;
        const char* folder;
        const char* message;
    };
    const Refusal refusals[] = {
        {pendulum, "robot", "ExportActor does not support soft-skinned actors. Use ExportScene instead."},
        {shell, "sheet", "Actor type is unsupported for prefab export."},
    };
    for (const Refusal& refusal : refusals) {
        // A new error for each attempt keeps the message of one refusal from being taken for that
        // of the next.
        Error refused;
        prefab::ExportActor(refusal.actor, refusal.folder, _dir.path().string(), refused);
        EXPECT_STREQ(refused.GetMessage(), refusal.message);
        EXPECT_FALSE(fs::exists(_dir.path() / refusal.folder)) << refusal.folder;
    }
}

} // namespace
} // namespace tarvo
