#pragma once

// A static triangle-mesh plank tilted about y, for the tests of bodies on a slope.

#include <cmath>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"

namespace tarvo::testing {

// The plank's frame: +x tilted by the plank's angle runs downhill, its top face passes through
// `origin` with the normal `up`.
struct TiltedPlank {
    Quaternion tilt;
    NdArray<float, 3> along;
    NdArray<float, 3> up;
    NdArray<float, 3> origin;

    // The point `down` metres downhill of the origin and `lift` above the top face.
    NdArray<float, 3> At(float down, float lift) const {
        return {origin[0] + down * along[0] + lift * up[0], origin[1] + down * along[1] + lift * up[1],
                origin[2] + down * along[2] + lift * up[2]};
    }
    // A vector's downhill component.
    float Downhill(const NdArray<float, 3>& v) const { return v[0] * along[0] + v[1] * along[1] + v[2] * along[2]; }
};

// Adds to the scene the box [lo, lo + size] (its top at local z = lo z + size z = 0) as a static
// mesh, tilted by `degrees` about y and moved to `origin`.
inline TiltedPlank AddTiltedPlank(Context* context, Scene* scene, float degrees, const NdArray<float, 3>& lo,
                                  const NdArray<float, 3>& size, const NdArray<float, 3>& origin, Error& error) {
    const float a = degrees * 3.14159265f / 180.0f;
    TiltedPlank plank;
    plank.tilt = {0.0f, std::sin(0.5f * a), 0.0f, std::cos(0.5f * a)};
    plank.along = plank.tilt.Rotate({1.0f, 0.0f, 0.0f});
    plank.up = plank.tilt.Rotate({0.0f, 0.0f, 1.0f});
    plank.origin = origin;
    RigidActorParams params;
    params.name = "plank";
    params.isStatic = true;
    params.shape = BoxSurfaceShape(context, lo, size, error);
    params.worldFromLocal = {plank.tilt, origin};
    scene->CreateRigidActor(params, error);
    return plank;
}

} // namespace tarvo::testing
