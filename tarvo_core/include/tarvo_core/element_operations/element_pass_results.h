#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"

// What an element pass last evaluated, batch by batch: the energy and gradient of each batch of
// eight elements and the nodal values they were evaluated at. A pass without the Hessian takes a
// batch's terms from here when none of its elements' values changed, so that each of them is
// evaluated once per such point the solver visits: a residual asked again at one point, a trial
// where part of the body did not move. A pass with the Hessian reads the element data for it
// anyway and evaluates every term it asks for with it, leaving the stored ones alone: reading or
// refreshing a batch's stored terms moved more memory than evaluating them costs. A term is evaluated only when a
// pass asks for it: the Hessian with its positive-definite projection costs more than the rest,
// and a residual is often the last thing asked at a point (a converged solve, a predicted start
// the solve moves on from). The Hessian is evaluated whenever a pass asks for it and not kept
// here: a batch's is many times its gradient, and keeping every batch's spreads each pass's
// writes over more memory than the caches hold (the solver keeps the derivative it assembled).
namespace tarvo {

template <int kDofs> struct ElementPassResults {
    using Lanes = Simd<float, 8>;

    // The terms of one batch, lane by lane, and which of them it holds.
    struct Batch {
        static constexpr uint8_t kEnergy = 1;
        static constexpr uint8_t kGradient = 2;

        NdArray<int, 8> elements{};
        // The terms evaluated at the stored values, and those whose evaluation the operation
        // reported as contributing.
        uint8_t held = 0;
        uint8_t validOutputs = 0;
        Simd<double, 8> energy{};
        NdArray<Lanes, kDofs> gradient{};
    };

    // The pass settings and the other inputs (stage-start values, weights) the terms hold for.
    std::vector<uint32_t> settings;
    std::vector<float> inputs;
    // The nodal values the terms were evaluated at.
    std::vector<float> values;
    // Per element: its terms are stored and none of its values changed since.
    std::vector<uint8_t> current;
    // Per element: the batch that starts with it (null for none yet).
    std::vector<std::unique_ptr<Batch>> batches;
    // Per element: the first element of the batch that holds its terms (-1 for none). An element
    // evaluated in another batch since (a pass over another subset) leaves the older batch stale.
    std::vector<int32_t> holders;
    // Times the operation was called for each element by the passes that keep their terms here
    // (not those with the Hessian), for the tests and the benchmarks.
    std::vector<uint32_t> evaluations;

    // Before a pass over numElements elements whose kDofs value indices each (element-major) are
    // given: marks the elements whose values changed, or all when the settings or inputs did, and
    // takes the values as the new reference. Values are compared bit for bit.
    void Prepare(Span<const uint32_t> passSettings, std::initializer_list<Span<const float>> passInputs,
                 Span<const float> state, Span<const int> indices, int numElements) {
        const size_t n = size_t(numElements < 0 ? 0 : numElements);
        size_t inputCount = 0;
        for (const Span<const float>& input : passInputs) {
            inputCount += input.size();
        }
        bool same = current.size() == n && values.size() == state.size() && inputs.size() == inputCount &&
                    settings.size() == passSettings.size() &&
                    std::equal(settings.begin(), settings.end(), passSettings.begin());
        if (same) {
            const float* at = inputs.data();
            for (const Span<const float>& input : passInputs) {
                // An empty input may have no storage: nothing to compare.
                same = same && (input.empty() || std::memcmp(at, input.data(), input.size_bytes()) == 0);
                at += input.size();
            }
        }
        if (!same) {
            settings.assign(passSettings.begin(), passSettings.end());
            inputs.resize(inputCount);
            float* at = inputs.data();
            for (const Span<const float>& input : passInputs) {
                at = std::copy(input.begin(), input.end(), at);
            }
            values.assign(state.begin(), state.end());
            current.assign(n, 0);
            holders.assign(n, -1);
            batches.resize(n);
            evaluations.resize(n, 0);
            return;
        }
        const auto bits = [](const float* v, int i) {
            uint32_t b;
            std::memcpy(&b, v + i, sizeof(b));
            return b;
        };
        const float* was = values.data();
        const float* now = state.data();
        for (size_t e = 0; e < n; ++e) {
            if (current[e] == 0) {
                continue;
            }
            const int* dofs = indices.data() + e * kDofs;
            for (int d = 0; d < kDofs; ++d) {
                if (bits(was, dofs[d]) != bits(now, dofs[d])) {
                    current[e] = 0;
                    break;
                }
            }
        }
        std::copy(state.begin(), state.end(), values.begin());
    }

    // Every element is evaluated again by the next pass.
    void Invalidate() { std::fill(current.begin(), current.end(), uint8_t(0)); }
};

} // namespace tarvo
