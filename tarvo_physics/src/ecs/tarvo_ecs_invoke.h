#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/span.h"

// Entity systems: plain functions whose parameters say what they work on. For each entity the
// parameters receive, by their type:
//   T& / const T&                 a required component (a tag gives an empty stand-in)
//   T* / const T*                 an optional component, null when absent (never filters)
//   entt::get_t<T...>             nothing; the tags T must be present
//   entt::exclude_t<T...>         nothing; the types T must be absent
//   OptionalTag<T>                whether tag T is present (never filters)
//   CtxGlobal<T> / <T const>      the registry context's value of type T
//   PartialRegistryRead<C const...>   read access to components C of any entity
//   PartialRegistryWrite<C...>        write access to components C of any entity
//   entt::entity                  the entity itself
//   entt::basic_registry<entt::entity>&   the whole registry (policy::AllowFullRegistryAccess)
// Callers may pass leading arguments, which fill the system's first parameters in order.
//
// The policies, given as template arguments before everything else, allow what a system running
// beside others on worker threads could otherwise get wrong; without them such systems do not
// compile.
namespace tarvo::ecs {

namespace policy {
// The system takes the registry itself.
struct AllowFullRegistryAccess {};
// The system reads a component type of other entities (PartialRegistryRead) that it writes on its
// own entity, or writes a type of other entities (PartialRegistryWrite) that it takes for its own.
struct AllowReadWriteSameComponent {};
} // namespace policy

// Whether the entity carries tag T.
template <typename T> class OptionalTag {
public:
    constexpr explicit OptionalTag(bool present) noexcept : _present(present) {}
    constexpr operator bool() const noexcept { return _present; }

private:
    bool _present;
};

// The registry context's value of type T (read-only for a const T).
template <typename T> class CtxGlobal {
public:
    constexpr explicit CtxGlobal(T& value) noexcept : _value(&value) {}
    constexpr T& Get() const noexcept { return *_value; }
    constexpr T& operator*() const noexcept { return *_value; }
    constexpr T* operator->() const noexcept { return _value; }
    constexpr operator T&() const noexcept { return *_value; }

private:
    T* _value;
};

namespace detail {
template <typename T, typename... Listed>
constexpr bool kIsListed = (std::is_same_v<std::remove_const_t<T>, std::remove_const_t<Listed>> || ...);
} // namespace detail

// Read access to the listed component types (all const) of any entity.
template <typename... C> class PartialRegistryRead {
    static_assert((std::is_const_v<C> && ...), "PartialRegistryRead lists const component types");

public:
    explicit PartialRegistryRead(const entt::basic_registry<entt::entity>& registry) noexcept : _registry(&registry) {}

    template <typename T> const T& get(entt::entity e) const {
        static_assert(detail::kIsListed<T, C...>, "The type is not listed in this PartialRegistryRead");
        return _registry->get<std::remove_const_t<T>>(e);
    }
    template <typename T> const T* try_get(entt::entity e) const noexcept {
        static_assert(detail::kIsListed<T, C...>, "The type is not listed in this PartialRegistryRead");
        return _registry->try_get<std::remove_const_t<T>>(e);
    }
    template <typename... T> bool all_of(entt::entity e) const noexcept {
        static_assert((detail::kIsListed<T, C...> && ...), "The type is not listed in this PartialRegistryRead");
        return _registry->all_of<std::remove_const_t<T>...>(e);
    }
    template <typename... T> bool any_of(entt::entity e) const noexcept {
        static_assert((detail::kIsListed<T, C...> && ...), "The type is not listed in this PartialRegistryRead");
        return _registry->any_of<std::remove_const_t<T>...>(e);
    }
    bool valid(entt::entity e) const noexcept { return _registry->valid(e); }

private:
    const entt::basic_registry<entt::entity>* _registry;
};

// Write access to the listed component types of any entity: their values, not which entities
// have them.
template <typename... C> class PartialRegistryWrite {
public:
    explicit PartialRegistryWrite(entt::basic_registry<entt::entity>& registry) noexcept : _registry(&registry) {}

    template <typename T> T& get(entt::entity e) const {
        static_assert(detail::kIsListed<T, C...>, "The type is not listed in this PartialRegistryWrite");
        return _registry->get<T>(e);
    }
    template <typename T> T* try_get(entt::entity e) const noexcept {
        static_assert(detail::kIsListed<T, C...>, "The type is not listed in this PartialRegistryWrite");
        return _registry->try_get<T>(e);
    }
    template <typename... T> bool all_of(entt::entity e) const noexcept {
        static_assert((detail::kIsListed<T, C...> && ...), "The type is not listed in this PartialRegistryWrite");
        return _registry->all_of<std::remove_const_t<T>...>(e);
    }
    template <typename... T> bool any_of(entt::entity e) const noexcept {
        static_assert((detail::kIsListed<T, C...> && ...), "The type is not listed in this PartialRegistryWrite");
        return _registry->any_of<std::remove_const_t<T>...>(e);
    }
    bool valid(entt::entity e) const noexcept { return _registry->valid(e); }

private:
    entt::basic_registry<entt::entity>* _registry;
};

namespace detail {

using Registry = entt::basic_registry<entt::entity>;

template <typename... T> struct TypeList {};

// ---- type lists

template <typename A, typename B> struct Concat;
template <typename... A, typename... B> struct Concat<TypeList<A...>, TypeList<B...>> {
    using type = TypeList<A..., B...>;
};
template <typename... Lists> struct ConcatAll { using type = TypeList<>; };
template <typename First, typename... Rest> struct ConcatAll<First, Rest...> {
    using type = typename Concat<First, typename ConcatAll<Rest...>::type>::type;
};

template <typename T, typename List> struct Contains;
template <typename T, typename... L>
struct Contains<T, TypeList<L...>> : std::bool_constant<(std::is_same_v<T, L> || ...)> {};

template <typename Done, typename Rest> struct UniqueImpl;
template <typename... D> struct UniqueImpl<TypeList<D...>, TypeList<>> { using type = TypeList<D...>; };
template <typename... D, typename H, typename... R> struct UniqueImpl<TypeList<D...>, TypeList<H, R...>> {
    using type =
        typename UniqueImpl<std::conditional_t<Contains<H, TypeList<D...>>::value, TypeList<D...>, TypeList<D..., H>>,
                            TypeList<R...>>::type;
};
template <typename List> using Unique = typename UniqueImpl<TypeList<>, List>::type;

template <typename List> struct NonEmpty;
template <typename... T> struct NonEmpty<TypeList<T...>> {
    using type = typename ConcatAll<std::conditional_t<std::is_empty_v<T>, TypeList<>, TypeList<T>>...>::type;
};

template <typename T, typename List> struct IndexOf;
template <typename T, typename... L> struct IndexOf<T, TypeList<T, L...>> : std::integral_constant<size_t, 0> {};
template <typename T, typename H, typename... L>
struct IndexOf<T, TypeList<H, L...>> : std::integral_constant<size_t, 1 + IndexOf<T, TypeList<L...>>::value> {};

template <size_t N, typename List> struct Drop;
template <typename... T> struct Drop<0, TypeList<T...>> { using type = TypeList<T...>; };
template <size_t N, typename H, typename... T>
requires(N > 0) struct Drop<N, TypeList<H, T...>> {
    using type = typename Drop<N - 1, TypeList<T...>>::type;
};

// ---- the parameters of a system

template <typename F, typename = void> struct FunctionArgs;
template <typename R, typename... A> struct FunctionArgs<R(A...), void> { using type = TypeList<A...>; };
template <typename R, typename... A> struct FunctionArgs<R(A...) noexcept, void> { using type = TypeList<A...>; };
template <typename R, typename... A> struct FunctionArgs<R (*)(A...), void> { using type = TypeList<A...>; };
template <typename R, typename... A> struct FunctionArgs<R (*)(A...) noexcept, void> { using type = TypeList<A...>; };
template <typename C, typename R, typename... A> struct FunctionArgs<R (C::*)(A...), void> {
    using type = TypeList<A...>;
};
template <typename C, typename R, typename... A> struct FunctionArgs<R (C::*)(A...) const, void> {
    using type = TypeList<A...>;
};
template <typename C, typename R, typename... A> struct FunctionArgs<R (C::*)(A...) noexcept, void> {
    using type = TypeList<A...>;
};
template <typename C, typename R, typename... A> struct FunctionArgs<R (C::*)(A...) const noexcept, void> {
    using type = TypeList<A...>;
};
// Function objects with one call operator (lambdas).
template <typename F>
struct FunctionArgs<F, std::void_t<decltype(&F::operator())>> : FunctionArgs<decltype(&F::operator())> {};

template <typename T> struct IsGet : std::false_type {};
template <typename... T> struct IsGet<entt::get_t<T...>> : std::true_type {};
template <typename T> struct IsExclude : std::false_type {};
template <typename... T> struct IsExclude<entt::exclude_t<T...>> : std::true_type {};
template <typename T> struct IsOptionalTag : std::false_type {};
template <typename T> struct IsOptionalTag<OptionalTag<T>> : std::true_type {};
template <typename T> struct IsCtxGlobal : std::false_type {};
template <typename T> struct IsCtxGlobal<CtxGlobal<T>> : std::true_type {};
template <typename T> struct IsPartialRead : std::false_type {};
template <typename... T> struct IsPartialRead<PartialRegistryRead<T...>> : std::true_type {};
template <typename T> struct IsPartialWrite : std::false_type {};
template <typename... T> struct IsPartialWrite<PartialRegistryWrite<T...>> : std::true_type {};

enum class ParamKind {
    Registry,
    Entity,
    Get,
    Exclude,
    OptionalTag,
    Ctx,
    PartialRead,
    PartialWrite,
    Required,
    Optional
};

template <typename> constexpr bool kAlwaysFalse = false;

template <typename P> constexpr ParamKind KindOf() {
    using D = std::remove_cvref_t<P>;
    if constexpr (std::is_same_v<D, Registry>) {
        static_assert(std::is_lvalue_reference_v<P>, "A system takes the registry by reference");
        return ParamKind::Registry;
    } else if constexpr (std::is_same_v<D, entt::entity>) {
        return ParamKind::Entity;
    } else if constexpr (IsGet<D>::value) {
        return ParamKind::Get;
    } else if constexpr (IsExclude<D>::value) {
        return ParamKind::Exclude;
    } else if constexpr (IsOptionalTag<D>::value) {
        return ParamKind::OptionalTag;
    } else if constexpr (IsCtxGlobal<D>::value) {
        return ParamKind::Ctx;
    } else if constexpr (IsPartialRead<D>::value) {
        return ParamKind::PartialRead;
    } else if constexpr (IsPartialWrite<D>::value) {
        return ParamKind::PartialWrite;
    } else if constexpr (std::is_pointer_v<D> && std::is_class_v<std::remove_pointer_t<D>>) {
        return ParamKind::Optional;
    } else if constexpr (std::is_lvalue_reference_v<P> && std::is_class_v<D>) {
        return ParamKind::Required;
    } else {
        static_assert(kAlwaysFalse<P>, "Unsupported system parameter: components are taken by reference (required) "
                                       "or by pointer (optional)");
        return ParamKind::Required;
    }
}

// The component types a parameter requires, excludes, reads of its own entity and writes of its
// own entity, and the types it reaches on other entities.
template <typename P, ParamKind Kind = KindOf<P>()> struct ParamTypes {
    using Required = TypeList<>;
    using Excluded = TypeList<>;
    using Own = TypeList<>;
    using OwnWritten = TypeList<>;
    using OthersRead = TypeList<>;
    using OthersWritten = TypeList<>;
};
template <typename P> struct ParamTypes<P, ParamKind::Required> {
    using U = std::remove_cvref_t<P>;
    using Required = TypeList<U>;
    using Excluded = TypeList<>;
    using Own = TypeList<U>;
    using OwnWritten = std::conditional_t<std::is_const_v<std::remove_reference_t<P>>, TypeList<>, TypeList<U>>;
    using OthersRead = TypeList<>;
    using OthersWritten = TypeList<>;
};
template <typename P> struct ParamTypes<P, ParamKind::Optional> {
    using Pointee = std::remove_pointer_t<std::remove_cvref_t<P>>;
    using U = std::remove_const_t<Pointee>;
    using Required = TypeList<>;
    using Excluded = TypeList<>;
    using Own = TypeList<U>;
    using OwnWritten = std::conditional_t<std::is_const_v<Pointee>, TypeList<>, TypeList<U>>;
    using OthersRead = TypeList<>;
    using OthersWritten = TypeList<>;
};
template <typename List> struct GetTypesOf;
template <typename... T> struct GetTypesOf<entt::get_t<T...>> { using type = TypeList<std::remove_const_t<T>...>; };
template <typename... T> struct GetTypesOf<entt::exclude_t<T...>> { using type = TypeList<std::remove_const_t<T>...>; };
template <typename... T> struct GetTypesOf<PartialRegistryRead<T...>> {
    using type = TypeList<std::remove_const_t<T>...>;
};
template <typename... T> struct GetTypesOf<PartialRegistryWrite<T...>> {
    using type = TypeList<std::remove_const_t<T>...>;
};
template <typename P> struct ParamTypes<P, ParamKind::Get> : ParamTypes<P, ParamKind::Entity> {
    using Required = typename GetTypesOf<std::remove_cvref_t<P>>::type;
};
template <typename P> struct ParamTypes<P, ParamKind::Exclude> : ParamTypes<P, ParamKind::Entity> {
    using Excluded = typename GetTypesOf<std::remove_cvref_t<P>>::type;
};
template <typename P> struct ParamTypes<P, ParamKind::PartialRead> : ParamTypes<P, ParamKind::Entity> {
    using OthersRead = typename GetTypesOf<std::remove_cvref_t<P>>::type;
};
template <typename P> struct ParamTypes<P, ParamKind::PartialWrite> : ParamTypes<P, ParamKind::Entity> {
    using OthersWritten = typename GetTypesOf<std::remove_cvref_t<P>>::type;
};

template <typename A, typename B> struct Intersects;
template <typename... A, typename B>
struct Intersects<TypeList<A...>, B> : std::bool_constant<(Contains<A, B>::value || ...)> {};

template <typename Params> struct SystemParams;
template <typename... P> struct SystemParams<TypeList<P...>> {
    using Required = Unique<typename ConcatAll<typename ParamTypes<P>::Required...>::type>;
    using Excluded = Unique<typename ConcatAll<typename ParamTypes<P>::Excluded...>::type>;
    using Payload = typename NonEmpty<Required>::type;
    using Own = typename ConcatAll<typename ParamTypes<P>::Own...>::type;
    using OwnWritten = typename ConcatAll<typename ParamTypes<P>::OwnWritten...>::type;
    using OthersRead = typename ConcatAll<typename ParamTypes<P>::OthersRead...>::type;
    using OthersWritten = typename ConcatAll<typename ParamTypes<P>::OthersWritten...>::type;

    static constexpr bool kTakesRegistry = ((KindOf<P>() == ParamKind::Registry) || ...);
    static constexpr bool kReadsWhatItWrites =
        Intersects<OthersRead, OwnWritten>::value || Intersects<OthersWritten, Own>::value;

    template <typename... Policies> static constexpr void CheckPolicies() {
        static_assert(((std::is_same_v<Policies, policy::AllowFullRegistryAccess> ||
                        std::is_same_v<Policies, policy::AllowReadWriteSameComponent>)&&...),
                      "Unknown system policy");
        static_assert(!kTakesRegistry || (std::is_same_v<Policies, policy::AllowFullRegistryAccess> || ...),
                      "A system that takes the registry needs policy::AllowFullRegistryAccess");
        static_assert(!kReadsWhatItWrites || (std::is_same_v<Policies, policy::AllowReadWriteSameComponent> || ...),
                      "A system that reaches other entities' components of a type it also takes for its own entity "
                      "needs policy::AllowReadWriteSameComponent");
    }

    // Whether e is alive, has every required type and none of the excluded ones.
    static bool Matches(const Registry& registry, entt::entity e) noexcept {
        return registry.valid(e) && AllOf(registry, e, Required{}) && !AnyOf(registry, e, Excluded{});
    }
    template <typename... T> static bool AllOf(const Registry& registry, entt::entity e, TypeList<T...>) noexcept {
        return registry.all_of<T...>(e);
    }
    template <typename... T> static bool AnyOf(const Registry& registry, entt::entity e, TypeList<T...>) noexcept {
        return registry.any_of<T...>(e);
    }
    // Whether e has every required tag (the required types without storage).
    template <typename... T> static bool HasTags(const Registry& registry, entt::entity e, TypeList<T...>) noexcept {
        return ((!std::is_empty_v<T> || registry.all_of<T>(e)) && ...);
    }

    // Calls then with the tuple of e's required components (Payload order) when e matches, each
    // looked up once; returns whether e matched.
    template <typename Then> static bool WithMatch(Registry& registry, entt::entity e, Then&& then) {
        if (!registry.valid(e) || !HasTags(registry, e, Required{}) || AnyOf(registry, e, Excluded{})) {
            return false;
        }
        return WithPayload(registry, e, Payload{}, then);
    }
    template <typename... T, typename Then>
    static bool WithPayload(Registry& registry, entt::entity e, TypeList<T...>, Then& then) {
        // In order, up to the first that e lacks.
        std::tuple<T*...> found{};
        if (!(((std::get<T*>(found) = registry.try_get<T>(e)) != nullptr) && ...)) {
            return false;
        }
        std::tuple<T&...> components{*std::get<T*>(found)...};
        then(components);
        return true;
    }

    template <typename... R, typename... X> static auto MakeView(Registry& registry, TypeList<R...>, TypeList<X...>) {
        return registry.view<R...>(entt::exclude<X...>);
    }

    // The argument for parameter Q of entity e. components holds the required components that a
    // view walk found (in Payload order), or is null when they are to be looked up.
    template <typename Q, typename Components>
    static decltype(auto) Fetch(Registry& registry, entt::entity e, Components* components) {
        using D = std::remove_cvref_t<Q>;
        constexpr ParamKind kind = KindOf<Q>();
        if constexpr (kind == ParamKind::Registry) {
            return (registry);
        } else if constexpr (kind == ParamKind::Entity) {
            return e;
        } else if constexpr (kind == ParamKind::Get || kind == ParamKind::Exclude) {
            return D{};
        } else if constexpr (kind == ParamKind::OptionalTag) {
            return D(TagPresent(registry, e, static_cast<D*>(nullptr)));
        } else if constexpr (kind == ParamKind::Ctx) {
            return D(CtxValue(registry, static_cast<D*>(nullptr)));
        } else if constexpr (kind == ParamKind::PartialRead) {
            return D(std::as_const(registry));
        } else if constexpr (kind == ParamKind::PartialWrite) {
            return D(registry);
        } else if constexpr (kind == ParamKind::Required) {
            if constexpr (!std::is_same_v<Components, std::nullptr_t> && !std::is_empty_v<D>) {
                return (std::get<IndexOf<D, Payload>::value>(*components));
            } else {
                return (registry.get<D>(e));
            }
        } else {
            using U = std::remove_const_t<std::remove_pointer_t<D>>;
            return registry.try_get<U>(e);
        }
    }

    template <typename T> static bool TagPresent(const Registry& registry, entt::entity e, OptionalTag<T>*) noexcept {
        return registry.all_of<std::remove_const_t<T>>(e);
    }
    template <typename T> static T& CtxValue(Registry& registry, CtxGlobal<T>*) {
        auto* value = registry.ctx().find<std::remove_const_t<T>>();
        TARVO_ASSERT_MSG(value != nullptr, "A system takes a registry context value that the registry does not hold.");
        return *value;
    }

    template <typename Fn, typename Components, typename... Leading>
    static void Call(Fn& fn, Registry& registry, entt::entity e, Components* components, Leading&... leading) {
        std::invoke(fn, leading..., Fetch<P>(registry, e, components)...);
    }

    // The arguments Call passes for an entity, kept: references to its components, to the registry
    // and to context values, and the values of its tags and optional components.
    using Arguments = std::tuple<decltype(Fetch<P>(std::declval<Registry&>(), std::declval<entt::entity>(),
                                                   static_cast<std::nullptr_t*>(nullptr)))...>;
    template <typename Components> static Arguments Bind(Registry& registry, entt::entity e, Components* components) {
        return Arguments(Fetch<P>(registry, e, components)...);
    }
};

template <typename Fn, size_t NumLeading> struct SystemOf {
    using AllArgs = typename FunctionArgs<std::remove_cvref_t<std::remove_pointer_t<std::decay_t<Fn>>>>::type;
    using type = SystemParams<typename Drop<NumLeading, AllArgs>::type>;
};
template <typename Fn, size_t NumLeading> using System = typename SystemOf<Fn, NumLeading>::type;

// Whether tasks go to other threads: a scheduler is bound to this thread and has a worker besides it.
inline TaskScheduler* SchedulerWithOtherWorkers() {
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    return scheduler != nullptr && scheduler->GetNumOtherThreads() > 0 ? scheduler : nullptr;
}

template <typename S, typename Fn, typename... Leading>
void ScheduleOne(TaskScheduler* scheduler, const TaskSemaphore& semaphore, std::string_view taskName, Fn& fn,
                 Registry& registry, entt::entity e, Leading&... leading) {
    if (scheduler == nullptr) {
        S::Call(fn, registry, e, static_cast<std::nullptr_t*>(nullptr), leading...);
        return;
    }
    // The task fetches the components when it runs. Leading arguments are copied into it; pass
    // std::ref / std::cref to share an object that outlives the wait instead.
    scheduler->AddTask(
        semaphore, taskName,
        [function = std::decay_t<Fn>(fn), registryPtr = &registry, e,
         arguments = std::make_tuple(leading...)]() mutable {
            std::apply(
                [&](auto&... a) { S::Call(function, *registryPtr, e, static_cast<std::nullptr_t*>(nullptr), a...); },
                arguments);
        });
}

// For each entity of the list, in order, that matches the system: one task on the semaphore that
// calls the system with the entity's components, or, without another worker thread, the call
// itself right away. Entities that do not match are skipped. The caller waits on the semaphore.
template <typename... Policies, typename Fn, typename... Leading>
void ScheduleInvokeForEachImpl(const TaskSemaphore& semaphore, std::string_view taskName, Fn&& fn, Registry& registry,
                               Span<const entt::entity> entities, Leading&&... leading) {
    using S = System<Fn, sizeof...(Leading)>;
    S::template CheckPolicies<Policies...>();
    TaskScheduler* scheduler = SchedulerWithOtherWorkers();
    for (const entt::entity e : entities) {
        if (scheduler == nullptr) {
            S::WithMatch(registry, e, [&](auto& components) { S::Call(fn, registry, e, &components, leading...); });
        } else if (S::Matches(registry, e)) {
            ScheduleOne<S>(scheduler, semaphore, taskName, fn, registry, e, leading...);
        }
    }
}

} // namespace detail

// A semaphore made in `own` when tasks may be counted on it; otherwise one shared semaphore that
// stays at zero, so that a frame that starts no task makes none (waiting on it returns at once).
inline const TaskSemaphore& SemaphoreIfNeeded(bool needed, std::optional<TaskSemaphore>& own) {
    static const TaskSemaphore kNothingCounted(0);
    if (!needed) {
        return kNothingCounted;
    }
    return own.emplace(0);
}

// Runs fn as a task counted on the semaphore when the calling thread has a scheduler with another
// worker, else at once on the calling thread (the semaphore is then not touched).
inline void ScheduleOrRun(const TaskSemaphore& semaphore, std::string_view taskName, std::function<void()> fn) {
    if (TaskScheduler* scheduler = detail::SchedulerWithOtherWorkers()) {
        scheduler->AddTask(semaphore, taskName, std::move(fn));
    } else {
        fn();
    }
}

// Calls the system on the calling thread for every entity that matches it: the walk follows the
// smallest required storage from its last entity to its first.
template <typename... Policies, typename Fn, typename... Leading>
void InvokeForEach(entt::basic_registry<entt::entity>& registry, Fn&& fn, Leading&&... leading) {
    using S = detail::System<Fn, sizeof...(Leading)>;
    S::template CheckPolicies<Policies...>();
    static_assert(!std::is_same_v<typename S::Required, detail::TypeList<>>,
                  "A system needs at least one required component or tag to select its entities");
    auto view = S::MakeView(registry, typename S::Required{}, typename S::Excluded{});
    view.each([&](entt::entity e, auto&... components) {
        auto found = std::forward_as_tuple(components...);
        S::Call(fn, registry, e, &found, leading...);
    });
}

// The parallel form of InvokeForEach, for systems that change only the values of the matched
// entity's own components: the entities of Lead (one of the system's required components, best
// the rarest) are cut into chunks of at least minChunk that run on the workers, and each is
// called when it matches. No component may be added or removed meanwhile.
template <typename Lead, typename... Policies, typename Fn>
void ParallelInvokeForEach(std::string_view name, entt::basic_registry<entt::entity>& registry, int minChunk, Fn fn) {
    using S = detail::System<Fn, 0>;
    S::template CheckPolicies<Policies...>();
    static_assert(detail::Contains<std::remove_const_t<Lead>, typename S::Required>::value,
                  "The lead storage must be one of the system's required components");
    static_assert(!S::kTakesRegistry && std::is_same_v<typename S::OthersWritten, detail::TypeList<>>,
                  "A parallel system writes its own entity's components only");
    const auto* storage = std::as_const(registry).template storage<Lead>();
    if (storage == nullptr || storage->empty()) {
        return;
    }
    const entt::entity* entities = storage->data();
    ParallelForN(name, int(storage->size()), minChunk, [&registry, &fn, entities](int i) {
        const entt::entity e = entities[i];
        if (S::Matches(registry, e)) {
            S::Call(fn, registry, e, static_cast<std::nullptr_t*>(nullptr));
        }
    });
}

// A system's arguments for one entity, looked up once and kept for the calls that follow while no
// component is added to or removed from any entity (the island tasks of a step, for instance): a
// call then is the call TryInvokeOnEntity would make, without looking anything up again.
template <typename Fn, size_t NumLeading = 0> class BoundSystem {
    using S = detail::System<Fn, NumLeading>;

public:
    // Appends the entity's arguments to `out` when it matches the system; returns whether it did.
    template <typename... Policies>
    static bool TryBind(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                        std::vector<BoundSystem>& out) {
        S::template CheckPolicies<Policies...>();
        return S::WithMatch(registry, entity, [&](auto& components) {
            out.push_back(BoundSystem(S::Bind(registry, entity, &components)));
        });
    }

    template <typename F, typename... Leading> void operator()(F& fn, Leading&... leading) const {
        std::apply([&](auto&... arguments) { std::invoke(fn, leading..., arguments...); }, _arguments);
    }

private:
    explicit BoundSystem(typename S::Arguments arguments) : _arguments(std::move(arguments)) {}

    typename S::Arguments _arguments;
};

// Whether what was looked up when the mark was set still stands: no entity has gained or lost a
// component and no context value has come or gone since (basic_registry::structure_epoch).
class StructureMark {
public:
    bool Holds(const entt::basic_registry<entt::entity>& registry) const {
        return _set && _epoch == registry.structure_epoch();
    }
    void Set(const entt::basic_registry<entt::entity>& registry) {
        _epoch = registry.structure_epoch();
        _set = true;
    }

private:
    uint64_t _epoch = 0;
    bool _set = false;
};

// A system's bindings for every entity of its lead storage that it matches, in the storage's
// order, made again only when the registry's structure has changed since: a system run every
// step over entities that stay as they are looks them up once.
template <typename Lead, typename Fn> class KeptBindings {
public:
    const std::vector<BoundSystem<Fn>>& Refresh(entt::basic_registry<entt::entity>& registry) {
        if (_mark.Holds(registry)) {
            return _bound;
        }
        _bound.clear();
        if (const auto* storage = std::as_const(registry).template storage<Lead>()) {
            for (size_t i = 0; i < storage->size(); ++i) {
                BoundSystem<Fn>::TryBind(registry, storage->data()[i], _bound);
            }
        }
        _mark.Set(registry);
        return _bound;
    }

private:
    std::vector<BoundSystem<Fn>> _bound;
    StructureMark _mark;
};

// Calls the system for one entity when it matches; returns whether it did.
template <typename... Policies, typename Fn, typename... Leading>
bool TryInvokeOnEntity(entt::basic_registry<entt::entity>& registry, entt::entity entity, Fn&& fn,
                       Leading&&... leading) {
    using S = detail::System<Fn, sizeof...(Leading)>;
    S::template CheckPolicies<Policies...>();
    return S::WithMatch(registry, entity,
                        [&](auto& components) { S::Call(fn, registry, entity, &components, leading...); });
}

// When the entity matches the system: one task on the semaphore that calls it, or the call right
// away without another worker thread. Returns whether the entity matched.
template <typename... Policies, typename Fn, typename... Leading>
bool TryScheduleInvokeOnEntity(const TaskSemaphore& semaphore, std::string_view taskName, Fn&& fn,
                               entt::basic_registry<entt::entity>& registry, entt::entity entity,
                               Leading&&... leading) {
    using S = detail::System<Fn, sizeof...(Leading)>;
    S::template CheckPolicies<Policies...>();
    if (!S::Matches(registry, entity)) {
        return false;
    }
    detail::ScheduleOne<S>(detail::SchedulerWithOtherWorkers(), semaphore, taskName, fn, registry, entity, leading...);
    return true;
}

// The scheduled form of InvokeForEach: one task per matching entity, in walk order, on the
// semaphore (inline without another worker thread). Scheduled systems may change component
// values only, never which entities have which components.
template <typename... Policies, typename Fn, typename... Leading>
void ScheduleInvokeForEach(const TaskSemaphore& semaphore, std::string_view taskName, Fn&& fn,
                           entt::basic_registry<entt::entity>& registry, Leading&&... leading) {
    using S = detail::System<Fn, sizeof...(Leading)>;
    static_assert(!std::is_same_v<typename S::Required, detail::TypeList<>>,
                  "A system needs at least one required component or tag to select its entities");
    std::vector<entt::entity> entities;
    for (const entt::entity e : S::MakeView(registry, typename S::Required{}, typename S::Excluded{})) {
        entities.push_back(e);
    }
    detail::ScheduleInvokeForEachImpl<Policies...>(semaphore, taskName, std::forward<Fn>(fn), registry,
                                                   Span<const entt::entity>(entities),
                                                   std::forward<Leading>(leading)...);
}

} // namespace tarvo::ecs
