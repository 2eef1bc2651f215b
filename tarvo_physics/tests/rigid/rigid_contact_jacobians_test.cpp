/*
 * Checks the Jacobian blocks that turn a rigid body's six increments, translation first and then a
 * world rotation vector, into the motion of contact points, both when the body brings the samples
 * and when it is the collider. The tests fill a shared contact record and sample set, wrap the
 * record in a one-entry list, run the setup function and read the rows back through small
 * accessors. An entry points at the record, so a test can change the record and run the setup
 * again on the same entry. Expected values come from hand-computed lever arms, central differences
 * or a freshly built entry. The last test feeds inconsistent inputs and counts the recorded
 * assertions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "rigid/tarvo_rigid_contact_jacobians.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Rows = NdArray<Simd<float, 4>, 3>;

Quaternion FromRotationVector(const Vec3& v) {
    const float angle = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector has no axis and would make s a division of 0 by 0, which is NaN.
    if (angle == 0.0f) {
        return Quaternion::Identity();
    }
    const float s = std::sin(0.5f * angle) / angle;
    return {v[0] * s, v[1] * s, v[2] * s, std::cos(0.5f * angle)};
}

// The rows of q's rotation matrix: what detection stores as a to-collider Jacobian of a collider
// whose world rotation is q^-1.
Rows RowsOf(const Quaternion& q) {
    Rows rows;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Column j of a rotation matrix is the image of unit axis j, so entry (i, j) is
            // component i of the rotated axis.
            Vec3 e{0.0f, 0.0f, 0.0f};
            e[j] = 1.0f;
            rows[i][j] = q.Rotate(e)[i];
        }
        // The rows have four lanes but the matrix fills three; the fourth is padding, which Apply
        // does not read.
        rows[i][3] = 0.0f;
    }
    return rows;
}

// Matrix times vector over the first three lanes. With the rows of RowsOf(q) it gives the same
// vector as q.Rotate(v), up to rounding.
Vec3 Apply(const Rows& t, const Vec3& v) {
    Vec3 out;
    for (int i = 0; i < 3; ++i) {
        out[i] = t[i][0] * v[0] + t[i][1] * v[1] + t[i][2] * v[2];
    }
    return out;
}

// Column j (of 6) of row k's block.
Vec3 Column(const ContactJac& jac, int32_t k, int j) {
    // A row's block is stored column after column, three floats each, so column 4 starts at float
    // 12 of the 18.
    const float* v = jac.RowValues(k) + 3 * j;
    return {v[0], v[1], v[2]};
}

// Copies the indices of row k into a vector that can be compared with a literal list. It reads
// indicesPerRow entries, so the Jacobian must have been filled and k must be a valid row.
std::vector<int> Indices(const ContactJac& jac, int32_t k) {
    return std::vector<int>(jac.RowIndices(k), jac.RowIndices(k) + jac.indicesPerRow);
}

// The body after increment entry j (translation, then world rotation vector) of size h: the centre
// of mass moves, the body turns about it, and the root frame follows rigidly.
void Increment(const TransformRT& com, const TransformRT& root, int j, float h, TransformRT& comOut,
               TransformRT& rootOut) {
    // Where the root sits relative to the centre of mass is taken before the step. Applying it
    // again to the stepped pose keeps the body rigid, so a turn about the centre of mass also
    // swings the root's origin.
    const TransformRT comFromRoot = com.Inverse() * root;
    comOut = com;
    if (j < 3) {
        comOut.translation[size_t(j)] += h;
    } else {
        Vec3 w{0.0f, 0.0f, 0.0f};
        w[size_t(j - 3)] = h;
        // The small turn multiplies from the left, which makes its axis a world axis. On the right
        // it would turn about the body's own axes, and the differences would disagree with the
        // blocks once the body is rotated.
        comOut.rotation = FromRotationVector(w) * com.rotation;
    }
    rootOut = comOut * comFromRoot;
}

// Holds the inputs that the setup functions read. The entries built here keep a raw pointer to
// record_, so they must not outlive the fixture, and a change to record_ shows in entries that
// were built earlier.
class RigidContactJacobiansTest : public testing::LogCaptureTest {
protected:
    // One colliding entry over record_, ContactType 2.
    CCollJacs<CollRole::Colliding> CollidingEntry(bool bothRigid, ContactType type = ContactType::Sync) {
        CCollJacs<CollRole::Colliding> jacs;
        CollJacEntry entry;
        entry._contactType = int32_t(type);
        entry._contact = &record_;
        // An entry owns two blocks. The tests read block 0 through First, and block 1 has to stay
        // empty after a colliding setup.
        entry._jac = std::make_unique<std::array<ContactJac, 2>>();
        entry._bothRigid = bothRigid;
        // The entry owns its blocks through a unique_ptr, so it can be moved into the list but not
        // copied.
        jacs.value.push_back(std::move(entry));
        return jacs;
    }
    // One collider entry over record_, ContactType 2.
    CCollJacs<CollRole::Collider> ColliderEntry(bool bothRigid) {
        CCollJacs<CollRole::Collider> jacs;
        // Fills the entry in place inside the list; the reference holds because nothing else is
        // appended before the return.
        CollJacEntry& entry = jacs.value.emplace_back();
        entry._contactType = int32_t(ContactType::Sync);
        entry._contact = &record_;
        entry._jac = std::make_unique<std::array<ContactJac, 2>>();
        entry._bothRigid = bothRigid;
        return jacs;
    }
    // Returns a reference into the list's first entry, which lets a test keep it across later
    // setup calls on the same list and see the refilled values.
    template <CollRole R> static const ContactJac& First(const CCollJacs<R>& jacs) { return (*jacs.value[0]._jac)[0]; }

    ContactDetectionResult record_;
    // Four samples, so the entries of sampleIndices must lie between 0 and 3.
    CContactSamples<TimeStep::Current> samples_{4};
    // Where the body's dofs start in the global numbering: an offset of 12 turns local dofs 0 to 5
    // into 12 to 17.
    CDofOffset offset_;
};

TEST_F(RigidContactJacobiansTest, SampleOneUnitAlongXGivesTheLeverArmBlock) {
    // The single contact names sample 2, so row 0 has to look its point up through sampleIndices
    // and cannot take position 0.
    samples_.positions[2] = Vec3{1.0f, 0.0f, 0.0f};
    record_.sampleIndices = {2};
    // One rotation serves the whole record. The identity leaves the columns in world axes, which
    // makes them easy to state by hand.
    record_.colliderRotations.push_back(RowsOf(Quaternion::Identity()));
    offset_.dofsOffset = 12;
    CCollJacs<CollRole::Colliding> jacs = CollidingEntry(false);
    // The two empty arguments mean no auxiliary matrix and no list of its dofs, so the rows refer
    // directly to the body's six dofs.
    rigid::SetupCollidingJacobiansImpl(TransformRT{}, TransformRT{}, offset_, samples_, jacs, {}, {});
    const ContactJac& jac = First(jacs);
    ASSERT_EQ(jac.nContacts, 1);
    // The rows share one index list because the same six dofs move each of the points. The values
    // are not shared, as the lever arm depends on the sample.
    EXPECT_TRUE(jac.sharedIndices);
    EXPECT_FALSE(jac.sharedValues);
    EXPECT_TRUE(jac.groupsInitialized);
    EXPECT_EQ(Indices(jac, 0), (std::vector<int>{12, 13, 14, 15, 16, 17}));
    for (int j = 0; j < 3; ++j) {
        // A translation moves the point by the same amount, whatever its lever arm, so the first
        // three columns form the identity.
        Vec3 e{0.0f, 0.0f, 0.0f};
        e[size_t(j)] = 1.0f;
        EXPECT_EQ(Column(jac, 0, j), e);
    }
    // -[x]x: turning about x does not move the point, about y moves it along -z, about z along +y.
    EXPECT_EQ(Column(jac, 0, 3), (Vec3{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(Column(jac, 0, 4), (Vec3{0.0f, 0.0f, -1.0f}));
    EXPECT_EQ(Column(jac, 0, 5), (Vec3{0.0f, 1.0f, 0.0f}));
    EXPECT_FALSE(jac.HasBasis());
    EXPECT_EQ((*jacs.value[0]._jac)[1].nContacts, 0);
}

TEST_F(RigidContactJacobiansTest, BlocksMatchFiniteDifferencesOfEachIncrement) {
    // A compromise between two errors: the central difference improves with h squared, while float
    // rounding is divided by 2h. Coordinates near 1 round at about 1.2e-7, which becomes about
    // 6e-5 here, well under the tolerance of 2e-3.
    const float h = 1e-3f;
    TransformRT com{FromRotationVector(Vec3{0.3f, -0.5f, 0.2f}), Vec3{0.4f, 1.1f, -0.7f}};
    // The root lies away from the centre of mass, so a lever arm measured from the root's origin
    // would give different rotation columns and fail the comparison.
    const TransformRT comFromRoot{FromRotationVector(Vec3{0.0f, 0.0f, 0.0f}), Vec3{-0.1f, 0.2f, 0.05f}};
    TransformRT root = com * comFromRoot;
    samples_.positions = {Vec3{0.5f, -0.2f, 0.3f}, Vec3{-0.4f, 0.6f, 0.1f}, Vec3{0.2f, 0.2f, -0.8f},
                          Vec3{0.0f, 0.0f, 0.0f}};
    // Out of order on purpose of the check: row 0 must describe sample 2, not sample 0. Sample 3
    // touches nothing and gets no row.
    record_.sampleIndices = {2, 0, 1};
    const Quaternion colliderFromWorld = FromRotationVector(Vec3{-0.7f, 0.1f, 0.4f});
    record_.colliderRotations.push_back(RowsOf(colliderFromWorld));

    CCollJacs<CollRole::Colliding> colliding = CollidingEntry(false);
    rigid::SetupCollidingJacobiansImpl(com, root, offset_, samples_, colliding, {}, {});
    const ContactJac& input = First(colliding);

    // Collider side: this body is the collider; the query points sit in its root frame, whose
    // origin lies -c from the centre of mass (c in root coordinates).
    CRigidBodyInertia inertia;
    // Inverting the root's place in the centre-of-mass frame gives the centre of mass in root
    // coordinates, here (0.1, -0.2, -0.05), since the two frames have the same orientation.
    const Vec3 c = comFromRoot.Inverse().translation;
    inertia.centerOfMass = Simd<float, 4>{c[0], c[1], c[2], 0.0f};
    record_.colliderPositions = {Vec3{0.3f, 0.9f, -0.2f}, Vec3{-1.0f, 0.1f, 0.6f}};
    CCollJacs<CollRole::Collider> collider = ColliderEntry(false);
    // The root pose is not an argument here. The setup gets the centre-of-mass pose, and the
    // root's place follows from the centre of mass stored in the inertia.
    rigid::SetupColliderJacobiansImpl(com, offset_, inertia, collider, {}, {});
    const ContactJac& output = First(collider);
    // Outside a pair of rigid bodies the collider side has a row per query point: two, although
    // the record lists three samples.
    ASSERT_EQ(output.nContacts, 2);

    for (int j = 0; j < 6; ++j) {
        TransformRT comP, rootP, comM, rootM;
        Increment(com, root, j, h, comP, rootP);
        Increment(com, root, j, -h, comM, rootM);
        for (int32_t i = 0; i < 3; ++i) {
            const Vec3& x = samples_.positions[size_t(record_.sampleIndices[size_t(i)])];
            // The sample rides on the moved body and is then expressed in collider axes. The
            // collider's translation is left out because it cancels in the difference.
            const Vec3 yp = Apply(record_.colliderRotations[0], rootP.TransformPoint(x));
            const Vec3 ym = Apply(record_.colliderRotations[0], rootM.TransformPoint(x));
            const Vec3 col = Column(input, i, j);
            for (int a = 0; a < 3; ++a) {
                EXPECT_NEAR(col[size_t(a)], (yp[size_t(a)] - ym[size_t(a)]) / (2.0f * h), 2e-3f)
                    << "input, sample " << i << ", increment " << j;
            }
        }
        for (int32_t k = 0; k < 2; ++k) {
            // The query point is fixed in the world at the unmoved pose and then seen from the
            // moved body. The output columns therefore describe the opposite motion: shifting the
            // body along an axis shifts the point backwards in its frame.
            const Vec3 world = root.TransformPoint(record_.colliderPositions[size_t(k)]);
            const Vec3 yp = rootP.Inverse().TransformPoint(world);
            const Vec3 ym = rootM.Inverse().TransformPoint(world);
            const Vec3 col = Column(output, k, j);
            for (int a = 0; a < 3; ++a) {
                EXPECT_NEAR(col[size_t(a)], (yp[size_t(a)] - ym[size_t(a)]) / (2.0f * h), 2e-3f)
                    << "output, point " << k << ", increment " << j;
            }
        }
    }
}

TEST_F(RigidContactJacobiansTest, PairsOfRigidBodiesGetOneSharedBlockAndSixIndices) {
    record_.sampleIndices = {0, 1, 3};
    offset_.dofsOffset = 30;
    // Marked as a pair of rigid bodies. The record needs no collider rotations in this mode, and
    // none are given.
    CCollJacs<CollRole::Colliding> jacs = CollidingEntry(true);
    rigid::SetupCollidingJacobiansImpl(TransformRT{}, TransformRT{}, offset_, samples_, jacs, {}, {});
    const ContactJac& jac = First(jacs);
    EXPECT_EQ(jac.nContacts, 3);
    EXPECT_TRUE(jac.sharedIndices);
    EXPECT_TRUE(jac.sharedValues);
    // One block of 3 x 6 values stands for all three contacts; per-contact blocks would take 54.
    EXPECT_EQ(jac.values.size(), 18u);
    EXPECT_EQ(Indices(jac, 2), (std::vector<int>{30, 31, 32, 33, 34, 35}));
    ASSERT_TRUE(jac.groupsInitialized);
    EXPECT_EQ(jac.RowGroups(1).size(), 1u);
    // Six consecutive dofs collapse into a single run that starts at local column 0 and global dof
    // 30 and is six long.
    EXPECT_EQ(jac.RowGroups(1)[0], (IndexGroup{0, 30, 6}));

    CCollJacs<CollRole::Collider> collider = ColliderEntry(true);
    rigid::SetupColliderJacobiansImpl(TransformRT{}, offset_, CRigidBodyInertia{}, collider, {}, {});
    // For a rigid pair the collider side counts the samples too: three rows here, although the
    // record holds no collider positions.
    EXPECT_EQ(First(collider).nContacts, 3);
    EXPECT_TRUE(First(collider).sharedValues);
}

// A pair's record refilled pass after pass, as the contacts come and go and the body's dofs move,
// is at every pass the record a fresh entry gets: its count, list, views and groups.
TEST_F(RigidContactJacobiansTest, APairRecordKeptFromPassToPassIsTheOneAFreshEntryGets) {
    struct Pass {
        int32_t dofsOffset;
        int contacts;
    };
    // The order covers the transitions a kept record goes through: growing from 3 to 4, shrinking
    // to 1, staying empty for two passes, filling again, and an offset that moves from 30 to 36
    // while the count stays at 2.
    const Pass passes[] = {{30, 3}, {30, 4}, {30, 1}, {30, 0}, {30, 0}, {30, 2}, {36, 2}, {36, 0}, {36, 4}, {0, 1}};
    // These two live across the passes, while their fresh counterparts are built anew inside the
    // loop from the same record.
    CCollJacs<CollRole::Colliding> kept = CollidingEntry(true);
    CCollJacs<CollRole::Collider> keptCollider = ColliderEntry(true);
    for (const Pass& pass : passes) {
        SCOPED_TRACE(::testing::Message() << "offset " << pass.dofsOffset << ", " << pass.contacts << " contacts");
        record_.sampleIndices.Clear();
        for (int k = 0; k < pass.contacts; ++k) {
            record_.sampleIndices.push_back(k % 4);
        }
        offset_.dofsOffset = pass.dofsOffset;
        CCollJacs<CollRole::Colliding> fresh = CollidingEntry(true);
        CCollJacs<CollRole::Collider> freshCollider = ColliderEntry(true);
        rigid::SetupCollidingJacobiansImpl(TransformRT{}, TransformRT{}, offset_, samples_, kept, {}, {});
        rigid::SetupCollidingJacobiansImpl(TransformRT{}, TransformRT{}, offset_, samples_, fresh, {}, {});
        rigid::SetupColliderJacobiansImpl(TransformRT{}, offset_, CRigidBodyInertia{}, keptCollider, {}, {});
        rigid::SetupColliderJacobiansImpl(TransformRT{}, offset_, CRigidBodyInertia{}, freshCollider, {}, {});
        // The kept Jacobian comes first in each pair and the fresh one second, once for the
        // colliding role and once for the collider role.
        const std::pair<const ContactJac*, const ContactJac*> sides[] = {{&First(kept), &First(fresh)},
                                                                         {&First(keptCollider), &First(freshCollider)}};
        for (const auto& [a, b] : sides) {
            EXPECT_EQ(a->nContacts, pass.contacts);
            EXPECT_EQ(a->nContacts, b->nContacts);
            EXPECT_EQ(a->sharedIndices, b->sharedIndices);
            EXPECT_EQ(a->sharedValues, b->sharedValues);
            EXPECT_EQ(a->indicesPerRow, b->indicesPerRow);
            EXPECT_EQ(a->valueColsPerRow, b->valueColsPerRow);
            EXPECT_EQ(a->indices.size(), b->indices.size());
            EXPECT_EQ(a->values.size(), b->values.size());
            EXPECT_EQ(a->indexLists.numLists, b->indexLists.numLists);
            EXPECT_EQ(a->valueColumns.numColumns, b->valueColumns.numColumns);
            EXPECT_FALSE(a->HasBasis());
            ASSERT_TRUE(a->groupsInitialized);
            ASSERT_TRUE(b->groupsInitialized);
            // An empty pass has no rows to read, and the last row below would be -1.
            if (pass.contacts == 0) {
                continue;
            }
            // The first and the last row suffice to catch a stale view at either end; with one
            // contact both are row 0.
            for (const int32_t k : {0, pass.contacts - 1}) {
                EXPECT_EQ(Indices(*a, k), Indices(*b, k));
                const Span<const IndexGroup> groups = a->RowGroups(k);
                ASSERT_EQ(groups.size(), 1u);
                // The group must carry the offset of this pass. One left over from the pass before
                // would still say 30 after the move to 36.
                EXPECT_EQ(groups[0], (IndexGroup{0, pass.dofsOffset, 6}));
                EXPECT_EQ(groups[0], b->RowGroups(k)[0]);
            }
        }
    }
}

TEST_F(RigidContactJacobiansTest, AuxiliaryDofsShiftTheIndicesAndAttachTheMatrix) {
    samples_.positions[0] = Vec3{0.0f, 1.0f, 0.0f};
    record_.sampleIndices = {0};
    record_.colliderRotations.push_back(RowsOf(Quaternion::Identity()));
    offset_.dofsOffset = 100;
    // Twelve floats, the storage of a 6 x 2 matrix that maps two auxiliary dofs to the body's six
    // increments.
    const std::vector<float> aux(12, 0.5f);
    // Dof numbers relative to the body's offset: with the offset at 100 they become 107 and 109,
    // and they need not be consecutive.
    const std::vector<int> dofs = {7, 9};
    CCollJacs<CollRole::Colliding> jacs = CollidingEntry(false);
    rigid::SetupCollidingJacobiansImpl(TransformRT{}, TransformRT{}, offset_, samples_, jacs, {6, 2, aux.data()},
                                       Span<int const>(dofs.data(), dofs.size()));
    const ContactJac& jac = First(jacs);
    EXPECT_EQ(Indices(jac, 0), (std::vector<int>{107, 109}));
    // A row has two indices but still six value columns: the stored block stays in terms of the
    // body's increments, and the basis takes the two dofs to them.
    EXPECT_EQ(jac.valueColsPerRow, 6);
    ASSERT_TRUE(jac.HasBasis());
    EXPECT_EQ(jac.basis.rows, 6);
    EXPECT_EQ(jac.basis.cols, 2);
    // The basis refers to the caller's floats, as the equal pointers show, so the matrix has to
    // live as long as the Jacobian is used.
    EXPECT_EQ(jac.basis.data, aux.data());
}

TEST_F(RigidContactJacobiansTest, OnlySyncEntriesAreFilledAndEmptyListsLeaveTheRecord) {
    record_.sampleIndices = {1};
    record_.colliderRotations.push_back(RowsOf(Quaternion::Identity()));
    // The record does hold a contact here, so a count of zero can only mean that the entry was
    // passed over for its contact type.
    CCollJacs<CollRole::Colliding> jacs = CollidingEntry(false, ContactType::Async);
    rigid::SetupCollidingJacobiansImpl(TransformRT{}, TransformRT{}, offset_, samples_, jacs, {}, {});
    EXPECT_EQ(First(jacs).nContacts, 0);
    EXPECT_FALSE(First(jacs).groupsInitialized);

    record_.sampleIndices.Clear();
    CCollJacs<CollRole::Colliding> empty = CollidingEntry(false);
    (*empty.value[0]._jac)[0].Resize(true, false, 6, 6, 2);
    rigid::SetupCollidingJacobiansImpl(TransformRT{}, TransformRT{}, offset_, samples_, empty, {}, {});
    // The two rows set by Resize survive, because an empty sample list skips the block. The
    // collider side and rigid pairs behave differently: there an empty pass sets the count to 0.
    EXPECT_EQ(First(empty).nContacts, 2);
}

TEST_F(RigidContactJacobiansTest, AColliderRecordWithoutPointsLeavesAnEmptyBlock) {
    // A deformable actor's record that came close to this body without touching it, first on a
    // fresh Jacobian (no storage at all), then on one that held points the pass before.
    offset_.dofsOffset = 12;
    CCollJacs<CollRole::Collider> collider = ColliderEntry(false);
    // With no query points on a fresh block, the setup must cope without any storage and leave the
    // count at 0.
    rigid::SetupColliderJacobiansImpl(TransformRT{}, offset_, CRigidBodyInertia{}, collider, {}, {});
    EXPECT_EQ(First(collider).nContacts, 0);
    EXPECT_TRUE(First(collider).indices.empty());
    EXPECT_TRUE(First(collider).values.empty());

    record_.colliderPositions = {Vec3{0.1f, 0.0f, 0.0f}, Vec3{0.0f, 0.2f, 0.0f}};
    rigid::SetupColliderJacobiansImpl(TransformRT{}, offset_, CRigidBodyInertia{}, collider, {}, {});
    ASSERT_EQ(First(collider).nContacts, 2);
    EXPECT_EQ(Indices(First(collider), 1), (std::vector<int>{12, 13, 14, 15, 16, 17}));
    // Two rows were just written, so the next setup has to reset the count itself; skipping the
    // entry would leave two stale rows.
    record_.colliderPositions.Clear();
    rigid::SetupColliderJacobiansImpl(TransformRT{}, offset_, CRigidBodyInertia{}, collider, {}, {});
    EXPECT_EQ(First(collider).nContacts, 0);
    EXPECT_EQ(First(collider).indexLists.numLists, 0);
    // An empty block still counts as having its groups set up, with zero index lists.
    EXPECT_TRUE(First(collider).groupsInitialized);
}

TEST_F(RigidContactJacobiansTest, InconsistentInputsAssert) {
    // From here on failed assertions are collected and execution carries on after them. The list
    // is held by reference and grows, so the tests below expect its size to go up by one each
    // time.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    record_.sampleIndices = {0, 1, 2};
    // Two rotations for three samples fit neither accepted form, one for the whole record or one
    // per contact.
    record_.colliderRotations.push_back(RowsOf(Quaternion::Identity()));
    record_.colliderRotations.push_back(RowsOf(Quaternion::Identity()));
    CCollJacs<CollRole::Colliding> jacs = CollidingEntry(false);
    rigid::SetupCollidingJacobiansImpl(TransformRT{}, TransformRT{}, offset_, samples_, jacs, {}, {});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Inconsistent to-collider Jacobians");
    // The mismatch is reported before rows are set up, so the block stays empty.
    EXPECT_EQ(First(jacs).nContacts, 0);

    const float aux = 1.0f;
    // A 1 x 1 matrix with an empty dof list: the two optional arguments must be given together or
    // left out together.
    dmap::DMapSyncRigid sync(0, {1, 1, &aux}, {});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].message, "Inconsistent optional arguments");
    EXPECT_EQ(reports[1].expression, "_jacAux.empty() == _dofsAux.empty()");

    // Built from null pointers and empty spans. Construction raises no report; the report comes
    // when the blocks are asked for.
    dmap::DMapRTOutput output(nullptr, 0, {}, {}, {}, nullptr);
    ContactJac slices[2];
    output.ComputeJacobianBlocks({}, Span<ContactJac>(slices, 2));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].message, "Data is not set");

    // Leaving out both optional arguments is consistent, so the one new report comes from the
    // empty span of slices.
    dmap::DMapSyncRigid one(0, {}, {});
    one.ComputeJacobianBlocks({}, Span<ContactJac>());
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[3].message, "Insufficient Jacobian slices");
}

} // namespace
} // namespace tarvo
