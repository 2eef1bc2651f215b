/*
 * Skins a mesh by blending affine bone matrices per vertex, and also gives derivatives of the
 * result. Weights come in as a fixed number of slots per vertex, are checked and grouped by bone,
 * and are regrouped by vertex when a DSkinningTransform is built. Transform and DTransform combine
 * preTransform, bone pose and postTransform into one matrix per bone, which a parallel loop over
 * all vertices or a subset then blends. DTransformDBones fills a sparse matrix whose layout must
 * first be created from the same object.
 */
#include "tarvo_core/utils/dskinning.h"

#include <algorithm>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/rotation_utils.h"
#include "tarvo_core/utils/simd.h"

// An assertion whose reported expression is given as text (the checked expression mixes
// signed and unsigned operands).
#define TARVO_ASSERT_AS(condition, text)                                                                               \
    do {                                                                                                               \
        if (!(condition)) [[unlikely]] {                                                                               \
            if (::tarvo::assert_impl::ReportAssertFailureNoMessage(TARVO_SOURCE_FILE, __LINE__, text)) {               \
                TARVO_DEBUG_BREAK();                                                                                   \
            }                                                                                                          \
        }                                                                                                              \
    } while (0)

namespace tarvo {

namespace {

// An affine map as three rows [linear | translation].
struct Affine {
    float m[3][4];
};

// Maps x to s * R * x + t: the scale reaches the linear part only, so t is given in target units.
Affine Mat(const Quaternion& q, const NdArray<float, 3>& t, float s) {
    const NdArray<float, 3, 3> r = QuaternionToRotationMatrix(q);
    Affine a;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            a.m[i][j] = s * r(i, j);
        }
        a.m[i][3] = t[i];
    }
    return a;
}
Affine Mat(const TransformSRT& x) {
    return Mat(x.rotation, x.translation, x.scale);
}
Affine Mat(const TransformRT& x) {
    return Mat(x.rotation, x.translation, 1.0f);
}

// a * b: b first, then a.
Affine Compose(const Affine& a, const Affine& b) {
    Affine c;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            // The implied last row of b is (0, 0, 0, 1), so a's translation enters column 3 alone.
            // If a doubles and then shifts x by 1, and b shifts x by 3, the combined shift is 1 +
            // 2 * 3 = 7.
            float sum = j == 3 ? a.m[i][3] : 0.0f;
            for (int k = 0; k < 3; ++k) {
                sum += a.m[i][k] * b.m[k][j];
            }
            c.m[i][j] = sum;
        }
    }
    return c;
}

Affine WithoutTranslation(Affine a) {
    a.m[0][3] = a.m[1][3] = a.m[2][3] = 0.0f;
    return a;
}

using Rows = NdArray<Simd<float, 4>, 3>;

Rows ToRows(const Affine& a) {
    return {Simd<float, 4>{a.m[0][0], a.m[0][1], a.m[0][2], a.m[0][3]},
            Simd<float, 4>{a.m[1][0], a.m[1][1], a.m[1][2], a.m[1][3]},
            Simd<float, 4>{a.m[2][0], a.m[2][1], a.m[2][2], a.m[2][3]}};
}

// With b = (x, y, z, 1) this gives one output coordinate, the last product adding the translation.
float Dot4(const Simd<float, 4>& a, const Simd<float, 4>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// The weighted sum of the bone matrices of one vertex; zero for a vertex without bones.
Rows Blend(const std::vector<DSkinningTransform::BoneWeight>& bones, const DynamicArray<Rows>& boneMatrices) {
    // Weights are used as given, not normalised. Weights 0.25 and 0.75 on bones with x
    // translations 4 and 8 give 1 + 6 = 7, but two identity bones whose weights add up to 0.5
    // would map p to p / 2.
    Rows sum{};
    for (size_t j = 0; j < bones.size(); ++j) {
        const Rows& m = boneMatrices[bones[j].bone];
        const float w = bones[j].weight;
        for (int r = 0; r < 3; ++r) {
            sum[r] = j == 0 ? m[r] * w : sum[r] + m[r] * w;
        }
    }
    return sum;
}

} // namespace

// Builds entries ordered by bone and then by vertex, with boneRanges as offsets into them: bone b
// owns entries boneRanges[b] up to, but not including, boneRanges[b + 1]. Invalid input sets the
// error and leaves entries empty, so every bone gets an empty range.
SkinningWeightsByBone::SkinningWeightsByBone(Span<const int> skinIdx, Span<const float> skinWeight, int weightsPerNode,
                                             int numBones, Error& error) {
    TARVO_ASSERT_MSG(skinIdx.size() == skinWeight.size(), "Weights and indices arrays do not have the same size!");
    // When the handler lets execution continue, only the slots both arrays hold are read.
    if (skinIdx.size() < skinWeight.size()) {
        skinWeight = skinWeight.subspan(0, skinIdx.size());
    }
    bool valid = true;
    if (weightsPerNode < 0) {
        TARVO_LOG_ERROR("Skinning data with %d weights per node", weightsPerNode);
        TARVO_SET_ERROR(error, "Skinning data has a negative number of weights per node.");
        valid = false;
        weightsPerNode = 0;
    }
    // The division drops an incomplete last vertex: 10 weights at 4 per node make 2 vertices, and
    // if the assertion below lets execution continue, the last 2 weights are ignored.
    const int vertCount = weightsPerNode > 0 ? static_cast<int>(skinWeight.size()) / weightsPerNode : 0;
    if (valid) {
        TARVO_ASSERT_AS(static_cast<size_t>(vertCount) * weightsPerNode == skinWeight.size(),
                        "vertCount * weightsPerNode == skinWeight.size()");
    }
    // All slots are checked before any entry is made, so a bad index near the end cannot leave
    // half the mesh in entries. The loop stops at the first bad slot.
    for (size_t i = 0; valid && i < static_cast<size_t>(vertCount) * weightsPerNode; ++i) {
        // Zero-weight slots are skipped before use, so their indices are never read.
        if (skinWeight[i] != 0.0f && (skinIdx[i] < 0 || skinIdx[i] >= numBones)) {
            TARVO_LOG_ERROR("Vertex %zu names bone %d of a skeleton of %d bones", i / weightsPerNode, skinIdx[i],
                            numBones);
            TARVO_SET_ERROR(error, "Skinning data refers to a bone outside the skeleton.");
            valid = false;
        }
    }

    if (valid) {
        // Slots naming one bone twice within a vertex are summed; the zero test is per slot.
        std::vector<Entry> vertexEntries;
        for (int i = 0; i < vertCount; ++i) {
            vertexEntries.clear();
            for (int k = 0; k < weightsPerNode; ++k) {
                const size_t slot = static_cast<size_t>(i) * weightsPerNode + k;
                const float weight = skinWeight[slot];
                if (weight == 0.0f) {
                    continue;
                }
                // Keeps one entry per bone within a vertex: slots (3, 0.5), (1, 0.25), (3, 0.25)
                // become bone 3 with 0.75 and bone 1 with 0.25. The Jacobian layout relies on
                // this, since a repeated bone would repeat its columns in a row.
                auto existing = std::find_if(vertexEntries.begin(), vertexEntries.end(),
                                             [&](const Entry& e) { return e.bone == skinIdx[slot]; });
                if (existing != vertexEntries.end()) {
                    existing->weight += weight;
                } else {
                    vertexEntries.push_back({skinIdx[slot], i, weight});
                }
            }
            entries.insert(entries.end(), vertexEntries.begin(), vertexEntries.end());
        }
        // Entries were appended vertex by vertex, so a stable sort on the bone alone keeps
        // vertices ascending within each bone.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.bone < b.bone; });
    }

    boneRanges.push_back(0);
    int j = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Writes the start of every bone up to this entry's bone; skipped bones get the same
        // offset as the next one. With entries for bones 0, 0, 2 and four bones, this loop leaves
        // {0, 2, 2}, and the code below completes it to {0, 2, 2, 3, 3}.
        while (j < entries[i].bone) {
            boneRanges.push_back(i);
            ++j;
        }
    }
    TARVO_ASSERT_AS(static_cast<int64_t>(boneRanges.size()) <= numBones, "boneRanges.size() <= numBones");
    while (static_cast<int64_t>(boneRanges.size()) < numBones) {
        boneRanges.push_back(entries.size());
    }
    boneRanges.push_back(entries.size());
    numVertices = vertCount;
}

SkinningWeightsByBone::SkinningWeightsByBone(Span<const int> skinIdx, Span<const float> skinWeight, int weightsPerNode,
                                             int numBones)
    : SkinningWeightsByBone(skinIdx, skinWeight, weightsPerNode, numBones, ScopedError()) {}

// A bone without entries has equal neighbouring offsets: in {0, 2, 2, 3, 3} these are bones 1 and
// 3. Bones named only by zero-weight slots count as unused too.
bool SkinningWeightsByBone::HasUnusedBones() const {
    for (size_t b = 0; b + 1 < boneRanges.size(); ++b) {
        if (boneRanges[b] == boneRanges[b + 1]) {
            return true;
        }
    }
    return false;
}

// Sets each preTransform to the inverse of the bone's rest pose, with the pose's translation first
// multiplied by scale: p maps to R^-1 * (p - scale * t) / s. For no rotation, s = 2, t = (4, 0, 0)
// and scale = 0.5, the pre-translation is -1 and the pre-scale 0.5, so the scaled bone origin (2,
// 0, 0) lands on 0. Neither scale nor x.scale may be zero.
DTransformParameterizationCollection
DTransformParameterizationCollection::FromRootFromBone(const std::vector<TransformSRT>& rootFromBone, float scale) {
    DTransformParameterizationCollection result;
    result.reserve(rootFromBone.size());
    for (const TransformSRT& x : rootFromBone) {
        // The conjugate is the inverse only for a unit quaternion, so the rest rotations must be
        // normalised.
        const Quaternion inverse = x.rotation.Conjugate();
        const NdArray<float, 3> r = inverse.Rotate(x.translation);
        DTransformParameterization p;
        p.preTransform.rotation = inverse;
        p.preTransform.translation = {-(scale * r[0]) / x.scale, -(scale * r[1]) / x.scale, -(scale * r[2]) / x.scale};
        p.preTransform.scale = (1.0f / scale) * (scale / x.scale);
        result.push_back(p);
    }
    return result;
}

// Rigid poses go through the same formula as similarity transforms; the scale of 1 leaves their
// translations as they are.
DTransformParameterizationCollection
DTransformParameterizationCollection::FromRootFromBone(const std::vector<TransformRT>& rootFromBone) {
    std::vector<TransformSRT> similar(rootFromBone.begin(), rootFromBone.end());
    return FromRootFromBone(similar, 1.0f);
}

// Turns the grouping by bone into one list per vertex, which lets the parallel loops work on
// vertices independently. Each entry.vertex must lie in [0, numVertices), as it is used directly
// as an index.
std::vector<std::vector<DSkinningTransform::BoneWeight>>
DSkinningTransform::BuildPerVertexBones(const SkinningWeightsByBone& weights) {
    std::vector<std::vector<BoneWeight>> lists(static_cast<size_t>(std::max(weights.numVertices, 0)));
    for (const SkinningWeightsByBone::Entry& entry : weights.entries) {
        lists[static_cast<size_t>(entry.vertex)].push_back({entry.bone, entry.weight});
    }
    for (std::vector<BoneWeight>& list : lists) {
        // This order becomes the column order of the Jacobian rows, and DTransformDBones finds a
        // bone's values by its position in the list. The lists must therefore not be reordered
        // after a Jacobian has been created.
        std::sort(list.begin(), list.end(), [](const BoneWeight& a, const BoneWeight& b) { return a.bone < b.bone; });
    }
    return lists;
}

DSkinningTransform::DSkinningTransform(const SkinningWeightsByBone& weights,
                                       std::optional<DTransformParameterizationCollection> transforms)
    : perVertexBones(BuildPerVertexBones(weights)), boneCount(static_cast<int32_t>(weights.boneRanges.size()) - 1) {
    // Given parameterizations must match the bones one to one, as they are looked up by bone
    // index.
    if (transforms) {
        TARVO_ASSERT(isize(*transforms) == boneCount);
        this->transforms = std::move(*transforms);
    } else {
        // An empty boneRanges makes boneCount -1, which would turn into a huge size without the
        // max.
        this->transforms.resize(static_cast<size_t>(std::max(boneCount, 0)));
    }
    numInfluences = 0;
    for (const std::vector<BoneWeight>& list : perVertexBones) {
        numInfluences += static_cast<int32_t>(list.size());
    }
}

// Returns how many vertices the caller's loop has to visit. An empty subset stands for all
// vertices of the input, not for none, and the input may cover just the first part of the mesh: 12
// rows mean vertices 0 to 3.
size_t DSkinningTransform::CheckProcessed(int64_t inputRows, int64_t outputRows, Span<const int> vertexSubset) const {
    const int64_t numVertices = isize(perVertexBones);
    if (vertexSubset.empty()) {
        TARVO_ASSERT(inputRows / 3 <= numVertices && outputRows >= 3 * (inputRows / 3));
        return static_cast<size_t>(inputRows / 3);
    }
    // The subset must not repeat a vertex, because two chunks could then write the same rows at
    // once.
    for (int v : vertexSubset) {
        // Row 3 * v + 2 is the last one of vertex v, so vertex 4 needs at least 15 rows. The
        // 64-bit product keeps large indices from overflowing.
        TARVO_ASSERT_MSG(v >= 0 && v < numVertices && 3 * int64_t(v) + 2 < inputRows && 3 * int64_t(v) + 2 < outputRows,
                         "Vertex %d is outside the skinned mesh", v);
    }
    return vertexSubset.size();
}

// Computes the sum over the vertex's bones of weight * post * bone * pre * (p, 1). A vertex
// without bones ends up at the origin, and vertices outside a non-empty subset keep their old
// positions.
void DSkinningTransform::Transform(Span<const TransformRT> boneTransforms, ConstVector restPositions, Vector positions,
                                   Span<const int> vertexSubset) const {
    TARVO_ASSERT(isize(boneTransforms) >= boneCount);
    const size_t numProcessed = CheckProcessed(restPositions.Rows(), positions.Rows(), vertexSubset);

    // Per-bone matrices from an arena inside the call; only large skeletons reach the heap.
    InlineFiloAllocator<4096> arena;
    DynamicArray<Rows> boneMatrices(&arena);
    boneMatrices.Resize(static_cast<size_t>(boneCount));
    // Done once per bone before the parallel part, which then only reads the matrices. Compose
    // applies its right operand first, so a rest position passes through preTransform, then the
    // bone pose, then postTransform.
    for (int32_t b = 0; b < boneCount; ++b) {
        const DTransformParameterization& p = transforms[b];
        boneMatrices[b] = ToRows(Compose(Mat(p.postTransform), Compose(Mat(boneTransforms[b]), Mat(p.preTransform))));
    }

    // Each vertex's three floats are written by exactly one chunk.
    const auto transformRange = [&](int begin, int end) {
        for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
            const size_t v = vertexSubset.empty() ? i : static_cast<size_t>(vertexSubset[i]);
            const Rows sum = Blend(perVertexBones[v], boneMatrices);
            // All three coordinates are read before the first is written, so the result stays
            // right if both vectors share memory.
            const Simd<float, 4> p{restPositions[3 * v], restPositions[3 * v + 1], restPositions[3 * v + 2], 1.0f};
            for (int r = 0; r < 3; ++r) {
                positions[3 * v + r] = Dot4(sum[r], p);
            }
        }
    };
    // The lambda refers to the arena and matrices on this stack frame, so the chunks must be
    // finished when this call returns.
    ParallelForRange("Transform", 0, static_cast<int>(numProcessed), 6000, INT_MAX, transformRange);
}

// Carries derivatives of the rest positions over to the skinned positions: each vertex's three
// input rows are multiplied by the linear part of its blended matrix. Translations are constants
// here and drop out, so they are cleared from every factor. A vertex without bones gets zero rows.
void DSkinningTransform::DTransform(Span<const TransformRT> boneTransforms, ConstRows3 in, Rows3 out,
                                    Span<const int> vertexSubset) const {
    TARVO_ASSERT(isize(boneTransforms) >= boneCount);
    const size_t numProcessed = CheckProcessed(in.Rows(), out.Rows(), vertexSubset);

    InlineFiloAllocator<2304> arena;
    DynamicArray<Rows> boneMatrices(&arena);
    boneMatrices.Resize(static_cast<size_t>(boneCount));
    for (int32_t b = 0; b < boneCount; ++b) {
        const DTransformParameterization& p = transforms[b];
        const Affine rotation = Mat(boneTransforms[b].rotation, {}, 1.0f);
        boneMatrices[b] = ToRows(WithoutTranslation(
            Compose(Mat(p.postTransform), Compose(rotation, WithoutTranslation(Mat(p.preTransform))))));
    }

    const auto dtransformRange = [&](int begin, int end) {
        for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
            const size_t v = vertexSubset.empty() ? i : static_cast<size_t>(vertexSubset[i]);
            const Rows blended = Blend(perVertexBones[v], boneMatrices);
            // Each output row needs all three input rows, so they are copied first; writing row 0
            // then cannot spoil rows 1 and 2 when in and out share memory.
            float input[3][3];
            for (int k = 0; k < 3; ++k) {
                for (int c = 0; c < 3; ++c) {
                    input[k][c] = in(3 * v + k, c);
                }
            }
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    out(3 * v + r, c) =
                        blended[r][0] * input[0][c] + blended[r][1] * input[1][c] + blended[r][2] * input[2][c];
                }
            }
        }
    };
    ParallelForRange("DTransform", 0, static_cast<int>(numProcessed), 1666, INT_MAX, dtransformRange);
}

// Creates the sparsity pattern with zero values: three rows per vertex and six columns per bone,
// the first three for the bone's translation and the last three for its rotation. A vertex on
// bones 1 and 4 gets columns 6 to 11 and 24 to 29 in each of its rows; a vertex without bones gets
// three empty rows.
DSkinningTransform::Jacobian DSkinningTransform::CreateDTransformDBonesMatrix() const {
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> values;
    ptr.Reserve(3 * perVertexBones.size() + 1);
    // Each influence fills 3 rows of 6 columns, hence 18 indices.
    idx.Reserve(18 * static_cast<size_t>(numInfluences));
    ptr.push_back(0);
    for (const std::vector<BoneWeight>& list : perVertexBones) {
        for (int r = 0; r < 3; ++r) {
            for (const BoneWeight& bw : list) {
                for (int c = 0; c < 6; ++c) {
                    idx.push_back(6 * bw.bone + c);
                }
            }
            ptr.push_back(static_cast<int>(idx.size()));
        }
    }
    values.Resize(idx.size(), 0.0f);
    return Jacobian(6 * boneCount, std::move(ptr), std::move(idx), std::move(values));
}

// Derivative of the skinned positions by each bone's translation and by a small rotation applied
// after the bone's own, about the bone's origin. Values are overwritten, not added up, so a
// Jacobian can be reused without clearing; rows of vertices outside a non-empty subset keep their
// old values.
void DSkinningTransform::DTransformDBones(Span<const TransformRT> boneTransforms, ConstVector restPositions,
                                          Jacobian& jacobian, Span<const int> vertexSubset) const {
    TARVO_ASSERT(isize(boneTransforms) >= boneCount);
    // Only the shape is checked. The pattern must also come from CreateDTransformDBonesMatrix of
    // this object, because values are stored by position without looking at the column indices.
    TARVO_ASSERT(jacobian.Rows() == 3 * isize(perVertexBones) && jacobian.Cols() == 6 * boneCount);
    // There is no output vector here, so the input size stands in for both.
    const size_t numProcessed = CheckProcessed(restPositions.Rows(), restPositions.Rows(), vertexSubset);

    DynamicArray<Rows> post;
    DynamicArray<Rows> rotated;
    post.Resize(static_cast<size_t>(boneCount));
    rotated.Resize(static_cast<size_t>(boneCount));
    for (int32_t b = 0; b < boneCount; ++b) {
        const DTransformParameterization& p = transforms[b];
        // A constant shift after the bone does not change the derivative, so only the linear part
        // is kept.
        post[b] = ToRows(WithoutTranslation(Mat(p.postTransform)));
        // Here the translation of preTransform stays, since the lever arm of the rotation depends
        // on it. The bone's own translation is left out because the rotation turns about the
        // bone's origin.
        rotated[b] = ToRows(Compose(Mat(boneTransforms[b].rotation, {}, 1.0f), Mat(p.preTransform)));
    }

    const auto jacobianRange = [&](int begin, int end) {
        for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
            const size_t v = vertexSubset.empty() ? i : static_cast<size_t>(vertexSubset[i]);
            const std::vector<BoneWeight>& list = perVertexBones[v];
            if (list.empty()) {
                continue;
            }
            const Simd<float, 4> p{restPositions[3 * v], restPositions[3 * v + 1], restPositions[3 * v + 2], 1.0f};
            for (size_t j = 0; j < list.size(); ++j) {
                const Rows& pb = post[list[j].bone];
                const Rows& ab = rotated[list[j].bone];
                const float w = list[j].weight;
                // A small rotation d moves the rotated point a by d x a = -[a]x d. Putting the
                // minus sign and the weight into c leaves P_b [c]x for the rotation columns, which
                // is why those carry no w below.
                const float c[3] = {-w * Dot4(ab[0], p), -w * Dot4(ab[1], p), -w * Dot4(ab[2], p)};
                for (int r = 0; r < 3; ++r) {
                    // The row's values start at _ptr, and the j-th bone of the list owns the j-th
                    // group of six, as laid out when the pattern was made.
                    float* row = jacobian._v.data() + jacobian._ptr[3 * v + r] + 6 * j;
                    row[0] = w * pb[r][0];
                    row[1] = w * pb[r][1];
                    row[2] = w * pb[r][2];
                    // Row r of P_b [c]x, [c]x having rows (0, -cz, cy), (cz, 0, -cx), (-cy, cx, 0).
                    row[3] = pb[r][1] * c[2] - pb[r][2] * c[1];
                    row[4] = -pb[r][0] * c[2] + pb[r][2] * c[0];
                    // For w = 1, an identity P_b and a rotated point (1, 0, 0), c is (-1, 0, 0)
                    // and row 1 gets +1 here: turning about z moves the point along y.
                    row[5] = pb[r][0] * c[1] - pb[r][1] * c[0];
                }
            }
        }
    };
    ParallelForRange("DTransformDBones", 0, static_cast<int>(numProcessed), 2777, INT_MAX, jacobianRange);
}

} // namespace tarvo
