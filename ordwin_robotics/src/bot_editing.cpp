// Edits of a bot's structure and the translation of bot poses into its actor's poses.

#include <algorithm>
#include <string>
#include <vector>

#include "bot_errors.h"
#include "ordwin_robotics/robotics.h"

namespace ordwin::robotics {

namespace {

bool FreeRoot(const BotPrefab& bot) {
    return !bot.joints.empty() && bot.joints[0].type == tarvo::ArticulatedJointType::Free;
}

// The entries of list whose flag in keep is set, in order.
template <typename T> void KeepFlagged(tarvo::DynamicArray<T>& list, const std::vector<bool>& keep) {
    tarvo::DynamicArray<T> kept;
    for (size_t i = 0; i < list.size() && i < keep.size(); ++i) {
        if (keep[i]) {
            kept.push_back(std::move(list[i]));
        }
    }
    list = std::move(kept);
}

} // namespace

void RemoveLinkAndDescendants(BotPrefab& bot, int32_t link, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (link < 0 || static_cast<size_t>(link) >= bot.links.size()) {
        SetBotError(error, "Cannot remove a link the bot does not have: ",
                    std::to_string(link) + " of " + std::to_string(bot.links.size()) + " links");
        return;
    }
    // The DOF layout before the edit says which "defaultPose" values belong to which joint.
    BotPrefab before = bot;
    RebuildBotData(before, error);
    if (!error.IsOK()) {
        return;
    }

    const size_t links = bot.links.size();
    // Parents come before their children, so one pass marks whole subtrees.
    std::vector<bool> keep(links, true);
    std::vector<int32_t> renumbered(links, -1);
    int32_t next = 0;
    for (size_t i = 0; i < links; ++i) {
        const int32_t parent = bot.links[i].parentLink;
        keep[i] = static_cast<int32_t>(i) != link && (parent < 0 || keep[static_cast<size_t>(parent)]);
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

    std::vector<bool> keepPose(bot.defaultPose.size(), true);
    for (size_t k = 0; k < keepPose.size() && k < before.dofJointIndices.size(); ++k) {
        keepPose[k] = kept(before.dofJointIndices[k]);
    }
    KeepFlagged(bot.defaultPose, keepPose);
    KeepFlagged(bot.links, keep);
    KeepFlagged(bot.joints, keep);
    for (BotLinkPrefab& each : bot.links) {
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
        const bool whole = (cycle.parentLink < 0 || kept(cycle.parentLink)) && (cycle.childLink < 0 || kept(cycle.childLink));
        if (whole) {
            cycle.parentLink = cycle.parentLink < 0 ? -1 : renumbered[static_cast<size_t>(cycle.parentLink)];
            cycle.childLink = cycle.childLink < 0 ? -1 : renumbered[static_cast<size_t>(cycle.childLink)];
        }
        keepCycle.push_back(whole);
    }
    KeepFlagged(bot.cycles, keepCycle);

    const auto removed = [&](const tarvo::DynamicString& name) {
        return std::find(removedNames.begin(), removedNames.end(), std::string(name.begin(), name.end())) !=
               removedNames.end();
    };
    std::vector<bool> keepOverride;
    for (const BotContactOverride& entry : bot.contactOverrides) {
        keepOverride.push_back(!removed(entry.linkA) && !removed(entry.linkB));
    }
    KeepFlagged(bot.contactOverrides, keepOverride);

    RebuildBotData(bot, error);
}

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
