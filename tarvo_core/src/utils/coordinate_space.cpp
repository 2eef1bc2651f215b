/*
 * Converts vectors, points and rigid transforms between spaces that differ in axis directions and
 * length unit. A space packs one direction code per axis, and the converter's constructor
 * validates both spaces before it builds anything from those codes. It derives the rotation,
 * scale, matrices and handedness flag once; the const methods then only read them. Single values
 * go through RotateVector, with TransformPoint adding the scale, while whole arrays are rewritten
 * in place by the parallel MapTriples.
 */
#include "tarvo_core/utils/coordinate_space.h"

#include <climits>
#include <cmath>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/rotation_utils.h"

namespace tarvo {

namespace {

constexpr CoordinateSpaceAxesItem kAxesItems[] = {
    {CoordinateSpaceAxes::RUF, "RUF", "X-right, Y-up, Z-forward (Unity)"},
    {CoordinateSpaceAxes::RUB, "RUB", "X-right, Y-up, Z-backward (OpenGL, Filament)"},
    {CoordinateSpaceAxes::RDF, "RDF", "X-right, Y-down, Z-forward"},
    {CoordinateSpaceAxes::RDB, "RDB", "X-right, Y-down, Z-backward"},
    {CoordinateSpaceAxes::LUF, "LUF", "X-left, Y-up, Z-forward"},
    {CoordinateSpaceAxes::LUB, "LUB", "X-left, Y-up, Z-backward"},
    {CoordinateSpaceAxes::LDF, "LDF", "X-left, Y-down, Z-forward"},
    {CoordinateSpaceAxes::LDB, "LDB", "X-left, Y-down, Z-backward"},
    {CoordinateSpaceAxes::RFU, "RFU", "X-right, Y-forward, Z-up"},
    {CoordinateSpaceAxes::RFD, "RFD", "X-right, Y-forward, Z-down"},
    {CoordinateSpaceAxes::RBU, "RBU", "X-right, Y-backward, Z-up"},
    {CoordinateSpaceAxes::RBD, "RBD", "X-right, Y-backward, Z-down"},
    {CoordinateSpaceAxes::LFU, "LFU", "X-left, Y-forward, Z-up"},
    {CoordinateSpaceAxes::LFD, "LFD", "X-left, Y-forward, Z-down"},
    {CoordinateSpaceAxes::LBU, "LBU", "X-left, Y-backward, Z-up"},
    {CoordinateSpaceAxes::LBD, "LBD", "X-left, Y-backward, Z-down"},
    {CoordinateSpaceAxes::URF, "URF", "X-up, Y-right, Z-forward"},
    {CoordinateSpaceAxes::URB, "URB", "X-up, Y-right, Z-backward"},
    {CoordinateSpaceAxes::ULF, "ULF", "X-up, Y-left, Z-forward"},
    {CoordinateSpaceAxes::ULB, "ULB", "X-up, Y-left, Z-backward"},
    {CoordinateSpaceAxes::DRF, "DRF", "X-down, Y-right, Z-forward"},
    {CoordinateSpaceAxes::DRB, "DRB", "X-down, Y-right, Z-backward"},
    {CoordinateSpaceAxes::DLF, "DLF", "X-down, Y-left, Z-forward"},
    {CoordinateSpaceAxes::DLB, "DLB", "X-down, Y-left, Z-backward"},
    {CoordinateSpaceAxes::UFR, "UFR", "X-up, Y-forward, Z-right"},
    {CoordinateSpaceAxes::UFL, "UFL", "X-up, Y-forward, Z-left"},
    {CoordinateSpaceAxes::UBR, "UBR", "X-up, Y-backward, Z-right"},
    {CoordinateSpaceAxes::UBL, "UBL", "X-up, Y-backward, Z-left"},
    {CoordinateSpaceAxes::DFR, "DFR", "X-down, Y-forward, Z-right"},
    {CoordinateSpaceAxes::DFL, "DFL", "X-down, Y-forward, Z-left"},
    {CoordinateSpaceAxes::DBR, "DBR", "X-down, Y-backward, Z-right"},
    {CoordinateSpaceAxes::DBL, "DBL", "X-down, Y-backward, Z-left"},
    {CoordinateSpaceAxes::FRU, "FRU", "X-forward, Y-right, Z-up (Unreal)"},
    {CoordinateSpaceAxes::FRD, "FRD", "X-forward, Y-right, Z-down"},
    {CoordinateSpaceAxes::FLU, "FLU", "X-forward, Y-left, Z-up (Default)"},
    {CoordinateSpaceAxes::FLD, "FLD", "X-forward, Y-left, Z-down"},
    {CoordinateSpaceAxes::BRU, "BRU", "X-backward, Y-right, Z-up"},
    {CoordinateSpaceAxes::BRD, "BRD", "X-backward, Y-right, Z-down"},
    {CoordinateSpaceAxes::BLU, "BLU", "X-backward, Y-left, Z-up"},
    {CoordinateSpaceAxes::BLD, "BLD", "X-backward, Y-left, Z-down"},
    {CoordinateSpaceAxes::FUR, "FUR", "X-forward, Y-up, Z-right"},
    {CoordinateSpaceAxes::FUL, "FUL", "X-forward, Y-up, Z-left"},
    {CoordinateSpaceAxes::FDR, "FDR", "X-forward, Y-down, Z-right"},
    {CoordinateSpaceAxes::FDL, "FDL", "X-forward, Y-down, Z-left"},
    {CoordinateSpaceAxes::BUR, "BUR", "X-backward, Y-up, Z-right"},
    {CoordinateSpaceAxes::BUL, "BUL", "X-backward, Y-up, Z-left"},
    {CoordinateSpaceAxes::BDR, "BDR", "X-backward, Y-down, Z-right"},
    {CoordinateSpaceAxes::BDL, "BDL", "X-backward, Y-down, Z-left"},
};
// X can take 6 directions, Y the 4 that are not on X's line, and Z the 2 left: 6 * 4 * 2 = 48.
// This catches a missing row, not a repeated one.
static_assert(std::size(kAxesItems) == 48);

// The fixed reference frame, indexed by direction code; used only to compare two spaces.
constexpr NdArray<float, 3> kDirectionVectors[] = {
    {1.0f, 0.0f, 0.0f},  // Right
    {-1.0f, 0.0f, 0.0f}, // Left
    {0.0f, 1.0f, 0.0f},  // Up
    {0.0f, -1.0f, 0.0f}, // Down
    {0.0f, 0.0f, 1.0f},  // Forward
    {0.0f, 0.0f, -1.0f}, // Backward
};

// Axis 0 sits in the lowest three bits. For the value 140 = 4 + (1 << 3) + (2 << 6), axis 1 gives
// (140 >> 3) & 7 = 1, which is Left. Three bits can also hold 6 and 7, which name no direction.
int AxisCode(CoordinateSpaceAxes axes, int axis) {
    return (static_cast<int>(axes) >> (3 * axis)) & 7;
}

// A code above 5 is a programmer error; when the handler lets the program go on, the axis
// contributes nothing.
NdArray<float, 3> DirectionVector(int dir) {
    TARVO_ASSERT(dir >= 0 && dir < isize(kDirectionVectors));
    if (dir < 0 || dir >= isize(kDirectionVectors)) {
        return {};
    }
    return kDirectionVectors[dir];
}

// Component k: +1 when axis k points `positive`, -1 when it points the opposite way.
Simd<float, 4> SignedAxisComponents(CoordinateSpaceAxes axes, CoordinateDirection positive) {
    Simd<float, 4> result;
    // Opposite directions have neighbouring codes, so code + 1 is the opposite of a positive
    // direction. With X forward (4), Y left (1) and Z up (2), asking for Right (0) matches only Y,
    // at code + 1, and component 1 becomes -1.
    const int code = static_cast<int>(positive);
    for (int k = 0; k < 3; ++k) {
        const int axisCode = AxisCode(axes, k);
        if (axisCode == code) {
            result[k] = 1.0f;
        } else if (axisCode == code + 1) {
            result[k] = -1.0f;
        }
    }
    return result;
}

} // namespace

Span<const CoordinateSpaceAxesItem> GetCoordinateSpaceAxesItems() {
    // The table is static, so the view stays valid for the whole run.
    return kAxesItems;
}

Simd<float, 4> CoordinateSpace::GetRight() const {
    return SignedAxisComponents(axes, CoordinateDirection::Right);
}

Simd<float, 4> CoordinateSpace::GetUp() const {
    return SignedAxisComponents(axes, CoordinateDirection::Up);
}

Simd<float, 4> CoordinateSpace::GetForward() const {
    return SignedAxisComponents(axes, CoordinateDirection::Forward);
}

void CoordinateSpace::Validate(Error& error) const {
    if (!error.IsOK()) {
        return;
    }
    const int value = static_cast<int>(axes);
    const int x = AxisCode(axes, 0);
    const int y = AxisCode(axes, 1);
    const int z = AxisCode(axes, 2);
    // Three axes of three bits fill 9 bits, hence 511. Halving a code drops its sign and leaves
    // the line it lies on: Right (0) and Left (1) both give 0, so that pair is refused, while 0,
    // 2, 4 give 0, 1, 2 and pass.
    const bool axesInvalid =
        value > 511 || x > 5 || y > 5 || z > 5 || x / 2 == y / 2 || x / 2 == z / 2 || y / 2 == z / 2;
    if (axesInvalid) {
        TARVO_SET_ERROR(error, "CoordinateSpaceAxes must map X, Y, and Z to three different orthogonal directions.");
    }
    // Zero must not pass: the converter divides by the source's units, and by the target's through
    // _scale.
    if (!(std::isfinite(unitsPerMeter) && unitsPerMeter > 0.0)) {
        TARVO_SET_ERROR(error, "CoordinateSpace::unitsPerMeter must be finite and greater than zero.");
    }
}

CoordinateSpaceConverter::CoordinateSpaceConverter(const CoordinateSpace& source, const CoordinateSpace& target) {
    {
        Error error;
        source.Validate(error);
        Error::AssertIsOK(error);
    }
    {
        // A fresh Error, because Validate returns at once when handed one that already holds a
        // failure.
        Error error;
        target.Validate(error);
        Error::AssertIsOK(error);
    }

    NdArray<float, 3> targetAxes[3];
    NdArray<float, 3> sourceAxes[3];
    for (int i = 0; i < 3; ++i) {
        targetAxes[i] = DirectionVector(AxisCode(target.axes, i));
    }
    for (int j = 0; j < 3; ++j) {
        sourceAxes[j] = DirectionVector(AxisCode(source.axes, j));
    }
    // Entry (i, j) is target axis i dotted with source axis j, so valid spaces give a single 1 or
    // -1 in each row and column. From X right, Y up, Z forward to X forward, Y left, Z up, the
    // rows are (0, 0, 1), (-1, 0, 0), (0, 1, 0), and (1, 2, 3) becomes (3, -1, 2).
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const NdArray<float, 3>& a = targetAxes[i];
            const NdArray<float, 3>& b = sourceAxes[j];
            _rotation(i, j) = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        }
    }

    // From 1 unit per metre to 100, the scale is 100 and a length of 2 becomes 200.
    _scale = static_cast<float>(target.unitsPerMeter / source.unitsPerMeter);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            _toTarget(i, j) = _scale * _rotation(i, j);
            // The rotation's rows are orthonormal, so its transpose undoes it; with the division
            // by _scale this is the full inverse.
            _toSource(i, j) = _rotation(j, i) / _scale;
        }
    }
    _toTarget(3, 3) = 1.0f;
    _toSource(3, 3) = 1.0f;

    const NdArray<float, 3, 3>& r = _rotation;
    const float determinant = r(0, 0) * (r(1, 1) * r(2, 2) - r(1, 2) * r(2, 1)) -
                              r(0, 1) * (r(1, 0) * r(2, 2) - r(1, 2) * r(2, 0)) +
                              r(0, 2) * (r(1, 0) * r(2, 1) - r(1, 1) * r(2, 0));
    // The example rows above leave only r(0, 2) * r(1, 0) * r(2, 1) = 1 * -1 * 1 = -1, a change of
    // handedness.
    _flipsHandedness = determinant < 0.0f;
}

// Lengths are kept, as directions need. Zero entries are multiplied too, so one infinite or NaN
// component of v reaches all three results.
NdArray<float, 3> CoordinateSpaceConverter::RotateVector(const NdArray<float, 3>& v) const {
    NdArray<float, 3> result;
    for (int i = 0; i < 3; ++i) {
        result[i] = _rotation(i, 0) * v[0] + _rotation(i, 1) * v[1] + _rotation(i, 2) * v[2];
    }
    return result;
}

NdArray<float, 3> CoordinateSpaceConverter::TransformPoint(const NdArray<float, 3>& p) const {
    NdArray<float, 3> result = RotateVector(p);
    for (float& value : result) {
        value *= _scale;
    }
    return result;
}

TransformRT CoordinateSpaceConverter::TransformRigid(const TransformRT& transform) const {
    // R' = P R P^T: a proper rotation even when P reflects, since det(P)^2 = 1.
    const NdArray<float, 3, 3> r = QuaternionToRotationMatrix(transform.rotation);
    NdArray<float, 3, 3> pr;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            pr(i, j) = _rotation(i, 0) * r(0, j) + _rotation(i, 1) * r(1, j) + _rotation(i, 2) * r(2, j);
        }
    }
    NdArray<float, 3, 3> prpt;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Reading _rotation(j, k) rather than (k, j) applies the transpose. With P = diag(-1,
            // 1, 1), a quarter turn about Z has r(0, 1) = -1 and r(1, 0) = 1; both change sign, so
            // it comes out as a quarter turn the other way.
            prpt(i, j) = pr(i, 0) * _rotation(j, 0) + pr(i, 1) * _rotation(j, 1) + pr(i, 2) * _rotation(j, 2);
        }
    }
    TransformRT result;
    // A uniform scale cancels out of a rotation, so only the translation, being a length, takes
    // it.
    result.rotation = RotationMatrixToQuaternion(prpt);
    result.translation = TransformPoint(transform.translation);
    return result;
}

namespace {

constexpr int kMinPointsPerChunk = 8192;

// Maps every x, y, z triple of xyz through scale x rotation, in parallel chunks named name.
void MapTriples(const char* name, const NdArray<float, 3, 3>& rotation, float scale, Span<float> xyz, Error& error) {
    // Checked before anything is written, so the array is unchanged after this error.
    if (xyz.size() % 3 != 0) {
        TARVO_SET_ERROR(error, "Expected 3 values per input vector (XYZ).");
        return;
    }
    const size_t count = xyz.size() / 3;
    TARVO_ASSERT_MSG(count <= size_t(INT_MAX), "Too many vectors for one parallel loop");
    float* values = xyz.data();
    ParallelForRange(name, 0, static_cast<int>(count), kMinPointsPerChunk, INT_MAX, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            // The product is formed in size_t: in int, 3 * i would overflow from i = 715827883 on.
            float* v = values + 3 * size_t(i);
            // The triple is overwritten row by row, so all three inputs are copied first;
            // otherwise row 1 would read the new x. Each index touches only its own triple, so
            // chunks need no locking.
            const float x = v[0];
            const float y = v[1];
            const float z = v[2];
            for (int row = 0; row < 3; ++row) {
                v[row] = (rotation(row, 0) * x + rotation(row, 1) * y + rotation(row, 2) * z) * scale;
            }
        }
    });
}

} // namespace

void CoordinateSpaceConverter::TransformPoints(Span<float> xyz, Error& error) const {
    MapTriples("TransformPoints", _rotation, _scale, xyz, error);
}

void CoordinateSpaceConverter::RotateVectors(Span<float> xyz, Error& error) const {
    MapTriples("RotateVectors", _rotation, 1.0f, xyz, error);
}

bool IsCudaAvailable() {
    return false;
}

} // namespace tarvo
