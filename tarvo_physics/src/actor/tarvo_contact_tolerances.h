#pragma once

// What contact detection, the contact response and the bodies placed about them (the push-out
// from ground planes) agree on, so that each reads one value.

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

} // namespace tarvo
