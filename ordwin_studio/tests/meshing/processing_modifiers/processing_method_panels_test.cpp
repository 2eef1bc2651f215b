// The property panels of the processing methods driven like a user drives them: values typed into
// their fields and clamped, fields shown only when they apply or disabled, the reference selector.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <picojson.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "headless_ui.h"
#include "processing_test_util.h"
#include "ui_probe.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio::testing {
namespace {

// A tooltip the panel showed and whether the widget it belongs to was disabled.
struct Tooltip {
    std::string text;
    bool disabled = false;
};

class MethodPanelsTest : public ImGuios::testing::HeadlessUiTest {
protected:
    void SetUp() override {
        HeadlessUiTest::SetUp();
        _ctx.showTooltip = [this](const char* text) {
            const bool disabled = (ImGui::GetCurrentContext()->LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0;
            _tooltips.push_back({text, disabled});
        };
    }

    // The method of a new modifier of the entry, selected by name, with the properties given.
    MeshProcessingMethod& Method(const char* entry, const char* method, const std::string& props = "{}") {
        _modifier = MakeModifier(entry, method, props);
        return *_modifier->GetSelectedMethod();
    }

    ProbeFrame Probe(MeshProcessingMethod& method) {
        return [this, &method](ImVec2 mouse, bool down) {
            _tooltips.clear();
            Frame(mouse, down, [&] { method.ShowProperties(_ctx); });
        };
    }

    ImGuiID IdOf(const char* label) {
        ImGuiID id = 0;
        Frame(ImVec2(-50.0f, -50.0f), false, [&] { id = ImGui::GetID(label); });
        return id;
    }

    // Clicks into the field, types the text a character a frame, then clicks away.
    void Type(MeshProcessingMethod& method, const char* label, const std::string& text) {
        const ProbeFrame frame = Probe(method);
        const std::optional<ImVec2> at = FindItem(frame, IdOf(label), kArea);
        ASSERT_TRUE(at.has_value()) << label;
        ClickAt(frame, *at);
        for (char c : text) {
            ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
            frame(*at, false);
        }
        ClickAt(frame, ImVec2(kArea.x - 4.0f, kArea.y - 4.0f));
    }

    // The tooltips of the last frame, drawn away from every widget.
    std::vector<Tooltip> Tooltips(MeshProcessingMethod& method) {
        Probe(method)(ImVec2(-50.0f, -50.0f), false);
        return _tooltips;
    }

    // The text the panel draws, away from every widget.
    std::string Rendered(MeshProcessingMethod& method) {
        std::string text;
        Frame(ImVec2(-50.0f, -50.0f), false, [&] {
            ImGui::LogToBuffer();
            method.ShowProperties(_ctx);
            text = ImGui::GetCurrentContext()->LogBuffer.c_str();
            ImGui::LogFinish();
        });
        return text;
    }

    static double Number(const MeshProcessingMethod& method, const char* key) {
        picojson::value props;
        method.SavePropsJson(props);
        const picojson::value& value = props.get(key);
        return value.is<int64_t>() ? static_cast<double>(value.get<int64_t>()) : value.get<double>();
    }

    static void Load(MeshProcessingMethod& method, const std::string& json) { method.LoadPropsJson(ParseJson(json)); }

    const ImVec2 kArea{400.0f, 300.0f};
    MethodPanelContext _ctx;
    std::vector<Tooltip> _tooltips;
    std::unique_ptr<MeshProcessingModifier> _modifier;
};

TEST_F(MethodPanelsTest, TypedValuesAreClamped) {
    const struct {
        const char* entry;
        const char* method;
        const char* props;
        const char* field;
        const char* typed;
        const char* key;
        double stored;
    } cases[] = {
        {"Refine Mesh", "Edge Flip Optimization", "{}", "Edge Flip Threshold (rel.)", "1.5", "relativeThreshold", 1.0},
        {"Refine Mesh", "Edge Flip Optimization", "{}", "Edge Flip Threshold (rel.)", "-0.2", "relativeThreshold", 0.0},
        {"Refine Mesh", "Edge Flip Optimization", "{}", "Edge Flip Threshold (rel.)", "0.35", "relativeThreshold",
         0.35},
        {"Refine Mesh", "Edge Collapse (Simplification)", "{}", "Collapse Distance mm (0=off)", "-1",
         "collapseDistanceMm", 0.0},
        {"Refine Mesh", "Edge Collapse (Simplification)", "{}", "Collapse Distance mm (0=off)", "2.5",
         "collapseDistanceMm", 2.5},
        // Percent while relative, millimetres while absolute; stored as a fraction or metres.
        {"Remesh", "Incremental Isotropic Remesh", "{}", "Edge Size (%)", "5", "edgeSize", 0.05},
        {"Remesh", "Incremental Isotropic Remesh", R"({"relativeToMeshSize": false})", "Edge Size (mm)", "5",
         "edgeSize", 0.005},
        {"Remesh", "Approx Centroidal Voronoi Diagram (ACVD)", "{}", "Edge Size (%)", "-3", "edgeSize", 0.0},
        {"Wrap Mesh", "Alpha Wrap", R"({"relativeToMeshSize": false})", "Edge Size (mm)", "-3", "edgeSize", 0.0},
        {"Wrap Mesh", "Shrink Wrap", "{}", "Edge Length Fraction", "0.0001", "targetEdgeLengthFraction", 0.001},
        {"Wrap Mesh", "Shrink Wrap", "{}", "Edge Length Fraction", "0.9", "targetEdgeLengthFraction", 0.5},
        {"Wrap Mesh", "Shrink Wrap", R"({"targetEdgeLength": 3})", "Target Edge Length mm (0=auto)", "-1",
         "targetEdgeLength", 0.0},
        // Not clamped.
        {"Remesh", "Surface Delaunay Triangulation", "{}", "Min Facet Angle (deg)", "45", "facetAngleBound", 45.0},
        {"Wrap Mesh", "Alpha Wrap", "{}", "Alpha (x Edge Size)", "-2", "relativeAlpha", -2.0},
        {"Refine Mesh", "Tangential Relaxation (Smoothing)", "{}", "Tangential Relaxation Iters", "-4",
         "tangentialRelaxationIterations", -4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- " + c.typed);
        MeshProcessingMethod& method = Method(c.entry, c.method, c.props);
        Type(method, c.field, c.typed);
        EXPECT_DOUBLE_EQ(Number(method, c.key), c.stored);
    }
}

TEST_F(MethodPanelsTest, EdgeSizeShowsTheStoredValueInItsUnit) {
    MeshProcessingMethod& method = Method("Remesh", "Incremental Isotropic Remesh");
    EXPECT_NE(Rendered(method).find("2.5000"), std::string::npos) << Rendered(method);
    // Without an input to measure, toggling the flag keeps the stored number: 0.025 reads 2.5 %
    // relative, 25 mm absolute.
    const ProbeFrame frame = Probe(method);
    const std::optional<ImVec2> relative = FindItem(frame, IdOf("Relative to Mesh Size"), kArea);
    ASSERT_TRUE(relative.has_value());
    ClickAt(frame, *relative);
    EXPECT_DOUBLE_EQ(Number(method, "edgeSize"), 0.025);
    const std::string text = Rendered(method);
    EXPECT_NE(text.find("25.0000"), std::string::npos) << text;
    EXPECT_NE(text.find("Edge Size (mm)"), std::string::npos) << text;
    EXPECT_EQ(Tooltips(method).front().text, "Target triangle edge length in millimeters.");
}

// With the input's size known the flag keeps the length: 2.5 % of a mesh whose box sides average
// 0.2 m is 5 mm, and back; the wrapping methods share the block.
TEST_F(MethodPanelsTest, TogglingRelativeKeepsTheEdgeLengthOfTheInput) {
    _ctx.inputMeshSize = 0.2;
    for (const auto& [entry, name] : {std::pair{"Remesh", "Approx Centroidal Voronoi Diagram (ACVD)"},
                                      std::pair{"Wrap Mesh", "Alpha Wrap"}}) {
        SCOPED_TRACE(name);
        MeshProcessingMethod& method = Method(entry, name);
        const ProbeFrame frame = Probe(method);
        const std::optional<ImVec2> relative = FindItem(frame, IdOf("Relative to Mesh Size"), kArea);
        ASSERT_TRUE(relative.has_value());
        ClickAt(frame, *relative);
        EXPECT_NEAR(Number(method, "edgeSize"), 0.005, 1e-12) << "metres now";
        const std::string text = Rendered(method);
        EXPECT_NE(text.find("Edge Size (mm)"), std::string::npos) << text;
        EXPECT_NE(text.find("5.0000"), std::string::npos) << text;
        ClickAt(frame, *relative);
        EXPECT_NEAR(Number(method, "edgeSize"), 0.025, 1e-12) << "a fraction again";
    }
}

// The size is the mean side of the bounding box over every section, as the mesh helper takes it.
TEST(MeanBoundingBoxSideTest, AveragesTheBoxSidesOverAllSections) {
    tarvo_renderer::MeshSection a;
    a.positions = {-0.1f, -0.1f, -0.1f, 0.1f, 0.0f, 0.0f};
    tarvo_renderer::MeshSection b;
    b.positions = {0.0f, 0.3f, 0.5f};
    EXPECT_NEAR(MeanBoundingBoxSide({a, b}), (0.2 + 0.4 + 0.6) / 3.0, 1e-6);
    EXPECT_EQ(MeanBoundingBoxSide({}), 0.0);
    EXPECT_EQ(MeanBoundingBoxSide({tarvo_renderer::MeshSection{}}), 0.0);
}

TEST_F(MethodPanelsTest, FieldsAppearOrDisableWithTheirSwitches) {
    const auto texts = [](const std::vector<Tooltip>& tooltips) {
        std::vector<std::string> all;
        for (const Tooltip& t : tooltips) {
            all.push_back(t.text);
        }
        return all;
    };
    const auto disabled = [](const std::vector<Tooltip>& tooltips, const std::string& start) {
        for (const Tooltip& t : tooltips) {
            if (t.text.rfind(start, 0) == 0) {
                return std::optional<bool>(t.disabled);
            }
        }
        return std::optional<bool>();
    };

    // The adaptive-sizing fields only while it is ticked.
    MeshProcessingMethod& isotropic = Method("Remesh", "Incremental Isotropic Remesh");
    EXPECT_EQ(texts(Tooltips(isotropic)).size(), 9u);
    Load(isotropic, R"({"useAdaptiveSizing": true})");
    const std::vector<std::string> adaptive = texts(Tooltips(isotropic));
    ASSERT_EQ(adaptive.size(), 12u);
    EXPECT_EQ(adaptive[9], "Error tolerance for the adaptive sizing field (fraction of bbox, or absolute).");
    EXPECT_EQ(adaptive[11], "Maximum edge length as a fraction of edge size.");

    // The angle is disabled while features are not detected.
    const char* angle = "Dihedral angle threshold";
    MeshProcessingMethod& delaunay = Method("Remesh", "Surface Delaunay Triangulation");
    EXPECT_EQ(disabled(Tooltips(delaunay), angle), std::optional<bool>(false));
    const ProbeFrame frame = Probe(delaunay);
    const std::optional<ImVec2> detect = FindItem(frame, IdOf("Detect Features"), kArea);
    ASSERT_TRUE(detect.has_value());
    ClickAt(frame, *detect);
    EXPECT_EQ(Number(delaunay, "sharpFeatureAngle"), 60.0);
    EXPECT_EQ(disabled(Tooltips(delaunay), angle), std::optional<bool>(true));
    Type(delaunay, "Sharp Feature Angle (deg)", "10");
    EXPECT_EQ(Number(delaunay, "sharpFeatureAngle"), 60.0) << "a disabled field takes no input";

    // The fraction is disabled while an edge length is set; clearing the length enables it again.
    const char* fraction = "When target edge length is 0";
    MeshProcessingMethod& shrink = Method("Wrap Mesh", "Shrink Wrap");
    EXPECT_EQ(disabled(Tooltips(shrink), fraction), std::optional<bool>(false));
    Type(shrink, "Target Edge Length mm (0=auto)", "3");
    EXPECT_EQ(Number(shrink, "targetEdgeLength"), 3.0);
    EXPECT_EQ(disabled(Tooltips(shrink), fraction), std::optional<bool>(true));
    Type(shrink, "Target Edge Length mm (0=auto)", "-1");
    EXPECT_EQ(disabled(Tooltips(shrink), fraction), std::optional<bool>(false));

    // ACVD has no feature block; the methods without settings show no tooltip.
    EXPECT_FALSE(disabled(Tooltips(Method("Remesh", "Approx Centroidal Voronoi Diagram (ACVD)")), angle).has_value());
    EXPECT_TRUE(Tooltips(Method("Wrap Mesh", "Convex Hull")).empty());
    EXPECT_TRUE(Tooltips(Method("Refine Mesh", "Make Watertight")).empty());
}

TEST_F(MethodPanelsTest, ReferenceSelectorOffersOnlyModifiersAbove) {
    const std::vector<std::string> names{"Source from Render Model", "Remesh", "Refine Mesh", "Wrap Mesh"};
    _ctx.modifierNames = &names;
    _ctx.modifierIndex = 2;
    MeshProcessingMethod& flip = Method("Refine Mesh", "Edge Flip Optimization");
    const ProbeFrame frame = Probe(flip);
    const std::optional<ImVec2> combo = FindItem(frame, IdOf("Reference"), kArea);
    ASSERT_TRUE(combo.has_value());
    // "Preceding Source", "[0] Source from Render Model", "[1] Remesh".
    EXPECT_EQ(PickComboItem(frame, *combo, 2), 3);
    EXPECT_EQ(flip.GetReferenceModifierIndex(), 1);
    EXPECT_EQ(PickComboItem(frame, *combo, 0), 3);
    EXPECT_EQ(flip.GetReferenceModifierIndex(), -1);

    EXPECT_NE(Rendered(flip).find("Preceding Source"), std::string::npos);

    // A reference at or below the modifier's own row shows as invalid until another is picked.
    Load(flip, R"({"referenceIndex": 3})");
    EXPECT_NE(Rendered(flip).find("(invalid source)"), std::string::npos) << Rendered(flip);
    EXPECT_EQ(PickComboItem(frame, *combo, 1), 3) << "the list still begins with Preceding Source";
    EXPECT_EQ(flip.GetReferenceModifierIndex(), 0);
    EXPECT_NE(Rendered(flip).find("[0] Source from Render Model"), std::string::npos);
    // The first row offers nothing above it.
    _ctx.modifierIndex = 0;
    EXPECT_EQ(PickComboItem(frame, *combo, 0), 1);
}

TEST_F(MethodPanelsTest, CadStepOptions) {
    // Nothing slotted: a hint and no options; an STL: no options either.
    MeshProcessingMethod& viewer = Method("Source from CAD Model", "From Model Viewer");
    EXPECT_NE(Rendered(viewer).find("Slot a CAD Model (STEP or STL) in the Model Viewer."), std::string::npos);
    EXPECT_TRUE(Tooltips(viewer).empty());
    _ctx.cadModelPath = "/models/cad/PART.STL";
    EXPECT_NE(Rendered(viewer).find("STL: used directly; no tessellation options."), std::string::npos);
    EXPECT_TRUE(Tooltips(viewer).empty());

    _ctx.cadModelPath = "/models/cad/part.step";
    EXPECT_EQ(Tooltips(viewer).size(), 8u);
    const struct {
        const char* field;
        const char* typed;
        const char* key;
        double stored;
    } cases[] = {
        {"Linear Deflection (mm)", "20", "linearDeflection", 10.0},
        {"Linear Deflection (mm)", "0", "linearDeflection", 0.001},
        {"Linear Deflection (mm)", "0.2", "linearDeflection", 0.2},
        {"Angular Deflection (rad)", "2.0", "angularDeflection", 1.57},
        {"Angular Deflection (rad)", "0", "angularDeflection", 0.01},
        {"Edge Length Fraction", "0.9", "targetEdgeLengthFraction", 0.5},
        {"Edge Length Fraction", "0.0001", "targetEdgeLengthFraction", 0.001},
        {"Target Edge Length mm (0=auto)", "-1", "targetEdgeLength", 0.0},
        {"Target Edge Length mm (0=auto)", "12.5", "targetEdgeLength", 12.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- " + c.typed);
        MeshProcessingMethod& method = Method("Source from CAD Model", "From Model Viewer");
        Type(method, c.field, c.typed);
        EXPECT_DOUBLE_EQ(Number(method, c.key), c.stored);
    }

    // The fraction is disabled while a length is set, and keeps its value.
    const char* fraction = "Edge length is determined";
    const auto fractionDisabled = [&](MeshProcessingMethod& method) {
        for (const Tooltip& t : Tooltips(method)) {
            if (t.text.rfind(fraction, 0) == 0) {
                return std::optional<bool>(t.disabled);
            }
        }
        return std::optional<bool>();
    };
    MeshProcessingMethod& options = Method("Source from CAD Model", "From Model Viewer",
                                           R"({"targetEdgeLengthFraction": 0.1})");
    EXPECT_EQ(fractionDisabled(options), std::optional<bool>(false));
    Type(options, "Target Edge Length mm (0=auto)", "5");
    EXPECT_EQ(fractionDisabled(options), std::optional<bool>(true));
    Type(options, "Edge Length Fraction", "0.3");
    EXPECT_DOUBLE_EQ(Number(options, "targetEdgeLengthFraction"), 0.1) << "a disabled field takes no input";

    // Delabella: the two deflections and nothing after them.
    const ProbeFrame frame = Probe(options);
    const std::optional<ImVec2> backend = FindItem(frame, IdOf("Backend"), kArea);
    ASSERT_TRUE(backend.has_value());
    EXPECT_EQ(PickComboItem(frame, *backend, 1), 2);
    const std::vector<Tooltip> delabella = Tooltips(options);
    ASSERT_EQ(delabella.size(), 3u);
    EXPECT_EQ(delabella[2].text, "Maximum angle between adjacent facets (rad). Smaller = finer on curved surfaces.");
    picojson::value saved;
    options.SavePropsJson(saved);
    EXPECT_EQ(saved.get("backend").get<std::string>(), "Delabella");
    EXPECT_DOUBLE_EQ(Number(options, "targetEdgeLength"), 5.0) << "hidden, not reset";

    // "From File" needs the studio for its slot and draws nothing without it.
    EXPECT_TRUE(Rendered(Method("Source from CAD Model", "From File", R"({"path": "/a/part.step"})")).empty());
}

TEST_F(MethodPanelsTest, MeshExportColourFollowsItsFirstPath) {
    const auto colour = [](const MeshProcessingMethod& method) {
        picojson::value props;
        method.SavePropsJson(props);
        const picojson::array& values = props.get("color").get<picojson::array>();
        return std::vector<double>{values[0].get<double>(), values[1].get<double>(), values[2].get<double>()};
    };
    // Fresh, as the add menu makes it (properties read from a file count as chosen).
    const std::unique_ptr<MeshProcessingModifier> fresh = CreateModifier("Export Mesh File");
    MeshProcessingMethod& method = *fresh->GetSelectedMethod();
    Rendered(method);
    EXPECT_EQ(colour(method), (std::vector<double>{0.5, 0.5, 0.5})) << "grey without a path";
    _ctx.sourcePath = "/models/cad/part.step";
    method.UpdateDefaultOutputPath(_ctx.sourcePath);
    Rendered(method);
    const std::string derived = method.GetOutputPath();
    const ImVec4 expected = ColorFromText(derived.data(), derived.size());
    const std::vector<double> chosen = colour(method);
    EXPECT_FLOAT_EQ(chosen[0], expected.x);
    EXPECT_FLOAT_EQ(chosen[1], expected.y);
    EXPECT_FLOAT_EQ(chosen[2], expected.z);
    EXPECT_NE(chosen, (std::vector<double>{0.5, 0.5, 0.5}));
    // Kept once chosen, wherever the path goes.
    _ctx.sourcePath = "/models/cad/other.step";
    method.UpdateDefaultOutputPath(_ctx.sourcePath);
    Rendered(method);
    EXPECT_EQ(colour(method), chosen);
    // A colour read from a file is kept as it is.
    MeshProcessingMethod& loaded = Method("Export Mesh File", "Mesh File", R"({"color": [0.5, 0.5, 0.5]})");
    Rendered(loaded);
    EXPECT_EQ(colour(loaded), (std::vector<double>{0.5, 0.5, 0.5}));
}

TEST_F(MethodPanelsTest, ExportPathFields) {
    // Auto: the path field is disabled; turning Auto off lets it be typed, and the engine model's
    // path gets its extension when the edit ends.
    const std::unique_ptr<MeshProcessingModifier> tarvoExport = MakeModifier("Export Tarvo Model", "SDF");
    MeshProcessingMethod& model = *tarvoExport->GetSelectedMethod();
    _ctx.sourcePath = "/models/cad/part.step";
    model.UpdateDefaultOutputPath(_ctx.sourcePath);
    const ProbeFrame frame = Probe(model);
    const auto pathDisabled = [&] {
        for (const Tooltip& t : Tooltips(model)) {
            if (t.text.rfind("Export writes the input mesh", 0) == 0) {
                return std::optional<bool>(t.disabled);
            }
        }
        return std::optional<bool>();
    };
    EXPECT_EQ(pathDisabled(), std::optional<bool>(true));
    const std::optional<ImVec2> autoBox = FindItem(frame, IdOf("##autoexportpath"), kArea);
    ASSERT_TRUE(autoBox.has_value());
    ClickAt(frame, *autoBox);
    EXPECT_EQ(pathDisabled(), std::optional<bool>(false));
    // Turning Auto off keeps the derived path, now saved.
    const std::string derived = DefaultExportPath(_ctx.sourcePath, "collision", ".tarvo.h5");
    EXPECT_EQ(model.GetOutputPath(), derived);
    Load(model, R"({"exportPath": ""})");
    EXPECT_EQ(pathDisabled(), std::optional<bool>(true)) << "read without a path: Auto again";
    ClickAt(frame, *autoBox);
    EXPECT_EQ(pathDisabled(), std::optional<bool>(false));
    Type(model, "Path (.tarvo.h5)", "/out/a.H5");
    picojson::value saved;
    model.SavePropsJson(saved);
    EXPECT_EQ(saved.get("exportPath").get<std::string>(), "/out/a.tarvo.h5");

    // The conflict warning only when the panel says so.
    MeshProcessingMethod& mesh = Method("Export Mesh File", "Mesh File");
    EXPECT_EQ(Rendered(mesh).find("Another export writes to this same file."), std::string::npos);
    _ctx.outputPathConflict = true;
    EXPECT_NE(Rendered(mesh).find("Another export writes to this same file."), std::string::npos);
    EXPECT_NE(Rendered(model).find("Another export writes to this same file."), std::string::npos);
}

} // namespace
} // namespace ordwin::studio::testing
