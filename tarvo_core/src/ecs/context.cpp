/*
 * Owns nodes in _nodes and finds them by index through the raw pointers in _byIndex; insert and
 * erase_index update both and advance _epoch.
 */
#include "tarvo_core/ecs/context.h"

#include <algorithm>

namespace tarvo::entity_store {

context::~context() {
    // Destroys the newest node first.
    while (!_nodes.empty()) {
        _nodes.pop_back();
    }
}

void context::insert(id_type index, std::unique_ptr<node_base> node) {
    if (index >= _byIndex.size()) {
        _byIndex.resize(index + 1, nullptr);
    }
    _nodes.push_back(std::move(node));
    _byIndex[index] = _nodes.back().get();
    ++_epoch;
}

bool context::erase_index(id_type index) {
    if (index >= _byIndex.size() || _byIndex[index] == nullptr) {
        return false;
    }
    node_base* node = std::exchange(_byIndex[index], nullptr);
    const auto it = std::find_if(_nodes.begin(), _nodes.end(), [node](const auto& held) { return held.get() == node; });
    // Held until return, so the node's destructor runs after both lists and the epoch are updated.
    std::unique_ptr<node_base> erased = std::move(*it);
    _nodes.erase(it);
    ++_epoch;
    return true;
}

} // namespace tarvo::entity_store
