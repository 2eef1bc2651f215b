/*
 * Makes a visual mesh follow a rod and supplies the derivatives that let contact on that mesh act
 * on the rod's dofs. Each vertex is a weighted blend of points carried by element frames, and both
 * the deformed positions and the sparse Jacobian take those frames from FrameOf, which keeps them
 * consistent. The Jacobian's pattern is built once by InitializeRodSkinningJacobian and must exist
 * before ResolveRodSkinningJacobian fills its values for a pose. DMapSparseSkinning then views
 * those arrays, and SetupRodVisualMeshCollidingJacobians chains it with the root rotation and
 * surface quadrature. The contact-sample and bounds updates each recompute the shared
 * deformed-vertex buffer.
 */
#include "rod/tarvo_rod_skinning.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <variant>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"

#include "deformable/tarvo_contact_sample_positions.h"
#include "deformable/tarvo_deformable_contact_jacobians.h"

namespace tarvo {
namespace rod {
namespace {

using vec3::Add;
using vec3::Cross;
using vec3::Dot;
using vec3::Scale;
using vec3::Sub;
using vec3::Vec3;

// The current frame of one element, never stored: unit tangent t over the length l (+ FLT_MIN),
// the axial column A (the edge over the rest length), the pose's axis d1, d2 = t x d1 (not
// normalised) and the midpoint O.
struct ElementFrame {
    Vec3 t;
    float l;
    Vec3 axial;
    Vec3 d1;
    Vec3 d2;
    Vec3 origin;
};

// Displacements have a stride of four floats a node; the fourth is the twist and does not move the
// node.
Vec3 NodePosition(const CPolylineMesh& polyline, const float* u, int node) {
    const Vec3& x = polyline.nodes[size_t(node)];
    return {x[0] + u[4 * node], x[1] + u[4 * node + 1], x[2] + u[4 * node + 2]};
}

// The pose's displacements and frame axes must describe the same configuration, since d1 is taken
// as stored and is not made perpendicular to the new tangent here.
ElementFrame FrameOf(const CPolylineMesh& polyline, const RodPose& pose, const RodVisualMeshEmbeddingData& embedding,
                     int element) {
    const int n = polyline.NumNodes();
    const float* u = pose.displacements.Data();
    const Vec3 xa = NodePosition(polyline, u, element);
    // The modulo gives the closing element of a loop node 0 as its second node: with 10 nodes,
    // element 9 joins nodes 9 and 0. On an open rod the last element ends at n - 1 and does not
    // wrap.
    const Vec3 xb = NodePosition(polyline, u, (element + 1) % n);
    const Vec3 edge = Sub(xb, xa);
    ElementFrame f;
    // FLT_MIN keeps a collapsed edge from dividing zero by zero; its tangent becomes the zero
    // vector instead of NaN. At ordinary lengths the addition is lost in rounding.
    f.l = std::sqrt(Dot(edge, edge)) + FLT_MIN;
    f.t = Scale(edge, 1.0f / f.l);
    // Dividing by the rest length, not the current one, keeps the stretch: an element of rest
    // length 2 pulled to 3 has an axial column of length 1.5, so material offsets along the rod
    // stretch with it while the cross-section does not.
    f.axial = Scale(edge, embedding.inverseElementLengths[size_t(element)]);
    f.d1 = pose.frameAxes[size_t(element)];
    f.d2 = Cross(f.t, f.d1);
    f.origin = Scale(Add(xa, xb), 0.5f);
    return f;
}

// Small rods keep their element frames on the stack.
constexpr size_t kFrameScratchBytes = 4096;

using Mat3 = NdArray<NdArray<float, 3>, 3>; // three columns

// Column j of a x m for every column.
Mat3 CrossColumns(const Vec3& a, const Mat3& m) {
    return {Cross(a, m[0]), Cross(a, m[1]), Cross(a, m[2])};
}

} // namespace

// Linear blend skinning: influence i of vertex v is entry v * k + i of the embedding arrays, and
// each contributes its weight times the point O + xi A + eta d1 + zeta d2. The weights are used as
// given, without normalisation, so they must sum to one for the mesh to follow a translation
// exactly.
void ComputeDeformedVisualNodes(Span<const NdArray<float, 3>> referenceVertices,
                                const RodVisualMeshEmbeddingData& embedding, const CPolylineMesh& polyline,
                                const RodPoseContainer& pose, Span<float> out) {
    const int64_t numVertices = isize(referenceVertices);
    if (numVertices == 0) {
        return;
    }
    TARVO_ASSERT_MSG(isize(out) >= 3 * numVertices, "One deformed position per visual vertex is expected.");
    const int k = embedding.weightsPerNode;
    // Without influences the positions are written as zeros, not as the reference vertices, so the
    // output is still defined.
    if (k <= 0) {
        std::fill(out.begin(), out.begin() + 3 * numVertices, 0.0f);
        return;
    }
    const int numElements = polyline.NumElements();
    InlineFiloAllocator<kFrameScratchBytes> scratch;
    const size_t frameBytes = sizeof(ElementFrame) * size_t(numElements);
    auto* frames = static_cast<ElementFrame*>(scratch.Allocate(frameBytes, alignof(ElementFrame)));
    // Frames are computed once per element up front because many vertices share an element; the
    // vertex loop then only reads them.
    for (int e = 0; e < numElements; ++e) {
        frames[e] = FrameOf(polyline, pose.value, embedding, e);
    }
    for (int64_t v = 0; v < numVertices; ++v) {
        Vec3 p{0.0f, 0.0f, 0.0f};
        for (int i = 0; i < k; ++i) {
            const int64_t influence = v * k + i;
            const ElementFrame& f = frames[embedding.indices[size_t(influence)]];
            const Vec3& local = embedding.localCoordinates[size_t(influence)];
            const Vec3 q = Add(Add(f.origin, Scale(f.axial, local[0])), Add(Scale(f.d1, local[1]), Scale(f.d2, local[2])));
            p = Add(p, Scale(q, embedding.weights[size_t(influence)]));
        }
        out[size_t(3 * v)] = p[0];
        out[size_t(3 * v + 1)] = p[1];
        out[size_t(3 * v + 2)] = p[2];
    }
    // The scratch memory is handed back with the same size and alignment it was requested with.
    scratch.Deallocate(frames, frameBytes, alignof(ElementFrame));
}

// Builds the compressed-row pattern: a row per vertex and a column per rod dof that can move it,
// each value being the derivative of the vertex's three coordinates. With influences on elements 3
// and 4 the row covers nodes 3, 4 and 5, that is columns 12 to 23. Without a mesh only the leading
// zero offset remains.
void InitializeRodSkinningJacobian(const CVisualMesh& visual, const CRodVisualMeshEmbedding& embedding,
                                   const CPolylineMesh& polyline, CRodSkinningData& skinning) {
    const RodVisualMeshEmbeddingData& data = *embedding.embedding;
    const int n = polyline.NumNodes();
    const int64_t numVertices = visual.mesh ? int64_t(visual.mesh->GetCoordinates().size()) : 0;
    const int k = std::max(data.weightsPerNode, 0);
    skinning.numColumns = 4 * n;
    skinning.rowOffsets.Clear();
    skinning.columns.Clear();
    skinning.rowOffsets.push_back(0);
    std::vector<int32_t> row;
    // Room for the worst case, in which no influences share a node: two nodes of four dofs for
    // each influence.
    row.reserve(size_t(8 * k));
    for (int64_t v = 0; v < numVertices; ++v) {
        row.clear();
        const auto appendNode = [&row](int node) {
            // Looking for a node's first dof is enough, as its four dofs are always added
            // together. Shared nodes must appear once, or their contributions would be split over
            // duplicate columns.
            if (std::find(row.begin(), row.end(), 4 * node) == row.end()) {
                for (int c = 0; c < 4; ++c) {
                    row.push_back(4 * node + c);
                }
            }
        };
        for (int i = 0; i < k; ++i) {
            const int g = data.indices[size_t(v * k + i)];
            appendNode(g);
            appendNode((g + 1) % n);
        }
        // The resolve step finds a node by binary search and expects its four columns side by
        // side, so the order is part of the pattern's contract.
        std::sort(row.begin(), row.end());
        for (const int32_t c : row) {
            skinning.columns.push_back(c);
        }
        skinning.rowOffsets.push_back(int32_t(skinning.columns.size()));
    }
    skinning.values.Clear();
    skinning.values.Resize(skinning.columns.size(), NdArray<float, 3>{0.0f, 0.0f, 0.0f});
}

// Fills the pattern with derivatives at the given pose. Embedding, mesh and node count must be
// those the pattern was built from, because positions within a row are computed from them and not
// stored.
void ResolveRodSkinningJacobian(const CVisualMesh& visual, const CRodVisualMeshEmbedding& embedding,
                                const CPolylineMesh& polyline, const CRodPose<TimeStep::Current>& pose,
                                CRodSkinningData& skinning) {
    // Contributions are added up over influences, so the previous pose's values have to go first.
    // This also leaves a zero Jacobian when there is nothing to resolve.
    std::fill(skinning.values.begin(), skinning.values.end(), NdArray<float, 3>{0.0f, 0.0f, 0.0f});
    const RodVisualMeshEmbeddingData& data = *embedding.embedding;
    const int64_t numVertices = visual.mesh ? int64_t(visual.mesh->GetCoordinates().size()) : 0;
    const int k = data.weightsPerNode;
    if (numVertices < 1 || k < 1) {
        return;
    }
    TARVO_ASSERT_MSG(isize(skinning.rowOffsets) == numVertices + 1, "One skinning row per visual vertex is expected.");
    for (int64_t v = 0; v < numVertices; ++v) {
        const int32_t rowStart = skinning.rowOffsets[size_t(v)];
        const int32_t rowLength = skinning.rowOffsets[size_t(v + 1)] - rowStart;
        const int32_t* columns = skinning.columns.data() + rowStart;
        NdArray<float, 3>* values = skinning.values.data() + rowStart;
        for (int i = 0; i < k; ++i) {
            const int64_t influence = v * k + i;
            const int c = data.indices[size_t(influence)];
            const float w = data.weights[size_t(influence)];
            const Vec3& local = data.localCoordinates[size_t(influence)];
            const float xi = local[0];
            const float eta = local[1];
            const float zeta = local[2];
            // Node b's block follows node a's, wrapping to the row's first block for the element
            // that closes a loop.
            const int32_t pos = int32_t(std::lower_bound(columns, columns + rowLength, 4 * c) - columns);
            TARVO_ASSERT_MSG(pos + 4 <= rowLength && columns[pos] == 4 * c, "Skinning row lacks its element's node.");
            // For an inner element, nodes c and c + 1 are neighbours in the sorted row. For the
            // closing element of a 10-node loop with one influence, the row holds nodes 0 and 9:
            // pos = 4, length 8, and (4 + 4) % 8 = 0 finds node 0.
            const int32_t q = (pos + 4) % rowLength;

            const ElementFrame f = FrameOf(polyline, pose.value, data, c);
            // P = (I - t t^T) / l, D = -t (d1^T P), G = eta D + zeta ([t]x D - [d1]x P), by columns.
            Mat3 p;
            // P is how the unit tangent changes when node b moves; node a gives the opposite sign.
            // D is how d1 then tilts to stay perpendicular to t. Since d2 = t x d1, its change has
            // two parts, [t]x D and -[d1]x P. P is symmetric, so the dot product with its column j
            // gives entry j of d1^T P.
            Vec3 d1p;
            for (int j = 0; j < 3; ++j) {
                for (int r = 0; r < 3; ++r) {
                    p[j][r] = ((r == j ? 1.0f : 0.0f) - f.t[r] * f.t[j]) / f.l;
                }
                d1p[j] = Dot(f.d1, p[j]);
            }
            Mat3 d;
            for (int j = 0; j < 3; ++j) {
                d[j] = Scale(f.t, -d1p[j]);
            }
            const Mat3 td = CrossColumns(f.t, d);
            const Mat3 d1xp = CrossColumns(f.d1, p);
            const float invLength = data.inverseElementLengths[size_t(c)];
            // The midpoint gives each node a half and the axial column shifts the share by xi over
            // the rest length. For rest length 2 and xi = 0.5 the shares are 0.25 and 0.75; they
            // sum to one, so moving both nodes together moves the point by the same amount.
            const float sa = 0.5f - xi * invLength;
            const float sb = 0.5f + xi * invLength;
            for (int j = 0; j < 3; ++j) {
                Vec3 g = Add(Scale(d[j], eta), Scale(Sub(td[j], d1xp[j]), zeta));
                // The frame's rotation depends only on the difference of the two nodes, so its
                // part enters them with opposite signs and cancels in a rigid translation.
                Vec3 ea = Scale(g, -1.0f);
                Vec3 eb = g;
                ea[j] += sa;
                eb[j] += sb;
                values[pos + j] = Add(values[pos + j], Scale(ea, w));
                values[q + j] = Add(values[q + j], Scale(eb, w));
            }
            // Turning the frame about t changes d1 by d2 and d2 by t x d2. An element's twist is
            // the fourth dof of its first node, hence pos + 3; the second node's twist column gets
            // nothing from this element.
            const Vec3 twist = Add(Scale(f.d2, eta), Scale(Cross(f.t, f.d2), zeta));
            values[pos + 3] = Add(values[pos + 3], Scale(twist, w));
        }
    }
}

// Moves the contact samples with the skinned mesh. The mesh pointer and embedding are dereferenced
// without a test, so both must be set for every rod with these tags.
template <TimeStep S>
void UpdateRodVisualMeshContactPositions(entt::get_t<TagRodActor, TagUseVisualMeshContact>, const CRodPose<S>& pose,
                                         const CRodVisualMeshEmbedding& embedding, const CVisualMesh& visual,
                                         const CPolylineMesh& polyline, const CFemSurfaceDiscretization& surface,
                                         CRodDeformedVisualNodes& deformed, CContactSamples<S>& samples) {
    const auto& reference = visual.mesh->GetCoordinates();
    deformed.values.Resize(3 * reference.size());
    ComputeDeformedVisualNodes(Span<const NdArray<float, 3>>(reference.data(), reference.size()), *embedding.embedding,
                               polyline, pose, Span<float>(deformed.values.data(), deformed.values.size()));
    // A tube of a few thousand vertices moves its samples without a heap block.
    InlineFiloAllocator<24576> arena;
    // The array draws on the arena and so must be declared after it, to be destroyed first. At 12
    // bytes a vertex, the arena holds at most 2048 vertices.
    DynamicArray<float> displacement(&arena);
    displacement.Resize(3 * reference.size());
    for (size_t v = 0; v < reference.size(); ++v) {
        for (size_t k = 0; k < 3; ++k) {
            // The sample update expects displacements from the reference surface, not positions: a
            // vertex at x = 2 skinned to 2.5 passes on 0.5. They are packed three to a vertex,
            // with no twist entry.
            displacement[3 * v + k] = deformed.values[3 * v + k] - reference[v][k];
        }
    }
    UpdateCollisionSamplePositionsImpl<false, CFemSurfaceDiscretization, 3, S>(
        Span<const float>(displacement.data(), displacement.size()), surface, nullptr, samples);
}
template void UpdateRodVisualMeshContactPositions<TimeStep::Current>(
    entt::get_t<TagRodActor, TagUseVisualMeshContact>, const CRodPose<TimeStep::Current>&,
    const CRodVisualMeshEmbedding&, const CVisualMesh&, const CPolylineMesh&, const CFemSurfaceDiscretization&,
    CRodDeformedVisualNodes&, CContactSamples<TimeStep::Current>&);
template void UpdateRodVisualMeshContactPositions<TimeStep::StageStart>(
    entt::get_t<TagRodActor, TagUseVisualMeshContact>, const CRodPose<TimeStep::StageStart>&,
    const CRodVisualMeshEmbedding&, const CVisualMesh&, const CPolylineMesh&, const CFemSurfaceDiscretization&,
    CRodDeformedVisualNodes&, CContactSamples<TimeStep::StageStart>&);

// Skins the mesh itself instead of relying on an earlier contact update, so the two can run in
// either order, but both write the same deformed buffer and must not overlap on one rod.
template <TimeStep S>
void UpdateBoundsVisualMesh(entt::get_t<TagRodActor, TagUseVisualMeshContact>, const CVisualMesh& visual,
                            const CRodVisualMeshEmbedding& embedding, const CPolylineMesh& polyline,
                            const CRodPose<S>& pose, CRodDeformedVisualNodes& deformed,
                            CBoundingVolume<TimeStep::Current>& bounds) {
    const auto& reference = visual.mesh->GetCoordinates();
    // Returning here keeps the previous box and protects the reads of vertex 0 below, which seeds
    // both corners.
    if (reference.empty()) {
        return;
    }
    deformed.values.Resize(3 * reference.size());
    ComputeDeformedVisualNodes(Span<const NdArray<float, 3>>(reference.data(), reference.size()),
                               *embedding.embedding, polyline, pose,
                               Span<float>(deformed.values.data(), deformed.values.size()));
    Vec3 low{deformed.values[0], deformed.values[1], deformed.values[2]};
    Vec3 high = low;
    for (size_t v = 1; v < reference.size(); ++v) {
        for (int k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], deformed.values[3 * v + size_t(k)]);
            high[k] = std::max(high[k], deformed.values[3 * v + size_t(k)]);
        }
    }
    bounds.localShape = AnyShape{PaddedBoxOf(low, high, 0.0f)};
}
template void UpdateBoundsVisualMesh<TimeStep::Current>(entt::get_t<TagRodActor, TagUseVisualMeshContact>,
                                                        const CVisualMesh&, const CRodVisualMeshEmbedding&,
                                                        const CPolylineMesh&, const CRodPose<TimeStep::Current>&,
                                                        CRodDeformedVisualNodes&, CBoundingVolume<TimeStep::Current>&);
template void UpdateBoundsVisualMesh<TimeStep::StageStart>(entt::get_t<TagRodActor, TagUseVisualMeshContact>,
                                                           const CVisualMesh&, const CRodVisualMeshEmbedding&,
                                                           const CPolylineMesh&, const CRodPose<TimeStep::StageStart>&,
                                                           CRodDeformedVisualNodes&,
                                                           CBoundingVolume<TimeStep::Current>&);

// Fills the colliding-side Jacobians, leading from rod dofs through skinned vertices and the root
// rotation to surface samples in the collider's frame. The skinning values must already be
// resolved for the current pose, as they are only viewed here.
void SetupRodVisualMeshCollidingJacobians(entt::get_t<TagRodActor, TagUseVisualMeshContact>,
                                          const CFemSurfaceDiscretization& surface, const CRootTransform& root,
                                          const CDofOffset& offset, const CRodSkinningData& skinning,
                                          CCollJacs<CollRole::Colliding>& jacobians) {
    dmap::DMapSparseSkinning skin(0, offset.dofsOffset, skinning);
    dmap::DMapRTConst rotation(&root.worldFromLocal.rotation);
    auto rotatedSkin = dmap::MakeChain(rotation, skin);
    std::vector<CollJacEntry*> entries;
    AppendEntriesToFill(jacobians, entries);
    std::visit(
        [&](const auto& fem) {
            using E = typename std::decay_t<decltype(fem)>::ElementType;
            const Span<const E> elements(fem.femElements.data(), fem.femElements.size());
            // Each task writes only its own entry's Jacobians and shares the elements and the
            // rotated skin. The quadrature map is built inside the task because the collider
            // rotations belong to the individual contact.
            ParallelForEach("rod::SetupRodVisualMeshCollidingJacobians", entries, 1, [&](CollJacEntry* entry) {
                const ContactDetectionResult& contact = *entry->_contact;
                const Span<const dmap::RotationRows> toCollider(contact.colliderRotations.data(),
                                                                contact.colliderRotations.size());
                dmap::DMapQuad<E> quad(elements, toCollider);
                auto chain = dmap::MakeChain(quad, rotatedSkin);
                const Span<const int> samples(contact.sampleIndices.data(), contact.sampleIndices.size());
                chain.ComputeJacobianBlocks(samples, Span<ContactJac>(entry->_jac->data(), entry->_jac->size()));
                for (ContactJac& jac : *entry->_jac) {
                    jac.CompressIndices();
                }
            });
        },
        surface.value);
}

} // namespace rod

namespace dmap {

// Holds views only, so the skinning data must outlive this map and must not be resized meanwhile.
// The last row offset has to equal the number of values: rows of 12 and 8 entries give offsets 0,
// 12, 20.
DMapSparseSkinning::DMapSparseSkinning(int32_t slice, int32_t dofOffset, const CRodSkinningData& skinning)
    : _slice(slice), _dofOffset(dofOffset), _numColumns(skinning.numColumns),
      _rowOffsets(skinning.rowOffsets.data(), skinning.rowOffsets.size()),
      _columns(skinning.columns.data(), skinning.columns.size()),
      _values(skinning.values.data(), skinning.values.size()) {
    TARVO_ASSERT_MSG(isize(_columns) == isize(_values), "Size mismatch");
    TARVO_ASSERT_MSG(_rowOffsets.empty() || _rowOffsets[_rowOffsets.size() - 1] == isize(_values),
                     "Invalid pointer offset.");
}

// Writes one output row per requested vertex, in the order given, into the single slice this map
// was built for; other slices are left alone. With no vertices, nothing is written.
void DMapSparseSkinning::ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) {
    TARVO_ASSERT_MSG(isize(outJacsY) > _slice, "Insufficient Jacobian slices");
    if (indsX.empty() || isize(outJacsY) <= _slice) {
        return;
    }
    // Output rows share one width, the longest requested row. For vertices with 8 and 12 columns
    // the width is 12, and the first row gets four padding blocks.
    int32_t width = 0;
    for (const int v : indsX) {
        width = std::max(width, _rowOffsets[size_t(v) + 1] - _rowOffsets[size_t(v)]);
    }
    ContactJac& jac = outJacsY[size_t(_slice)];
    jac.Resize(false, false, width, width, int32_t(indsX.size()));
    for (int32_t r = 0; r < int32_t(indsX.size()); ++r) {
        const int v = indsX[size_t(r)];
        const int32_t start = _rowOffsets[size_t(v)];
        const int32_t length = _rowOffsets[size_t(v) + 1] - start;
        float* values = jac.RowValues(r);
        int* indices = jac.RowIndices(r);
        for (int32_t j = 0; j < width; ++j) {
            const NdArray<float, 3> block = j < length ? _values[size_t(start + j)] : NdArray<float, 3>{0.0f, 0.0f, 0.0f};
            std::copy(block.begin(), block.end(), values + 3 * j);
            // Padding repeats the row's first index (0 plus the offset for an empty row), a zero
            // block that scatters nowhere new.
            indices[j] = (j < length ? _columns[size_t(start + j)] : (length > 0 ? _columns[size_t(start)] : 0)) +
                         _dofOffset;
        }
    }
}

} // namespace dmap
} // namespace tarvo
