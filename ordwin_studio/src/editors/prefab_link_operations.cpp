/*
 * Queries and edits an articulated actor's parent-indexed link list in place, keeping no state
 * between calls. Removing a link marks its subtree, rebuilds both lists from the positions that
 * stay, then drops the data tied to the old order. Reparenting uses the same marks to refuse a
 * cycle, and sorts only when the new parent sits later in the list. Positions are renumbered in
 * one shared rebuild step, which both removal and sorting go through. Marking and the zero pose
 * are single forward passes, so they depend on parents coming first.
 */
#include "editors/prefab_link_operations.h"

#include <utility>

namespace ordwin::studio {

using tarvo::prefab::ArticulatedActorPrefab;
using tarvo::prefab::ArticulatedJointPrefab;
using tarvo::prefab::ArticulatedLinkPrefab;

namespace {

int32_t LinkCount(const ArticulatedActorPrefab& actor) { return static_cast<int32_t>(actor.links.size()); }

bool IsLinkPosition(const ArticulatedActorPrefab& actor, int32_t link) { return link >= 0 && link < LinkCount(actor); }

// All are indexed by the links' order, which the caller has just changed.
void DropOrderedExtras(ArticulatedActorPrefab& actor) {
    actor.cycles.Clear();
    actor.jointVelocities.reset();
    actor.jointPositions.reset();
}

// Replaces the links and joints by those of the kept old positions, in the given order, the
// parents mapped through old-to-new positions (-1 and parents outside the list stay as written).
void RebuildLinks(ArticulatedActorPrefab& actor, const std::vector<int32_t>& order) {
    const int32_t count = LinkCount(actor);
    // With four links and the order {0, 3} this becomes {0, -1, -1, 1}, so a kept link whose
    // parent was 3 names 1 afterwards.
    std::vector<int32_t> newIndex(static_cast<size_t>(count), -1);
    for (size_t i = 0; i < order.size(); ++i) {
        newIndex[static_cast<size_t>(order[i])] = static_cast<int32_t>(i);
    }
    tarvo::DynamicArray<ArticulatedLinkPrefab> links;
    tarvo::DynamicArray<ArticulatedJointPrefab> joints;
    links.Reserve(order.size());
    for (const int32_t old : order) {
        ArticulatedLinkPrefab& link = links.emplace_back(std::move(actor.links[static_cast<size_t>(old)]));
        // Moving elements out does not shorten actor.links, so this check still runs against the
        // old count. The new lists are assigned only after the loop for that reason.
        if (IsLinkPosition(actor, link.parentLink)) {
            link.parentLink = newIndex[static_cast<size_t>(link.parentLink)];
        }
        if (static_cast<size_t>(old) < actor.joints.size()) {
            joints.emplace_back(std::move(actor.joints[static_cast<size_t>(old)]));
        }
    }
    actor.links = std::move(links);
    actor.joints = std::move(joints);
}

} // namespace

std::vector<char> MarkLinkSubtree(const ArticulatedActorPrefab& actor, int32_t link) {
    std::vector<char> marked(actor.links.size(), 0);
    if (!IsLinkPosition(actor, link)) {
        return marked;
    }
    marked[static_cast<size_t>(link)] = 1;
    // For parents {-1, 0, 1, 0} and link 1, link 2 is marked through link 1 while link 3 hangs
    // from 0, which gives {0, 1, 1, 0}.
    for (int32_t i = link + 1; i < LinkCount(actor); ++i) {
        const int32_t parent = actor.links[static_cast<size_t>(i)].parentLink;
        if (IsLinkPosition(actor, parent) && marked[static_cast<size_t>(parent)] != 0) {
            marked[static_cast<size_t>(i)] = 1;
        }
    }
    return marked;
}

std::vector<tarvo::TransformRT> ComputeZeroPoseLinkTransforms(const ArticulatedActorPrefab& actor) {
    std::vector<tarvo::TransformRT> world(actor.links.size());
    for (size_t i = 0; i < actor.links.size(); ++i) {
        const ArticulatedLinkPrefab& link = actor.links[i];
        // A parent outside the list is treated like a missing one: the link keeps its initial
        // transform.
        if (!IsLinkPosition(actor, link.parentLink)) {
            continue;
        }
        const tarvo::TransformRT joint = i < actor.joints.size() ? actor.joints[i].parentLinkFromJoint : tarvo::TransformRT{};
        world[i] = world[static_cast<size_t>(link.parentLink)] * joint * link.parentJointFromLink;
    }
    return world;
}

bool SortLinksTopologically(ArticulatedActorPrefab& actor) {
    const int32_t count = LinkCount(actor);
    if (count <= 1) {
        return false;
    }
    int32_t root = 0;
    std::vector<std::vector<int32_t>> children(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const int32_t parent = actor.links[static_cast<size_t>(i)].parentLink;
        if (parent == -1) {
            root = i;
        } else if (IsLinkPosition(actor, parent)) {
            children[static_cast<size_t>(parent)].push_back(i);
        }
    }
    std::vector<int32_t> order;
    order.reserve(static_cast<size_t>(count));
    // Without a link lacking a parent the walk starts at link 0, which may sit on a parent cycle:
    // a link reached twice stops it.
    std::vector<char> visited(static_cast<size_t>(count), 0);
    std::vector<int32_t> stack{root};
    while (!stack.empty()) {
        const int32_t link = stack.back();
        stack.pop_back();
        if (visited[static_cast<size_t>(link)] != 0) {
            return false;
        }
        visited[static_cast<size_t>(link)] = 1;
        order.push_back(link);
        const std::vector<int32_t>& below = children[static_cast<size_t>(link)];
        // Pushed in reverse so that the lowest child is popped first. Parents {-1, 0, 0, 1} give
        // the order 0, 1, 3, 2, and the rebuilt parents are -1, 0, 1, 0.
        stack.insert(stack.end(), below.rbegin(), below.rend());
    }
    // Nothing has been moved out of the actor up to here, so giving up still leaves both lists
    // intact.
    if (static_cast<int32_t>(order.size()) != count) {
        return false;
    }
    RebuildLinks(actor, order);
    return true;
}

int32_t FindLinkByName(const ArticulatedActorPrefab& actor, std::string_view name) {
    for (size_t i = 0; i < actor.links.size(); ++i) {
        if (actor.links[i].name == name) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

bool RemoveLinkSubtree(ArticulatedActorPrefab& actor, int32_t link) {
    // The range tests come first, so the parent is read only for a position inside the list.
    if (link <= 0 || link >= LinkCount(actor) || actor.links[static_cast<size_t>(link)].parentLink == -1) {
        return false;
    }
    const std::vector<char> removed = MarkLinkSubtree(actor, link);
    std::vector<int32_t> kept;
    for (int32_t i = 0; i < LinkCount(actor); ++i) {
        if (removed[static_cast<size_t>(i)] == 0) {
            kept.push_back(i);
        }
    }
    // A kept link's parent is never removed (it would be marked itself), so every parent inside the
    // list maps to a kept one; a parent outside the list stays as written.
    RebuildLinks(actor, kept);
    DropOrderedExtras(actor);
    return true;
}

bool ReparentLink(ArticulatedActorPrefab& actor, int32_t link, int32_t newParent, bool keepWorldPlacement) {
    if (link <= 0 || link == newParent || !IsLinkPosition(actor, link) || !IsLinkPosition(actor, newParent)) {
        return false;
    }
    ArticulatedLinkPrefab& moved = actor.links[static_cast<size_t>(link)];
    const int32_t oldParent = moved.parentLink;
    // Hanging a link below its own subtree would close a parent cycle. The new parent was
    // range-checked above, so it can index the marks.
    if (oldParent == -1 || MarkLinkSubtree(actor, link)[static_cast<size_t>(newParent)] != 0) {
        return false;
    }
    // Without a joint to rewrite, or an old parent in the list to measure from, the placement is
    // not kept and only the parent changes.
    if (keepWorldPlacement && static_cast<size_t>(link) < actor.joints.size() && IsLinkPosition(actor, oldParent)) {
        // Computed while parentLink still names the old parent.
        const std::vector<tarvo::TransformRT> world = ComputeZeroPoseLinkTransforms(actor);
        tarvo::TransformRT& joint = actor.joints[static_cast<size_t>(link)].parentLinkFromJoint;
        // The new parent's transform times the new joint must equal the old parent's times the old
        // joint. With plain offsets of 5 for the old parent, 2 for the new one and 1 for the
        // joint, the joint becomes -2 + 5 + 1 = 4, and 2 + 4 equals 5 + 1.
        joint = world[static_cast<size_t>(newParent)].Inverse() * world[static_cast<size_t>(oldParent)] * joint;
    }
    moved.parentLink = newParent;
    // A new parent that already comes earlier changes no position, so the data indexed by link
    // order still fits and stays.
    if (link < newParent) {
        SortLinksTopologically(actor);
        DropOrderedExtras(actor);
    }
    return true;
}

} // namespace ordwin::studio
