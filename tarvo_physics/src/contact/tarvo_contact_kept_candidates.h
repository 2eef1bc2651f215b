#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"

// What a rigid actor's narrow phase keeps of one collider between its passes: the samples near
// the collider when they were gathered, and for each the margin by which it was in or out of
// contact when it was last measured and the pose it was measured at. A later pass measures again
// only the samples whose margin the motion since could have used up; the others keep their side.
// Only the collider kinds whose contact test is a plain distance bound (sphere, box, plane) keep
// candidates. A rigid actor's samples stay fixed in its frame; a deformable actor's move in it
// (their positions follow its nodes), so its list also bounds each sample's own displacement.
namespace tarvo {

// A pose of the collider's frame relative to the actor's, as the map of actor-frame points into
// the collider's frame (q = a p + c), in double so that two poses' difference is not rounding.
struct KeptPose {
    double a[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    double c[3] = {0.0, 0.0, 0.0};
    // A bound on the rounding of the float map the query applies for this pose, per metre of
    // lever and in metres.
    double slackPerLever = 0.0;
    double slack = 0.0;
};

// The pose of a query that places the collider in the actor's frame by actorFromCollider (points
// are carried into the collider's frame by its inverse, as the query carries them).
KeptPose KeptPoseOf(const TransformRT& actorFromCollider);

// How far the image of a point at lever |p| from the actor's origin can have moved between two
// poses: translation + rotation times lever, both from the maps' difference (and their rounding).
struct PoseMotion {
    double translation = 0.0;
    double perLever = 0.0;
    double Bound(double lever) const { return translation + perLever * lever; }
};
PoseMotion MotionBetween(const KeptPose& from, const KeptPose& to);

// Whether two poses are the same map with the same rounding (a list then measures against the
// pose it already holds).
bool SamePose(const KeptPose& a, const KeptPose& b);

// How far the image of a sample can have moved when it moved by `displacement` in the actor's
// frame, besides the pose's own motion at its earlier lever: the pose stretches it by at most its
// rounding.
inline double DisplacementBound(const KeptPose& pose, double displacement) {
    return displacement * (1.0 + pose.slackPerLever + 1e-6);
}

// The contact test of one collider kind at one threshold, as a signed margin in metres that is
// positive where the query counts a point in contact and changes by at most the distance the point
// moves. `valid` is false for a kind or shape it cannot bound (then nothing is kept).
struct ContactMargin {
    ColliderType kind = ColliderType::None;
    float threshold = 0.0f;
    // The shape, as its bytes, for the check that a kept list still belongs to it.
    std::array<float, 20> shape{};
    bool valid = false;

    double At(const double q[3]) const;
    friend bool operator==(const ContactMargin&, const ContactMargin&) = default;
};
ContactMargin BoxMargin(const Obb& box, float threshold);
ContactMargin SphereMargin(const Sphere& sphere, float threshold);
ContactMargin PlaneMargin(const Plane& plane, float threshold);

// The margin of an actor-frame point at a pose.
double MarginAt(const ContactMargin& margin, const KeptPose& pose, const NdArray<float, 3>& p);

struct KeptCandidates {
    // What the list was gathered for; a pass for anything else gathers anew.
    ContactMargin margin;
    const void* samples = nullptr;
    size_t numSamples = 0;
    // The samples left out were at least `reach` from the collider's contact region at poses[0],
    // and none of the actor's samples lies farther than maxLever from its origin.
    float reach = 0.0f;
    float maxLever = 0.0f;
    bool gathered = false;
    // For samples that move in the actor's frame: every sample's position at the gathering (the
    // left-out ones stay out while none has moved as far as the reach allows).
    DynamicArray<NdArray<float, 3>> anchors;
    // For moving samples: every sample's position at the last pass that looked at each candidate
    // (the reference of a reuse of its selection, as lastPose is the pose's).
    DynamicArray<NdArray<float, 3>> looked;
    // The poses the samples were measured at; poses[0] is the gathering's.
    std::vector<KeptPose> poses;
    // Per candidate, in the order the full search yields them: its sample index, actor-frame
    // position and distance from the origin, its margin at its last measurement, and that pose
    // (for moving samples the position and lever are those of that measurement).
    DynamicArray<int> indices;
    DynamicArray<NdArray<float, 3>> positions;
    DynamicArray<float> levers;
    DynamicArray<float> margins;
    DynamicArray<uint8_t> poseOf;
    // The last pass's pose and the candidates it sent to the query. Each candidate's side held
    // there with at least `sureBy` to spare (negative when one was measured again; of moving
    // samples only those left out count): while the motion since stays below it, the next pass
    // sends the same ones without looking at each.
    KeptPose lastPose;
    double sureBy = -1.0;
    DynamicArray<int> selected;

    void Forget() {
        gathered = false;
        poses.clear();
        anchors.Clear();
        looked.Clear();
        indices.Clear();
        positions.Clear();
        levers.Clear();
        margins.Clear();
        poseOf.Clear();
        sureBy = -1.0;
        selected.Clear();
    }
};

// Poses a list keeps before it is gathered anew.
constexpr size_t kMaxKeptPoses = 8;

} // namespace tarvo
