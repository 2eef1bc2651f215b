// The modifier framework: the registry, modifiers made by entry name, method selection and titles,
// settings keys, index remapping after stack edits, the unknown stand-in, and the transform method.

#include <gtest/gtest.h>

#include <picojson.h>

#include <cmath>
#include <string>
#include <vector>

#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "meshing/processing_modifiers/processing_modifier.h"
#include "processing_test_util.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "ui/icons.h"

namespace ordwin::studio::testing {
namespace {

// The order of the methods vector is kept, so comparing the result with a list checks each
// method's index as well as its name. Other tests here lean on those indices, such as methods[2]
// for "Edge Flip Optimization".
std::vector<std::string> MethodNames(const MeshProcessingModifier& modifier) {
    std::vector<std::string> names;
    for (const auto& method : modifier.methods) {
        names.emplace_back(method->GetName());
    }
    return names;
}

TEST(ProcessingModifiers, RegistryRowsAndTheirMethods) {
    // The order of the rows is part of the check: row i is compared with registry entry i, and
    // each method list is compared in order. A new registry entry or method needs its row or name
    // at the same position here.
    const struct {
        const char* name;
        ModifierCategory category;
        std::vector<std::string> methods;
    } rows[] = {
        {"Source from CAD Model", ModifierCategory::Source, {"From Model Viewer", "From File"}},
        {"Source from Render Model", ModifierCategory::Source, {"From Model Viewer", "From File"}},
        {"Source from Tarvo Model", ModifierCategory::Source, {"From Model Viewer", "From File"}},
        {"Refine Mesh",
         ModifierCategory::Process,
         {"Make Manifold", "Make Watertight", "Edge Flip Optimization", "Edge Collapse (Simplification)",
          "Tangential Relaxation (Smoothing)"}},
        {"Wrap Mesh", ModifierCategory::Process, {"Shrink Wrap", "Convex Hull", "Alpha Wrap"}},
        {"Remesh",
         ModifierCategory::Process,
         {"Approx Centroidal Voronoi Diagram (ACVD)", "Surface Delaunay Triangulation",
          "Incremental Isotropic Remesh"}},
        {"Apply SRT Transformation", ModifierCategory::Process, {"SRT Transform"}},
        {"Export Tarvo Model", ModifierCategory::Export, {"SDF"}},
        {"Export Mesh File", ModifierCategory::Export, {"Mesh File"}},
    };
    const std::vector<ModifierEntry>& registry = GetModifierRegistry();
    // This has to stop the test on a mismatch, because the loop below runs over the registry and
    // indexes rows with the same i. A longer registry would read past the end of the array.
    ASSERT_EQ(registry.size(), std::size(rows));
    for (size_t i = 0; i < registry.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(registry[i].name, rows[i].name);
        EXPECT_EQ(registry[i].category, rows[i].category);
        const std::unique_ptr<MeshProcessingModifier> modifier = CreateModifier(rows[i].name);
        ASSERT_NE(modifier, nullptr);
        EXPECT_EQ(modifier->name, rows[i].name);
        EXPECT_EQ(modifier->category, rows[i].category);
        EXPECT_EQ(MethodNames(*modifier), rows[i].methods);
        // From here on the loop checks the state of a modifier that nobody has touched: enabled,
        // folded, first method selected and nothing shown. The Hausdorff distance starts at -1,
        // which no measured distance can be, so it can be told apart from a result of 0.
        EXPECT_TRUE(modifier->enabled);
        EXPECT_TRUE(modifier->collapsed);
        EXPECT_EQ(modifier->selectedMethod, 0);
        EXPECT_EQ(modifier->generation, 0);
        EXPECT_EQ(modifier->settingsKey, "");
        EXPECT_EQ(modifier->stageBuffer.statistics.hausdorffDistance, -1.0);
        EXPECT_FALSE(modifier->stageBuffer.showSurface || modifier->stageBuffer.showWireframe);
        EXPECT_EQ(modifier->stageBuffer.opacity, 1.0f);
    }
    // The addresses are compared, not the contents: a second call hands out the same vector, not
    // an equal copy.
    EXPECT_EQ(&GetModifierRegistry(), &registry);
    // Each modifier gets methods of its own.
    EXPECT_NE(CreateModifier("Remesh")->methods[0].get(), CreateModifier("Remesh")->methods[0].get());
    // The lookup takes the exact entry name only. Different case, a trailing space, an empty name
    // and a mere prefix all give null, so callers have to check the pointer.
    for (const char* other : {"refine mesh", "REFINE MESH", "Refine Mesh ", "", "Refine"}) {
        EXPECT_EQ(CreateModifier(other), nullptr) << "'" << other << "'";
    }
}

TEST(ProcessingModifiers, TitlesFollowTheSelectedMethod) {
    const std::unique_ptr<MeshProcessingModifier> refine = CreateModifier("Refine Mesh");
    EXPECT_EQ(refine->GetDisplayName(), "Make Manifold [Refine Mesh]");
    // The index follows from the method's place in the registry list: "Edge Flip Optimization" is
    // third, so it becomes 2. The title then changes with the selection, without any other call.
    EXPECT_TRUE(refine->SelectMethod("Edge Flip Optimization"));
    EXPECT_EQ(refine->selectedMethod, 2);
    EXPECT_EQ(refine->GetDisplayName(), "Edge Flip Optimization [Refine Mesh]");
    // Names match exactly; a miss keeps the selection.
    for (const char* miss : {"edge flip optimization", "Edge Flip", "", "SRT Transform"}) {
        EXPECT_FALSE(refine->SelectMethod(miss)) << miss;
        EXPECT_EQ(refine->selectedMethod, 2);
    }
    // Both entries have a single method, and their titles are the plain entry name without a
    // method in front or brackets.
    EXPECT_EQ(CreateModifier("Apply SRT Transformation")->GetDisplayName(), "Apply SRT Transformation");
    EXPECT_EQ(CreateModifier("Export Mesh File")->GetDisplayName(), "Export Mesh File");

    // "Refine Mesh" has five methods, so valid indices run from 0 to 4. An index below the range
    // becomes 0 (-3 gives 0), one above it becomes the last (99 gives 4), and the rest are taken
    // as given.
    const struct {
        int index;
        int32_t selected;
    } clamps[] = {{-3, 0}, {99, 4}, {3, 3}, {0, 0}, {4, 4}};
    for (const auto& c : clamps) {
        refine->SetSelectedMethodIndex(c.index);
        EXPECT_EQ(refine->selectedMethod, c.selected) << c.index;
    }
    // Without methods nothing is selected and nothing changes.
    MeshProcessingModifier empty("Empty", ModifierCategory::Process, {});
    // With no methods there is no last index to clamp to, so selectedMethod stays 0 although
    // methods[0] does not exist. Code that uses the selection must go through GetSelectedMethod
    // and handle null, as the index alone does not tell.
    empty.SetSelectedMethodIndex(5);
    EXPECT_EQ(empty.selectedMethod, 0);
    EXPECT_EQ(empty.GetSelectedMethod(), nullptr);
    EXPECT_EQ(empty.GetSettingsKey({}), "");
}

TEST(ProcessingModifiers, SettingsKeyIsTheMethodAndItsCompactProperties) {
    const std::unique_ptr<MeshProcessingModifier> srt = CreateModifier("Apply SRT Transformation");
    // This context differs from the default one in its path and scale, so a key that took in
    // either of them would differ from the key made with an empty context.
    ModifierRunContext other;
    other.cadModelPath = "/models/part.step";
    other.cadScale = {{3.0f, 3.0f, 3.0f}};
    const std::string key = srt->GetSettingsKey({});
    // The key is the method name, a bar and the properties as JSON without spaces, with the names
    // in alphabetical order. The whole text is compared, so a change in number format or key order
    // shows up here.
    EXPECT_EQ(key, "SRT Transform|{\"rotation\":[0,0,0,1],\"scale\":[1,1,1],\"translation\":[0,0,0]}");
    EXPECT_EQ(srt->GetSettingsKey(other), key) << "the context takes no part";
    // Only the translation is given, so rotation and scale must appear in the new key at their old
    // values.
    srt->methods[0]->LoadPropsJson(ParseJson(R"({"translation": [0, 0.5, 0]})"));
    EXPECT_EQ(srt->GetSettingsKey({}),
              "SRT Transform|{\"rotation\":[0,0,0,1],\"scale\":[1,1,1],\"translation\":[0,0.5,0]}");

    // Another method is another key.
    const std::unique_ptr<MeshProcessingModifier> refine = CreateModifier("Refine Mesh");
    EXPECT_EQ(refine->GetSettingsKey({}), "Make Manifold|{\"thenMakeWatertight\":false}");
    refine->SelectMethod("Make Watertight");
    EXPECT_EQ(refine->GetSettingsKey({}), "Make Watertight|{}");
}

TEST(ProcessingModifiers, EmptyPropertiesSaveAnEmptyObjectAndReadAnything) {
    // Each pair is an entry and a method index. Index 1 is "Make Watertight" in the first and
    // "Convex Hull" in the second, two methods without properties.
    for (const auto& [entry, method] : {std::pair{"Refine Mesh", 1}, std::pair{"Wrap Mesh", 1}}) {
        const std::unique_ptr<MeshProcessingModifier> modifier = CreateModifier(entry);
        MeshProcessingMethod& empty = *modifier->methods[static_cast<size_t>(method)];
        EXPECT_EQ(SavedProps(empty), "{}");
        empty.LoadPropsJson(ParseJson(R"({"tightness": 3, "nested": {"a": [1]}})"));
        EXPECT_EQ(SavedProps(empty), "{}");
        EXPECT_EQ(empty.GetPropsJson({}), "{}");
    }
    // A reflected method reads the keys it has and keeps the others at their values.
    const std::unique_ptr<MeshProcessingModifier> wrap = CreateModifier("Wrap Mesh");
    // Of the two keys only "snap" exists in this method, so it alone changes; "unknown" is skipped
    // without stopping the read.
    wrap->methods[0]->LoadPropsJson(ParseJson(R"({"snap": false, "unknown": 1})"));
    EXPECT_EQ(SavedProps(*wrap->methods[0]),
              R"({"snap":false,"targetEdgeLength":0,"targetEdgeLengthFraction":0.02,"tightness":1})");
    // A value that is not an object changes nothing.
    wrap->methods[0]->LoadPropsJson(ParseJson("[1, 2]"));
    EXPECT_EQ(SavedProps(*wrap->methods[0]),
              R"({"snap":false,"targetEdgeLength":0,"targetEdgeLengthFraction":0.02,"tightness":1})");
}

// The stack-edit tables the editor builds for an insertion, a removal and a move.
std::vector<int> Removal(int size, int removed) {
    // The table maps an old index to a new one, with -1 for the removed modifier. Removal(5, 2)
    // gives {0, 1, -1, 2, 3}: those before the gap stay, those after it move down by one.
    std::vector<int> table;
    for (int i = 0; i < size; ++i) {
        table.push_back(i == removed ? -1 : i < removed ? i : i - 1);
    }
    return table;
}

// Gives the index the edge flip method refers to after a stack edit. The reference goes in as a
// JSON property and is read back from methods[2], the edge flip method's place in the registry,
// since by then another method is selected.
int ReferenceAfter(const std::vector<int>& table, int32_t reference) {
    const std::unique_ptr<MeshProcessingModifier> refine = MakeModifier(
        "Refine Mesh", "Edge Flip Optimization", "{\"referenceIndex\": " + std::to_string(reference) + "}");
    // Remapped also while another method is selected.
    refine->SelectMethod("Make Manifold");
    // The remap has to reach the methods that are not selected. Otherwise switching back to the
    // edge flip after an edit would compare against whichever modifier had moved into the old
    // position.
    refine->RemapModifierIndices(table);
    return refine->methods[2]->GetReferenceModifierIndex();
}

TEST(ProcessingModifiers, EdgeFlipReferenceFollowsTheStack) {
    // The new reference is table[reference] when that entry exists. For {2, 0, 1} a reference of 0
    // becomes 2 and 1 becomes 0, while 5 lies past the three entries and -1 is no index at all, so
    // both stay.
    const struct {
        std::vector<int> table;
        int32_t reference;
        int expected;
    } cases[] = {
        // Modifier 2 of five removed.
        {Removal(5, 2), 2, -1},
        {Removal(5, 2), 4, 3},
        {Removal(5, 2), 0, 0},
        {Removal(5, 2), 1, 1},
        // Modifier 0 moved to 2.
        {{2, 0, 1}, 0, 2},
        {{2, 0, 1}, 1, 0},
        // Beyond the table, or the default choice: unchanged.
        {{2, 0, 1}, 5, 5},
        {{2, 0, 1}, -1, -1},
        // An insertion at 1.
        {{0, 2, 3}, 1, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReferenceAfter(c.table, c.reference), c.expected) << "reference " << c.reference;
    }
    const std::unique_ptr<MeshProcessingModifier> refine = CreateModifier("Refine Mesh");
    EXPECT_TRUE(refine->methods[2]->UsesReferenceModifier());
    EXPECT_EQ(refine->methods[2]->GetReferenceModifierIndex(), -1);
    for (size_t i : {0u, 1u, 3u, 4u}) {
        EXPECT_FALSE(refine->methods[i]->UsesReferenceModifier()) << i;
    }
}

TEST(ProcessingModifiers, UnknownEntriesKeepTheirNamesAndProperties) {
    // The arguments are the entry name, the method name and the properties as JSON text.
    const std::unique_ptr<MeshProcessingModifier> unknown =
        MakeUnknownModifier("Future", "X", R"({"a":[1,2],"b":{"c":"d"}})");
    // The title is made from the entry name; the method name "X" does not appear in it.
    EXPECT_EQ(unknown->GetDisplayName(), std::string(icons::kWarning) + " Future (unrecognized)");
    EXPECT_EQ(unknown->category, ModifierCategory::Process);
    ASSERT_EQ(unknown->methods.size(), 1u);
    MeshProcessingMethod& method = *unknown->methods[0];
    EXPECT_STREQ(method.GetName(), "X");
    EXPECT_EQ(SavedProps(method), R"({"a":[1,2],"b":{"c":"d"}})");
    EXPECT_EQ(unknown->GetSettingsKey({}), R"(X|{"a":[1,2],"b":{"c":"d"}})");
    EXPECT_FALSE(method.UsesReferenceModifier() || method.IsExport());

    tarvo::MeshData mesh;
    mesh.nodesPerElement = 3;
    // A single triangle is enough here: Process must return its input as it came, without an
    // error, so that an unrecognized entry in a stack hands the mesh on to the next one.
    mesh.coordinates = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    mesh.connectivity = {0, 1, 2};
    tarvo::Error error;
    EXPECT_EQ(method.Process(mesh, {}, error), mesh);
    EXPECT_TRUE(error.IsOK());

    method.LoadPropsJson(ParseJson(R"({"z": 1.5})"));
    EXPECT_EQ(method.GetPropsJson({}), R"({"z":1.5})");
    // Text that does not parse saves as an empty object.
    EXPECT_EQ(SavedProps(*MakeUnknownModifier("Future", "X", "{broken")->methods[0]), "{}");
}

// The transform method at given properties, applied to points of the processing mesh ("FUR"), or
// with inViewAxes to points given in the axes the viewport shows (z up) and read back in them.
std::vector<tarvo::NdArray<float, 3>>
Transformed(const std::string& props, const std::vector<tarvo::NdArray<float, 3>>& points, bool inViewAxes = true) {
    const std::unique_ptr<MeshProcessingModifier> srt =
        MakeModifier("Apply SRT Transformation", "SRT Transform", props);
    tarvo::MeshData mesh;
    mesh.nodesPerElement = 3;
    for (const auto& given : points) {
        // Points in viewport axes are turned into processing axes here and turned back after
        // Process, so a case can be written and read in the axes the user sees.
        const tarvo::NdArray<float, 3> p = inViewAxes ? FileToProcessing().TransformPoint(given) : given;
        mesh.coordinates.push_back(p[0]);
        mesh.coordinates.push_back(p[1]);
        mesh.coordinates.push_back(p[2]);
    }
    // One triangle with all corners at point 0 gives the mesh some connectivity however many
    // points are passed. The method may only move coordinates, so the same indices must come back.
    mesh.connectivity = {0, 0, 0};
    tarvo::Error error;
    const tarvo::MeshData out = srt->methods[0]->Process(mesh, {}, error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_EQ(out.connectivity, mesh.connectivity);
    std::vector<tarvo::NdArray<float, 3>> result;
    for (size_t i = 0; i + 3 <= out.coordinates.size(); i += 3) {
        const tarvo::NdArray<float, 3> p{{out.coordinates[i], out.coordinates[i + 1], out.coordinates[i + 2]}};
        result.push_back(inViewAxes ? ProcessingToFile().TransformPoint(p) : p);
    }
    return result;
}

// In the viewport's axes, as the panel shows them.
TEST(ProcessingModifiers, TransformScalesThenRotatesThenMoves) {
    // A rotation is stored as x, y, z, w with w last. A quarter turn has a half angle of 45
    // degrees, whose sine and cosine are both the root of 0.5, so [0, s, 0, s] turns by 90 degrees
    // about y.
    const float s = std::sqrt(0.5f);
    const std::string quarterAboutY = "[0, " + std::to_string(s) + ", 0, " + std::to_string(s) + "]";
    const struct {
        std::string props;
        tarvo::NdArray<float, 3> in;
        tarvo::NdArray<float, 3> out;
    } cases[] = {
        {"{}", {{0.3f, -7.25f, 1e-3f}}, {{0.3f, -7.25f, 1e-3f}}},
        {R"({"scale": [2, 1, 1], "translation": [0, 0, 5]})", {{1, 1, 1}}, {{2, 1, 6}}},
        {R"({"rotation": )" + quarterAboutY + R"(, "translation": [1, 0, 0]})", {{0, 0, 1}}, {{2, 0, 0}}},
        {R"({"scale": [1, 0, 1]})", {{4, 5, 6}}, {{4, 0, 6}}},
    };
    // In the rotation case (0, 0, 1) turns to (1, 0, 0) and then moves to (2, 0, 0); moving first
    // would end at (1, 0, -1). The last case shows that a scale of 0 is accepted and flattens that
    // axis.
    for (const auto& c : cases) {
        const auto out = Transformed(c.props, {c.in});
        ASSERT_EQ(out.size(), 1u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(out[0][k], c.out[k], 1e-6f) << c.props << " axis " << k;
        }
    }
    // The defaults change nothing, to the bit.
    const std::vector<tarvo::NdArray<float, 3>> points{{{0.1f, 0.2f, 0.3f}}, {{-1e7f, 3.3f, 1e-20f}}};
    // The axis change is left out so that only the method's own arithmetic is tested. The points
    // are compared for equality: 1e-20 would be lost in any sum with the -1e7 beside it.
    EXPECT_EQ(Transformed("{}", points, false), points);

    // The viewport's z (its blue axis) is the processing mesh's y, up; its y (left) the mesh's -z.
    const struct {
        const char* props;
        tarvo::NdArray<float, 3> out;
    } meshCases[] = {
        {R"({"translation": [0, 0, 0.5]})", {{1.0f, 2.5f, 3.0f}}},
        {R"({"translation": [0, 0.5, 0]})", {{1.0f, 2.0f, 2.5f}}},
        {R"({"scale": [1, 1, 3]})", {{1.0f, 6.0f, 3.0f}}},
    };
    // The input is (1, 2, 3) in mesh axes. Moving by 0.5 along the viewport's z raises mesh y from
    // 2 to 2.5, moving by 0.5 along its y lowers mesh z from 3 to 2.5, and scaling its z by 3
    // takes mesh y from 2 to 6.
    for (const auto& c : meshCases) {
        const auto out = Transformed(c.props, {{{1.0f, 2.0f, 3.0f}}}, false);
        ASSERT_EQ(out.size(), 1u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(out[0][k], c.out[k], 1e-6f) << c.props << " axis " << k;
        }
    }

    // A file entry holding only "scale" keeps the default rotation and translation.
    const std::unique_ptr<MeshProcessingModifier> srt =
        MakeModifier("Apply SRT Transformation", "SRT Transform", R"({"scale": [2, 2, 2]})");
    EXPECT_EQ(SavedProps(*srt->methods[0]), R"({"rotation":[0,0,0,1],"scale":[2,2,2],"translation":[0,0,0]})");
    // The description promises the order that the cases above check, so the two have to change
    // together.
    EXPECT_STREQ(srt->methods[0]->GetDescription(), "Apply a scale, then rotation, then translation to the mesh.");
}

} // namespace
} // namespace ordwin::studio::testing
