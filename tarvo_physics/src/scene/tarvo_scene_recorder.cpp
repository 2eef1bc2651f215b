/*
 * Turns a running scene into a numbered sequence of CreateActor, DestroyActor and Step events,
 * written through a GroupWriter. Registry signals queue created and destroyed actors, while the
 * Record functions fill an actor's CRecordingData during the step; OnStepEnd then writes both out
 * and empties the collections. OnStepBegin has to come first, since it supplies the time and
 * gravity that the step event reports. An attribute lands on the dataset written last or, before
 * any dataset, on the open group, so group attributes are written first throughout. After a
 * failure sets _error, no new events are started.
 */
#include "system/tarvo_scene_recorder.h"

#include <algorithm>
#include <cstring>

#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/mesh_embedding.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_scene_components.h"
#include "actor/tarvo_query.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

SR_BeginStruct(tarvo::RecordingParams)
    SR_Field(recordActorMeshes)
    SR_Field(recordActorLocalToGlobalMap)
    SR_Field(recordActorMassMatrix)
    SR_Field(recordTargetState)
    SR_Field(recordDynamicActorState)
    SR_Field(recordStaticActorState)
    SR_Field(recordContactPoints)
    SR_Field(recordNodeContactForces)
    SR_Field(recordSdfDistances)
SR_EndStruct()

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// Bytes per element, indexed by the numeric value of RecordingValueType. The table has to stay in
// step with the enumerator order, because WriteRecordingEntries uses it to check the size of an
// entry.
constexpr size_t kValueSizes[3] = {8, 4, 4};

// The primary template has no definition, so recording a type without a specialization does not
// build. Collections can therefore be filled with float and int32 values through these helpers,
// but not with double.
template <typename T> constexpr RecordingValueType ValueTypeOf();
template <> constexpr RecordingValueType ValueTypeOf<float>() {
    return RecordingValueType::Float;
}
template <> constexpr RecordingValueType ValueTypeOf<int32_t>() {
    return RecordingValueType::Int32;
}

template <typename T> void CopyValues(Span<const T> values, std::vector<uint8_t>& out) {
    out.resize(values.size() * sizeof(T));
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    // The resize has already dropped the old contents, so an empty input leaves an empty buffer.
    if (!values.empty()) {
        std::memcpy(out.data(), values.data(), out.size());
    }
}

RecordingEntry& FindOrCreateEntry(std::string_view name, CRecordingData& data) {
    // Looks up by view first, so a std::string is built only when the name is new. A new entry
    // starts with empty data, which RecordDatasetOf takes as the sign that the name is still
    // unused in this step.
    auto found = data.entries.find(name);
    if (found == data.entries.end()) {
        found = data.entries.emplace(std::string(name), RecordingEntry{}).first;
    }
    return found->second;
}

template <typename T>
void RecordDatasetOf(std::string_view name, Span<const int32_t> dims, Span<const T> values, CRecordingData& data) {
    TARVO_ASSERT_MSG(!values.empty(), "Empty datasets are not allowed");
    // Repeats the assert as a plain test, so that no entry is created for an empty dataset even
    // when the assert does not stop execution.
    if (values.empty()) {
        return;
    }
    RecordingEntry& outEntry = FindOrCreateEntry(name, data);
    // Relies on ClearCollections having emptied the entries at the end of the previous step.
    // Without that, recording the same key in the next step would trip this check.
    TARVO_ASSERT_MSG(outEntry.data.empty(), "RecordDataset called twice with the same key in a single step. Dataset "
                                            "keys must be unique per step.");
    outEntry.isAttribute = false;
    outEntry.valueType = ValueTypeOf<T>();
    outEntry.dims.assign(dims.begin(), dims.end());
    CopyValues(values, outEntry.data);
}

template <typename T> void RecordAttributeOf(std::string_view name, Span<const T> values, CRecordingData& data) {
    // Unlike a dataset, an attribute may be recorded again under the same name: type, extent and
    // bytes are all replaced, so the last call wins.
    RecordingEntry& entry = FindOrCreateEntry(name, data);
    entry.valueType = ValueTypeOf<T>();
    entry.isAttribute = true;
    // Attributes are one-dimensional, with the element count as the single extent. Three floats
    // give dims {3} and 12 bytes, which is the match WriteRecordingEntries checks for.
    entry.dims.assign(1, uint64_t(values.size()));
    CopyValues(values, entry.data);
}

void RecordScalarAttribute(const std::string& name, int32_t value, CRecordingData& data) {
    // The span points at the by-value parameter. That works because RecordAttribute copies the
    // bytes into the entry before this function returns.
    RecordAttribute(name, Span<const int32_t>(&value, 1), data);
}

template <typename T> Span<const T> ValuesOf(const RecordingEntry& entry) {
    // Reads the raw bytes back as T without a copy, so T must agree with the entry's valueType and
    // the span lasts no longer than the entry's buffer. With T = float, 12 bytes become 3 values.
    return Span<const T>(reinterpret_cast<const T*>(entry.data.data()), entry.data.size() / sizeof(T));
}

template <typename T>
void WriteEntryAs(const RecordingEntry& entry, const std::string& datasetName, const std::string& attributeName,
                  GroupWriter& writer, Error& error) {
    // Attributes go out as a flat list and their dims are not passed on, which loses nothing
    // because WriteRecordingEntries refuses attributes with more than one extent.
    if (entry.isAttribute) {
        writer.WriteAttribute(attributeName, ValuesOf<T>(entry), error);
        return;
    }
    const uint64_t one = 1;
    // A dataset without extents holds one element.
    const Span<const uint64_t> extents =
        entry.dims.empty() ? Span<const uint64_t>(&one, 1) : Span<const uint64_t>(entry.dims.data(), entry.dims.size());
    writer.WriteDataset(datasetName, ValuesOf<T>(entry), extents, error);
}

// Writes one entry as the dataset or attribute its kind asks for; the checks have passed.
void WriteEntry(const RecordingEntry& entry, const std::string& datasetName, const std::string& attributeName,
                GroupWriter& writer, Error& error) {
    // Picks the C++ type that matches the stored bytes. There is no default branch, so a new value
    // type needs a case here as well as a size in kValueSizes.
    switch (entry.valueType) {
    case RecordingValueType::Double:
        WriteEntryAs<double>(entry, datasetName, attributeName, writer, error);
        break;
    case RecordingValueType::Float:
        WriteEntryAs<float>(entry, datasetName, attributeName, writer, error);
        break;
    case RecordingValueType::Int32:
        WriteEntryAs<int32_t>(entry, datasetName, attributeName, writer, error);
        break;
    }
}

// An (L, 1) int32 dataset.
void WriteIndexColumn(GroupWriter& writer, std::string_view name, Span<const int32_t> values, Error& error) {
    const uint64_t extents[2] = {values.size(), 1};
    writer.WriteDataset(name, values, Span<const uint64_t>(extents), error);
}

// A (nodes, 3) float dataset of positions.
void WritePositions(GroupWriter& writer, std::string_view name, const std::vector<NdArray<float, 3>>& positions,
                    Error& error) {
    // Views the array of 3-float elements as one run of floats, which depends on NdArray<float, 3>
    // holding its three values without padding. Four nodes give 12 floats and the extents {4, 3}.
    const Span<const float> refPos(reinterpret_cast<const float*>(positions.data()), positions.size() * 3);
    TARVO_ASSERT(refPos.size() % 3 == 0);
    const uint64_t extents[2] = {refPos.size() / 3, 3};
    writer.WriteDataset(name, refPos, Span<const uint64_t>(extents), error);
}

Span<const int32_t> FlatEdges(const std::vector<NdArray<int, 2>>& edges) {
    // Same packed-layout assumption as for positions: 5 edges become 10 integers, both ends of an
    // edge side by side. The view points into the caller's vector and must not outlive it.
    return Span<const int32_t>(reinterpret_cast<const int32_t*>(edges.data()), edges.size() * 2);
}

void WriteInt(GroupWriter& writer, std::string_view name, int32_t value, Error& error) {
    writer.WriteAttribute(name, Span<const int32_t>(&value, 1), error);
}

void WriteTransform(GroupWriter& writer, const TransformRT& transform, Error& error) {
    // Components are copied one by one, so the stored order (rotation as x, y, z, w) does not
    // depend on how TransformRT lays out its members.
    const float translation[3] = {transform.translation[0], transform.translation[1], transform.translation[2]};
    const float rotation[4] = {transform.rotation.x, transform.rotation.y, transform.rotation.z, transform.rotation.w};
    writer.WriteAttribute("translation", Span<const float>(translation), error);
    writer.WriteAttribute("rotation", Span<const float>(rotation), error);
}

// The simplicial mesh's three counts and its edges, connectivity and positions: the volume mesh
// under the plain names, the surface under the "surf" ones.
struct MeshNames {
    const char* numNodes;
    const char* numEdges;
    const char* numPolys;
};

void WriteMeshCounts(GroupWriter& writer, const SimplicialMesh& mesh, const MeshNames& names, Error& error) {
    // Connectivity is a flat list of node indices, so the element count is its length divided by
    // the nodes per element: 8 entries at 4 nodes each are 2 elements. The lower bound of 1
    // prevents a division by zero for a mesh that reports no nodes per element.
    const int32_t perElement = std::max(mesh.GetNumNodesPerElement(), 1);
    WriteInt(writer, names.numNodes, mesh.GetNumNodes(), error);
    WriteInt(writer, names.numEdges, static_cast<int32_t>(mesh.GetEdges().size()), error);
    WriteInt(writer, names.numPolys, static_cast<int32_t>(mesh.GetElementConnectivity().size()) / perElement, error);
}

Span<const int32_t> SpanOf(const std::vector<int>& values) {
    return Span<const int32_t>(values.data(), values.size());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Collections

void RecordDataset(std::string_view name, Span<const int32_t> dims, Span<const float> values, CRecordingData& data) {
    RecordDatasetOf(name, dims, values, data);
}

void RecordDataset(std::string_view name, Span<const int32_t> dims, Span<const int32_t> values,
                   CRecordingData& data) {
    RecordDatasetOf(name, dims, values, data);
}

void RecordAttribute(std::string_view name, Span<const float> values, CRecordingData& data) {
    RecordAttributeOf(name, values, data);
}

void RecordAttribute(std::string_view name, Span<const int32_t> values, CRecordingData& data) {
    RecordAttributeOf(name, values, data);
}

void RecordSparseMatrix(std::string_view name, int32_t numRows, int32_t numCols, Span<const int32_t> rowOffsets,
                        Span<const int32_t> colIndices, Span<const float> nonZeroValues, CRecordingData& data) {
    const std::string base(name);
    const auto nnz = static_cast<int32_t>(nonZeroValues.size());
    // Empty datasets are rejected, so a matrix without non-zeros is stored as a single 0.0
    // placeholder. Readers tell it from a real one-entry matrix by numNonZeros being 0, and no
    // offsets or column indices follow.
    if (nnz == 0) {
        const float zero = 0.0f;
        const int32_t one = 1;
        RecordDataset(base, Span<const int32_t>(&one, 1), Span<const float>(&zero, 1), data);
    } else {
        TARVO_ASSERT_MSG(isize(nonZeroValues) > 0, "Empty dataset not allowed");
        // Compressed row layout: row r owns the values from rowOffsets[r] up to rowOffsets[r + 1],
        // hence one offset more than rows. A 3x3 diagonal matrix has offsets 0, 1, 2, 3 and three
        // column indices.
        TARVO_ASSERT_MSG(isize(rowOffsets) == (numRows + 1), "Expected offsets for each row plus one");
        TARVO_ASSERT_MSG(isize(colIndices) == isize(nonZeroValues), "Expected 1 col index per value");
        // The values are set directly: the name is the matrix's, not checked for a repeat.
        RecordingEntry& values = FindOrCreateEntry(base, data);
        values.isAttribute = false;
        values.valueType = RecordingValueType::Float;
        values.dims.assign(1, uint64_t(nnz));
        CopyValues(nonZeroValues, values.data);
    }
    // The slash ties the scalar to the dataset of the same base name: WriteRecordingEntries splits
    // "massMatrix/numRows" into dataset "massMatrix" and attribute "numRows". The value dataset
    // therefore has to exist in both branches above.
    RecordScalarAttribute(base + "/numRows", numRows, data);
    RecordScalarAttribute(base + "/numCols", numCols, data);
    RecordScalarAttribute(base + "/numNonZeros", nnz, data);
    if (nnz == 0) {
        return;
    }
    // A named variable is needed because the dims are passed as a span, which must point at
    // something that lives until the call has copied it.
    const int32_t offsetDims = numRows + 1;
    RecordDataset(base + "_rowOffsets", Span<const int32_t>(&offsetDims, 1), rowOffsets, data);
    RecordDataset(base + "_colIndices", Span<const int32_t>(&nnz, 1), colIndices, data);
}

void WriteTransformAttributes(std::string_view translationName, std::string_view rotationName,
                              const TransformRT& transform, CRecordingData& data) {
    // Adds to the collection and writes nothing to the file yet; the values go out with the
    // actor's other entries. Both names should be free of slashes unless a dataset of that prefix
    // is recorded too.
    const float translation[3] = {transform.translation[0], transform.translation[1], transform.translation[2]};
    const float rotation[4] = {transform.rotation.x, transform.rotation.y, transform.rotation.z, transform.rotation.w};
    RecordAttribute(translationName, Span<const float>(translation), data);
    RecordAttribute(rotationName, Span<const float>(rotation), data);
}

// Writes one of two selections of the entries, and callers run pass 0 and then pass 1 on the same
// group. Pass 0 takes attributes without a slash, while no dataset of this collection has been
// written that could capture them. Pass 1 takes datasets and the slash attributes that belong to
// them. Entries that fail a check are skipped and the rest still go out.
void WriteRecordingEntries(const CRecordingData& data, int pass, GroupWriter& writer, Error& error) {
    std::string prevDatasetName;
    std::string datasetName;
    std::string attributeName;
    for (const auto& [name, entry] : data.entries) {
        const size_t slash = name.find('/');
        // For example "contacts_force" is written in pass 0, while the dataset "massMatrix" and
        // its attribute "massMatrix/numRows" wait for pass 1.
        const bool selected = pass == 0 ? (entry.isAttribute && slash == std::string::npos)
                                        : (!entry.isAttribute || slash != std::string::npos);
        if (!selected) {
            continue;
        }
        const auto typeIndex = static_cast<int32_t>(entry.valueType);
        // Has to come before the kValueSizes lookup, which has three elements and would otherwise
        // be read out of range.
        if (typeIndex < 0 || typeIndex > 2) {
            TARVO_ASSERT_MSG(false, "CRecordingData entry has unknown value type");
            continue;
        }
        const size_t valueSize = kValueSizes[typeIndex];
        // Starting at 1 makes an entry without dims count as one element, the same reading
        // WriteEntryAs uses. Float data with dims {2, 3} gives 6 elements and must hold 24 bytes.
        uint64_t totalDims = 1;
        for (uint64_t extent : entry.dims) {
            totalDims *= extent;
        }
        // The conditions are kept in variables next to their asserts so that a bad entry is still
        // skipped below when an assert does not stop execution.
        const bool nameOk = !name.empty();
        TARVO_ASSERT_MSG(!name.empty(), "CRecordingData entries must have a name");
        const bool hasData = !entry.data.empty();
        TARVO_ASSERT_MSG(!entry.data.empty(), "CRecordingData entry has no data");
        const bool sizeOk = entry.data.size() == valueSize * totalDims;
        TARVO_ASSERT_MSG(entry.data.size() == valueSize * totalDims, "CRecordingData data size mismatch");
        const bool shapeOk = (entry.dims.size() <= 1) || !entry.isAttribute;
        TARVO_ASSERT_MSG((entry.dims.size() <= 1) || !entry.isAttribute,
                         "Multi-dimensional attribute data not supported. Must be a data set instead.");
        if (!nameOk || !hasData || !sizeOk || !shapeOk) {
            continue;
        }
        datasetName = entry.isAttribute ? std::string() : name;
        attributeName = entry.isAttribute ? name : std::string();
        if (slash != std::string::npos) {
            TARVO_ASSERT_MSG(entry.isAttribute, "Only attributes are allowed to contains a forward slash character");
            if (!entry.isAttribute) {
                continue;
            }
            datasetName = name.substr(0, slash);
            attributeName = name.substr(slash + 1);
            // The writer attaches an attribute to the latest dataset, so the named dataset must be
            // the one just written. This depends on the iteration order: the dataset comes first,
            // its slash attributes directly after it, and other datasets later. In byte order this
            // holds for matrices, as "massMatrix/numRows" sorts before "massMatrix_colIndices".
            TARVO_ASSERT_MSG(prevDatasetName == datasetName, "Dataset not found for attribute");
            if (prevDatasetName != datasetName) {
                continue;
            }
        }
        WriteEntry(entry, datasetName, attributeName, writer, error);
        // Set after slash attributes too, where the name stays the same, so several attributes can
        // follow one dataset. A dataset skipped by the checks does not get here, and its
        // attributes are then dropped as well instead of landing on an earlier dataset.
        prevDatasetName = datasetName;
    }
}

// ---------------------------------------------------------------------------------------------
// Query recorders

void RecordQueryContactPoints(const CQueryContactPoints& query, CRecordingData& data) {
    // Contact data is recorded on request and only from a valid query of a step that did not
    // diverge. Returning on an empty list matters because an attribute without data would fail the
    // checks in WriteRecordingEntries.
    if (!data.params.recordContactPoints || !query.isValid || query.stepDiverged || query.contacts.empty()) {
        return;
    }
    const size_t n = query.contacts.size();
    std::vector<float> parametricCoords, intWeight, pointVelocityB, pointVelocityA, force, normal, posB, posA,
        distance;
    std::vector<int32_t> elementIndex, sampleIndex, actorB, actorA;
    // The contacts are split into parallel arrays that share one order. Contact i sits at index i
    // in the single-value arrays and at 3i to 3i + 2 in these; contact 2 has its force at 6, 7 and
    // 8.
    for (std::vector<float>* triple : {&parametricCoords, &pointVelocityB, &pointVelocityA, &force, &normal, &posB,
                                       &posA}) {
        triple->reserve(3 * n);
    }
    intWeight.reserve(n);
    distance.reserve(n);
    for (std::vector<int32_t>* single : {&elementIndex, &sampleIndex, &actorB, &actorA}) {
        single->reserve(n);
    }
    const auto append = [](std::vector<float>& out, const NdArray<float, 3>& v) {
        out.insert(out.end(), {v[0], v[1], v[2]});
    };
    for (const QueryContactPoint& contact : query.contacts) {
        // The entity value alone: readers match it against the actor groups' handles.
        actorA.push_back(static_cast<int32_t>(static_cast<uint32_t>(contact.actorA.value)));
        actorB.push_back(static_cast<int32_t>(static_cast<uint32_t>(contact.actorB.value)));
        distance.push_back(contact.distance);
        append(posA, contact.posA);
        append(posB, contact.posB);
        append(normal, contact.normal);
        append(force, contact.force);
        append(pointVelocityA, contact.pointVelocityA);
        append(pointVelocityB, contact.pointVelocityB);
        sampleIndex.push_back(contact.sampleIndex);
        intWeight.push_back(contact.intWeight);
        elementIndex.push_back(contact.elementIndex);
        append(parametricCoords, contact.parametricCoords);
    }
    const auto floats = [&](const char* field, const std::vector<float>& values) {
        // The names carry no slash, so these arrays end up as attributes of the actor's own group
        // in the step event rather than of a dataset.
        RecordAttribute(std::string("contacts_") + field, Span<const float>(values.data(), values.size()), data);
    };
    const auto ints = [&](const char* field, const std::vector<int32_t>& values) {
        RecordAttribute(std::string("contacts_") + field, Span<const int32_t>(values.data(), values.size()), data);
    };
    floats("parametricCoords", parametricCoords);
    ints("elementIndex", elementIndex);
    floats("intWeight", intWeight);
    ints("sampleIndex", sampleIndex);
    floats("pointVelocityB", pointVelocityB);
    floats("pointVelocityA", pointVelocityA);
    floats("force", force);
    floats("normal", normal);
    floats("posB", posB);
    floats("posA", posA);
    floats("distance", distance);
    ints("actorB", actorB);
    ints("actorA", actorA);
}

void RecordQueryNodeContactForces(const CQueryNodeContactForces& query, CRecordingData& data) {
    // Follows the same gate as the contact points. The two arrays built below stay parallel: entry
    // i of the nodes goes with the three force values starting at 3i.
    if (!data.params.recordNodeContactForces || !query.isValid || query.stepDiverged || query.forces.empty()) {
        return;
    }
    std::vector<float> force;
    std::vector<int32_t> node;
    force.reserve(3 * query.forces.size());
    node.reserve(query.forces.size());
    for (const NodeContactForce& record : query.forces) {
        force.insert(force.end(), {record.force[0], record.force[1], record.force[2]});
        node.push_back(record.node);
    }
    RecordAttribute("contact_forces_force", Span<const float>(force.data(), force.size()), data);
    RecordAttribute("contact_forces_node", Span<const int32_t>(node.data(), node.size()), data);
}

void RecordQuerySdfDistances(const CQuerySdfDistances& query, CRecordingData& data) {
    if (!data.params.recordSdfDistances || !query.isValid || query.stepDiverged || query.distances.empty()) {
        return;
    }
    const auto floats = [](const DynamicArray<float>& values) {
        return Span<const float>(values.data(), values.size());
    };
    RecordAttribute("sdf_distances_world_positions", floats(query.worldPositions), data);
    RecordAttribute("sdf_distances_distance_grads", floats(query.distanceGrads), data);
    RecordAttribute("sdf_distances_distances", floats(query.distances), data);
    RecordAttribute("sdf_distances_sample_indices",
                    Span<const int32_t>(query.sampleIndices.data(), query.sampleIndices.size()), data);
    // A single number for the whole query, passed as a span of length one because attributes are
    // recorded as arrays.
    RecordAttribute("max_sdf_far_distance_evaluation", Span<const float>(&query.maxSdfFarDistanceEvaluation, 1),
                    data);
}

uint64_t RecordedEntityHandle(const Registry& registry, entt::entity entity) {
    const CSceneHandle* sceneHandle = registry.ctx().find<CSceneHandle>();
    const uint64_t scene = sceneHandle != nullptr ? sceneHandle->value : 0;
    // Zero stands for "no handle" and is returned when the scene has no handle of its own or the
    // entity is the null entity, whose index bits are all ones.
    if (scene == 0 || entt::to_entity(entity) == entt::entity_traits::index_mask) {
        return 0;
    }
    // The scene goes into the upper 32 bits and the full entity value, version included, into the
    // lower 32. Scene 2 with entity value 5 gives 8589934597. The registry is asked for the scene
    // alone, so the result is the same for an entity that has already been destroyed.
    return (scene << 32) | entt::to_integral(entity);
}

// ---------------------------------------------------------------------------------------------
// Recorder

SceneRecorder::SceneRecorder(std::unique_ptr<GroupWriter> writer, Registry& registry, const RecordingParams& params)
    : _registry(registry), _writer(std::move(writer)), _params(params) {
    // Entering "events" reports into the recorder's error: a recording whose events would land
    // at the root of the file is no recording, and the scene refuses it.
    _eventsGroup = _writer->EnterGroup("events", _error);
    // Construction signals reach the recorder only for actors created after it is connected, so
    // actors already in the scene are passed through the same handler by hand. Connecting after
    // this loop keeps the two routes apart.
    for (entt::entity entity : _registry.storage<CActorInfo>()) {
        OnCreateActor(_registry, entity);
    }
    RegisterPendingQueries();
    ConnectHandlers();
    _registry.ctx().emplace<TagSceneRecordingEnabled>();
    // Puts the switches into the registry context, next to the tag that marks recording as
    // enabled, where code with access to the registry can look them up.
    _registry.ctx().insert_or_assign(_params);
}

SceneRecorder::~SceneRecorder() {
    // What happened since the last step end still belongs in the file.
    if (_error.IsOK()) {
        // These run before the handlers are disconnected and the events group is closed, because
        // they still need the queues and an open group to write into.
        AddDestroyActorEvents();
        AddCreateActorEvents();
        CheckForErrors();
    }
    _registry.ctx().erase<TagSceneRecordingEnabled>();
    DisconnectHandlers();
    // Assigning an empty scope gives up the "events" group while the writer still exists; the
    // writer is moved away a few lines further down.
    _eventsGroup = GroupWriter::GroupScope();
    for (const auto& [entity, handle] : _queries) {
        // Actors destroyed meanwhile took their queries with them.
        if (_registry.valid(entity)) {
            CancelQuery(_registry, entity, handle);
        }
    }
    _registry.clear<CRecordingData>();
    // Finishing works on a copy of the error. A failure that shows up only while finishing can
    // thus be told from one already held in _error, and only the former is logged here.
    Error finishError = _error;
    FinishGroupWriter(std::move(_writer), finishError);
    if (_error.IsOK() && !finishError.IsOK()) {
        TARVO_LOG_WARNING("Recording Failed! Reason: %s", finishError.ToString().c_str());
    }
}

void SceneRecorder::ConnectHandlers() {
    // Disconnecting first means a repeated call does not leave a handler attached twice, which
    // would queue each new actor two times.
    DisconnectHandlers();
    // The signals hold a reference to this object, so the recorder must stay at its address while
    // connected and must disconnect before it goes away.
    _registry.on_construct<CActorInfo>().connect<&SceneRecorder::OnCreateActor>(*this);
    _registry.on_destroy<CActorInfo>().connect<&SceneRecorder::OnDestroyActor>(*this);
}

void SceneRecorder::DisconnectHandlers() {
    _registry.on_construct<CActorInfo>().disconnect<&SceneRecorder::OnCreateActor>(*this);
    _registry.on_destroy<CActorInfo>().disconnect<&SceneRecorder::OnDestroyActor>(*this);
}

void SceneRecorder::OnCreateActor(Registry& registry, entt::entity entity) {
    // Only queues the actor. The signal fires as CActorInfo is added, when components added after
    // it, such as meshes or the static tag, are not there yet; the event itself is written at the
    // end of the step.
    _pendingCreated.push_back(entity);
    // Gives the actor an empty collection with its own copy of the switches, which the RecordQuery
    // functions consult without needing the recorder.
    registry.emplace_or_replace<CRecordingData>(entity).params = _params;
    _pendingQueries.push_back(entity);
}

void SceneRecorder::RegisterPendingQueries() {
    const std::pair<bool, QueryType> queries[3] = {{_params.recordContactPoints, QueryType::ContactPoints},
                                                   {_params.recordNodeContactForces, QueryType::NodeContactForces},
                                                   {_params.recordSdfDistances, QueryType::SdfDistances}};
    for (entt::entity entity : _pendingQueries) {
        // Registration is put off to the next step begin so that the static tag, if there is one,
        // has been set by now. Static actors get no queries, and entities that are no longer valid
        // are passed over.
        if (!_registry.valid(entity) || _registry.all_of<TagStaticActor>(entity)) {
            continue;
        }
        for (const auto& [wanted, type] : queries) {
            if (!wanted) {
                continue;
            }
            // An actor kind without the query's inputs refuses it; the recording goes on without.
            Error ignored;
            const QueryHandle handle = RegisterQuery(_registry, entity, type, false, ignored);
            // The handle is kept together with its entity because the destructor needs both to
            // cancel the query.
            _queries.emplace_back(entity, handle);
        }
    }
    _pendingQueries.clear();
}

void SceneRecorder::OnDestroyActor(Registry&, entt::entity entity) {
    // Removing the actor from both queues is required: AddCreateActorEvents reads CActorInfo
    // without checking that the entity still has it. An actor that lived only between two step
    // ends therefore appears with a DestroyActor event alone.
    std::erase(_pendingCreated, entity);
    std::erase(_pendingQueries, entity);
    _pendingDestroyed.push_back(entity);
}

void SceneRecorder::OnStepBegin(double dt, const NdArray<float, 3>& gravity) {
    RegisterPendingQueries();
    // The total is advanced before the step runs, so a step event reports the time at the end of
    // its step. After two steps of 0.5 the second event has timeTotal 1.0.
    _timeTotal += dt;
    _timeStep = dt;
    _gravity = gravity;
}

void SceneRecorder::OnStepEnd() {
    if (_error.IsOK()) {
        // The order is part of the recording: destroyed actors first, then created ones, then the
        // step, so a new actor's CreateActor event precedes the first step group that mentions it.
        AddDestroyActorEvents();
        AddCreateActorEvents();
        AddStepEvent();
    }
    // Runs after an error as well. Otherwise the collections would keep last step's data, and
    // recording the same dataset keys again would trip the duplicate check.
    ClearCollections();
    CheckForErrors();
}

GroupWriter::GroupScope SceneRecorder::EnterNewEvent(std::string_view eventType) {
    // Once an error is set, no number is used up and the caller gets a null scope, which
    // AddStepEvent tests before writing anything more.
    if (!_error.IsOK()) {
        return GroupWriter::GroupScope();
    }
    // Events are named "0", "1", "2" and so on in the order written. The caller must keep the
    // returned scope alive for as long as it writes into the event.
    const std::string name = std::to_string(_eventCounter++);
    GroupWriter::GroupScope scope = _writer->EnterGroup(name, _error);
    _writer->WriteAttribute("eventType", eventType, _error);
    return scope;
}

void SceneRecorder::AddDestroyActorEvents() {
    for (entt::entity entity : _pendingDestroyed) {
        const GroupWriter::GroupScope event = EnterNewEvent("DestroyActor");
        // The entity has left the registry by now, which is why the event carries just the handle:
        // it is computed from the entity value and the scene, not from components.
        const uint64_t handle = RecordedEntityHandle(_registry, entity);
        _writer->WriteAttribute("handle", Span<const uint64_t>(&handle, 1), _error);
    }
    _pendingDestroyed.clear();
}

void SceneRecorder::WriteActorIdentity(entt::entity entity) {
    // Expects an entity that has CActorInfo and a freshly entered group. After a dataset, these
    // attributes would attach to that dataset instead of the group.
    const CActorInfo& info = _registry.get<CActorInfo>(entity);
    const uint64_t handle = RecordedEntityHandle(_registry, entity);
    _writer->WriteAttribute("handle", Span<const uint64_t>(&handle, 1), _error);
    _writer->WriteAttribute("type", std::string_view(ActorTypeName(info.type)), _error);
    _writer->WriteAttribute("name", info.name.empty() ? std::string_view("Unnamed") : std::string_view(info.name),
                            _error);
}

void SceneRecorder::WriteActorMeshes(entt::entity entity) {
    GroupWriter& writer = *_writer;
    // The three meshes are independent of one another, and a missing component or a null mesh
    // simply leaves out its datasets. Since datasets are written from here on, attributes meant
    // for the event itself have to be in place before this method is called.
    if (const CTetrahedralMesh* tet = _registry.try_get<CTetrahedralMesh>(entity); tet != nullptr && tet->mesh) {
        const TetrahedralMesh& mesh = *tet->mesh;
        WriteMeshCounts(writer, mesh, {"numNodes", "numEdges", "numPolys"}, _error);
        WriteIndexColumn(writer, "edgeIndices", FlatEdges(mesh.GetEdges()), _error);
        WriteIndexColumn(writer, "polyIndices", SpanOf(mesh.GetElementConnectivity()), _error);
        WritePositions(writer, "refPositions", mesh.GetCoordinates(), _error);
    }
    if (const CSurfaceMesh* surface = _registry.try_get<CSurfaceMesh>(entity); surface != nullptr && surface->mesh) {
        const TriangularMesh& mesh = *surface->mesh;
        // Written after "refPositions" the counts land on that dataset, else on the event group.
        WriteMeshCounts(writer, mesh, {"numSurfNodes", "numSurfEdges", "numSurfFaces"}, _error);
        // The engine's surface meshes carry their own nodes: surface node i follows node i.
        std::vector<int32_t> nodeIndices(static_cast<size_t>(mesh.GetNumNodes()));
        for (size_t i = 0; i < nodeIndices.size(); ++i) {
            nodeIndices[i] = static_cast<int32_t>(i);
        }
        WriteIndexColumn(writer, "surfNodeIndices", Span<const int32_t>(nodeIndices.data(), nodeIndices.size()),
                         _error);
        WriteIndexColumn(writer, "surfEdgeIndices", FlatEdges(mesh.GetEdges()), _error);
        WriteIndexColumn(writer, "surfFaceIndices", SpanOf(mesh.GetElementConnectivity()), _error);
        WritePositions(writer, "surfRefPositions", mesh.GetCoordinates(), _error);
    }
    if (const CVisualMesh* visual = _registry.try_get<CVisualMesh>(entity); visual != nullptr && visual->mesh) {
        const TriangularMesh& mesh = *visual->mesh;
        WriteIndexColumn(writer, "visualMeshIndices", SpanOf(mesh.GetElementConnectivity()), _error);
        const std::vector<NdArray<float, 3>>& positions = mesh.GetCoordinates();
        const Span<const float> flat(reinterpret_cast<const float*>(positions.data()), positions.size() * 3);
        // Visual positions are stored as one flat column, unlike the reference positions with a
        // row per node: 4 vertices give {12, 1} here and {4, 3} there.
        const uint64_t extents[2] = {flat.size(), 1};
        writer.WriteDataset("visualMeshPositions", flat, Span<const uint64_t>(extents), _error);
        // Weights and indices exist for a linear embedding alone. For another kind, or for no
        // embedding at all, the cast yields null and the visual mesh is written without skin data.
        if (const auto* linear = dynamic_cast<const LinearMeshEmbedding*>(visual->embedding.get())) {
            const std::vector<float>& weights = linear->GetWeights();
            const uint64_t weightExtents[2] = {weights.size(), 1};
            writer.WriteDataset("skinWeights", Span<const float>(weights.data(), weights.size()),
                                Span<const uint64_t>(weightExtents), _error);
            WriteIndexColumn(writer, "skinIndices", SpanOf(linear->GetIndices()), _error);
        }
    }
}

void SceneRecorder::AddCreateActorEvents() {
    for (entt::entity entity : _pendingCreated) {
        const GroupWriter::GroupScope event = EnterNewEvent("CreateActor");
        WriteActorIdentity(entity);
        const int32_t isStatic = _registry.all_of<TagStaticActor>(entity) ? 1 : 0;
        // The static flag and the transform are written before the meshes so that they become
        // attributes of the event group.
        WriteInt(*_writer, "static", isStatic, _error);
        if (const CRootTransform* root = _registry.try_get<CRootTransform>(entity)) {
            WriteTransform(*_writer, root->worldFromLocal, _error);
        }
        if (_params.recordActorMeshes) {
            WriteActorMeshes(entity);
        }
        if (_params.recordActorLocalToGlobalMap) {
            if (const CLocal2GlobalMap* map = _registry.try_get<CLocal2GlobalMap>(entity)) {
                // The scope ends with this block, so the mass matrix below goes into the event
                // group again and not into "localToGlobal".
                const GroupWriter::GroupScope group = _writer->EnterGroup("localToGlobal", _error);
                const Local2GlobalMap& l2g = map->value;
                WriteIndexColumn(*_writer, "globalIndices", l2g.GetGlobalIndices().subspan(0, size_t(l2g.GetNumIndices())), _error);
                // Writes at most one offset per element. With 10 elements and 11 offsets, the
                // first 10 are written; the minimum keeps the subspan within bounds if there are
                // fewer offsets than elements.
                WriteIndexColumn(*_writer, "elementOffsets",
                                 l2g.GetElementOffsets().subspan(
                                     0, std::min<size_t>(l2g.GetElementOffsets().size(), size_t(l2g.GetNumElements()))),
                                 _error);
            }
        }
        if (_params.recordActorMassMatrix) {
            const CMassMatrix* mass = _registry.try_get<CMassMatrix>(entity);
            const CFullSparsityPattern* pattern = _registry.try_get<CFullSparsityPattern>(entity);
            if (mass != nullptr && pattern != nullptr) {
                const OwningGraph& graph = pattern->value;
                const int32_t n = graph.NumRows();
                // A temporary collection instead of the actor's own, so the matrix belongs to the
                // creation event and does not show up again in the next step group.
                CRecordingData matrix;
                RecordSparseMatrix("massMatrix", n, n, Span<const int32_t>(graph.offsets.data(), graph.offsets.size()),
                                   Span<const int32_t>(graph.targets.data(), graph.targets.size()),
                                   Span<const float>(mass->values.data(), mass->values.size()), matrix);
                // Selects nothing for this matrix, because its scalar attributes all contain a
                // slash; the second pass writes the datasets together with those attributes.
                WriteRecordingEntries(matrix, 0, *_writer, _error);
                WriteRecordingEntries(matrix, 1, *_writer, _error);
            }
        }
    }
    _pendingCreated.clear();
}

void SceneRecorder::WriteActorStepGroup(entt::entity entity) {
    const GroupWriter::GroupScope group = _writer->EnterGroup(std::to_string(RecordedEntityHandle(_registry, entity)),
                                                              _error);
    WriteActorIdentity(entity);
    const bool isStatic = _registry.all_of<TagStaticActor>(entity);
    // The switch for static or dynamic actors governs the transform and solver data only. Identity
    // and collected entries are written either way.
    if (isStatic ? _params.recordStaticActorState : _params.recordDynamicActorState) {
        if (const CRootTransform* root = _registry.try_get<CRootTransform>(entity)) {
            WriteTransform(*_writer, root->worldFromLocal, _error);
        }
        if (const CIslandMemberInfo* member = _registry.try_get<CIslandMemberInfo>(entity)) {
            // Actors of the same island share this handle, so readers can group them by it. A null
            // island entity is stored as 0.
            const uint64_t island = RecordedEntityHandle(_registry, member->island);
            _writer->WriteAttribute("solverGroup", Span<const uint64_t>(&island, 1), _error);
        }
        if (const CDofOffset* offset = _registry.try_get<CDofOffset>(entity)) {
            WriteInt(*_writer, "solverDofOffset", offset->dofsOffset, _error);
            WriteInt(*_writer, "solverPoseOffset", offset->poseOffset, _error);
        }
    }
    if (const CRecordingData* data = _registry.try_get<CRecordingData>(entity); data != nullptr && !data->entries.empty()) {
        // The passes must stay in this order: the contact arrays and other plain attributes belong
        // to the actor group and have to be written before the first collected dataset.
        WriteRecordingEntries(*data, 0, *_writer, _error);
        WriteRecordingEntries(*data, 1, *_writer, _error);
    }
}

void SceneRecorder::AddStepEvent() {
    const GroupWriter::GroupScope event = EnterNewEvent("Step");
    if (event.IsNull()) {
        return;
    }
    _writer->WriteAttribute("timeTotal", Span<const double>(&_timeTotal, 1), _error);
    _writer->WriteAttribute("timeStep", Span<const double>(&_timeStep, 1), _error);
    _writer->WriteAttribute("gravity", Span<const float>(_gravity.data(), 3), _error);
    // Declared outside the loop so that a single "actors" group stays open for all actors, and
    // after the event scope so that it is destroyed before it. It is entered at the first actor,
    // so a scene without actors gets no such group.
    GroupWriter::GroupScope actors;
    for (entt::entity entity : _registry.storage<CActorInfo>()) {
        if (!_error.IsOK()) {
            break;
        }
        if (actors.IsNull()) {
            actors = _writer->EnterGroup("actors", _error);
        }
        WriteActorStepGroup(entity);
    }
}

void SceneRecorder::ClearCollections() {
    for (entt::entity entity : _registry.storage<CRecordingData>()) {
        // Drops the entries but keeps the component and its params, so the Record functions can go
        // on using the same collection in the next step.
        _registry.get<CRecordingData>(entity).entries.clear();
    }
}

void SceneRecorder::CheckForErrors() {
    // The flag limits the warning to one per recording. _error stays set after the first failure,
    // so without the flag the same message would be logged at the end of each later step.
    if (_error.IsOK() || _errorReported) {
        return;
    }
    _errorReported = true;
    TARVO_LOG_WARNING("Recording Failed! Reason: %s", _error.ToString().c_str());
}

namespace scene_recorder {

void InitializeOnce(Registry& registry) {
    ecs::RegisterComponent<CRecordingData>(registry);
    ecs::RegisterComponent<RecordingParams>(registry);
}

} // namespace scene_recorder
} // namespace tarvo
