/*
 * Checks how the resource manager loads models and how a model hands out instances. A loader is
 * chosen by file extension, or called directly, and its result is registered under its path, so a
 * later load of that path returns the same RenderModel. GetInstance takes an instance from the
 * model's pool and destroying the returned object gives it back, which is why the tests hold raw
 * model pointers but owned instances. Failures are checked by the null result together with the
 * exact log lines, which pile up over a whole test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <filament/Engine.h>
#include <filament/RenderableManager.h>
#include <filament/TransformManager.h>
#include <gltfio/FilamentInstance.h>

#include "resource_manager_fixture.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/obj_io.h"

namespace tarvo_renderer {
namespace {

using testing::Section;

// A unit cube of 8 corners and 12 triangles, without normals.
MeshSection Cube() {
    // The corners lie at plus and minus 0.5, so a cube that loads unchanged has a half extent of
    // 0.5 on each axis. The triangles run counter-clockwise seen from outside. Leaving out the
    // third argument makes Section set hasNormals to false.
    return Section({-0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f,
                    -0.5f, -0.5f, 0.5f,  0.5f, -0.5f, 0.5f,  0.5f, 0.5f, 0.5f,  -0.5f, 0.5f, 0.5f},
                   {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3,
                    1, 2, 6, 1, 6, 5});
}

// Adds two sources for the same cube: sections held in memory and a .glb file in the test's
// temporary folder.
class RenderModelTest : public testing::ResourceManagerTest {
protected:
    // The path need not name a file, because the geometry is passed in. It serves as the
    // registration key and gives the model its name. The tests never delete the returned pointer.
    RenderModel* CubeModel(const char* path) {
        return _resources->LoadModelFromMeshSections(tarvo::Path(path), {Cube()}, RenderModelFormat::Cad);
    }
    std::string WriteCubeGlb(const std::string& name) {
        const std::string path = PathOf(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // EXPECT_TRUE is needed here, since the ASSERT macros return without a value and do not
        // compile in a function that returns a string.
        EXPECT_TRUE(WriteGlbToFile(path.c_str(), {Cube()}));
        return path;
    }
};

TEST_F(RenderModelTest, InstancesArePooledUpToTheCap) {
    RenderModel* model = CubeModel("/m/a.b.stl");
    ASSERT_NE(model, nullptr);
    // Only the last extension is cut off, so the inner dot of "a.b.stl" stays in the name.
    EXPECT_EQ(model->GetName(), "a.b");
    // The format is the one passed by the caller; the .stl ending of the path does not change it.
    EXPECT_EQ(model->GetOriginalFormat(), RenderModelFormat::Cad);
    // Loading already makes one instance. It sits in the list but has not been handed out, so the
    // count below is still 0.
    ASSERT_EQ(model->InstanceList().size(), 1u);
    gltfio::FilamentInstance* preCreated = model->InstanceList()[0];
    EXPECT_EQ(model->GetInstanceCount(), 0);

    std::unique_ptr<SceneObject> first = model->GetInstance();
    ASSERT_NE(first, nullptr);
    // The first request must take the instance made at load before any new one is created.
    EXPECT_EQ(static_cast<RenderModelInstance*>(first.get())->GetFilamentInstance(), preCreated);
    EXPECT_EQ(first->GetName(), "a.b");
    EXPECT_EQ(first->GetInstanceable(), model);
    EXPECT_EQ(model->GetInstanceCount(), 1);

    std::unique_ptr<SceneObject> second = model->GetInstance();
    ASSERT_NE(second, nullptr);
    // The pool has no free instance now, so a second one is created and the list grows to 2.
    EXPECT_NE(static_cast<RenderModelInstance*>(second.get())->GetFilamentInstance(), preCreated);
    EXPECT_EQ(model->InstanceList().size(), 2u);
    EXPECT_EQ(model->GetInstanceCount(), 2);

    // A cap of 0 is refused with an Error, and the cap in force, 1024 by default, stays as it was.
    model->SetMaxInstances(0);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error,
                       "RenderModel 'a.b': SetMaxInstances requires a positive cap (got 0); ignoring."));
    EXPECT_EQ(model->GetMaxInstances(), 1024);
    model->SetMaxInstances(2);
    // Two instances are live and the cap is 2, so the request returns null.
    EXPECT_EQ(model->GetInstance(), nullptr);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error,
                       "RenderModel 'a.b' reached its instance cap (2); cannot create more instances."));
    // The refused request must not leave an unused instance in the list.
    EXPECT_EQ(model->InstanceList().size(), 2u);

    // A lower cap destroys nothing; a freed slot above it is not reused.
    model->SetMaxInstances(1);
    // Destroying the object lowers the live count from 2 to 1, but its slot stays in the pool.
    second.reset();
    EXPECT_EQ(model->GetInstanceCount(), 1);
    // One live instance already fills the cap of 1, so the request fails although the pool holds a
    // free slot.
    EXPECT_EQ(model->GetInstance(), nullptr);
    first.reset();
    EXPECT_EQ(model->GetInstanceCount(), 0);
}

TEST_F(RenderModelTest, AReusedInstanceComesBackReset) {
    RenderModel* model = CubeModel("/m/cube.stl");
    ASSERT_NE(model, nullptr);
    filament::RenderableManager& renderables = _engine.get()->getRenderableManager();
    filament::TransformManager& transforms = _engine.get()->getTransformManager();

    std::unique_ptr<SceneObject> object = model->GetInstance();
    ASSERT_NE(object, nullptr);
    // Kept to prove below that the second request gets this very instance back; a new one would
    // start clean and prove nothing about the reset.
    gltfio::FilamentInstance* glTFInstance = static_cast<RenderModelInstance*>(object.get())->GetFilamentInstance();
    // The materials of every primitive as they were after loading, stored by renderable. They are
    // recorded before any override, because afterwards the renderables no longer show them.
    std::vector<std::pair<filament::RenderableManager::Instance, std::vector<filament::MaterialInstance*>>> original;
    for (const utils::Entity entity : object->GetEntities()) {
        // Entities without a renderable, such as pure transform nodes, give a handle that converts
        // to false and are skipped.
        if (const auto renderable = renderables.getInstance(entity)) {
            std::vector<filament::MaterialInstance*> materials;
            for (size_t p = 0; p < renderables.getPrimitiveCount(renderable); ++p) {
                materials.push_back(renderables.getMaterialInstanceAt(renderable, p));
            }
            original.emplace_back(renderable, materials);
        }
    }
    // Without at least one renderable the final loop would check nothing and the test would pass
    // empty.
    ASSERT_FALSE(original.empty());

    // Change everything a reuse must undo: transform, shadows, layers, two material overrides.
    object->SetLocalTransform(tarvo::Quaternion{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 2.0f, 3.0f}, nullptr);
    object->SetShadows(false, false);
    object->SetVisible(false);
    // This override is itself replaced two lines below. A reset that went back only one step would
    // bring back this red material and not the loaded one.
    object->SetMaterial(_resources->CreateLitOpaqueMaterial({1.0f, 0.0f, 0.0f}, 0.5f, 0.0f));
    auto override = _resources->CreateLitOpaqueMaterial({0.0f, 1.0f, 0.0f}, 0.5f, 0.0f);
    object->SetMaterial(override);
    // Confirms that the override really reached the renderable; otherwise the comparison at the
    // end would hold even without a reset.
    EXPECT_EQ(renderables.getMaterialInstanceAt(original[0].first, 0), override->Get());
    // Destroying the object returns the instance to the pool.
    object.reset();

    std::unique_ptr<SceneObject> again = model->GetInstance();
    ASSERT_NE(again, nullptr);
    // The same Filament instance comes back, so the renderable handles stored in the list above
    // still name its entities.
    EXPECT_EQ(static_cast<RenderModelInstance*>(again.get())->GetFilamentInstance(), glTFInstance);
    // A default mat4f is the identity, so the move to (1, 2, 3) has been undone.
    EXPECT_EQ(transforms.getTransform(transforms.getInstance(again->GetRootEntity())), filament::math::mat4f());
    EXPECT_TRUE(again->GetCastShadows());
    EXPECT_TRUE(again->GetReceiveShadows());
    EXPECT_TRUE(again->GetVisible());
    for (const auto& [renderable, materials] : original) {
        // Bit 0 is the layer that Filament gives a renderable by default; it must be set again
        // after SetVisible(false).
        EXPECT_EQ(renderables.getLayerMask(renderable), 0x01);
        for (size_t p = 0; p < materials.size(); ++p) {
            // The pointers are compared, so an equal copy of the loaded material would not pass.
            EXPECT_EQ(renderables.getMaterialInstanceAt(renderable, p), materials[p]);
        }
    }
}

TEST_F(RenderModelTest, UpdateGeometryReplacesTheGeometryOfEveryInstance) {
    RenderModel* model = CubeModel("/m/cube.stl");
    ASSERT_NE(model, nullptr);
    std::unique_ptr<SceneObject> before = model->GetInstance();

    // The triangle spans 0 to 4 in x and 0 to 2 in y. Its box therefore has its centre at x = 2
    // and half extents of 2 and 1, which cannot be mistaken for the cube's 0.5.
    const std::vector<float> positions = {0.0f, 0.0f, 0.0f, 4.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f};
    // Empty indices make the call fail even though positions are given.
    model->UpdateGeometry(positions, {}, std::vector<int>{});
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "RenderModel::UpdateGeometry called with empty geometry."));
    // After the refusal the instance still shows the cube.
    EXPECT_NEAR(before->GetAABB().halfExtent.x, 0.5f, 1e-5f);

    // Normals may be left out: the empty list is accepted here and the new geometry is used.
    model->UpdateGeometry(positions, {}, std::vector<int>{0, 1, 2});
    model->UpdateGeometry(positions, {}, std::vector<int>{0, 1, 2}); // the old buffers are released
    // The first object is still alive, so this request needs another instance, made after the
    // replacement. Both the old and the new one must show the triangle.
    std::unique_ptr<SceneObject> after = model->GetInstance();
    for (const SceneObject* object : {before.get(), after.get()}) {
        const filament::Box box = object->GetAABB();
        EXPECT_NEAR(box.center.x, 2.0f, 1e-5f);
        EXPECT_NEAR(box.halfExtent.x, 2.0f, 1e-5f);
        EXPECT_NEAR(box.halfExtent.y, 1.0f, 1e-5f);
    }
}

TEST_F(RenderModelTest, GlbFilesLoadOncePerPathWhateverTheCase) {
    // Several checks below look for Verbose lines, so the channel is enabled before the first
    // load.
    tarvo::log_impl::EnableLogChannel(tarvo::LogChannel::Verbose, true);
    const std::string file = WriteCubeGlb("models/Arm.glb");
    RenderModel* model = _resources->LoadRenderModel(tarvo::Path(file));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->GetName(), "Arm");
    EXPECT_EQ(model->GetOriginalFormat(), RenderModelFormat::Gltf);
    // Only the last four characters change, from ".glb" to ".GLB".
    std::string upper = file;
    upper.replace(upper.size() - 4, 4, ".GLB");
    // Where file names are case-sensitive no such file exists, and the glTF loader refuses the
    // ending .GLB. The pointer can only come from the models already registered, which are looked
    // up without regard to case.
    EXPECT_EQ(_resources->LoadRenderModel(tarvo::Path(upper)), model);
    // Calling the glTF loader directly goes through the same lookup, so it does not build a second
    // model either.
    EXPECT_EQ(_resources->LoadGltf(tarvo::Path(file), false), model);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Verbose, "[gltf] Resource is already loaded from path: " + file));
    // The upper-case request must be answered before any loader can log a complaint about it.
    EXPECT_TRUE(Lines(tarvo::LogChannel::Error).empty());
    // A load that goes well tells its steps at Verbose only: an import of many meshes adds no
    // Info line per mesh.
    EXPECT_TRUE(Logged(tarvo::LogChannel::Verbose, "[gltf] glTF parse OK: " + file));
    for (const std::string& line : Lines(tarvo::LogChannel::Info)) {
        EXPECT_EQ(line.find("[gltf]"), std::string::npos) << line;
    }
    std::unique_ptr<SceneObject> object = model->GetInstance();
    ASSERT_NE(object, nullptr);
    // The cube keeps its size of 1 on the way through the file.
    EXPECT_NEAR(object->GetAABB().halfExtent.x, 0.5f, 1e-5f);
}

TEST_F(RenderModelTest, AFolderLoadsItsGltfFileUnderTheFolderPath) {
    // A file of another type lies next to the model and must be passed over in the search.
    Write("folder/a.txt", std::string("text"));
    WriteCubeGlb("folder/b.glb");
    RenderModel* model = _resources->LoadGltf(tarvo::Path(PathOf("folder")), false);
    ASSERT_NE(model, nullptr);
    // The name comes from the file that was found, while the registration uses the path that was
    // asked for.
    EXPECT_EQ(model->GetName(), "b");
    EXPECT_EQ(_resources->FindResourceByPath(tarvo::Path(PathOf("folder")), true), model);
}

TEST_F(RenderModelTest, AsyncLoadIsRegisteredAtOnceAndFinishedByWaiting) {
    // The second argument asks for an asynchronous load. The model pointer is returned right away,
    // so the caller has it before the load is finished.
    RenderModel* model = _resources->LoadGltf(tarvo::Path(WriteCubeGlb("async.glb")), true);
    ASSERT_NE(model, nullptr);
    _resources->PumpAsyncLoad();
    // Finishes whatever the single pump above has left. The test asks for an instance only after
    // this.
    _resources->WaitAsyncLoad();
    _resources->WaitAsyncLoad(); // nothing pending: returns at once
    EXPECT_NE(model->GetInstance(), nullptr);
}

TEST_F(RenderModelTest, BadGltfInputFailsWithItsMessagesAndRegistersNothing) {
    // The loader for glTF accepts its extensions in lower case only, so the content of this file
    // is valid and only the name is wrong.
    const std::string upper = WriteCubeGlb("upper.GLB");
    const std::string empty = Write("empty.glb", std::string());
    const std::string junk = Write("junk.gltf", std::string("{ not json"));
    Write("nofile/a.txt", std::string("text"));
    // Each case lists all the Error lines it must produce, in order. A path that cannot be
    // resolved logs its reason and then the empty result. The junk file gets one Error, because
    // its parse failure is logged as a Warning.
    const struct {
        std::string path;
        std::vector<std::string> errors;
    } cases[] = {
        {upper,
         {"[gltf] File is not a glTF/glb: " + upper + " (extension: GLB)",
          "[gltf] GetPathForGltfAsset returned empty for: " + upper}},
        {empty, {"[gltf] Unable to open (size=0): " + empty, "[gltf] CheckGltfAsset FAILED for: " + empty}},
        {junk, {"[gltf] CheckGltfAsset FAILED for: " + junk}},
        {PathOf("nofile"),
         {"[gltf] No glTF/glb file found in directory: " + PathOf("nofile"),
          "[gltf] GetPathForGltfAsset returned empty for: " + PathOf("nofile")}},
        {PathOf("missing.glb"),
         {"[gltf] File not found: " + PathOf("missing.glb"),
          "[gltf] GetPathForGltfAsset returned empty for: " + PathOf("missing.glb")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The log is not cleared between cases, so the number of earlier Error lines marks where
        // this case begins.
        const size_t before = Lines(tarvo::LogChannel::Error).size();
        // A folder has no extension to dispatch on: it goes to the glTF loader directly.
        const tarvo::Path path(c.path);
        EXPECT_EQ(path.GetExtension().empty() ? _resources->LoadGltf(path, false) : _resources->LoadRenderModel(path),
                  nullptr);
        const std::vector<std::string> errors = Lines(tarvo::LogChannel::Error);
        // Compares only the lines added by this case, so an extra or a missing line fails as well
        // as a wrong one.
        EXPECT_EQ(std::vector<std::string>(errors.begin() + static_cast<std::ptrdiff_t>(before), errors.end()),
                  c.errors);
        // A failed load must leave no entry behind, or a later request for the path would be given
        // a broken model.
        EXPECT_EQ(_resources->FindResourceByPath(tarvo::Path(c.path), true), nullptr);
    }
    // Stands outside the loop because the table covers only the Error channel.
    EXPECT_TRUE(Logged(tarvo::LogChannel::Warning, "[gltf] Unable to parse glTF file (cgltf_result=1): " + junk));
}

TEST_F(RenderModelTest, DispatchByExtension) {
    // The upper-case ending shows that dispatch ignores letter case for OBJ files.
    ASSERT_TRUE(WriteObjToFile(PathOf("part.OBJ").c_str(), {Cube()}));
    RenderModel* obj = _resources->LoadRenderModel(tarvo::Path(PathOf("part.OBJ")));
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetOriginalFormat(), RenderModelFormat::Obj);
    EXPECT_EQ(obj->GetName(), "part");

    // The file can be read but holds only a comment line. No geometry is an Error and gives no
    // model.
    const std::string empty = Write("empty.obj", std::string("# nothing\n"));
    EXPECT_EQ(_resources->LoadRenderModel(tarvo::Path(empty)), nullptr);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "OBJ file contains no geometry: " + empty));

    // A plain .json file is refused by its name alone: the path does not exist, yet the log speaks
    // of the type. Only the double ending .tarvo.json is a model, as the next test shows.
    EXPECT_EQ(_resources->LoadRenderModel(tarvo::Path("/m/robot.json")), nullptr);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Warning,
                       "Failed to load unsupported RenderModel type with extension .json: /m/robot.json"));
    // The message gives the extension in lower case but repeats the path as it was written.
    EXPECT_EQ(_resources->LoadResource(tarvo::Path("/m/Robot.PLY")), nullptr);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Warning,
                       "Failed to load unsupported resource type with extension .ply: /m/Robot.PLY"));
    // The file on disk is named part.OBJ; the lower-case spelling finds the model already loaded
    // from it.
    EXPECT_EQ(_resources->LoadResource(tarvo::Path(PathOf("part.obj"))), obj);

    // An empty path is reported as an Error and not taken for the working directory.
    EXPECT_EQ(_resources->LoadTarvoModel(tarvo::Path()), nullptr);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "[TARVO ERROR] Invalid file path"));
    // The sections are checked even when the caller supplies them, so an empty list gives null and
    // no model.
    EXPECT_EQ(_resources->LoadModelFromMeshSections(tarvo::Path("/m/none.stl"), {}, RenderModelFormat::Stl), nullptr);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "Model has no geometry: /m/none.stl"));
}

// Engine model files and STL files go through their readers into render space (Y up): a box
// 2 m tall along the engine's Z axis comes out 2 m tall along Y. COLLADA files are already Y up.
TEST_F(RenderModelTest, EngineModelAndStlFilesLoadInRenderSpace) {
    tarvo::ModelData box;
    // The centre at z = 1 with a half extent of 1 makes the box reach from 0 to 2 along Z. Its
    // half extent along Y is only 0.25, so a load without the turn to Y up would be seen in the
    // height check.
    box.box = tarvo::Box{{0.0f, 0.0f, 1.0f}, {0.5f, 0.25f, 1.0f}, {}};
    tarvo::Error error;
    tarvo::model::SaveToFile(box, PathOf("robot.Tarvo.json"), tarvo::FileFormat::Json, error);
    tarvo::model::SaveToFile(box, PathOf("a.b.h5"), tarvo::FileFormat::Hdf5, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The triangle lies in the plane y = 0 and rises to z = 2. Without the turn its height along Y
    // would be 0.
    const std::string stl = Write("tall.stl", std::string("solid t\n"
                                                          "facet normal 0 -1 0\nouter loop\n"
                                                          "vertex 0 0 0\nvertex 1 0 0\nvertex 0 0 2\n"
                                                          "endloop\nendfacet\nendsolid t\n"));
    // COLLADA is read Y up (its default) and taken as it is: a triangle 2 tall along Y.
    const std::string dae = Write("tri.DAE", std::string(R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1"><asset/>
<library_geometries><geometry id="g"><mesh>
  <source id="g-pos"><float_array id="pa" count="9">0 0 0 1 0 0 0 2 0</float_array>
    <technique_common><accessor source="#pa" count="3" stride="3"/></technique_common></source>
  <vertices id="g-vtx"><input semantic="POSITION" source="#g-pos"/></vertices>
  <triangles count="1"><input semantic="VERTEX" source="#g-vtx" offset="0"/><p>0 1 2</p></triangles>
</mesh></geometry></library_geometries></COLLADA>)"));
    // The names show how endings are cut: ".Tarvo.json" goes as a whole and in any letter case,
    // while "a.b.h5" loses only ".h5".
    const struct {
        std::string path;
        const char* name;
        RenderModelFormat format;
        float halfHeight;
    } cases[] = {
        {PathOf("robot.Tarvo.json"), "robot", RenderModelFormat::TarvoModel, 1.0f},
        {PathOf("a.b.h5"), "a.b", RenderModelFormat::TarvoModel, 1.0f},
        {stl, "tall", RenderModelFormat::Stl, 1.0f},
        {dae, "tri", RenderModelFormat::Collada, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RenderModel* model = _resources->LoadRenderModel(tarvo::Path(c.path));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->GetName(), c.name);
        EXPECT_EQ(model->GetOriginalFormat(), c.format);
        std::unique_ptr<SceneObject> object = model->GetInstance();
        ASSERT_NE(object, nullptr);
        // All four shapes are 2 tall along Y after loading, so each half height is 1. Turning the
        // COLLADA triangle too would leave it with 0.
        EXPECT_NEAR(object->GetAABB().halfExtent.y, c.halfHeight, 1e-4f);
    }

    // A default ModelData holds no geometry, and this overload takes the data directly, so the
    // missing file plays no part in the failure.
    EXPECT_EQ(_resources->LoadTarvoModel(tarvo::Path("/m/empty.tarvo.json"), tarvo::ModelData()), nullptr);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "Tarvo model has empty or invalid geometry: /m/empty.tarvo.json"));
}

} // namespace
} // namespace tarvo_renderer
