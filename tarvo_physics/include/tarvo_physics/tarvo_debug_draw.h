#pragma once

#include <cstdint>
#include <string_view>

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/export.h"

namespace tarvo {

// What one collect pass drew: line segments as a line list (vertices 2k and 2k + 1 form segment
// k) and spheres, in world coordinates. Colours are packed 8 bits a channel with red in the lowest
// byte (a constant reads 0xAABBGGRR; in memory red, green, blue, alpha). The spans view the debug
// draw's own arrays: they stay valid until its next Collect or its destruction.
struct DebugDrawPrimitives {
    Span<const NdArray<float, 3>> linePositions;
    Span<const uint32_t> lineColors;
    Span<const NdArray<float, 3>> spherePositions;
    Span<const float> sphereRadii;
    Span<const uint32_t> sphereColors;
};

// A scene's debug drawing (Scene::GetDebugDraw): a fixed catalogue of named systems, each of which
// draws one aspect of the simulation state (frames, boxes, colliders, contacts, ...). A viewer
// switches drawing on as a whole and the systems it wants by index, then collects a picture
// whenever it likes, typically after each step.
//
// Systems are addressed by their position in the byte order of their names, which never changes
// for a scene. A system switched on may make the step keep data it would otherwise drop (contact
// points, for instance), from the next step on, for as long as it stays on.
//
// Every operation but SetActorDebugDrawEnabled belongs to the scene's thread (an asynchronous
// scene's own thread: inside queued commands and step callbacks); a call from another thread and
// an index outside [0, GetNumSystems()) are assertion failures. Nothing here is locked.
class TARVO_PHYSICS_API DebugDraw {
public:
    // The master switch; off for a new scene. With it off no system draws or keeps data.
    virtual bool IsEnabled() const = 0;
    virtual void SetEnabled(bool enabled) = 0;

    virtual int GetNumSystems() const = 0;
    // The index of the system named exactly so, or -1.
    virtual int FindSystem(std::string_view name) const = 0;
    // Valid for the scene's life.
    virtual std::string_view GetSystemName(int index) const = 0;
    virtual std::string_view GetSystemDescription(int index) const = 0;
    virtual bool IsSystemEnabled(int index) const = 0;
    // Takes effect at once when the master switch is on, else when it goes on.
    virtual void SetSystemEnabled(int index, bool enabled) = 0;

    // Runs every enabled system (larger priorities first) over the current state. With the master
    // switch off the five spans are empty.
    virtual DebugDrawPrimitives Collect() = 0;

    // Takes one actor out of (false) or back into (true) the systems that honour it (the mesh,
    // robot and sample-tree wireframes). "Invalid ActorHandle." for a handle that names no live
    // entity of this scene; nothing changes then.
    virtual void SetActorDebugDrawEnabled(ActorHandle actor, bool enabled, Error& error) = 0;

    virtual ~DebugDraw();
};

} // namespace tarvo
