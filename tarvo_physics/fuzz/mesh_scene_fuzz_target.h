#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo::fuzz {

// What became of one outside mesh file read into a scene, over the four mesh formats.
struct MeshSceneOutcome {
    // The formats (OBJ, STL, PLY, OFF) whose reader made a shape of the bytes.
    int shapesAccepted = 0;
    // The shapes that a dynamic rigid actor with the Auto collider took.
    int actorsAccepted = 0;
    // Every such actor kept a finite placement over the steps that followed.
    bool placementsFinite = true;
};

// Reads the bytes as an OBJ, STL, PLY and OFF file in turn (Context::LoadShapeFromBytes, the
// default scale and placement); each shape made becomes a dynamic rigid actor with the Auto
// collider, 1 m above a static ground plane, in a scene of its own, which then steps three times
// at 5 ms. A shape or actor that is refused is an outcome, not a finding; a stopped process, a
// sanitizer report or a placement that is not finite is.
MeshSceneOutcome RunMeshScene(const uint8_t* data, size_t size);

} // namespace tarvo::fuzz
