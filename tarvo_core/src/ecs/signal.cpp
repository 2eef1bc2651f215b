/*
 * Calls listeners in connection order and lets them connect or disconnect while a publish runs. A
 * disconnect only nulls the function, leaving a gap that publishing skips. Gaps are erased once no
 * publish is running, so the indices of running loops stay valid.
 */
#include "tarvo_core/ecs/signal.h"

#include <algorithm>

namespace tarvo::entity_store {

namespace {

// Keeps a signal marked as running while listeners are called, also when one throws.
class PublishScope {
public:
    explicit PublishScope(uint32_t& depth) : _depth(depth) { ++_depth; }
    ~PublishScope() { --_depth; }
    PublishScope(const PublishScope&) = delete;
    PublishScope& operator=(const PublishScope&) = delete;

private:
    uint32_t& _depth;
};

} // namespace

void sigh::publish_slow(registry& owner, entity e) {
    {
        PublishScope scope(_publishing);
        // By index: listeners may connect others meanwhile, which grows the list.
        for (size_t i = 0; i < _calls.size(); ++i) {
            // Copied, because a listener that connects another may reallocate _calls during the
            // call.
            const delegate call = _calls[i];
            if (call.function != nullptr) {
                call.function(call.payload, owner, e);
            }
        }
    }
    // Placed after the block so that scope has already lowered the depth; nested publishes leave
    // the gaps to the outermost one.
    remove_gaps_when_idle();
}

void sigh::connect(function_type* function, const void* payload) {
    // Connecting the same pair again moves it to the end instead of having it called twice.
    disconnect(function, payload);
    _calls.push_back({function, payload});
    ++_live;
}

template <typename Match> void sigh::disconnect_if(Match match) {
    for (delegate& call : _calls) {
        if (match(call)) {
            call.function = nullptr;
            _hasGaps = true;
            --_live;
        }
    }
    remove_gaps_when_idle();
}

void sigh::disconnect(function_type* function, const void* payload) {
    disconnect_if(
        [function, payload](const delegate& call) { return call.function == function && call.payload == payload; });
}

void sigh::disconnect(const void* payload) {
    // A gap keeps its payload, so without the null test it would match again and lower _live
    // twice.
    disconnect_if([payload](const delegate& call) { return call.function != nullptr && call.payload == payload; });
}

void sigh::remove_gaps_when_idle() {
    if (_publishing == 0 && _hasGaps) {
        std::erase_if(_calls, [](const delegate& call) { return call.function == nullptr; });
        _hasGaps = false;
    }
}

} // namespace tarvo::entity_store
