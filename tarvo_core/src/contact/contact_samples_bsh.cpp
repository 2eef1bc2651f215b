/*
 * Keeps a tree of bounding spheres over contact samples in parallel arrays of node data, child
 * lists and parents. LoadFromNumpyArrays checks flat input arrays and then adds the nodes parent
 * first, which fixes the topology but leaves centres and radii at zero. Update fills these in from
 * sample positions, children before parents, so it has to run before the spheres are used and
 * again when positions change.
 */
#include "tarvo_core/contact/contact_samples_bsh.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvo {

namespace {

bool IsNodeIndex(int value, size_t numNodes) {
    return value >= 0 && static_cast<size_t>(value) < numNodes;
}

} // namespace

// Node 0 exists from the start as an internal node: no sample (-1) and no parent (-1).
ContactSamplesBsh::ContactSamplesBsh() {
    _nodesData.Reserve(8);
    _nodesData.push_back(NodeData{-1, 0.0f, NdArray<float, 3>{}});
    _children.emplace_back();
    _parents.push_back(-1);
}

bool ContactSamplesBsh::CheckNumpyArrays(Span<const int> children, Span<const NdArray<int, 2>> childrenRanges,
                                         Span<const int> ids, Span<const int> roots, Error& error) {
    const size_t numNodes = childrenRanges.size();
    if (ids.size() != numNodes) {
        TARVO_SET_ERROR(error, "BSH ids count does not match the number of nodes.");
        return false;
    }
    // These index checks come before the walk below, which uses roots and children as subscripts
    // without testing them again.
    const auto inRange = [&](int value) { return IsNodeIndex(value, numNodes); };
    if (!std::all_of(roots.begin(), roots.end(), inRange) || !std::all_of(children.begin(), children.end(), inRange)) {
        TARVO_SET_ERROR(error, "BSH node index out of range.");
        return false;
    }
    for (const NdArray<int, 2>& range : childrenRanges) {
        // A range whose start is not below its end is empty and passes with whatever numbers it
        // holds. Otherwise a start of zero or more makes the end positive, so its cast to size_t
        // cannot wrap.
        if (range[0] < range[1] && (range[0] < 0 || static_cast<size_t>(range[1]) > children.size())) {
            TARVO_SET_ERROR(error, "BSH children range out of range.");
            return false;
        }
    }
    // Every node enters the walk at most once when the check passes, so the pending list stays
    // below N + 1 entries and the build below visits each node once.
    DynamicArray<uint8_t> reached;
    reached.Resize(numNodes);
    DynamicArray<int> pending;
    pending.Reserve(roots.size());
    for (const int root : roots) {
        pending.push_back(root);
    }
    while (!pending.empty()) {
        const int node = pending.back();
        pending.pop_back();
        // Catches a shared child as well as a cycle: if 0 lists 1 and 1 lists 0, the walk from
        // root 0 meets 0 again. Nodes that no root reaches are not an error, and the build leaves
        // them out too.
        if (reached[static_cast<size_t>(node)] != 0) {
            TARVO_SET_ERROR(error, "BSH node is reachable more than once.");
            return false;
        }
        reached[static_cast<size_t>(node)] = 1;
        const NdArray<int, 2>& range = childrenRanges[static_cast<size_t>(node)];
        for (int i = range[0]; i < range[1]; ++i) {
            pending.push_back(children[static_cast<size_t>(i)]);
        }
    }
    return true;
}

ContactSamplesBsh ContactSamplesBsh::LoadFromNumpyArrays(Span<const int> children,
                                                         Span<const NdArray<int, 2>> childrenRanges, Span<int> ids,
                                                         Span<int> roots) {
    ContactSamplesBsh bsh;
    Error error;
    const bool valid = CheckNumpyArrays(children, childrenRanges, ids, roots, error);
    TARVO_ASSERT_MSG(valid, "%s", error.GetMessage());
    // Where the assert does not stop the program, invalid input yields a hierarchy with only its
    // initial node.
    if (!valid) {
        return bsh;
    }
    // Depth-first pre-order without recursion, so that deep hierarchies from files cannot exhaust
    // the stack: entries are pushed in reverse so that they pop in their given order.
    struct Pending {
        int arrayNode;
        int parent;
    };
    DynamicArray<Pending> pending;
    pending.Reserve(roots.size());
    for (size_t i = roots.size(); i-- > 0;) {
        // The given roots become children of node 0, so several roots still form one tree and
        // array numbers differ from node numbers.
        pending.push_back(Pending{roots[i], 0});
    }
    while (!pending.empty()) {
        const Pending entry = pending.back();
        pending.pop_back();
        const int id = ids[static_cast<size_t>(entry.arrayNode)];
        // Any negative id is stored as -1, the mark of an internal node. The returned index
        // becomes the parent of the children pushed next, so a parent is added before them.
        const int index = bsh.AddNode(NodeData{id >= 0 ? id : -1, 0.0f, NdArray<float, 3>{}}, entry.parent);
        const NdArray<int, 2>& range = childrenRanges[static_cast<size_t>(entry.arrayNode)];
        for (int i = range[1]; i-- > range[0];) {
            pending.push_back(Pending{children[static_cast<size_t>(i)], index});
        }
    }
    return bsh;
}

// Refits the subtree under node only. Ancestors keep their old spheres, so refitting the whole
// tree means passing node 0.
void ContactSamplesBsh::Update(Span<const NdArray<float, 3>> positions, int node) {
    TARVO_ASSERT_MSG(node >= 0 && node < size(), "Invalid BSH node index.");
    if (node < 0 || node >= size()) {
        return;
    }
    // Post-order walk without recursion or scratch memory: a node's next sibling is found in its
    // parent's child list by binary search, the lists being increasing.
    const auto firstLeafBelow = [&](int k) {
        while (!_children[static_cast<size_t>(k)].empty()) {
            k = _children[static_cast<size_t>(k)][0];
        }
        return k;
    };
    int current = firstLeafBelow(node);
    while (true) {
        NodeData& data = _nodesData[static_cast<size_t>(current)];
        const DynamicArray<int32_t>& childList = _children[static_cast<size_t>(current)];
        // A node with a sample sits at that sample's position; one without takes the plain mean of
        // its children's centres, not weighted by the number of samples below them.
        if (data.sampleId >= 0) {
            TARVO_ASSERT_MSG(static_cast<size_t>(data.sampleId) < positions.size(), "No position for BSH sample %d.",
                             data.sampleId);
            data.center = static_cast<size_t>(data.sampleId) < positions.size()
                              ? positions[static_cast<size_t>(data.sampleId)]
                              : NdArray<float, 3>{};
        } else {
            NdArray<float, 3> sum{};
            for (const int32_t child : childList) {
                const NdArray<float, 3>& c = _nodesData[static_cast<size_t>(child)].center;
                sum[0] += c[0];
                sum[1] += c[1];
                sum[2] += c[2];
            }
            // A childless internal node stays at the origin rather than at 0 / 0.
            if (!childList.empty()) {
                const float count = static_cast<float>(childList.size());
                sum[0] /= count;
                sum[1] /= count;
                sum[2] /= count;
            }
            data.center = sum;
        }
        // Reads the children's finished radii, hence the post-order. Children at x = 0 and x = 4
        // with radii 1 and 0 give centre 2 and radius max(2 + 1, 2 + 0) = 3. Without children the
        // radius stays 0.
        float radius = 0.0f;
        for (const int32_t child : childList) {
            const NodeData& c = _nodesData[static_cast<size_t>(child)];
            const float dx = c.center[0] - data.center[0];
            const float dy = c.center[1] - data.center[1];
            const float dz = c.center[2] - data.center[2];
            radius = std::max(radius, std::sqrt(dx * dx + dy * dy + dz * dz) + c.radius);
        }
        data.radius = radius;

        // Tested before the parent is looked up: it keeps the walk inside the subtree, and node 0
        // has parent -1, which is no valid subscript.
        if (current == node) {
            return;
        }
        const int parent = _parents[static_cast<size_t>(current)];
        const DynamicArray<int32_t>& siblings = _children[static_cast<size_t>(parent)];
        // Finds the first sibling above current. Among 2, 5, 9 node 5 leads to 9, whose first leaf
        // comes next; after 9 there is none, and the parent is due with all its children done. A
        // child list out of order would make the walk skip or repeat nodes.
        const int32_t* next = std::upper_bound(siblings.begin(), siblings.end(), current);
        current = next != siblings.end() ? firstLeafBelow(*next) : parent;
    }
}

} // namespace tarvo
