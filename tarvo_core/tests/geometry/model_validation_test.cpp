/*
 * Pins the rules a model must meet and the corrections that can be applied beforehand. A table of
 * small models, many of them valid but for one detail, is run through Validate, which must give
 * the exact message, or an empty one for a valid model. Other tests call the polyline checks
 * directly on node lists and check what AutoCorrect changes. Validate reads through a view and
 * stops at its first failing rule, while AutoCorrect edits the model in place and goes on with its
 * other steps after an error. Correcting first lets slightly inexact data pass the stricter
 * validation.
 */
#include "tarvo_core/geometry/model_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model_test_fixtures.h"

namespace tarvo::testing {
namespace {

using model::AutoCorrect;
using model::Validate;

// NaN makes ordered comparisons false, so a check such as "radius <= 0" would let it through. This
// is why the rules need finite checks of their own.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Compared with Error::GetFile(), so it has to match the reported path exactly, without an
// extension.
const char* const kSourceFile = "tarvo_core/src/geometry/model_validation";

// Returns the message of the first failing rule, or an empty string for a valid model. It also
// checks where the error was raised, so each table row covers that as well.
std::string ValidateMessage(const ModelData& model) {
    Error error;
    Validate(ModelDataView(model), error);
    if (!error.IsOK()) {
        // The material check reports from the material module.
        const bool fromMaterial = std::string(error.GetMessage()).rfind("Invalid material:", 0) == 0;
        EXPECT_STREQ(error.GetFile(), fromMaterial ? "tarvo_core/src/materials/material_params_utils" : kSourceFile);
    }
    // The conversion to std::string copies the text before the local Error is destroyed.
    return error.GetMessage();
}

struct ValidateCase {
    const char* name;
    // A function and not a finished model, so a row's model is built when the row runs, inside its
    // trace scope.
    std::function<ModelData()> build;
    const char* expected; // "" for a valid model
};

ModelData WithBox(Box box) {
    ModelData model;
    model.box = box;
    return model;
}

// The sphere is needed because a grid does not count as a shape: without it each row would fail
// the shape count before reaching the grid rules. The callback then changes one detail of the unit
// grid.
ModelData WithGrid(std::function<void(GridSdfData&)> edit) {
    ModelData model;
    model.sphere = Sphere{{0, 0, 0}, 1.0f};
    model.sdf = UnitGrid();
    edit(*model.sdf);
    return model;
}

// With one weight per node, each visual node follows a single simulation node, and the third one
// uses the index under test. The tetrahedron has 4 nodes, so 3 is the last valid index and 4 the
// first refused.
ModelData TetWithVisualIndex(int32_t index) {
    ModelData model = MeshModel(UnitTetrahedron());
    model.visualMesh = Triangle();
    model.visualMesh->skinning = MakeSkinning(1, {0, 1, index}, {1, 1, 1});
    return model;
}

// For a polyline the visual mesh is bound to elements, not nodes. A closed square has 4 elements,
// so index 3 is valid; the open polyline has 3 nodes but 2 elements, so index 2 is a node but
// already out of range.
ModelData PolylineWithVisualIndex(MeshData polyline, int32_t index) {
    ModelData model = MeshModel(std::move(polyline));
    model.visualMesh = Triangle();
    model.visualMesh->skinning = MakeSkinning(1, {0, 0, index}, {1, 1, 1});
    return model;
}

const std::vector<ValidateCase>& ValidateCases() {
    // Built once, on the first call, and then shared by reference. The rows are independent of
    // each other, so a new rule needs a row in its group and no other change.
    static const std::vector<ValidateCase> cases = {
        // Valid models.
        {"Sphere",
         [] {
             ModelData m;
             m.sphere = Sphere{{0, 0, 0}, 1.0f};
             return m;
         },
         ""},
        {"Triangle", [] { return MeshModel(Triangle()); }, ""},
        {"ClosedSquare", [] { return MeshModel(ClosedSquare()); }, ""},
        {"OpenPolylineWithoutConnectivity",
         [] {
             // A polyline may leave its connectivity empty; the order of the nodes then gives the
             // chain.
             return MeshModel(MakeMesh(2, {0, 0, 0, 1, 0, 0, 1, 1, 0}, {}));
         },
         ""},
        {"AxisAlignedBox", [] { return WithBox(Box{}); }, ""},
        {"Plane",
         [] {
             ModelData m;
             m.plane = Plane{};
             return m;
         },
         ""},
        {"GridWithMirroredUniformScale", [] { return WithGrid([](GridSdfData& g) {
                                                  // Uniform means equal in size: the sign is ignored,
                                                  // and so is a difference of about 1e-6. The row with
                                                  // 2.1 next to 2 shows a difference that is refused.
                                                  g.scale = {2, -2, 2.000001f};
                                              }); },
         ""},
        {"VisualIndexIsLastSimulationNode", [] { return TetWithVisualIndex(3); }, ""},
        {"ClosedPolylineVisualIndexIsLastElement", [] { return PolylineWithVisualIndex(ClosedSquare(), 3); }, ""},
        {"SkinningWithinValidationTolerance",
         [] {
             ModelData m = MeshModel(Triangle());
             // The first node sums to 0.999995, which is 5e-6 short of one and accepted. The row
             // with 0.9999 is 1e-4 short and refused, so the tolerance lies between the two.
             m.mesh->skinning = MakeSkinning(2, {0, 0, 0, 0, 0, 0}, {0.5f, 0.499995f, 1, 0, 1, 0});
             return m;
         },
         ""},

        // Shape count.
        {"MeshAndBox",
         [] {
             ModelData m = MeshModel(Triangle());
             // Two shapes at once: the mesh counts as one and the box as another.
             m.box = Box{};
             return m;
         },
         "Model file must contain exactly one type of shape."},
        {"GridOnly",
         [] {
             ModelData m;
             // A grid adds data to a shape and is not one itself, so the count here is zero.
             m.sdf = UnitGrid();
             return m;
         },
         "Model file must contain exactly one type of shape."},

        // Mesh data.
        {"ElementSize5",
         [] {
             // Has five nodes and five valid indices, so the element size is the one thing to
             // complain about.
             return MeshModel(MakeMesh(5, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1}, {0, 1, 2, 3, 4}));
         },
         "Mesh element size must be 2 for a polyline mesh, 3 for triangle mesh, or 4 for tetrahedral mesh."},
        {"PartialNode",
         [] {
             // Ten values make three nodes with one value left over.
             return MeshModel(MakeMesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 7}, {0, 1, 2}));
         },
         "Mesh coordinates array must be a multiple of 3 (the spatial dimension)."},
        {"TooFewNodes",
         [] {
             // Six values are two nodes, fewer than the three a triangle needs. The repeated index
             // 0 is not reported, because the node count is checked first.
             return MeshModel(MakeMesh(3, {0, 0, 0, 1, 0, 0}, {0, 1, 0}));
         },
         "Mesh must have coordinates for at least one element."},
        {"NonFiniteCoordinate",
         [] {
             return MeshModel(MakeMesh(3, {0, 0, 0, 1, kInf, 0, 0, 1, 0}, {0, 1, 2}));
         },
         "Mesh coordinates array contains non-finite values."},
        {"PartialTriangle",
         [] {
             // Four indices make one triangle with one index left over. They are all in range, so
             // the length is what fails.
             return MeshModel(MakeMesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 0}));
         },
         "Mesh connectivity array length must be a multiple of the element size (example: 3 indices per triangle)."},
        {"ConnectivityPastLastNode",
         [] {
             // Three nodes have the indices 0 to 2, so 3 tests the first value past the end.
             return MeshModel(MakeMesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 3}));
         },
         "Mesh connectivity array contains one or more indices that are out-of-bounds. Must be greater than zero and "
         "less "
         "than the number of nodes."},
        {"TetrahedronOfOneNode",
         [] {
             // The index 0 is in range and the four nodes are enough, so without the rule on
             // repeated nodes this collapsed element would pass.
             return MeshModel(MakeMesh(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0, 0}));
         },
         "Mesh element repeats a node."},
        {"SecondTetrahedronRepeatsItsLastNode",
         [] {
             // The first element is fine and the repeat is in the last two places of the second,
             // so the check has to reach the end of the whole array.
             return MeshModel(MakeMesh(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3, 1, 2, 3, 3}));
         },
         "Mesh element repeats a node."},
        {"TriangleRepeatsItsFirstNode",
         [] {
             // The equal indices are first and last, not neighbours in the list, so comparing
             // adjacent entries would miss them.
             return MeshModel(MakeMesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 0}));
         },
         "Mesh element repeats a node."},
        {"NegativeConnectivity",
         [] {
             // Index 0 is valid, as the good triangles show, so -1 is the nearest value below the
             // range.
             return MeshModel(MakeMesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, -1}));
         },
         "Mesh connectivity array contains one or more indices that are out-of-bounds. Must be greater than zero and "
         "less "
         "than the number of nodes."},
        {"SkinningWithoutWeightsPerNode",
         [] {
             ModelData m = MeshModel(Triangle());
             // Needs a rule of its own: 3 nodes times 0 values is 0, which matches the empty
             // arrays, so the length check would accept it.
             m.mesh->skinning = MakeSkinning(0, {}, {});
             return m;
         },
         "Mesh skinning must provide at least one weight and one index per node"},
        {"SkinningTooShort",
         [] {
             ModelData m = MeshModel(Triangle());
             // Both arrays are one short of 3. The weights are checked first, so their message is
             // the one reported.
             m.mesh->skinning = MakeSkinning(1, {0, 0}, {1, 1});
             return m;
         },
         "Mesh skinning weights array length is incorrect. Must be the number of nodes times the number of values per "
         "node."},
        {"SkinningIndicesShort",
         [] {
             ModelData m = MeshModel(Triangle());
             // Here the weights have the right length, which lets the comparison of the two arrays
             // come into play.
             m.mesh->skinning = MakeSkinning(1, {0, 0}, {1, 1, 1});
             return m;
         },
         "Mesh skinning indices array must be the same length as the weights array."},
        {"SkinningNaN",
         [] {
             ModelData m = MeshModel(Triangle());
             // The finite check has to come before the sum check, or the NaN would be reported as
             // weights that do not add to one.
             m.mesh->skinning = MakeSkinning(1, {0, 0, 0}, {1, kNaN, 1});
             return m;
         },
         "Mesh skinning weights contains one or more non-finite values."},
        {"SkinningNegativeIndex",
         [] {
             ModelData m = MeshModel(Triangle());
             m.mesh->skinning = MakeSkinning(1, {0, -1, 0}, {1, 1, 1});
             return m;
         },
         "Mesh skinning contains one or more out-of-bounds indices."},
        {"SkinningSumOff",
         [] {
             ModelData m = MeshModel(Triangle());
             m.mesh->skinning = MakeSkinning(1, {0, 0, 0}, {1, 0.9999f, 1});
             return m;
         },
         "Mesh skinning weights should add to one."},

        // Polylines.
        {"PolylineCoincidentNodes",
         [] {
             // The second element joins nodes 1 and 2, which have different indices but the same
             // position. The length therefore has to be taken from the coordinates.
             return MeshModel(MakeMesh(2, {0, 0, 0, 1, 0, 0, 1, 0, 0}, {0, 1, 1, 2}));
         },
         "Polyline elements must have nonzero length (nodes cannot be coincident)"},
        {"PolylineTurnsBack",
         [] {
             // Goes from 0 to 1 and back to 0 along x, so the second tangent is the exact opposite
             // of the first. Both elements have length, so the coincidence rule does not catch it.
             return MeshModel(MakeMesh(2, {0, 0, 0, 1, 0, 0, 0, 0, 0}, {0, 1, 1, 2}));
         },
         "Consecutive polyline elements cannot have 180-degree tangent rotations"},
        {"PolylineConnectivitySize",
         [] {
             // Three nodes allow 6 indices for a closed loop or 4 for an open chain; 2 is neither.
             return MeshModel(MakeMesh(2, {0, 0, 0, 1, 0, 0, 1, 1, 0}, {0, 1}));
         },
         "Polyline connectivity size must be 2 * numNodes (closed loop) or 2 * (numNodes - 1) (open)."},
        {"PolylineNotSequential",
         [] {
             // Six indices have the length of a closed loop, but the last pair is [0,2] where
             // [2,0] is required. Direction counts, not just which nodes are joined.
             return MeshModel(MakeMesh(2, {0, 0, 0, 1, 0, 0, 1, 1, 0}, {0, 1, 1, 2, 0, 2}));
         },
         "Polyline connectivity must be sequential: [0,1], [1,2], ..., [n-1,0] (closed loop) or [0,1], ..., [n-2,n-1] "
         "(open)."},
        {"ClosedTwoNodePolyline",
         [] {
             // Four indices for two nodes are a well-formed closed loop. It would also turn back
             // on itself, but the node count is checked before the tangents.
             return MeshModel(MakeMesh(2, {0, 0, 0, 1, 0, 0}, {0, 1, 1, 0}));
         },
         "Closed-loop polyline must have at least 3 nodes"},

        // Visual mesh.
        {"VisualIndexIsSimulationNodeCount", [] { return TetWithVisualIndex(4); },
         "Mesh skinning contains one or more out-of-bounds indices."},
        {"OpenPolylineVisualIndexIsNodeCountMinusOne", [] { return PolylineWithVisualIndex(OpenPolyline(), 2); },
         "Mesh skinning contains one or more out-of-bounds indices."},
        {"VisualMeshOfTetrahedra",
         [] {
             ModelData m = MeshModel(UnitTetrahedron());
             // This visual mesh has no skinning either; the element size is reported.
             m.visualMesh = UnitTetrahedron();
             return m;
         },
         "Visual mesh must have 3 nodes per element (triangles)."},
        {"PolylineVisualMeshWithoutSkinning",
         [] {
             ModelData m = MeshModel(ClosedSquare());
             // The simulation mesh and the triangle are both valid by themselves. A polyline needs
             // skinning to say how the visual nodes follow its elements.
             m.visualMesh = Triangle();
             return m;
         },
         "Polyline mesh with visual mesh requires skinning data for embedding."},

        // Blending.
        {"BlendingWithoutMesh",
         [] {
             ModelData m = WithBox(Box{});
             // The list is present but empty. Presence alone is refused when there is no mesh,
             // whatever the list holds.
             m.blending.emplace();
             return m;
         },
         "Model has blending data but no simulation mesh."},
        {"BlendingWithoutSource",
         [] {
             ModelData m = MeshModel(Triangle());
             m.blending.emplace();
             m.blending->push_back(BlendingData{DynamicString(), DynamicArray<int32_t>({0, 0, 0, 0, 0, 0}),
                                                DynamicArray<float>({1, 0, 1, 0, 1, 0})});
             return m;
         },
         "Mesh blending must provide a source shape name."},
        {"BlendingWeightsShort",
         [] {
             ModelData m = MeshModel(Triangle());
             m.blending.emplace();
             // Blending has 2 values per node, so three nodes need 6 weights; the 6 indices are
             // right and the 2 weights are not.
             m.blending->push_back(BlendingData{DynamicString("bone"), DynamicArray<int32_t>({0, 0, 0, 0, 0, 0}),
                                                DynamicArray<float>({1, 0})});
             return m;
         },
         "Mesh blending weights array length is incorrect. Expected 2 values per node."},
        {"BlendingWeightsNaN",
         [] {
             ModelData m = MeshModel(Triangle());
             m.blending.emplace();
             // The NaN is the last of the six values, so the check has to scan the array to its
             // end.
             m.blending->push_back(BlendingData{DynamicString("bone"), DynamicArray<int32_t>({0, 0, 0, 0, 0, 0}),
                                                DynamicArray<float>({1, 0, 1, 0, 1, kNaN})});
             return m;
         },
         "Mesh blending weights array contains non-finite values."},
        {"BlendingIndicesShort",
         [] {
             ModelData m = MeshModel(Triangle());
             m.blending.emplace();
             // The reverse of the short weights: 6 weights are right, 2 indices are not.
             m.blending->push_back(BlendingData{DynamicString("bone"), DynamicArray<int32_t>({0, 0}),
                                                DynamicArray<float>({1, 0, 1, 0, 1, 0})});
             return m;
         },
         "Mesh blending indices array length is incorrect. Expected 2 values per node."},
        {"BlendingNegativeIndex",
         [] {
             ModelData m = MeshModel(Triangle());
             m.blending.emplace();
             // The message concerns the -2. The 900 lies far past the triangle's three nodes but
             // is not what gets reported.
             m.blending->push_back(BlendingData{DynamicString("bone"), DynamicArray<int32_t>({0, 0, 0, -2, 0, 900}),
                                                DynamicArray<float>({1, 0, 1, 0, 1, 0})});
             return m;
         },
         "Mesh blending indices cannot be negative."},

        // Constrained nodes.
        {"ConstrainedWithoutMesh",
         [] {
             ModelData m = WithBox(Box{});
             m.constrainedNodes.emplace();
             return m;
         },
         "Model has constrained nodes but no simulation mesh."},
        {"ConstrainedPastLastNode",
         [] {
             ModelData m = MeshModel(Triangle());
             // Index 0 is fine; 3 equals the number of nodes and is the first one past the end.
             m.constrainedNodes = DynamicArray<int32_t>({0, 3});
             return m;
         },
         "Mesh constrained nodes array contains one or more out-of-bounds indices"},

        // Element frame axes.
        {"AxesOnTriangleMesh",
         [] {
             ModelData m = MeshModel(Triangle());
             m.elementFrameAxes = DynamicArray<float>({0, 0, 1});
             return m;
         },
         "Model should only have element frame axes if the mesh is a polyline mesh (2 nodes per element)."},
        {"AxesPartial",
         [] {
             ModelData m = MeshModel(OpenPolyline());
             // Four values are one axis and a third of another. The multiple-of-3 rule is checked
             // before the number of axes.
             m.elementFrameAxes = DynamicArray<float>({0, 0, 1, 0});
             return m;
         },
         "Element frame axes array size must be a multiple of 3."},
        {"AxesCount",
         [] {
             ModelData m = MeshModel(OpenPolyline());
             // One complete axis, but the open polyline has two elements and so needs six values.
             m.elementFrameAxes = DynamicArray<float>({0, 0, 1});
             return m;
         },
         "Element frame axes array size is incorrect. Expected one axis per element."},
        {"AxesNaN",
         [] {
             ModelData m = MeshModel(OpenPolyline());
             m.elementFrameAxes = DynamicArray<float>({0, 0, 1, kNaN, 0, 1});
             return m;
         },
         "Element frame axes must be finite."},
        {"AxisSlightlyLong",
         [] {
             ModelData m = MeshModel(OpenPolyline());
             // Lengths may be off a little: 1.0005 is accepted here and 1.002 is refused in the
             // next row, so the tolerance lies between 0.0005 and 0.002.
             m.elementFrameAxes = DynamicArray<float>({0, 0, 1.0005f, 0, 0, 1});
             return m;
         },
         ""},
        {"AxisTooLong",
         [] {
             ModelData m = MeshModel(OpenPolyline());
             m.elementFrameAxes = DynamicArray<float>({0, 0, 1.002f, 0, 0, 1});
             return m;
         },
         "Element frame axes must be unit vectors"},
        {"AxisAlongElement",
         [] {
             ModelData m = MeshModel(OpenPolyline());
             // Both axes have unit length, and the first one is accepted in other rows. The second
             // is not perpendicular to its element, which shows that each axis is compared with
             // the element at the same position.
             m.elementFrameAxes = DynamicArray<float>({0, 0, 1, 0, 1, 0});
             return m;
         },
         "Element frame axes must be orthogonal to elements"},

        // Implicit shapes.
        {"BoxNaN",
         [] {
             return WithBox(Box{{kNaN, 0, 0}});
         },
         "Implicit box data contains non-finite values"},
        {"FlatBox",
         [] {
             // 1e-8 is positive, yet it is treated as flat. The rule uses a small threshold and
             // not a plain comparison with zero.
             return WithBox(Box{{0, 0, 0}, {1, 1e-8f, 1}});
         },
         "Implicit box must have positive volume"},
        {"BoxRotationNotUnit",
         [] {
             // Describes the same turn as the identity but has length 2. Validation refuses it and
             // does not normalise it; that is left to AutoCorrect.
             return WithBox(Box{{0, 0, 0}, {1, 1, 1}, {0, 0, 0, 2}});
         },
         "Implicit box rotation should be a unit quaternion."},
        {"PlaneInf",
         [] {
             ModelData m;
             // The normal is valid, so the infinite distance is what fails: the finite check
             // covers both members.
             m.plane = Plane{{0, 1, 0}, kInf};
             return m;
         },
         "Implicit plane data contains non-finite values"},
        {"PlaneNormalNotUnit",
         [] {
             ModelData m;
             m.plane = Plane{{0, 2, 0}, 0};
             return m;
         },
         "Implicit plane normal must be unit length"},
        {"SphereNaN",
         [] {
             ModelData m;
             m.sphere = Sphere{{0, kNaN, 0}, 1};
             return m;
         },
         "Implicit sphere data contains non-finite values."},
        {"SphereZeroRadius",
         [] {
             ModelData m;
             // Zero is the boundary of the rule and is refused along with negative radii.
             m.sphere = Sphere{{0, 0, 0}, 0};
             return m;
         },
         "Implicit sphere radius must be greater than zero."},

        // Grid signed-distance field.
        {"GridFlat", [] { return WithGrid([](GridSdfData& g) {
                              // Changes the dimensions and leaves the value array alone; the
                              // minimum size is what gets reported.
                              g.dims = {2, 2, 1};
                          }); },
         "Model SDF has invalid dimensions. The minimum is 2x2x2."},
        {"GridValueCount", [] { return WithGrid([](GridSdfData& g) { g.values.push_back(0); }); },
         "Model SDF value array size must be the product of the grid dimensions."},
        {"GridBoundsEmpty", [] { return WithGrid([](GridSdfData& g) { g.bounds.max[1] = 0; }); },
         "Model SDF bounds must have finite volume with (max[i] > min[i]) for each axis."},
        {"GridNegativeBoundsEmpty", [] { return WithGrid([](GridSdfData& g) { g.negativeValueBounds.max[2] = 0; }); },
         "Model SDF negative value bounds must have finite volume with (max[i] > min[i]) for each axis."},
        {"GridNegativeBoundsOutside", [] { return WithGrid([](GridSdfData& g) { g.negativeValueBounds.max[0] = 2; }); },
         "Model SDF negative value bounds must fit within the overall bounds."},
        {"GridValueNaN", [] { return WithGrid([](GridSdfData& g) { g.values[3] = kNaN; }); },
         "Model SDF contains non-finite values."},
        {"GridScaleInf", [] { return WithGrid([](GridSdfData& g) {
                                  g.scale = {kInf, 1, 1};
                              }); },
         "Model SDF scale must be finite."},
        {"GridScaleZero", [] { return WithGrid([](GridSdfData& g) {
                                   g.scale = {1, 0, 1};
                               }); },
         "Model SDF scale cannot be zero on any axis."},
        {"GridScaleNotUniform", [] { return WithGrid([](GridSdfData& g) {
                                         // The sizes differ by 0.1, far more than rounding could
                                         // explain.
                                         g.scale = {2, 2.1f, 2};
                                     }); },
         "Model SDF scale must be uniform (by absolute value) on all axes."},
        {"GridRotationNaN", [] { return WithGrid([](GridSdfData& g) {
                                     g.rotation = Quaternion{kNaN, 0, 0, 1};
                                 }); },
         "Model SDF rotation must be finite."},
        {"GridRotationNotUnit", [] { return WithGrid([](GridSdfData& g) {
                                         // Its length is the square root of 0.25 + 1, about 1.118,
                                         // so it is finite but not a unit quaternion.
                                         g.rotation = Quaternion{0, 0, 0.5f, 1};
                                     }); },
         "Model SDF rotation must be a unit quaternion."},
        {"GridTranslationNaN", [] { return WithGrid([](GridSdfData& g) {
                                        g.translation = {0, kNaN, 0};
                                    }); },
         "Model SDF translation must be finite."},

        // Material.
        {"MaterialWithoutMesh",
         [] {
             ModelData m = WithBox(Box{});
             // Default material data is enough to trigger the rule, since its presence without a
             // mesh is what is refused.
             m.material.emplace();
             return m;
         },
         "Model has per-element material data, but no simulation mesh."},
        {"MaterialCountsElements",
         [] {
             ModelData m = MeshModel(UnitTetrahedron());
             m.material.emplace();
             // The arrays hold one value per element, not per node. The model has one tetrahedron,
             // so two values are one too many, while the next case with a single value passes.
             m.material->youngsModulus = DynamicArray<float>({1e5f, 1e5f});
             m.material->poissonRatio = DynamicArray<float>({0.3f, 0.3f});
             return m;
         },
         "Invalid material: youngs modulus array size must match the number of elements. Each value must be finite and "
         "greater than zero."},
        {"MaterialForOneTetrahedron",
         [] {
             ModelData m = MeshModel(UnitTetrahedron());
             m.material.emplace();
             m.material->youngsModulus = DynamicArray<float>({1e5f});
             m.material->poissonRatio = DynamicArray<float>({0.3f});
             return m;
         },
         ""},
    };
    return cases;
}

TEST(ModelValidationTest, EachRuleGivesItsMessage) {
    for (const ValidateCase& c : ValidateCases()) {
        // Adds the name of the row to a failure message, which would otherwise just show two
        // differing strings.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ValidateMessage(c.build()), c.expected);
    }
}

TEST(ModelValidationTest, FirstRuleToFailWinsAndEarlierErrorsAreKept) {
    // A flat box with a NaN centre and a non-unit rotation reports its first failing rule.
    EXPECT_EQ(ValidateMessage(WithBox(Box{{kNaN, 0, 0}, {1, 0, 1}, {0, 0, 0, 3}})),
              "Implicit box data contains non-finite values");

    Error error;
    TARVO_SET_ERROR(error, "earlier");
    // A model without a shape would fail the shape count, so the message "earlier" survives only
    // if Validate leaves an error that is already set alone.
    Validate(ModelDataView(ModelData{}), error);
    model::ValidateMeshData(MakeMeshDataView(Triangle()), 0, error);
    EXPECT_STREQ(error.GetMessage(), "earlier");
}

TEST(ModelValidationTest, PolylineChecksWorkOnNodeLists) {
    using V = NdArray<float, 3>;
    const std::vector<V> square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // The last node lies halfway between node 2 and node 0, so the closing element runs straight
    // on from the one before. A turn of 0 degrees must not be taken for one of 180.
    const std::vector<V> kite{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.5f, 0.5f, 0}};
    const std::vector<V> closedOnItself{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}};
    // Fine as an open chain, but closing it adds an element from x = 2 back to x = 0, opposite to
    // the one before.
    const std::vector<V> collinear{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const std::vector<V> backAndForth{{0, 0, 0}, {1, 0, 0}, {0, 0, 0}};
    struct Case {
        // Refers to the vectors above without copying them. Short inputs are made by taking the
        // first one or two nodes of the square.
        Span<const V> nodes;
        bool closed;
        const char* expected;
    } cases[] = {
        {square, true, ""},
        {square, false, ""},
        {kite, true, ""},
        {Span<const V>(square.data(), 1), false, "Polyline must have at least 2 nodes"},
        {Span<const V>(square.data(), 2), true, "Closed-loop polyline must have at least 3 nodes"},
        {backAndForth, false, "Consecutive polyline elements cannot have 180-degree tangent rotations"},
        // The last node repeats the first, so the closing element has no length.
        {closedOnItself, true, "Polyline elements must have nonzero length (nodes cannot be coincident)"},
        {closedOnItself, false, ""},
        // A closed triangle folded onto a line turns back where the loop closes.
        {collinear, true, "Consecutive polyline elements cannot have 180-degree tangent rotations"},
    };
    for (const Case& c : cases) {
        Error error;
        model::ValidatePolylineGeometry(c.nodes, c.closed, error);
        EXPECT_STREQ(error.GetMessage(), c.expected) << c.nodes.size() << " nodes, closed " << c.closed;
    }

    // Closed square: four axes, each orthogonal to its element, the last one on the closing element.
    const std::vector<V> axes{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {1, 0, 0}};
    Error closedError;
    // A closed loop of four nodes has four elements, the last from node 3 back to node 0, so three
    // axes are one too few.
    model::ValidatePolylineElementFrameAxes(Span<const V>(axes.data(), 3), square, true, closedError);
    EXPECT_STREQ(closedError.GetMessage(),
                 "Element frame axes array size is incorrect. Expected one axis per element.");
    Error lastAxisError;
    // The closing element runs from (0,1,0) to (0,0,0), along -y. The last axis {1,0,0} has a dot
    // product of 0 with it and passes.
    model::ValidatePolylineElementFrameAxes(axes, square, true, lastAxisError);
    EXPECT_STREQ(lastAxisError.GetMessage(), "");
    const std::vector<V> badLast{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 1, 0}};
    // The axis {0,1,0} is parallel to the closing element and must fail. The Error can be used
    // again because the call before left it unset.
    model::ValidatePolylineElementFrameAxes(badLast, square, true, lastAxisError);
    EXPECT_STREQ(lastAxisError.GetMessage(), "Element frame axes must be orthogonal to elements");
}

TEST(ModelAutoCorrectTest, TidiesWithoutChangingMeaning) {
    // Holds several shapes at once, which validation would refuse. AutoCorrect does not count
    // shapes, so one model can cover many corrections.
    ModelData model = MeshModel(Triangle());
    // The sums per node are 0.999995, 0.4 and 1: a slight correction, a large one, and one already
    // right.
    model.mesh->skinning = MakeSkinning(2, {0, 1, 0, 1, 0, 1}, {0.5f, 0.499995f, 0.2f, 0.2f, 1, 0});
    model.visualMesh = MakeMesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {});
    model.blending.emplace();
    // Unsorted and with a duplicate; the result must be sorted and unique. The 3 is past the
    // triangle's last node but stays, since range checks belong to validation.
    model.constrainedNodes = DynamicArray<int32_t>({3, 1, 3, 2});
    model.elementFrameAxes = DynamicArray<float>({0, 0, 1.002f, 0, 0, 0});
    // A quaternion and its negative describe the same rotation, so this one is the identity and
    // comes out in that form.
    model.box = Box{{0, 0, 0}, {1, 1, 1}, {0, 0, 0, -1}};
    // The normal has length 5 (3, 4, 5), so it should become {0, 0.6, 0.8}.
    model.plane = Plane{{0, 3, 4}, 2};
    model.sdf = UnitGrid();
    // Scale, rotation and translation together change nothing, so the three optionals are expected
    // to be cleared.
    model.sdf->scale = {1, 1, 1};
    model.sdf->rotation = Quaternion{0, 0, 0, -1};
    model.sdf->translation = {0, 0, 0};

    Error error;
    AutoCorrect(model, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    const DynamicArray<float>& weights = model.mesh->skinning->weights;
    EXPECT_NEAR(weights[0] + weights[1], 1.0f, 1e-7f);
    EXPECT_GT(weights[0], 0.5f); // rescaled: the sum was beyond 1e-6 of one
    // Both weights are divided by their sum: 0.2 / 0.4 is 0.5, which keeps their ratio.
    EXPECT_FLOAT_EQ(weights[2], 0.5f);
    EXPECT_FLOAT_EQ(weights[3], 0.5f);
    EXPECT_EQ(weights[4], 1.0f);
    EXPECT_FALSE(model.visualMesh.has_value()); // no triangles, whatever its coordinates hold
    EXPECT_FALSE(model.blending.has_value());
    EXPECT_EQ(*model.constrainedNodes, DynamicArray<int32_t>({1, 2, 3}));
    EXPECT_NEAR((*model.elementFrameAxes)[2], 1.0f, 1e-6f);
    EXPECT_EQ((*model.elementFrameAxes)[5], 0.0f); // a zero axis stays finite
    EXPECT_EQ(model.box->rotation, Quaternion::Identity());
    EXPECT_FLOAT_EQ(model.plane->normal[1], 0.6f);
    EXPECT_FLOAT_EQ(model.plane->normal[2], 0.8f);
    // The distance stays 2 and is not divided by the normal's length of 5.
    EXPECT_EQ(model.plane->distance, 2.0f);
    EXPECT_FALSE(model.sdf->scale || model.sdf->rotation || model.sdf->translation);
}

TEST(ModelAutoCorrectTest, GridRotationIsNormalisedAndAxisLengthFixedBeforeValidation) {
    ModelData model = MeshModel(OpenPolyline());
    model.elementFrameAxes = DynamicArray<float>({0, 0, 1.002f, 0, 0, 1});
    model.sdf = UnitGrid();
    model.sdf->rotation = Quaternion{0, 0, 2, 0};
    // Run before the correction, to show that the model is invalid as built. The grid rotation is
    // wrong too, but the axes are checked earlier.
    EXPECT_EQ(ValidateMessage(model), "Element frame axes must be unit vectors");
    Error error;
    AutoCorrect(model, error);
    Validate(ModelDataView(model), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // The quaternion {0, 0, 2, 0} is divided by its length of 2, which leaves z at 1.
    EXPECT_NEAR(model.sdf->rotation->z, 1.0f, 1e-6f);
}

TEST(ModelAutoCorrectTest, RefusesBadSkinningAndAxes) {
    struct Case {
        const char* name;
        // Applied to a valid triangle model, so the error comes from what the callback changes.
        std::function<void(ModelData&)> edit;
        const char* expected;
    } cases[] = {
        {"ZeroWeights",
         [](ModelData& m) {
             // The first node's weights sum to zero, so no scaling can make them add to one. This
             // has to be an error and not a division by zero.
             m.mesh->skinning = MakeSkinning(2, {0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 1, 0});
         },
         "Skinning weights for each node must be non-zero."},
        {"NoWeightsPerNode", [](ModelData& m) { m.mesh->skinning = MakeSkinning(0, {}, {}); },
         "Skinning data must provide at least one weight and one index per node"},
        {"SizesDiffer",
         [](ModelData& m) {
             // Two indices against three weights: they cannot be paired up, whatever the number
             // per node.
             m.mesh->skinning = MakeSkinning(1, {0, 0}, {1, 1, 1});
         },
         "Skinning requires the same number of weights and indices"},
        {"NotAMultiple",
         [](ModelData& m) {
             // The arrays agree in length, but three values cannot be split into groups of two.
             m.mesh->skinning = MakeSkinning(2, {0, 0, 0}, {1, 1, 1});
         },
         "Skinning weights and indices must be an even multiple of weightsPerNode."},
        {"VisualSkinning",
         [](ModelData& m) {
             m.visualMesh = Triangle();
             // The simulation mesh has no skinning here, which shows that the skinning of the
             // visual mesh is corrected as well.
             m.visualMesh->skinning = MakeSkinning(1, {0, 0, 0}, {1, 0, 1});
         },
         "Skinning weights for each node must be non-zero."},
        {"AxesPartial",
         [](ModelData& m) {
             m.elementFrameAxes = DynamicArray<float>({1, 0});
         },
         "Element frame axes array size must be a multiple of 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelData model = MeshModel(Triangle());
        c.edit(model);
        // Set after the edit and in the wrong order, so that the sorted result below proves this
        // step ran although another one had failed.
        model.constrainedNodes = DynamicArray<int32_t>({2, 0});
        Error error;
        AutoCorrect(model, error);
        EXPECT_STREQ(error.GetMessage(), c.expected);
        EXPECT_STREQ(error.GetFile(), kSourceFile);
        // The other steps still ran.
        EXPECT_EQ(*model.constrainedNodes, DynamicArray<int32_t>({0, 2}));
    }

    // Every node is visited: the good node after a zero one is still normalised.
    SkinningData skinning = MakeSkinning(1, {0, 0}, {0, 4});
    Error error;
    model::AutoCorrectSkinning(skinning, error);
    EXPECT_STREQ(error.GetMessage(), "Skinning weights for each node must be non-zero.");
    // The second node is scaled by its own sum, 4 / 4 = 1, although the error was already set by
    // the first.
    EXPECT_EQ(skinning.weights[1], 1.0f);
}

} // namespace
} // namespace tarvo::testing
