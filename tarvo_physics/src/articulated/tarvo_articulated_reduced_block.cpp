/*
 * Keeps a robot's reduced derivative as one small square block per joint, and reads or adds
 * entries through a lookup that also accepts a dense matrix. LayOutTreeForm fixes the row pattern,
 * and ReducedEntry turns a row and column into an address by arithmetic on that pattern. Reads
 * treat an entry that is not stored as zero, while additions require it to be stored.
 */
#include "articulated/tarvo_articulated_reduced_block.h"

#include <algorithm>
#include <variant>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::articulated {
namespace {

using Dense = Matrix<float, -1, -1>;

// Per dof row, the first column and the count of its joint's block (0, 0 for a dof of no joint).
struct RowBlock {
    int32_t first = 0;
    int32_t size = 0;
};

// Joints without dofs, or whose range falls outside the numDofs rows, are passed over, so visitors
// may index by row unchecked.
template <typename Visit> void ForEachJointRow(Span<const ArticulatedDofInfo> dofInfos, int32_t numDofs, Visit&& visit) {
    for (const ArticulatedDofInfo& dofs : dofInfos) {
        const int32_t k = std::max(0, dofs.GetSize());
        if (k == 0 || dofs.offset < 0 || dofs.offset + k > numDofs) {
            continue;
        }
        for (int32_t r = 0; r < k; ++r) {
            visit(dofs.offset + r, RowBlock{dofs.offset, k});
        }
    }
}

bool LaidOutFor(const OwningSparseMatrix& m, Span<const ArticulatedDofInfo> dofInfos, int32_t numDofs) {
    if (m.Rows() != numDofs || m.Cols() != numDofs) {
        return false;
    }
    bool same = true;
    int64_t stored = 0;
    ForEachJointRow(dofInfos, numDofs, [&](int32_t row, RowBlock block) {
        const int32_t begin = m._ptr[size_t(row)];
        // The length test comes first: a block has at least one column, so a row that passes it
        // has a first index to read.
        same = same && m._ptr[size_t(row) + 1] - begin == block.size && m._idx[size_t(begin)] == block.first;
        stored += block.size;
    });
    // The total catches entries in rows that no joint visits. For joints of 3 and 1 dofs it must
    // be 3 * 3 + 1 = 10.
    return same && stored == m.NumNonZeros();
}

} // namespace

bool HoldsTreeForm(const DResidualMatrix& block) {
    return std::holds_alternative<OwningSparseMatrix>(block);
}

void LayOutTreeForm(DResidualMatrix& block, Span<const ArticulatedDofInfo> dofInfos, int32_t numDofs) {
    if (auto* kept = std::get_if<OwningSparseMatrix>(&block); kept != nullptr && LaidOutFor(*kept, dofInfos, numDofs)) {
        kept->SetZero();
        return;
    }
    std::vector<RowBlock> rows(size_t(std::max(numDofs, 0)));
    ForEachJointRow(dofInfos, numDofs, [&](int32_t row, RowBlock b) { rows[size_t(row)] = b; });
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    ptr.resize(rows.size() + 1, 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        // Row starts are running sums: joints of 3 and 1 dofs give 0, 3, 6, 9, 10.
        ptr[r + 1] = ptr[r] + rows[r].size;
    }
    idx.resize(size_t(ptr[rows.size()]), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        for (int32_t c = 0; c < rows[r].size; ++c) {
            idx[size_t(ptr[r] + c)] = rows[r].first + c;
        }
    }
    DynamicArray<float> values;
    values.resize(idx.size(), 0.0f);
    block.emplace<OwningSparseMatrix>(numDofs, std::move(ptr), std::move(idx), std::move(values));
}

float* ReducedEntry(DResidualMatrix& block, int32_t r, int32_t c) {
    if (auto* dense = std::get_if<Dense>(&block)) {
        return r >= 0 && r < dense->Rows() && c >= 0 && c < dense->Cols() ? &(*dense)(r, c) : nullptr;
    }
    auto* sparse = std::get_if<OwningSparseMatrix>(&block);
    if (sparse == nullptr || r < 0 || r >= sparse->Rows()) {
        return nullptr;
    }
    // A row holds its joint's columns in order, without gaps.
    const int32_t begin = sparse->_ptr[size_t(r)];
    const int32_t end = sparse->_ptr[size_t(r) + 1];
    if (begin == end || c < sparse->_idx[size_t(begin)] || c - sparse->_idx[size_t(begin)] >= end - begin) {
        return nullptr;
    }
    // With a 3-dof joint at offset 0, entry (2, 1) has begin 6 and first column 0, hence value 7.
    return &sparse->_v[size_t(begin + c - sparse->_idx[size_t(begin)])];
}

float ReducedValue(const DResidualMatrix& block, int32_t r, int32_t c) {
    // The cast only shares the lookup; nothing is written through it.
    const float* entry = ReducedEntry(const_cast<DResidualMatrix&>(block), r, c);
    return entry != nullptr ? *entry : 0.0f;
}

void AddToReduced(DResidualMatrix& block, int32_t r, int32_t c, float value) {
    float* entry = ReducedEntry(block, r, c);
    TARVO_ASSERT_MSG(entry != nullptr, "A joint term lies outside its joint's block.");
    if (entry != nullptr) {
        *entry += value;
    }
}

} // namespace tarvo::articulated
