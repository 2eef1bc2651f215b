#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_prefab_types.h"

// The link structure of an articulated actor record: each link names its parent by position
// (-1 for a root) and joint i attaches link i to its parent, so the joint list is indexed like the
// link list. These operations keep parents before their children.
namespace ordwin::studio {

// One flag per link: the link itself and every link below it, found by one forward scan (a later
// link whose parent is marked is marked too), which is complete while parents precede children.
std::vector<char> MarkLinkSubtree(const tarvo::prefab::ArticulatedActorPrefab& actor, int32_t link);

// The world transform of every link in the zero pose, the roots at the identity: W[i] = W[parent] *
// parentLinkFromJoint of joint i (identity without one) * parentJointFromLink of link i. Right only
// when every parent precedes its children.
std::vector<tarvo::TransformRT> ComputeZeroPoseLinkTransforms(const tarvo::prefab::ArticulatedActorPrefab& actor);

// Reorders the links depth first from the root (the last link without a parent, else link 0),
// children in ascending order, taking each link's joint along and renumbering the parents. When
// that walk does not reach every link (several roots, unreachable links, parents outside the list)
// the lists stay as they are. Returns whether the lists were rebuilt.
bool SortLinksTopologically(tarvo::prefab::ArticulatedActorPrefab& actor);

// The first link whose name equals the text byte for byte, else -1.
int32_t FindLinkByName(const tarvo::prefab::ArticulatedActorPrefab& actor, std::string_view name);

// Removes a link that has a parent, with everything below it and their joints, renumbering the
// parents of the links that stay; the cycle joints and joint velocities, indexed by the old order,
// go too. Nothing for link 0, a root or a position outside the list. Returns whether it removed.
bool RemoveLinkSubtree(tarvo::prefab::ArticulatedActorPrefab& actor, int32_t link);

// Gives the link a new parent; with keepWorldPlacement its joint is re-expressed so that the link
// and everything hanging from it keep their zero-pose world placement. A parent that now comes
// after its child reorders the links depth first and drops the cycle joints and joint velocities.
// Refused (false, nothing changed) for link 0, a root, a position outside the list, the link
// itself or a new parent inside the link's subtree.
bool ReparentLink(tarvo::prefab::ArticulatedActorPrefab& actor, int32_t link, int32_t newParent,
                  bool keepWorldPlacement);

} // namespace ordwin::studio
