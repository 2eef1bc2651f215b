// Point-contact queries against planes, spheres and oriented boxes: eight points per step, lane
// masks instead of branches, and the contacting points compacted to the front of the outputs.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/utils/rotation_utils.h"

namespace tarvo {

namespace {

// Gradients of contacts closer to the surface than this (ten times the single-precision epsilon)
// get a fixed direction instead of a division by a vanishing length.
constexpr float kTinyLength = 1.1920929e-6f;
// Fixed by the eight-float AVX register, and also assumed by the 256-entry pack table, the 0xff
// full mask and the four-bit slots of the packed lane lists, so it can't be changed on its own.
constexpr int kLanes = 8;
// Contacting points are staged and finished (carried to the collider frame, distances and
// gradients) in groups of eight once this many are pending.
constexpr int kStageFlush = 64;
// Before a batch at most 63 entries are staged, and a packed store writes eight whole lanes from
// there, so it can reach entry 70. The extra eight entries hold that overrun and let flush load
// the last partial group as a full vector.
constexpr int kStageSize = kStageFlush + kLanes;

#if defined(__AVX2__)

struct F8 {
    __m256 v;
};
inline F8 Splat(float x) { return {_mm256_set1_ps(x)}; }
inline F8 operator+(F8 a, F8 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline F8 operator-(F8 a, F8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline F8 operator*(F8 a, F8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline F8 operator/(F8 a, F8 b) { return {_mm256_div_ps(a.v, b.v)}; }
inline F8 operator&(F8 a, F8 b) { return {_mm256_and_ps(a.v, b.v)}; }
inline F8 operator|(F8 a, F8 b) { return {_mm256_or_ps(a.v, b.v)}; }
// The first operand is the one complemented: the result is ~notThis & b, so swapping the arguments
// changes the meaning.
inline F8 AndNot(F8 notThis, F8 b) { return {_mm256_andnot_ps(notThis.v, b.v)}; }
inline F8 Sqrt(F8 a) { return {_mm256_sqrt_ps(a.v)}; }
inline F8 Abs(F8 a) { return {_mm256_and_ps(a.v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)))}; }
inline F8 Min(F8 a, F8 b) { return {_mm256_min_ps(a.v, b.v)}; }
inline F8 Max(F8 a, F8 b) { return {_mm256_max_ps(a.v, b.v)}; }
// Comparisons give all-ones lanes where true; every one is false for NaN.
inline F8 Le(F8 a, F8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
inline F8 Lt(F8 a, F8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
inline F8 Eq(F8 a, F8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
// The blend looks only at the sign bit of each mask lane, and takes its second operand where that
// bit is set, hence ifFalse is passed first.
inline F8 Select(F8 mask, F8 ifTrue, F8 ifFalse) { return {_mm256_blendv_ps(ifFalse.v, ifTrue.v, mask.v)}; }
// Bit i of the result is the sign bit of lane i, so lane 0, the first point of a batch, is the
// lowest bit.
inline int MoveMask(F8 mask) { return _mm256_movemask_ps(mask.v); }

// Eight consecutive xyz triples into one vector per coordinate.
inline void LoadPoints(const float* p, F8& x, F8& y, F8& z) {
    // Reads exactly 24 floats. Each 128-bit half handles four points on its own: the low half of
    // m03, m14 and m25 holds x0 y0 z0 x1, y1 z1 x2 y2 and z2 x3 y3 z3, and the high half the same
    // for points 4 to 7.
    const __m256 m03 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 12), 1);
    const __m256 m14 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4)), _mm_loadu_ps(p + 16), 1);
    const __m256 m25 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 8)), _mm_loadu_ps(p + 20), 1);
    // In the low half xy becomes x2 y2 x3 y3 and yz becomes y0 z0 y1 z1. The three shuffles after
    // them then pick x0 x1 x2 x3, y0 y1 y2 y3 and z0 z1 z2 z3.
    const __m256 xy = _mm256_shuffle_ps(m14, m25, _MM_SHUFFLE(2, 1, 3, 2));
    const __m256 yz = _mm256_shuffle_ps(m03, m14, _MM_SHUFFLE(1, 0, 2, 1));
    x.v = _mm256_shuffle_ps(m03, xy, _MM_SHUFFLE(2, 0, 3, 0));
    y.v = _mm256_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0));
    z.v = _mm256_shuffle_ps(yz, m25, _MM_SHUFFLE(3, 0, 3, 1));
}

// The inverse of LoadPoints: eight xyz triples written from one vector per coordinate.
inline void StorePoints(float* p, F8 x, F8 y, F8 z) {
    // In the low half the first three shuffles give x0 x2 y0 y2, y1 y3 z1 z3 and z0 z2 x1 x3; the
    // next three interleave these to x0 y0 z0 x1, y1 z1 x2 y2 and z2 x3 y3 z3. All 24 floats are
    // written, whatever the number of lanes that matter.
    const __m256 rxy = _mm256_shuffle_ps(x.v, y.v, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 ryz = _mm256_shuffle_ps(y.v, z.v, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 rzx = _mm256_shuffle_ps(z.v, x.v, _MM_SHUFFLE(3, 1, 2, 0));
    const __m256 r03 = _mm256_shuffle_ps(rxy, rzx, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 r14 = _mm256_shuffle_ps(ryz, rxy, _MM_SHUFFLE(3, 1, 2, 0));
    const __m256 r25 = _mm256_shuffle_ps(rzx, ryz, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(p, _mm256_castps256_ps128(r03));
    _mm_storeu_ps(p + 4, _mm256_castps256_ps128(r14));
    _mm_storeu_ps(p + 8, _mm256_castps256_ps128(r25));
    _mm_storeu_ps(p + 12, _mm256_extractf128_ps(r03, 1));
    _mm_storeu_ps(p + 16, _mm256_extractf128_ps(r14, 1));
    _mm_storeu_ps(p + 20, _mm256_extractf128_ps(r25, 1));
}

inline F8 Load(const float* p) { return {_mm256_loadu_ps(p)}; }
inline void Store(float* p, F8 a) { _mm256_storeu_ps(p, a.v); }

// Per lane mask, the lane numbers of the set lanes in order, four bits each.
constexpr auto kPackTable = [] {
    // Lanes 1, 2 and 5 set, mask 0x26, give packed 0x521: slot 0 takes lane 1, slot 1 lane 2, slot
    // 2 lane 5. Slots past the set lanes stay zero and so name lane 0.
    struct Table {
        uint32_t packed[256];
    } table{};
    for (int mask = 0; mask < 256; ++mask) {
        uint32_t packed = 0;
        int slot = 0;
        for (int lane = 0; lane < kLanes; ++lane) {
            if ((mask >> lane) & 1) {
                packed |= static_cast<uint32_t>(lane) << (4 * slot++);
            }
        }
        table.packed[mask] = packed;
    }
    return table;
}();

inline __m256i PackPermutation(int mask) {
    // Every lane gets the same packed word and shifts its own four-bit slot to the bottom; the
    // mask with 7 then drops the slots above it. For mask 0x26 the result is 1, 2, 5, 0, 0, 0, 0,
    // 0.
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    return _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(kPackTable.packed[mask])), shifts),
                            _mm256_set1_epi32(7));
}
// Writes the set lanes of a to out[0, popcount(mask)) in lane order; out must have room for 8.
inline void PackStore(float* out, F8 a, __m256i permutation) {
    // Entries after the set lanes receive copies of lane 0. The caller advances only by the number
    // of set lanes, so the next store overwrites them or the final trim drops them.
    _mm256_storeu_ps(out, _mm256_permutevar8x32_ps(a.v, permutation));
}
inline void PackStoreIndices(int* out, int first, __m256i permutation) {
    // The permutation entries are themselves lane numbers, so adding the index of the batch's
    // first point gives point indices directly. Like PackStore, this writes eight entries
    // regardless of the mask.
    const __m256i indices = _mm256_add_epi32(_mm256_set1_epi32(first), permutation);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), indices);
}

#else

// Portable lanes with the same semantics; the compiler vectorises the loops where it can.
struct F8 {
    float v[kLanes];
};
template <typename Op> inline F8 Map(F8 a, F8 b, Op op) {
    F8 r;
    for (int i = 0; i < kLanes; ++i) {
        r.v[i] = op(a.v[i], b.v[i]);
    }
    return r;
}
// An all-ones pattern is a NaN when read as a float, so a mask lane has to be tested by its bits
// and never by a float comparison.
inline float Bits(bool b) {
    const uint32_t u = b ? 0xffffffffu : 0u;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
// Only the sign bit counts, matching what the AVX blend and movemask look at.
inline bool IsSet(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return (u >> 31) != 0;
}
// The bitwise operators go through integers, since float has none; memcpy reinterprets the bits
// without breaking the aliasing rules.
inline uint32_t AsBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
inline float FromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
inline F8 Splat(float x) {
    F8 r;
    for (float& lane : r.v) {
        lane = x;
    }
    return r;
}
inline F8 operator+(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return x + y; }); }
inline F8 operator-(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return x - y; }); }
inline F8 operator*(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return x * y; }); }
inline F8 operator/(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return x / y; }); }
inline F8 operator&(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return FromBits(AsBits(x) & AsBits(y)); }); }
inline F8 operator|(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return FromBits(AsBits(x) | AsBits(y)); }); }
inline F8 AndNot(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return FromBits(~AsBits(x) & AsBits(y)); }); }
inline F8 Sqrt(F8 a) { return Map(a, a, [](float x, float) { return std::sqrt(x); }); }
inline F8 Abs(F8 a) { return Map(a, a, [](float x, float) { return std::fabs(x); }); }
// As the SIMD instructions: the second operand when either is NaN.
inline F8 Min(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return x < y ? x : y; }); }
inline F8 Max(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return x > y ? x : y; }); }
inline F8 Le(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return Bits(x <= y); }); }
inline F8 Lt(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return Bits(x < y); }); }
inline F8 Eq(F8 a, F8 b) { return Map(a, b, [](float x, float y) { return Bits(x == y); }); }
inline F8 Select(F8 mask, F8 ifTrue, F8 ifFalse) {
    F8 r;
    for (int i = 0; i < kLanes; ++i) {
        r.v[i] = IsSet(mask.v[i]) ? ifTrue.v[i] : ifFalse.v[i];
    }
    return r;
}
inline int MoveMask(F8 mask) {
    int bits = 0;
    for (int i = 0; i < kLanes; ++i) {
        bits |= IsSet(mask.v[i]) ? 1 << i : 0;
    }
    return bits;
}
inline void LoadPoints(const float* p, F8& x, F8& y, F8& z) {
    for (int i = 0; i < kLanes; ++i) {
        x.v[i] = p[3 * i];
        y.v[i] = p[3 * i + 1];
        z.v[i] = p[3 * i + 2];
    }
}
inline void StorePoints(float* p, F8 x, F8 y, F8 z) {
    for (int i = 0; i < kLanes; ++i) {
        p[3 * i] = x.v[i];
        p[3 * i + 1] = y.v[i];
        p[3 * i + 2] = z.v[i];
    }
}
inline F8 Load(const float* p) {
    F8 r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
}
inline void Store(float* p, F8 a) { std::memcpy(p, a.v, sizeof a.v); }

using Permutation = int;
// Here the mask itself serves as the permutation, and the pack stores below write only the set
// lanes. The driver must still leave room for eight, because the AVX variants write whole vectors.
inline Permutation PackPermutation(int mask) { return mask; }
inline void PackStore(float* out, F8 a, Permutation mask) {
    for (int lane = 0; lane < kLanes; ++lane) {
        if ((mask >> lane) & 1) {
            *out++ = a.v[lane];
        }
    }
}
inline void PackStoreIndices(int* out, int first, Permutation mask) {
    for (int lane = 0; lane < kLanes; ++lane) {
        if ((mask >> lane) & 1) {
            *out++ = first + lane;
        }
    }
}

#endif

// Rows of a 3x3 matrix applied to lanes of points.
struct Matrix3 {
    // Indexed as m[row][column].
    float m[3][3];

    NdArray<float, 3> operator*(const NdArray<float, 3>& v) const {
        return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
                m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
    }
    // For a rotation the transpose is also the inverse, which is how ToColliderFrame uses it.
    Matrix3 Transposed() const {
        Matrix3 t{};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                t.m[r][c] = m[c][r];
            }
        }
        return t;
    }
    // The product applies b first and then a, so r * RotationOfBox(box) takes box axes to the
    // collider frame and on to the points' frame.
    friend Matrix3 operator*(const Matrix3& a, const Matrix3& b) {
        Matrix3 p{};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                p.m[r][c] = a.m[r][0] * b.m[0][c] + a.m[r][1] * b.m[1][c] + a.m[r][2] * b.m[2][c];
            }
        }
        return p;
    }
};

Matrix3 RotationOf(const Quaternion& q) {
    const NdArray<float, 3, 3> r = QuaternionToRotationMatrix(q);
    Matrix3 m{};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            m.m[row][col] = r(row, col);
        }
    }
    return m;
}

// x -> A x + b over eight lanes.
struct LaneAffine {
    // The coefficients are broadcast once at construction, so applying the map to a batch costs
    // only multiplications and additions.
    F8 a[3][3];
    F8 b[3];

    LaneAffine(const Matrix3& matrix, const NdArray<float, 3>& offset) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                a[r][c] = Splat(matrix.m[r][c]);
            }
            b[r] = Splat(offset[r]);
        }
    }
    void Apply(F8 x, F8 y, F8 z, F8 out[3]) const {
        for (int r = 0; r < 3; ++r) {
            out[r] = a[r][0] * x + a[r][1] * y + a[r][2] * z + b[r];
        }
    }
};

NdArray<float, 3> Negated(const NdArray<float, 3>& v) { return {-v[0], -v[1], -v[2]}; }

// The collider-frame position of a point p of the points' frame: R^T p - R^T t.
LaneAffine ToColliderFrame(const Matrix3& rotation, const NdArray<float, 3>& translation) {
    // From p = R c + t follows c = R^T p - R^T t, valid only while R is a pure rotation without
    // scale. With a quarter turn about z, t = (1, 0, 0) and p = (1, 2, 0), R^T p is (2, -1, 0),
    // R^T t is (0, -1, 0), and the result is (2, 0, 0).
    const Matrix3 transposed = rotation.Transposed();
    return LaneAffine(transposed, Negated(transposed * translation));
}

// Per staged group of eight, what the collider's finishing step writes.
struct Finished {
    // Kernels with kEarlyDistance fill in only the position; distance and gradient then stay unset
    // and must not be read.
    F8 position[3];
    F8 distance;
    F8 gradient[3];
};

// Output arrays with room for every point reserved once (untouched memory costs nothing) and
// sized in large steps as contacts arrive, always keeping spare entries so that every store can
// write whole vectors.
struct Outputs {
    // Held as references, so passing Outputs by value to the driver still fills the caller's
    // arrays.
    DynamicArray<int>& indices;
    DynamicArray<NdArray<float, 3>>& positions;
    SdfInfo& sdf;
    size_t numPoints;

    Outputs(DynamicArray<int>& i, DynamicArray<NdArray<float, 3>>& p, SdfInfo& s, size_t n)
        : indices(i), positions(p), sdf(s), numPoints(n) {
        if (n == 0) {
            return;
        }
        // At most n contacts can arrive, and the two extra vectors cover the stores that run past
        // the last one, so no later growth needs more than this capacity.
        indices.Reserve(n + 2 * kLanes);
        positions.Reserve(n + 2 * kLanes);
        sdf.distances.Reserve(n + 2 * kLanes);
        sdf.gradients.Reserve(n + 2 * kLanes);
    }

    // Room for the next batch's packed stores and for the finishing step's whole-vector stores
    // behind the last contact.
    void EnsureRoom(size_t count) {
        // A batch starting at count may store up to count + 8 and add eight contacts; finishing a
        // partial group can then write up to seven entries more. Sixteen spare entries cover both.
        if (count + 2 * kLanes <= indices.size()) {
            return;
        }
        // Growth at least doubles the size, with a step of 4096 for small arrays, and is capped at
        // the reserved n + 16. Starting empty with a million points, the first contact sizes the
        // arrays to 4112 and the next growth to 8224. The cap is enough because count is below n
        // whenever a batch is about to be stored.
        const size_t wanted =
            std::min(numPoints + 2 * kLanes, std::max(2 * indices.size(), count + 2 * kLanes + 4096));
        indices.Resize(wanted);
        positions.Resize(wanted);
        sdf.distances.Resize(wanted);
        sdf.gradients.Resize(wanted);
    }
    // Cuts off the spare entries, which may hold leftovers of whole-vector stores. With no
    // contacts it also empties whatever the arrays held before the query.
    void Trim(size_t count) {
        indices.Resize(count);
        positions.Resize(count);
        sdf.distances.Resize(count);
        sdf.gradients.Resize(count);
    }
};

// The driver shared by the three colliders. The kernel gives, per batch of eight points in the
// points' frame, the contact mask, the three coordinates to stage and (for kernels with
// kEarlyDistance) the distances; Finish turns eight staged entries into outputs.
template <typename Kernel>
void QueryPrimitive(Span<const NdArray<float, 3>> points, const Kernel& kernel, Outputs out) {
    // Indices are reported as int, so the number of points has to fit in one.
    const int n = static_cast<int>(points.size());
    alignas(32) float stage[3][kStageSize];
    // Between batches count equals finished + staged: count contacts have their index written, the
    // first finished of them also have their position, and the last staged ones still wait in
    // stage.
    int staged = 0;
    size_t count = 0;
    size_t finished = 0;

    // Works in whole groups of eight. With 67 staged entries it runs nine groups and writes 72
    // results; the five surplus ones lie behind the last contact, where the next flush overwrites
    // them or Trim removes them.
    const auto flush = [&] {
        for (int g = 0; g < staged; g += kLanes) {
            Finished f;
            kernel.Finish(Load(stage[0] + g), Load(stage[1] + g), Load(stage[2] + g), f);
            const size_t at = finished + static_cast<size_t>(g);
            // One store covers eight consecutive elements, which relies on NdArray<float, 3> being
            // exactly three packed floats.
            StorePoints(out.positions[at].data(), f.position[0], f.position[1], f.position[2]);
            // For early-distance kernels the distances were already packed during the batch loop;
            // storing here would replace them with the unset fields of f.
            if constexpr (!Kernel::kEarlyDistance) {
                Store(out.sdf.distances.data() + at, f.distance);
                StorePoints(out.sdf.gradients[at].data(), f.gradient[0], f.gradient[1], f.gradient[2]);
            }
        }
        finished += static_cast<size_t>(staged);
        staged = 0;
    };

    // A partial batch is copied here because LoadPoints reads 24 floats and would run past the end
    // of the points.
    alignas(32) float tail[3 * kLanes];
    for (int first = 0; first < n; first += kLanes) {
        const int remaining = n - first;
        const float* source = points[static_cast<size_t>(first)].data();
        int valid = 0xff;
        if (remaining < kLanes) {
            // The last few points: lanes beyond them are NaN, which no test passes, and masked off.
            std::fill(tail, tail + 3 * kLanes, std::numeric_limits<float>::quiet_NaN());
            std::memcpy(tail, source, sizeof(float) * 3 * static_cast<size_t>(remaining));
            source = tail;
            // With 11 points the second batch starts at 8 and has 3 remaining, so valid is 0b111
            // and lanes 3 to 7 can't report a contact.
            valid = (1 << remaining) - 1;
        }
        F8 x, y, z;
        LoadPoints(source, x, y, z);
        F8 staging[3];
        F8 distance;
        // The call also fills staging, and distance for early-distance kernels, for all eight
        // lanes; the mask decides which of them are kept.
        const int mask = MoveMask(kernel.Mask(x, y, z, staging, distance)) & valid;
        if (mask == 0) {
            continue;
        }
        // Has to come before the packed stores, which write eight entries at count. The data
        // pointers are taken afresh afterwards, so a resize can't leave one stale.
        out.EnsureRoom(count);
        const auto permutation = PackPermutation(mask);
        PackStoreIndices(out.indices.data() + count, first, permutation);
        if constexpr (Kernel::kEarlyDistance) {
            PackStore(out.sdf.distances.data() + count, distance, permutation);
        }
        for (int k = 0; k < 3; ++k) {
            PackStore(stage[k] + staged, staging[k], permutation);
        }
        // Only the set lanes advance the counters, so contacts stay gapless and in ascending point
        // order.
        const int added = std::popcount(static_cast<unsigned>(mask));
        count += static_cast<size_t>(added);
        staged += added;
        if (staged >= kStageFlush) {
            flush();
        }
    }
    // Finishes the fewer than 64 entries left over, and does nothing when none are staged. It must
    // run before Trim, since it may write past count.
    flush();
    out.Trim(count);
}

// The test and the distance are linear in the point, so both are done in the points' frame without
// transforming it. Only the positions of contacting points are carried to the collider frame.
struct PlaneKernel {
    static constexpr bool kEarlyDistance = true;
    F8 normal[3];
    F8 offset;
    F8 limit;
    LaneAffine toCollider;

    PlaneKernel(const Plane& plane, float threshold, const Matrix3& r, const NdArray<float, 3>& t)
        : toCollider(ToColliderFrame(r, t)) {
        // The plane is n·x = distance in the collider frame, so distance * normal is a point on
        // it. The normal is used at its stored length, so it has to be a unit vector for distances
        // to be lengths.
        const NdArray<float, 3> n = r * plane.normal;
        const NdArray<float, 3> onPlane = r * NdArray<float, 3>{plane.distance * plane.normal[0],
                                                                plane.distance * plane.normal[1],
                                                                plane.distance * plane.normal[2]};
        // Offset of the plane along n in the points' frame. With normal (0, 0, 1), distance 2, no
        // rotation and t = (0, 0, 5), it is 7; a threshold of 0.1 puts the limit at 7.1, and a
        // point at z = 7.05 is a contact at distance 0.05.
        const float o =
            n[0] * (t[0] + onPlane[0]) + n[1] * (t[1] + onPlane[1]) + n[2] * (t[2] + onPlane[2]);
        for (int k = 0; k < 3; ++k) {
            normal[k] = Splat(n[k]);
        }
        offset = Splat(o);
        limit = Splat(threshold + o);
    }
    F8 Mask(F8 x, F8 y, F8 z, F8 staging[3], F8& distance) const {
        const F8 along = normal[0] * x + normal[1] * y + normal[2] * z;
        distance = along - offset;
        staging[0] = x;
        staging[1] = y;
        staging[2] = z;
        // There is no lower bound: every point behind the plane is a contact, however deep, with a
        // negative distance.
        return Le(along, limit);
    }
    void Finish(F8 x, F8 y, F8 z, Finished& f) const { toCollider.Apply(x, y, z, f.position); }
};

// The test runs on squared distances in the points' frame; the square root and divisions are left
// to Finish, which runs only for groups of contacts.
struct SphereKernel {
    static constexpr bool kEarlyDistance = false;
    F8 centre[3];
    F8 centreInCollider[3];
    F8 reachSqr;
    F8 radius;
    LaneAffine toCollider;

    SphereKernel(const Sphere& sphere, float threshold, const Matrix3& r, const NdArray<float, 3>& t)
        : toCollider(ToColliderFrame(r, t)) {
        const NdArray<float, 3> rc = r * sphere.center;
        const NdArray<float, 3> c{rc[0] + t[0], rc[1] + t[1], rc[2] + t[2]};
        // The centre carried back the way the points are, so a point at the centre gives 0.
        F8 back[3];
        toCollider.Apply(Splat(c[0]), Splat(c[1]), Splat(c[2]), back);
        // Radius 1 and threshold 0.1 give a reach of 1.1 and a squared reach of 1.21. The sign is
        // checked before squaring, because the square of a negative reach would accept points.
        const float reach = sphere.radius + threshold;
        for (int k = 0; k < 3; ++k) {
            centre[k] = Splat(c[k]);
            centreInCollider[k] = back[k];
        }
        // A negative reach (a threshold below -radius) reaches no point; NaN compares false.
        reachSqr = Splat(reach >= 0.0f ? reach * reach : -1.0f);
        radius = Splat(sphere.radius);
    }
    // The distance parameter is left untouched, as kEarlyDistance is false and the driver doesn't
    // read it.
    F8 Mask(F8 x, F8 y, F8 z, F8 staging[3], F8&) const {
        const F8 dx = x - centre[0];
        const F8 dy = y - centre[1];
        const F8 dz = z - centre[2];
        staging[0] = x;
        staging[1] = y;
        staging[2] = z;
        return Le(dx * dx + dy * dy + dz * dz, reachSqr);
    }
    // The offset from the centre is taken again between collider-frame values, so the gradient
    // needs no rotation of its own.
    void Finish(F8 x, F8 y, F8 z, Finished& f) const {
        toCollider.Apply(x, y, z, f.position);
        F8 delta[3];
        for (int k = 0; k < 3; ++k) {
            delta[k] = f.position[k] - centreInCollider[k];
        }
        const F8 length = Sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
        // Negative inside the sphere: a point 0.25 from the centre of a unit sphere gets -0.75,
        // while its gradient still points outwards.
        f.distance = length - radius;
        // At the centre the direction is undefined and the division may give NaN; Select discards
        // that lane's quotient and uses +x, keeping the gradient a unit vector.
        const F8 atCentre = Lt(length, Splat(kTinyLength));
        const F8 zero = Splat(0.0f);
        f.gradient[0] = Select(atCentre, Splat(1.0f), delta[0] / length);
        f.gradient[1] = Select(atCentre, zero, delta[1] / length);
        f.gradient[2] = Select(atCentre, zero, delta[2] / length);
    }
};

// Unlike the other kernels it stages box-frame coordinates: Mask needs them anyway, and Finish
// works from them before mapping position and gradient to the collider frame.
struct BoxKernel {
    static constexpr bool kEarlyDistance = false;
    LaneAffine toBox;
    LaneAffine boxToCollider;
    F8 half[3];
    F8 reach[3];

    static Matrix3 RotationOfBox(const Obb& box) {
        Matrix3 m{};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                m.m[r][c] = box.transform.rotation[r][c];
            }
        }
        return m;
    }
    static NdArray<float, 3> CentreOfBox(const Obb& box) {
        return {box.transform.translation[0], box.transform.translation[1], box.transform.translation[2]};
    }

    BoxKernel(const Obb& box, float threshold, const Matrix3& r, const NdArray<float, 3>& t)
        : toBox(ToColliderFrame(r * RotationOfBox(box), [&] {
              // The box centre in the points' frame, R c + t. Together with the combined rotation
              // it lets ToColliderFrame build a single map from the points' frame straight to the
              // box axes.
              const NdArray<float, 3> u = r * CentreOfBox(box);
              return NdArray<float, 3>{u[0] + t[0], u[1] + t[1], u[2] + t[2]};
          }())),
          boxToCollider(RotationOfBox(box), CentreOfBox(box)) {
        for (int k = 0; k < 3; ++k) {
            half[k] = Splat(box.halfExtents[k]);
            // A threshold below a negative half extent makes this negative, and no absolute value
            // passes, so nothing is in contact.
            reach[k] = Splat(box.halfExtents[k] + threshold);
        }
    }
    F8 Mask(F8 x, F8 y, F8 z, F8 staging[3], F8&) const {
        toBox.Apply(x, y, z, staging);
        // The box is grown by the threshold along each axis and keeps square corners. Near an edge
        // or corner a contact's distance can therefore exceed the threshold: with half extents 1
        // and threshold 0.1, the point (1.09, 1.09, 1.09) is accepted at about 0.156.
        return Le(Abs(staging[0]), reach[0]) & Le(Abs(staging[1]), reach[1]) & Le(Abs(staging[2]), reach[2]);
    }
    void Finish(F8 bx, F8 by, F8 bz, Finished& f) const {
        const F8 b[3] = {bx, by, bz};
        const F8 zero = Splat(0.0f);
        const F8 one = Splat(1.0f);
        F8 face[3];
        for (int k = 0; k < 3; ++k) {
            // Depth below the face pair of each axis, negative when the point is outside that
            // pair. The minimum is thus non-negative exactly when the point is inside the box or
            // on its surface.
            face[k] = half[k] - Abs(b[k]);
        }
        const F8 nearest = Min(face[0], Min(face[1], face[2]));
        // The nearest face axis: the first of x, y, z at the minimum.
        F8 axis[3];
        axis[0] = Eq(face[0], nearest);
        axis[1] = AndNot(axis[0], Eq(face[1], nearest));
        // Takes every lane the first two left over; comparing zero with itself is just a way to
        // get an all-ones mask. Exactly one axis is set per lane, so ties never blend two normals.
        axis[2] = AndNot(axis[0] | axis[1], Eq(zero, zero));
        const F8 inside = Le(zero, nearest);
        F8 sign[3];
        F8 delta[3];
        for (int k = 0; k < 3; ++k) {
            // Zero counts as positive, so a point on a middle plane goes to the positive face and
            // never gets a zero sign.
            sign[k] = Select(Le(zero, b[k]), one, Splat(-1.0f));
            // Closest point of the box for a point outside it. Inside, clamping would return the
            // point itself, so onFace instead moves just the nearest axis' coordinate to its face.
            const F8 clamped = Max(Min(b[k], half[k]), zero - half[k]);
            const F8 onFace = Select(axis[k], sign[k] * half[k], b[k]);
            // With half extents 1, the inside point (0.75, 0.25, 0) has depths 0.25, 0.75 and 1,
            // so its surface point is (1, 0.25, 0) and delta is (-0.25, 0, 0). The outside point
            // (4, 5, 0) clamps to (1, 1, 0), giving delta (3, 4, 0).
            delta[k] = b[k] - Select(inside, onFace, clamped);
        }
        const F8 length = Sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
        f.distance = Select(inside, zero - length, length);
        // True for every inside lane, whose distance is zero or negative, and for outside points
        // almost touching the surface. These take the normal of the chosen face; the quotient is
        // used only where the distance is large enough to divide by.
        const F8 faceNormal = Lt(f.distance, Splat(kTinyLength));
        F8 g[3];
        for (int k = 0; k < 3; ++k) {
            // Continuing the examples, the inside point has distance -0.25 and gradient (1, 0, 0),
            // and the outside one distance 5 and gradient (0.6, 0.8, 0).
            g[k] = Select(faceNormal, Select(axis[k], sign[k], zero), delta[k] / f.distance);
        }
        boxToCollider.Apply(b[0], b[1], b[2], f.position);
        for (int r = 0; r < 3; ++r) {
            // A gradient is a direction, so only the rotation part applies; adding the offset b,
            // as for the position, would distort it.
            f.gradient[r] = boxToCollider.a[r][0] * g[0] + boxToCollider.a[r][1] * g[1] + boxToCollider.a[r][2] * g[2];
        }
    }
};

} // namespace

// colliderToPoints takes collider-frame coordinates to the points' frame, while positions and
// gradients are returned in the collider frame. The collider is dereferenced at once and must not
// be null.
template <>
void FindPointContactsT<Plane>(Span<const NdArray<float, 3>> points, const Plane* collider,
                               const ContactDetectionParams& params, const TransformRT& colliderToPoints,
                               DynamicArray<int>& outIndices, DynamicArray<NdArray<float, 3>>& outPositions,
                               SdfInfo& outSdfInfo, bool& outUnitGradients) {
    outUnitGradients = true;
    const PlaneKernel kernel(*collider, params.threshold, RotationOf(colliderToPoints.rotation),
                             colliderToPoints.translation);
    QueryPrimitive(points, kernel, Outputs{outIndices, outPositions, outSdfInfo, points.size()});
    // The gradient is the normal as stored, in the collider frame.
    for (NdArray<float, 3>& g : outSdfInfo.gradients) {
        // Runs after QueryPrimitive has trimmed the arrays, so exactly one gradient is written per
        // contact. The driver itself never stores gradients for a plane.
        g = collider->normal;
    }
}

template <>
void FindPointContactsT<Sphere>(Span<const NdArray<float, 3>> points, const Sphere* collider,
                                const ContactDetectionParams& params, const TransformRT& colliderToPoints,
                                DynamicArray<int>& outIndices, DynamicArray<NdArray<float, 3>>& outPositions,
                                SdfInfo& outSdfInfo, bool& outUnitGradients) {
    // Holds because each gradient is either the offset divided by its own length or the fixed +x
    // direction.
    outUnitGradients = true;
    const SphereKernel kernel(*collider, params.threshold, RotationOf(colliderToPoints.rotation),
                              colliderToPoints.translation);
    QueryPrimitive(points, kernel, Outputs{outIndices, outPositions, outSdfInfo, points.size()});
}

template <>
void FindPointContactsT<Obb>(Span<const NdArray<float, 3>> points, const Obb* collider,
                             const ContactDetectionParams& params, const TransformRT& colliderToPoints,
                             DynamicArray<int>& outIndices, DynamicArray<NdArray<float, 3>>& outPositions,
                             SdfInfo& outSdfInfo, bool& outUnitGradients) {
    // Holds because each box-frame gradient is a signed axis or an offset divided by its length,
    // and the box rotation keeps that length.
    outUnitGradients = true;
    const BoxKernel kernel(*collider, params.threshold, RotationOf(colliderToPoints.rotation),
                           colliderToPoints.translation);
    QueryPrimitive(points, kernel, Outputs{outIndices, outPositions, outSdfInfo, points.size()});
}

} // namespace tarvo
