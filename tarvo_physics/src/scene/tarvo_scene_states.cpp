// The scene's captured states: images kept behind state handles, restored whole, partially, in
// pairs or into another scene, compared and exported as JSON.

#include <atomic>
#include <utility>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/file_utils.h"

#include "actor/tarvo_common_components.h"
#include "scene/tarvo_context_impl.h"
#include "ecs/tarvo_scene_components.h"
#include "ecs/tarvo_capture.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_step.h"

namespace tarvo {

namespace {

constexpr const char* kInvalidStateHandle = "Invalid state handle";

// The serials of every capture in the process, of any scene of any context: a handle never names
// a state of another context, ended or live, however many contexts come and go.
std::atomic<uint64_t> gNextStateSerial{1};

// Takes a mutable registry because EnTT's non-const storage<T>() creates the pool when it does not
// exist yet and returns a reference, so a scene that never had a ROM actor simply reports an empty
// pool.
bool HoldsRomActor(entt::basic_registry<entt::entity>& registry) {
    return !registry.storage<TagRomActor>().empty();
}

} // namespace

// Builds the image in recycled memory, then stores it in _states under a fresh handle. An error
// already set on entry, a ROM actor or a failed capture gives an empty handle and leaves _states
// unchanged.
StateHandle SceneImpl::CaptureState(Error& error) {
    if (HoldsRomActor(_registry)) {
        TARVO_SET_ERROR(error, "State capture is not supported for scenes with ROM actors.");
    }
    if (!error.IsOK()) {
        return {};
    }
    // The member is rebuilt at once on _stateMemory, so it stays usable whichever way this method
    // returns.
    DynamicArray<uint8_t> image(std::move(_captureBuffer));
    _captureBuffer = DynamicArray<uint8_t>(&_stateMemory);
    // The last successful image's size predicts this one, which avoids repeated growth when the
    // recycled buffer is missing or smaller.
    if (image.capacity() < _captureSizeHint) {
        image.Reserve(_captureSizeHint);
    }
    capture::CaptureState(_registry, image, error);
    if (!error.IsOK()) {
        return {};
    }
    _captureSizeHint = image.size();
    // Taken only for an image made: a refused capture uses up no serial. The serial keeps below
    // the context's tag.
    const uint64_t serial = gNextStateSerial.fetch_add(1, std::memory_order_relaxed);
    // The image's memory goes back to the capture buffer, emptied, since no state will own it.
    if (serial > kLastStateSerial) {
        TARVO_SET_ERROR(error, "The process has captured as many states as state handles can count.");
        _captureBuffer = std::move(image);
        _captureBuffer.Resize(0);
        return {};
    }
    StateHandle handle;
    // The tag sits above the serial: tag 3 and serial 5 give (3 << kStateTagShift) | 5. A serial
    // past kLastStateSerial would spill into the tag bits, hence the test above.
    handle.value = (uint64_t(_context->GetStateHandleTag()) << kStateTagShift) | serial;
    if (_spareStateNode.empty()) {
        _states.emplace(handle.value, std::move(image));
    } else {
        // A node's key may be changed only while it is outside the map. The serial is new, so the
        // insert cannot meet an equal key, and it leaves _spareStateNode empty again.
        _spareStateNode.key() = handle.value;
        _spareStateNode.mapped() = std::move(image);
        _states.insert(std::move(_spareStateNode));
    }
    return handle;
}

// True only while the other context is live. A handle whose context has ended gives false, and so
// does a handle of this context, even one already released.
bool SceneImpl::IsStateOfAnotherContext(StateHandle state) const {
    const auto tag = uint16_t(state.value >> kStateTagShift);
    return tag != _context->GetStateHandleTag() && ContextImpl::IsLiveStateHandleTag(tag);
}

// The returned span views the stored image without copying it, so it must not be used after the
// state is released: the same memory then serves the next capture. An error set on entry skips the
// lookup.
Span<const uint8_t> SceneImpl::FindState(StateHandle state, Error& error) const {
    if (!error.IsOK()) {
        return {};
    }
    const auto it = _states.find(state.value);
    if (it == _states.end()) {
        TARVO_SET_ERROR(error, kInvalidStateHandle);
        return {};
    }
    return Span<const uint8_t>(it->second.data(), it->second.size());
}

void SceneImpl::RestoreState(StateHandle state, bool release, Error& error) {
    RestorePartialState(state, release, {}, error);
}

// An empty skip list restores everything, which is how RestoreState uses it. A bad handle reaches
// the capture call as an empty image with the error set.
void SceneImpl::RestorePartialState(StateHandle state, bool release, Span<const RIdidive::TypeId> skipAttributes,
                                    Error& error) {
    const Span<const uint8_t> image = FindState(state, error);
    capture::RestorePartialState(_registry, image, skipAttributes, error);
    // Released last because image points into the state's memory. This does not depend on error,
    // so the handle is spent even when the restore failed.
    if (release) {
        ReleaseState(state);
    }
}

void SceneImpl::CaptureStateToBytes(DynamicArray<uint8_t>& bytes, Error& error) {
    if (HoldsRomActor(_registry)) {
        TARVO_SET_ERROR(error, "State capture is not supported for scenes with ROM actors.");
    }
    capture::CaptureState(_registry, bytes, error);
}

void SceneImpl::RestoreStateFromBytes(Span<const uint8_t> bytes, Error& error) {
    capture::RestoreState(_registry, bytes, error);
}

// An unknown or already released handle is ignored. One node and one buffer are kept: releasing A
// and then B replaces A's with B's.
void SceneImpl::ReleaseState(StateHandle state) {
    const auto it = _states.find(state.value);
    if (it == _states.end()) {
        return;
    }
    // The image's memory becomes the capture buffer and its node waits for the next capture.
    _spareStateNode = _states.extract(it);
    _captureBuffer = std::move(_spareStateNode.mapped());
    _captureBuffer.Resize(0);
}

// Drops the spare node and buffer along with the states, so no recycled memory is kept. Handles
// given out earlier no longer find anything; _captureSizeHint stays and sizes the next capture.
void SceneImpl::ReleaseAllStates() {
    _states.clear();
    _spareStateNode = StateMap::node_type();
    _captureBuffer = DynamicArray<uint8_t>(&_stateMemory);
}

// Both lookups share a local error, so one bad handle makes the result false rather than reporting
// a failure. A released handle is therefore not equal even to itself.
bool SceneImpl::IsEqualState(StateHandle first, StateHandle second) const {
    Error lookup;
    const Span<const uint8_t> a = FindState(first, lookup);
    const Span<const uint8_t> b = FindState(second, lookup);
    return lookup.IsOK() && capture::IsEqualState(_registry, a, b);
}

void SceneImpl::CaptureStateToFile(std::string_view path, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (path.empty()) {
        TARVO_SET_ERROR(error, "Empty file path");
    }
    if (HoldsRomActor(_registry)) {
        TARVO_SET_ERROR(error, "CaptureStateToFile is not supported for scenes with ROM actors.");
    }
    if (!error.IsOK()) {
        return;
    }
    const std::string text = capture::CaptureStateToJson(_registry, true, error);
    WriteFile(std::filesystem::path(path), Span<const char>(text.data(), text.size()), error);
}

// Runs the image check alone, without restoring. RestoreCheckedPartialState is its counterpart and
// should get the same handle and skip list.
void SceneImpl::CheckPartialState(StateHandle state, Span<const RIdidive::TypeId> skipAttributes, Error& error) {
    const Span<const uint8_t> image = FindState(state, error);
    capture::details::CheckImage(_registry, image, skipAttributes, error);
}

void SceneImpl::RestoreCheckedPartialState(StateHandle state, Span<const RIdidive::TypeId> skipAttributes,
                                           Error& error) {
    const Span<const uint8_t> image = FindState(state, error);
    capture::RestoreCheckedPartialState(_registry, image, skipAttributes, error);
}

// Restores second, advances it to the start of the following step, then lays first over it. The
// order matters, because PreStepEcs must run on second's data. Neither state is released, and if
// first cannot be found the scene has already been changed.
void SceneImpl::RestoreStatePair(StateHandle first, StateHandle second, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const RIdidive::TypeId adjoint[] = {RIdidive::AttributeTypeId<attribute::HasAdjoint>()};
    RestorePartialState(second, false, adjoint, error);
    if (!error.IsOK()) {
        return;
    }
    // Time as the step from second to first advanced it, then that step's stage-start data.
    CSceneTime& time = _registry.ctx().get<CSceneTime>();
    // With _totalSeconds 2.0 and _deltaSeconds 0.5, the total becomes 2.5 and _deltaSecondsPrev
    // 0.5; _deltaSeconds itself stays.
    time._totalSeconds += time._deltaSeconds;
    time._deltaSecondsPrev = time._deltaSeconds;
    PreStepEcs(_registry);
    const RIdidive::TypeId adjointAndOldTarget[] = {RIdidive::AttributeTypeId<attribute::HasAdjoint>(),
                                                    RIdidive::AttributeTypeId<attribute::HasOldTarget>()};
    // HasOldTarget is skipped only in this second restore, so data with that attribute keeps what
    // it held after PreStepEcs instead of taking first's values.
    RestorePartialState(first, false, adjointAndOldTarget, error);
}

// Images and the capture buffer allocate through _stateMemory, so changing its target while they
// hold memory would return blocks to an allocator that never gave them out. Null selects the
// default allocator.
void SceneImpl::SetStateAllocatorForTesting(Allocator* allocator) {
    TARVO_ASSERT_MSG(_states.empty() && _spareStateNode.empty() && _captureBuffer.capacity() == 0,
                     "The state allocator can change only before the first capture.");
    _stateMemory.target = allocator != nullptr ? allocator : GetDefaultAllocator();
}

namespace experimental {

// Both pointers are tested before either is dereferenced below.
void RestoreStateFromScene(Scene* destination, const Scene* source, StateHandle state, Error& error) {
    if (source == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
    }
    if (destination == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
    }
    if (!error.IsOK()) {
        return;
    }
    const auto& from = VerifiedCast<const SceneImpl&>(*source);
    auto& to = VerifiedCast<SceneImpl&>(*destination);
    // The handle is looked up among the source's states, not the destination's. The source is only
    // read and keeps the state.
    const Span<const uint8_t> image = from.FindState(state, error);
    capture::RestoreState(to.GetRegistry(), image, error);
}

} // namespace experimental

} // namespace tarvo
