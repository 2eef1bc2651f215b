#pragma once

// Contact Jacobians of deformable actors: the maps that carry node motion to the contact samples
// on the boundary elements (colliding side) and a deformable collider's node motion to the points
// that hit it (collider side), and the chain that composes an outer and an inner map.

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "contact/tarvo_contact.h"
#include "tarvo_core/contact/dmap/dmap_impl.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "actor/tarvo_discretization.h"

namespace tarvo::dmap {

// A 3x3 matrix stored as three four-lane rows (the fourth lane ignored).
using RotationRows = NdArray<Simd<float, 4>, 3>;

// out = R v, each row ((R_r0 v_0 + R_r1 v_1) + R_r2 v_2) by fused multiply-adds from zero.
inline void RotateRows(const RotationRows& r, const float* v, float* out) {
    for (int i = 0; i < 3; ++i) {
        out[i] = std::fma(r[size_t(i)][2], v[2], std::fma(r[size_t(i)][1], v[1], std::fma(r[size_t(i)][0], v[0], 0.0f)));
    }
}

// The rows of the rotation of q, built through its rotation vector o = 2 h a as
// I + B [o]x + C [o]x [o]x; the zero quaternion and q = -1 give the identity.
RotationRows RotationRowsFromQuaternion(const Quaternion& q);

// ---- element traits: the nodes of a sample's element and their weights at the sample's point

template <typename E> struct QuadElementTraits;

// A face of a linear tetrahedron: the face's three vertices, read through the tetrahedron's four
// nodes, weighted by the shape values the trace stores for each point.
template <int Q> struct QuadElementTraits<TraceElement<Q>> {
    static constexpr int kNodes = 3;
    static constexpr int kPoints = Q;
    static int LocalVertex(const TraceElement<Q>& e, int a) { return TetrahedralMesh::kFaceNodes[e.parentLocalFace & 3][a]; }
    static int Node(const TraceElement<Q>& e, int a) {
        return e.parent->tetrahedra[size_t(e.parent->elementIndex)][size_t(LocalVertex(e, a))];
    }
    static float Weight(const TraceElement<Q>& e, int q, int a) { return e.shapeValues[q][size_t(LocalVertex(e, a))]; }
};

// A linear triangle: its connectivity, weighted by the barycentric coordinates of the rule point.
template <int Q> struct QuadElementTraits<triangular::Pk2DElement<1, Q>> {
    using E = triangular::Pk2DElement<1, Q>;
    static constexpr int kNodes = 3;
    static constexpr int kPoints = Q;
    static int Node(const E& e, int a) { return e.connectivity[size_t(3 * e.elementIndex + a)]; }
    static float Weight(const E&, int q, int a) {
        static const NdArray<NdArray<float, 3>, Q> table = [] {
            NdArray<NdArray<float, 3>, Q> t{};
            const Span<const TriangleQuadraturePoint> rule = GetTriangleQuadratureRule(Q);
            for (int p = 0; p < Q; ++p) {
                t[size_t(p)] = GetBarycentricCoordinates(rule[size_t(p)]);
            }
            return t;
        }();
        return table[size_t(q)][size_t(a)];
    }
};

// A segment of a polyline: its first node and the next one, wrapped on a closed line.
template <int Q> struct QuadElementTraits<segment::Pk1DElement<1, Q>> {
    using E = segment::Pk1DElement<1, Q>;
    static constexpr int kNodes = 2;
    static constexpr int kPoints = Q;
    static int Node(const E& e, int a) {
        const int first = e.elementIndex;
        if (a == 0) {
            return first;
        }
        return e.numNodes == 0 ? first + 1 : (first + 1) % e.numNodes;
    }
    static float Weight(const E&, int q, int a) {
        const float first = segment::GaussRule<Q>::firstNodeShape[q];
        return a == 0 ? first : 1.0f - first;
    }
};

// ---- maps

// The outer map of the colliding side: sample s is point s mod Q of boundary element s / Q; its
// block is the weighted sum of its element nodes' blocks, turned into the collider's frame.
template <typename E> class DMapQuad final : public DMapImpl {
public:
    using Traits = QuadElementTraits<E>;
    static constexpr int kNodes = Traits::kNodes;
    static constexpr int kPoints = Traits::kPoints;

    DMapQuad(Span<E const> elements, Span<const RotationRows> toColliderJacs)
        : _elements(elements), _toColliderJacs(toColliderJacs) {}

    // The distinct nodes of the samples' elements in order of first appearance; per sample and
    // element node the node's position in that list.
    void GetInputDofs(Span<int const> indsY, InputDofs& remap) const override {
        std::vector<int>& nodes = remap._indsStorage;
        nodes.reserve(size_t(kNodes) * indsY.size());
        int largest = -1;
        int smallest = INT_MAX;
        for (const int s : indsY) {
            const E& element = _elements[size_t(s / kPoints)];
            for (int a = 0; a < kNodes; ++a) {
                const int g = Traits::Node(element, a);
                nodes.push_back(g);
                largest = g > largest ? g : largest;
                smallest = g < smallest ? g : smallest;
            }
        }
        // A table over the touched range only: a collision's samples lie on a patch of the mesh.
        std::vector<int> slotOfNode(nodes.empty() ? 0 : size_t(largest - smallest + 1), -1);
        remap._nodeSlots.reserve(nodes.size());
        size_t u = 0;
        for (size_t i = 0; i < nodes.size(); ++i) {
            const int g = nodes[i];
            int& slot = slotOfNode[size_t(g - smallest)];
            if (slot < 0) {
                slot = int(u);
                nodes[u++] = g;
            }
            remap._nodeSlots.push_back(slot);
        }
        nodes.resize(u);
        remap.indsX = Span<int const>(nodes.data(), nodes.size());
    }

    void ComputeJacobian(const InputDofs& remap, Span<int const> indsY, const ContactJac& jacX,
                         ContactJac& jacY) const override {
        TARVO_ASSERT_MSG(_toColliderJacs.size() == 1 || _toColliderJacs.size() == indsY.size(),
                         "Inconsistent to-collider Jacobians");
        TARVO_ASSERT_MSG(remap._nodeSlots.size() == size_t(kNodes) * indsY.size(), "Sizes of indices don't match");
        if ((_toColliderJacs.size() != 1 && _toColliderJacs.size() != indsY.size()) ||
            remap._nodeSlots.size() != size_t(kNodes) * indsY.size()) {
            return;
        }
        const int32_t n = int32_t(indsY.size());
        const int32_t m = jacX.valueColsPerRow;
        const bool shared = jacX.sharedIndices;
        jacY.Resize(shared, false, shared ? m : kNodes * m, shared ? jacX.indicesPerRow : kNodes * jacX.indicesPerRow,
                    n);
        for (float& v : jacY.values) {
            v = 0.0f;
        }
        for (int32_t i = 0; i < n; ++i) {
            const int s = indsY[size_t(i)];
            const E& element = _elements[size_t(s / kPoints)];
            const int q = s % kPoints;
            const RotationRows& r = _toColliderJacs[_toColliderJacs.size() == 1 ? 0 : size_t(i)];
            float* out = jacY.RowValues(i);
            for (int a = 0; a < kNodes; ++a) {
                const float w = Traits::Weight(element, q, a);
                const int32_t c = jacX.sharedValues ? 0 : remap._nodeSlots[size_t(kNodes * i + a)];
                const float* in = jacX.RowValues(c);
                for (int32_t k = 0; k < m; ++k) {
                    float rv[3];
                    RotateRows(r, in + 3 * k, rv);
                    float* entry = out + 3 * (shared ? k : a * m + k);
                    for (int d = 0; d < 3; ++d) {
                        entry[d] = std::fma(w, rv[d], entry[d]);
                    }
                }
            }
        }
        if (n == 0) {
            return;
        }
        const int32_t width = jacX.indicesPerRow;
        if (shared) {
            for (int32_t j = 0; j < width; ++j) {
                jacY.indices[size_t(j)] = jacX.RowIndices(0)[j];
            }
            return;
        }
        for (int32_t i = 0; i < n; ++i) {
            int* row = jacY.RowIndices(i);
            for (int a = 0; a < kNodes; ++a) {
                const int* in = jacX.RowIndices(remap._nodeSlots[size_t(kNodes * i + a)]);
                for (int32_t j = 0; j < width; ++j) {
                    row[a * width + j] = in[j];
                }
            }
        }
    }

private:
    Span<E const> _elements;
    // One matrix for all samples, or one per requested sample in the order of indsY.
    Span<const RotationRows> _toColliderJacs;
};

// The inner map of actors whose nodes carry Stride dofs, the three position components first:
// identity blocks on each node's position dofs (a rod node's fourth dof, its twist, never
// appears).
template <int Stride> class DMapDeformable final : public DMapImpl {
    static_assert(Stride == 3 || Stride == 4, "Nodes carry three or four dofs");

public:
    DMapDeformable(int32_t dofOffset, int32_t slice = 0) : _slice(size_t(slice)), _dofOffset(dofOffset) {}

    void ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) override {
        TARVO_ASSERT_MSG(outJacsY.size() > _slice, "Insufficient Jacobian slices");
        if (outJacsY.size() <= _slice || indsX.empty()) {
            return;
        }
        ContactJac& jac = outJacsY[_slice];
        jac.Resize(false, true, 3, 3, int32_t(indsX.size()));
        for (int k = 0; k < 9; ++k) {
            jac.values[size_t(k)] = k % 4 == 0 ? 1.0f : 0.0f;
        }
        for (size_t i = 0; i < indsX.size(); ++i) {
            int* row = jac.RowIndices(int32_t(i));
            for (int j = 0; j < 3; ++j) {
                row[j] = _dofOffset + Stride * indsX[i] + j;
            }
        }
    }

private:
    size_t _slice = 0;
    int32_t _dofOffset = 0;
};

// The collider side of a deformable actor: the points of another actor that hit it move, in this
// actor's frame, opposite to the collider surface under this actor's node motion. Detection left
// the derivatives of each hit point with respect to this actor's local dofs in the record.
class DMapInverse final : public DMapImpl {
public:
    // sharedIndices: every point depends on the same consecutive dofs (a reduced-order collider).
    DMapInverse(int32_t dofOffset, const ContactDetectionResult* query, bool sharedIndices = false,
                int32_t slice = 0);
    // The index list is ignored: the points are the query record's.
    void ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) override;

private:
    size_t _slice = 0;
    int32_t _dofOffset = 0;
    bool _sharedIndices = false;
    const ContactDetectionResult* _query = nullptr;
};

// An outer map that turns every inner block by one fixed rotation (an actor's root rotation),
// carrying Jacobians from the actor's local axes to world axes.
class DMapRTConst final : public DMapImpl {
public:
    explicit DMapRTConst(const Quaternion* rotation) : _rotation(rotation) {}
    void ComputeJacobian(const InputDofs& remap, Span<int const> indsY, const ContactJac& jacX,
                         ContactJac& jacY) const override;

private:
    const Quaternion* _rotation = nullptr;
};

// ---- chains

// An outer map over an inner map (itself possibly a chain): the outer map lists the points its
// samples need, the inner map writes their blocks into scratch slices, and the outer map turns
// every filled scratch slice into the matching output slice. Output slices whose scratch stayed
// empty keep their contents.
template <typename Outer, typename Inner> class DMapChain {
public:
    DMapChain(Outer& outer, Inner& inner) : _outer(outer), _inner(inner) {}

    void ComputeJacobianBlocks(Span<int const> indsY, Span<ContactJac> outJacsY) {
        // Outer maps that produce blocks of their own run first (none of the deformable ones do).
        _outer.ComputeJacobianBlocks(indsY, outJacsY);
        InputDofs remap;
        _outer.GetInputDofs(indsY, remap);
        constexpr size_t kLocalSlices = 2;
        ContactJac local[kLocalSlices];
        std::vector<ContactJac> extra;
        Span<ContactJac> scratch(local, outJacsY.size() < kLocalSlices ? outJacsY.size() : kLocalSlices);
        if (outJacsY.size() > kLocalSlices) {
            extra.resize(outJacsY.size());
            scratch = Span<ContactJac>(extra.data(), extra.size());
        }
        _inner.ComputeJacobianBlocks(remap.indsX, scratch);
        for (size_t j = 0; j < outJacsY.size(); ++j) {
            if (scratch[j].nContacts > 0) {
                _outer.ComputeJacobian(remap, indsY, scratch[j], outJacsY[j]);
            }
        }
    }

private:
    Outer& _outer;
    Inner& _inner;
};

template <typename Outer, typename Inner> DMapChain<Outer, Inner> MakeChain(Outer& outer, Inner& inner) {
    return DMapChain<Outer, Inner>(outer, inner);
}

} // namespace tarvo::dmap
