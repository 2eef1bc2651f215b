/*
 * Offers five ways to repair or improve a mesh as the methods of one "Refine Mesh" modifier. Each
 * method pairs a reflected property struct with a panel that edits it and a Process that turns it
 * into parameters for a tarvo::mesh operation, which reports failure through the error passed
 * along. The edge flip alone also needs a second mesh, taken from the run context. Two functions
 * near the end supply the parameter sets for closing holes and for remeshing, and
 * MakeRefineMeshEntry ties the methods together.
 */
#include "meshing/processing_modifiers/refine_mesh.h"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarvo_mesh/mesh_operations.h"

namespace ordwin::studio {

struct RefineMakeManifoldProps {
    bool thenMakeWatertight = false;
};

// The reference is a position in the modifier stack counted from 0, so it has to be remapped
// whenever the stack is reordered.
struct RefineEdgeFlipProps {
    // -1: the nearest source modifier above.
    int32_t referenceIndex = -1;
    // A fraction of the local edge length, not a distance; the panel keeps edited values between 0
    // and 1.
    double relativeThreshold = 0.1;
};

struct RefineEdgeCollapseProps {
    // Held in millimetres for the panel, while Process multiplies by 0.001 for the mesh operation:
    // 2.5 here is passed on as 0.0025.
    double collapseDistanceMm = 0.0;
};

// The two counts are alternatives, not stages: a tangential count above 0 leaves the angle count
// without effect.
struct RefineTangentialProps {
    int32_t tangentialRelaxationIterations = 3;
    // Only when the count above is 0.
    int32_t angleSmoothingIterations = 0;
};

} // namespace ordwin::studio

// These types are declared and registered ahead of the method classes, which use them as the
// template argument of ReflectedMethod.
SR_DeclareTypeInfo(, ordwin::studio::RefineMakeManifoldProps)
SR_DeclareTypeInfo(, ordwin::studio::RefineEdgeFlipProps)
SR_DeclareTypeInfo(, ordwin::studio::RefineEdgeCollapseProps)
SR_DeclareTypeInfo(, ordwin::studio::RefineTangentialProps)

SR_BeginStructNamed("ordwin::studio::RefineMakeManifoldProps", ordwin::studio::RefineMakeManifoldProps)
    SR_Field(thenMakeWatertight)
SR_EndStruct()

SR_BeginStructNamed("ordwin::studio::RefineEdgeFlipProps", ordwin::studio::RefineEdgeFlipProps)
    SR_Field(referenceIndex)
    SR_Field(relativeThreshold)
SR_EndStruct()

SR_BeginStructNamed("ordwin::studio::RefineEdgeCollapseProps", ordwin::studio::RefineEdgeCollapseProps)
    SR_Field(collapseDistanceMm)
SR_EndStruct()

SR_BeginStructNamed("ordwin::studio::RefineTangentialProps", ordwin::studio::RefineTangentialProps)
    SR_Field(tangentialRelaxationIterations)
    SR_Field(angleSmoothingIterations)
SR_EndStruct()

namespace ordwin::studio {

namespace {

// Cleans the mesh first and, if asked, closes its holes in a second step that works on the cleaned
// result, not on the input.
class MakeManifoldMethod : public ReflectedMethod<RefineMakeManifoldProps> {
public:
    // This text is stored in pipeline files as the entry's method and handed to SelectMethod on
    // load, so changing it cuts off files already saved. The same holds for the other methods'
    // names.
    const char* GetName() const override { return "Make Manifold"; }
    const char* GetDescription() const override {
        return "Weld coincident vertices, remove internal/overlapping faces, and repair non-manifold topology "
               "(optionally filling holes afterward).";
    }
    void ShowProperties(MethodPanelContext& ctx) override {
        ImGui::TextUnformatted("Weld coincident vertices, remove internal/overlapping faces,");
        ImGui::TextUnformatted("and repair non-manifold topology.");
        ImGui::Checkbox("Then Make Watertight", &props.thenMakeWatertight);
        ShowMethodTooltip(ctx, "Also fill any remaining holes so the result is a closed manifold, not a potentially "
                               "open one.");
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        tarvo::MeshData cleaned = tarvo::mesh::CleanupMesh(tarvo::MakeMeshDataView(input), error);
        // Closing is skipped after a failed cleanup, so the error from the first step reaches the
        // caller. The view is taken of cleaned, which therefore has to outlive the CloseMesh call.
        if (error.IsOK() && props.thenMakeWatertight) {
            return tarvo::mesh::CloseMesh(tarvo::MakeMeshDataView(cleaned), FillHolesClosureParams(), error);
        }
        return cleaned;
    }
};

// Runs the same closing step, with the same parameters, as the option of MakeManifoldMethod, but
// on the input as it comes, without a cleanup before it.
class MakeWatertightMethod : public ReflectedMethod<EmptyMethodProps> {
public:
    const char* GetName() const override { return "Make Watertight"; }
    const char* GetDescription() const override { return "Fill boundary holes so the surface is closed (watertight)."; }
    void ShowProperties(MethodPanelContext& ctx) override {
        (void)ctx;
        ImGui::TextUnformatted("Fill boundary holes so the surface is closed (watertight).");
        ImGui::TextUnformatted("No parameters.");
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        return tarvo::mesh::CloseMesh(tarvo::MakeMeshDataView(input), FillHolesClosureParams(), error);
    }
};

// Flips edges of the input to follow a reference surface. The two reference getters tell the
// pipeline which modifier is meant, and Process finds the resulting mesh in ctx.referenceMesh.
// RemapModifierIndices keeps the choice on the same modifier when the stack changes.
class EdgeFlipMethod : public ReflectedMethod<RefineEdgeFlipProps> {
public:
    const char* GetName() const override { return "Edge Flip Optimization"; }
    const char* GetDescription() const override {
        return "Retriangulate by flipping edges to better fit an upstream reference surface, leaving vertex positions "
               "unchanged.";
    }
    bool UsesReferenceModifier() const override { return true; }
    int GetReferenceModifierIndex() const override { return props.referenceIndex; }
    // The table is indexed by old position and holds the new one: with {0, 2, 1}, a reference to 1
    // becomes 2. The value -1 names no fixed position and stays as it is, as does an index past
    // the table's end.
    void RemapModifierIndices(const std::vector<int>& newIndexOfOld) override {
        if (props.referenceIndex >= 0 && static_cast<size_t>(props.referenceIndex) < newIndexOfOld.size()) {
            props.referenceIndex = newIndexOfOld[static_cast<size_t>(props.referenceIndex)];
        }
    }

    void ShowProperties(MethodPanelContext& ctx) override {
        // Only modifiers above this one can be its reference.
        std::vector<std::string> labels{"Preceding Source"};
        // labels and values run in parallel, with -1 in row 0, so modifier i sits in row i + 1. At
        // modifierIndex 2 the rows stand for -1, 0 and 1. Whatever is added to one list must be
        // added to the other.
        std::vector<int32_t> values{-1};
        if (ctx.modifierNames != nullptr && ctx.modifierIndex != 0) {
            for (size_t i = 0; i < ctx.modifierIndex && i < ctx.modifierNames->size(); ++i) {
                // The position in front tells modifiers of the same name apart, for the user and
                // for ImGui, which derives an item's identity from its label.
                std::string label = "[";
                label += std::to_string(i);
                label += "] ";
                label += (*ctx.modifierNames)[i];
                labels.push_back(std::move(label));
                values.push_back(static_cast<int32_t>(i));
            }
        }
        // A reference that is no longer above this modifier is not found. With modifierIndex 2, a
        // referenceIndex of 1 gives row 2, while a referenceIndex of 2 gives -1 and the invalid
        // preview. The property itself is left alone until the user picks a row.
        const auto found = std::find(values.begin(), values.end(), props.referenceIndex);
        const ptrdiff_t current = found == values.end() ? -1 : found - values.begin();
        const char* preview = current < 0 ? "(invalid source)" : labels[static_cast<size_t>(current)].c_str();
        if (ImGui::BeginCombo("Reference", preview)) {
            for (size_t i = 0; i < labels.size(); ++i) {
                const bool selected = static_cast<ptrdiff_t>(i) == current;
                if (ImGui::Selectable(labels[i].c_str(), selected)) {
                    props.referenceIndex = values[i];
                }
                if (selected) {
                    // Puts the focus on the current choice when the list opens, so keyboard
                    // navigation starts there.
                    ImGui::SetItemDefaultFocus();
                }
            }
            // ImGui wants EndCombo only when BeginCombo returned true, so it belongs inside the
            // branch.
            ImGui::EndCombo();
        }
        ShowMethodTooltip(ctx, "The upstream mesh this edge flip fits toward. 'Preceding Source' uses the nearest "
                               "source above; otherwise pick a specific element. '(invalid source)' means this "
                               "modifier was moved above its reference -- pick a valid one (it produces no output "
                               "until then).");
        // Clamped only on an edit: typing 1.5 stores 1.0, and -0.2 stores 0. The two zero steps
        // hide the plus and minus buttons.
        if (ImGui::InputDouble("Edge Flip Threshold (rel.)", &props.relativeThreshold, 0.0, 0.0, "%.3f")) {
            props.relativeThreshold = std::clamp(props.relativeThreshold, 0.0, 1.0);
        }
        ShowMethodTooltip(ctx, "Flip an edge only when the alternate diagonal reduces the surface-fit error against "
                               "the reference mesh by at least this fraction of the local edge length (0.1 = 10%). "
                               "Higher = fewer, only clearly-beneficial flips.");
    }

    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        const tarvo::MeshData& reference = ctx.referenceMesh;
        // Testing nodesPerElement before the division prevents dividing by zero. The division asks
        // for at least one whole element: 2 indices at 3 nodes each give 0 and are refused, though
        // connectivity is not empty.
        if (reference.connectivity.empty() || reference.nodesPerElement < 1 ||
            reference.connectivity.size() / static_cast<size_t>(reference.nodesPerElement) == 0) {
            TARVO_SET_ERROR(error,
                            "Edge Flip Optimization: no valid reference mesh (its reference is invalid or missing).");
            return {};
        }
        // The braces fill the parameters by member order, so a reordering of MeshEdgeSwapParams
        // would change their meaning here.
        const tarvo::mesh::MeshEdgeSwapParams params{props.relativeThreshold, 10};
        return tarvo::mesh::EdgeSwapMesh(tarvo::MakeMeshDataView(input), tarvo::MakeMeshDataView(reference), params,
                                         error);
    }
};

class EdgeCollapseMethod : public ReflectedMethod<RefineEdgeCollapseProps> {
public:
    const char* GetName() const override { return "Edge Collapse (Simplification)"; }
    const char* GetDescription() const override {
        return "Decimate the mesh by collapsing edges shorter than a distance threshold.";
    }
    void ShowProperties(MethodPanelContext& ctx) override {
        if (ImGui::InputDouble("Collapse Distance mm (0=off)", &props.collapseDistanceMm, 0.0, 0.0, "%.5f")) {
            // A negative entry becomes 0, the value that stands for no simplification.
            props.collapseDistanceMm = std::max(props.collapseDistanceMm, 0.0);
        }
        ShowMethodTooltip(ctx, "Collapse edges shorter than this distance (mm) to decimate the mesh. 0 = off.");
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        // Sent also at 0, which the helper answers with the mesh unsimplified.
        const tarvo::mesh::MeshDecimateParams params{props.collapseDistanceMm * 0.001};
        return tarvo::mesh::DecimateMesh(tarvo::MakeMeshDataView(input), params, error);
    }
};

// Evens out triangles by moving vertices only. It goes through the general surface remesher,
// starting from the shared parameters and overriding the few that matter here.
class TangentialRelaxationMethod : public ReflectedMethod<RefineTangentialProps> {
public:
    const char* GetName() const override { return "Tangential Relaxation (Smoothing)"; }
    const char* GetDescription() const override {
        return "Slide vertices along the surface to even out triangle quality without changing connectivity.";
    }
    void ShowProperties(MethodPanelContext& ctx) override {
        ImGui::InputInt("Tangential Relaxation Iters", &props.tangentialRelaxationIterations, 0, 0);
        ShowMethodTooltip(ctx, "Slides vertices along the surface to even out triangle quality without changing "
                               "connectivity. Feature-constrained. 0 = pass-through.");
        ImGui::InputInt("Angle Smoothing Iters (legacy)", &props.angleSmoothingIterations, 0, 0);
        ShowMethodTooltip(ctx, "Legacy angle-based smoothing; only used when Tangential Relaxation Iters is 0.");
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        // No smoothing iterations and no connectivity changes: the helper only moves vertices, and
        // with both counts 0 returns the input geometry.
        tarvo::mesh::SurfaceRemeshingParams params = StudioRemeshingParams();
        params.tangentialRelaxationIterations = props.tangentialRelaxationIterations;
        params.angleSmoothingIterations = props.angleSmoothingIterations;
        // StudioRemeshingParams turns this on; left on, the remesher could alter the triangles,
        // which the method's description rules out.
        params.allowConnectivityChanges = false;
        return tarvo::mesh::RemeshSurface(tarvo::MakeMeshDataView(input), params, error);
    }
};

} // namespace

// Gives both closing methods above one set of parameters, so a mesh closed as an option of the
// cleanup is treated like one closed on its own. The members are spelled out, which keeps the
// result independent of their defaults.
tarvo::mesh::MeshClosureParams FillHolesClosureParams() {
    tarvo::mesh::MeshClosureParams params;
    params.method = tarvo::mesh::MeshClosureMethod::FillHoles;
    params.tightness = 1.0;
    params.snap = true;
    params.targetEdgeLength = 0.0;
    params.targetEdgeLengthFraction = 0.02;
    return params;
}

// The common starting point for remeshing. Each call returns a new value, so a caller can override
// members without affecting others. Smoothing, tangential relaxation and angle smoothing start at
// 0 iterations, and a method that wants them has to set its own counts, as
// TangentialRelaxationMethod does.
tarvo::mesh::SurfaceRemeshingParams StudioRemeshingParams() {
    tarvo::mesh::SurfaceRemeshingParams params;
    params.method = tarvo::mesh::SurfaceRemeshingMethod::Isotropic;
    params.edgeSize = 0.025;
    params.detectFeatures = true;
    params.relativeToMeshSize = true;
    params.relativeAlpha = 1.0;
    params.relativeOffset = 0.0;
    params.smoothingIterations = 0;
    params.relaxationStepsPerIteration = 3;
    params.tangentialRelaxationIterations = 0;
    params.angleSmoothingIterations = 0;
    params.sharpFeatureAngle = 60.0;
    params.protectConstraints = false;
    params.relaxConstraints = false;
    params.useAdaptiveSizing = false;
    params.adaptiveSizingTolerance = 0.01;
    params.minEdgeSizeFactor = 0.25;
    params.maxEdgeSizeFactor = 2.0;
    params.targetVertexCount = 0;
    params.acvdGradationFactor = 1.5;
    params.facetAngleBound = 25.0;
    params.facetDistanceBound = 0.0;
    params.allowConnectivityChanges = true;
    return params;
}

ModifierEntry MakeRefineMeshEntry() {
    // The lambda builds new method objects on each call, so two Refine Mesh modifiers in one stack
    // do not share property values. A new method class becomes available only once it is added to
    // this list.
    return {"Refine Mesh", ModifierCategory::Process, [] {
                MethodList methods;
                methods.push_back(std::make_unique<MakeManifoldMethod>());
                methods.push_back(std::make_unique<MakeWatertightMethod>());
                methods.push_back(std::make_unique<EdgeFlipMethod>());
                methods.push_back(std::make_unique<EdgeCollapseMethod>());
                methods.push_back(std::make_unique<TangentialRelaxationMethod>());
                return methods;
            }};
}

} // namespace ordwin::studio
