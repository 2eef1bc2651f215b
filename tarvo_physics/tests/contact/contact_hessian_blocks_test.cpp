/*
 * Checks the assembly of contact stiffness, J^T K J, into the operator for one record or a pair of
 * them. For a batch, K times J is written to each record's ContactKJBatch; self blocks and
 * coupling blocks then read it, either scattering at once or accumulating until their finaliser
 * runs. RunAndCompare drives that sequence and compares the result with a dense sum in double. The
 * last test covers rigid pairs, where slots found once in a block-sparse pattern replace the
 * search for each block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "contact/tarvo_contact_hessian_blocks.h"
#include "tarvo_core/utils/index_groups.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Floats = std::vector<float>;
using Ints = std::vector<int>;

float Wave(int i, float scale) { return scale * std::sin(0.7f * float(i) + 0.3f); }

// A hand-made record: per-row lists (or one shared list), ramp values, an optional basis of
// valueCols x indicesPerRow stored column by column.
struct Record {
    ContactJac jac;
    // The record's basis view points into this vector, so the vector has to live as long as the
    // record is used and must not be resized after the view is set.
    Floats basis;
};

// The lists must have equal lengths, as the first one sets the row length. The seed shifts the
// wave, so two records in one test get different values.
std::unique_ptr<Record> MakeRecord(const std::vector<Ints>& lists, bool sharedIndices, bool sharedValues,
                                   int valueCols, int numContacts, bool withBasis, int seed) {
    auto record = std::make_unique<Record>();
    ContactJac& jac = record->jac;
    jac.Resize(sharedIndices, sharedValues, valueCols, int(lists[0].size()), numContacts);
    for (size_t i = 0; i < lists.size(); ++i) {
        std::copy(lists[i].begin(), lists[i].end(), jac.RowIndices(int(i)));
    }
    for (int i = 0; i < jac.NumValueRows() * valueCols * 3; ++i) {
        jac.values.data()[i] = Wave(i + 11 * seed, 1.0f);
    }
    if (withBasis) {
        record->basis.resize(size_t(valueCols) * lists[0].size());
        for (size_t i = 0; i < record->basis.size(); ++i) {
            record->basis[i] = Wave(int(i) + 5 * seed, 0.8f);
        }
        // Set only once the vector has its final size, because the view keeps the raw pointer.
        jac.basis = {valueCols, int(lists[0].size()), record->basis.data()};
    }
    jac.CompressIndices();
    return record;
}

// Symmetric 3x3 stiffness of entry k, row-major.
std::vector<double> Stiffness(int k) {
    std::vector<double> K(9);
    for (int r = 0; r < 3; ++r) {
        for (int c = r; c < 3; ++c) {
            // Both mirrored entries are written together. The symmetry matters: the coupling of y
            // with x is then the transpose of that of x with y, and one block can serve both. For
            // k = 0 the first diagonal entry is 2 + 0.3 * cos(0) = 2.3.
            K[size_t(3 * r + c)] = K[size_t(3 * c + r)] = (r == c ? 2.0 : 0.0) + 0.3 * std::cos(double(k + r * 3 + c));
        }
    }
    return K;
}

// Entry k of a record as a 3 x dofs matrix over the operator's dofs (row-major, double).
std::vector<double> GlobalJacobian(const ContactJac& jac, int k, int dofs) {
    std::vector<double> G(size_t(3 * dofs), 0.0);
    const float* J = jac.RowValues(k);
    const int* list = jac.RowIndices(k);
    for (int c = 0; c < jac.valueColsPerRow; ++c) {
        for (int i = 0; i < jac.indicesPerRow; ++i) {
            // Without a basis the identity is used, so value column i belongs to list entry i.
            // With one, the element for column c and entry i is at c + i * rows, as the basis is
            // stored by columns.
            const double u = jac.HasBasis() ? jac.basis.data[c + i * jac.basis.rows] : (c == i ? 1.0 : 0.0);
            for (int r = 0; r < 3; ++r) {
                // Adds, since with a basis several value columns contribute to the same dof.
                G[size_t(r * dofs + list[i])] += double(J[3 * c + r]) * u;
            }
        }
    }
    return G;
}

class ContactHessianBlocksTest : public testing::LogCaptureTest {
protected:
    // The size of the dense operator; the index lists given to RunAndCompare have to stay below
    // it.
    static constexpr int kDofs = 24;

    // Runs the batches through every self and coupling item of the records (in the evaluation's
    // order: selves, then couplings, then the finalisers) into a dense operator, and compares it
    // with the sum over entries and ordered record pairs of G_X^T K G_Y.
    static void RunAndCompare(const std::vector<const ContactJac*>& jacs, const std::vector<Ints>& batches) {
        // The blocks hold pointers to these KJ batches. Declared first, the batches are destroyed
        // last.
        std::vector<std::unique_ptr<ContactKJBatch>> kj;
        std::vector<std::unique_ptr<ContactSelfBlock>> selves;
        std::vector<std::unique_ptr<ContactCouplingBlock>> couplings;
        for (const ContactJac* jac : jacs) {
            kj.push_back(std::make_unique<ContactKJBatch>(jac, nullptr));
        }
        for (size_t i = 0; i < jacs.size(); ++i) {
            selves.push_back(std::make_unique<ContactSelfBlock>(jacs[i], kj[i].get(), nullptr));
            // Each unordered pair gets one coupling block, while the reference below sums ordered
            // pairs. For two records that is one block against the two terms (x, y) and (y, x), so
            // the block has to supply its transpose too.
            for (size_t j = i + 1; j < jacs.size(); ++j) {
                couplings.push_back(
                    std::make_unique<ContactCouplingBlock>(jacs[i], jacs[j], kj[i].get(), kj[j].get(), nullptr));
            }
        }
        Floats dense(size_t(kDofs * kDofs), 0.0f);
        MatrixViewVariant hessian = DenseMatrixView(dense.data(), kDofs, kDofs);
        std::vector<double> expected(size_t(kDofs * kDofs), 0.0);
        for (const Ints& batch : batches) {
            for (size_t p = 0; p < batch.size(); ++p) {
                const std::vector<double> K = Stiffness(batch[p]);
                for (size_t x = 0; x < jacs.size(); ++x) {
                    const ContactJac& jac = *jacs[x];
                    const float* J = jac.RowValues(batch[p]);
                    // The slot is the position in the batch, not the sample number: for the batch
                    // {3}, sample 3 uses slot 0.
                    float* KJ = kj[x]->kj[p].Data();
                    for (int r = 0; r < 3; ++r) {
                        for (int c = 0; c < jac.valueColsPerRow; ++c) {
                            // Writes K * J with the value columns running along each of three
                            // rows, while J itself has three floats per column. The products are
                            // summed in double and rounded once.
                            KJ[r * jac.valueColsPerRow + c] = float(K[size_t(3 * r)] * J[3 * c] +
                                                                    K[size_t(3 * r + 1)] * J[3 * c + 1] +
                                                                    K[size_t(3 * r + 2)] * J[3 * c + 2]);
                        }
                    }
                }
                for (const ContactJac* x : jacs) {
                    for (const ContactJac* y : jacs) {
                        const std::vector<double> Gx = GlobalJacobian(*x, batch[p], kDofs);
                        const std::vector<double> Gy = GlobalJacobian(*y, batch[p], kDofs);
                        for (int i = 0; i < kDofs; ++i) {
                            for (int j = 0; j < kDofs; ++j) {
                                double s = 0.0;
                                for (int r = 0; r < 3; ++r) {
                                    for (int c = 0; c < 3; ++c) {
                                        s += Gx[size_t(r * kDofs + i)] * K[size_t(3 * r + c)] *
                                             Gy[size_t(c * kDofs + j)];
                                    }
                                }
                                // Stored by columns, like the dense operator it is compared with:
                                // row i, column j is at i + j * kDofs.
                                expected[size_t(i + j * kDofs)] += s;
                            }
                        }
                    }
                }
            }
            // The blocks have to run before the next batch starts, because that batch overwrites
            // the same KJ slots.
            for (auto& self : selves) {
                AccumulateSelfBlockBatch(*self, batch.data(), int(batch.size()), hessian);
            }
            for (auto& coupling : couplings) {
                AccumulateCouplingBlockBatch(*coupling, batch.data(), int(batch.size()), hessian);
            }
        }
        // Deferred blocks have written nothing to the operator so far. They are finished after the
        // last batch, so that each contributes its whole sum once.
        for (auto& self : selves) {
            FinalizeSelfBlock(*self, hessian);
        }
        for (auto& coupling : couplings) {
            FinalizeCouplingBlock(*coupling, hessian);
        }
        for (int i = 0; i < kDofs * kDofs; ++i) {
            EXPECT_NEAR(dense[size_t(i)], expected[size_t(i)], 1e-4 * (1.0 + std::abs(expected[size_t(i)])))
                << "row " << i % kDofs << " col " << i / kDofs;
        }
    }
};

TEST_F(ContactHessianBlocksTest, MicroKernelsMatchAPlainLoopForEveryColumnCount) {
    for (int m : {1, 15, 16, 17, 31, 32, 33, 48}) {
        SCOPED_TRACE(m);
        const int n = 5;
        // X has three rows with a stride of m + 1, one float of padding each, so a kernel that
        // took m for the stride would read the wrong values.
        Floats X(size_t(3 * (m + 1)));
        for (size_t i = 0; i < X.size(); ++i) {
            X[i] = Wave(int(i), 1.3f);
        }
        Floats J(size_t(3 * n));
        for (size_t i = 0; i < J.size(); ++i) {
            J[i] = Wave(int(i) + 40, 0.9f);
        }
        auto value = [&](int r, int c) {
            const float* j = J.data() + 3 * r;
            // The same fused order as the kernels, which lets the results be compared for
            // equality. Column c of X is gathered over the stride, and row r of the result belongs
            // to column r of J.
            return std::fma(j[2], X[size_t(2 * (m + 1) + c)], std::fma(j[1], X[size_t((m + 1) + c)], j[0] * X[size_t(c)]));
        };
        // The 7 must vanish in the set variants; the 0.25 must remain in the add variants, added
        // after the product is complete.
        Floats plainSet(size_t(n * m), 7.0f);
        Floats plainAdd(size_t(n * m), 0.25f);
        Floats transSet(size_t(m * n), 7.0f);
        Floats transAdd(size_t(m * n), 0.25f);
        JacTransposeMulSet(plainSet.data(), m, X.data(), m + 1, J.data(), m, n);
        JacTransposeMulAdd(plainAdd.data(), m, X.data(), m + 1, J.data(), m, n);
        JacTransposeMulSetTransposed(transSet.data(), n, X.data(), m + 1, J.data(), m, n);
        JacTransposeMulAddTransposed(transAdd.data(), n, X.data(), m + 1, J.data(), m, n);
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < m; ++c) {
                EXPECT_EQ(plainSet[size_t(r * m + c)], value(r, c));
                EXPECT_EQ(plainAdd[size_t(r * m + c)], 0.25f + value(r, c));
                // The transposed variants put the same value at row c, column r, with a stride of
                // n.
                EXPECT_EQ(transSet[size_t(c * n + r)], value(r, c));
                EXPECT_EQ(transAdd[size_t(c * n + r)], 0.25f + value(r, c));
            }
        }
    }
}

// Per-row records scatter each batch at once: a batch of three samples with identical lists, then
// one sample with other lists; one record reads shared values.
TEST_F(ContactHessianBlocksTest, PerRowRecordsScatterEveryBatchWithTheirCoupling) {
    const Ints a0{0, 1, 2, 3, 4};
    const Ints a1{5, 6, 7, 8, 9};
    const Ints b0{12, 13, 14};
    const Ints b1{15, 16, 17};
    auto a = MakeRecord({a0, a0, a0, a1}, false, false, 5, 4, false, 1);
    auto b = MakeRecord({b0, b0, b0, b1}, false, true, 3, 4, false, 2);
    // The first batch has one list throughout for each record, so its samples can share a scatter.
    // Sample 3 comes alone in the second batch because its lists differ.
    RunAndCompare({&a->jac, &b->jac}, {{0, 1, 2}, {3}});
}

// A shared-list record with a basis beside a per-row one: its self block is deferred and projected,
// the coupling is formed through its basis each batch (b is the shared side whatever the order).
TEST_F(ContactHessianBlocksTest, SharedRecordWithBasisBesideAPerRowRecord) {
    const Ints list{0, 1, 2, 3};
    auto perRow = MakeRecord({list, list, list}, false, false, 4, 3, false, 3);
    auto shared = MakeRecord({{10, 11, 12, 13, 14}}, true, false, 6, 3, true, 4);
    // The shared record is passed first here, so the coupling block gets it as its first side. Its
    // six value columns map through a 6 x 5 basis onto dofs 10 to 14, away from the other record's
    // 0 to 3.
    RunAndCompare({&shared->jac, &perRow->jac}, {{0, 1}, {2}});
}

TEST_F(ContactHessianBlocksTest, TwoSharedRecordsAreAccumulatedAndFinishedOnce) {
    struct Case {
        bool basisA;
        bool basisB;
    };
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << c.basisA << c.basisB);
        // Without a basis the index list has one entry per value column.
        auto a = MakeRecord({c.basisA ? Ints{0, 1, 2} : Ints{0, 1, 2, 3}}, true, false, 4, 7, c.basisA, 5);
        auto b = MakeRecord({c.basisB ? Ints{8, 9} : Ints{8, 9, 10, 11, 12}}, true, false, 5, 7, c.basisB, 6);
        // Seven samples come as a batch of six and a batch of one, so a deferred block has to
        // carry its sum from one batch to the next before it is finished.
        RunAndCompare({&a->jac, &b->jac}, {{0, 1, 2, 3, 4, 5}, {6}});
    }
}

TEST_F(ContactHessianBlocksTest, DeferredBlocksReachTheOperatorOnlyAtTheFinish) {
    auto a = MakeRecord({{0, 1, 2}}, true, false, 3, 2, false, 7);
    ContactKJBatch kj(&a->jac, nullptr);
    ContactSelfBlock self(&a->jac, &kj, nullptr);
    // The premise of the test: a shared list makes the self block deferred. If it were not, the
    // zero check below would mean nothing.
    ASSERT_TRUE(self.deferred);
    for (RowMajorFloatMatrix& buffer : kj.kj) {
        // Three rows of three value columns make nine floats. Any non-zero content will do, since
        // only the moment of the write is tested.
        std::fill(buffer.Data(), buffer.Data() + 9, 1.0f);
    }
    Floats dense(9, 0.0f);
    MatrixViewVariant hessian = DenseMatrixView(dense.data(), 3, 3);
    const int samples[2] = {0, 1};
    AccumulateSelfBlockBatch(self, samples, 2, hessian);
    EXPECT_EQ(dense, Floats(9, 0.0f));
    FinalizeSelfBlock(self, hessian);
    // Shows just that something arrived; the values themselves are compared in RunAndCompare.
    EXPECT_NE(dense, Floats(9, 0.0f));
}

// A rigid pair's slots, found once in a 3-block pattern, take its four blocks where a scatter
// through the pattern puts them; a side without dofs takes none, and a layout or pattern that
// cannot hold the blocks finds no slots.
TEST(RigidPairSlotsTest, SlotsTakeTheBlocksWhereTheScatterPutsThem) {
    constexpr int kBlockRows = 6;
    float blocks[3][36];
    for (int b = 0; b < 3; ++b) {
        for (int i = 0; i < 36; ++i) {
            blocks[b][i] = Wave(i + 40 * b, 1.0f);
        }
    }
    const float* hAA = blocks[0];
    const float* hBB = blocks[1];
    const float* hAB = blocks[2];
    // Block rows 0-1 (B's dofs 0-5) and 3-4 (A's dofs 9-14) store every block column of both,
    // with block column 5 beside them; row 2 and 5 store only their diagonal.
    DynamicArray<int> ptr{0};
    // The row pointers come out as 0, 5, 10, 11, 16, 21, 22: 22 stored blocks with 9 values each.
    DynamicArray<int> idx;
    for (int r = 0; r < kBlockRows; ++r) {
        const Ints columns = r == 2 || r == 5 ? Ints{r} : Ints{0, 1, 3, 4, 5};
        for (const int c : columns) {
            idx.push_back(c);
        }
        ptr.push_back(int(idx.size()));
    }
    struct Case {
        const char* name;
        // The starts count scalar dofs, so 9 is block row 3. A start of -1 marks a side without
        // dofs, and -2 one that these slots cannot serve.
        int32_t startA;
        int32_t startB;
        bool found;
    };
    // In the last case B would cover block rows 2 and 3. Row 2 stores only its diagonal, so the
    // block at row 2, column 3 is absent and the search has to fail.
    const Case cases[] = {
        {"two bodies", 9, 0, true},
        {"a static collider", 9, -1, true},
        {"a static colliding side", -1, 0, true},
        {"a side of another layout", 9, -2, false},
        {"a block the pattern lacks", 9, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds a new matrix on each call, copying the pattern because the arrays are moved into
        // the matrix. The values start out mostly non-zero, so blocks that were set instead of
        // added would show.
        const auto makeMatrix = [&ptr, &idx] {
            DynamicArray<int> rows;
            DynamicArray<int> columns;
            DynamicArray<float> values;
            for (const int p : ptr) {
                rows.push_back(p);
            }
            for (const int c : idx) {
                columns.push_back(c);
            }
            for (size_t v = 0; v < idx.size() * 9; ++v) {
                values.push_back(0.125f * float(v % 13));
            }
            return OwningBlockSparseMatrix<3>(kBlockRows, std::move(rows), std::move(columns), std::move(values));
        };
        OwningBlockSparseMatrix<3> slotted = makeMatrix();
        OwningBlockSparseMatrix<3> scattered = makeMatrix();
        RigidPairSlots slots;
        ASSERT_EQ(FindRigidPairSlots(MakeView(slotted), c.startA, c.startB, slots), c.found);
        // Without slots there is nothing to add; the refusal itself was the check.
        if (!c.found) {
            continue;
        }
        AddRigidPairBlocksAtSlots(slots, slotted._v.data(), hAA, hBB, hAB);
        // The same blocks through the pattern's search, B's rows and A's columns being H_AB's
        // transpose.
        MatrixViewVariant target = MakeView(scattered);
        float hBA[36];
        // The blocks are row-major here, so the transpose swaps the two indices: element (1, 0) of
        // hBA is element (0, 1) of hAB.
        for (int r = 0; r < 6; ++r) {
            for (int k = 0; k < 6; ++k) {
                hBA[6 * r + k] = hAB[6 * k + r];
            }
        }
        const auto add = [&target](int32_t rows, int32_t cols, const float* block) {
            // One group of six consecutive dofs per side, starting at element 0 of the block.
            const IndexGroup rg{0, rows, 6};
            const IndexGroup cg{0, cols, 6};
            MatAddSubBlocks(target, Span<const IndexGroup>(&rg, 1), Span<const IndexGroup>(&cg, 1),
                            ConstRowMajorMatrixView(block, 6, 6));
        };
        if (c.startA >= 0) {
            add(c.startA, c.startA, hAA);
        }
        if (c.startB >= 0) {
            add(c.startB, c.startB, hBB);
        }
        // The off-diagonal blocks need dofs on both sides. Against a static side only the moving
        // body's own block is added.
        if (c.startA >= 0 && c.startB >= 0) {
            add(c.startA, c.startB, hAB);
            add(c.startB, c.startA, hBA);
        }
        // Compares the whole value array, including the blocks beside the pair's own, so a stray
        // write fails too. Equality is exact because each variant makes one addition per value.
        for (size_t v = 0; v < slotted._v.size(); ++v) {
            ASSERT_EQ(slotted._v[v], scattered._v[v]) << "value " << v;
        }
    }
}

} // namespace
} // namespace tarvo
