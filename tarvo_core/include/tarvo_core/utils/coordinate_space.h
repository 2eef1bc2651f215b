#pragma once

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {

// Direction codes of the fixed reference frame used to compare two spaces (three bits each;
// 6 and 7 are invalid). The pairs Right/Left, Up/Down and Forward/Backward share code / 2.
enum class CoordinateDirection : uint8_t {
    Right = 0,
    Left = 1,
    Up = 2,
    Down = 3,
    Forward = 4,
    Backward = 5,
};

// Which way each of X, Y and Z points: X code + 8 x Y code + 64 x Z code. The names are the
// first letters of the X, Y and Z directions; the enumerators are listed in registration order.
enum class CoordinateSpaceAxes : uint16_t {
    RUF = 272,
    RUB = 336,
    RDF = 280,
    RDB = 344,
    LUF = 273,
    LUB = 337,
    LDF = 281,
    LDB = 345,
    RFU = 160,
    RFD = 224,
    RBU = 168,
    RBD = 232,
    LFU = 161,
    LFD = 225,
    LBU = 169,
    LBD = 233,
    URF = 258,
    URB = 322,
    ULF = 266,
    ULB = 330,
    DRF = 259,
    DRB = 323,
    DLF = 267,
    DLB = 331,
    UFR = 34,
    UFL = 98,
    UBR = 42,
    UBL = 106,
    DFR = 35,
    DFL = 99,
    DBR = 43,
    DBL = 107,
    FRU = 132,
    FRD = 196,
    FLU = 140,
    FLD = 204,
    BRU = 133,
    BRD = 197,
    BLU = 141,
    BLD = 205,
    FUR = 20,
    FUL = 84,
    FDR = 28,
    FDL = 92,
    BUR = 21,
    BUL = 85,
    BDR = 29,
    BDL = 93,
};

struct CoordinateSpaceAxesItem {
    CoordinateSpaceAxes value;
    const char* name;        // "FLU"
    const char* displayName; // "X-forward, Y-left, Z-up (Default)"
};

// The 48 conventions in registration order with their names and display names.
TARVO_CORE_API Span<const CoordinateSpaceAxesItem> GetCoordinateSpaceAxesItems();

// An axis convention and its length unit.
struct CoordinateSpace {
    CoordinateSpaceAxes axes = CoordinateSpaceAxes::FLU;
    double unitsPerMeter = 1.0;

    // Engine-axis components of the space's right, up and forward directions: component k is +1
    // when axis k points that way, -1 when it points the opposite way, 0 otherwise. The fourth
    // lane is 0 and carries no meaning.
    TARVO_CORE_API Simd<float, 4> GetRight() const;
    TARVO_CORE_API Simd<float, 4> GetUp() const;
    TARVO_CORE_API Simd<float, 4> GetForward() const;

    // Records a failure when the axes do not name three orthogonal directions or unitsPerMeter is
    // not finite and positive; does nothing when error already holds a failure.
    TARVO_CORE_API void Validate(Error& error) const;

    friend bool operator==(const CoordinateSpace&, const CoordinateSpace&) = default;
};

// The matrices that carry coordinates from a source space to a target space. Both spaces must
// validate (an invalid space is a programmer error).
class TARVO_CORE_API CoordinateSpaceConverter {
public:
    CoordinateSpaceConverter() : CoordinateSpaceConverter(CoordinateSpace{}, CoordinateSpace{}) {}
    CoordinateSpaceConverter(const CoordinateSpace& source, const CoordinateSpace& target);

    // Row i belongs to the target's axis i, column j to the source's axis j; entries are -1, 0 or 1.
    const NdArray<float, 3, 3>& GetRotation() const { return _rotation; }
    // Homogeneous source point -> target point: scale x rotation, corner 1.
    const NdArray<float, 4, 4>& GetToTarget() const { return _toTarget; }
    // The inverse: transpose(rotation) / scale, corner 1.
    const NdArray<float, 4, 4>& GetToSource() const { return _toSource; }
    // Target unitsPerMeter / source unitsPerMeter.
    float GetScale() const { return _scale; }
    // Set when one space is right-handed and the other left-handed: triangle meshes moved between
    // them need their winding reversed.
    bool FlipsHandedness() const { return _flipsHandedness; }

    // A position: scale x rotation x p.
    NdArray<float, 3> TransformPoint(const NdArray<float, 3>& p) const;
    // A direction: rotation x v, without scale.
    NdArray<float, 3> RotateVector(const NdArray<float, 3>& v) const;
    // A rigid transform expressed in the source space, expressed in the target space.
    TransformRT TransformRigid(const TransformRT& transform) const;

    // In place over flat x, y, z triples, in parallel chunks of at least 8192 points: every point
    // p becomes scale x rotation x p. A length that is not a multiple of 3 records "Expected 3
    // values per input vector (XYZ)." and leaves the values untouched.
    void TransformPoints(Span<float> xyz, Error& error) const;
    // The same for directions: every vector v becomes rotation x v, without scale.
    void RotateVectors(Span<float> xyz, Error& error) const;

private:
    NdArray<float, 3, 3> _rotation;
    NdArray<float, 4, 4> _toTarget;
    NdArray<float, 4, 4> _toSource;
    float _scale = 1.0f;
    bool _flipsHandedness = false;
};

// Whether GPU compute is available; this build has no GPU support, so never.
TARVO_CORE_API bool IsCudaAvailable();

} // namespace tarvo
