#include "rom/tarvo_soft_rom_polynomial_crom_systems.h"

#include <algorithm>
#include <utility>

#include "tarvo_core/linear_algebra/qr.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::rom::polynomial_crom {
namespace {

using MultiIndex = NdArray<int, 3>;
using It = std::vector<MultiIndex>::iterator;

inline int TotalOrder(const MultiIndex& k) {
    return k[0] + k[1] + k[2];
}

inline bool Less(const MultiIndex& a, const MultiIndex& b) {
    return TotalOrder(a) < TotalOrder(b);
}

// The column order of the polynomial bases is fixed by the order in which this sort leaves
// entries of equal total order. It is an introsort with insertion sorts below 24 entries, a
// median-of-three (ninther above 128) pivot and partitions that keep equal keys together; the
// standard library's sort is not used because its treatment of ties differs between libraries.

void Sort3(It x, It y, It z) {
    if (!Less(*y, *x)) {
        if (!Less(*z, *y)) {
            return;
        }
        std::swap(*y, *z);
        if (Less(*y, *x)) {
            std::swap(*x, *y);
        }
        return;
    }
    if (Less(*z, *y)) {
        std::swap(*x, *z);
        return;
    }
    std::swap(*x, *y);
    if (Less(*z, *y)) {
        std::swap(*y, *z);
    }
}

// Moves *last down past each greater neighbour, not below first.
void InsertLast(It first, It last) {
    for (It k = last; k != first && Less(*k, *(k - 1)); --k) {
        std::swap(*k, *(k - 1));
    }
}

void Sort4(It a, It b, It c, It d) {
    Sort3(a, b, c);
    InsertLast(a, d);
}

void Sort5(It a, It b, It c, It d, It e) {
    Sort4(a, b, c, d);
    InsertLast(a, e);
}

// Sorts ranges of up to five entries; false for longer ones.
bool SortSmall(It first, It last) {
    switch (last - first) {
    case 0:
    case 1:
        return true;
    case 2:
        if (Less(*(last - 1), *first)) {
            std::swap(*first, *(last - 1));
        }
        return true;
    case 3:
        Sort3(first, first + 1, first + 2);
        return true;
    case 4:
        Sort4(first, first + 1, first + 2, first + 3);
        return true;
    case 5:
        Sort5(first, first + 1, first + 2, first + 3, first + 4);
        return true;
    default:
        return false;
    }
}

// Stable: an entry moves left past every strictly greater one.
void InsertionSort(It first, It last) {
    for (It i = first + 1; i < last; ++i) {
        const MultiIndex t = *i;
        It j = i;
        for (; j != first && Less(t, *(j - 1)); --j) {
            *j = *(j - 1);
        }
        *j = t;
    }
}

// Insertion sort that gives up after moving eight entries; true when the range ends up sorted.
bool InsertionSortIncomplete(It first, It last) {
    if (SortSmall(first, last)) {
        return true;
    }
    It j = first + 2;
    Sort3(first, first + 1, j);
    int moved = 0;
    for (It i = j + 1; i != last; ++i) {
        if (Less(*i, *j)) {
            const MultiIndex t = *i;
            It k = j;
            j = i;
            do {
                *j = *k;
                j = k;
            } while (j != first && Less(t, *--k));
            *j = t;
            if (++moved == 8) {
                return ++i == last;
            }
        }
        j = i;
    }
    return true;
}

// Partitions around *first, keeping entries equal to the pivot on its left; returns the first
// entry after the pivot's final place.
It PartitionWithEqualsOnLeft(It first, It last) {
    const It begin = first;
    const MultiIndex pivot = *first;
    if (Less(pivot, *(last - 1))) {
        while (!Less(pivot, *++first)) {
        }
    } else {
        while (++first < last && !Less(pivot, *first)) {
        }
    }
    if (first < last) {
        while (Less(pivot, *--last)) {
        }
    }
    while (first < last) {
        std::swap(*first, *last);
        while (!Less(pivot, *++first)) {
        }
        while (Less(pivot, *--last)) {
        }
    }
    const It pivotPos = first - 1;
    if (begin != pivotPos) {
        *begin = *pivotPos;
    }
    *pivotPos = pivot;
    return first;
}

// Partitions around *first, keeping entries equal to the pivot on its right; returns the pivot's
// final place and whether the range was partitioned already.
std::pair<It, bool> PartitionWithEqualsOnRight(It first, It last) {
    const It begin = first;
    const MultiIndex pivot = *first;
    while (Less(*++first, pivot)) {
    }
    if (begin == first - 1) {
        while (first < last && !Less(*--last, pivot)) {
        }
    } else {
        while (!Less(*--last, pivot)) {
        }
    }
    const bool alreadyPartitioned = first >= last;
    while (first < last) {
        std::swap(*first, *last);
        while (Less(*++first, pivot)) {
        }
        while (!Less(*--last, pivot)) {
        }
    }
    const It pivotPos = first - 1;
    if (begin != pivotPos) {
        *begin = *pivotPos;
    }
    *pivotPos = pivot;
    return {pivotPos, alreadyPartitioned};
}

void Introsort(It first, It last, int depth, bool leftmost) {
    while (true) {
        const auto n = last - first;
        if (SortSmall(first, last)) {
            return;
        }
        if (n < 24) {
            InsertionSort(first, last);
            return;
        }
        if (depth == 0) {
            // Never reached for the orders a model can have; any heap sort will do.
            std::make_heap(first, last, Less);
            std::sort_heap(first, last, Less);
            return;
        }
        --depth;
        const auto half = n / 2;
        if (n > 128) {
            Sort3(first, first + half, last - 1);
            Sort3(first + 1, first + (half - 1), last - 2);
            Sort3(first + 2, first + (half + 1), last - 3);
            Sort3(first + (half - 1), first + half, first + (half + 1));
            std::swap(*first, *(first + half));
        } else {
            Sort3(first + half, first, last - 1);
        }
        if (!leftmost && !Less(*(first - 1), *first)) {
            first = PartitionWithEqualsOnLeft(first, last);
            continue;
        }
        const auto [pivot, alreadyPartitioned] = PartitionWithEqualsOnRight(first, last);
        if (alreadyPartitioned) {
            const bool leftSorted = InsertionSortIncomplete(first, pivot);
            if (InsertionSortIncomplete(pivot + 1, last)) {
                if (leftSorted) {
                    return;
                }
                last = pivot;
                continue;
            }
            if (leftSorted) {
                first = pivot + 1;
                continue;
            }
        }
        Introsort(first, pivot, depth, leftmost);
        leftmost = false;
        first = pivot + 1;
    }
}

void SortByTotalOrder(std::vector<MultiIndex>& list) {
    const auto n = static_cast<int64_t>(list.size());
    int log2 = 0;
    for (int64_t v = n; v > 1; v >>= 1) {
        ++log2;
    }
    Introsort(list.begin(), list.end(), 2 * log2, true);
}

} // namespace

std::vector<NdArray<int, 3>> ComputeMultiIndexSortedByTotalOrder(int order) {
    TARVO_ASSERT_MSG(order >= 0, "Order must be non-negative.");
    std::vector<MultiIndex> list;
    if (order < 0) {
        return list;
    }
    list.reserve(static_cast<size_t>((order + 1) * (order + 2) * (order + 3) / 6));
    for (int c = 0; c <= order; ++c) {
        for (int b = 0; b <= order - c; ++b) {
            for (int a = 0; a <= order - c - b; ++a) {
                list.push_back(MultiIndex{a, b, c});
            }
        }
    }
    SortByTotalOrder(list);
    return list;
}

Matrix<float, -1, -1, krylov::Direction::RowMajor> CreateBasisMatrix(int order,
                                                                     Span<const NdArray<float, 3>> positions) {
    TARVO_ASSERT_MSG(order >= 0, "Order must be non-negative.");
    const std::vector<MultiIndex> indices = ComputeMultiIndexSortedByTotalOrder(order);
    const int32_t nodes = static_cast<int32_t>(positions.size());
    const int32_t modes = 3 * static_cast<int32_t>(indices.size());
    Matrix<float, -1, -1, krylov::Direction::RowMajor> basis(3 * nodes, modes);
    basis.SetZero();
    if (order < 0) {
        return basis;
    }
    std::vector<double> powers(3 * static_cast<size_t>(order + 1));
    for (int32_t i = 0; i < nodes; ++i) {
        for (int d = 0; d < 3; ++d) {
            double* p = powers.data() + d * (order + 1);
            p[0] = 1.0;
            for (int e = 1; e <= order; ++e) {
                p[e] = p[e - 1] * double(positions[static_cast<size_t>(i)][d]);
            }
        }
        for (size_t k = 0; k < indices.size(); ++k) {
            const MultiIndex& m = indices[k];
            const double v = (powers[size_t(m[0])] * powers[size_t(order + 1 + m[1])]) *
                             powers[size_t(2 * (order + 1) + m[2])];
            for (int d = 0; d < 3; ++d) {
                basis(3 * i + d, 3 * int64_t(k) + d) = static_cast<float>(v);
            }
        }
    }
    return basis;
}

Matrix<float, -1, -1, krylov::Direction::RowMajor> CreateOrthonormalBasis(int order,
                                                                          Span<const NdArray<float, 3>> positions) {
    return RowMajorQ(ThinQR(CreateBasisMatrix(order, positions)));
}

} // namespace tarvo::rom::polynomial_crom

namespace tarvo::rom {

Matrix<float, -1, -1, krylov::Direction::RowMajor> RowMajorQ(const ThinQR& qr) {
    // Q is column-major; the ROM keeps its bases row-major.
    Matrix<float, -1, -1, krylov::Direction::RowMajor> basis(qr.Q.Rows(), qr.Q.Cols());
    for (int32_t i = 0; i < qr.Q.Rows(); ++i) {
        for (int32_t j = 0; j < qr.Q.Cols(); ++j) {
            basis(i, j) = qr.Q(i, j);
        }
    }
    return basis;
}

} // namespace tarvo::rom
