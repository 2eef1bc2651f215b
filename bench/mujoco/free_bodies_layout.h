#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// The peers' free-body layout: body b at (0.2 (b % 10), 0.2 ((b / 10) % 10), 1 + 0.2 (b / 100)),
// with a random orientation and then a random world angular velocity (components 10 u - 5 rad/s)
// drawn in that order from one fixed sequence.
namespace bench {

struct Start {
    float position[3];
    float quaternion[4]; // x, y, z, w
    float omegaWorld[3];
};

inline std::vector<Start> Layout(int n) {
    uint64_t seed = 12345;
    auto uniform = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return float((seed >> 40) & 0xFFFFFF) / float(1 << 24);
    };
    std::vector<Start> layout;
    for (int b = 0; b < n; ++b) {
        Start s{};
        s.position[0] = 0.2f * float(b % 10);
        s.position[1] = 0.2f * float((b / 10) % 10);
        s.position[2] = 1.0f + 0.2f * float(b / 100);
        const float u1 = uniform();
        const float u2 = 2.0f * float(M_PI) * uniform();
        const float u3 = 2.0f * float(M_PI) * uniform();
        const float a = std::sqrt(1.0f - u1);
        const float c = std::sqrt(u1);
        s.quaternion[0] = a * std::sin(u2);
        s.quaternion[1] = a * std::cos(u2);
        s.quaternion[2] = c * std::sin(u3);
        s.quaternion[3] = c * std::cos(u3);
        for (float& w : s.omegaWorld) {
            w = 10.0f * uniform() - 5.0f;
        }
        layout.push_back(s);
    }
    return layout;
}

} // namespace bench
