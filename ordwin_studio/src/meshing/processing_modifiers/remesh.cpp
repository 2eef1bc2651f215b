/*
 * Offers three ways to retriangulate the incoming mesh to a controlled triangle size, and draws
 * their settings. Each method keeps its values in a reflected property struct that ShowProperties
 * edits in place; Process starts from StudioRemeshingParams, overwrites the fields its panel owns
 * and sends the request to the mesh helper. The ACVD and Delaunay methods go through
 * CloseThenRemesh, which fills holes first, while the isotropic one passes the input on as it is.
 * The two panel functions at the end work on references, so any property struct can share the same
 * controls and units.
 */
#include "meshing/processing_modifiers/remesh.h"

#include <imgui.h>

#include <algorithm>

#include "meshing/processing_modifiers/refine_mesh.h"
#include "tarvo_mesh/mesh_operations.h"

namespace ordwin::studio {

// Every field here is listed again by name in the reflection block below; one added here has to be
// added there too, or the reflection does not know it.
struct RemeshAcvdProps {
    // 0: estimated by the helper.
    int32_t targetVertexCount = 0;
    double acvdGradationFactor = 1.5;
    // A fraction of the input's size while relativeToMeshSize is on, metres while it is off: 0.025
    // stands for 2.5 % or for 25 mm.
    double edgeSize = 0.025;
    bool relativeToMeshSize = true;
};

struct RemeshSurfaceDelaunayProps {
    double facetAngleBound = 25.0;
    // 0: chosen by the helper.
    double facetDistanceBound = 0.0;
    double edgeSize = 0.025;
    bool relativeToMeshSize = true;
    bool detectFeatures = true;
    // Degrees. Sent to the helper even while detectFeatures is off, when the panel locks the
    // field.
    double sharpFeatureAngle = 60.0;
};

struct RemeshIsotropicProps {
    double edgeSize = 0.025;
    bool relativeToMeshSize = true;
    bool detectFeatures = true;
    double sharpFeatureAngle = 60.0;
    // Replaces the zero iterations of StudioRemeshingParams. With 3 relaxation steps in each of 3
    // iterations, the defaults ask for 9 relaxation steps in all.
    int32_t smoothingIterations = 3;
    int32_t relaxationStepsPerIteration = 3;
    bool protectConstraints = false;
    bool relaxConstraints = false;
    // The three fields after it are sent also while it is off.
    bool useAdaptiveSizing = false;
    double adaptiveSizingTolerance = 0.01;
    // Both factors multiply the edge size and are not lengths themselves: at an edge size of 10 mm
    // the defaults allow edges from 2.5 mm to 20 mm.
    double minEdgeSizeFactor = 0.25;
    double maxEdgeSizeFactor = 2.0;
};

} // namespace ordwin::studio

// The namespace is closed around these macros, which name the types in full. The block stands
// before the method classes because ReflectedMethod is instantiated with these structs there.
SR_DeclareTypeInfo(, ordwin::studio::RemeshAcvdProps)
SR_DeclareTypeInfo(, ordwin::studio::RemeshSurfaceDelaunayProps)
SR_DeclareTypeInfo(, ordwin::studio::RemeshIsotropicProps)

SR_BeginStructNamed("ordwin::studio::RemeshAcvdProps", ordwin::studio::RemeshAcvdProps)
    SR_Field(targetVertexCount)
    SR_Field(acvdGradationFactor)
    SR_Field(edgeSize)
    SR_Field(relativeToMeshSize)
SR_EndStruct()

SR_BeginStructNamed("ordwin::studio::RemeshSurfaceDelaunayProps", ordwin::studio::RemeshSurfaceDelaunayProps)
    SR_Field(facetAngleBound)
    SR_Field(facetDistanceBound)
    SR_Field(edgeSize)
    SR_Field(relativeToMeshSize)
    SR_Field(detectFeatures)
    SR_Field(sharpFeatureAngle)
SR_EndStruct()

SR_BeginStructNamed("ordwin::studio::RemeshIsotropicProps", ordwin::studio::RemeshIsotropicProps)
    SR_Field(edgeSize)
    SR_Field(relativeToMeshSize)
    SR_Field(detectFeatures)
    SR_Field(sharpFeatureAngle)
    SR_Field(smoothingIterations)
    SR_Field(relaxationStepsPerIteration)
    SR_Field(protectConstraints)
    SR_Field(relaxConstraints)
    SR_Field(useAdaptiveSizing)
    SR_Field(adaptiveSizingTolerance)
    SR_Field(minEdgeSizeFactor)
    SR_Field(maxEdgeSizeFactor)
SR_EndStruct()

namespace ordwin::studio {

namespace {

// Fills the holes, then remeshes the closed surface; a failed filling ends the run without a
// remeshing request.
tarvo::MeshData CloseThenRemesh(const tarvo::MeshData& input, const tarvo::mesh::SurfaceRemeshingParams& params,
                                tarvo::Error& error) {
    // Kept in a named local so that it outlives the view made of it for the second request.
    const tarvo::MeshData closed =
        tarvo::mesh::CloseMesh(tarvo::MakeMeshDataView(input), FillHolesClosureParams(), error);
    // Both requests report through the same error object, so it is read between them; the caller
    // gets the filling's error together with an empty mesh.
    if (!error.IsOK()) {
        return {};
    }
    // Not checked here: a remeshing failure reaches the caller through error, next to whatever
    // mesh the helper returned.
    return tarvo::mesh::RemeshSurface(tarvo::MakeMeshDataView(closed), params, error);
}

// Takes only size, vertex count and gradation from its panel; feature detection and smoothing stay
// as StudioRemeshingParams sets them.
class AcvdMethod : public ReflectedMethod<RemeshAcvdProps> {
public:
    const char* GetName() const override { return "Approx Centroidal Voronoi Diagram (ACVD)"; }
    const char* GetDescription() const override {
        return "Resample the surface toward a target vertex count via Approximate Centroidal Voronoi Diagram "
               "clustering (fills holes first).";
    }
    void ShowProperties(MethodPanelContext& ctx) override {
        // The two zeros are the step and the fast step; with a step of 0 ImGui draws no plus and
        // minus buttons beside the field.
        ImGui::InputInt("Target Vertex Count (0=auto)", &props.targetVertexCount, 0, 0);
        ShowMethodTooltip(ctx, "Target output vertex count. 0 = auto-estimate from edge size and surface area.");
        ImGui::InputDouble("Gradation Factor", &props.acvdGradationFactor, 0.0, 0.0, "%.4f");
        ShowMethodTooltip(ctx, "Curvature-based vertex-density variation. 0 = uniform; 1-2 = adaptive.");
        ShowEdgeSizeProperties(props.edgeSize, props.relativeToMeshSize, ctx);
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        // Starting from the shared record means that a field this method does not set carries the
        // same value the other methods send.
        tarvo::mesh::SurfaceRemeshingParams params = StudioRemeshingParams();
        params.method = tarvo::mesh::SurfaceRemeshingMethod::Acvd;
        params.edgeSize = props.edgeSize;
        params.relativeToMeshSize = props.relativeToMeshSize;
        // A count of 0 goes out unchanged and leaves the estimate to the helper, which is why the
        // edge size is sent whether or not a count is given.
        params.targetVertexCount = props.targetVertexCount;
        params.acvdGradationFactor = props.acvdGradationFactor;
        return CloseThenRemesh(input, params, error);
    }
};

// Of the three methods, the one that sends the facet angle and distance bounds. It also sends the
// feature settings, which AcvdMethod leaves alone.
class SurfaceDelaunayMethod : public ReflectedMethod<RemeshSurfaceDelaunayProps> {
public:
    const char* GetName() const override { return "Surface Delaunay Triangulation"; }
    const char* GetDescription() const override {
        return "Resample the surface with Delaunay refinement bounded by facet angle and distance (fills holes "
               "first).";
    }
    void ShowProperties(MethodPanelContext& ctx) override {
        ImGui::InputDouble("Min Facet Angle (deg)", &props.facetAngleBound, 0.0, 0.0, "%.4f");
        ShowMethodTooltip(ctx, "Lower bound on output triangle angles (max 30). Higher = better triangles.");
        // Shown exactly as stored, without the percent or millimetre scaling of the edge size:
        // 0.005 means 0.5 % while relative and 5 mm otherwise. At the default edge size of 0.025,
        // the automatic value of a fifth is that same 0.005.
        ImGui::InputDouble("Facet Distance (0=auto)", &props.facetDistanceBound, 0.0, 0.0, "%.6f");
        ShowMethodTooltip(ctx, "Max distance from a facet center to the surface (fraction of bbox when 'Relative to "
                               "Mesh Size' is on, else absolute meters). 0 = auto (edge size / 5).");
        ShowEdgeSizeProperties(props.edgeSize, props.relativeToMeshSize, ctx);
        ShowFeatureProperties(props.detectFeatures, props.sharpFeatureAngle, ctx);
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        tarvo::mesh::SurfaceRemeshingParams params = StudioRemeshingParams();
        params.method = tarvo::mesh::SurfaceRemeshingMethod::SurfaceDelaunay;
        params.edgeSize = props.edgeSize;
        params.relativeToMeshSize = props.relativeToMeshSize;
        params.detectFeatures = props.detectFeatures;
        params.sharpFeatureAngle = props.sharpFeatureAngle;
        params.facetAngleBound = props.facetAngleBound;
        params.facetDistanceBound = props.facetDistanceBound;
        return CloseThenRemesh(input, params, error);
    }
};

// Does not close the input first, so holes and open borders reach the helper as they are.
class IsotropicRemeshMethod : public ReflectedMethod<RemeshIsotropicProps> {
public:
    const char* GetName() const override { return "Incremental Isotropic Remesh"; }
    const char* GetDescription() const override {
        return "Iteratively split, collapse, flip, and relax edges toward a uniform target edge length.";
    }
    void ShowProperties(MethodPanelContext& ctx) override {
        ShowEdgeSizeProperties(props.edgeSize, props.relativeToMeshSize, ctx);
        ShowFeatureProperties(props.detectFeatures, props.sharpFeatureAngle, ctx);
        ImGui::InputInt("Smoothing Iterations", &props.smoothingIterations, 0, 0);
        ShowMethodTooltip(ctx, "Isotropic remeshing iterations: each splits long edges, collapses short edges, flips "
                               "toward valence 6, and relaxes + reprojects vertices toward uniform edge length.");
        ImGui::InputInt("Relaxation Steps/Iter", &props.relaxationStepsPerIteration, 0, 0);
        ShowMethodTooltip(ctx, "Tangential relaxation sub-steps per isotropic iteration (better vertex placement).");
        ImGui::Checkbox("Protect Constraints", &props.protectConstraints);
        ShowMethodTooltip(ctx, "Hard-protect detected feature edges (no split/collapse across them).");
        ImGui::Checkbox("Relax Constraints", &props.relaxConstraints);
        ShowMethodTooltip(ctx, "Allow feature-edge vertices to slide along their feature polylines.");
        ImGui::Checkbox("Use Adaptive Sizing", &props.useAdaptiveSizing);
        ShowMethodTooltip(ctx, "Curvature-based sizing: smaller triangles in high-curvature regions (requires Eigen).");
        // Leaving early only hides the three fields below; their values are kept and show again
        // once the box is ticked.
        if (!props.useAdaptiveSizing) {
            return;
        }
        ImGui::InputDouble("Tolerance", &props.adaptiveSizingTolerance, 0.0, 0.0, "%.6f");
        ShowMethodTooltip(ctx, "Error tolerance for the adaptive sizing field (fraction of bbox, or absolute).");
        ImGui::InputDouble("Min Edge Factor", &props.minEdgeSizeFactor, 0.0, 0.0, "%.4f");
        ShowMethodTooltip(ctx, "Minimum edge length as a fraction of edge size.");
        ImGui::InputDouble("Max Edge Factor", &props.maxEdgeSizeFactor, 0.0, 0.0, "%.4f");
        ShowMethodTooltip(ctx, "Maximum edge length as a fraction of edge size.");
    }
    tarvo::MeshData Process(const tarvo::MeshData& input, const ModifierRunContext& ctx, tarvo::Error& error) override {
        (void)ctx;
        tarvo::mesh::SurfaceRemeshingParams params = StudioRemeshingParams();
        params.method = tarvo::mesh::SurfaceRemeshingMethod::Isotropic;
        params.edgeSize = props.edgeSize;
        params.relativeToMeshSize = props.relativeToMeshSize;
        params.detectFeatures = props.detectFeatures;
        params.sharpFeatureAngle = props.sharpFeatureAngle;
        params.smoothingIterations = props.smoothingIterations;
        params.relaxationStepsPerIteration = props.relaxationStepsPerIteration;
        params.protectConstraints = props.protectConstraints;
        params.relaxConstraints = props.relaxConstraints;
        params.useAdaptiveSizing = props.useAdaptiveSizing;
        params.adaptiveSizingTolerance = props.adaptiveSizingTolerance;
        params.minEdgeSizeFactor = props.minEdgeSizeFactor;
        params.maxEdgeSizeFactor = props.maxEdgeSizeFactor;
        return tarvo::mesh::RemeshSurface(tarvo::MakeMeshDataView(input), params, error);
    }
};

} // namespace

// Draws the size field first and the flag after it. Label and unit follow the flag as it stood on
// entry, so a toggle made in this call shows in the field from the next frame on.
void ShowEdgeSizeProperties(double& edgeSize, bool& relativeToMeshSize, MethodPanelContext& ctx) {
    // The field shows the stored value in its unit; what is typed is stored back divided by it.
    const double unit = relativeToMeshSize ? 100.0 : 1000.0;
    // A stored 0.025 shows as 2.5 in percent or 25 in millimetres; typing 5 stores 0.05 or 0.005.
    double shown = edgeSize * unit;
    if (relativeToMeshSize) {
        if (ImGui::InputDouble("Edge Size (%)", &shown, 0.0, 0.0, "%.4f")) {
            // Written only after an edit, so drawing the field never alters the stored value
            // through the round trip. A negative entry is stored as 0.
            edgeSize = std::max(shown, 0.0) / unit;
        }
        ShowMethodTooltip(ctx, "Target triangle edge length as a percent of the mesh bounding-box average dimension.");
    } else {
        if (ImGui::InputDouble("Edge Size (mm)", &shown, 0.0, 0.0, "%.4f")) {
            edgeSize = std::max(shown, 0.0) / unit;
        }
        ShowMethodTooltip(ctx, "Target triangle edge length in millimeters.");
    }
    // The same length either way: a fraction of the input's size becomes metres and back. Without
    // an input yet there is nothing to convert by, and the number is kept.
    if (ImGui::Checkbox("Relative to Mesh Size", &relativeToMeshSize) && ctx.inputMeshSize > 0.0) {
        // The flag already holds its new state here, so true means that metres become a fraction.
        // With an input size of 2, switching off turns 0.025 into 0.05 m, and switching on again
        // divides by 2 and restores 0.025. The checkbox stands first in the condition so that it
        // is drawn without an input as well.
        edgeSize = relativeToMeshSize ? edgeSize / ctx.inputMeshSize : edgeSize * ctx.inputMeshSize;
    }
    ShowMethodTooltip(ctx, "Interpret edge size as a fraction of the bounding box (on) or absolute mm (off).");
}

// Switching detection off locks the angle but keeps its value for when it is switched on again.
void ShowFeatureProperties(bool& detectFeatures, double& sharpFeatureAngle, MethodPanelContext& ctx) {
    ImGui::Checkbox("Detect Features", &detectFeatures);
    ShowMethodTooltip(ctx, "Detect sharp feature edges (using the angle below) and preserve them while remeshing.");
    // Reads the flag after the checkbox has run, so the angle field locks in the same frame as the
    // click. No return may be placed before EndDisabled, since ImGui needs the two calls paired.
    ImGui::BeginDisabled(!detectFeatures);
    ImGui::InputDouble("Sharp Feature Angle (deg)", &sharpFeatureAngle, 0.0, 0.0, "%.3f");
    ShowMethodTooltip(ctx, "Dihedral angle threshold above which an edge counts as a sharp feature to preserve.");
    ImGui::EndDisabled();
}

// The entry carries a function instead of finished methods: each call builds new objects with
// default settings, so two modifiers made from it share no values.
ModifierEntry MakeRemeshEntry() {
    return {"Remesh", ModifierCategory::Process, [] {
                MethodList methods;
                methods.push_back(std::make_unique<AcvdMethod>());
                methods.push_back(std::make_unique<SurfaceDelaunayMethod>());
                methods.push_back(std::make_unique<IsotropicRemeshMethod>());
                return methods;
            }};
}

} // namespace ordwin::studio
