#pragma once

#include <vector>

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_shell_params.h"

// Square test sheets for shell tests.
namespace tarvo::testing {

// An n x n node square sheet of side `side` in the plane z = height, centred on the z axis, cut
// into triangles with alternating diagonals: nodes (three floats each) and triangles (three ids).
struct SquareSheet {
    std::vector<float> nodes;
    std::vector<int> triangles;
};

inline SquareSheet MakeSquareSheet(int n, float side, float height) {
    SquareSheet sheet;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            sheet.nodes.insert(sheet.nodes.end(), {side * (float(i) / float(n - 1) - 0.5f),
                                                   side * (float(j) / float(n - 1) - 0.5f), height});
        }
    }
    for (int j = 0; j + 1 < n; ++j) {
        for (int i = 0; i + 1 < n; ++i) {
            const int a = j * n + i;
            const int b = a + 1;
            const int c = a + n;
            const int d = c + 1;
            if ((i + j) % 2 == 0) {
                sheet.triangles.insert(sheet.triangles.end(), {a, b, d, a, d, c});
            } else {
                sheet.triangles.insert(sheet.triangles.end(), {a, b, c, b, d, c});
            }
        }
    }
    return sheet;
}

// The drape tests' sheet: a 1 mm plate of E = 1e6, nu = 0.3 and density 200 with mass damping 3,
// under gravity, its contact samples the three-point rule.
inline experimental::ShellActorParams DrapeSheetParams(Context* context, const SquareSheet& sheet, Error& error) {
    experimental::ShellActorParams params;
    params.name = "sheet";
    params.shape = context->CreateTriMeshShape(sheet.nodes, sheet.triangles, error);
    params.material = experimental::ShellMaterialParamsFrom3dIsotropic(1e6f, 0.3f, 200.0f, 0.001f, error);
    params.material.massDampingCoefficient = 3.0f;
    params.hasGravity = true;
    params.boundaryElementType = ActorBoundaryElementType::P1Q3;
    return params;
}

} // namespace tarvo::testing
