#pragma once

#include <vector>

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

} // namespace tarvo::testing
