#pragma once

#include "tarvo_renderer/utils/mesh_section.h"

namespace tarvo_renderer::testing {

// A unit cube centred at the origin with a strongly red base colour, for GLB files.
inline MeshSection RedCube() {
    MeshSection cube;
    cube.positions = {-0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f,
                      -0.5f, -0.5f, 0.5f,  0.5f, -0.5f, 0.5f,  0.5f, 0.5f, 0.5f,  -0.5f, 0.5f, 0.5f};
    cube.indices = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                    3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
    cube.baseColor = {0.9f, 0.05f, 0.05f, 1.0f};
    return cube;
}

} // namespace tarvo_renderer::testing
