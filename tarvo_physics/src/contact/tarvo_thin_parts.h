#pragma once

#include <array>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

#include "contact/tarvo_contact.h"

// Where a triangle mesh is too thin for the grid of distances its SDF collider samples, the one
// place that says so: the query reads the mesh's own faces there (a table's 2 cm top under cells
// of 7 cm has no grid node inside it, and the interpolated distance stays positive through it),
// and the side test's gate is half the thinnest part.
namespace tarvo {

// A part spanning fewer of the grid's cells than this along the direction across it is thin: the
// trilinear distances there blend its two faces, or miss its material altogether.
constexpr float kLeastCellsAcross = 4.0f;
// The thinnest part that counts as one: a thinner gap between faces (faces of a robot's mesh that
// nearly coincide, 1e-11 to 1e-3 m apart) bounds nothing of how far a sample moves before it
// crosses the shape, and would open the side test on every pass.
constexpr float kThinnestSolidPart = 1e-3f;

// The grid a collider's distances are sampled on: its padded box, cells per axis and cell sizes.
struct GridCells {
    NdArray<float, 3> origin{0.0f, 0.0f, 0.0f};
    NdArray<int, 3> count{0, 0, 0};
    NdArray<float, 3> size{0.0f, 0.0f, 0.0f};
};

struct ThinParts {
    // The thinnest part at least kThinnestSolidPart thick, else the mesh box's thinnest side.
    float thinnest = 0.0f;
    // Faces over parts thinner than kLeastCellsAcross cells.
    int thinFaces = 0;
    // The grid's cells within a cell and `reach` of those faces.
    FaceReadCells reads;
    // Whether the shape is about as thin as a whole along the direction it is thinnest in as there
    // (its extent along it at most 1.5 times the thinnest part): a plate, a wall, a box.
    bool thinAsAWhole = false;
};
// With sharp edges given (a static mesh's), the cells within a cell and `reach` of them read the
// faces too.
ThinParts ThinPartsOf(const MeshColliderBvh<Aabb>& mesh, const GridCells& grid, float reach,
                      Span<const std::array<NdArray<float, 3>, 2>> sharpEdges = {});

// The SDF collider's point query: the grid's, except for points in the cells where it reads the
// faces (sides.faceReads), which the mesh's own query answers. Results in increasing point order;
// outUnitGradients is false where any came from the grid.
void FindSdfPointContacts(Span<const NdArray<float, 3>> points, const GridSdf& grid, const CSdfSideMesh* sides,
                          const ContactDetectionParams& params, const TransformRT& colliderToPoints,
                          DynamicArray<int>& outIndices, DynamicArray<NdArray<float, 3>>& outPositions,
                          SdfInfo& outSdfInfo, bool& outUnitGradients);

} // namespace tarvo
