#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/group_rw_h5.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_query_types.h"
#include "tarvo_physics/tarvo_recording_params.h"

// Scene recordings: the per-step collections of named arrays that each actor fills, and the
// recorder that writes actor creation, destruction and step events to an HDF5 file.
//
// The island solves fill the collections during a step (each island only its own actors', so no
// lock guards a collection); the recorder writes and empties them at the end of the step, on the
// stepping thread. The file layout is an interface of its own: readers open it with h5py or
// h5dump, so names, types and shapes below are fixed.
namespace tarvo {

struct CQueryContactPoints;
struct CQueryNodeContactForces;
struct CQuerySdfDistances;

// The element type of an entry's values: 8, 4 and 4 bytes.
enum class RecordingValueType : int32_t {
    Double = 0,
    Float = 1,
    Int32 = 2,
};

struct RecordingEntry {
    RecordingValueType valueType = RecordingValueType::Float;
    // true: written as an HDF5 attribute; false: as a dataset.
    bool isAttribute = false;
    // The shape; no extent means one element.
    std::vector<uint64_t> dims;
    // The values, packed in native byte order.
    std::vector<uint8_t> data;
};

// One actor's collection for the running step, ordered by name (byte-wise), which is the order
// of writing. A dataset entry's name has no '/'; an attribute named "dataset/attribute" lands on
// that dataset, which must be recorded in the same step.
struct CRecordingData {
    std::map<std::string, RecordingEntry, std::less<>> entries;
    // The switches of the recording, read by the query recorders.
    RecordingParams params;
};

// While a recorder is attached the registry context holds this tag (and a copy of the
// RecordingParams): the islands' recording stage runs only then.
struct TagSceneRecordingEnabled {};

// A new dataset entry holding a copy of the values with the given shape. Recording no values,
// or the same dataset name twice in one step, is an assertion failure.
void RecordDataset(std::string_view name, Span<const int32_t> dims, Span<const float> values, CRecordingData& data);
void RecordDataset(std::string_view name, Span<const int32_t> dims, Span<const int32_t> values,
                   CRecordingData& data);

// Finds or creates the entry `name` and overwrites it, unchecked, with a one-dimensional
// attribute holding a copy of the values; a second call in one step replaces the first.
void RecordAttribute(std::string_view name, Span<const float> values, CRecordingData& data);
void RecordAttribute(std::string_view name, Span<const int32_t> values, CRecordingData& data);

// A compressed-row matrix: the dataset `name` with the non-zero values and the int32 attributes
// "numRows", "numCols", "numNonZeros" on it, and the datasets name + "_rowOffsets" and
// name + "_colIndices". Without non-zeros only the dataset [0.0] and its attributes.
void RecordSparseMatrix(std::string_view name, int32_t numRows, int32_t numCols, Span<const int32_t> rowOffsets,
                        Span<const int32_t> colIndices, Span<const float> nonZeroValues, CRecordingData& data);

// The transform's 3 translation floats under one name and its 4 rotation floats (x, y, z, w)
// under the other, as attributes.
void WriteTransformAttributes(std::string_view translationName, std::string_view rotationName,
                              const TransformRT& transform, CRecordingData& data);

// Writes one pass of a collection into the writer's current group: pass 0 the attributes without
// '/' (they land on the group), pass 1 the datasets each followed by its own attributes. Run
// pass 0, then pass 1, on the same open group. The collection's invariants are assertions.
void WriteRecordingEntries(const CRecordingData& data, int pass, GroupWriter& writer, Error& error);

// Copy an output query's current results into the collection as attributes, when the
// collection's switch for that query is on and the query holds valid, non-empty results.
void RecordQueryContactPoints(const CQueryContactPoints& query, CRecordingData& data);
void RecordQueryNodeContactForces(const CQueryNodeContactForces& query, CRecordingData& data);
void RecordQuerySdfDistances(const CQuerySdfDistances& query, CRecordingData& data);

// The handle of an actor or island entity in a recording: the scene handle in the upper 32 bits,
// the entity in the lower 32; 0 for a scene without handle or a null entity.
uint64_t RecordedEntityHandle(const entt::basic_registry<entt::entity>& registry, entt::entity entity);

// Records one scene into an HDF5 file: a CreateActor event per actor when it is first seen, a
// DestroyActor event per destroyed actor, and a Step event per step with every actor's state.
// Events are buffered during a step and written at its end. Created and owned by the scene, used
// only on the thread that steps it.
class SceneRecorder : NoCopy {
public:
    // Takes the open writer (compression already chosen), enters "events", queues every existing
    // actor and starts listening to actor creation and destruction. A failure to enter "events"
    // is left in GetError(); the scene then discards the recorder.
    SceneRecorder(std::unique_ptr<GroupWriter> writer, entt::basic_registry<entt::entity>& registry,
                  const RecordingParams& params);
    // Writes the create and destroy events still buffered (unless writing already failed),
    // cancels the recorder's queries, removes every collection and finishes the file.
    ~SceneRecorder();

    void OnStepBegin(double dt, const NdArray<float, 3>& gravity);
    // Writes the buffered events and the Step event, then empties every collection. A write
    // failure is logged once; the recording writes nothing afterwards.
    void OnStepEnd();

    // The first write failure; once set the recording is over.
    const Error& GetError() const { return _error; }

private:
    void OnCreateActor(entt::basic_registry<entt::entity>& registry, entt::entity entity);
    void OnDestroyActor(entt::basic_registry<entt::entity>& registry, entt::entity entity);
    // Registers the recording's queries on the actors seen since the last call.
    void RegisterPendingQueries();
    void ConnectHandlers();
    void DisconnectHandlers();

    GroupWriter::GroupScope EnterNewEvent(std::string_view eventType);
    void AddDestroyActorEvents();
    void AddCreateActorEvents();
    void AddStepEvent();
    void WriteActorIdentity(entt::entity entity);
    void WriteActorMeshes(entt::entity entity);
    void WriteActorStepGroup(entt::entity entity);
    void ClearCollections();
    void CheckForErrors();

    entt::basic_registry<entt::entity>& _registry;
    std::unique_ptr<GroupWriter> _writer;
    GroupWriter::GroupScope _eventsGroup;
    std::vector<entt::entity> _pendingCreated;
    std::vector<entt::entity> _pendingDestroyed;
    // Actors whose queries are still to be registered: an actor is announced while its creation
    // is still running, before its kind's components (and its static tag) are in place.
    std::vector<entt::entity> _pendingQueries;
    Error _error;
    double _timeTotal = 0.0;
    double _timeStep = 0.0;
    NdArray<float, 3> _gravity{};
    uint64_t _eventCounter = 0;
    bool _errorReported = false;
    RecordingParams _params;
    std::vector<std::pair<entt::entity, QueryHandle>> _queries;
};

namespace scene_recorder {

// Registers CRecordingData (never captured) and RecordingParams on a new scene registry.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace scene_recorder
} // namespace tarvo
