/*
 * Builds one affine map out of a pre, a rigid and a post transform and applies it to node
 * positions and, through its linear part alone, to three-row Jacobian blocks. The two
 * frame-changing functions run the vector helpers in one order: positions receives X + u, the
 * mapped positions overwrite the displacement, and X is subtracted from it. The positions vector
 * therefore still holds the unmapped X + u afterwards, and the rigid Jacobian columns are computed
 * from exactly that state.
 */
#include "rom/tarvo_soft_rom_pivot.h"

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/rotation_utils.h"

namespace tarvo::rom::rigid_transform {
namespace details {
namespace {

// Calls fn(i) for every node of the set; with every node, for i < count.
template <typename Fn> inline void ForEachNode(NodeSet nodes, int32_t count, Fn&& fn) {
    if (nodes.All()) {
        for (int32_t i = 0; i < count; ++i) {
            fn(int64_t(i));
        }
    } else {
        for (int32_t k = 0; k < nodes.count; ++k) {
            fn(int64_t(nodes.nodes[k]));
        }
    }
}

using Mat3 = float[3][3];

void RotationOf(const Quaternion& q, float scale, Mat3& out) {
    const NdArray<float, 3, 3> r = QuaternionToRotationMatrix(q);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i][j] = scale * r(i, j);
        }
    }
}

void Multiply(const Mat3& a, const Mat3& b, Mat3& out) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
}

// out must not overlap v: out[0] is written before v[0] is read again for the next row. Multiply
// has the same restriction on its output.
void Apply(const Mat3& a, const float* v, float* out) {
    for (int i = 0; i < 3; ++i) {
        out[i] = a[i][0] * v[0] + a[i][1] * v[1] + a[i][2] * v[2];
    }
}

} // namespace

// The linear part is Apost Rrigid Apre. Worked case: with pre = -c, post = +c, c = (1, 0, 0), a
// rigid turn of 90 degrees about z and no rigid translation, inner is (0, -1, 0) and t is (1, -1,
// 0). The point (2, 0, 0) then goes to (0, 2, 0) + t = (1, 1, 0), which is the turn about c.
Affine3 ComposeAffine(const TransformRT& rigid, const ScaledTransform& pre, const ScaledTransform& post) {
    Mat3 rPre, rRigid, rPost, tmp;
    RotationOf(pre.rotation, pre.scale, rPre);
    RotationOf(rigid.rotation, 1.0f, rRigid);
    RotationOf(post.rotation, post.scale, rPost);
    Affine3 result;
    Multiply(rRigid, rPre, tmp);
    Multiply(rPost, tmp, result.m);
    // Post(Rigid(Pre(0))) = Apost (Rrigid tPre + tRigid) + tPost.
    float inner[3];
    Apply(rRigid, pre.translation.data(), inner);
    for (int i = 0; i < 3; ++i) {
        inner[i] += rigid.translation[i];
    }
    Apply(rPost, inner, result.t);
    for (int i = 0; i < 3; ++i) {
        result.t[i] += post.translation[i];
    }
    return result;
}

void ComputePositions(Span<const NdArray<float, 3>> referencePositions, NodeSet nodes, RomConstVectorView displacement,
                      RomVectorView positions) {
    const float* u = displacement.Data();
    float* p = positions.Data();
    ForEachNode(nodes, displacement.Rows() / 3, [&](int64_t i) {
        const NdArray<float, 3>& X = referencePositions[size_t(i)];
        for (int k = 0; k < 3; ++k) {
            p[3 * i + k] = X[k] + u[3 * i + k];
        }
    });
}

void SubtractMeshCoordinates(Span<const NdArray<float, 3>> referencePositions, NodeSet nodes, RomVectorView vector) {
    float* v = vector.Data();
    ForEachNode(nodes, vector.Rows() / 3, [&](int64_t i) {
        const NdArray<float, 3>& X = referencePositions[size_t(i)];
        for (int k = 0; k < 3; ++k) {
            v[3 * i + k] -= X[k];
        }
    });
}

// Each node's three inputs are copied to locals before its outputs are written, so input and
// output may be the same vector.
void TransformPositions(const TransformRT& rigid, RomConstVectorView input, RomVectorView output,
                        const ScaledTransform& pre, const ScaledTransform& post, NodeSet nodes) {
    const Affine3 a = ComposeAffine(rigid, pre, post);
    const float* in = input.Data();
    float* out = output.Data();
    ForEachNode(nodes, input.Rows() / 3, [&](int64_t i) {
        const float x = in[3 * i];
        const float y = in[3 * i + 1];
        const float z = in[3 * i + 2];
        for (int k = 0; k < 3; ++k) {
            out[3 * i + k] = a.m[k][0] * x + a.m[k][1] * y + a.m[k][2] * z + a.t[k];
        }
    });
}

// The two strides are separate because the output can be a column window of a wider matrix. Each
// column's three inputs are read before its outputs are written, so the product also works in
// place when both sides share pointer and stride.
void MultiplyRows3(const float (&M)[3][3], const float* in, int32_t inStride, float* out, int32_t outStride,
                   int32_t n) {
    const float* in0 = in;
    const float* in1 = in + inStride;
    const float* in2 = in + 2 * int64_t(inStride);
    float* out0 = out;
    float* out1 = out + outStride;
    float* out2 = out + 2 * int64_t(outStride);
    for (int32_t j = 0; j < n; ++j) {
        const float a = in0[j];
        const float b = in1[j];
        const float c = in2[j];
        out0[j] = M[0][0] * a + M[0][1] * b + M[0][2] * c;
        out1[j] = M[1][0] * a + M[1][1] * b + M[1][2] * c;
        out2[j] = M[2][0] * a + M[2][1] * b + M[2][2] * c;
    }
}

// A Jacobian row block is a derivative, so the constant a.t drops out and the translations of pre,
// rigid and post have no effect here. The column count comes from the output, so the input needs
// at least that many columns.
void RotateJacobianBlocks(const TransformRT& rigid, RowMatrixView<const float> input, RowMatrixView<float> output,
                          const ScaledTransform& pre, const ScaledTransform& post, NodeSet nodes) {
    const Affine3 a = ComposeAffine(rigid, pre, post);
    ForEachNode(nodes, input.rows / 3, [&](int64_t i) {
        MultiplyRows3(a.m, input.Row(3 * i), input.rowStride, output.Row(3 * i), output.rowStride, output.cols);
    });
}

void FillRigidJacobianColumns(const TransformRT& rigid, RomConstVectorView positions, RowMatrixView<float> output,
                              const ScaledTransform& pre, const ScaledTransform& post, NodeSet nodes) {
    Mat3 rRigid, A;
    RotationOf(rigid.rotation, 1.0f, rRigid);
    RotationOf(post.rotation, post.scale, A);
    const Affine3 preAffine = ComposeAffine(TransformRT{}, pre, ScaledTransform{});
    const float* p = positions.Data();
    ForEachNode(nodes, positions.Rows() / 3, [&](int64_t i) {
        float q[3];
        for (int k = 0; k < 3; ++k) {
            q[k] = preAffine.m[k][0] * p[3 * i] + preAffine.m[k][1] * p[3 * i + 1] + preAffine.m[k][2] * p[3 * i + 2] +
                   preAffine.t[k];
        }
        float y[3];
        // The rigid translation is left out of y: it shifts the node but does not change the arm
        // on which a rotation increment acts. Check of the matrix below: y = (1, 0, 0) and w = (0,
        // 0, 1) give (0, 1, 0), which is w x y.
        Apply(rRigid, q, y);
        // -[y]x: a rotation increment w moves the node by w x y = -y x w.
        const Mat3 skew = {{0.0f, y[2], -y[1]}, {-y[2], 0.0f, y[0]}, {y[1], -y[0], 0.0f}};
        Mat3 rotation;
        Multiply(A, skew, rotation);
        for (int r = 0; r < 3; ++r) {
            float* row = output.Row(3 * i + r);
            for (int c = 0; c < 3; ++c) {
                row[c] = A[r][c];
                row[3 + c] = rotation[r][c];
            }
        }
    });
}

} // namespace details

void ApplyLocalFrameTransform(Span<const NdArray<float, 3>> referencePositions, NodeSet nodes,
                              const NdArray<float, 3>& pivot, const TransformRT& rigid, RomVectorView positions,
                              RomVectorView displacement, const RowMatrixView<const float>* inJacobian,
                              const RowMatrixView<float>* outJacobian, bool withRigidColumns) {
    const ScaledTransform pre = ScaledTransform::Translation({-pivot[0], -pivot[1], -pivot[2]});
    const ScaledTransform post = ScaledTransform::Translation(pivot);
    details::ComputePositions(referencePositions, nodes, displacement, positions);
    details::TransformPositions(rigid, positions, displacement, pre, post, nodes);
    details::SubtractMeshCoordinates(referencePositions, nodes, displacement);
    // The displacement is already in the world frame here, so the early return leaves the vectors
    // moved and the output Jacobian untouched.
    TARVO_ASSERT_MSG(inJacobian && outJacobian, "Missing Jacobians.");
    if (inJacobian == nullptr || outJacobian == nullptr) {
        return;
    }
    if (!withRigidColumns) {
        details::RotateJacobianBlocks(rigid, *inJacobian, *outJacobian, ScaledTransform{}, ScaledTransform{}, nodes);
        return;
    }
    // pre shifts by -c, so the arm is R (X + uL - c), measured from the pivot. This must read
    // positions and not displacement, which the steps above have overwritten.
    details::FillRigidJacobianColumns(rigid, positions, *outJacobian, pre, ScaledTransform{}, nodes);
    // The window skips the six rigid columns but keeps the full row stride, so its rows line up
    // with those of the whole matrix. With 30 output columns it is 24 wide with a stride of 30.
    // The output must therefore have at least six columns.
    const RowMatrixView<float> modes{outJacobian->data + 6, outJacobian->rows, outJacobian->cols - 6,
                                     outJacobian->rowStride};
    details::RotateJacobianBlocks(rigid, *inJacobian, modes, ScaledTransform{}, ScaledTransform{}, nodes);
}

void WorldToLocalDisplacement(Span<const NdArray<float, 3>> referencePositions, const NdArray<float, 3>& pivot,
                              const TransformRT& rigid, RomVectorView positions, RomVectorView displacement) {
    const NdArray<float, 3>& c = pivot;
    details::ComputePositions(referencePositions, NodeSet{}, displacement, positions);
    // From x - c = R (X + uL - c) + t, shifting by -c, undoing the rigid motion and shifting back
    // by +c yields X + uL. The shifts are the same as in the forward move; just the rigid part is
    // inverted.
    details::TransformPositions(rigid.Inverse(), positions, displacement,
                                ScaledTransform::Translation({-c[0], -c[1], -c[2]}), ScaledTransform::Translation(c),
                                NodeSet{});
    details::SubtractMeshCoordinates(referencePositions, NodeSet{}, displacement);
}

} // namespace tarvo::rom::rigid_transform
