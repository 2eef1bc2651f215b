// Engine model, render model and CAD model assets on a started studio.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "asset_test_util.h"
#include "editors/model_editor/model_editor.h"
#include "assets/cad_model_asset.h"
#include "assets/render_model_asset.h"
#include "assets/tarvo_model_asset.h"
#include "rendering/renderer.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/mesh/wireframe_mesh.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene_object.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;

// Checks the three kinds of model asset on a started studio: engine models with their shape cache
// and soft surfaces, render models that mirror a file, and CAD models built from tessellated
// sections. Tests write small models into the workspace, load them through the manager and compare
// handles, counts, detail lines, files and log messages. A shape request goes through the asset's
// cache, keyed by scale and transform, and a reload or an explicit clear empties it. CAD sections
// are checked as plain data first and then handed to an asset, which registers a render model
// under the file's path.
class ModelAssetTest : public StartedStudioTest {
protected:
    TarvoModelAsset* LoadEngineModel(const std::string& name, bool tetrahedra) {
        WriteEngineModel(_workspace / name, tetrahedra);
        return _manager->LoadTarvoModelAsset(Workspace(name));
    }
};

// Reads in binary so that the bytes come back unchanged. A file that cannot be opened gives an
// empty string.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ModelAssetTest, EngineShapesAreSharedPerScaleAndTransformAndReloadEmptiesTheCache) {
    TarvoModelAsset* asset = LoadEngineModel("part.tarvo.h5", false);
    ASSERT_NE(asset, nullptr);
    EXPECT_STREQ(asset->GetKindName(), "Collision Model");
    EXPECT_EQ(asset->GetName(), "part");
    // The written cube has two triangles on each of its six faces, hence 12 elements.
    EXPECT_EQ(asset->GetDetailLines(),
              (std::vector<std::string>{"Elements: 12", "SDF Grid: [none]", "Shapes Cached: 0"}));

    const tarvo::NdArray<float, 3> unit{1.0f, 1.0f, 1.0f};
    tarvo::TransformRT placed;
    placed.translation = {0.0f, 0.0f, 2.0f};
    tarvo::Error error;
    const tarvo::ShapeHandle first = asset->GetShape(unit, placed, error);
    // The same scale and transform must give the same handle and leave one cached entry, not two.
    const tarvo::ShapeHandle second = asset->GetShape(unit, placed, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(first.IsValid());
    EXPECT_EQ(first.value, second.value);
    EXPECT_EQ(asset->GetDetailLines()[2], "Shapes Cached: 1");
    tarvo::TransformRT moved = placed;
    // Moving the shape by 0.5 along one axis is enough to make a new cache entry.
    moved.translation[0] = 0.5f;
    const tarvo::ShapeHandle third = asset->GetShape(unit, moved, error);
    EXPECT_NE(third.value, first.value);
    EXPECT_EQ(asset->GetShapeCacheSize(), 2);

    // A failed bake caches nothing; asking again tries again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        tarvo::Error bakeError;
        // A scale of zero on one axis makes the bake fail. The second pass must fail again with
        // its own error, and the two good shapes stay cached.
        EXPECT_FALSE(asset->GetShape({0.0f, 1.0f, 1.0f}, placed, bakeError).IsValid());
        EXPECT_FALSE(bakeError.IsOK());
        EXPECT_EQ(asset->GetShapeCacheSize(), 2);
    }
    // This same request is already cached, yet with a failure recorded beforehand it returns no
    // shape and keeps the earlier message.
    tarvo::Error held;
    TARVO_SET_ERROR(held, "earlier failure");
    EXPECT_FALSE(asset->GetShape(unit, placed, held).IsValid());
    EXPECT_STREQ(held.GetMessage(), "earlier failure");

    // Reload: a bigger model from the same file; the cache is empty and the colour stays.
    const std::array<float, 3> color = asset->GetColor();
    // A cube of size 3 centred on the origin starts at -1.5, which the coordinate check below uses
    // to recognise the new data.
    WriteEngineModel(_workspace / "part.tarvo.h5", false, 3.0f);
    ASSERT_TRUE(asset->Reload());
    EXPECT_EQ(asset->GetShapeCacheSize(), 0);
    EXPECT_EQ(asset->GetColor(), color);
    EXPECT_TRUE(asset->IsThumbnailDirty());
    EXPECT_FLOAT_EQ(asset->GetModelData().mesh->coordinates[0], -1.5f);
    const tarvo::ShapeHandle rebuilt = asset->GetShape(unit, placed, error);
    EXPECT_TRUE(rebuilt.IsValid());
    // The handle from before the reload is not given out again, so whoever wants the new geometry
    // has to ask anew.
    EXPECT_NE(rebuilt.value, first.value);
    EXPECT_EQ(asset->GetShapeCacheSize(), 1);
    asset->ClearShapeCache();
    EXPECT_EQ(asset->GetShapeCacheSize(), 0);

    // A failed reload changes nothing.
    std::filesystem::remove(_workspace / "part.tarvo.h5");
    EXPECT_FALSE(asset->Reload());
    EXPECT_TRUE(Logged(LogChannel::Error,
                       "Failed to reload TarvoModelAsset from disk: " + Workspace("part.tarvo.h5").ToString()));
    // With the file gone, the data from the last good load must remain, still starting at -1.5.
    EXPECT_FLOAT_EQ(asset->GetModelData().mesh->coordinates[0], -1.5f);
}

// The contact-probe thread reaches GetShape through the bot loader while the UI thread uses the
// same asset: four threads build and share every combination once.
TEST_F(ModelAssetTest, ShapesAreBuiltOnceWhileSeveralThreadsAsk) {
    TarvoModelAsset* asset = LoadEngineModel("shared.tarvo.h5", false);
    ASSERT_NE(asset, nullptr);
    constexpr int kCombinations = 6;
    constexpr int kThreads = 4;
    // One row per asking thread, with the extra last row for the main thread. Each thread writes
    // only its own row and the rows are not resized, so this table needs no lock.
    std::vector<std::vector<uint64_t>> seen(kThreads + 1, std::vector<uint64_t>(kCombinations, 0));
    std::atomic<int> failures{0};
    const auto ask = [&](int who) {
        // The first round builds or shares the shapes; the later rounds must get the same handles
        // again.
        for (int round = 0; round < 3; ++round) {
            for (int k = 0; k < kCombinations; ++k) {
                tarvo::TransformRT transform;
                // The offset k is the only difference between combinations, which gives six
                // distinct cache keys.
                transform.translation = {static_cast<float>(k), 0.0f, 0.0f};
                tarvo::Error error;
                const tarvo::ShapeHandle shape = asset->GetShape({1.0f, 1.0f, 1.0f}, transform, error);
                // Zero stands for a combination this thread has not asked for yet; from the second
                // round on, a changed handle counts as a failure.
                if (!error.IsOK() || !shape.IsValid() || (seen[who][k] != 0 && seen[who][k] != shape.value)) {
                    failures.fetch_add(1);
                }
                seen[who][k] = shape.value;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(ask, t);
    }
    // The UI thread meanwhile reads the details and asks as well.
    int lastCount = 0;
    for (int i = 0; i < 50; ++i) {
        // Reads the cache size while the workers may still be filling it. It keeps the highest
        // value seen, which must not exceed the number of combinations.
        lastCount = std::max(lastCount, asset->GetShapeCacheSize());
        (void)asset->GetDetailLines();
    }
    // The main thread asks too, as index 4, which is why the table has five rows.
    ask(kThreads);
    // The rows may be read only once every worker has finished.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Five askers share six shapes, so the cache holds 6 entries and not 30.
    EXPECT_EQ(asset->GetShapeCacheSize(), kCombinations);
    EXPECT_LE(lastCount, kCombinations);
    // Every row must equal the first: all askers received the same handle for the same
    // combination.
    for (int who = 1; who <= kThreads; ++who) {
        EXPECT_EQ(seen[who], seen[0]);
    }
}

TEST_F(ModelAssetTest, SoftSurfacesComeFromTetrahedralModelsOnly) {
    TarvoModelAsset* triangles = LoadEngineModel("shell.tarvo.h5", false);
    TarvoModelAsset* other = LoadEngineModel("shell2.tarvo.h5", false);
    TarvoModelAsset* tetrahedra = LoadEngineModel("soft.tarvo.h5", true);
    ASSERT_NE(triangles, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(tetrahedra, nullptr);
    const std::string warning = "TarvoModelAsset: model is not a tetrahedral mesh; cannot build a soft surface.";
    EXPECT_EQ(triangles->GetSoftSurfaceVertexCount(), 0);
    // Asked twice here and once on another asset, three refusals in all, yet the warning must
    // appear a single time.
    EXPECT_EQ(triangles->GetSoftSurfaceVertexCount(), 0);
    EXPECT_EQ(other->GetSoftSurfaceVertexCount(), 0);
    const std::vector<std::string> warnings = ConsoleLines(*_studio, LogChannel::Warning);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1);

    EXPECT_EQ(tetrahedra->GetSoftSurfaceVertexCount(), 4);
    // Counting the vertices of a soft surface bakes a shape, which stays in the cache.
    EXPECT_EQ(tetrahedra->GetShapeCacheSize(), 1);
    // The 42 is a marker: a refused build must leave the caller's vectors as they were.
    std::vector<float> positions = {42.0f};
    std::vector<float> normals;
    std::vector<int32_t> indices;
    EXPECT_FALSE(triangles->BuildSoftSurfaceGeometry({1, 1, 1}, {}, positions, normals, indices));
    EXPECT_EQ(positions, std::vector<float>{42.0f});
    tarvo::TransformRT transform;
    transform.translation = {0.0f, 0.0f, 1.0f};
    ASSERT_TRUE(tetrahedra->BuildSoftSurfaceGeometry({2.0f, 2.0f, 2.0f}, transform, positions, normals, indices));
    // Four corners with three floats each make 12 values, and four triangles make 12 indices. The
    // marker would bring the positions to 13, so the vectors are replaced and not added to.
    EXPECT_EQ(positions.size(), 12u);
    EXPECT_EQ(normals.size(), 12u);
    EXPECT_EQ(indices.size(), 12u);
    // The physics point (x, y, z) is (x, z, -y) in render space: the surface's corners, doubled
    // and lifted by 1, are (0, 1, 0), (2, 1, 0), (0, 1, -2) and (0, 3, 0).
    std::vector<std::array<float, 3>> corners;
    for (size_t v = 0; v < 4; ++v) {
        corners.push_back({positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]});
    }
    // The order of the vertices is not part of the check, so the corners are sorted before
    // comparing.
    std::sort(corners.begin(), corners.end());
    // Traced for one corner: (0, 1, 0) doubles to (0, 2, 0), is lifted to (0, 2, 1) and becomes
    // (0, 1, -2) in render space. These small whole numbers are exact as floats, so they can be
    // compared directly.
    EXPECT_EQ(corners, (std::vector<std::array<float, 3>>{{0, 1, -2}, {0, 1, 0}, {0, 3, 0}, {2, 1, 0}}));

    std::unique_ptr<tarvo_renderer::Mesh> mesh;
    std::unique_ptr<tarvo_renderer::WireframeMesh> overlay;
    EXPECT_FALSE(triangles->CreateSoftSurfaceMeshes({1, 1, 1}, {}, mesh, overlay));
    EXPECT_EQ(mesh, nullptr);
    ASSERT_TRUE(tetrahedra->CreateSoftSurfaceMeshes({1, 1, 1}, {}, mesh, overlay));
    EXPECT_NE(mesh, nullptr);
    EXPECT_NE(overlay, nullptr);
    // Existing meshes are updated in place with a new scale and transform; the call after it shows
    // that null meshes are accepted.
    tetrahedra->UpdateSoftSurfaceMeshes(mesh.get(), overlay.get(), {1.5f, 1.5f, 1.5f}, transform);
    tetrahedra->UpdateSoftSurfaceMeshes(nullptr, nullptr, {1, 1, 1}, {});
}

TEST_F(ModelAssetTest, EngineModelsSaveAsTheirExtensionSaysUnlessReadOnly) {
    // The engine reads HDF5 only from a lower-case ".h5"; a moved asset saves to any letter case.
    TarvoModelAsset* hdf5 = LoadEngineModel("upper.tarvo.h5", false);
    ASSERT_NE(hdf5, nullptr);
    std::filesystem::create_directories(_workspace / "moved");
    _manager->RenameAsset(Workspace("upper.tarvo.h5"), Workspace("moved/UPPER.TARVO.H5"));
    EXPECT_TRUE(hdf5->CanSave());
    ASSERT_TRUE(hdf5->Save());
    // These four bytes open the HDF5 signature, so the upper-case extension still led to a binary
    // file. The hex escape ends at the H, which is not a hex digit.
    EXPECT_EQ(ReadAll(_workspace / "moved" / "UPPER.TARVO.H5").substr(0, 4), "\x89HDF");

    // Any model file loads as an engine model through the typed loader; ".json" saves as JSON.
    WriteEngineModel(_workspace / "source.tarvo.h5", true);
    {
        tarvo::Error error;
        // The HDF5 model is converted to JSON through the engine's own functions, giving a file
        // with the same single tetrahedron.
        const tarvo::ModelData model = tarvo::model_utils::LoadFromFile((_workspace / "source.tarvo.h5").string(), error);
        tarvo::model_utils::SaveToFile(model, (_workspace / "text.json").string(), tarvo::FileFormat::Json, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    TarvoModelAsset* json = _manager->LoadTarvoModelAsset(Workspace("text.json"));
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json->GetDetailLines()[0], "Elements: 1");
    // The file is deleted before saving, so the text read below can only come from the save.
    std::filesystem::remove(_workspace / "text.json");
    ASSERT_TRUE(json->Save());
    const std::string text = ReadAll(_workspace / "text.json");
    // The first character that is not a space or newline must be an opening brace, the sign of a
    // JSON object.
    EXPECT_EQ(text.find_first_not_of(" \n"), text.find('{'));
    EXPECT_FALSE(json->IsDirty());

    json->SetReadOnly(true);
    EXPECT_FALSE(json->CanSave());
    EXPECT_FALSE(json->Save());
    EXPECT_TRUE(Logged(LogChannel::Error, "Attempting to save read-only TarvoModelAsset"));
    // Read-only or not, the model opens in a model editor tab.
    EXPECT_NE(dynamic_cast<ModelEditor*>(json->CreateEditor(*_studio).get()), nullptr);
}

TEST_F(ModelAssetTest, RenderModelsReportInstancesAndAreNeverSaved) {
    WriteObjCube(_workspace / "box.obj");
    // Kept to show at the end that the refused save left the file untouched.
    const std::string before = ReadAll(_workspace / "box.obj");
    RenderModelAsset* asset = _manager->LoadRenderModelAsset(Workspace("box.obj"));
    ASSERT_NE(asset, nullptr);
    // Sets the second number of the detail line; the first follows the scene objects that are
    // alive, so it drops when one is reset.
    asset->GetRenderModel()->SetMaxInstances(8);
    auto one = asset->CreateSceneObject();
    auto two = asset->CreateSceneObject();
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(asset->GetDetailLines(), std::vector<std::string>{"Render Model Instances: 2 / 8"});
    one.reset();
    EXPECT_EQ(asset->GetDetailLines(), std::vector<std::string>{"Render Model Instances: 1 / 8"});
    // The last instance is released before the asset is unloaded further down.
    two.reset();
    EXPECT_FALSE(asset->CanSave());
    EXPECT_FALSE(asset->Save());
    EXPECT_FALSE(asset->Reload());
    EXPECT_EQ(ReadAll(_workspace / "box.obj"), before);
    EXPECT_TRUE(asset->SupportsThumbnail());
    // Unloading releases the model from the resource manager.
    EXPECT_TRUE(_manager->UnloadAsset(Workspace("box.obj")));
    EXPECT_EQ(_studio->GetResourceManager()->FindResourceByPath(Workspace("box.obj"), true), nullptr);
}

// Copies the values as given and checks nothing, so the cases below can pass in counts that do not
// fit and indices that do not exist.
tarvo::MeshData MeshOf(int32_t nodesPerElement, std::vector<float> coordinates, std::vector<int32_t> connectivity) {
    tarvo::MeshData mesh;
    mesh.nodesPerElement = nodesPerElement;
    for (float value : coordinates) {
        mesh.coordinates.push_back(value);
    }
    for (int32_t index : connectivity) {
        mesh.connectivity.push_back(index);
    }
    return mesh;
}

TEST_F(ModelAssetTest, CadTessellationResultsBecomeOneSectionOrAreRefused) {
    const tarvo::Path path = Workspace("part.step");
    const std::vector<float> triangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // In the rounding case, 10 floats make 10 / 3 = 3 vertices and 4 indices make 4 / 3 = 1
    // triangle. In the case with missing vertices, the second triangle names vertex 3 and the
    // third -1, where only 0 to 2 exist, so one of three triangles stays. When none stays, the
    // mesh is refused.
    const struct {
        const char* name;
        tarvo::MeshData mesh;
        bool helperFailed;
        int vertices; // -1: refused
        int triangles;
    } cases[] = {
        {"one triangle", MeshOf(3, triangle, {0, 1, 2}), false, 3, 1},
        {"vertices counted rounded down", MeshOf(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 7}, {0, 1, 2, 2}), false, 3, 1},
        {"tetrahedra", MeshOf(4, triangle, {0, 1, 2, 0}), false, -1, 0},
        {"two indices", MeshOf(3, triangle, {0, 1}), false, -1, 0},
        {"the helper's failure", MeshOf(3, triangle, {0, 1, 2}), true, -1, 0},
        {"a vertex it does not have", MeshOf(3, triangle, {0, 1, 2, 0, 1, 3, -1, 0, 1}), false, 3, 1},
        {"no triangle left", MeshOf(3, triangle, {0, 1, 5}), false, -1, 0},
    };
    for (const auto& c : cases) {
        // The console keeps the messages of earlier cases, so each case compares against the count
        // at its own start.
        const size_t errorsBefore = Count(LogChannel::Error);
        tarvo::Error error;
        if (c.helperFailed) {
            TARVO_SET_ERROR(error, "helper failed");
        }
        const auto sections = CadModelAsset::SectionsFromTessellation(path, c.mesh, error);
        const std::vector<std::string> errors = ConsoleLines(*_studio, LogChannel::Error);
        if (c.vertices < 0) {
            EXPECT_TRUE(sections.empty()) << c.name;
            // A refusal logs exactly one error, whatever its cause.
            ASSERT_EQ(errors.size(), errorsBefore + 1) << c.name;
            EXPECT_EQ(errors.back(), "Failed to tessellate CAD model: " + path.ToString()) << c.name;
            continue;
        }
        EXPECT_EQ(errors.size(), errorsBefore) << c.name;
        ASSERT_EQ(sections.size(), 1u) << c.name;
        // Positions are handed on as they came, so the odd tenth float stays, while the indices
        // are cut to whole triangles that name existing vertices.
        EXPECT_EQ(static_cast<int>(sections[0].positions.size()), c.mesh.coordinates.size() == 10 ? 10 : 9) << c.name;
        EXPECT_EQ(static_cast<int>(sections[0].indices.size()), 3 * c.triangles) << c.name;
        EXPECT_FALSE(sections[0].hasNormals);
        EXPECT_TRUE(sections[0].normals.empty());
        EXPECT_EQ(sections[0].baseColor, (std::array<float, 4>{0.5f, 0.5f, 0.5f, 1.0f}));
        EXPECT_TRUE(Logged(LogChannel::Info, "Tessellated CAD model " + path.ToString() + ": " +
                                                 std::to_string(c.vertices) + " vertices, " +
                                                 std::to_string(c.triangles) + " triangles"))
            << c.name;
    }
    // The two dropped triangles belong to the case that mixes one good triangle with indices 3 and
    // -1.
    EXPECT_TRUE(Logged(LogChannel::Warning,
                       "Tessellated CAD model " + path.ToString() + ": dropped 2 triangles naming vertices it does "
                                                                    "not have."));
    // A file the helper cannot read fails, with the reason kept for the caller.
    tarvo::Error error;
    // No part.step was written in this test, so there is nothing to read: the result is empty and
    // the error is set.
    EXPECT_TRUE(CadModelAsset::TessellateCadModel(path, CadTessellationParams{}, error).empty());
    EXPECT_FALSE(error.IsOK());
}

TEST_F(ModelAssetTest, CadSectionsBuildARenderModelThatFollowsItsFile) {
    // The text is no CAD data, yet the asset loads. Until sections are set it has no thumbnail, no
    // instances and nothing to save.
    std::ofstream(_workspace / "part.step") << "not read";
    CadModelAsset* asset = _manager->LoadCadModelAsset(Workspace("part.step"));
    ASSERT_NE(asset, nullptr);
    EXPECT_FALSE(asset->SupportsThumbnail());
    EXPECT_EQ(asset->CreateInstance(), nullptr);
    EXPECT_FALSE(asset->CanSave());

    tarvo::Error error;
    // Four vertices and twelve indices describe a closed tetrahedron, handed over here without
    // running a tessellation.
    asset->SetMeshSections(
        CadModelAsset::SectionsFromTessellation(
            asset->GetPath(), MeshOf(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}),
            error),
        *_studio->GetResourceManager());
    ASSERT_TRUE(asset->SupportsThumbnail());
    EXPECT_EQ(asset->GetMeshSections().size(), 1u);
    EXPECT_NE(asset->CreateInstance(), nullptr);
    _manager->RenderAssetThumbnails(*_studio->GetStudioRenderer(), 1);
    EXPECT_TRUE(asset->HasThumbnail());
    EXPECT_NE(asset->GetThumbnailTexture(), nullptr);

    // Renamed: the render model's key moves with the file, the sections stay.
    tarvo_renderer::ResourceManager* resources = _studio->GetResourceManager();
    _manager->RenameAsset(Workspace("part.step"), Workspace("cad/part_v2.step"));
    EXPECT_EQ(resources->FindResourceByPath(Workspace("part.step"), true), nullptr);
    // The new path must lead to the asset's own render model and the old path to nothing, so that
    // a lookup by path does not find a stale entry.
    EXPECT_EQ(resources->FindResourceByPath(Workspace("cad/part_v2.step"), true), asset->GetRenderModel());
    EXPECT_EQ(asset->GetMeshSections().size(), 1u);

    // No sections: no render model, no thumbnail drawn, though the target remains.
    asset->SetMeshSections({}, *resources);
    EXPECT_EQ(resources->FindResourceByPath(Workspace("cad/part_v2.step"), true), nullptr);
    EXPECT_FALSE(asset->SupportsThumbnail());
    // The target survives from the earlier rendering, but the texture is withheld, so an outdated
    // picture is not shown. The dirty flag marks the thumbnail as out of date.
    EXPECT_NE(asset->GetThumbnailTarget(), nullptr);
    EXPECT_EQ(asset->GetThumbnailTexture(), nullptr);
    EXPECT_TRUE(asset->IsThumbnailDirty());
}

} // namespace
} // namespace ordwin::studio::testing
