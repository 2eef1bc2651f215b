#pragma once

#include <array>
#include <optional>
#include <vector>

#include <math/vec3.h>
#include <math/vec4.h>

#include "app/app_settings.h"
#include "ordwin_robotics/bot_prefab.h"
#include "rendering/scene_stage.h"
#include "tarvo_core/utils/coordinate_space.h"

namespace tarvo_renderer {
class DebugDraw;
}

namespace ordwin::studio {

// What the bot editor switches on in its viewport.
struct BotVisualizationToggles {
    bool showLinkInertia = false;
    bool showCenterOfMass = false;
    bool showLinkTransform = false;
    bool showJointLimits = false;
    bool showRevoluteLimits = false;
    bool showPrismaticLimits = false;
    bool showSphericalLimits = false;
    bool showCycleJoints = false;
    bool showLinearTransmissions = false;
    bool showSpatialTendons = false;
};

// One solid overlay primitive of a robot's drawing, in renderer space. The drawing functions fill
// a list of them (so what a frame draws can be inspected); SubmitBotDrawList hands them to the
// render scene's debug draw.
struct BotDrawPrimitive {
    enum class Kind { Sphere, Cylinder, OrientedBox, Arc };
    Kind kind = Kind::Sphere;
    // Sphere and arc: the centre; cylinder: the base; box: the centre.
    filament::math::float3 origin{};
    // Cylinder: base to tip; arc: the normal; box: the first half axis.
    filament::math::float3 axis{};
    // Arc: the start direction; box: the second half axis.
    filament::math::float3 direction{};
    // Box: the third half axis.
    filament::math::float3 third{};
    float radius = 0.0f;
    float innerRadius = 0.0f;
    float angle = 0.0f;
    int rings = 0;
    int segments = 0;
    filament::math::float4 color{};
};
using BotDrawList = std::vector<BotDrawPrimitive>;

// Draws every primitive as overlay geometry; nothing when draw is null.
void SubmitBotDrawList(tarvo_renderer::DebugDraw* draw, const BotDrawList& list);

// The staged links (one per bot link, in link order) as the stage holds them.
using StagedLinks = std::vector<StagedActor>;

// The size a link's visuals scale with: 0.3 of the half-extent length of its primary object's
// world box, at least 0.02; 0.05 without an object.
float ComputeLinkSize(const StagedActor& link);
// The length of a link frame's drawn axes.
float LinkFrameAxisLength(const StagedActor& link, const LinkVisualizationSettings& settings);
// The tips of a link frame's three drawn axes (render space).
std::array<filament::math::float3, 3> LinkFrameAxisTips(const StagedActor& link,
                                                        const tarvo::CoordinateSpaceConverter& toRender,
                                                        const LinkVisualizationSettings& settings);
float LinkSizeFromHalfExtent(const filament::math::float3& halfExtent);

struct EquivalentInertiaBox {
    filament::math::float3 halfExtents{};
    // Unit principal axes, right-handed, largest moment first.
    std::array<filament::math::float3, 3> axes{};
};
// The uniform box with the same principal moments (inertia xx, xy, xz, yy, yz, zz); half extent d
// on any axis it cannot give, all of them for a mass <= 0 or a tensor that is not finite.
EquivalentInertiaBox ComputeEquivalentInertiaBox(const tarvo::NdArray<float, 6>& inertia, float mass,
                                                 float defaultHalfExtent);

// A point in link linkIndex's frame, in renderer space; empty outside the staged links.
std::optional<filament::math::float3> ComputeLinkWorldPoint(const StagedLinks& links, int linkIndex,
                                                            const tarvo::NdArray<float, 3>& localPoint,
                                                            const tarvo::CoordinateSpaceConverter& toRender);

void DrawLinkVisualization(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot, int linkIndex,
                           const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                           const LinkVisualizationSettings& settings);
void DrawAllLinkVisualizations(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot,
                               const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                               const LinkVisualizationSettings& settings);
void DrawJointVisualization(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot, int jointIndex,
                            const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                            const JointVisualizationSettings& settings);
// Joints 1 to links - 1: the root link's joint is never drawn.
void DrawAllJointVisualizations(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot,
                                const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                                const JointVisualizationSettings& settings);
void DrawCycleJointPivot(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot, int cycleIndex,
                         const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                         const JointVisualizationSettings& settings);
void DrawAllCycleJointPivots(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot,
                             const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                             const JointVisualizationSettings& settings);

// A coupled joint's frame in renderer space: the world origin and +z unless the joint's parent
// link is staged.
struct TransmissionJointFrame {
    filament::math::float3 origin{0.0f, 0.0f, 0.0f};
    filament::math::float3 axis{0.0f, 0.0f, 1.0f};
};
TransmissionJointFrame ComputeTransmissionJointFrame(const StagedLinks& links, const robotics::BotPrefab& bot,
                                                     int jointIndex, const tarvo::CoordinateSpaceConverter& toRender);
// Where a coupling meets the joint: off the axis by radius on the side facing target (the far side
// when not positive), shifted along the axis; on the axis for a prismatic joint or a tiny radius.
filament::math::float3 ComputeTransmissionAttachPoint(const TransmissionJointFrame& frame,
                                                      const filament::math::float3& target, bool positive,
                                                      bool prismatic, float radius, float axisDisp);

// Transmissions and tendons in their stretched colour when the state is >= 0 (or missing), in
// their compressed colour when it is negative.
void DrawLinearTransmission(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot, int index,
                            const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                            const TransmissionVisualizationSettings& settings, float state);
void DrawAllLinearTransmissions(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot,
                                const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                                const TransmissionVisualizationSettings& settings, const std::vector<float>* states);
void DrawSpatialTendon(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot, int index,
                       const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                       const TransmissionVisualizationSettings& settings, float state);
void DrawAllSpatialTendons(BotDrawList& out, const StagedLinks& links, const robotics::BotPrefab& bot,
                           const tarvo::CoordinateSpaceConverter& toRender, const BotVisualizationToggles& show,
                           const TransmissionVisualizationSettings& settings, const std::vector<float>* states,
                           size_t stateOffset);

} // namespace ordwin::studio
