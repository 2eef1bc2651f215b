#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <variant>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "tarvo_core/element_operations/element_pass_results.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/linear_algebra/utils/assembly.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/local2global_map.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"

// The element assembler of the finite-element bodies: a batched element operation, eight
// elements per call, run over a body's elements (or an active subset) and added into the body's
// energy, gradient and block-sparse Hessian, on the calling thread or on several workers that claim
// the work items of the body's NodalBasedStructure.
//
// Results: the energy, gradient and Hessian are the same bit for bit whatever the number of
// workers (one included) and however the items were claimed, because items sharing a node always
// run in colour order (one worker walks them colour by colour) and the energy is summed per item
// in item order. Only a structure without items, or an active list without flags, runs the
// elements in list order.
namespace tarvo {
namespace details {

template <typename E> inline constexpr int kElementNodes = E::kNumNodes;

// Room for lane buffers that are written before they are read: lanes clear themselves on
// construction, which the assembler does per batch anyway.
template <typename T> union UnsetLanes {
    UnsetLanes() {}
    T value;
};

// The element operations, with the gathered nodal values of the batch (ElOpFn) and without
// (NoDispElOpFn). Arguments: the element of each lane; the whole global index list; for ElOpFn
// the gathered values (entry D a + i = component i of node a); then the energy, gradient
// (entry D a + i) and Hessian (row-major (K D) x (K D)) buffers, each null when not wanted; and a
// flag handed through unchanged (the PSD projection). The buffers come zeroed (the Hessian not, for
// an assembly told the operation writes it whole); the operation adds into them and returns whether
// the batch contributes anything.
template <typename E, int D, int L> struct ElOpFn {
    static constexpr int kDofs = kElementNodes<E> * D;
    using Type = std::function<bool(const NdArray<int, L>&, Span<const int>, const NdArray<Simd<float, L>, kDofs>&,
                                    Simd<double, L>*, NdArray<Simd<float, L>, kDofs>*,
                                    NdArray<Simd<float, L>, kDofs * kDofs>*, bool)>;
};
template <typename E, int D, int L> struct NoDispElOpFn {
    static constexpr int kDofs = kElementNodes<E> * D;
    using Type =
        std::function<bool(const NdArray<int, L>&, Span<const int>, Simd<double, L>*, NdArray<Simd<float, L>, kDofs>*,
                           NdArray<Simd<float, L>, kDofs * kDofs>*, bool)>;
};

// Elements per worker below which another worker does not pay off: the Hessian scatter costs
// the most.
inline constexpr int kElementsPerTaskWithHessian = 60;
inline constexpr int kElementsPerTaskWithoutHessian = 120;
// Bytes of per-item energies kept on the caller's stack (1280 items); more come from the heap.
inline constexpr size_t kInlineItemEnergyBytes = 10240;

// Workers for n elements: min(ceil(items / colours), max(1, n / m), threads), threads counting the
// caller and m the elements per worker above.
inline int ComputeNumAssemblyTasks(const NodalBasedStructure& structure, int numElements, bool withHessian,
                                   int threads) {
    const int items = structure.GetNumSubTasks();
    const int colours = std::max(structure.GetNumColours(), 1);
    const int perTask = withHessian ? kElementsPerTaskWithHessian : kElementsPerTaskWithoutHessian;
    return std::min({(items + colours - 1) / colours, std::max(1, numElements / perTask), threads});
}

// The order an element pass visits a structure's elements in, position by position: the work
// items' element lists one after another (structure.subTasks), or the elements in order for a
// structure without items. Per-element data kept in this order is read front to back by each item.
inline int CountPassPositions(const NodalBasedStructure& structure) {
    return structure.GetNumSubTasks() > 0 ? static_cast<int>(structure.subTasks.targets.size())
                                          : structure.GetNumElements();
}

// Calls visit(position, element) in the assembler's order (work items colour by colour and an
// item's elements in order, which every worker count keeps for targets that items share; element
// order for a structure without items).
template <typename Visit> void ForEachInPassOrder(const NodalBasedStructure& structure, const Visit& visit) {
    if (structure.GetNumSubTasks() == 0) {
        for (int e = 0; e < structure.GetNumElements(); ++e) {
            visit(e, e);
        }
        return;
    }
    for (int colour = 0; colour < structure.GetNumColours(); ++colour) {
        for (const int item : structure.colourSubTasks.Row(colour)) {
            const int first = structure.subTasks.offsets[item];
            const Span<const int> elements = structure.subTasks.Row(item);
            for (size_t i = 0; i < elements.size(); ++i) {
                visit(first + static_cast<int>(i), elements[i]);
            }
        }
    }
}

// Which scatter targets each element writes first in the assembler's order (ForEachInPassOrder):
// per element K K bytes for its Hessian
// blocks (a, b), then K for its nodes' gradient entries. An assembly over every element that is
// given these writes its outputs over instead of adding into them, so they need no clearing.
template <int K, int D>
DynamicArray<uint8_t> ComputeFirstWrites(const NodalBasedStructure& structure, Span<const int> globalIndices) {
    const int numElements = structure.GetNumElements();
    constexpr int kPerElement = K * K + K;
    DynamicArray<uint8_t> first;
    first.Resize(static_cast<size_t>(numElements) * kPerElement, uint8_t(0));
    const int* const nodeOffsets = structure.nodeNeighbours.offsets.data();
    DynamicArray<uint8_t> blockSeen;
    blockSeen.Resize(structure.nodeNeighbours.targets.size(), uint8_t(0));
    int maxIndex = 0;
    for (const int index : globalIndices) {
        maxIndex = std::max(maxIndex, index);
    }
    DynamicArray<uint8_t> entrySeen;
    entrySeen.Resize(static_cast<size_t>(maxIndex) + 1, uint8_t(0));
    const auto visit = [&](int e) {
        const int* nodes = structure.elementNodes.targets.data() + structure.elementNodes.offsets[e];
        uint8_t* out = first.data() + static_cast<size_t>(e) * kPerElement;
        for (int a = 0; a < K; ++a) {
            const int g = globalIndices[static_cast<size_t>(e) * K * D + D * a];
            out[K * K + a] = entrySeen[static_cast<size_t>(g)] == 0 ? 1 : 0;
            entrySeen[static_cast<size_t>(g)] = 1;
            const int32_t* slots =
                structure.elementBlockSlots.data() + static_cast<int64_t>(e) * structure.blockSlotsPerElement + a * K;
            for (int b = 0; b < K; ++b) {
                const size_t block = static_cast<size_t>(nodeOffsets[nodes[a]] + slots[b]);
                out[a * K + b] = blockSeen[block] == 0 ? 1 : 0;
                blockSeen[block] = 1;
            }
        }
    };
    ForEachInPassOrder(structure, [&](int, int e) { visit(e); });
    return first;
}

// Where each element's terms land in a body's gradient and block-sparse Hessian, planned once for
// the Hessian's pattern so that a pass writes every block straight to its slot. Kept per position
// of the pass's order (CountPassPositions), in two arrays, so that a pass reads only what it
// writes with: K gradient offsets (node a's first entry), all a residual pass needs; and the
// blocks, for a pass with the Hessian. An offset stored as ~offset (negative) is that entry's
// first write in the assembler's order, which writes over instead of adding into; a row marked
// first is set to its start (the caller's hessianStart, or zero) before that element adds into
// it. First writes are marked only where the elements reach every target (coversHessian,
// coversGradient): a target no element reaches would keep a stale value, so then the caller
// clears as before and every write adds.
template <int K> struct ElementSlotPlan {
    static_assert(K >= 1 && K <= 8, "one bit a node of an element");
    // An element's blocks: node a's block row starts at value rowValues[a] and holds rowBlocks[a]
    // blocks, block (a, b) is its slots[a K + b]-th, and bit a of firstRows marks the row's first
    // write.
    struct Blocks {
        int32_t rowValues[K];
        uint8_t slots[K * K];
        uint8_t rowBlocks[K];
        uint8_t firstRows;
        bool operator==(const Blocks&) const = default;
    };
    // Blocks in a row of the Hessian's pattern that the byte-sized slots address; a longer row
    // plans no blocks.
    static constexpr int kMaxRowBlocks = 255;

    DynamicArray<int32_t> gradientOffsets;
    DynamicArray<Blocks> blocks;
    int numElements = -1;
    size_t numHessianValues = 0;
    int numGradientEntries = 0;
    // Block offsets planned (the Hessian has the structure's pattern).
    bool hasBlocks = false;
    bool coversHessian = false;
    bool coversGradient = false;
    // The connectivity planned for (NodalBasedStructure::connectivityId) and, where the plan was
    // made from a map, its indices (Local2GlobalMap::GetIndicesId; 0 otherwise).
    uint64_t structureId = 0;
    uint64_t indicesId = 0;

    // Planned for this structure's connectivity and outputs of these sizes.
    bool Matches(const NodalBasedStructure& structure, size_t hessianValues, int gradientEntries) const {
        return numElements >= 0 && structureId == structure.connectivityId &&
               numElements == structure.GetNumElements() && numHessianValues == hessianValues &&
               numGradientEntries == gradientEntries;
    }
    // The same slots and first writes.
    bool SameSlots(const ElementSlotPlan& other) const {
        return std::equal(gradientOffsets.begin(), gradientOffsets.end(), other.gradientOffsets.begin(),
                          other.gradientOffsets.end()) &&
               std::equal(blocks.begin(), blocks.end(), other.blocks.begin(), other.blocks.end());
    }
};

// Outputs a caller leaves unset for the pass to set: the gradient (to zero) and the Hessian (to
// hessianScale times hessianStart, a body's mass matrix on the Hessian's pattern, or to zero
// without it). With a slot plan that covers them they are set at their first writes: the gradient
// by its entries' first terms, the Hessian a block row at a time, set to its start just before the
// first element that adds into it (the sums of a separate prefill, while the row is in cache);
// without one the pass sets them before its elements.
struct UnsetOutputs {
    bool gradient = false;
    bool hessian = false;
    const float* hessianStart = nullptr;
    float hessianScale = 0.0f;
};

#if defined(__AVX2__)
// Eight lanes' row-major n x n terms (entry i in lanes[i]) to each lane's own row-major copy:
// out + l * stride holds lane l's n n entries, with room for one entry read past the last.
template <int n> inline void TransposeLanes(const Simd<float, 8>* lanes, float* out, int stride) {
    static_assert(n * n >= 8, "whole groups of eight entries");
    for (int first = 0;; first += 8) {
        const int i = std::min(first, n * n - 8);
        const __m256 v0 = _mm256_loadu_ps(lanes[i].data());
        const __m256 v1 = _mm256_loadu_ps(lanes[i + 1].data());
        const __m256 v2 = _mm256_loadu_ps(lanes[i + 2].data());
        const __m256 v3 = _mm256_loadu_ps(lanes[i + 3].data());
        const __m256 v4 = _mm256_loadu_ps(lanes[i + 4].data());
        const __m256 v5 = _mm256_loadu_ps(lanes[i + 5].data());
        const __m256 v6 = _mm256_loadu_ps(lanes[i + 6].data());
        const __m256 v7 = _mm256_loadu_ps(lanes[i + 7].data());
        const __m256 t0 = _mm256_unpacklo_ps(v0, v1);
        const __m256 t1 = _mm256_unpackhi_ps(v0, v1);
        const __m256 t2 = _mm256_unpacklo_ps(v2, v3);
        const __m256 t3 = _mm256_unpackhi_ps(v2, v3);
        const __m256 t4 = _mm256_unpacklo_ps(v4, v5);
        const __m256 t5 = _mm256_unpackhi_ps(v4, v5);
        const __m256 t6 = _mm256_unpacklo_ps(v6, v7);
        const __m256 t7 = _mm256_unpackhi_ps(v6, v7);
        const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        _mm256_storeu_ps(out + i, _mm256_permute2f128_ps(s0, s4, 0x20));
        _mm256_storeu_ps(out + stride + i, _mm256_permute2f128_ps(s1, s5, 0x20));
        _mm256_storeu_ps(out + 2 * stride + i, _mm256_permute2f128_ps(s2, s6, 0x20));
        _mm256_storeu_ps(out + 3 * stride + i, _mm256_permute2f128_ps(s3, s7, 0x20));
        _mm256_storeu_ps(out + 4 * stride + i, _mm256_permute2f128_ps(s0, s4, 0x31));
        _mm256_storeu_ps(out + 5 * stride + i, _mm256_permute2f128_ps(s1, s5, 0x31));
        _mm256_storeu_ps(out + 6 * stride + i, _mm256_permute2f128_ps(s2, s6, 0x31));
        _mm256_storeu_ps(out + 7 * stride + i, _mm256_permute2f128_ps(s3, s7, 0x31));
        if (first + 8 >= n * n) {
            return;
        }
    }
}
#endif

// The slot plan of a structure and its indices for a Hessian of the structure's nodeNeighbours
// pattern with `hessianValues` values (of another count, or with a row of more than
// kMaxRowBlocks blocks: no blocks planned) and a gradient of `gradientEntries` entries. False
// (plan left empty) when an offset would not fit.
template <int K, int D>
bool PlanElementSlots(const NodalBasedStructure& structure, Span<const int> globalIndices, size_t hessianValues,
                      int gradientEntries, ElementSlotPlan<K>& plan) {
    using Blocks = typename ElementSlotPlan<K>::Blocks;
    const int numElements = structure.GetNumElements();
    plan.gradientOffsets.Clear();
    plan.blocks.Clear();
    plan.numElements = -1;
    plan.hasBlocks = false;
    plan.coversHessian = false;
    plan.coversGradient = false;
    if (hessianValues > size_t(INT32_MAX) || numElements <= 0) {
        return false;
    }
    const int* const nodeOffsets = structure.nodeNeighbours.offsets.data();
    const size_t numBlocks = structure.nodeNeighbours.targets.size();
    const int numNodes = structure.nodeNeighbours.NumRows();
    bool planHessian = hessianValues != 0 && hessianValues == numBlocks * size_t(D * D);
    for (int n = 0; n < numNodes && planHessian; ++n) {
        planHessian = nodeOffsets[n + 1] - nodeOffsets[n] <= ElementSlotPlan<K>::kMaxRowBlocks;
    }
    const size_t positions = static_cast<size_t>(CountPassPositions(structure));
    plan.gradientOffsets.Resize(positions * K, int32_t(0));
    if (planHessian) {
        plan.blocks.Resize(positions, Blocks{});
    }
    DynamicArray<uint8_t> blockReached;
    blockReached.Resize(numBlocks, uint8_t(0));
    DynamicArray<uint8_t> rowReached;
    rowReached.Resize(static_cast<size_t>(std::max(numNodes, 0)), uint8_t(0));
    DynamicArray<uint8_t> entryReached;
    entryReached.Resize(static_cast<size_t>(std::max(gradientEntries, 0)), uint8_t(0));
    // First writes of gradient entries, keyed by a node's first entry as the pass writes them.
    int maxIndex = 0;
    for (const int index : globalIndices) {
        maxIndex = std::max(maxIndex, index);
    }
    DynamicArray<uint8_t> firstEntrySeen;
    firstEntrySeen.Resize(static_cast<size_t>(maxIndex) + 1, uint8_t(0));
    DynamicArray<uint8_t> firstEntry;
    firstEntry.Resize(positions * K, uint8_t(0));
    bool gradientInRange = true;
    ForEachInPassOrder(structure, [&](int position, int e) {
        const int* nodes = structure.elementNodes.targets.data() + structure.elementNodes.offsets[e];
        const int32_t* slots =
            structure.elementBlockSlots.data() + static_cast<int64_t>(e) * structure.blockSlotsPerElement;
        const size_t at = static_cast<size_t>(position);
        Blocks* const out = planHessian ? &plan.blocks[at] : nullptr;
        for (int a = 0; a < K; ++a) {
            const int na = nodes[a];
            const int rowStart = nodeOffsets[na];
            if (out != nullptr) {
                out->rowValues[a] = rowStart * D * D;
                out->rowBlocks[a] = static_cast<uint8_t>(nodeOffsets[na + 1] - rowStart);
                if (rowReached[static_cast<size_t>(na)] == 0) {
                    out->firstRows = static_cast<uint8_t>(out->firstRows | (1u << a));
                    rowReached[static_cast<size_t>(na)] = 1;
                }
            }
            for (int b = 0; b < K; ++b) {
                if (out != nullptr) {
                    out->slots[a * K + b] = static_cast<uint8_t>(slots[a * K + b]);
                }
                blockReached[static_cast<size_t>(rowStart + slots[a * K + b])] = 1;
            }
            const int g = globalIndices[static_cast<size_t>(e) * K * D + D * a];
            plan.gradientOffsets[at * K + a] = g;
            if (g >= 0) {
                firstEntry[at * K + a] = firstEntrySeen[static_cast<size_t>(g)] == 0 ? 1 : 0;
                firstEntrySeen[static_cast<size_t>(g)] = 1;
            }
            if (g < 0 || g + D > gradientEntries) {
                gradientInRange = false;
            } else {
                std::fill(entryReached.data() + g, entryReached.data() + g + D, uint8_t(1));
            }
        }
    });
    plan.coversHessian =
        planHessian && std::all_of(blockReached.begin(), blockReached.end(), [](uint8_t r) { return r != 0; });
    plan.coversGradient = gradientInRange && gradientEntries > 0 &&
                          std::all_of(entryReached.begin(), entryReached.end(), [](uint8_t r) { return r != 0; });
    for (size_t i = 0; i < plan.gradientOffsets.size() && plan.coversGradient; ++i) {
        plan.gradientOffsets[i] = firstEntry[i] != 0 ? ~plan.gradientOffsets[i] : plan.gradientOffsets[i];
    }
    if (planHessian && !plan.coversHessian) {
        for (Blocks& blocks : plan.blocks) {
            blocks.firstRows = 0;
        }
    }
    plan.numElements = numElements;
    plan.structureId = structure.connectivityId;
    plan.indicesId = 0;
    plan.numHessianValues = hessianValues;
    plan.hasBlocks = planHessian;
    plan.numGradientEntries = gradientEntries;
    return true;
}

// A body's slot plan for its map's indices (padded where it has them), its structure's connectivity
// and a gradient and Hessian of these sizes, planned again when any of them changed; null when it
// cannot be planned.
template <int K, int D>
const ElementSlotPlan<K>* PlannedSlots(ElementSlotPlan<K>& plan, const Local2GlobalMap& map,
                                       const NodalBasedStructure& structure, size_t hessianValues,
                                       int gradientEntries) {
    if (!plan.Matches(structure, hessianValues, gradientEntries) || plan.indicesId != map.GetIndicesId()) {
        const Span<const int> indices = map.HasPaddedIndices() ? map.GetPaddedGlobalIndices() : map.GetGlobalIndices();
        if (PlanElementSlots<K, D>(structure, indices, hessianValues, gradientEntries, plan)) {
            plan.indicesId = map.GetIndicesId();
        }
    }
    return plan.Matches(structure, hessianValues, gradientEntries) && plan.indicesId == map.GetIndicesId() ? &plan
                                                                                                          : nullptr;
}

// One element pass, in three phases a batch of L elements goes through: the plan (set up once per
// pass: which slot plan and first writes hold, and what the pass sets before any element), the
// evaluation (the element operation, or the terms stored for the batch's values) and the write
// (the batch's terms into the gradient and Hessian). Run drives them over the elements, on the
// calling thread or on workers that claim the structure's work items.
template <typename E, int D, int L, bool withGradient, bool withHessian, bool withDisplacement>
class ElementAssemblyPass {
public:
    static constexpr int K = kElementNodes<E>;
    static constexpr int kDofs = K * D;
    using Lanes = Simd<float, L>;
    using Op = std::conditional_t<withDisplacement, typename ElOpFn<E, D, L>::Type, typename NoDispElOpFn<E, D, L>::Type>;
    using StateView = Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
    using GradientView = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
    using HessianView = typename BlockSparseMatrixViewType_<float, D, int, int>::Type;
    using Results = ElementPassResults<kDofs>;
    using Plan = ElementSlotPlan<K>;

    // What the pass reads.
    struct Inputs {
        Span<const int> globalIndices;
        const NodalBasedStructure& structure;
        const Op& op;
        const StateView& state;
        Span<const int> activeElements;
        Span<const bool> activeFlags;
        bool projectToPsd = false;
    };
    // What it adds into, and which of it (the energy only when requested).
    struct Outputs {
        bool energyRequested = false;
        double* energy = nullptr;
        const GradientView& gradient;
        const HessianView& hessian;
    };
    // How it writes: see DynamicLoadBalancingAssembly.
    struct Options {
        bool hessianWrittenOver = false;
        const uint8_t* firstWrites = nullptr;
        Results* results = nullptr;
        const Plan* plan = nullptr;
        UnsetOutputs unset = {};
    };

    ElementAssemblyPass(const Inputs& in, const Outputs& out, const Options& options)
        : _in(in), _gradient(out.gradient), _hessian(out.hessian), _options(options),
          _energyRequested(out.energyRequested), _outObj(out.energy) {
        static_assert(L == 8, "element batches have eight lanes");
        TARVO_ASSERT_MSG(options.results == nullptr || withDisplacement, "Stored terms need the nodal values.");
        TARVO_ASSERT_MSG(options.firstWrites == nullptr || in.activeElements.empty(),
                         "Writing over needs every element.");
        PlanPass();
    }

    // Every element (or the active ones) evaluated and written.
    void Run();

private:
    // A batch's terms: the lane buffers its evaluation fills, or the stored ones of its batch.
    struct BatchTerms {
        const Simd<double, L>* energies = nullptr;
        const NdArray<Lanes, kDofs>* gradients = nullptr;
        const NdArray<Lanes, kDofs * kDofs>* hessians = nullptr;
    };
    // One thread's lane buffers, cleared (or, for a Hessian written over, filled) batch by batch:
    // not on construction.
    struct LaneBuffers {
        Simd<double, L> energies;
        UnsetLanes<NdArray<Lanes, kDofs>> gradientRoom;
        UnsetLanes<NdArray<Lanes, kDofs * kDofs>> hessianRoom;
        UnsetLanes<NdArray<Lanes, kDofs>> valueRoom;
        NdArray<Lanes, kDofs>& gradients = gradientRoom.value;
        NdArray<Lanes, kDofs * kDofs>& hessians = hessianRoom.value;
        NdArray<Lanes, kDofs>& values = valueRoom.value;
    };

    // The plan phase: a slot plan is taken only for what it was planned for (every element, no
    // list, no flags, no other first writes, this structure, gradient and Hessian); first writes
    // write over only the outputs the caller left unset; what they do not set is set here, before
    // any element.
    void PlanPass();
    // The evaluation phase: the batch's terms into terms; whether the batch contributes.
    bool Evaluate(const NdArray<int, L>& lanes, LaneBuffers& buffers, BatchTerms& terms) const;
    // The write phase: the first c lanes' terms into the outputs; the lanes' elements stand at
    // positions position, position + 1, ... of the pass's order.
    void Write(const NdArray<int, L>& lanes, int c, int position, const BatchTerms& terms) const;
    void WritePlannedGradient(int32_t g, int a, int l, const NdArray<Lanes, kDofs>& gradients) const;
    // The element's block rows set to their start where the plan marks their first writes (before
    // any of its terms): StartRow for node a's.
    void StartPlannedRows(const typename Plan::Blocks& blocks) const;
    void StartRow(const typename Plan::Blocks& blocks, int a) const;
    void WritePlanned(int position, int l, const NdArray<Lanes, kDofs>* gradients,
                      const NdArray<Lanes, kDofs * kDofs>* hessians) const;
#if defined(__AVX2__)
    void WritePlannedBatch(int c, int position, const NdArray<Lanes, kDofs>* gradients,
                           const NdArray<Lanes, kDofs * kDofs>& hessians) const;
#endif
    void WriteUnplanned(const NdArray<int, L>& lanes, int c, const BatchTerms& terms) const;
    // Runs one list of elements in batches (null: the first count elements), the first of them at
    // position `position` of the pass's order, adding each valid batch's lane energies (in lane
    // order) to energy.
    void RunBatches(const int* list, int count, int position, double& energy) const;
    // One item's elements (the flagged ones, with flags) in batches; returns its energy.
    double RunItem(int item, DynamicArray<int>& kept) const;

    Inputs _in;
    const GradientView& _gradient;
    const HessianView& _hessian;
    Options _options;
    bool _energyRequested;
    double* _outObj;
    const Plan* _plan = nullptr;
    bool _rowsStarted = false;
    bool _gradientOver = false;
    bool _writesOver = false;
    // Block rows of the Hessian are the structure's nodes over its nodeNeighbours pattern.
    const int* _nodeOffsets = nullptr;
    float* _hessianValues = nullptr;
    float* _gradientValues = nullptr;
    const float* _hessianStart = nullptr;
    float _hessianScale = 0.0f;
};

template <typename E, int D, int L, bool G, bool H, bool X>
void ElementAssemblyPass<E, D, L, G, H, X>::PlanPass() {
    const NodalBasedStructure& structure = _in.structure;
    _plan = _options.plan;
    if (_plan != nullptr &&
        (!_in.activeElements.empty() || !_in.activeFlags.empty() || _options.firstWrites != nullptr ||
         !_plan->Matches(structure, _plan->numHessianValues, G ? _gradient.Rows() : _plan->numGradientEntries) ||
         (H && (!_plan->hasBlocks || _plan->numHessianValues != _hessian._v.size())))) {
        _plan = nullptr;
    }
    const UnsetOutputs& unset = _options.unset;
    _rowsStarted = H && _plan != nullptr && _plan->coversHessian && unset.hessian;
    _gradientOver = G && _plan != nullptr && _plan->coversGradient && unset.gradient;
    _writesOver = _options.firstWrites != nullptr || _rowsStarted || _gradientOver;
    // No path adds into a null energy (DynamicLoadBalancingAssembly reports one).
    _energyRequested = _energyRequested && _outObj != nullptr;
    _nodeOffsets = H ? _hessian._ptr.data() : nullptr;
    _hessianValues = H ? _hessian._v.data() : nullptr;
    _gradientValues = G ? _gradient.Data() : nullptr;
    if (H && unset.hessian && !_rowsStarted) {
        for (size_t i = 0; i < _hessian._v.size(); ++i) {
            _hessianValues[i] = unset.hessianStart != nullptr ? unset.hessianScale * unset.hessianStart[i] : 0.0f;
        }
    }
    if (G && unset.gradient && !_gradientOver) {
        std::fill(_gradientValues, _gradientValues + _gradient.Rows(), 0.0f);
    }
    _hessianStart = _rowsStarted ? unset.hessianStart : nullptr;
    _hessianScale = unset.hessianScale;
}

template <typename E, int D, int L, bool G, bool H, bool X>
bool ElementAssemblyPass<E, D, L, G, H, X>::Evaluate(const NdArray<int, L>& lanes, LaneBuffers& buffers,
                                                     BatchTerms& terms) const {
    const auto gather = [&] {
        if constexpr (X) {
            const float* values = _in.state.Data();
            for (int l = 0; l < L; ++l) {
                const int* dofs = _in.globalIndices.data() + static_cast<size_t>(lanes[l]) * kDofs;
                for (int d = 0; d < kDofs; ++d) {
                    buffers.values[d][l] = values[dofs[d]];
                }
            }
        }
    };
    terms.energies = &buffers.energies;
    terms.gradients = &buffers.gradients;
    terms.hessians = &buffers.hessians;
    const bool projectToPsd = _in.projectToPsd;
    // A pass that asks for the Hessian evaluates the element data for it anyway: its energy and
    // gradient come with it into the lane buffers, and the stored terms are neither read nor
    // written (reading or refreshing them moved more memory than evaluating them costs).
    Results* const results = H ? nullptr : _options.results;
    if (results == nullptr) {
        if (_energyRequested) {
            buffers.energies = Simd<double, L>{};
        }
        if constexpr (G) {
            std::memset(static_cast<void*>(&buffers.gradients), 0, sizeof(buffers.gradients));
        }
        if constexpr (H) {
            if (!_options.hessianWrittenOver) {
                std::memset(static_cast<void*>(&buffers.hessians), 0, sizeof(buffers.hessians));
            }
        }
        Simd<double, L>* const energyOut = _energyRequested ? &buffers.energies : nullptr;
        NdArray<Lanes, kDofs>* const gradientOut = G ? &buffers.gradients : nullptr;
        NdArray<Lanes, kDofs * kDofs>* const hessianOut = H ? &buffers.hessians : nullptr;
        if constexpr (X) {
            gather();
            return _in.op(lanes, _in.globalIndices, buffers.values, energyOut, gradientOut, hessianOut, projectToPsd);
        } else {
            return _in.op(lanes, _in.globalIndices, energyOut, gradientOut, hessianOut, projectToPsd);
        }
    }
    if constexpr (X) {
        using Batch = typename Results::Batch;
        std::unique_ptr<Batch>& slot = results->batches[static_cast<size_t>(lanes[0])];
        if (slot == nullptr) {
            slot = std::make_unique<Batch>();
        }
        Batch& batch = *slot;
        bool same = batch.elements == lanes;
        for (int l = 0; l < L && same; ++l) {
            const size_t e = static_cast<size_t>(lanes[l]);
            same = results->current[e] != 0 && results->holders[e] == lanes[0];
        }
        if (!same) {
            batch.elements = lanes;
            batch.held = 0;
            batch.validOutputs = 0;
        }
        // The Hessian is evaluated into this thread's lane buffer whenever asked, not kept: a
        // batch's Hessian is many times its gradient, and keeping every batch's would spread each
        // pass's writes over more memory than the caches hold. The derivative a point already has
        // is the solver's to keep.
        const uint8_t wanted = uint8_t((_energyRequested ? Batch::kEnergy : 0) | (G ? Batch::kGradient : 0));
        const uint8_t missing = uint8_t(wanted & ~batch.held);
        bool hessianValid = false;
        if (missing != 0 || H) {
            const bool energy = (missing & Batch::kEnergy) != 0;
            const bool gradient = (missing & Batch::kGradient) != 0;
            if (energy) {
                batch.energy = Simd<double, L>{};
            }
            if (gradient) {
                std::memset(static_cast<void*>(&batch.gradient), 0, sizeof(batch.gradient));
            }
            if (H && !_options.hessianWrittenOver) {
                std::memset(static_cast<void*>(&buffers.hessians), 0, sizeof(buffers.hessians));
            }
            gather();
            const bool ran = _in.op(lanes, _in.globalIndices, buffers.values, energy ? &batch.energy : nullptr,
                                    gradient ? &batch.gradient : nullptr, H ? &buffers.hessians : nullptr,
                                    projectToPsd);
            if (H && !ran && _options.hessianWrittenOver) {
                std::memset(static_cast<void*>(&buffers.hessians), 0, sizeof(buffers.hessians));
            }
            hessianValid = H && ran;
            batch.held |= missing;
            if (ran) {
                batch.validOutputs |= missing;
            }
            for (int l = 0; l < L; ++l) {
                const size_t e = static_cast<size_t>(lanes[l]);
                // Spare lanes repeat the batch's last element: it is evaluated once.
                if (l == 0 || lanes[l] != lanes[l - 1]) {
                    results->evaluations[e] += 1;
                }
                results->current[e] = 1;
                results->holders[e] = lanes[0];
            }
        }
        terms.energies = &batch.energy;
        terms.gradients = &batch.gradient;
        return (batch.validOutputs & wanted) != 0 || hessianValid;
    } else {
        return false;
    }
}

// Node a's gradient entries of lane l to their planned offset g (~g: a first write).
template <typename E, int D, int L, bool G, bool H, bool X>
void ElementAssemblyPass<E, D, L, G, H, X>::WritePlannedGradient(int32_t g, int a, int l,
                                                                 const NdArray<Lanes, kDofs>& gradients) const {
    if (g < 0 && _gradientOver) {
        for (int d = 0; d < D; ++d) {
            _gradientValues[~g + d] = gradients[D * a + d][l];
        }
    } else {
        const int32_t at = g < 0 ? ~g : g;
        for (int d = 0; d < D; ++d) {
            _gradientValues[at + d] += gradients[D * a + d][l];
        }
    }
}

template <typename E, int D, int L, bool G, bool H, bool X>
void ElementAssemblyPass<E, D, L, G, H, X>::StartPlannedRows(const typename Plan::Blocks& blocks) const {
    if (!_rowsStarted || blocks.firstRows == 0) {
        return;
    }
    for (int a = 0; a < K; ++a) {
        if (((blocks.firstRows >> a) & 1u) != 0) {
            StartRow(blocks, a);
        }
    }
}

template <typename E, int D, int L, bool G, bool H, bool X>
void ElementAssemblyPass<E, D, L, G, H, X>::StartRow(const typename Plan::Blocks& blocks, int a) const {
    float* const row = _hessianValues + blocks.rowValues[a];
    const int count = D * D * blocks.rowBlocks[a];
    if (_hessianStart == nullptr) {
        std::fill(row, row + count, 0.0f);
        return;
    }
    const float* const start = _hessianStart + blocks.rowValues[a];
    for (int i = 0; i < count; ++i) {
        row[i] = _hessianScale * start[i];
    }
}

// Lane l's terms to the element's planned slots: the gradient's first writes over, the others
// added (each row of the Hessian started at its first write).
template <typename E, int D, int L, bool G, bool H, bool X>
void ElementAssemblyPass<E, D, L, G, H, X>::WritePlanned(int position, int l, const NdArray<Lanes, kDofs>* gradients,
                                                         const NdArray<Lanes, kDofs * kDofs>* hessians) const {
    const int32_t* const gradientOffsets = _plan->gradientOffsets.data() + static_cast<size_t>(position) * K;
    if constexpr (H) {
        StartPlannedRows(_plan->blocks[static_cast<size_t>(position)]);
    }
    for (int a = 0; a < K; ++a) {
        if constexpr (G) {
            WritePlannedGradient(gradientOffsets[a], a, l, *gradients);
        }
        if constexpr (H) {
            const typename Plan::Blocks& blocks = _plan->blocks[static_cast<size_t>(position)];
            float* const row = _hessianValues + blocks.rowValues[a];
            const int64_t stride = int64_t(D) * blocks.rowBlocks[a];
            for (int b = 0; b < K; ++b) {
                float* const block = row + D * blocks.slots[a * K + b];
                const Lanes* source = &(*hessians)[D * a * kDofs + D * b];
                for (int d = 0; d < D; ++d) {
                    for (int f = 0; f < D; ++f) {
                        block[d * stride + f] += source[d * kDofs + f][l];
                    }
                }
            }
        }
    }
}

#if defined(__AVX2__)
// The batch's terms to its elements' planned slots, as WritePlanned does lane by lane, in the same
// order: the lane Hessians are turned to one row-major copy per lane first, so that each block row
// of three values is read, added and written at once.
template <typename E, int D, int L, bool G, bool H, bool X>
void ElementAssemblyPass<E, D, L, G, H, X>::WritePlannedBatch(int c, int position,
                                                              const NdArray<Lanes, kDofs>* gradients,
                                                              const NdArray<Lanes, kDofs * kDofs>& hessians) const {
    constexpr int kLaneStride = kDofs * kDofs + 8;
    alignas(32) float laneHessians[L * kLaneStride];
    TransposeLanes<kDofs>(&hessians[0], laneHessians, kLaneStride);
    const __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
    for (int l = 0; l < c; ++l) {
        const size_t at = static_cast<size_t>(position + l);
        const int32_t* const gradientOffsets = _plan->gradientOffsets.data() + at * K;
        const typename Plan::Blocks& blocks = _plan->blocks[at];
        const float* laneHessian = laneHessians + l * kLaneStride;
        StartPlannedRows(blocks);
        for (int a = 0; a < K; ++a) {
            if constexpr (G) {
                WritePlannedGradient(gradientOffsets[a], a, l, *gradients);
            }
            float* const row = _hessianValues + blocks.rowValues[a];
            const int64_t stride = int64_t(D) * blocks.rowBlocks[a];
            for (int b = 0; b < K; ++b) {
                float* const block = row + D * blocks.slots[a * K + b];
                const float* source = laneHessian + D * a * kDofs + D * b;
                for (int d = 0; d < D; ++d) {
                    float* const blockRow = block + d * stride;
                    _mm_maskstore_ps(blockRow, three,
                                     _mm_add_ps(_mm_maskload_ps(blockRow, three), _mm_loadu_ps(source + d * kDofs)));
                }
            }
        }
    }
}
#endif

// Without a plan: each lane's terms through the structure's block slots, written over at the first
// writes the caller gave, else added.
template <typename E, int D, int L, bool G, bool H, bool X>
void ElementAssemblyPass<E, D, L, G, H, X>::WriteUnplanned(const NdArray<int, L>& lanes, int c,
                                                           const BatchTerms& terms) const {
    const NodalBasedStructure& structure = _in.structure;
    const int* const elementNodes = structure.elementNodes.targets.data();
    const int* const elementNodeOffsets = structure.elementNodes.offsets.data();
    const int32_t* const blockSlots = structure.elementBlockSlots.data();
    const int blockSlotsPerElement = structure.blockSlotsPerElement;
    const uint8_t* const firstWrites = _options.firstWrites;
    for (int l = 0; l < c; ++l) {
        const int e = lanes[l];
        const int* nodes = elementNodes + elementNodeOffsets[e];
        const uint8_t* first = firstWrites != nullptr ? firstWrites + static_cast<size_t>(e) * (K * K + K) : nullptr;
        for (int a = 0; a < K; ++a) {
            if constexpr (G) {
                const int g = _in.globalIndices[static_cast<size_t>(e) * kDofs + D * a];
                if (first != nullptr && first[K * K + a] != 0) {
                    for (int d = 0; d < D; ++d) {
                        _gradientValues[g + d] = (*terms.gradients)[D * a + d][l];
                    }
                } else {
                    for (int d = 0; d < D; ++d) {
                        _gradientValues[g + d] += (*terms.gradients)[D * a + d][l];
                    }
                }
            }
            if constexpr (H) {
                const int na = nodes[a];
                const int64_t rowStart = _nodeOffsets[na];
                const int64_t rowStride = int64_t(D) * (_nodeOffsets[na + 1] - rowStart);
                float* const row = _hessianValues + rowStart * D * D;
                const int32_t* const slots = blockSlots + static_cast<int64_t>(e) * blockSlotsPerElement + a * K;
                for (int b = 0; b < K; ++b) {
                    float* const block = row + int64_t(D) * slots[b];
                    if (first != nullptr && first[a * K + b] != 0) {
                        for (int d = 0; d < D; ++d) {
                            const Lanes* source = &(*terms.hessians)[(D * a + d) * kDofs + D * b];
                            for (int f = 0; f < D; ++f) {
                                block[d * rowStride + f] = source[f][l];
                            }
                        }
                        continue;
                    }
                    for (int d = 0; d < D; ++d) {
                        const Lanes* source = &(*terms.hessians)[(D * a + d) * kDofs + D * b];
                        for (int f = 0; f < D; ++f) {
                            block[d * rowStride + f] += source[f][l];
                        }
                    }
                }
            }
        }
    }
}

template <typename E, int D, int L, bool G, bool H, bool X>
void ElementAssemblyPass<E, D, L, G, H, X>::Write(const NdArray<int, L>& lanes, int c, int position,
                                                  const BatchTerms& terms) const {
    if constexpr (G || H) {
        if (_plan == nullptr) {
            WriteUnplanned(lanes, c, terms);
            return;
        }
#if defined(__AVX2__)
        if constexpr (H && D == 3) {
            WritePlannedBatch(c, position, G ? terms.gradients : nullptr, *terms.hessians);
            return;
        }
#endif
        for (int l = 0; l < c; ++l) {
            WritePlanned(position + l, l, G ? terms.gradients : nullptr, H ? terms.hessians : nullptr);
        }
    }
}

template <typename E, int D, int L, bool G, bool H, bool X>
void ElementAssemblyPass<E, D, L, G, H, X>::RunBatches(const int* list, int count, int position,
                                                       double& energy) const {
    NdArray<int, L> lanes;
    LaneBuffers buffers;
    for (int i = 0; i < count; i += L) {
        const int c = std::min(count - i, L);
        for (int l = 0; l < L; ++l) {
            lanes[l] = list != nullptr ? list[i + std::min(l, c - 1)] : i + std::min(l, c - 1);
        }
        BatchTerms terms;
        if (!Evaluate(lanes, buffers, terms)) {
            if (!_writesOver) {
                continue;
            }
            // Its targets' first writes still happen: zeros.
            if constexpr (G) {
                std::memset(static_cast<void*>(&buffers.gradients), 0, sizeof(buffers.gradients));
            }
            if constexpr (H) {
                std::memset(static_cast<void*>(&buffers.hessians), 0, sizeof(buffers.hessians));
            }
            terms.gradients = &buffers.gradients;
            terms.hessians = &buffers.hessians;
        } else if (_energyRequested) {
            double batch = 0.0;
            for (int l = 0; l < c; ++l) {
                batch += (*terms.energies)[l];
            }
            energy += batch;
        }
        Write(lanes, c, position + i, terms);
    }
}

template <typename E, int D, int L, bool G, bool H, bool X>
double ElementAssemblyPass<E, D, L, G, H, X>::RunItem(int item, DynamicArray<int>& kept) const {
    double accumulated = 0.0;
    const Span<const int> elements = _in.structure.subTasks.Row(item);
    if (_in.activeFlags.empty()) {
        RunBatches(elements.data(), static_cast<int>(elements.size()), _in.structure.subTasks.offsets[item],
                   accumulated);
        return accumulated;
    }
    kept.Clear();
    for (const int e : elements) {
        if (_in.activeFlags[static_cast<size_t>(e)]) {
            kept.push_back(e);
        }
    }
    // Flags take no plan: no position is read.
    if (!kept.empty()) {
        RunBatches(kept.data(), static_cast<int>(kept.size()), 0, accumulated);
    }
    return accumulated;
}

template <typename E, int D, int L, bool G, bool H, bool X> void ElementAssemblyPass<E, D, L, G, H, X>::Run() {
    const NodalBasedStructure& structure = _in.structure;
    const Span<const int> activeElements = _in.activeElements;
    const int numElements = activeElements.empty() ? structure.GetNumElements() : static_cast<int>(activeElements.size());
    TaskScheduler* const scheduler = TaskScheduler::TryGet();
    const int threads = scheduler != nullptr ? scheduler->GetNumOtherThreads() + 1 : 1;
    const int numTasks = ComputeNumAssemblyTasks(structure, numElements, H, threads);
    const int numItems = structure.GetNumSubTasks();
    // An active list without flags names no item membership: it runs in list order.
    const bool byItems = numItems > 0 && (activeElements.empty() || !_in.activeFlags.empty());
    if (numTasks < 2 && !byItems) {
        double unused = 0.0;
        // Without items the position is the element (a list takes no plan).
        RunBatches(activeElements.empty() ? nullptr : activeElements.data(), numElements, 0,
                   _energyRequested ? *_outObj : unused);
        return;
    }

    // Each item's energy apart, added in item order at the end: the sum does not depend on which
    // worker ran which item.
    InlineFiloAllocator<kInlineItemEnergyBytes> scratch;
    double* itemEnergies = nullptr;
    if (_energyRequested) {
        itemEnergies =
            static_cast<double*>(scratch.Allocate(sizeof(double) * static_cast<size_t>(numItems), alignof(double)));
        std::fill(itemEnergies, itemEnergies + numItems, 0.0);
    }
    const size_t reserve = 2 * static_cast<size_t>(structure.GetNumElements()) / static_cast<size_t>(numItems) + 1;
    const auto runItem = [&](int item, DynamicArray<int>& kept) {
        const double energy = RunItem(item, kept);
        if (_energyRequested) {
            itemEnergies[item] = energy;
        }
    };
    const auto addItemEnergies = [&] {
        if (_energyRequested) {
            double sum = 0.0;
            for (int h = 0; h < numItems; ++h) {
                sum += itemEnergies[h];
            }
            *_outObj += sum;
            scratch.Deallocate(itemEnergies, sizeof(double) * static_cast<size_t>(numItems), alignof(double));
        }
    };

    if (numTasks < 2) {
        // The items colour by colour: every shared row then receives its terms in the order that
        // several workers give it, so one worker's result is theirs bit for bit.
        DynamicArray<int> kept;
        if (!_in.activeFlags.empty()) {
            kept.Reserve(reserve);
        }
        for (int colour = 0; colour < structure.GetNumColours(); ++colour) {
            for (const int item : structure.colourSubTasks.Row(colour)) {
                runItem(item, kept);
            }
        }
        addItemEnergies();
        return;
    }

    WorkState workState(structure);
    const auto worker = [&] {
        DynamicArray<uint64_t> candidates;
        candidates.Resize(static_cast<size_t>(workState.GetNumWords()), 0);
        DynamicArray<int> kept;
        if (!_in.activeFlags.empty()) {
            kept.Reserve(reserve);
        }
        const Span<uint64_t> candidateWords(candidates.data(), candidates.size());
        int held = -1;
        for (;;) {
            if (held != -1) {
                workState.Complete(held, candidateWords);
            }
            held = workState.Acquire(candidateWords);
            if (held == -1) {
                return;
            }
            runItem(held, kept);
        }
    };

    TARVO_ASSERT(scheduler);
    TaskSemaphore joined;
    if (scheduler != nullptr) {
        // Counted on the semaphore, so that the caller runs any task no worker has started yet
        // instead of waiting for one.
        for (int t = 1; t < numTasks; ++t) {
            scheduler->AddTask(joined, "DynamicLoadBalancingAssembly", worker);
        }
    }
    worker();
    joined.Wait();
    addItemEnergies();
}

// The assembler, for elements E of K = E::kNumNodes nodes and D DOFs per node in batches of L = 8.
// Arguments: the global index list (K D per element, element-major; the gradient entries of node a
// are the D consecutive ones from the index at position K D e + D a), the structure, the operation
// (ElOpFn with withDisplacement, else NoDispElOpFn), the nodal values read with withDisplacement,
// the active elements and their flags (one per element of the structure, true exactly for the
// listed ones; both empty for all elements), whether the energy is wanted, the flag handed to the
// operation, and the outputs, added into: energy (may be null when not wanted), gradient
// (withGradient) and Hessian (withHessian; block rows are the structure's nodes over its
// nodeNeighbours pattern). With hessianWrittenOver the operation writes every entry of the lane
// Hessian of each batch it reports valid, and the assembler does not clear that buffer first.
// With firstWrites (ComputeFirstWrites of the structure and indices; every element assembled)
// the gradient and Hessian are written over at each target's first write instead of added into,
// and a batch the operation reports invalid writes zeros.
// With results (prepared for this pass's values; an operation that takes them) and no Hessian, a
// batch whose elements are all current adds the stored terms it holds, and the operation is called
// only for the requested terms it does not hold yet (all of them when an element's values
// changed); a pass with the Hessian evaluates every term and leaves the results as they are.
// With plan (every element; not with firstWrites) each term goes to the slot planned for it, and
// the outputs named in unset are set by the pass (by their first writes where the plan covers them).
template <typename E, int D, int L, bool withGradient, bool withHessian, bool withDisplacement>
void DynamicLoadBalancingAssembly(
    Span<const int> globalIndices, const NodalBasedStructure& structure,
    const std::conditional_t<withDisplacement, typename ElOpFn<E, D, L>::Type, typename NoDispElOpFn<E, D, L>::Type>&
        op,
    const Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>& state,
    Span<const int> activeElements, Span<const bool> activeFlags, bool energyRequested, bool projectToPsd,
    double* outObj, const Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>& gradient,
    const typename BlockSparseMatrixViewType_<float, D, int, int>::Type& hessian, bool hessianWrittenOver = false,
    const uint8_t* firstWrites = nullptr, ElementPassResults<kElementNodes<E> * D>* results = nullptr,
    const ElementSlotPlan<kElementNodes<E>>* plan = nullptr, UnsetOutputs unset = {}) {
    if (energyRequested) {
        // Checked before any work on every path.
        TARVO_ASSERT_MSG(outObj, "Invalid objective pointer.");
    }
    using Pass = ElementAssemblyPass<E, D, L, withGradient, withHessian, withDisplacement>;
    Pass pass({globalIndices, structure, op, state, activeElements, activeFlags, projectToPsd},
              {energyRequested, outObj, gradient, hessian}, {hessianWrittenOver, firstWrites, results, plan, unset});
    pass.Run();
}

} // namespace details

// What an assembly pass adds into: the body's energy, gradient and Hessian (of which only the
// 3 x 3 block-sparse kind is taken), with the pass's requests: energy (assemObj), gradient
// (assemRes), Hessian (assemDRes), and the flag handed to the element operation (projectPsd).
struct AssemblyOutputs {
    double* energy = nullptr;
    Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> gradient;
    MatrixViewVariant hessian;
    bool assemObj = false;
    bool assemRes = false;
    bool assemDRes = false;
    bool projectPsd = false;
    // The element operation writes each valid batch's lane Hessian over whole: not cleared first.
    bool hessianWrittenOver = false;
};

// The active elements of a pass and one flag per element of the body; both empty for all elements.
struct AssemblyActiveSubset {
    Span<const int> elements;
    Span<const bool> flags;
};

namespace details {

// The assembly entry of one element kind and displacement mode: the map's padded global indices
// when it has them (else its plain ones), the Hessian view when the Hessian is requested
// (std::bad_variant_access, before any work, when the outputs hold another kind), and the
// assembler instance of the requested gradient and Hessian; with results, the stored terms of
// the operation's last evaluations (prepared for this pass); with plan (PlanElementSlots of the
// map's indices), the terms written straight to their slots, and what unset names set by the pass.
template <typename E, bool withDisplacement>
void RunElementAssembly(const Local2GlobalMap& map, const NodalBasedStructure& structure,
                        const std::conditional_t<withDisplacement, typename ElOpFn<E, 3, 8>::Type,
                                                 typename NoDispElOpFn<E, 3, 8>::Type>& op,
                        const Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>& state,
                        const AssemblyOutputs& outputs, const AssemblyActiveSubset& subset,
                        ElementPassResults<kElementNodes<E> * 3>* results = nullptr,
                        const ElementSlotPlan<kElementNodes<E>>* plan = nullptr, UnsetOutputs unset = {}) {
    const Span<const int> indices = map.HasPaddedIndices() ? map.GetPaddedGlobalIndices() : map.GetGlobalIndices();
    BlockSparseMatrixView<float, 3> hessian;
    if (outputs.assemDRes) {
        hessian = std::get<BlockSparseMatrixView<float, 3>>(outputs.hessian);
    }
    const auto run = [&]<bool G, bool H>() {
        DynamicLoadBalancingAssembly<E, 3, 8, G, H, withDisplacement>(
            indices, structure, op, state, subset.elements, subset.flags, outputs.assemObj, outputs.projectPsd,
            outputs.energy, outputs.gradient, hessian, outputs.hessianWrittenOver, nullptr, results, plan, unset);
    };
    if (outputs.assemRes && outputs.assemDRes) {
        run.template operator()<true, true>();
    } else if (outputs.assemRes) {
        run.template operator()<true, false>();
    } else if (outputs.assemDRes) {
        run.template operator()<false, true>();
    } else {
        run.template operator()<false, false>();
    }
}

} // namespace details
} // namespace tarvo
