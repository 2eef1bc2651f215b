#pragma once

#include <cmath>
#include <cstdint>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_physics/tarvo_scene.h"

// The values that belong to a whole scene rather than to one actor. Each is a single instance in
// the registry context of the scene's entity registry, so that code handed only a registry (stage
// functions, assembly kernels, queries) reaches them without a scene object. The scene puts all
// four in place when it is created.
namespace tarvo {

// The scene's gravity acceleration in m/s^2: x, y, z, then a fourth lane that is always 0 so the
// value loads as one four-lane vector. Zero as constructed; a new scene then sets (0, -9.8, 0).
// Not captured: a restored scene keeps its current gravity.
struct CSceneGravity : NoCopy {
    Simd<float, 4> value{};
};

// The scene's simulated time. During a step _deltaSeconds is the size of the step being taken and
// _totalSeconds the time at its start, so the simulated time is _totalSeconds + _deltaSeconds. The
// defaults make that sum exactly 0 before the first step while the last step size already reads
// as a usable 0.01 s. Memory holds the fields in the reverse of their reflected order, which
// captured states keep.
struct CSceneTime : NoCopy {
    using ReflectedComponent = CSceneTime;

    double _deltaSeconds = 0.01;
    double _deltaSecondsPrev = 0.0;
    double _totalSeconds = -0.01;

    // The sizes are ones Scene::Step takes (the previous one may still be the 0 of a scene that
    // has not stepped), the time finite.
    static const char* CheckRestoredValue(const CSceneTime& time) {
        const auto accepted = [](double dt) {
            return dt >= Scene::kMinStepSeconds && dt <= Scene::kMaxStepSeconds;
        };
        const bool ok = accepted(time._deltaSeconds) && (time._deltaSecondsPrev == 0.0 || accepted(time._deltaSecondsPrev)) &&
                        std::isfinite(time._totalSeconds);
        return ok ? nullptr : "The image holds a time-step size that Scene::Step refuses, or a time that is not finite.";
    }
};

// The number of accepted step requests (a step of size 0 counts too).
struct CSceneStepCounter : NoCopy {
    using ReflectedComponent = CSceneStepCounter;

    uint64_t value = 0;
};

// The scene's own handle value, held in the registry context of every scene registry: the upper
// 32 bits of every actor and constraint handle of the scene. Not captured.
struct CSceneHandle : NoCopy {
    CSceneHandle() = default;
    explicit CSceneHandle(uint64_t handleValue) : value(handleValue) {}

    uint64_t value = 0;
};

} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CSceneTime)
SR_DeclareTypeInfo(, tarvo::CSceneStepCounter)
