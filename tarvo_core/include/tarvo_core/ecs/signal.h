#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "tarvo_core/ecs/entity.h"
#include "tarvo_core/export.h"

namespace tarvo::entity_store {

template <typename Entity> class basic_registry;
using registry = basic_registry<entity>;

class sink;

// A list of listeners called with (registry, entity) in the order they were connected. Storages
// own three of them: construction (after an add), update (after a replace or patch) and
// destruction (before a removal).
//
// Listeners may change the registry, other storages included, and may connect or disconnect
// listeners while the signal runs: a listener disconnected meanwhile is not called any more, one
// connected meanwhile is called in the same round.
class TARVO_CORE_API sigh {
public:
    using function_type = void(const void* payload, registry& owner, entity e);

    sigh() = default;
    sigh(const sigh&) = delete;
    sigh& operator=(const sigh&) = delete;

    void publish(registry& owner, entity e) {
        if (_live == 0) {
            return;
        }
        publish_slow(owner, e);
    }

    // The number of connected listeners.
    size_t size() const noexcept { return _live; }
    bool empty() const noexcept { return _live == 0; }

private:
    friend class sink;

    struct delegate {
        function_type* function;
        const void* payload;
    };

    void publish_slow(registry& owner, entity e);
    // Connecting an existing (function, payload) pair moves it to the end: each pair is called once.
    void connect(function_type* function, const void* payload);
    void disconnect(function_type* function, const void* payload);
    void disconnect(const void* payload);
    // Clears every entry that match accepts.
    template <typename Match> void disconnect_if(Match match);
    // Drops cleared entries unless a round is running.
    void remove_gaps_when_idle();

    std::vector<delegate> _calls;
    size_t _live = 0;
    // While a round runs, disconnected entries are only cleared and removed when it ends.
    uint32_t _publishing = 0;
    bool _hasGaps = false;
};

// Connects and disconnects the listeners of one signal.
//   connect<&Function>()            Function(registry&, entity)
//   connect<&Class::Method>(object) object.Method(registry&, entity)
//   connect<&Function>(payload)     Function(Payload&, registry&, entity)
// A listener is identified by its candidate and its object or payload.
class sink {
public:
    explicit sink(sigh& signal) noexcept : _signal(&signal) {}

    template <auto Candidate> void connect() { _signal->connect(&call_free<Candidate>, nullptr); }
    template <auto Candidate, typename Type> void connect(Type& instance) {
        _signal->connect(&call_bound<Candidate, Type>, &instance);
    }
    template <auto Candidate> void disconnect() { _signal->disconnect(&call_free<Candidate>, nullptr); }
    template <auto Candidate, typename Type> void disconnect(Type& instance) {
        _signal->disconnect(&call_bound<Candidate, Type>, &instance);
    }
    // Every listener connected with this object or payload.
    void disconnect(const void* instance) { _signal->disconnect(instance); }

    bool empty() const noexcept { return _signal->empty(); }

private:
    template <auto Candidate> static void call_free(const void*, registry& owner, entity e) {
        std::invoke(Candidate, owner, e);
    }
    template <auto Candidate, typename Type> static void call_bound(const void* payload, registry& owner, entity e) {
        std::invoke(Candidate, *static_cast<Type*>(const_cast<void*>(payload)), owner, e);
    }

    sigh* _signal;
};

} // namespace tarvo::entity_store
