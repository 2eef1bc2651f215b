// Numeric multifrontal factorisation: front assembly, front factorisation, update formation,
// extend-add, the subtree driver and the parallel driver over independent branches.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "tarvo_core/linear_algebra/frontal_kernels.h"
#include "tarvo_core/linear_algebra/sparse_direct/multifrontal.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {
namespace details {

// Computes an LDL^T factorisation front by front, passing each front's update matrix up to its
// parent. For one front the order is fixed: merge the children, add the matrix entries, factorise
// the pivot columns, check the pivots, form the update. The first merged child initialises the
// parent's storage, later ones add to it, and a front without children clears its own columns and
// overwrites its update. Subtrees run serially on a downward-growing stack in which a parent's
// update may overlap the first child's. The parallel driver runs independent subtrees on the
// workers, then walks the remaining fronts itself and lends the workers only to large ones.
struct FrontParallelism {
    TaskScheduler* scheduler = nullptr;
    int helpers = 0;

    // Calls fn(i) for every i in [0, count): the caller and up to `helpers` workers take the next
    // index as they become free. The first exception stops the handing out and is rethrown here.
    template <typename Fn> void Run(int count, const Fn& fn) const {
        // The caller takes part as well, so 3 items need at most 2 extra tasks even with 7
        // helpers. A count of 0 gives -1 and ends in the plain loop, which then does nothing.
        const int tasks = std::min(helpers, count - 1);
        if (scheduler == nullptr || tasks <= 0) {
            for (int i = 0; i < count; ++i) {
                fn(i);
            }
            return;
        }
        std::atomic<int> next{0};
        std::mutex errorMutex;
        std::exception_ptr error;
        auto loop = [&]() {
            try {
                // fetch_add hands each index to exactly one thread. Which thread gets it is not
                // fixed, so fn must not depend on the order of calls.
                for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                    fn(i);
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error) {
                    error = std::current_exception();
                }
                // Every later fetch_add now returns count or more, so the other threads stop after
                // the item they are working on.
                next.store(count);
            }
        };
        TaskSemaphore done;
        for (int t = 0; t < tasks; ++t) {
            scheduler->AddTask(done, "MultifrontalFront", [&loop] { loop(); });
        }
        loop();
        // The tasks refer to next, error and loop in this stack frame, so they must have ended
        // before it is left. An exception from fn is caught inside loop and therefore cannot skip
        // this wait.
        done.Wait();
        if (error) {
            std::rethrow_exception(error);
        }
    }
};

} // namespace details

namespace {

using details::FrontalForm;
using details::StridedView;

// A front with at least this many multiply-adds spreads its steps over the workers.
constexpr double kParallelFrontWork = 4.0e6;

// Every width other than 96 maps to the stride 6 form, so a new B needs its own form here.
template <size_t B> constexpr FrontalForm kPanelForm = B == 96 ? FrontalForm::FixedStride96 : FrontalForm::FixedStride6;

// Offset of panel p in a front. Each panel is B columns wide and B rows shorter than the one
// before, so the offset is the sum of B * (rows - i * B) over i < p. For rows = 20, B = 6 and p =
// 2 that is 240 - 18 * 2 = 204, the same as 20 * 6 + 14 * 6. The test on p keeps p - 1 from
// wrapping at 0.
template <size_t B> size_t PanelOffset(size_t rows, size_t p) {
    return p * B * rows - (B * B / 2) * p * (p > 0 ? p - 1 : 0);
}

// Pointer, leading dimension and height of the pivot block column at scalar column col of a front.
template <typename T, size_t B> struct ColumnPlace {
    T* data;
    int ld;
    int height;
};

// The result points at the diagonal entry of the column, and the height counts from there down.
// For rows = 20, B = 6 and col = 8, p is 1, jc is 2 and ld is 14, so the offset is 120 + 28 + 2 =
// 150 and the height 12. Callers step through the N columns of a node with the same ld, which
// works because N divides B and a node never straddles two panels.
template <typename T, size_t B> ColumnPlace<T, B> FrontColumn(const FrontView<T>& front, size_t col) {
    const size_t p = col / B;
    const size_t jc = col - p * B;
    const size_t ld = front.rows - p * B;
    T* data = front.data + PanelOffset<B>(front.rows, p) + jc * ld + jc;
    return {data, static_cast<int>(ld), static_cast<int>(ld - jc)};
}

// Pointer, leading dimension and height of scalar column col of an update matrix.
template <typename T, size_t B> ColumnPlace<T, B> UpdateColumn(const UpdateView<T>& update, size_t col) {
    // The first tile takes firstWidth columns and the full height u; the tiles after it are B
    // wide, each B rows shorter than the last.
    T* tile0 = UpdateBegin<T, B>(update);
    const size_t u = update.dim;
    const size_t w0 = update.firstWidth;
    if (col < w0) {
        return {tile0 + col * u + col, static_cast<int>(u), static_cast<int>(u - col)};
    }
    const size_t t = (col - w0) / B;
    const size_t jc = (col - w0) - t * B;
    const size_t rest = u - w0;
    // For u = 15, w0 = 3, B = 6 and col = 10, t is 1, jc is 1 and rest is 12. The tile starts at
    // 45 + 6 * 12 = 117 with ld 6, so the diagonal entry is at 117 + 6 + 1 = 124 and 5 rows
    // remain.
    T* start = tile0 + u * w0 + B * (t * rest - B * t * (t > 0 ? t - 1 : 0) / 2);
    const size_t ld = rest - t * B;
    return {start + jc * ld + jc, static_cast<int>(ld), static_cast<int>(ld - jc)};
}

// Meant to run after FactoriseFront, when the diagonal holds the reciprocals of the pivots. A zero
// pivot shows up here as infinity, and a NaN is caught by the same test.
template <typename T> bool ReciprocalPivotsFinite(const FrontView<T>& front, size_t B) {
    const T* panel = front.data;
    for (size_t c0 = 0; c0 < front.cols; c0 += B) {
        const size_t w = std::min(B, front.cols - c0);
        const size_t ld = front.rows - c0;
        for (size_t j = 0; j < w; ++j) {
            if (!std::isfinite(panel[j * ld + j])) {
                return false;
            }
        }
        panel += ld * w;
    }
    return true;
}

// Rows between height and ld are left alone, because in a shared panel or tile they belong to the
// part above this node.
template <typename T> void ZeroColumns(T* data, int ld, int height, int count) {
    for (int k = 0; k < count; ++k) {
        std::memset(static_cast<void*>(data + static_cast<size_t>(k) * ld), 0, sizeof(T) * height);
    }
}

// The run that holds child block column j, searching forward from run index r; runCount when none.
inline int RunOf(const IndexRun* runs, int runCount, int r, int j) {
    // The search does not go back, so callers must ask for ascending j and pass the previous
    // result as r.
    while (r < runCount && j >= runs[r].first + runs[r].length) {
        ++r;
    }
    return r;
}

// Adds child block column j (its runs from r on) into the destination block column at parent
// position d.
template <int N, typename T>
void AddChildColumn(const NodeColumns<T>& child, const IndexRun* runs, int runCount, int r, int d, T* dst, int dstLd) {
    const int j = child.node;
    for (; r < runCount; ++r) {
        const IndexRun& run = runs[r];
        // Only the lower triangle is stored, so a run that begins above row j is entered at j. For
        // the run {first 2, parent 5, length 4} and j = 3, a is 3, n is 3 and the rows go to
        // parent positions 6 to 8.
        const int a = std::max(run.first, j);
        const int n = run.first + run.length - a;
        if (n < 1) {
            continue;
        }
        // Child data starts at row j and the destination at row d, so both offsets are relative to
        // the diagonal of their own column.
        const T* src = child.data + static_cast<size_t>(N) * (a - j);
        T* out = dst + static_cast<size_t>(N) * (run.parent + a - run.first - d);
        // The float kernel for N = 4 handles the four columns of the node in one call; the loop
        // below does the same addition one column at a time.
        if constexpr (N == 4 && std::is_same_v<T, float>) {
            details::AccumulateStrip4<float>(StridedView<float>{out, 0, dstLd},
                                             StridedView<const float>{src, 0, child.ld}, N * n);
        } else {
            for (int k = 0; k < N; ++k) {
                // The __restrict promise holds only while the child's entries and the destination
                // column are separate memory, which callers have to ensure.
                const T* __restrict s = src + static_cast<size_t>(k) * child.ld;
                T* __restrict o = out + static_cast<size_t>(k) * dstLd;
                for (int i = 0; i < N * n; ++i) {
                    o[i] += s[i];
                }
            }
        }
    }
}

// Walks a child's node columns together with the run each one falls in.
template <int N, typename T, size_t B> struct ChildCursor {
    UpdateNodeColumns<N, T, B> walk;
    NodeColumns<T> column;
    const IndexRun* runs;
    int runCount;
    int run = 0;
    bool pending = false;

    ChildCursor(const UpdateView<T>& child, const IndexRun* childRuns, int count)
        : walk(child), runs(childRuns), runCount(count) {
        // The cursor starts on the first column that has a run. An empty child or an empty run
        // list leaves pending false, and then column and Destination must not be used.
        pending = child.dim > 0 && count >= 1 && Advance();
    }
    bool Advance() {
        if (!walk.Next(column)) {
            return false;
        }
        // Node columns come in ascending order, so the search can continue from the current run.
        run = RunOf(runs, runCount, run, column.node);
        return run < runCount;
    }
    void Step() { pending = Advance(); }
    // Parent block position of the current column; positions below the parent's pivot count are
    // pivot columns, the rest are update columns.
    int Destination() const { return runs[run].parent + column.node - runs[run].first; }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Front factorisation

template <typename T, size_t B>
int FactoriseFront(Scratch<T>& scratch, const FrontView<T>& front, const details::FrontParallelism* parallelism) {
    (void)scratch;
    const size_t m = front.rows;
    const size_t k = front.cols;
    if (k == 0) {
        return 0;
    }
    // Rounds up, so only the last panel can be narrower than B: k = 100 with B = 96 gives panels
    // of 96 and 4 columns.
    const size_t numPanels = (k + B - 1) / B;
    // Every earlier panel's rows facing the current panel, scaled by its pivots: B x w column-major
    // with stride B per earlier panel, so that all row blocks can use them at once.
    std::unique_ptr<T[]> scaled(numPanels > 1 ? new T[(numPanels - 1) * B * B] : nullptr);
    // Left-looking: panel P first receives the products of all earlier panels, then its diagonal
    // block is factorised, then the rows below are solved. Later panels stay untouched until their
    // own turn.
    for (size_t P = 0; P < numPanels; ++P) {
        const size_t c0 = P * B;
        const int w = static_cast<int>(std::min(B, k - c0));
        const int h = static_cast<int>(m - c0);
        T* panel = front.data + PanelOffset<B>(m, P);
        const int rowBlocks = (h + kFrontRowBlock - 1) / kFrontRowBlock;
        if (P > 0) {
            for (size_t Q = 0; Q < P; ++Q) {
                const T* q = front.data + PanelOffset<B>(m, Q);
                const size_t ldq = m - Q * B;
                T* S = scaled.get() + Q * B * B;
                for (size_t c = 0; c < B; ++c) {
                    // The diagonal stores reciprocals, so dividing 1 by it gives back the pivot. S
                    // then holds D * L^T for the rows of panel Q that face the current panel,
                    // which is the right-hand factor of the product below.
                    const T pivot = T(1) / q[c * ldq + c];
                    const T* row = q + c * ldq + (c0 - Q * B);
                    for (int t = 0; t < w; ++t) {
                        S[static_cast<size_t>(t) * B + c] = row[t] * pivot;
                    }
                }
            }
            auto updateRows = [&](int block) {
                // A block writes only its own rows of the panel and reads finished panels and
                // scaled, so blocks can run at the same time. Row 0 is the panel's diagonal row;
                // in panel Q the same row lies c0 - Q * B further down.
                const int r0 = block * kFrontRowBlock;
                const int rows = std::min(kFrontRowBlock, h - r0);
                for (size_t Q = 0; Q < P; ++Q) {
                    const T* q = front.data + PanelOffset<B>(m, Q) + (c0 - Q * B) + r0;
                    const int ldq = static_cast<int>(m - Q * B);
                    details::FrontalGemm<T, kPanelForm<B>>(StridedView<T>{panel + r0, 0, h},
                                                           StridedView<const T>{q, 0, ldq},
                                                           StridedView<const T>{scaled.get() + Q * B * B, 0,
                                                                                static_cast<int32_t>(B)},
                                                           rows, w, static_cast<int32_t>(B));
                }
            };
            if (parallelism) {
                parallelism->Run(rowBlocks, updateRows);
            } else {
                for (int block = 0; block < rowBlocks; ++block) {
                    updateRows(block);
                }
            }
        }
        const details::BlockView<T> diagonal{w, w, h, panel};
        // All earlier panels must have been applied to the diagonal block by now, as it is
        // factorised in place and leaves the reciprocal pivots that the steps below read.
        const details::KernelStatus status = details::LdltInPlace<T>(diagonal);
        if (status.code != 0) {
            return status.code;
        }
        const int below = h - w;
        if (below > 0) {
            const int blocks = (below + kFrontRowBlock - 1) / kFrontRowBlock;
            auto solveRows = [&](int block) {
                const int r0 = block * kFrontRowBlock;
                const int rows = std::min(kFrontRowBlock, below - r0);
                const details::BlockView<T> X{w, rows, h, panel + w + r0};
                int a = 0;
                // Columns are solved from left to right in strips of 24, with one shorter strip
                // for the rest: w = 60 gives 24, 24 and 12, and w = 6 gives a single strip of 6.
                for (; a + 24 <= w; a += 24) {
                    details::OffDiagonalSolveTail<T>({&X, a, 24}, {&diagonal, a, 24});
                }
                if (a < w) {
                    details::OffDiagonalSolveTail<T>({&X, a, w - a}, {&diagonal, a, w - a});
                }
                // Up to this point the rows hold L * D. Multiplying by the reciprocal pivots
                // leaves L, which is the form that later panels and FormUpdate expect.
                for (int j = 0; j < w; ++j) {
                    const T reciprocal = panel[static_cast<size_t>(j) * h + j];
                    T* column = X.data + static_cast<size_t>(j) * h;
                    for (int r = 0; r < rows; ++r) {
                        column[r] *= reciprocal;
                    }
                }
            };
            if (parallelism) {
                parallelism->Run(blocks, solveRows);
            } else {
                for (int block = 0; block < blocks; ++block) {
                    solveRows(block);
                }
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Update matrix formation

template <typename T, size_t B>
void FormUpdate(Scratch<T>& scratch, const FrontView<T>& front, const UpdateView<T>& update, bool overwrite,
                const details::FrontParallelism* parallelism) {
    const size_t u = update.dim;
    if (u == 0 || front.cols == 0) {
        return;
    }
    const size_t m = front.rows;
    const size_t numPanels = (front.cols + B - 1) / B;
    T* tile0 = UpdateBegin<T, B>(update);
    // Tile t, then every panel in order into it: per tile entry the same sequence of products as
    // panel by panel over all tiles.
    auto formTile = [&](int t, T* buffer) {
        size_t rowsTile;
        size_t colsTile;
        T* tile;
        if (t == 0) {
            rowsTile = u;
            colsTile = update.firstWidth;
            tile = tile0;
        } else {
            const size_t rest = u - update.firstWidth;
            const size_t tt = static_cast<size_t>(t) - 1;
            rowsTile = rest - tt * B;
            colsTile = B;
            // The same tile offset as in UpdateColumn, with tt counting the tiles after the first.
            // Tiles do not overlap, which is what lets them be formed in parallel.
            tile = tile0 + u * update.firstWidth + B * (tt * rest - B * tt * (tt > 0 ? tt - 1 : 0) / 2);
        }
        const int R = static_cast<int>(rowsTile);
        const int C = static_cast<int>(colsTile);
        for (size_t p = 0; p < numPanels; ++p) {
            const size_t c0 = p * B;
            const int w = static_cast<int>(std::min(B, front.cols - c0));
            const int h = static_cast<int>(m - c0);
            const T* panel = front.data + PanelOffset<B>(m, p);
            for (int i = 0; i < w; ++i) {
                const T pivot = T(1) / panel[static_cast<size_t>(i) * h + i];
                // The last R rows of the panel are the rows of this tile. With 21 front rows, 6
                // pivot columns, u = 15 and a first tile of width 3, tile 1 has R = 12, so its
                // rows start at row 9 of panel 0.
                const T* row = panel + static_cast<size_t>(i) * h + (h - R);
                for (int c = 0; c < C; ++c) {
                    buffer[static_cast<size_t>(i) * C + c] = row[c] * pivot;
                }
            }
            // Only the first panel may overwrite. Every later one has to add, or the products of
            // the panels before it would be lost.
            const bool first = overwrite && p == 0;
            details::FrontUpdateProduct<T>(StridedView<T>{tile, 0, R}, StridedView<const T>{panel + (h - R), 0, h},
                                           StridedView<const T>{buffer, C, 0}, R, C, w,
                                           first ? details::UpdateWrite::Overwrite : details::UpdateWrite::Accumulate);
        }
    };
    const int tiles = static_cast<int>(update.tileCount);
    if (parallelism && tiles > 1) {
        parallelism->Run(tiles, [&](int t) {
            // Tiles running at once each need their own buffer, since the pivot-scaled rows differ
            // per tile. The serial path can reuse the one scratch block.
            std::unique_ptr<T[]> buffer(new T[B * B]);
            formTile(t, buffer.get());
        });
    } else {
        for (int t = 0; t < tiles; ++t) {
            formTile(t, scratch.data);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Assembly and extend-add

template <int N, typename T, size_t B>
void AssembleFront(LMatrix<T, B>& factor, const AssemblyHelper& assembly, const MultifrontalMatrixView<N, T>& matrix,
                   int front, bool noChildren) {
    const FrontBlock& block = factor._fronts[front];
    // A front without storage has no columns to fill.
    if (FrontStorageSize(block.rows, block.cols, B) == 0) {
        return;
    }
    const FrontView<T> view = MakeFrontView(factor, front);
    const int* rowOffsets = matrix._ptr.data();
    const T* values = matrix._v.data();
    const int first = assembly._frontColumns[front];
    const int blockColumns = static_cast<int>(block.cols / N);
    for (int b = 0; b < blockColumns; ++b) {
        const ColumnPlace<T, B> place = FrontColumn<T, B>(view, static_cast<size_t>(b) * N);
        // With children, ExtendAddFirstChild has already cleared these columns and added to them,
        // so clearing them here would erase the merged contributions.
        if (noChildren) {
            ZeroColumns(place.data, place.ld, place.height, N);
        }
        const int e = first + b;
        // Column e of the permuted matrix is row R of the input, whose blocks are found by their
        // position k within that row.
        const int R = assembly._ordering[e];
        const int64_t rowStart = rowOffsets[R];
        const int64_t nb = rowOffsets[R + 1] - rowStart;
        // The N scalar rows of a block row are stored one after the other, each nb * N long. For N
        // = 3, rowStart = 10 and nb = 4 the strip starts at 90, and scalar row 1 of block k = 2
        // starts at 90 + 12 + 6 = 108.
        const T* strip = values + rowStart * N * N;
        for (const AssemblyHelper::Pair* pair = assembly.PairsBegin(e); pair != assembly.PairsEnd(e); ++pair) {
            for (int r = 0; r < N; ++r) {
                // Scalar row r of the input goes into scalar column r of the front. This
                // transposition is right only because the matrix is symmetric.
                T* out = place.data + static_cast<size_t>(r) * place.ld + static_cast<size_t>(pair->h) * N;
                const T* in = strip + r * nb * N + static_cast<int64_t>(pair->k) * N;
                for (int c = 0; c < N; ++c) {
                    out[c] += in[c];
                }
            }
        }
    }
}

// Adds a further child into a parent whose pivot and update columns already hold valid values, so
// it must come after ExtendAddFirstChild. Destinations below P go to the front, the others to the
// parent's update matrix, renumbered from 0.
template <int N, typename T, size_t B>
void ExtendAddNextChild(const UpdateView<T>& child, const FrontView<T>& parent, const UpdateView<T>& parentUpdate,
                        const IndexRun* runs, int runCount) {
    const int P = static_cast<int>(parent.cols / N);
    for (ChildCursor<N, T, B> cursor(child, runs, runCount); cursor.pending; cursor.Step()) {
        const int d = cursor.Destination();
        const ColumnPlace<T, B> place = d < P ? FrontColumn<T, B>(parent, static_cast<size_t>(d) * N)
                                              : UpdateColumn<T, B>(parentUpdate, static_cast<size_t>(d - P) * N);
        AddChildColumn<N, T>(cursor.column, runs, runCount, cursor.run, d, place.data, place.ld);
    }
}

// Merges the child that initialises the parent, writing every pivot and update column of it,
// including those the child does not reach. On the stack both update matrices end at the same
// address, so the parent's may cover entries of the child that are still to be read. The three
// steps and their order exist to read each child entry before it is overwritten.
template <int N, typename T, size_t B>
void ExtendAddFirstChild(const UpdateView<T>& child, const FrontView<T>& parent, const UpdateView<T>& parentUpdate,
                         const IndexRun* runs, int runCount) {
    const int P = static_cast<int>(parent.cols / N);
    ChildCursor<N, T, B> cursor(child, runs, runCount);

    // 1. Pivot columns: zeroed whole, then the child's column that lands there added.
    for (int b = 0; b < P; ++b) {
        const ColumnPlace<T, B> place = FrontColumn<T, B>(parent, static_cast<size_t>(b) * N);
        ZeroColumns(place.data, place.ld, place.height, N);
        // Destinations rise strictly from one child column to the next, so at most one column
        // lands on each b. After the loop, a pending column belongs to the parent's update matrix.
        if (cursor.pending && cursor.Destination() == b) {
            AddChildColumn<N, T>(cursor.column, runs, runCount, cursor.run, b, place.data, place.ld);
            cursor.Step();
        }
    }

    // 2. Compaction: when the parent's update matrix is narrower than the child's tile that holds
    // the next pending column, the unread part of that tile is packed against the tile's end with
    // the pending column's height as leading dimension, so the parent's writes that follow never
    // reach unread child entries.
    if (cursor.pending) {
        const NodeColumns<T>& column = cursor.column;
        if (parentUpdate.dim < static_cast<size_t>(column.ld) && column.rows < column.ld) {
            const int ld = column.ld;
            const int h = column.rows;
            const int tileColumns = cursor.walk.TileColumns();
            const int firstColumn = cursor.walk.ColumnInTile();
            const int s = tileColumns - firstColumn;
            T* end = cursor.walk.TileEnd();
            T* tileStart = end - static_cast<size_t>(tileColumns) * ld;
            // The last column already ends at the tile's end and stays put. The others move
            // towards the end, so going from right to left overwrites only columns already moved.
            // With ld = 6, h = 4 and 6 columns, column 4 moves from end - 10 to end - 8; the two
            // ranges overlap, hence memmove.
            for (int c = tileColumns - 2; c >= firstColumn; --c) {
                const int t = tileColumns - 1 - c;
                const T* source = tileStart + static_cast<size_t>(c) * ld + (ld - h);
                T* target = end - static_cast<size_t>(h) * t - h;
                std::memmove(static_cast<void*>(target), source, sizeof(T) * h);
            }
            T* packed = end - static_cast<size_t>(s) * h;
            // The walker must learn the new start and leading dimension for the columns still to
            // come. The current column was fetched before the move, so its copy is corrected
            // separately.
            cursor.walk.Repack(packed, h);
            cursor.column.data = packed;
            cursor.column.ld = h;
        }
    }

    // 3. Update columns, in order: stop where the child's remaining entries already lie in place;
    // otherwise build each column from the child's runs with zeros between them, or zero it.
    UpdateNodeColumns<N, T, B> parentWalk(parentUpdate);
    NodeColumns<T> target;
    while (parentWalk.Next(target)) {
        // Equal addresses arise only when both matrices share the stack's end. With separate
        // buffers the loop runs through all parent columns.
        if (cursor.pending && cursor.column.data == target.data) {
            return;
        }
        if (cursor.pending && cursor.Destination() == P + target.node) {
            const NodeColumns<T>& column = cursor.column;
            const int j = column.node;
            for (int k = 0; k < N; ++k) {
                T* out = target.data + static_cast<size_t>(k) * target.ld;
                const T* src = column.data + static_cast<size_t>(k) * column.ld;
                int fill = 0;
                for (int r = cursor.run; r < runCount; ++r) {
                    const IndexRun& run = runs[r];
                    const int a = std::max(run.first, j);
                    const int n = run.first + run.length - a;
                    if (n < 1) {
                        continue;
                    }
                    // Offset of the run's first row below the target's diagonal. With N = 3, P =
                    // 5, target node 0, j = 0 and the runs {0, 5, 1} and {1, 7, 2}, Y is 0 and
                    // then 6: entries 3 to 5 are zeroed and fill ends at 12.
                    const int Y = N * (run.parent + a - run.first - (P + target.node));
                    if (fill < Y) {
                        std::memset(static_cast<void*>(out + fill), 0, sizeof(T) * (Y - fill));
                    }
                    // Source and target can overlap when the child shares the parent's storage, so
                    // memcpy would not do.
                    std::memmove(static_cast<void*>(out + Y), src + static_cast<size_t>(N) * (a - j),
                                 sizeof(T) * N * n);
                    fill = Y + N * n;
                }
                // Rows below the last run get nothing from this child but must be zero, since
                // later children and FormUpdate add to them.
                if (fill < target.rows) {
                    std::memset(static_cast<void*>(out + fill), 0, sizeof(T) * (target.rows - fill));
                }
            }
            cursor.Step();
        } else {
            ZeroColumns(target.data, target.ld, target.rows, N);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Drivers

namespace {

// Bundles the inputs of one factorisation with the steps for a single front. It holds references
// only, so the objects must outlive it. Threads can share one instance as long as they work on
// different subtrees, because each front writes to its own panels.
template <int N, typename T, size_t B> struct FrontSteps {
    const SymbolicEliminationTree& tree;
    const FrontalOrganizer& organizer;
    LMatrix<T, B>& factor;
    const MultifrontalMatrixView<N, T>& matrix;
    const AssemblyHelper& assembly;

    // The view is anchored at the end of the storage, so size must be the updateSize computed for
    // this front; any other value would shift every tile.
    UpdateView<T> UpdateOf(int front, T* data, size_t size) const {
        const FrontBlock& block = factor._fronts[front];
        return MakeUpdateView<T, B>(data + size, block.rows - block.cols);
    }

    void Merge(int child, const UpdateView<T>& childUpdate, int parent, const UpdateView<T>& parentUpdate,
               bool first) const {
        const FrontView<T> parentView = MakeFrontView(factor, parent);
        if (first) {
            ExtendAddFirstChild<N, T, B>(childUpdate, parentView, parentUpdate, organizer.Runs(child),
                                         organizer.RunCount(child));
        } else {
            ExtendAddNextChild<N, T, B>(childUpdate, parentView, parentUpdate, organizer.Runs(child),
                                        organizer.RunCount(child));
        }
    }

    // Assembles, factorises and forms the update of one front whose children were merged; false
    // when a reciprocal pivot is not finite.
    bool Front(int front, const UpdateView<T>& update, Scratch<T>& scratch,
               const details::FrontParallelism* parallelism) const {
        const bool noChildren = tree._childOffsets[front] == tree._childOffsets[front + 1];
        AssembleFront<N, T, B>(factor, assembly, matrix, front, noChildren);
        const FrontView<T> view = MakeFrontView(factor, front);
        FactoriseFront<T, B>(scratch, view, parallelism);
        // Checked before FormUpdate, which divides by these diagonal entries and would carry a bad
        // value into the parent.
        if (!ReciprocalPivotsFinite(view, B)) {
            return false;
        }
        // A front without children has an update matrix nobody has written yet, so the first
        // product overwrites it. Otherwise the merges have filled it and the products are added.
        FormUpdate<T, B>(scratch, view, update, noChildren, parallelism);
        return true;
    }
};

// Factorises the fronts of one subtree in postorder on the calling thread. Returns -1 on success,
// or the index of the first front with a pivot that is not finite, leaving its ancestors undone.
template <int N, typename T, size_t B>
int FactorSubtreeWith(const FrontSteps<N, T, B>& steps, int subtree, Span<T> rootSpan) {
    const SymbolicEliminationTree& tree = steps.tree;
    UpdateStack<T> stack(tree, steps.organizer, subtree, rootSpan);
    std::unique_ptr<T[]> scratchData(new T[B * B]);
    Scratch<T> scratch{B * B, scratchData.get()};
    auto place = [&](int front) {
        const size_t size = steps.organizer._frontCosts[front].updateSize;
        T* data;
        // A caller that needs the root's update matrix afterwards supplies the memory for it;
        // everything else lives on the stack, which is gone on return.
        if (front == stack.root && !stack.rootSpan.empty()) {
            data = stack.rootSpan.data();
        } else {
            stack.top -= size;
            data = stack.top;
        }
        stack.entries.push_back(StackEntry<T>{front, data, size});
    };
    const FrontRange range = tree.SubtreeRange(subtree);
    for (int s = range.begin; s <= subtree; ++s) {
        // A front with children was placed when its first child was merged, so it is already on
        // top. Only a front without children gets its storage here.
        if (stack.entries.back().front != s) {
            place(s);
        }
        // Copied, not referenced, because the entry is popped below while its data is still
        // needed.
        const StackEntry<T> own = stack.entries.back();
        const UpdateView<T> update = steps.UpdateOf(s, own.data, own.size);
        if (!steps.Front(s, update, scratch, nullptr)) {
            return s;
        }
        if (s == subtree) {
            break;
        }
        stack.entries.pop_back();
        // Releases the child's space without touching its contents. With the child at 247 to 400,
        // top returns to 400 and a parent of size 108 is placed at 292 to 400, over the child's
        // tail. ExtendAddFirstChild is written for exactly this overlap.
        stack.top = own.data + own.size;
        const int p = stack.parents[s];
        const bool first = stack.entries.back().front != p;
        if (first) {
            place(p);
        }
        const StackEntry<T>& parentEntry = stack.entries.back();
        steps.Merge(s, update, p, steps.UpdateOf(p, parentEntry.data, parentEntry.size), first);
    }
    return -1;
}

// Clears in pieces of 262144 entries. A count of 600000 gives 3 pieces, the last one starting at
// 524288 with 75712 entries; a count of 0 gives none.
template <typename T> void ClearInParallel(T* data, size_t count) {
    constexpr size_t kPiece = size_t(1) << 18;
    const int pieces = static_cast<int>((count + kPiece - 1) / kPiece);
    ParallelForN("MultifrontalClear", pieces, 1, [data, count](int piece) {
        const size_t begin = static_cast<size_t>(piece) * kPiece;
        const size_t end = std::min(count, begin + kPiece);
        std::memset(static_cast<void*>(data + begin), 0, sizeof(T) * (end - begin));
    });
}

} // namespace

// Serial entry point for one subtree. It does not clear the factor's storage as a whole. With an
// empty rootSpan the root's update matrix stays on the internal stack, so a caller that wants it
// has to pass updateSize entries.
template <int N, typename T, size_t B>
int FactorSubtree(const SymbolicEliminationTree& tree, const FrontalOrganizer& organizer, LMatrix<T, B>& factor,
                  const MultifrontalMatrixView<N, T>& matrix, const AssemblyHelper& assembly, int subtree,
                  Span<T> rootSpan) {
    const FrontSteps<N, T, B> steps{tree, organizer, factor, matrix, assembly};
    return FactorSubtreeWith(steps, subtree, rootSpan);
}

// Factorises the whole forest. A failed pivot is reported with its front index and a failed
// allocation as OutOfMemory; in both cases the factor is only partly computed.
template <int N, typename T, size_t B>
MultifrontalResult FactorizeMultifrontal(const SymbolicEliminationTree& tree, const FrontalOrganizer& organizer,
                                         LMatrix<T, B>& factor, const MultifrontalMatrixView<N, T>& matrix,
                                         const AssemblyHelper& assembly, bool parallel) {
    const int nf = tree.NumFronts();
    TaskScheduler* scheduler = parallel ? TaskScheduler::TryGet() : nullptr;
    const int helpers = scheduler != nullptr ? scheduler->GetNumOtherThreads() : 0;
    const FrontSteps<N, T, B> steps{tree, organizer, factor, matrix, assembly};
    MultifrontalResult result;
    try {
        ClearInParallel(factor._data, factor._size);
        if (helpers == 0 || nf == 0) {
            // The children of index nf are the roots of the separate trees, so this covers every
            // front one tree at a time.
            for (int c = tree._childOffsets[nf]; c < tree._childOffsets[nf + 1]; ++c) {
                const int bad = FactorSubtreeWith(steps, tree._children[c], Span<T>());
                if (bad >= 0) {
                    return {MultifrontalStatus::BadPivot, bad};
                }
            }
            return result;
        }

        // Branches: independent subtrees, largest first, each root's update matrix in a buffer of
        // its own.
        const BranchSelection selection = organizer.PickBranches(tree, nf, helpers + 1);
        DynamicArray<int> branches;
        branches.Reserve(selection.branches.size());
        for (const int b : selection.branches) {
            // The selection can hold nf itself, which is no real front. Dropping it leaves its
            // fronts outside every branch, and the loop over split fronts then handles them.
            if (b < nf) {
                branches.push_back(b);
            }
        }
        // Starting with the heaviest subtree keeps a long one from being picked up last while the
        // other threads sit idle.
        std::sort(branches.begin(), branches.end(), [&organizer](int a, int b) {
            return organizer._frontCosts[a].factorFlops > organizer._frontCosts[b].factorFlops;
        });
        DynamicArray<char> inBranch;
        inBranch.Resize(static_cast<size_t>(nf), 0);
        DynamicArray<std::unique_ptr<T[]>> updates;
        updates.Resize(static_cast<size_t>(nf));
        for (const int b : branches) {
            const FrontRange range = tree.SubtreeRange(b);
            std::fill(inBranch.begin() + range.begin, inBranch.begin() + range.end, char(1));
            const size_t size = organizer._frontCosts[b].updateSize;
            if (size > 0) {
                // The buffer must outlive the worker that fills it, since the parent merges it
                // only after all branches are done.
                updates[b].reset(new T[size]);
            }
        }
        std::atomic<int> firstBad{nf};
        const details::FrontParallelism pool{scheduler, helpers};
        pool.Run(static_cast<int>(branches.size()), [&](int i) {
            const int b = branches[i];
            const size_t size = organizer._frontCosts[b].updateSize;
            const int bad = FactorSubtreeWith(steps, b, Span<T>(updates[b].get(), size));
            if (bad >= 0) {
                int seen = firstBad.load();
                // Keeps the smallest failing index whatever the order of arrival: a failed
                // exchange reloads seen, and the loop ends once bad is no longer smaller. Reports
                // of 7 and 4 leave 4.
                while (bad < seen && !firstBad.compare_exchange_weak(seen, bad)) {
                }
            }
        });
        if (firstBad.load() < nf) {
            return {MultifrontalStatus::BadPivot, firstBad.load()};
        }

        // The split fronts, in postorder; each merges its children's update matrices in index
        // order, the first one initialising, as the serial order does.
        std::unique_ptr<T[]> scratchData(new T[B * B]);
        Scratch<T> scratch{B * B, scratchData.get()};
        // Ascending order guarantees that each child is either a finished branch or a split front
        // handled earlier, so its update matrix is ready.
        for (int s = 0; s < nf; ++s) {
            if (inBranch[s]) {
                continue;
            }
            const size_t size = organizer._frontCosts[s].updateSize;
            if (size > 0) {
                updates[s].reset(new T[size]);
            }
            const UpdateView<T> update = steps.UpdateOf(s, updates[s].get(), size);
            for (int c = tree._childOffsets[s]; c < tree._childOffsets[s + 1]; ++c) {
                const int child = tree._children[c];
                const size_t childSize = organizer._frontCosts[child].updateSize;
                steps.Merge(child, steps.UpdateOf(child, updates[child].get(), childSize), s, update,
                            c == tree._childOffsets[s]);
                // Once merged, the child's matrix is not read again, so freeing it here keeps the
                // memory peak down.
                updates[child].reset();
            }
            const FrontBlock& block = factor._fronts[s];
            const double work = static_cast<double>(block.rows) * static_cast<double>(block.rows) *
                                static_cast<double>(block.cols);
            // Large fronts borrow the workers, which are free again because the branches have
            // finished. With 96 pivot columns, 200 rows give 3.84e6 and stay serial, while 210
            // rows give about 4.23e6 and run in parallel.
            if (!steps.Front(s, update, scratch, work >= kParallelFrontWork ? &pool : nullptr)) {
                return {MultifrontalStatus::BadPivot, s};
            }
        }
    } catch (const std::bad_alloc&) {
        // A failed allocation on a worker arrives here too, as Run rethrows it on this thread. No
        // single front is to blame, hence -1.
        return {MultifrontalStatus::OutOfMemory, -1};
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Instances

#define TARVO_MULTIFRONTAL_FRONT_STEPS(T, B)                                                                          \
    template TARVO_CORE_API int FactoriseFront<T, B>(Scratch<T>&, const FrontView<T>&,                                \
                                                     const details::FrontParallelism*);                                \
    template TARVO_CORE_API void FormUpdate<T, B>(Scratch<T>&, const FrontView<T>&, const UpdateView<T>&, bool,       \
                                                  const details::FrontParallelism*);

// N must divide B so that a node's columns stay within one panel or tile: 96 allows 1, 2, 3 and 4,
// and 6 allows 1 and 3.
#define TARVO_MULTIFRONTAL_INSTANCE(N, T, B)                                                                          \
    template TARVO_CORE_API void AssembleFront<N, T, B>(LMatrix<T, B>&, const AssemblyHelper&,                        \
                                                        const MultifrontalMatrixView<N, T>&, int, bool);              \
    template TARVO_CORE_API void ExtendAddFirstChild<N, T, B>(const UpdateView<T>&, const FrontView<T>&,              \
                                                              const UpdateView<T>&, const IndexRun*, int);             \
    template TARVO_CORE_API void ExtendAddNextChild<N, T, B>(const UpdateView<T>&, const FrontView<T>&,               \
                                                             const UpdateView<T>&, const IndexRun*, int);              \
    template TARVO_CORE_API int FactorSubtree<N, T, B>(const SymbolicEliminationTree&, const FrontalOrganizer&,       \
                                                       LMatrix<T, B>&, const MultifrontalMatrixView<N, T>&,            \
                                                       const AssemblyHelper&, int, Span<T>);                           \
    template TARVO_CORE_API MultifrontalResult FactorizeMultifrontal<N, T, B>(                                        \
        const SymbolicEliminationTree&, const FrontalOrganizer&, LMatrix<T, B>&, const MultifrontalMatrixView<N, T>&, \
        const AssemblyHelper&, bool);

// The templates are defined in this source file, so a combination used elsewhere needs an entry
// here to link. The front steps do not depend on N and are therefore listed once per T and B.
TARVO_MULTIFRONTAL_FRONT_STEPS(float, 96)
TARVO_MULTIFRONTAL_FRONT_STEPS(double, 96)
TARVO_MULTIFRONTAL_FRONT_STEPS(float, 6)
TARVO_MULTIFRONTAL_FRONT_STEPS(double, 6)

TARVO_MULTIFRONTAL_INSTANCE(1, float, 96)
TARVO_MULTIFRONTAL_INSTANCE(3, float, 96)
TARVO_MULTIFRONTAL_INSTANCE(4, float, 96)
TARVO_MULTIFRONTAL_INSTANCE(1, double, 96)
TARVO_MULTIFRONTAL_INSTANCE(2, double, 96)
TARVO_MULTIFRONTAL_INSTANCE(3, double, 96)
TARVO_MULTIFRONTAL_INSTANCE(4, double, 96)
TARVO_MULTIFRONTAL_INSTANCE(1, double, 6)
TARVO_MULTIFRONTAL_INSTANCE(3, float, 6)
TARVO_MULTIFRONTAL_INSTANCE(3, double, 6)

} // namespace tarvo
