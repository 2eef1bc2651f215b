#pragma once

#include <cmath>
#include <random>
#include <vector>

// The initial poses of the peers' box pile (1b): 10 layers of columns x columns cubes at 0.2 m
// pitch, centres x = (i - (columns - 1) / 2) 0.2, y likewise, z = 0.1 + 0.2 k, each with a uniformly
// random orientation (Shoemake) drawn from one std::mt19937 of seed 49 in the loop order k, j, i.
struct BoxPilePose {
    double rotation[4]; // x, y, z, w
    double position[3];
};

inline std::vector<BoxPilePose> BoxPilePoses(int columns) {
    std::mt19937 random(49);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<BoxPilePose> poses;
    const double offset = (columns - 1) * 0.5;
    for (int k = 0; k < 10; ++k) {
        for (int j = 0; j < columns; ++j) {
            for (int i = 0; i < columns; ++i) {
                const double u1 = uniform(random);
                const double u2 = uniform(random) * 2.0 * M_PI;
                const double u3 = uniform(random) * 2.0 * M_PI;
                const double a = std::sqrt(1.0 - u1);
                const double b = std::sqrt(u1);
                poses.push_back({{a * std::sin(u2), a * std::cos(u2), b * std::sin(u3), b * std::cos(u3)},
                                 {(i - offset) * 0.2, (j - offset) * 0.2, 0.1 + 0.2 * k}});
            }
        }
    }
    return poses;
}
