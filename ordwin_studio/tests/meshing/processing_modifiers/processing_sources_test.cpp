// The model sources without STEP files: their defaults and saved forms, what they need to run and
// the messages when it is missing, STL files read at once, the viewer's CAD transform, the readers'
// failures passed on, and their own paths stored relative to the pipeline file.

#include <gtest/gtest.h>

#include <picojson.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper_fixture.h"
#include "meshing/processing_modifiers/processing_serialization.h"
#include "processing_test_util.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/reflection/json_form.h"

namespace ordwin::studio::testing {
namespace {

// Three source modifiers, for CAD, render and Tarvo models, are exercised with their two methods:
// one takes its path from the viewer's slot in ModifierRunContext, the other from its own "path"
// property. The tests follow both from default settings through a missing path to reading a file,
// and then through a pipeline file and back. Where both methods read the same file, they are held
// to the same mesh or the same error. Starts() from the shared fixture shows that refusals and STL
// reads do without the helper process. Saved properties are compared as exact text, so key order
// and number formatting matter here.
constexpr const char* kDefaultStepJson =
    R"({"allowPartialFailure":true,"angularDeflection":0.25,"backend":"Isotropic","combineTouchingSolids":true,)"
    R"("edgeSampling":"Uniform","linearDeflection":0.05,"targetEdgeLength":0,)"
    R"("targetEdgeLengthFraction":0.02})";

class ProcessingSourcesTest : public tarvo::mesh::testing::HelperFixture {
protected:
    // One triangle in the file's "FLU": (1, 2, 3), (0, 0, 0), (0, 1, 0).
    std::string WriteStl(const std::string& name) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(PathIn(name)) << "solid t\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3\nvertex 0 0 0\n"
                                       "vertex 0 1 0\nendloop\nendfacet\nendsolid t\n";
        return PathIn(name);
    }
};

TEST_F(ProcessingSourcesTest, FreshSourcesSelectTheViewerAndSaveTheirDefaults) {
    const std::unique_ptr<MeshProcessingModifier> cad = CreateModifier("Source from CAD Model");
    // A fresh modifier has its first method selected, and the display name puts that method before
    // the entry's name in brackets.
    EXPECT_EQ(cad->GetDisplayName(), "From Model Viewer [Source from CAD Model]");
    EXPECT_EQ(SavedProps(*cad->methods[0]), kDefaultStepJson);
    // The file method keeps the same options as the viewer method, but nested under "step" beside
    // its path.
    EXPECT_EQ(SavedProps(*cad->methods[1]), std::string(R"({"path":"","step":)") + kDefaultStepJson + "}");
    for (const char* entry : {"Source from Render Model", "Source from Tarvo Model"}) {
        const std::unique_ptr<MeshProcessingModifier> source = CreateModifier(entry);
        EXPECT_EQ(SavedProps(*source->methods[0]), "{}") << entry;
        EXPECT_EQ(SavedProps(*source->methods[1]), R"({"path":""})") << entry;
        EXPECT_TRUE(source->methods[1]->GetPathPropertyNames() == std::vector<std::string_view>{"path"});
        // The viewer method takes its path from the run context, so it has no path property to
        // report.
        EXPECT_TRUE(source->methods[0]->GetPathPropertyNames().empty());
    }
    // The item names are read back as well.
    cad->methods[0]->LoadPropsJson(ParseJson(R"({"backend": "Delabella", "edgeSampling": "Adaptive"})"));
    // Both values differ from the defaults "Isotropic" and "Uniform", so finding them in the saved
    // text proves that loading changed the settings.
    EXPECT_NE(SavedProps(*cad->methods[0]).find(R"("backend":"Delabella")"), std::string::npos);
    EXPECT_NE(SavedProps(*cad->methods[0]).find(R"("edgeSampling":"Adaptive")"), std::string::npos);
    EXPECT_FALSE(cad->methods[0]->IsExport());
}

TEST_F(ProcessingSourcesTest, WithoutAPathNothingRuns) {
    const struct {
        const char* entry;
        const char* method;
        const char* message;
        // Points to the context slot that the viewer method reads, and is applied below as
        // ctx.*row.viewerPath. Null marks a method that reads its own path property.
        std::string ModifierRunContext::*viewerPath;
    } rows[] = {
        {"Source from CAD Model", "From Model Viewer", "Source from CAD Model: no CAD file is slotted.",
         &ModifierRunContext::cadModelPath},
        {"Source from CAD Model", "From File", "Source from CAD Model: no CAD file is set.", nullptr},
        {"Source from Render Model", "From Model Viewer", "Source from Render Model: no Render Model is set.",
         &ModifierRunContext::renderModelPath},
        {"Source from Render Model", "From File", "Source from Render Model: no Render Model is set.", nullptr},
        {"Source from Tarvo Model", "From Model Viewer", "Source from Tarvo Model: no Tarvo Model is set.",
         &ModifierRunContext::tarvoModelPath},
        {"Source from Tarvo Model", "From File", "Source from Tarvo Model: no Tarvo Model is set.", nullptr},
    };
    // A valid triangle is offered as input, so an empty result cannot be put down to an empty
    // input.
    tarvo::MeshData input;
    input.nodesPerElement = 3;
    input.coordinates = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    input.connectivity = {0, 1, 2};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.entry) + " / " + row.method);
        const std::unique_ptr<MeshProcessingModifier> modifier = MakeModifier(row.entry, row.method);
        MeshProcessingMethod& method = *modifier->GetSelectedMethod();
        // The viewer's other slots do not count.
        ModifierRunContext ctx;
        // Only the slot under test is left empty. A method that looked at another slot would find
        // a path there and wrongly report that it can run.
        ctx.cadModelPath = row.viewerPath == &ModifierRunContext::cadModelPath ? "" : "/elsewhere/a.step";
        ctx.renderModelPath = row.viewerPath == &ModifierRunContext::renderModelPath ? "" : "/elsewhere/a.glb";
        ctx.tarvoModelPath = row.viewerPath == &ModifierRunContext::tarvoModelPath ? "" : "/elsewhere/a.tarvo.h5";
        // For the file methods all three slots are filled, which must not make up for their
        // missing path property.
        if (row.viewerPath == nullptr) {
            ctx.cadModelPath = ctx.renderModelPath = ctx.tarvoModelPath = "/viewer/slot";
        }
        EXPECT_FALSE(method.CanRun(ctx));
        EXPECT_EQ(method.GetSourcePath(ctx), "");
        tarvo::Error error;
        EXPECT_EQ(method.Process(input, ctx, error), tarvo::MeshData()) << "the input is never passed on";
        EXPECT_STREQ(error.GetMessage(), row.message);
        // An earlier failure is kept.
        tarvo::Error earlier;
        TARVO_SET_ERROR(earlier, "earlier");
        // Process is called with an error already set. It must return an empty mesh and leave that
        // message in place instead of replacing it with its own.
        EXPECT_EQ(method.Process(input, ctx, earlier), tarvo::MeshData());
        EXPECT_STREQ(earlier.GetMessage(), "earlier");

        if (row.viewerPath != nullptr) {
            // Filling the one slot this method reads is enough to make the same method object
            // runnable.
            ctx.*row.viewerPath = "/viewer/part.file";
        } else {
            method.LoadPropsJson(ParseJson(R"({"path": "/own/part.file"})"));
        }
        // The test creates neither of these files, so CanRun depends on a path being set and not
        // on the file being there.
        EXPECT_TRUE(method.CanRun(ctx));
        EXPECT_EQ(method.GetSourcePath(ctx), row.viewerPath != nullptr ? "/viewer/part.file" : "/own/part.file");
    }
    // Checked once after the loop, this covers the refused runs of all the rows.
    EXPECT_EQ(Starts(), 0);
}

TEST_F(ProcessingSourcesTest, StlIsReadDirectlyAndTheViewerPlacesIt) {
    // The capital extension also checks that an STL is recognised whatever the case of its ending.
    const std::string stl = WriteStl("part.STL");
    // STEP options that the helper would refuse play no part.
    const char* options = R"({"backend": "Isotropic", "edgeSampling": "Adaptive", "targetEdgeLength": 3})";
    const std::unique_ptr<MeshProcessingModifier> viewer = MakeModifier("Source from CAD Model", "From Model Viewer",
                                                                        options);
    // The file method needs the options one level down, giving {"path": ..., "step": {...}},
    // whereas the viewer method takes them at the top level.
    const std::unique_ptr<MeshProcessingModifier> file =
        MakeModifier("Source from CAD Model", "From File", std::string(R"({"path": ")") + stl +
                                                               R"(", "step": )" + options + "}");
    ModifierRunContext ctx;
    ctx.cadModelPath = stl;
    tarvo::Error error;
    const tarvo::MeshData placed = viewer->GetSelectedMethod()->Process({}, ctx, error);
    const tarvo::MeshData own = file->GetSelectedMethod()->Process({}, ctx, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Starts(), 0) << "no helper for an STL";
    ASSERT_EQ(placed.coordinates.size(), 9u);
    // The context still has its default placement, which leaves the mesh as read, so the viewer's
    // result must equal the file method's exactly.
    EXPECT_EQ(placed, own);
    // Read in "FUR": the file's (1, 2, 3) is (1, 3, -2).
    const std::vector<float> first(placed.coordinates.begin(), placed.coordinates.end());
    // The vertex is searched for instead of being expected at index 0, so the check does not
    // depend on the order in which the reader stores vertices. Its coordinates are small whole
    // numbers, which floats hold exactly.
    bool found = false;
    for (size_t i = 0; i < 9; i += 3) {
        found = found || (first[i] == 1.0f && first[i + 1] == 3.0f && first[i + 2] == -2.0f);
    }
    EXPECT_TRUE(found);

    // Scale 2 makes the viewer source stale and doubles its output; its own file stays as it was.
    const std::string viewerKey = viewer->GetSettingsKey(ctx);
    // Both keys are taken before the placement changes. The viewer's key ends in ten numbers, each
    // followed by a comma: three for scale, four for rotation with w last, and three for
    // translation. The default rotation therefore reads 0, 0, 0, 1.
    const std::string fileKey = file->GetSettingsKey(ctx);
    // The options, the slotted file, then scale, rotation and translation.
    EXPECT_EQ(viewerKey,
              "From Model Viewer|"
              R"({"allowPartialFailure":true,"angularDeflection":0.25,"backend":"Isotropic","combineTouchingSolids":true,)"
              R"("edgeSampling":"Adaptive","linearDeflection":0.05,"targetEdgeLength":3,)"
              R"("targetEdgeLengthFraction":0.02}|)" +
                  stl + "|1.000000,1.000000,1.000000,0.000000,0.000000,0.000000,1.000000,0.000000,0.000000,0.000000,");
    ModifierRunContext scaled = ctx;
    scaled.cadScale = {{2.0f, 2.0f, 2.0f}};
    EXPECT_NE(viewer->GetSettingsKey(scaled), viewerKey);
    // The file method ignores the viewer's placement, so its key must not change either; otherwise
    // moving the model in the viewer would make its result look out of date.
    EXPECT_EQ(file->GetSettingsKey(scaled), fileKey);
    const tarvo::MeshData doubled = viewer->GetSelectedMethod()->Process({}, scaled, error);
    const tarvo::MeshData unscaled = file->GetSelectedMethod()->Process({}, scaled, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(doubled.coordinates.size(), placed.coordinates.size());
    for (size_t i = 0; i < placed.coordinates.size(); ++i) {
        // Exact comparison works because doubling a float of this size changes only its exponent
        // and rounds nothing.
        EXPECT_EQ(doubled.coordinates[i], 2.0f * placed.coordinates[i]) << i;
    }
    EXPECT_EQ(doubled.connectivity, placed.connectivity);
    EXPECT_EQ(unscaled, own);

    // Rotation and translation follow the scale: a quarter turn about Y, then up by 1.
    ModifierRunContext turned = ctx;
    turned.cadScale = {{2.0f, 2.0f, 2.0f}};
    // The order is x, y, z, w. A turn of 90 degrees about Y has sin 45° in y and cos 45° in w,
    // both about 0.7071.
    turned.cadRotation = {0.0f, 0.70710678f, 0.0f, 0.70710678f};
    turned.cadTranslation = {{0.0f, 1.0f, 0.0f}};
    const tarvo::MeshData moved = viewer->GetSelectedMethod()->Process({}, turned, error);
    ASSERT_TRUE(error.IsOK());
    for (size_t i = 0; i < 9; i += 3) {
        // (x, y, z) -> 2 (z, y, -x) + (0, 1, 0)
        EXPECT_NEAR(moved.coordinates[i], 2.0f * placed.coordinates[i + 2], 1e-5);
        // The vertex (1, 3, -2) is scaled to (2, 6, -4), turned to (-4, 6, -2) and raised to (-4,
        // 7, -2). Were the translation applied before the scale, the height would be 8. The
        // tolerance absorbs the rounded quaternion.
        EXPECT_NEAR(moved.coordinates[i + 1], 2.0f * placed.coordinates[i + 1] + 1.0f, 1e-5);
        EXPECT_NEAR(moved.coordinates[i + 2], -2.0f * placed.coordinates[i], 1e-5);
    }
}

TEST_F(ProcessingSourcesTest, RenderAndEngineModelsThroughTheirReaders) {
    // OBJ faces count vertices from 1, so "f 1 2 3" names the three vertices just written.
    std::ofstream(PathIn("part.obj")) << "v 1 2 3\nv 0 0 0\nv 0 1 0\nf 1 2 3\n";
    // The content does not matter: this file is refused for its extension.
    std::ofstream(PathIn("part.ply")) << "ply\n";
    // A polyline (a rod's model) has no surface to give.
    tarvo::ModelData rod;
    // The mesh member is optional, so it needs a value before its fields can be set through the
    // arrow.
    rod.mesh = tarvo::MeshData();
    // Two nodes per element make the connectivity below two segments, 0-1 and 1-2. The model can
    // be saved, but a source needs triangles.
    rod.mesh->nodesPerElement = 2;
    rod.mesh->coordinates = {0, 0, 0, 1, 0, 0, 2, 0, 0};
    rod.mesh->connectivity = {0, 1, 1, 2};
    tarvo::ModelData triangle;
    triangle.mesh = tarvo::MeshData();
    triangle.mesh->nodesPerElement = 3;
    triangle.mesh->coordinates = {1, 2, 3, 0, 0, 0, 0, 1, 0};
    triangle.mesh->connectivity = {0, 1, 2};
    tarvo::Error saved;
    // One model is saved as HDF5 and the other as JSON, each under the matching extension, so the
    // Tarvo source meets both formats.
    tarvo::model_utils::SaveToFile(triangle, PathIn("part.tarvo.h5"), tarvo::FileFormat::Hdf5, saved);
    tarvo::model_utils::SaveToFile(rod, PathIn("rod.tarvo.json"), tarvo::FileFormat::Json, saved);
    ASSERT_TRUE(saved.IsOK()) << saved.GetMessage();

    // missing.glb is never written, and the expected message is the one about having no triangles,
    // not one about a missing file.
    const struct {
        const char* entry;
        std::string path;
        const char* message; // null: read
    } rows[] = {
        {"Source from Render Model", PathIn("part.obj"), nullptr},
        {"Source from Render Model", PathIn("part.ply"),
         "Unsupported render-model file extension (expected obj/glb/stl/dae)."},
        {"Source from Render Model", PathIn("missing.glb"), "Render model produced no triangles."},
        {"Source from Tarvo Model", PathIn("part.tarvo.h5"), nullptr},
        {"Source from Tarvo Model", PathIn("rod.tarvo.json"), "Tarvo model has no usable surface geometry."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Converting to std::string compares the text; comparing the two character pointers would
        // compare addresses.
        const bool render = std::string(row.entry) == "Source from Render Model";
        ModifierRunContext ctx;
        (render ? ctx.renderModelPath : ctx.tarvoModelPath) = row.path;
        const std::unique_ptr<MeshProcessingModifier> viewer = MakeModifier(row.entry, "From Model Viewer");
        const std::unique_ptr<MeshProcessingModifier> file =
            MakeModifier(row.entry, "From File", R"({"path": ")" + row.path + R"("})");
        // The viewer's key holds the slotted file.
        EXPECT_EQ(viewer->GetSettingsKey(ctx), "From Model Viewer||" + row.path);
        // The path is already part of the file method's saved properties, so nothing from the
        // context follows them. The viewer's key has an empty part between its bars, where the CAD
        // source puts its options.
        EXPECT_EQ(file->GetSettingsKey(ctx), R"(From File|{"path":")" + row.path + R"("})");
        for (MeshProcessingModifier* modifier : {viewer.get(), file.get()}) {
            tarvo::Error error;
            const tarvo::MeshData mesh = modifier->GetSelectedMethod()->Process({}, ctx, error);
            if (row.message != nullptr) {
                EXPECT_STREQ(error.GetMessage(), row.message);
                EXPECT_EQ(mesh, tarvo::MeshData());
                // This moves on to the other method of the same row, so both must fail with the
                // same message.
                continue;
            }
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            ASSERT_EQ(mesh.coordinates.size(), 9u);
            EXPECT_EQ(mesh.connectivity.size(), 3u);
            // Both files are "FLU": the vertex (1, 2, 3) arrives as (1, 3, -2).
            std::vector<float> points(mesh.coordinates.begin(), mesh.coordinates.end());
            bool found = false;
            for (size_t i = 0; i < 9; i += 3) {
                found = found || (points[i] == 1.0f && points[i + 1] == 3.0f && points[i + 2] == -2.0f);
            }
            EXPECT_TRUE(found);
        }
    }
}

TEST_F(ProcessingSourcesTest, OwnPathsAreStoredRelativeToThePipelineFile) {
    // The pipeline and the model lie in sibling folders under "model", so the relative path has to
    // climb one level before it descends.
    const std::filesystem::path pipeline = _folder / "model" / "intermediates" / "part.StudioProcessing.json";
    const std::string own = (_folder / "model" / "render" / "part.glb").string();
    std::vector<std::unique_ptr<MeshProcessingModifier>> stack;
    for (const char* entry : {"Source from CAD Model", "Source from Render Model", "Source from Tarvo Model"}) {
        // All three sources get the same .glb path, even those that read other kinds of file. No
        // source is run in this test, so only the handling of the path counts.
        stack.push_back(MakeModifier(entry, "From File", R"({"path": ")" + own + R"("})"));
    }
    const std::string text = SerializeProcessingPipeline(stack, {}, {}, pipeline);
    const picojson::value written = ParseJson(text);
    for (size_t i = 0; i < stack.size(); ++i) {
        // From model/intermediates, one step up reaches model, and render/part.glb leads down from
        // there.
        EXPECT_EQ(written.get("modifiers").get(i).get("properties").get("path").get<std::string>(),
                  "../render/part.glb");
    }
    tarvo::Error error;
    // The test does not create model/intermediates itself, so writing the pipeline file has to
    // succeed without that preparation.
    ASSERT_TRUE(WriteProcessingPipelineFile(pipeline.string(), text, error)) << error.GetMessage();
    ProcessingPipeline loaded;
    // The first path is the file to read and the second is the pipeline's location, from which the
    // stored relative paths are resolved. Here the two are the same, unlike when a preset is
    // loaded.
    ASSERT_TRUE(LoadProcessingPipeline(pipeline.string(), pipeline, loaded, error)) << error.GetMessage();
    ASSERT_EQ(loaded.modifiers.size(), 3u);
    for (const auto& modifier : loaded.modifiers) {
        EXPECT_EQ(modifier->GetDisplayName(), "From File [" + modifier->name + "]");
        // The empty context rules out the viewer's slots as the origin of the path. The text must
        // match the original absolute path exactly, with no "../" left in it.
        EXPECT_EQ(modifier->GetSelectedMethod()->GetSourcePath({}), own);
    }
}

} // namespace
} // namespace ordwin::studio::testing
