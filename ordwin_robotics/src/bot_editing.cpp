// Edits of a bot's structure and the translation of bot poses into its actor's poses.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bot_errors.h"
#include "bot_joints.h"
#include "ordwin_robotics/robotics.h"

namespace ordwin::robotics {

namespace {

// Only joint 0 can place the whole bot. A Free joint further down the list is an ordinary joint
// with pose values of its own. The functions here that count pose values make the same test by
// index, so a change to the rule must reach them too.
bool FreeRoot(const BotPrefab& bot) {
    return !bot.joints.empty() && bot.joints[0].type == tarvo::ArticulatedJointType::Free;
}

// The entries of list whose flag in keep is set, in order.
template <typename T> void KeepFlagged(tarvo::DynamicArray<T>& list, const std::vector<bool>& keep) {
    // Entries past the end of keep are dropped, so a flag list shorter than the list cuts its
    // tail. Survivors are moved rather than copied, and list is replaced only once the loop has
    // finished reading it.
    tarvo::DynamicArray<T> kept;
    for (size_t i = 0; i < list.size() && i < keep.size(); ++i) {
        if (keep[i]) {
            kept.push_back(std::move(list[i]));
        }
    }
    list = std::move(kept);
}

// A rotation vector's quaternion (the identity for a zero vector).
tarvo::Quaternion FromRotationVector(float x, float y, float z) {
    const double angle = std::sqrt(double(x) * x + double(y) * y + double(z) * z);
    // The division below needs an angle that is not zero, so a tiny rotation counts as none.
    if (angle < 1e-12) {
        return {};
    }
    // Scaling by s gives the unit axis times sin(angle / 2) in one step. For (0, 0, pi) the angle
    // is pi, s is 1 / pi and the result is (0, 0, 1, 0), the scalar part last.
    const double s = std::sin(angle * 0.5) / angle;
    return {float(x * s), float(y * s), float(z * s), float(std::cos(angle * 0.5))};
}

// The joint's motion at its DOF values (as many as JointDofs gives for its type).
tarvo::TransformRT JointMotion(const BotJointPrefab& joint, const float* values) {
    tarvo::TransformRT motion;
    const tarvo::NdArray<float, 3>& axis = joint.axis;
    switch (joint.type) {
    case tarvo::ArticulatedJointType::Prismatic:
        motion.translation = {axis[0] * values[0], axis[1] * values[0], axis[2] * values[0]};
        break;
    case tarvo::ArticulatedJointType::Revolute: {
        // A revolute axis may be stored at any length, since s divides it out: axis (0, 0, 2) with
        // value pi gives s = 0.5 and the rotation (0, 0, 1, 0). An axis of zero length has no
        // direction and leaves the joint unmoved instead of dividing by zero.
        const double length = std::sqrt(double(axis[0]) * axis[0] + double(axis[1]) * axis[1] + double(axis[2]) * axis[2]);
        if (length > 0.0) {
            const double s = std::sin(double(values[0]) * 0.5) / length;
            motion.rotation = {float(axis[0] * s), float(axis[1] * s), float(axis[2] * s),
                               float(std::cos(double(values[0]) * 0.5))};
        }
        break;
    }
    case tarvo::ArticulatedJointType::Spherical:
        motion.rotation = FromRotationVector(values[0], values[1], values[2]);
        break;
    case tarvo::ArticulatedJointType::Free:
        // A Free joint reads six floats from values: the translation first, then a rotation
        // vector.
        motion.translation = {values[0], values[1], values[2]};
        motion.rotation = FromRotationVector(values[3], values[4], values[5]);
        break;
    default:
        break;
    }
    return motion;
}

} // namespace

// Appends a link and its joint together, because a link and the joint that holds it are matched by
// index. The parent must already exist, so its index is lower than the new one and a parents-first
// order survives. On refusal the bot is unchanged and the result is -1.
int32_t AddLink(BotPrefab& bot, int32_t parentLink, std::string_view name, tarvo::Error& error) {
    if (!error.IsOK()) {
        return -1;
    }
    if (parentLink < 0 || static_cast<size_t>(parentLink) >= bot.links.size()) {
        SetBotError(error, "Cannot add a link under a link the bot does not have: ",
                    std::to_string(parentLink) + " of " + std::to_string(bot.links.size()) + " links");
        return -1;
    }
    std::string unique(name);
    // The first free name wins: with "arm" and "arm_2" taken, a new "arm" becomes "arm_3".
    for (int suffix = 2; FindLinkIndexByName(bot, unique) >= 0; ++suffix) {
        unique = std::string(name) + "_" + std::to_string(suffix);
    }
    // The argument name is not read from here on: it may view the name of a link in this very
    // list, which can move when the list grows.
    BotLinkPrefab& link = bot.links.emplace_back();
    link.name = unique;
    link.parentLink = parentLink;
    BotJointPrefab& joint = bot.joints.emplace_back();
    joint.name = unique + "_joint";
    // JointMotion has no case for Hard, so the new link follows its parent rigidly until the
    // caller picks another type.
    joint.type = tarvo::ArticulatedJointType::Hard;
    return static_cast<int32_t>(bot.links.size() - 1);
}

int32_t FindLinkIndexByName(const BotPrefab& bot, std::string_view name) {
    for (size_t i = 0; i < bot.links.size(); ++i) {
        if (bot.links[i].name == name) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Marks each link that another names as its parent, then collects the unmarked ones in ascending
// order. Parents -1, 0, 0, 1 give the leaves 2 and 3. A parent index outside the list is ignored,
// so this also runs on a bot that has not been checked.
tarvo::DynamicArray<int32_t> FindLeafLinkIndices(const BotPrefab& bot) {
    std::vector<bool> parent(bot.links.size(), false);
    for (const BotLinkPrefab& link : bot.links) {
        if (link.parentLink >= 0 && static_cast<size_t>(link.parentLink) < parent.size()) {
            parent[static_cast<size_t>(link.parentLink)] = true;
        }
    }
    tarvo::DynamicArray<int32_t> leaves;
    for (size_t i = 0; i < parent.size(); ++i) {
        if (!parent[i]) {
            leaves.push_back(static_cast<int32_t>(i));
        }
    }
    return leaves;
}

// Solves each wanted link by walking up its parents, so links may be stored in any order. A link
// of -1 returns one transform per link in index order; otherwise the list holds just that link's.
// Any failure returns an empty list with the error set.
tarvo::DynamicArray<tarvo::TransformRT> ComputeLinkTransformsFromPose(const BotPrefab& bot,
                                                                      tarvo::Span<const float> pose, int32_t space,
                                                                      int32_t link, tarvo::Error& error) {
    tarvo::DynamicArray<tarvo::TransformRT> out;
    if (!error.IsOK()) {
        return out;
    }
    const size_t links = bot.links.size();
    if (space != 0 && space != 1) {
        SetBotError(error, "Link transforms are given in space 0 (root) or 1 (world): ", std::to_string(space));
        return out;
    }
    if (link < -1 || (link >= 0 && static_cast<size_t>(link) >= links)) {
        SetBotError(error, "Cannot give the transform of a link the bot does not have: ", std::to_string(link));
        return out;
    }
    // Each joint's first value in the pose, in joint order (a Free root's are the placement).
    std::vector<size_t> offsets(bot.joints.size(), 0);
    // A Free root takes no room in the pose. For a Free root, a prismatic and a spherical joint
    // the offsets are 0, 0 and 1, and next ends at 4.
    size_t next = 0;
    for (size_t j = 0; j < bot.joints.size(); ++j) {
        offsets[j] = next;
        if (!(j == 0 && bot.joints[j].type == tarvo::ArticulatedJointType::Free)) {
            next += static_cast<size_t>(JointDofs(bot.joints[j].type));
        }
    }
    // The six spare zeros keep &values[offsets[i]] inside the vector even where a joint without
    // values comes last and its offset equals next.
    std::vector<float> values(next + 6, 0.0f);
    // A short pose leaves the remaining joints at zero, and values beyond the last joint's are
    // ignored.
    std::copy_n(pose.begin(), std::min(pose.size(), next), values.begin());

    // 0 not yet, 1 on the current walk, 2 done: a walk that meets itself is a cycle.
    std::vector<int> state(links, 0);
    std::vector<tarvo::TransformRT> rootFrom(links);
    // Recursive, so the lambda receives itself as self. rootFrom[i] is valid only once state[i] is
    // 2, and a link shared by several chains is computed once. False means a cycle or a parent
    // index past the end.
    const auto solve = [&](auto&& self, size_t i) -> bool {
        if (state[i] == 2) {
            return true;
        }
        if (state[i] == 1) {
            return false;
        }
        state[i] = 1;
        const BotLinkPrefab& each = bot.links[i];
        tarvo::TransformRT parent;
        if (each.parentLink >= 0) {
            if (static_cast<size_t>(each.parentLink) >= links || !self(self, static_cast<size_t>(each.parentLink))) {
                return false;
            }
            parent = rootFrom[static_cast<size_t>(each.parentLink)];
        }
        tarvo::TransformRT local = each.parentJointFromLink;
        if (i < bot.joints.size()) {
            const BotJointPrefab& joint = bot.joints[i];
            const bool placement = i == 0 && joint.type == tarvo::ArticulatedJointType::Free;
            // The Free root's own motion is left out here because worldFromRoot places the bot,
            // while the fixed offsets on both sides of the joint still apply.
            const tarvo::TransformRT motion = placement ? tarvo::TransformRT{} : JointMotion(joint, &values[offsets[i]]);
            // Read the product from the right: link to joint, through the joint's motion, then
            // joint to parent link. Swapping factors would move the link about the wrong frame.
            local = joint.parentLinkFromJoint * motion * each.parentJointFromLink;
        }
        rootFrom[i] = parent * local;
        state[i] = 2;
        return true;
    };
    for (size_t i = 0; i < links; ++i) {
        // With a single link asked for, only its own chain is walked, so a broken chain elsewhere
        // does not fail the call.
        if ((link < 0 || static_cast<size_t>(link) == i) && !solve(solve, i)) {
            SetBotError(error, "A link's parent chain does not end at a root: ", bot.links[i].name);
            return {};
        }
    }
    for (size_t i = 0; i < links; ++i) {
        if (link < 0 || static_cast<size_t>(link) == i) {
            out.push_back(space == 1 ? bot.worldFromRoot * rootFrom[i] : rootFrom[i]);
        }
    }
    return out;
}

// Reorders links and joints so that the root is link 0 and each parent precedes its children, then
// rewrites the stored indices. It reports nothing: a bot that cannot be sorted is returned from
// untouched, since nothing is moved until the whole order is known.
void SortLinksParentsFirst(BotPrefab& bot) {
    const size_t links = bot.links.size();
    if (bot.joints.size() != links) {
        return;
    }
    bool ordered = true;
    for (size_t i = 0; i < links && ordered; ++i) {
        const int32_t parent = bot.links[i].parentLink;
        // In order means that link 0, and no other, has a negative parent, and that each parent
        // index is below its child's.
        ordered = (i == 0) == (parent < 0) && parent < static_cast<int32_t>(i);
    }
    if (ordered) {
        return;
    }
    // One root, then passes in stored order placing each link whose parent is placed.
    std::vector<size_t> order;
    std::vector<int32_t> renumbered(links, -1);
    for (size_t i = 0; i < links; ++i) {
        if (bot.links[i].parentLink < 0) {
            // A second root ends the sort.
            if (!order.empty()) {
                return;
            }
            renumbered[i] = 0;
            order.push_back(i);
        }
    }
    // Stops at the first pass that places nothing, so cycles cannot loop forever. Parents 1, 2, -1
    // place link 2 first, link 1 in the first pass and link 0 in the second, giving renumbered =
    // 2, 1, 0.
    for (bool progress = true; progress && order.size() < links;) {
        progress = false;
        for (size_t i = 0; i < links; ++i) {
            const int32_t parent = bot.links[i].parentLink;
            if (renumbered[i] < 0 && parent >= 0 && static_cast<size_t>(parent) < links &&
                renumbered[static_cast<size_t>(parent)] >= 0) {
                renumbered[i] = static_cast<int32_t>(order.size());
                order.push_back(i);
                progress = true;
            }
        }
    }
    // Links left over hang from a cycle or a bad parent index, or there is no root at all.
    if (order.size() != links) {
        return;
    }

    // The pose values travel with their joints.
    std::vector<size_t> offsets(links, 0);
    std::vector<size_t> counts(links, 0);
    size_t next = 0;
    for (size_t j = 0; j < links; ++j) {
        const bool placement = j == 0 && bot.joints[j].type == tarvo::ArticulatedJointType::Free;
        offsets[j] = next;
        counts[j] = placement ? 0 : static_cast<size_t>(JointDofs(bot.joints[j].type));
        next += counts[j];
    }
    // Built while bot.joints and bot.defaultPose still have their stored order, which offsets and
    // counts refer to; the moves below would invalidate both.
    tarvo::DynamicArray<float> pose;
    if (!bot.defaultPose.empty()) {
        for (const size_t old : order) {
            for (size_t d = 0; d < counts[old]; ++d) {
                const size_t at = offsets[old] + d;
                pose.push_back(at < bot.defaultPose.size() ? bot.defaultPose[at] : 0.0f);
            }
        }
        // The pose keeps its stored length, and an empty one stays empty.
        pose.resize(bot.defaultPose.size(), 0.0f);
    }

    tarvo::DynamicArray<BotLinkPrefab> sortedLinks;
    tarvo::DynamicArray<BotJointPrefab> sortedJoints;
    for (const size_t old : order) {
        sortedLinks.push_back(std::move(bot.links[old]));
        sortedJoints.push_back(std::move(bot.joints[old]));
    }
    bot.links = std::move(sortedLinks);
    bot.joints = std::move(sortedJoints);
    const auto renumber = [&](int32_t& index) {
        // The root's negative parent and indices out of range pass through unchanged.
        if (index >= 0 && static_cast<size_t>(index) < links) {
            index = renumbered[static_cast<size_t>(index)];
        }
    };
    for (BotLinkPrefab& each : bot.links) {
        renumber(each.parentLink);
    }
    bot.defaultPose = std::move(pose);
    for (BotLinearTransmissionPrefab& transmission : bot.linearTransmissions) {
        for (int32_t& joint : transmission.jointIndices) {
            renumber(joint);
        }
    }
    // Waypoints name links and linear-joint elements joints: both by the link's index.
    for (BotSpatialTendonPrefab& tendon : bot.spatialTendons) {
        for (tarvo::RoutingElement& element : tendon.routingElements) {
            renumber(element.index);
        }
    }
    for (tarvo::ArticulatedCycleJointParams& cycle : bot.cycles) {
        renumber(cycle.parentLink);
        renumber(cycle.childLink);
    }
}

// Flags the links to keep, filters each list by those flags and renumbers what remains. The flags,
// the new numbers, the removed names and the DOF owners must be gathered before the first list is
// filtered, because they refer to the old indices.
void RemoveLinkAndDescendants(BotPrefab& bot, int32_t link, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (link < 0 || static_cast<size_t>(link) >= bot.links.size()) {
        SetBotError(error, "Cannot remove a link the bot does not have: ",
                    std::to_string(link) + " of " + std::to_string(bot.links.size()) + " links");
        return;
    }
    // Only a bot whose links form a tree is edited.
    BotPrefab before = bot;
    RebuildBotData(before, error);
    if (!error.IsOK()) {
        return;
    }

    const size_t links = bot.links.size();
    // A link goes when the link is on its parent chain (the chains end at the root: checked above).
    std::vector<bool> keep(links, true);
    std::vector<int32_t> renumbered(links, -1);
    int32_t next = 0;
    for (size_t i = 0; i < links; ++i) {
        // Climbs from link i and stops as soon as it meets the removed link. With parents -1, 0,
        // 1, 0 and link 1 removed, links 1 and 2 go, and renumbered becomes 0, -1, -1, 1.
        for (int32_t at = static_cast<int32_t>(i); at >= 0 && keep[i]; at = bot.links[static_cast<size_t>(at)].parentLink) {
            keep[i] = at != link;
        }
        if (keep[i]) {
            renumbered[i] = next++;
        }
    }
    const auto kept = [&](int32_t index) { return index >= 0 && static_cast<size_t>(index) < links && keep[index]; };
    std::vector<std::string> removedNames;
    for (size_t i = 0; i < links; ++i) {
        if (!keep[i]) {
            removedNames.push_back(bot.links[i].name);
        }
    }

    // The DOFs in the stored joint order (the check's copy may have been sorted).
    std::vector<int32_t> dofJoints;
    for (size_t j = 0; j < bot.joints.size(); ++j) {
        const bool placement = j == 0 && bot.joints[j].type == tarvo::ArticulatedJointType::Free;
        for (int32_t d = 0; !placement && d < JointDofs(bot.joints[j].type); ++d) {
            dofJoints.push_back(static_cast<int32_t>(j));
        }
    }
    // Values beyond the joints' DOFs belong to no joint and stay.
    std::vector<bool> keepPose(bot.defaultPose.size(), true);
    for (size_t k = 0; k < keepPose.size() && k < dofJoints.size(); ++k) {
        keepPose[k] = kept(dofJoints[k]);
    }
    KeepFlagged(bot.defaultPose, keepPose);
    KeepFlagged(bot.links, keep);
    KeepFlagged(bot.joints, keep);
    for (BotLinkPrefab& each : bot.links) {
        // The parent of a kept link is itself kept, so its new number is never -1.
        if (each.parentLink >= 0) {
            each.parentLink = renumbered[static_cast<size_t>(each.parentLink)];
        }
    }

    // A linear transmission is a weighted sum of joints: it keeps the terms of the joints that stay.
    std::vector<bool> keepTransmission;
    for (BotLinearTransmissionPrefab& transmission : bot.linearTransmissions) {
        std::vector<bool> keepTerm(transmission.jointIndices.size());
        for (size_t t = 0; t < keepTerm.size(); ++t) {
            keepTerm[t] = kept(transmission.jointIndices[t]);
        }
        KeepFlagged(transmission.jointIndices, keepTerm);
        // Coefficients and displacements are filtered only when they run parallel to the joint
        // indices; with another length there is no telling which entry belongs to which term.
        if (transmission.jointCoefficients.size() == keepTerm.size()) {
            KeepFlagged(transmission.jointCoefficients, keepTerm);
        }
        if (transmission.jointAxisDisps.size() == keepTerm.size()) {
            KeepFlagged(transmission.jointAxisDisps, keepTerm);
        }
        for (int32_t& joint : transmission.jointIndices) {
            joint = renumbered[static_cast<size_t>(joint)];
        }
        keepTransmission.push_back(!transmission.jointIndices.empty());
    }
    KeepFlagged(bot.linearTransmissions, keepTransmission);

    // A tendon is a route: one that loses a point no longer exists.
    std::vector<bool> keepTendon;
    for (BotSpatialTendonPrefab& tendon : bot.spatialTendons) {
        // Also true for a tendon without elements, hence the separate test for empty below.
        // Indices are rewritten only when whole, as a removed one has no new number.
        const bool whole = std::all_of(tendon.routingElements.begin(), tendon.routingElements.end(),
                                       [&](const tarvo::RoutingElement& element) { return kept(element.index); });
        if (whole) {
            for (tarvo::RoutingElement& element : tendon.routingElements) {
                element.index = renumbered[static_cast<size_t>(element.index)];
            }
        }
        keepTendon.push_back(whole && !tendon.routingElements.empty());
    }
    KeepFlagged(bot.spatialTendons, keepTendon);

    std::vector<bool> keepCycle;
    for (tarvo::ArticulatedCycleJointParams& cycle : bot.cycles) {
        // A negative end names no link of the bot, so it cannot be lost with one; it is stored as
        // -1.
        const bool whole = (cycle.parentLink < 0 || kept(cycle.parentLink)) && (cycle.childLink < 0 || kept(cycle.childLink));
        if (whole) {
            cycle.parentLink = cycle.parentLink < 0 ? -1 : renumbered[static_cast<size_t>(cycle.parentLink)];
            cycle.childLink = cycle.childLink < 0 ? -1 : renumbered[static_cast<size_t>(cycle.childLink)];
        }
        keepCycle.push_back(whole);
    }
    KeepFlagged(bot.cycles, keepCycle);

    // Contact overrides refer to links by name, so they need no renumbering, only the names taken
    // before the links went.
    const auto removed = [&](const tarvo::DynamicString& name) {
        return std::find(removedNames.begin(), removedNames.end(), std::string(name.begin(), name.end())) !=
               removedNames.end();
    };
    std::vector<bool> keepOverride;
    for (const BotContactOverride& entry : bot.contactOverrides) {
        keepOverride.push_back(!removed(entry.linkA) && !removed(entry.linkB));
    }
    KeepFlagged(bot.contactOverrides, keepOverride);

    // This time the bot itself is rebuilt, so an error here comes after the edits have been made.
    RebuildBotData(bot, error);
}

// Shifts the bot pose past the six root DOFs, which stay zero. With a Free root, pose {0.1, 0.2}
// and a dofCount of 8, the result is six zeros, then 0.1 and 0.2. The result has exactly dofCount
// entries: a longer pose is cut, a shorter one padded with zeros, and a negative count gives an
// empty list.
tarvo::DynamicArray<float> BuildArticulatedPoseFromBotPose(const BotPrefab& bot, tarvo::Span<const float> pose,
                                                           int32_t dofCount) {
    tarvo::DynamicArray<float> out;
    out.resize(static_cast<size_t>(std::max(dofCount, 0)), 0.0f);
    const size_t root = FreeRoot(bot) ? 6 : 0;
    for (size_t i = 0; i < pose.size() && root + i < out.size(); ++i) {
        out[root + i] = pose[i];
    }
    return out;
}

} // namespace ordwin::robotics
