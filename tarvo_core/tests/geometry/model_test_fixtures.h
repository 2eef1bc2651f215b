#pragma once

#include <cstdint>
#include <initializer_list>

#include "tarvo_core/geometry/model_data.h"

// Small models shared by the model validation, transform and embedding tests.

namespace tarvo::testing {

inline MeshData MakeMesh(int32_t nodesPerElement, std::initializer_list<float> coordinates,
                         std::initializer_list<int32_t> connectivity) {
    MeshData mesh;
    mesh.nodesPerElement = nodesPerElement;
    mesh.coordinates = DynamicArray<float>(coordinates);
    mesh.connectivity = DynamicArray<int32_t>(connectivity);
    return mesh;
}

inline SkinningData MakeSkinning(int32_t weightsPerNode, std::initializer_list<int32_t> indices,
                                 std::initializer_list<float> weights) {
    SkinningData skinning;
    skinning.weightsPerNode = weightsPerNode;
    skinning.indices = DynamicArray<int32_t>(indices);
    skinning.weights = DynamicArray<float>(weights);
    return skinning;
}

// One triangle in the z = 0 plane.
inline MeshData Triangle() {
    return MakeMesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
}

// The corner tetrahedron of the unit cube, positively oriented.
inline MeshData UnitTetrahedron() {
    return MakeMesh(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3});
}

// The unit square as a closed polyline, and its first three nodes as an open one.
inline MeshData ClosedSquare() {
    return MakeMesh(2, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 1, 2, 2, 3, 3, 0});
}
inline MeshData OpenPolyline() {
    return MakeMesh(2, {0, 0, 0, 1, 0, 0, 1, 1, 0}, {0, 1, 1, 2});
}

inline ModelData MeshModel(MeshData mesh) {
    ModelData model;
    model.mesh = std::move(mesh);
    return model;
}

// A valid 2 x 2 x 2 grid covering the unit cube.
inline GridSdfData UnitGrid() {
    GridSdfData grid;
    grid.dims = {2, 2, 2};
    grid.values = DynamicArray<float>({-1, 1, 1, 1, 1, 1, 1, 1});
    grid.bounds = Aabb{{0, 0, 0, 1}, {1, 1, 1, 1}};
    grid.negativeValueBounds = Aabb{{0, 0, 0, 1}, {0.5f, 0.5f, 0.5f, 1}};
    return grid;
}

} // namespace tarvo::testing
