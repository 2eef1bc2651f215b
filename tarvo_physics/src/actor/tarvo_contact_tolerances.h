#pragma once

// What contact detection, the contact response and the bodies placed about them (the push-out
// from ground planes) agree on, so that each reads one value.

#include <algorithm>

#include "tarvo_physics/tarvo_actor_params.h"

namespace tarvo {

// How far a plane normal's squared length may lie from 1 for it to count as a unit normal, along
// which a distance is a length: a plane shape's normal is unit to 1e-6 and a rotation's rounding
// adds a few float spacings, well within it.
inline constexpr float kUnitNormalSquaredLengthTolerance = 1e-5f;

// The penalty ramp switches a contact on over this many smoothing half-distances h of distance,
// [threshold - 2 h, threshold]; below its lower end the ramp is a straight line.
inline constexpr float kSmoothingBandHalfDistances = 2.0f;

// The width of that band for a pair's parameters.
inline float SmoothingBandWidth(const ContactParams& params) {
    return kSmoothingBandHalfDistances * params.penaltySmoothingHalfDistance;
}

// A rigid body whose band follows its size (ContactParams::bandFollowsBodySize): at the default
// smoothing half-distance and threshold, its pairs take at most these shares of its least extent
// (the smaller body's, for two moving ones), so that its support reaches its base's rim and its
// resting depth scales with it. A band fixed in length is a tenth of a 5 cm cube: the cube, turning
// into it to bring its load to its downhill edge, fell over on a plank at 33 degrees instead of 45.
// Bodies of 1 m and more keep the defaults; values set otherwise are kept as given.
inline constexpr float kBandHalfWidthPerSize = 0.004f;
inline constexpr float kThresholdPerSize = 0.0016f;
// Between two moving bodies the band takes half as much again: at the bare shares a 100 kg cube
// sliding on a 1 kg one, whose contact the handed-down load stiffens, exploded in the Newton step
// at h = 0.01 s and stopped upright where a rigid pair tips over.
inline constexpr float kMovingPairBandScale = 1.5f;

// The pair parameters narrowed to a body of least extent `size` (no change for a size <= 0).
inline void NarrowBandToBodySize(ContactParams& params, float size) {
    if (!(size > 0.0f)) {
        return;
    }
    const ContactParams defaults;
    if (params.penaltySmoothingHalfDistance == defaults.penaltySmoothingHalfDistance) {
        params.penaltySmoothingHalfDistance =
            std::min(params.penaltySmoothingHalfDistance, kBandHalfWidthPerSize * size);
    }
    if (params.penaltyThresholdDefault == defaults.penaltyThresholdDefault) {
        params.penaltyThresholdDefault = std::min(params.penaltyThresholdDefault, kThresholdPerSize * size);
    }
}

} // namespace tarvo
