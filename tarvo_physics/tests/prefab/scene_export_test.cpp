/*
 * Builds small scenes of rigid boxes, exports them into a temporary folder and checks the result
 * on three levels: the records of the loaded document, the raw files on disk, and a second live
 * scene built from them. The fixture supplies a fresh context, scene and folder for each test, and
 * its Load helper reads a scene file without making shapes. The failure tests compare a snapshot
 * of the whole folder before and after an export. One of them replaces the function that writes
 * model files, which is state shared by the process, so the fixture puts it back after each test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

#include "prefab/tarvo_scene_export.h"
#include "testing/context_fixtures.h"
#include "testing/prefab_fixtures.h"

// Exporting live scenes and actors as scene files: what loads back, the names given, and exports
// that fail leaving the disk as it was.

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using prefab::ScenePrefab;

// The tests compare the entire message, so a rewording in the exporter has to be repeated here.
constexpr const char* kInvalidName = "Invalid export name. It must be a plain folder and file name.";
constexpr const char* kDirectories = "Failed to create export directories";

// Compares component by component, so a quaternion and its negative count as different although
// they are the same rotation.
void ExpectNear(const Quaternion& a, const Quaternion& b) {
    EXPECT_NEAR(a.x, b.x, 1e-7);
    EXPECT_NEAR(a.y, b.y, 1e-7);
    EXPECT_NEAR(a.z, b.z, 1e-7);
    EXPECT_NEAR(a.w, b.w, 1e-7);
}

// Every file under root, relative path to bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    // The recursive iterator throws on a folder that does not exist, so a missing root is answered
    // with an empty map.
    if (!fs::exists(root)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        // Folders get an entry of their own, so even an empty folder left behind makes two
        // snapshots differ.
        files[relative] = entry.is_regular_file() ? testing::ReadText(entry.path()) : "<dir>";
    }
    return files;
}

// Base of the tests that need a live scene. Members are destroyed in reverse order, the folder
// first and the context last.
class SceneExportTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        _scene = _context->CreateScene("workbench");
    }
    // Passing null brings back normal writing. Doing it here covers a test that a fatal assertion
    // ended before its own reset.
    void TearDown() override {
        scene_export::SetModelFileWriter(nullptr);
        LogCaptureTest::TearDown();
    }

    // The box has its corner at the local origin and is not centred: the default one spans 0 to 1
    // on each axis, with its centre at 0.5.
    ShapeHandle Box(NdArray<float, 3> size = {1.0f, 1.0f, 1.0f}) {
        Error error;
        ShapeHandle shape = testing::BoxSurfaceShape(_context.get(), {0.0f, 0.0f, 0.0f}, size, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return shape;
    }

    // The translation places the local origin, which for the boxes made here is a corner. An empty
    // name is allowed and leaves the actor unnamed.
    Actor* AddRigid(Scene* scene, const std::string& name, ShapeHandle shape, NdArray<float, 3> translation = {},
                    bool isStatic = false) {
        RigidActorParams params;
        params.name = name;
        params.shape = shape;
        params.isStatic = isStatic;
        params.worldFromLocal.translation = translation;
        Error error;
        Actor* actor = scene->CreateRigidActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }

    // The shallow load takes no context, so shapes stay the path strings of the file and can be
    // compared as text.
    ScenePrefab Load(const fs::path& file) {
        Error error;
        ScenePrefab document = prefab::ShallowLoadFromFile(file.string(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return document;
    }

    // Keeps the order of the file, because several tests check that the records are sorted.
    std::vector<std::string> RigidNames(const ScenePrefab& document) {
        std::vector<std::string> names;
        for (const auto& record : document.actors.rigid) {
            names.push_back(record.name);
        }
        return names;
    }

    testing::ContextPtr _context;
    Scene* _scene = nullptr;
    testing::Hdf5TestDir _dir;
};

// ---- what loads back

TEST_F(SceneExportTest, AnExportedSceneLoadsBackIntoAnEqualSceneAndReExportsTheSameFiles) {
    // The scene goes through a full circle: export, load into a second scene, compare the two live
    // scenes, export the second one and compare the two sets of files.
    Error error;
    _scene->SetGravity({0.5f, -1.0f, -9.5f});
    SolverParams solver = _scene->GetSolverParams();
    solver.integrationMethod = IntegrationMethod::BDF2;
    solver.nonLinearSolver.maxIter = 7;
    _scene->SetSolverParams(solver, error);

    // The slab is 10 x 10 x 0.5 and is moved by (-5, -5, -0.5), so it covers -5 to 5 in x and y
    // and its top lies at z = 0.
    RigidActorParams ground;
    ground.name = "ground";
    ground.layer = "floor";
    ground.isStatic = true;
    ground.shape = Box({10.0f, 10.0f, 0.5f});
    ground.worldFromLocal.translation = {-5.0f, -5.0f, -0.5f};
    ground.contact.coulombFrictionCoefficient = 0.8f;
    ground.boundaryElementType = ActorBoundaryElementType::P1Q1;
    _scene->CreateRigidActor(ground, error);

    RigidActorParams heavy;
    heavy.name = "heavy";
    heavy.layer = "cargo";
    heavy.shape = Box({0.5f, 0.25f, 1.0f});
    // A turn of 45 degrees about z: the sine and cosine of 22.5 degrees are 0.38268 and 0.92388.
    heavy.worldFromLocal.rotation = Quaternion{0.0f, 0.0f, 0.38268343f, 0.9238795f};
    heavy.worldFromLocal.translation = {0.1f, 0.2f, 0.3f};
    heavy.density = 2700.0f;
    heavy.contact.penaltySmoothingHalfDistance = 0.01f;
    heavy.hasGravity = false;
    Actor* heavyActor = _scene->CreateRigidActor(heavy, error);

    // Starts as a copy of heavy, then drops the density and gives mass, centre and inertia
    // outright. Between them the two actors cover both ways of stating mass properties.
    RigidActorParams light = heavy;
    light.name = "light";
    light.layer = "probe";
    light.shape = Box();
    light.density.reset();
    light.mass = 2.0f;
    light.centerOfMass = NdArray<float, 3>{0.5f, 0.5f, 0.4f};
    light.momentOfInertia = NdArray<float, 6>{0.4f, 0.01f, 0.0f, 0.3f, 0.0f, 0.2f};
    // Minus one third and 1e-7 have no exact binary value. They come back unchanged only if the
    // file holds enough digits, which the bytewise comparison below checks.
    light.worldFromLocal.translation = {3.0f, -1.0f / 3.0f, 1e-7f};
    light.hasGravity = true;
    Actor* lightActor = _scene->CreateRigidActor(light, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    // One pair of layers is disabled in both directions, one in a single direction, and one pair
    // of actors in both. Disabling actors in a single direction is left to the contact filter
    // test.
    _scene->EnableLayerContactSymmetric("cargo", "floor", false, error);
    _scene->EnableLayerContactAsymmetric("probe", "floor", false, error);
    _scene->EnableActorContactSymmetric(heavyActor->GetHandle(), lightActor->GetHandle(), false,
                                        IncludeNestedActors::Yes, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    DynamicArray<uint8_t> before;
    DynamicArray<uint8_t> after;
    // The state is captured on both sides of the export to show that exporting only reads the
    // scene.
    _scene->CaptureStateToBytes(before, error);
    prefab::ExportScene(_scene, "bench", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    _scene->CaptureStateToBytes(after, error);
    // The form with four iterators also fails when the lengths differ.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin(), after.end())) << "the export changed the scene";

    const fs::path file = _dir.path() / "bench" / "bench.tarvo_scene";
    const ScenePrefab written = Load(file);
    // Loading and saving again must give the very text of the file, so nothing in it is dropped or
    // reformatted by the loader.
    EXPECT_EQ(std::string(prefab::SaveToJsonString(written, error)), testing::ReadText(file));
    EXPECT_EQ(RigidNames(written), (std::vector<std::string>{"ground", "heavy", "light"}));

    // This load is given the context, unlike the shallow one above, as the document is about to be
    // turned into actors.
    ScenePrefab document = prefab::LoadFromFile(file.string(), "", _context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Scene* copy = _context->CreateScene("workbench");
    const prefab::AddToSceneResult added = prefab::AddToScene(document, copy, prefab::PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(added.actors.size(), 3u);

    EXPECT_EQ(copy->GetGravity(), _scene->GetGravity());
    EXPECT_EQ(copy->GetSolverParams().integrationMethod, IntegrationMethod::BDF2);
    EXPECT_EQ(copy->GetSolverParams().nonLinearSolver.maxIter, 7);

    // Actors are paired by name, so the comparison does not depend on the order in which either
    // scene visits them. This needs the three names to be distinct.
    std::map<std::string, Actor*> originals;
    _scene->ForEachActor([&](Actor* actor) { originals[actor->GetName()] = actor; });
    std::map<std::string, Actor*> copies;
    copy->ForEachActor([&](Actor* actor) { copies[actor->GetName()] = actor; });
    ASSERT_EQ(copies.size(), 3u);
    for (const auto& [name, original] : originals) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(copies.contains(name));
        Actor* loaded = copies[name];
        const TransformRT a = original->GetRootTransform();
        const TransformRT b = loaded->GetRootTransform();
        // Comparing bytes is stricter than comparing values: it would tell -0 from 0.
        EXPECT_EQ(std::memcmp(&a.translation, &b.translation, sizeof(a.translation)), 0);
        ExpectNear(a.rotation, b.rotation);
        EXPECT_EQ(original->IsStatic(), loaded->IsStatic());
        EXPECT_EQ(original->GetContactLayer(), loaded->GetContactLayer());
        // Original and copy report into separate errors, which are checked once at the end of the
        // pass.
        Error e1;
        Error e2;
        const ContactParams ca = original->GetContactParams(e1);
        const ContactParams cb = loaded->GetContactParams(e2);
        EXPECT_EQ(ca.coulombFrictionCoefficient, cb.coulombFrictionCoefficient);
        EXPECT_EQ(ca.penaltySmoothingHalfDistance, cb.penaltySmoothingHalfDistance);
        // Mass properties are read for the dynamic actors only; the ground is static.
        if (!original->IsStatic()) {
            EXPECT_EQ(original->GetDensity(e1), loaded->GetDensity(e2));
            EXPECT_EQ(original->GetCenterOfMass(e1), loaded->GetCenterOfMass(e2));
            EXPECT_EQ(original->GetMomentOfInertia(e1), loaded->GetMomentOfInertia(e2));
        }
        EXPECT_TRUE(e1.IsOK() && e2.IsOK()) << e1.GetMessage() << e2.GetMessage();
    }
    // Runs over all nine ordered pairs, an actor against itself included. Both orders are needed
    // because a filter may be one-sided: probe against floor was disabled, floor against probe was
    // not by that call.
    for (const auto& [a, first] : originals) {
        for (const auto& [b, second] : originals) {
            SCOPED_TRACE(a + " against " + b);
            EXPECT_EQ(_scene->IsActorContactEnabled(first->GetHandle(), second->GetHandle(), error),
                      copy->IsActorContactEnabled(copies[a]->GetHandle(), copies[b]->GetHandle(), error));
            const std::string la(first->GetContactLayer());
            const std::string lb(second->GetContactLayer());
            EXPECT_EQ(_scene->IsLayerContactEnabled(la, lb), copy->IsLayerContactEnabled(la, lb));
        }
    }

    // The loaded scene exports the same records and equal model data.
    prefab::ExportScene(copy, "again", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ScenePrefab rewritten = Load(_dir.path() / "again" / "again.tarvo_scene");
    ASSERT_EQ(rewritten.actors.rigid.size(), written.actors.rigid.size());
    // Rotations may differ in the last digits after a round trip. Each is checked with a tolerance
    // and then overwritten with the first file's value, so that the text comparison below can be
    // exact for everything else.
    for (size_t i = 0; i < written.actors.rigid.size(); ++i) {
        auto& record = rewritten.actors.rigid[i];
        ExpectNear(record.rotation, written.actors.rigid[i].rotation);
        record.rotation = written.actors.rigid[i].rotation;
    }
    EXPECT_EQ(prefab::SaveToJsonString(rewritten, error), prefab::SaveToJsonString(written, error));
    for (const auto& record : written.actors.rigid) {
        // Drops the leading "./", so "./generated_assets/x" becomes "generated_assets/x" and can
        // be joined to either export folder.
        const std::string relative = record.shape.substr(2);
        const ModelData a = model::LoadFromFile((_dir.path() / "bench" / relative).string(), error);
        const ModelData b = model::LoadFromFile((_dir.path() / "again" / relative).string(), error);
        // The model data is compared as JSON text, not as file bytes, so the test makes no demand
        // on the layout of the HDF5 files.
        EXPECT_EQ(model::SaveToJsonString(a, error), model::SaveToJsonString(b, error)) << relative;
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// A scene without actors still writes its settings, and the description carries the scene's own
// name and not the export name.
TEST_F(SceneExportTest, AnEmptySceneWritesItsSettingsAndAPresentEmptyContactFilter) {
    Error error;
    prefab::ExportScene(_scene, "empty", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab document = Load(_dir.path() / "empty" / "empty.tarvo_scene");
    ASSERT_TRUE(document.scene.has_value());
    EXPECT_EQ(document.scene->description, "Exported scene: workbench");
    EXPECT_TRUE(document.scene->gravity.has_value());
    EXPECT_TRUE(document.scene->solver.has_value());
    ASSERT_TRUE(document.contactFilter.has_value());
    // The filter exists but none of its four lists do: a kind with no disabled pair is left out
    // instead of being written as an empty list.
    EXPECT_FALSE(document.contactFilter->actorContactSymmetric || document.contactFilter->actorContactAsymmetric ||
                 document.contactFilter->layerContactSymmetric || document.contactFilter->layerContactAsymmetric);
    EXPECT_TRUE(document.actors.rigid.empty());
}

// The record and the model file take the export name, so the actor's own name "box" appears in
// neither: "actor" and the kind "rigid" give actor_rigid.tarvo.h5. Scene settings and contact
// filter belong to a whole scene and are absent.
TEST_F(SceneExportTest, ASingleActorIsWrittenUnderTheExportNameAlone) {
    Error error;
    Actor* box = AddRigid(_scene, "box", Box(), {1.0f, 2.0f, 3.0f});
    prefab::ExportActor(box, "actor", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab document = Load(_dir.path() / "actor" / "actor.tarvo_scene");
    ASSERT_EQ(RigidNames(document), std::vector<std::string>{"actor"});
    EXPECT_EQ(document.actors.rigid[0].shape, "./generated_assets/actor_rigid.tarvo.h5");
    EXPECT_TRUE(fs::is_regular_file(_dir.path() / "actor" / "generated_assets" / "actor_rigid.tarvo.h5"));
    EXPECT_FALSE(document.scene.has_value());
    EXPECT_FALSE(document.contactFilter.has_value());

    // A null actor is refused with an error instead of being dereferenced.
    prefab::ExportActor(nullptr, "actor", _dir.path().string(), error);
    EXPECT_STREQ(error.GetMessage(), "Actor must not be null");
}

// A negative zero of a placement (or any other number) is written 0: equal scenes give equal files.
TEST_F(SceneExportTest, ANegativeZeroIsWrittenZero) {
    Error error;
    // Two components of the placement and one of gravity are negative zeros, so both kinds of
    // record are covered.
    Actor* box = AddRigid(_scene, "box", Box(), {-0.0f, 2.0f, -0.0f});
    _scene->SetGravity({-0.0f, 0.0f, -9.81f});
    prefab::ExportScene(_scene, "scene", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The raw text is searched because a loaded -0.0 compares equal to 0.0 and would hide the
    // sign.
    std::ifstream in(_dir.path() / "scene" / "scene.tarvo_scene");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The searches cover a negative zero written with decimals, at the end of a line and before a
    // comma. The first also matches the start of a number such as -0.05, so keep such values out
    // of this scene.
    EXPECT_EQ(text.find("-0.0"), std::string::npos) << text;
    EXPECT_EQ(text.find("-0\n"), std::string::npos);
    EXPECT_EQ(text.find("-0,"), std::string::npos);
    const ScenePrefab document = Load(_dir.path() / "scene" / "scene.tarvo_scene");
    ASSERT_EQ(document.actors.rigid.size(), 1u);
    EXPECT_EQ(document.actors.rigid[0].translation[1], 2.0f);
    (void)box;
}

// ---- names

TEST_F(SceneExportTest, ActorsSharingANameAreNumberedNewestFirstAndListedByName) {
    Error error;
    const ShapeHandle shape = Box();
    // The boxes are created at x = 0, 1 and 2, so the x of a record tells which of them received
    // which name.
    for (float x : {0.0f, 1.0f, 2.0f}) {
        AddRigid(_scene, "box", shape, {x, 0.0f, 0.0f});
    }
    AddRigid(_scene, "Zeta", shape);
    AddRigid(_scene, "a10", shape);
    AddRigid(_scene, "a2", shape);
    prefab::ExportScene(_scene, "names", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab document = Load(_dir.path() / "names" / "names.tarvo_scene");
    // The order is bytewise: capitals come before small letters, and "a10" precedes "a2" because
    // '1' is less than '2'.
    EXPECT_EQ(RigidNames(document), (std::vector<std::string>{"Zeta", "a10", "a2", "box", "box1", "box2"}));
    std::map<std::string, float> x;
    for (const auto& record : document.actors.rigid) {
        x[record.name] = record.translation[0];
        // One shape for every actor: one file, named after the first actor written.
        EXPECT_EQ(record.shape, document.actors.rigid[0].shape);
    }
    // The newest box, at x = 2, keeps the plain name. The older ones are numbered going back in
    // time, box1 at x = 1 and box2 at x = 0.
    EXPECT_EQ(x["box"], 2.0f);
    EXPECT_EQ(x["box1"], 1.0f);
    EXPECT_EQ(x["box2"], 0.0f);
    size_t files = 0;
    // Counting the folder's entries shows that the shared shape was not also written under other
    // names.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(_dir.path() / "names" / "generated_assets")) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// The made-up name is the actor's type and its entity value, here "rigid_7". The model file then
// adds the kind once more, which gives "rigid_7_rigid".
TEST_F(SceneExportTest, AnUnnamedActorIsNamedByItsTypeAndEntity) {
    Error error;
    const ShapeHandle shape = Box();
    Actor* unnamed = nullptr;
    // Keeps adding unnamed actors until one receives entity value 7, so that the expected name can
    // be a fixed text. The assertion after the loop fails if 16 actors do not get there.
    for (int i = 0; i < 16 && unnamed == nullptr; ++i) {
        Actor* actor = AddRigid(_scene, "", shape);
        if (actor->GetHandle().GetEntityValue() == 7) {
            unnamed = actor;
        }
    }
    ASSERT_NE(unnamed, nullptr);
    prefab::ExportScene(_scene, "unnamed", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<std::string> names = RigidNames(Load(_dir.path() / "unnamed" / "unnamed.tarvo_scene"));
    // The other unnamed actors are exported as well, so the name is searched for and the list is
    // not compared as a whole.
    EXPECT_NE(std::find(names.begin(), names.end(), "rigid_7"), names.end());
    EXPECT_TRUE(fs::exists(_dir.path() / "unnamed" / "generated_assets" / "rigid_7_rigid.tarvo.h5"));
}

TEST(SceneExportFileNames, NamesAreLowerCasedFlattenedAndMadeUnique) {
    // The map carries the numbers given out from one call to the next, so the order of the calls
    // below is part of the test.
    std::unordered_map<std::string, uint32_t> used;
    const auto make = [&used](std::string_view name, std::string_view kind) {
        return scene_export::MakeShapeFilePaths(name, kind, "./generated_assets/", "/out", used);
    };
    // Capitals become small letters, spaces and slashes become underscores, and the kind is
    // appended after another underscore.
    const scene_export::ShapeFilePaths arm = make("My Arm/Link 2", "rigid");
    EXPECT_EQ(arm.relativePath, "./generated_assets/my_arm_link_2_rigid.tarvo.h5");
    EXPECT_EQ(arm.absolutePath, "/out/my_arm_link_2_rigid.tarvo.h5");
    // With an empty kind no underscore is appended. With an empty name, as in the next check, the
    // underscore before the kind stays.
    EXPECT_EQ(make("a\\b", "").relativePath, "./generated_assets/a_b.tarvo.h5");
    EXPECT_EQ(make("", "soft").relativePath, "./generated_assets/_soft.tarvo.h5");
    // The two bytes are a capital letter outside ASCII in UTF-8. They pass through unchanged,
    // since only ASCII letters are lowered.
    EXPECT_EQ(make("\xC3\x84x", "").relativePath, "./generated_assets/\xC3\x84x.tarvo.h5");
    // These two names differ only in case, so they end in the same stem and the second is numbered
    // 1. Without that, one file would overwrite the other where file names ignore case.
    EXPECT_EQ(make("Crate", "rigid").relativePath, "./generated_assets/crate_rigid.tarvo.h5");
    EXPECT_EQ(make("crate", "rigid").relativePath, "./generated_assets/crate_rigid1.tarvo.h5");
    // A stem taken by another name is skipped over.
    EXPECT_EQ(make("a_rigid1", "").relativePath, "./generated_assets/a_rigid1.tarvo.h5");
    EXPECT_EQ(make("A", "rigid").relativePath, "./generated_assets/a_rigid.tarvo.h5");
    // The next number for this stem would be 1, but "a_rigid1" was claimed by name above, so 2 is
    // given. The call after it continues with 3, which is what the map holds at the end.
    EXPECT_EQ(make("a", "rigid").relativePath, "./generated_assets/a_rigid2.tarvo.h5");
    EXPECT_EQ(make("a", "rigid").relativePath, "./generated_assets/a_rigid3.tarvo.h5");
    EXPECT_EQ(used["a_rigid"], 3u);
}

// ---- the contact filter

TEST_F(SceneExportTest, DisabledPairsAreWrittenOnceSortedAndOnlyForExportedActors) {
    Error error;
    const ShapeHandle shape = Box();
    Actor* b = AddRigid(_scene, "b", shape);
    Actor* a = AddRigid(_scene, "a", shape);
    Actor* c = AddRigid(_scene, "c", shape);
    // Given as b then a, yet expected as "a,b": the names inside a symmetric pair are sorted,
    // since its direction means nothing.
    _scene->EnableActorContactSymmetric(b->GetHandle(), a->GetHandle(), false, IncludeNestedActors::Yes, error);
    // Both one-sided actor pairs involve c, which is excluded below, so their list ends up absent.
    _scene->EnableActorContactAsymmetric(c->GetHandle(), a->GetHandle(), false, IncludeNestedActors::Yes, error);
    _scene->EnableActorContactAsymmetric(b->GetHandle(), c->GetHandle(), false, IncludeNestedActors::Yes, error);
    _scene->EnableLayerContactSymmetric("y", "x", false, error);
    _scene->EnableLayerContactAsymmetric("x", "z", false, error);
    // A layer may be disabled against itself. It is expected once, as "w,w".
    _scene->EnableLayerContactSymmetric("w", "w", false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    // A destroyed actor's handle and the zero handle exclude nothing.
    const ActorHandle gone = AddRigid(_scene, "gone", shape)->GetHandle();
    _scene->DestroyActor(gone);
    // Of the three handles only c's takes an actor out of the export.
    const ActorHandle excluded[] = {gone, c->GetHandle(), ActorHandle{}};
    prefab::ExportSceneExcluding(_scene, "filter", _dir.path().string(), Span<const ActorHandle>(excluded, 3), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab document = Load(_dir.path() / "filter" / "filter.tarvo_scene");
    EXPECT_EQ(RigidNames(document), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(document.contactFilter.has_value());
    const prefab::ContactFilter& filter = *document.contactFilter;
    // Turns a list of filter entries into "first,second" texts and checks on the way that each
    // entry is a disabling one.
    const auto pairs = [](const auto& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) {
            EXPECT_FALSE(entry.enable);
            const auto& names = [&entry]() -> const auto& {
                // Actor entries and layer entries name their pair differently. The branch is
                // chosen at compile time for each entry type, so the member a type lacks is never
                // compiled. The result is a reference into the entry, not a copy.
                if constexpr (requires { entry.actors; }) {
                    return entry.actors;
                } else {
                    return entry.layers;
                }
            }();
            out.push_back(std::string(names[0]) + "," + std::string(names[1]));
        }
        return out;
    };
    ASSERT_TRUE(filter.actorContactSymmetric.has_value());
    EXPECT_EQ(pairs(*filter.actorContactSymmetric), std::vector<std::string>{"a,b"});
    EXPECT_TRUE((*filter.actorContactSymmetric)[0].includeNestedActors);
    EXPECT_FALSE(filter.actorContactAsymmetric.has_value()) << "pairs naming the excluded actor are dropped";
    ASSERT_TRUE(filter.layerContactSymmetric && filter.layerContactAsymmetric);
    EXPECT_EQ(pairs(*filter.layerContactSymmetric), (std::vector<std::string>{"w,w", "x,y"}));
    EXPECT_EQ(pairs(*filter.layerContactAsymmetric), std::vector<std::string>{"x,z"});
}

// ---- refusals and failures leave the disk as it was

TEST_F(SceneExportTest, BadNamesAndUnusableParentFoldersAreRefusedBeforeTheDiskIsTouched) {
    Actor* box = AddRigid(_scene, "box", Box());
    const fs::path parent = _dir.path() / "parent";
    // The last name is built with an explicit length. Without it the string would end at the zero
    // byte and become "a", which is a valid name.
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("a\\b"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        Error error;
        prefab::ExportScene(_scene, name, parent.string(), error);
        EXPECT_STREQ(error.GetMessage(), kInvalidName);
        Error actorError;
        prefab::ExportActor(box, name, parent.string(), actorError);
        EXPECT_STREQ(actorError.GetMessage(), kInvalidName);
    }
    // The parent did not exist beforehand, so its absence shows that names are checked before any
    // folder is made.
    EXPECT_FALSE(fs::exists(parent));

    // A regular file cannot hold folders, so making the export folder below it fails, and the file
    // must keep its content.
    const fs::path file = _dir.path() / "plain_file";
    testing::WriteText(file, "keep");
    Error error;
    prefab::ExportScene(_scene, "scene", file.string(), error);
    EXPECT_STREQ(error.GetMessage(), kDirectories);
    EXPECT_EQ(testing::ReadText(file), "keep");
}

TEST_F(SceneExportTest, AReadOnlyParentFolderIsRefusedAndLeftEmpty) {
    AddRigid(_scene, "box", Box());
    // Root may write whatever the permission bits say, so the export would succeed and the test
    // would fail for no good reason.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    const fs::path locked = _dir.path() / "locked";
    fs::create_directories(locked);
    // Reading and entering the folder stay possible; creating something in it does not.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    Error lockedError;
    prefab::ExportScene(_scene, "scene", locked.string(), lockedError);
    // Access is given back right after the export, so the folder does not stay locked while the
    // rest of the test and the clean-up run.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_STREQ(lockedError.GetMessage(), kDirectories);
    EXPECT_TRUE(fs::is_empty(locked));
}

// The count lives outside the function that replaces the writer. Nothing resets it, so a test has
// to set it to zero before installing the function.
int g_writes = 0;
void FailTheThirdWrite(const ModelData& model, std::string_view path, Error& error) {
    // The first two calls write real files and the third fails without writing, so the export
    // breaks off with part of its work done. Later calls would write again.
    if (++g_writes == 3) {
        TARVO_SET_ERROR(error, "injected write failure");
        return;
    }
    model::SaveToFile(model, path, FileFormat::Hdf5, error);
}

TEST_F(SceneExportTest, AFailedReExportLeavesTheEarlierExportByteIdenticalAndNoStagingFolder) {
    Error error;
    std::vector<Actor*> actors;
    for (int i = 0; i < 4; ++i) {
        // Widths of 1, 2, 3 and 4 make four different shapes and so four model files. With one
        // shared shape there would be a single write and the third would never come.
        actors.push_back(AddRigid(_scene, "part" + std::to_string(i), Box({1.0f + i, 1.0f, 1.0f})));
    }
    prefab::ExportScene(_scene, "kit", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // A file the exporter knows nothing about, which has to survive both the failures and the
    // later successful export.
    testing::WriteText(_dir.path() / "kit" / "notes.txt", "mine");
    const auto earlier = Snapshot(_dir.path());
    ASSERT_EQ(earlier.size(), 8u); // kit, its scene file, notes, generated_assets and four model files

    // Moving the parts changes their records and the extra box adds a model file, so even a partly
    // replaced export would differ from the snapshot.
    for (Actor* actor : actors) {
        TransformRT moved = actor->GetRootTransform();
        moved.translation[2] += 1.0f;
        actor->SetRootTransform(moved, error);
    }
    AddRigid(_scene, "extra", Box({0.5f, 0.5f, 0.5f}));
    ASSERT_TRUE(error.IsOK());
    g_writes = 0;
    scene_export::SetModelFileWriter(FailTheThirdWrite);
    prefab::ExportScene(_scene, "kit", _dir.path().string(), error);
    // The failure names the model file and its cause.
    const std::string message = error.GetMessage();
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // message begins with this text.
    EXPECT_EQ(message.rfind("Failed to write the model file './generated_assets/", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with("_rigid.tarvo.h5' of the export: injected write failure")) << message;
    // A count of exactly three shows that the export stopped at the failed write and did not try
    // the remaining shapes.
    EXPECT_EQ(g_writes, 3);
    // Compares names and contents of the whole tree, so a leftover working folder would show up as
    // well.
    EXPECT_EQ(Snapshot(_dir.path()), earlier);

    scene_export::SetModelFileWriter(nullptr);
    if (::geteuid() != 0) {
        // A second way to fail: writing model files works again, but the existing export folder
        // may not be changed. Its parent stays writable.
        fs::permissions(_dir.path() / "kit", fs::perms::owner_read | fs::perms::owner_exec);
        Error lockedError;
        prefab::ExportScene(_scene, "kit", _dir.path().string(), lockedError);
        fs::permissions(_dir.path() / "kit", fs::perms::owner_all);
        EXPECT_FALSE(lockedError.IsOK());
        EXPECT_EQ(Snapshot(_dir.path()), earlier);
    }

    // Once nothing fails, the export replaces the files and keeps the unrelated one.
    Error retry;
    // A new error object is used, because the earlier one still holds the injected failure.
    prefab::ExportScene(_scene, "kit", _dir.path().string(), retry);
    ASSERT_TRUE(retry.IsOK()) << retry.GetMessage();
    const auto replaced = Snapshot(_dir.path());
    // The eight entries from before and the model file of the extra box.
    EXPECT_EQ(replaced.size(), 9u);
    EXPECT_EQ(replaced.at("kit/notes.txt"), "mine");
    EXPECT_NE(replaced.at("kit/kit.tarvo_scene"), earlier.at("kit/kit.tarvo_scene"));
}

} // namespace
} // namespace tarvo
