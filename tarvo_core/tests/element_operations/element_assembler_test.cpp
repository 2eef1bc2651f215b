#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "element_operations/mass_body.h"
#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::AssembleMass;
using testing::MassBody;
using testing::MassOp;
using testing::MassOpBuffers;
using testing::TestTetrahedron;

struct Outputs {
    double energy = 0.0;
    std::vector<float> gradient;
    std::vector<float> hessian;
    bool operator==(const Outputs&) const = default;
};

template <bool G = true, bool H = true>
Outputs Assemble(MassBody& body, const MassOp& op, const std::vector<int>& list = {},
                 const std::vector<char>& flags = {}) {
    body.Clear();
    Outputs out;
    static_assert(sizeof(bool) == sizeof(char));
    AssembleMass<G, H>(body, op, Span<const int>(list.data(), list.size()),
                       Span<const bool>(reinterpret_cast<const bool*>(flags.data()), flags.size()), &out.energy);
    out.gradient = body.gradient;
    out.hessian.assign(body.hessian._v.begin(), body.hessian._v.end());
    return out;
}

// The operation, reporting nothing for batches holding an element divisible by 7.
MassOp RejectingSevens(const MassOp& inner) {
    return [inner](const NdArray<int, 8>& elements, Span<const int> dofs, Simd<double, 8>* energy,
                   NdArray<Simd<float, 8>, 12>* gradient, MassOpBuffers* hessian, bool psd) {
        inner(elements, dofs, energy, gradient, hessian, psd);
        return std::none_of(elements.begin(), elements.end(), [](int e) { return e % 7 == 0; });
    };
}

// Flags marking exactly the listed elements.
std::vector<char> FlagsOf(const MassBody& body, const std::vector<int>& list) {
    std::vector<char> flags(static_cast<size_t>(body.NumElements()), 0);
    for (const int e : list) {
        flags[e] = 1;
    }
    return flags;
}

void ExpectClose(const Outputs& a, const Outputs& b, double tolerance) {
    EXPECT_NEAR(a.energy, b.energy, tolerance * std::abs(b.energy));
    ASSERT_EQ(a.gradient.size(), b.gradient.size());
    ASSERT_EQ(a.hessian.size(), b.hessian.size());
    for (size_t i = 0; i < a.gradient.size(); ++i) {
        ASSERT_NEAR(a.gradient[i], b.gradient[i], tolerance * std::abs(b.gradient[i]) + 1e-30) << i;
    }
    for (size_t i = 0; i < a.hessian.size(); ++i) {
        ASSERT_NEAR(a.hessian[i], b.hessian[i], tolerance * std::abs(b.hessian[i]) + 1e-30) << i;
    }
}

// A scheduler giving the assembler `workers` threads, the caller included.
std::unique_ptr<TaskScheduler> WorkersOf(int workers) {
    return std::make_unique<TaskScheduler>(workers - 1);
}

TEST(ElementAssemblerTest, MassOperationMatchesADenseReference) {
    MassBody body({4, 3, 3});
    const int n = 3 * static_cast<int>(body.positions.size());
    std::vector<double> dense(static_cast<size_t>(n) * n, 0.0);
    std::vector<double> gradient(static_cast<size_t>(n), 0.0);
    double energy = 0.0;
    for (int e = 0; e < body.NumElements(); ++e) {
        const double m = 1000.0f * body.volumes[e];
        energy += m * (1 + e % 7);
        for (int a = 0; a < 4; ++a) {
            for (int d = 0; d < 3; ++d) {
                gradient[3 * body.tetrahedra[e][a] + d] += m * (a + 1) * (d + 1) * 0.25;
                for (int b = 0; b < 4; ++b) {
                    dense[size_t(3 * body.tetrahedra[e][a] + d) * n + 3 * body.tetrahedra[e][b] + d] +=
                        m * (a == b ? 0.1 : 0.05);
                }
            }
        }
    }
    for (const int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        const auto scheduler = workers > 1 ? WorkersOf(workers) : nullptr;
        const Outputs out = Assemble(body, body.MakeMassOp());
        EXPECT_NEAR(out.energy, energy, 1e-9 * energy);
        for (int i = 0; i < n; ++i) {
            ASSERT_NEAR(out.gradient[i], gradient[i], 1e-5 * std::abs(gradient[i]));
        }
        // Every stored block against the dense matrix, and nothing outside the pattern.
        double stored = 0.0;
        double total = 0.0;
        for (int r = 0; r < body.hessian.BlockRows(); ++r) {
            for (int k = 0; k < body.hessian._ptr[r + 1] - body.hessian._ptr[r]; ++k) {
                const int c = body.hessian._idx[body.hessian._ptr[r] + k];
                for (int lr = 0; lr < 3; ++lr) {
                    for (int lc = 0; lc < 3; ++lc) {
                        const double expected = dense[size_t(3 * r + lr) * n + 3 * c + lc];
                        const size_t at = size_t(9 * body.hessian._ptr[r] + lr * 3 * (body.hessian._ptr[r + 1] -
                                                                                       body.hessian._ptr[r]) +
                                                 3 * k + lc);
                        ASSERT_NEAR(out.hessian[at], expected, 1e-5 * std::abs(expected) + 1e-12);
                        stored += expected;
                    }
                }
            }
        }
        for (const double v : dense) {
            total += v;
        }
        EXPECT_NEAR(stored, total, 1e-9 * total);
    }
}

TEST(ElementAssemblerTest, ResultsAreBitIdenticalForAnyWorkerCountOneIncluded) {
    MassBody body({10, 10, 10});
    const MassOp op = body.MakeMassOp();
    // Every other element as an active subset, besides the whole body.
    std::vector<int> half;
    for (int e = 0; e < body.NumElements(); e += 2) {
        half.push_back(e);
    }
    const std::vector<char> halfFlags = FlagsOf(body, half);
    const Outputs serial = Assemble(body, op);
    const Outputs serialHalf = Assemble(body, op, half, halfFlags);
    std::optional<Outputs> first;
    std::optional<Outputs> firstHalf;
    for (const int workers : {2, 4, 8, 16}) {
        const auto scheduler = WorkersOf(workers);
        for (int repeat = 0; repeat < 20; ++repeat) {
            const Outputs out = Assemble(body, op);
            const Outputs outHalf = Assemble(body, op, half, halfFlags);
            if (!first) {
                first = out;
                firstHalf = outHalf;
            }
            ASSERT_TRUE(out == *first) << workers << " workers, repeat " << repeat;
            ASSERT_TRUE(outHalf == *firstHalf) << workers << " workers, repeat " << repeat;
        }
    }
    // The calling thread alone walks the items colour by colour, as the workers meet every row.
    EXPECT_TRUE(serial == *first);
    EXPECT_TRUE(serialHalf == *firstHalf);
}

// Records every batch the operation sees and the thread it ran on.
struct BatchLog {
    std::mutex mutex;
    std::vector<NdArray<int, 8>> batches;
    std::vector<std::thread::id> threads;

    MassOp Wrap(MassOp inner) {
        return [this, inner](const NdArray<int, 8>& elements, Span<const int> dofs, Simd<double, 8>* energy,
                             NdArray<Simd<float, 8>, 12>* gradient, MassOpBuffers* hessian, bool psd) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                batches.push_back(elements);
                threads.push_back(std::this_thread::get_id());
            }
            return inner(elements, dofs, energy, gradient, hessian, psd);
        };
    }
};

TEST(ElementAssemblerTest, SmallAssembliesRunOnTheCallingThread) {
    MassBody body({10, 10, 10});
    const auto scheduler = WorkersOf(5);
    struct Case {
        bool hessian;
        int count;
        bool serial;
    };
    for (const Case& c : {Case{true, 119, true}, Case{true, 120, false}, Case{false, 239, true},
                          Case{false, 240, false}}) {
        SCOPED_TRACE(::testing::Message() << "hessian " << c.hessian << ", " << c.count << " elements");
        std::vector<int> list;
        for (int e = body.NumElements() - 1; e >= body.NumElements() - c.count; --e) {
            list.push_back(e);
        }
        BatchLog log;
        const MassOp op = log.Wrap(body.MakeMassOp());
        const Outputs out = c.hessian ? Assemble<true, true>(body, op, list, FlagsOf(body, list))
                                      : Assemble<true, false>(body, op, list, FlagsOf(body, list));
        const bool callingThreadOnly =
            std::all_of(log.threads.begin(), log.threads.end(),
                        [](const std::thread::id id) { return id == std::this_thread::get_id(); });
        if (c.serial) {
            EXPECT_TRUE(callingThreadOnly);
        }
        // Either way each listed element is assembled once.
        double expected = 0.0;
        for (const int e : list) {
            expected += double(1000.0f * body.volumes[e]) * (1 + e % 7);
        }
        EXPECT_NEAR(out.energy, expected, 1e-9 * expected);
    }
}

TEST(ElementAssemblerTest, PartialBatchesRepeatTheirLastElement) {
    MassBody body({2, 1, 1}); // 10 elements
    const auto energyOf = [&](int e) { return double(1000.0f * body.volumes[e]) * (1 + e % 7); };
    {
        // All nine... of ten: the list form with a partial second batch of 1.
        const std::vector<int> list = {0, 1, 2, 3, 4, 5, 6, 7, 8};
        BatchLog log;
        const Outputs out = Assemble(body, log.Wrap(body.MakeMassOp()), list, FlagsOf(body, list));
        ASSERT_EQ(log.batches.size(), 2u);
        EXPECT_EQ(log.batches[1], (NdArray<int, 8>{8, 8, 8, 8, 8, 8, 8, 8}));
        double expected = 0.0;
        for (const int e : list) {
            expected += energyOf(e);
        }
        EXPECT_DOUBLE_EQ(out.energy, expected);
    }
    {
        // Thirteen elements (the body's ten, some twice): 8 then 5, lanes 5 to 7 repeat the last.
        const std::vector<int> list = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 3, 6, 9};
        BatchLog log;
        const Outputs out = Assemble(body, log.Wrap(body.MakeMassOp()), list, {});
        ASSERT_EQ(log.batches.size(), 2u);
        EXPECT_EQ(log.batches[0], (NdArray<int, 8>{9, 8, 7, 6, 5, 4, 3, 2}));
        EXPECT_EQ(log.batches[1], (NdArray<int, 8>{1, 0, 3, 6, 9, 9, 9, 9}));
        double expected = 0.0;
        for (const int e : list) {
            expected += energyOf(e);
        }
        EXPECT_DOUBLE_EQ(out.energy, expected);
        // Element 9 is listed twice: its Hessian diagonal block holds twice its mass share.
        const int node = body.tetrahedra[9][0];
        const auto row = body.structure.nodeNeighbours.Row(node);
        const int slot = static_cast<int>(std::lower_bound(row.begin(), row.end(), node) - row.begin());
        float diagonal = 0.0f;
        for (const int e : list) {
            for (int a = 0; a < 4; ++a) {
                diagonal += body.tetrahedra[e][a] == node ? 1000.0f * body.volumes[e] * 0.1f : 0.0f;
            }
        }
        EXPECT_NEAR(body.hessian.BlockValue(node, slot, 0, 0), diagonal, 1e-5f * diagonal);
    }
}

TEST(ElementAssemblerTest, RejectedBatchesAddNothing) {
    MassBody body({10, 10, 10});
    const MassOp inner = body.MakeMassOp();
    // Writes into every buffer, then rejects any batch holding an element divisible by 5.
    const MassOp op = [inner](const NdArray<int, 8>& elements, Span<const int> dofs, Simd<double, 8>* energy,
                              NdArray<Simd<float, 8>, 12>* gradient, MassOpBuffers* hessian, bool psd) {
        inner(elements, dofs, energy, gradient, hessian, psd);
        return std::none_of(elements.begin(), elements.end(), [](int e) { return e % 5 == 0; });
    };
    // The same batches without the rejected ones.
    const MassOp kept = [inner](const NdArray<int, 8>& elements, Span<const int> dofs, Simd<double, 8>* energy,
                                NdArray<Simd<float, 8>, 12>* gradient, MassOpBuffers* hessian, bool psd) {
        if (std::any_of(elements.begin(), elements.end(), [](int e) { return e % 5 == 0; })) {
            return false;
        }
        return inner(elements, dofs, energy, gradient, hessian, psd);
    };
    for (const int workers : {1, 8}) {
        const auto scheduler = workers > 1 ? WorkersOf(workers) : nullptr;
        const Outputs out = Assemble(body, op);
        EXPECT_TRUE(out == Assemble(body, kept)) << workers;
        EXPECT_LT(out.energy, Assemble(body, inner).energy);
    }
}

TEST(ElementAssemblerTest, FirstWritesWriteOutputsOverAsIfTheyCameCleared) {
    MassBody body({10, 10, 10});
    const MassOp inner = body.MakeMassOp();
    // Batches it rejects still give their targets their first writes.
    const MassOp someRejected = RejectingSevens(inner);
    const Span<const int> indices(body.globalIndices.data(), body.globalIndices.size());
    const DynamicArray<uint8_t> first = details::ComputeFirstWrites<4, 3>(body.structure, indices);
    ASSERT_EQ(first.size(), size_t(body.NumElements()) * 20);
    for (const MassOp* op : {&inner, &someRejected}) {
        for (const int workers : {1, 8}) {
            SCOPED_TRACE(workers);
            const auto scheduler = workers > 1 ? WorkersOf(workers) : nullptr;
            const Outputs added = Assemble(body, *op);
            std::fill(body.hessian._v.begin(), body.hessian._v.end(), std::numeric_limits<float>::quiet_NaN());
            std::fill(body.gradient.begin(), body.gradient.end(), 5.0f);
            double energy = 0.0;
            details::DynamicLoadBalancingAssembly<TestTetrahedron, 3, 8, true, true, false>(
                indices, body.structure, *op, {}, {}, {}, true, false, &energy, body.GradientView(),
                body.HessianView(), false, first.data());
            EXPECT_EQ(energy, added.energy);
            EXPECT_TRUE(body.gradient == added.gradient);
            EXPECT_TRUE(std::equal(body.hessian._v.begin(), body.hessian._v.end(), added.hessian.begin()));
        }
    }
}

// A pass with a slot plan sets what the caller left unset: the gradient from zero and the
// Hessian from a scaled start (a mass matrix), by first writes where the plan covers them (the
// Hessian's a block row at a time) and before its elements where not, giving the bits of a prefill followed by an added assembly, on
// one worker and on eight, also when batches report nothing and when elements repeat a node.
// Outputs the caller did not name keep their values and take the terms added.
class SlotPlanTest : public ::testing::TestWithParam<bool> {};

TEST_P(SlotPlanTest, SetsUnsetOutputsAsAPrefillThenAddingWould) {
    MassBody body({6, 5, 4}, GetParam());
    const MassOp inner = body.MakeMassOp();
    const MassOp someRejected = RejectingSevens(inner);
    const Span<const int> indices(body.globalIndices.data(), body.globalIndices.size());
    std::vector<float> start(body.hessian._v.size());
    for (size_t i = 0; i < start.size(); ++i) {
        start[i] = 0.001f * float(1 + i % 23);
    }
    const float scale = 57600.0f + 3.0f;
    const int nodeEntries = static_cast<int>(body.gradient.size());
    struct Case {
        const char* name;
        int gradientEntries; // the gradient's length: longer than the nodes' entries leaves some unreached
        bool planHessian;    // false: the plan is made for a Hessian of another size
        bool unsetGradient;
        bool unsetHessian;
        bool coversGradient;
        bool coversHessian;
        bool everyOtherFlagged; // flags without a list: the pass runs the flagged elements alone
    };
    const Case cases[] = {
        {"covered", nodeEntries, true, true, true, true, true, false},
        {"gradient longer than the nodes reach", nodeEntries + 6, true, true, true, false, true, false},
        {"no blocks planned", nodeEntries, false, true, true, true, false, false},
        {"outputs left as they are", nodeEntries, true, false, false, true, true, false},
        {"flagged elements alone", nodeEntries, true, true, true, true, true, true},
    };
    std::vector<char> flagStore(static_cast<size_t>(body.NumElements()), 0);
    for (size_t e = 0; e < flagStore.size(); e += 2) {
        flagStore[e] = 1;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Span<const bool> flags =
            c.everyOtherFlagged ? Span<const bool>(reinterpret_cast<const bool*>(flagStore.data()), flagStore.size())
                                : Span<const bool>();
        details::ElementSlotPlan<4> plan;
        ASSERT_TRUE((details::PlanElementSlots<4, 3>(
            body.structure, indices, c.planHessian ? body.hessian._v.size() : 9, c.gradientEntries, plan)));
        EXPECT_EQ(plan.coversGradient, c.coversGradient);
        EXPECT_EQ(plan.coversHessian, c.coversHessian);
        EXPECT_EQ(plan.hasBlocks, c.planHessian);
        for (const MassOp* op : {&inner, &someRejected}) {
            for (const int workers : {1, 8}) {
                SCOPED_TRACE(workers);
                const auto scheduler = workers > 1 ? WorkersOf(workers) : nullptr;
                // What the caller held before: the reference starts from it where nothing is unset.
                std::vector<float> gradient(static_cast<size_t>(c.gradientEntries), 2.5f);
                std::vector<float> hessian(body.hessian._v.size(), -1.5f);
                std::vector<float> expectedGradient = gradient;
                std::vector<float> expectedHessian = hessian;
                if (c.unsetGradient) {
                    std::fill(expectedGradient.begin(), expectedGradient.end(), 0.0f);
                }
                if (c.unsetHessian) {
                    for (size_t i = 0; i < start.size(); ++i) {
                        expectedHessian[i] = scale * start[i];
                    }
                }
                const auto gradientView = [](std::vector<float>& values) {
                    return Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>(
                        values.data(), static_cast<int32_t>(values.size()));
                };
                double expectedEnergy = 0.0;
                std::copy(expectedHessian.begin(), expectedHessian.end(), body.hessian._v.begin());
                details::DynamicLoadBalancingAssembly<TestTetrahedron, 3, 8, true, true, false>(
                    indices, body.structure, *op, {}, {}, flags, true, false, &expectedEnergy,
                    gradientView(expectedGradient), body.HessianView());
                expectedHessian.assign(body.hessian._v.begin(), body.hessian._v.end());

                details::UnsetOutputs unset;
                unset.gradient = c.unsetGradient;
                unset.hessian = c.unsetHessian;
                unset.hessianStart = c.unsetHessian ? start.data() : nullptr;
                unset.hessianScale = scale;
                // Unset outputs hold garbage: every value must come from the pass.
                if (c.unsetGradient) {
                    std::fill(gradient.begin(), gradient.end(), std::numeric_limits<float>::quiet_NaN());
                }
                if (c.unsetHessian) {
                    std::fill(hessian.begin(), hessian.end(), std::numeric_limits<float>::quiet_NaN());
                }
                std::copy(hessian.begin(), hessian.end(), body.hessian._v.begin());
                double energy = 0.0;
                details::DynamicLoadBalancingAssembly<TestTetrahedron, 3, 8, true, true, false>(
                    indices, body.structure, *op, {}, {}, flags, true, false, &energy, gradientView(gradient),
                    body.HessianView(), false, nullptr, nullptr, &plan, unset);
                EXPECT_EQ(energy, expectedEnergy);
                EXPECT_TRUE(gradient == expectedGradient);
                EXPECT_TRUE(std::equal(body.hessian._v.begin(), body.hessian._v.end(), expectedHessian.begin()));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ElementAssemblerTest, SlotPlanTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("RepeatedNodes") : std::string("DistinctNodes");
                         });

// A slot plan holds for the connectivity it was planned for, not for any body of the same counts:
// a body whose elements name their nodes in another order (same elements, nodes and pattern) is
// assembled through its own slots, whether the other body's plan is handed to the pass or kept
// by the body and asked for again.
TEST(ElementAssemblerTest, ASlotPlanIsPlannedAgainForAnotherConnectivityOfTheSameCounts) {
    MassBody planned({4, 3, 3});
    MassBody other({4, 3, 3});
    for (NdArray<int, 4>& tet : other.tetrahedra) {
        std::swap(tet[1], tet[2]);
    }
    other.structure = NodalBasedStructure(Span<const NdArray<int, 4>>(other.tetrahedra.data(), other.tetrahedra.size()));
    other.globalIndices.clear();
    for (const NdArray<int, 4>& tet : other.tetrahedra) {
        for (int a = 0; a < 4; ++a) {
            for (int d = 0; d < 3; ++d) {
                other.globalIndices.push_back(3 * tet[a] + d);
            }
        }
    }
    ASSERT_EQ(other.structure.GetNumElements(), planned.structure.GetNumElements());
    ASSERT_EQ(other.hessian._v.size(), planned.hessian._v.size());
    ASSERT_EQ(other.gradient.size(), planned.gradient.size());
    const Span<const int> plannedIndices(planned.globalIndices.data(), planned.globalIndices.size());
    const Span<const int> otherIndices(other.globalIndices.data(), other.globalIndices.size());
    const int entries = static_cast<int>(planned.gradient.size());

    // The other body's own assembly, without a plan.
    const MassOp op = other.MakeMassOp();
    double expectedEnergy = 0.0;
    other.Clear();
    testing::AssembleMass<true, true>(other, op, {}, {}, &expectedEnergy);
    const std::vector<float> expectedGradient = other.gradient;
    const std::vector<float> expectedHessian(other.hessian._v.begin(), other.hessian._v.end());

    details::ElementSlotPlan<4> plan;
    ASSERT_TRUE((details::PlanElementSlots<4, 3>(planned.structure, plannedIndices, planned.hessian._v.size(),
                                                 entries, plan)));
    const auto assembleWith = [&](const details::ElementSlotPlan<4>* slots) {
        other.Clear();
        double energy = 0.0;
        details::DynamicLoadBalancingAssembly<TestTetrahedron, 3, 8, true, true, false>(
            otherIndices, other.structure, op, {}, {}, {}, true, false, &energy, other.GradientView(),
            other.HessianView(), false, nullptr, nullptr, slots);
        EXPECT_EQ(energy, expectedEnergy);
        EXPECT_TRUE(other.gradient == expectedGradient);
        EXPECT_TRUE(std::equal(other.hessian._v.begin(), other.hessian._v.end(), expectedHessian.begin()));
    };
    {
        SCOPED_TRACE("the other body's plan handed to the pass");
        assembleWith(&plan);
    }

    // Kept by a body and asked for again: planned anew for the connectivity and map at hand.
    const auto mapOf = [](const MassBody& body) {
        auto map = std::make_unique<Local2GlobalMap>();
        GraphBuilder builder(body.NumElements(), 4 * body.NumElements());
        for (const NdArray<int, 4>& tet : body.tetrahedra) {
            builder.PushBack(tet.begin(), tet.end());
        }
        map->Initialize(std::move(builder).Finish(), 3);
        return map;
    };
    const auto plannedMap = mapOf(planned);
    const auto otherMap = mapOf(other);
    const size_t values = planned.hessian._v.size();
    ASSERT_EQ((details::PlannedSlots<4, 3>(plan, *plannedMap, planned.structure, values, entries)), &plan);
    details::ElementSlotPlan<4> plannedSlots;
    ASSERT_TRUE((details::PlanElementSlots<4, 3>(planned.structure, plannedIndices, values, entries, plannedSlots)));
    ASSERT_TRUE(plan.SameSlots(plannedSlots));
    ASSERT_EQ((details::PlannedSlots<4, 3>(plan, *otherMap, other.structure, values, entries)), &plan);
    details::ElementSlotPlan<4> fresh;
    ASSERT_TRUE((details::PlanElementSlots<4, 3>(other.structure, otherIndices, values, entries, fresh)));
    EXPECT_TRUE(plan.SameSlots(fresh));
    EXPECT_FALSE(plan.SameSlots(plannedSlots));
    {
        SCOPED_TRACE("the plan the other body asked for");
        assembleWith(&plan);
    }
}

// A plan addresses a block by its place in its row in one byte: a pattern with a longer row plans
// no blocks, and a pass given that plan still writes every term where a pass without one does.
TEST(ElementAssemblerTest, ASlotPlanPlansNoBlocksForRowsLongerThanItsSlotsReach) {
    MassBody body({7, 7, 7});
    const int numNodes = body.structure.GetNumNodes();
    ASSERT_GT(numNodes, 256);
    // Node 0 neighbours every node: its row is longer than a byte counts.
    GraphBuilder pattern(numNodes, 0);
    for (int n = 0; n < numNodes; ++n) {
        std::vector<int> row;
        if (n == 0) {
            for (int m = 0; m < numNodes; ++m) {
                row.push_back(m);
            }
        } else {
            const Span<const int> own = body.structure.nodeNeighbours.Row(n);
            row.assign(own.begin(), own.end());
        }
        pattern.PushBack(row.data(), row.data() + row.size());
    }
    body.structure = NodalBasedStructure(body.structure.elementNodes, std::move(pattern).Finish());
    const OwningGraph& neighbours = body.structure.nodeNeighbours;
    DynamicArray<float> values;
    values.Resize(9 * neighbours.targets.size(), 0.0f);
    body.hessian = OwningBlockSparseMatrix<3>(numNodes, DynamicArray<int>(neighbours.offsets),
                                              DynamicArray<int>(neighbours.targets), std::move(values));
    const MassOp op = body.MakeMassOp();
    const Outputs expected = Assemble(body, op);

    const Span<const int> indices(body.globalIndices.data(), body.globalIndices.size());
    details::ElementSlotPlan<4> plan;
    ASSERT_TRUE((details::PlanElementSlots<4, 3>(body.structure, indices, body.hessian._v.size(),
                                                 static_cast<int>(body.gradient.size()), plan)));
    EXPECT_FALSE(plan.hasBlocks);
    EXPECT_TRUE(plan.coversGradient);
    details::UnsetOutputs unset;
    unset.gradient = true;
    unset.hessian = true;
    std::fill(body.gradient.begin(), body.gradient.end(), std::numeric_limits<float>::quiet_NaN());
    std::fill(body.hessian._v.begin(), body.hessian._v.end(), std::numeric_limits<float>::quiet_NaN());
    double energy = 0.0;
    details::DynamicLoadBalancingAssembly<TestTetrahedron, 3, 8, true, true, false>(
        indices, body.structure, op, {}, {}, {}, true, false, &energy, body.GradientView(), body.HessianView(), false,
        nullptr, nullptr, &plan, unset);
    EXPECT_EQ(energy, expected.energy);
    EXPECT_TRUE(body.gradient == expected.gradient);
    EXPECT_TRUE(std::equal(body.hessian._v.begin(), body.hessian._v.end(), expected.hessian.begin()));
}

// Stored terms hold for the values they were evaluated at and for the batch that holds them: a
// residual pass over a subset after one over every element (which evaluated the subset's elements
// in other batches, at other values) takes nothing stale, and gives what an assembly without
// stored terms gives, on one worker and on eight. A pass with the Hessian evaluates every element
// and leaves the stored terms alone.
TEST(ElementAssemblerTest, StoredTermsFollowTheValuesAndTheBatchThatHoldsThem) {
    using ValueOp = details::ElOpFn<TestTetrahedron, 3, 8>::Type;
    MassBody body({4, 4, 4});
    // Energy (e + 1) |x|^2 over the element's values, its gradient and diagonal Hessian.
    const ValueOp op = [](const NdArray<int, 8>& elements, Span<const int>, const NdArray<Simd<float, 8>, 12>& x,
                          Simd<double, 8>* energy, NdArray<Simd<float, 8>, 12>* gradient, MassOpBuffers* hessian,
                          bool) {
        for (int l = 0; l < 8; ++l) {
            const float w = float(elements[l] + 1);
            for (int d = 0; d < 12; ++d) {
                if (energy != nullptr) {
                    (*energy)[l] += double(w * x[d][l] * x[d][l]);
                }
                if (gradient != nullptr) {
                    (*gradient)[d][l] += 2.0f * w * x[d][l];
                }
                if (hessian != nullptr) {
                    (*hessian)[13 * d][l] += 2.0f * w + x[d][l];
                }
            }
        }
        return true;
    };
    const Span<const int> indices(body.globalIndices.data(), body.globalIndices.size());
    std::vector<float> values(body.gradient.size());
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = 0.01f * float(i % 17);
    }
    std::vector<int> subset;
    for (int e = 0; e < body.NumElements(); e += 3) {
        subset.push_back(e);
    }
    const std::vector<char> flags = FlagsOf(body, subset);
    const Span<const int> list(subset.data(), subset.size());
    const Span<const bool> marks(reinterpret_cast<const bool*>(flags.data()), flags.size());
    const auto pass = [&]<bool H>(Span<const int> elements, Span<const bool> elementFlags,
                                  ElementPassResults<12>* results) {
        if (results != nullptr) {
            results->Prepare({}, {}, Span<const float>(values.data(), values.size()), indices, body.NumElements());
        }
        body.Clear();
        Outputs out;
        details::DynamicLoadBalancingAssembly<TestTetrahedron, 3, 8, true, H, true>(
            indices, body.structure, op,
            Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>(
                values.data(), int32_t(values.size())),
            elements, elementFlags, true, false, &out.energy, body.GradientView(), body.HessianView(), false, nullptr,
            results);
        out.gradient = body.gradient;
        out.hessian.assign(body.hessian._v.begin(), body.hessian._v.end());
        return out;
    };
    const auto run = [&](Span<const int> elements, Span<const bool> elementFlags, ElementPassResults<12>* results) {
        return pass.template operator()<false>(elements, elementFlags, results);
    };
    const auto runWithHessian = [&](ElementPassResults<12>* results) {
        return pass.template operator()<true>({}, {}, results);
    };
    for (const int workers : {1, 8}) {
        SCOPED_TRACE(workers);
        const auto scheduler = workers > 1 ? WorkersOf(workers) : nullptr;
        // A batch of the subset that starts with an element no batch of the whole body starts
        // with: the whole body's pass leaves it as it is.
        ElementPassResults<12> whole;
        run({}, {}, &whole);
        ElementPassResults<12> results;
        run(list, marks, &results);
        int kept = -1;
        for (const int e : subset) {
            if (results.batches[size_t(e)] != nullptr && whole.batches[size_t(e)] == nullptr) {
                kept = e;
                break;
            }
        }
        ASSERT_GE(kept, 0);
        // A node of its first element moves; every element is assembled there.
        const int moved = indices[size_t(12 * kept)];
        values[size_t(moved)] += 0.5f;
        EXPECT_EQ(run({}, {}, &results), run({}, {}, nullptr));
        // Again at the same values: the energy and gradient are taken as stored.
        const std::vector<uint32_t> evaluated = results.evaluations;
        EXPECT_EQ(run({}, {}, &results), run({}, {}, nullptr));
        EXPECT_EQ(results.evaluations, evaluated);
        // With the Hessian every term is evaluated, and the stored ones stay as they were: the
        // residual pass after it still takes them.
        EXPECT_EQ(runWithHessian(&results), runWithHessian(nullptr));
        EXPECT_EQ(results.evaluations, evaluated);
        EXPECT_EQ(run({}, {}, &results), run({}, {}, nullptr));
        EXPECT_EQ(results.evaluations, evaluated);
        // Back to the subset at the same values.
        EXPECT_EQ(run(list, marks, &results), run(list, marks, nullptr));
        values[size_t(moved)] -= 0.5f;
    }
}

TEST(ElementAssemblerTest, EachRequestTouchesOnlyItsOutputs) {
    MassBody body({3, 3, 3});
    std::vector<int> nullSeen;
    const MassOp inner = body.MakeMassOp();
    struct Seen {
        bool energy = false;
        bool gradient = false;
        bool hessian = false;
    } seen;
    const MassOp op = [&](const NdArray<int, 8>& elements, Span<const int> dofs, Simd<double, 8>* energy,
                          NdArray<Simd<float, 8>, 12>* gradient, MassOpBuffers* hessian, bool psd) {
        seen.energy |= energy != nullptr;
        seen.gradient |= gradient != nullptr;
        seen.hessian |= hessian != nullptr;
        return inner(elements, dofs, energy, gradient, hessian, psd);
    };
    Local2GlobalMap map;
    {
        GraphBuilder builder(body.NumElements(), 4 * body.NumElements());
        for (const NdArray<int, 4>& tet : body.tetrahedra) {
            builder.PushBack(tet.begin(), tet.end());
        }
        map.Initialize(std::move(builder).Finish(), 3);
    }
    for (int request = 0; request < 8; ++request) {
        const bool wantEnergy = request & 1;
        const bool wantGradient = request & 2;
        const bool wantHessian = request & 4;
        SCOPED_TRACE(request);
        std::fill(body.hessian._v.begin(), body.hessian._v.end(), 7.0f);
        std::fill(body.gradient.begin(), body.gradient.end(), 7.0f);
        double energy = 7.0;
        AssemblyOutputs outputs;
        // Without the energy the pointer may be null.
        outputs.energy = wantEnergy ? &energy : nullptr;
        outputs.gradient = body.GradientView();
        outputs.hessian = body.HessianView();
        outputs.assemObj = wantEnergy;
        outputs.assemRes = wantGradient;
        outputs.assemDRes = wantHessian;
        seen = {};
        details::RunElementAssembly<TestTetrahedron, false>(map, body.structure, op, {}, outputs, {});
        EXPECT_EQ(seen.energy, wantEnergy);
        EXPECT_EQ(seen.gradient, wantGradient);
        EXPECT_EQ(seen.hessian, wantHessian);
        EXPECT_EQ(energy != 7.0, wantEnergy);
        EXPECT_EQ(std::any_of(body.gradient.begin(), body.gradient.end(), [](float v) { return v != 7.0f; }),
                  wantGradient);
        EXPECT_EQ(std::any_of(body.hessian._v.begin(), body.hessian._v.end(), [](float v) { return v != 7.0f; }),
                  wantHessian);
    }
}

TEST(ElementAssemblerTest, AnotherHessianKindIsRefusedBeforeAnyWork) {
    MassBody body({3, 3, 3});
    BatchLog log;
    const MassOp op = log.Wrap(body.MakeMassOp());
    Local2GlobalMap map;
    map.Initialize(body.structure.elementNodes, 3);
    OwningBlockSparseMatrix<4> other;
    double energy = 0.0;
    AssemblyOutputs outputs;
    outputs.energy = &energy;
    outputs.gradient = body.GradientView();
    outputs.hessian = MakeView(other);
    outputs.assemObj = outputs.assemRes = outputs.assemDRes = true;
    EXPECT_THROW((details::RunElementAssembly<TestTetrahedron, false>(map, body.structure, op, {}, outputs, {})),
                 std::bad_variant_access);
    EXPECT_EQ(log.batches.size(), 0u);
    EXPECT_EQ(energy, 0.0);
    // Without the Hessian requested the storage is not looked at.
    outputs.assemDRes = false;
    details::RunElementAssembly<TestTetrahedron, false>(map, body.structure, op, {}, outputs, {});
    EXPECT_GT(log.batches.size(), 0u);
    EXPECT_GT(energy, 0.0);
}

TEST(ElementAssemblerTest, ItemsWithoutActiveElementsStillReleaseTheirDependents) {
    MassBody body({10, 10, 10});
    const NodalBasedStructure& s = body.structure;
    // Only elements of items of colour 1 and above: every colour-0 item is fully masked, and
    // nothing else can run unless its completion releases the rest.
    std::vector<int> list;
    for (int item = 0; item < s.GetNumSubTasks(); ++item) {
        if (s.subTaskColours[item] > 0) {
            list.insert(list.end(), s.subTasks.Row(item).begin(), s.subTasks.Row(item).end());
        }
    }
    std::sort(list.begin(), list.end());
    const std::vector<char> flags = FlagsOf(body, list);
    const Outputs serial = Assemble(body, body.MakeMassOp(), list, flags);
    const auto scheduler = WorkersOf(8);
    BatchLog log;
    const Outputs parallel = Assemble(body, log.Wrap(body.MakeMassOp()), list, flags);
    ExpectClose(parallel, serial, 1e-6);
    for (const NdArray<int, 8>& batch : log.batches) {
        for (const int e : batch) {
            ASSERT_TRUE(flags[e]) << "masked element " << e << " assembled";
        }
    }
}

class ElementAssemblerAssertTest : public testing::LogCaptureTest {};

TEST_F(ElementAssemblerAssertTest, RequestedEnergyWithoutPointerIsReportedOnBothPaths) {
    MassBody body({10, 10, 10});
    for (const int workers : {1, 8}) {
        SCOPED_TRACE(workers);
        const auto scheduler = workers > 1 ? WorkersOf(workers) : nullptr;
        int callsAtReport = -1;
        BatchLog log;
        const MassOp op = log.Wrap(body.MakeMassOp());
        std::vector<testing::RecordedAssertion> reports;
        assert_impl::SetOnAssertFn([&](const char* expression, const char* message, const char* file, int) {
            reports.push_back({expression, message, file});
            callsAtReport = static_cast<int>(log.batches.size());
            return false;
        });
        body.Clear();
        details::DynamicLoadBalancingAssembly<TestTetrahedron, 3, 8, true, true, false>(
            Span<const int>(body.globalIndices.data(), body.globalIndices.size()), body.structure, op, {}, {}, {},
            true, false, nullptr, body.GradientView(), body.HessianView());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].expression, "outObj");
        EXPECT_EQ(reports[0].message, "Invalid objective pointer.");
        EXPECT_EQ(callsAtReport, 0);
        // The rest is assembled without the energy.
        EXPECT_GT(log.batches.size(), 0u);
        EXPECT_TRUE(std::any_of(body.gradient.begin(), body.gradient.end(), [](float v) { return v != 0.0f; }));
    }
}

} // namespace
} // namespace tarvo
