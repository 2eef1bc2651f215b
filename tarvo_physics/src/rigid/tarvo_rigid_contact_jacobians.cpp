#include "rigid/tarvo_rigid_contact_jacobians.h"

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/debug_inl.h"

#include "kernels/tarvo_prefetch.h"

namespace tarvo::dmap {
namespace {

using Vec3 = NdArray<float, 3>;

void CheckOptionalArguments(const AuxJacobianView& _jacAux, Span<int const> _dofsAux) {
    TARVO_ASSERT_MSG(_jacAux.empty() == _dofsAux.empty(), "Inconsistent optional arguments");
}

// The rigid dofs the blocks refer to: the six increment dofs from the offset, or the auxiliary
// list shifted by it; the auxiliary matrix rides along as the record's right factor.
void WriteIndices(ContactJac& jac, int32_t dofOffset, const AuxJacobianView& jacAux, Span<int const> dofsAux) {
    int* indices = jac.indices.data();
    if (dofsAux.empty()) {
        for (int i = 0; i < 6; ++i) {
            indices[i] = dofOffset + i;
        }
    } else {
        for (size_t i = 0; i < dofsAux.size(); ++i) {
            indices[i] = dofOffset + dofsAux[i];
        }
    }
    jac.basis = jacAux.empty() ? ContactJac::BasisView{} : ContactJac::BasisView{jacAux.rows, jacAux.cols, jacAux.data};
}

int32_t NumIndices(Span<int const> dofsAux) {
    return dofsAux.empty() ? 6 : int32_t(dofsAux.size());
}

// Whether a record of two rigid bodies' contacts, refilled with contacts, would be the one it is
// but for its count: it holds the body's six dofs from the offset as its one shared list, grouped,
// and one shared value row. Its count then is all a refill changes (the views of shared lists do
// not follow it), so its groups are found once while the contacts last rather than at every pass.
bool HoldsSharedSixDofs(const ContactJac& jac, int32_t dofOffset) {
    if (!jac.sharedIndices || !jac.sharedValues || jac.valueColsPerRow != 6 || jac.indicesPerRow != 6 ||
        jac.nContacts <= 0 || !jac.groupsInitialized || jac.HasBasis() || jac.indices.size() != 6 ||
        jac.groupedIndices.size() != 6 || !jac.groupedShared || jac.groupTable.numLists != 1) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (jac.indices[size_t(i)] != dofOffset + i || jac.groupedIndices[size_t(i)] != dofOffset + i) {
            return false;
        }
    }
    return true;
}

// Whether a record had no contacts at its last refill, as this map leaves one: a refill without
// contacts would leave it as it is.
bool HoldsNoContacts(const ContactJac& jac, int32_t numIndices) {
    return jac.nContacts == 0 && jac.sharedIndices && jac.sharedValues && jac.valueColsPerRow == 6 &&
           jac.indicesPerRow == numIndices && jac.groupsInitialized && jac.indices.empty() && jac.values.empty();
}

// Stores the 3x6 block [A | B] column by column (column j at floats 3j .. 3j+2); a and b by rows.
void StoreBlock(float* block, const float a[3][3], const float b[3][3]) {
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            block[3 * j + i] = a[i][j];
            block[9 + 3 * j + i] = b[i][j];
        }
    }
}

// Rows of the rotation matrix of q.
void RotationRows(const Quaternion& q, float r[3][3]) {
    for (int j = 0; j < 3; ++j) {
        Vec3 axis{0.0f, 0.0f, 0.0f};
        axis[j] = 1.0f;
        const Vec3 c = q.Rotate(axis);
        for (int i = 0; i < 3; ++i) {
            r[i][j] = c[i];
        }
    }
}

// m [v]x, with [v]x w = v x w.
void TimesCross(const float m[3][3], const Vec3& v, float out[3][3]) {
    for (int i = 0; i < 3; ++i) {
        out[i][0] = m[i][1] * v[2] - m[i][2] * v[1];
        out[i][1] = m[i][2] * v[0] - m[i][0] * v[2];
        out[i][2] = m[i][0] * v[1] - m[i][1] * v[0];
    }
}

} // namespace

DMapSyncRigid::DMapSyncRigid(int32_t dofOffset, AuxJacobianView jacAux, Span<int const> dofsAux)
    : _dofOffset(dofOffset), _jacAux(jacAux), _dofsAux(dofsAux) {
    CheckOptionalArguments(_jacAux, _dofsAux);
}

void DMapSyncRigid::ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) {
    TARVO_ASSERT_MSG(outJacsY.size() > _slice, "Insufficient Jacobian slices");
    if (outJacsY.size() <= _slice) {
        return;
    }
    ContactJac& jac = outJacsY[_slice];
    if (!indsX.empty() && _dofsAux.empty() && HoldsSharedSixDofs(jac, _dofOffset)) {
        jac.nContacts = int32_t(indsX.size());
        jac.basis = ContactJac::BasisView{};
        return;
    }
    if (indsX.empty() && HoldsNoContacts(jac, NumIndices(_dofsAux))) {
        return;
    }
    jac.Resize(true, true, 6, NumIndices(_dofsAux), int32_t(indsX.size()));
    // A record without contacts holds no index list to write (its bodies merely came close).
    if (!indsX.empty()) {
        WriteIndices(jac, _dofOffset, _jacAux, _dofsAux);
    }
}

DMapRTInput::DMapRTInput(const TransformRT* comPose, const TransformRT* rootTransform, int32_t dofOffset,
                         Span<const NdArray<float, 3>> samplePositions,
                         Span<const NdArray<Simd<float, 4>, 3>> toColliderJacs, AuxJacobianView jacAux,
                         Span<int const> dofsAux)
    : _comPose(comPose), _rootTransform(rootTransform), _dofOffset(dofOffset), _samplePositions(samplePositions),
      _toColliderJacs(toColliderJacs), _jacAux(jacAux), _dofsAux(dofsAux) {
    CheckOptionalArguments(_jacAux, _dofsAux);
}

void DMapRTInput::ComputeJacobianBlocks(Span<int const> indsY, Span<ContactJac> outJacsY) {
    TARVO_ASSERT_MSG(outJacsY.size() > _slice, "Insufficient Jacobian slices");
    TARVO_ASSERT_MSG(_toColliderJacs.size() == 1 || _toColliderJacs.size() == indsY.size(),
                     "Inconsistent to-collider Jacobians");
    if (indsY.empty() || (_toColliderJacs.size() != 1 && _toColliderJacs.size() != indsY.size())) {
        return;
    }
    ContactJac& jac = outJacsY[_slice];
    const int32_t count = int32_t(indsY.size());
    jac.Resize(true, false, 6, NumIndices(_dofsAux), count);
    WriteIndices(jac, _dofOffset, _jacAux, _dofsAux);
    const Vec3& com = _comPose->translation;
    for (int32_t i = 0; i < count; ++i) {
        const Vec3 p = _rootTransform->TransformPoint(_samplePositions[size_t(indsY[size_t(i)])]);
        const Vec3 r{p[0] - com[0], p[1] - com[1], p[2] - com[2]};
        const NdArray<Simd<float, 4>, 3>& rows = _toColliderJacs[_toColliderJacs.size() == 1 ? 0 : size_t(i)];
        float t[3][3], tr[3][3];
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                t[a][b] = rows[a][b];
            }
        }
        TimesCross(t, r, tr);
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                tr[a][b] = -tr[a][b];
            }
        }
        StoreBlock(jac.RowValues(i), t, tr);
    }
}

DMapRTOutput::DMapRTOutput(const TransformRT* comPose, int32_t dofOffset, const Simd<float, 4>& centerOfMass,
                           AuxJacobianView jacAux, Span<int const> dofsAux, const ContactDetectionResult* query)
    : _comPose(comPose), _dofOffset(dofOffset), _centerOfMass(centerOfMass), _jacAux(jacAux), _dofsAux(dofsAux),
      _query(query) {
    CheckOptionalArguments(_jacAux, _dofsAux);
}

void DMapRTOutput::ComputeJacobianBlocks(Span<int const>, Span<ContactJac> outJacsY) {
    TARVO_ASSERT_MSG(_query, "Data is not set");
    TARVO_ASSERT_MSG(outJacsY.size() > _slice, "Insufficient Jacobian slices");
    if (!_query || outJacsY.size() <= _slice) {
        return;
    }
    ContactJac& jac = outJacsY[_slice];
    const int32_t count = int32_t(_query->colliderPositions.size());
    jac.Resize(true, false, 6, NumIndices(_dofsAux), count);
    // A record without points (a deformable actor whose samples came close to this body without
    // touching it) holds no index list nor values to write.
    if (count == 0) {
        return;
    }
    WriteIndices(jac, _dofOffset, _jacAux, _dofsAux);
    float r[3][3], rt[3][3];
    RotationRows(_comPose->rotation, r);
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            rt[a][b] = r[b][a];
        }
    }
    float minusRt[3][3];
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            minusRt[a][b] = -rt[a][b];
        }
    }
    for (int32_t k = 0; k < count; ++k) {
        const Vec3& y = _query->colliderPositions[size_t(k)];
        const Vec3 d{y[0] - _centerOfMass[0], y[1] - _centerOfMass[1], y[2] - _centerOfMass[2]};
        float crossRt[3][3];
        const vec3::Mat3 cross = vec3::Skew(d);
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                crossRt[a][b] = cross(a, 0) * rt[0][b] + cross(a, 1) * rt[1][b] + cross(a, 2) * rt[2][b];
            }
        }
        StoreBlock(jac.RowValues(k), minusRt, crossRt);
    }
}

} // namespace tarvo::dmap

namespace tarvo::rigid {

namespace {

// Requests the Jacobian records and the contact lists of an actor's entries before they are
// refilled one after another: on 16 workers the records were last written, and the lists by the
// detection pass, on other cores; requested together their misses overlap (a 250-cube pile's
// Jacobian pass takes about a tenth less time).
void PrefetchEntries(const std::vector<CollJacEntry>& entries) {
    for (const CollJacEntry& entry : entries) {
        if (entry._jac) {
            PrefetchLines(entry._jac->data(), sizeof(*entry._jac));
        }
        if (entry._contact) {
            PrefetchLine(entry._contact->sampleIndices.data());
        }
    }
}

// A record kept as it was (HoldsSharedSixDofs) keeps its groups; any other was resized or left
// as the last pass grouped it.
void CompressIfRefilled(ContactJac& jac) {
    if (!jac.groupsInitialized) {
        jac.CompressIndices();
    }
}

} // namespace

void SetupCollidingJacobiansImpl(const TransformRT& comPose, const TransformRT& rootTransform,
                                 const CDofOffset& dofOffset, const CContactSamples<TimeStep::Current>& samples,
                                 CCollJacs<CollRole::Colliding>& jacs, dmap::AuxJacobianView jacAux,
                                 Span<int const> dofsAux) {
    dmap::DMapSyncRigid sync(dofOffset.dofsOffset, jacAux, dofsAux);
    PrefetchEntries(jacs.value);
    for (CollJacEntry& entry : jacs.value) {
        if (entry._contactType != int32_t(ContactType::Sync) || !entry._contact || !entry._jac) {
            continue;
        }
        const ContactDetectionResult& record = *entry._contact;
        const Span<int const> indsY(record.sampleIndices.data(), record.sampleIndices.size());
        const Span<ContactJac> slices(entry._jac->data(), entry._jac->size());
        if (entry._bothRigid) {
            sync.ComputeJacobianBlocks(indsY, slices);
        } else {
            dmap::DMapRTInput input(
                &comPose, &rootTransform, dofOffset.dofsOffset,
                Span<const NdArray<float, 3>>(samples.positions.data(), samples.positions.size()),
                Span<const NdArray<Simd<float, 4>, 3>>(record.colliderRotations.data(), record.colliderRotations.size()),
                jacAux, dofsAux);
            input.ComputeJacobianBlocks(indsY, slices);
        }
        CompressIfRefilled((*entry._jac)[0]);
    }
}

void SetupColliderJacobiansImpl(const TransformRT& comPose, const CDofOffset& dofOffset,
                                const CRigidBodyInertia& inertia, CCollJacs<CollRole::Collider>& jacs,
                                dmap::AuxJacobianView jacAux, Span<int const> dofsAux) {
    dmap::DMapSyncRigid sync(dofOffset.dofsOffset, jacAux, dofsAux);
    PrefetchEntries(jacs.value);
    for (CollJacEntry& entry : jacs.value) {
        if (!entry._jac) {
            continue;
        }
        const Span<ContactJac> slices(entry._jac->data(), entry._jac->size());
        if (entry._bothRigid) {
            const size_t count = entry._contact ? entry._contact->sampleIndices.size() : 0;
            const Span<int const> indsY(entry._contact ? entry._contact->sampleIndices.data() : nullptr, count);
            sync.ComputeJacobianBlocks(indsY, slices);
        } else {
            dmap::DMapRTOutput output(&comPose, dofOffset.dofsOffset, inertia.centerOfMass, jacAux, dofsAux,
                                      entry._contact);
            output.ComputeJacobianBlocks({}, slices);
        }
        CompressIfRefilled((*entry._jac)[0]);
    }
}

} // namespace tarvo::rigid
