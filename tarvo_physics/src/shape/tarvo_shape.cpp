/*
 * Implements the collision shapes: analytic primitives, tetrahedral and triangular meshes with a
 * lazily built distance grid, polylines, warp flows and articulated bodies. Shapes answer the same
 * queries, a bounding volume and an export to ModelData, and these report failure through the
 * Error argument while returning an empty value. The mesh shapes share one grid, guarded by a
 * mutex and counted on a semaphore, which RequestGridSdf starts and WaitForGridSdf collects. The
 * articulated constructor validates its parameters, chains the link transforms from parent to
 * child and publishes its tables only when no check failed. Polylines without given frame axes get
 * theirs from GenerateDiscreteBishopFrame.
 */
#include "shape/tarvo_shape.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/geometry/geometry_utils.h"
#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "shape/tarvo_shape_views.h"
#include "ecs/tarvo_ecs_registry.h"

namespace tarvo {

namespace {

// Copies element by element with an explicit cast, so source and target element types may differ.
// S needs only size() and iteration, and an empty source gives an empty array.
template <typename T, typename S> DynamicArray<T> CopyToArray(const S& source) {
    DynamicArray<T> out;
    out.Reserve(source.size());
    for (const auto& value : source) {
        out.push_back(static_cast<T>(value));
    }
    return out;
}

// The empty sphere that failing operations return.
AnyShape EmptyBoundingVolume() {
    // Alternative 0 of AnyShape is the sphere, here value-initialized. Alternatives are picked by
    // index in this file, so reordering the variant would change what these helpers return.
    return AnyShape{std::in_place_index<0>};
}

// Turns an axis-aligned box into the oriented alternative by setting only centre and half extents;
// the rotation keeps its default. On one axis, min -1 and max 3 give centre 1 and half extent 2.
AnyShape BoxAroundAabb(const Aabb& box) {
    Obb obb;
    // The fourth lane is 1 for the translation, a point, and 0 for the half extents, which are
    // lengths.
    obb.transform.translation = {(box.min[0] + box.max[0]) / 2.0f, (box.min[1] + box.max[1]) / 2.0f,
                                 (box.min[2] + box.max[2]) / 2.0f, 1.0f};
    obb.halfExtents = {(box.max[0] - box.min[0]) / 2.0f, (box.max[1] - box.min[1]) / 2.0f,
                       (box.max[2] - box.min[2]) / 2.0f, 0.0f};
    return AnyShape{std::in_place_index<2>, obb};
}

// What the two mesh shapes export alike: skinning, visual mesh, blending, constrained nodes.
void ExportAttachments(const MeshShapeAttachments& attachments, ModelData& out) {
    // The skinning is stored inside out.mesh, so the caller must have filled out.mesh before
    // calling this.
    if (attachments.skinning) {
        out.mesh->skinning = *attachments.skinning;
    }
    if (attachments.visualMesh) {
        MeshDataView visual = ViewOfMesh(*attachments.visualMesh);
        // The visual mesh takes its skinning from the separate embedding, not from the mesh
        // itself, so the view is completed before MakeMeshData turns it into the exported data.
        visual.skinning = ViewOfEmbedding(attachments.visualEmbedding);
        out.visualMesh = MakeMeshData(visual);
    }
    if (attachments.blending) {
        const BlendingDataMap& blending = *attachments.blending;
        // The source names, index lists and weight lists are parallel: position i in each of the
        // three describes the same source shape.
        TARVO_ASSERT(blending.sourceShapes.size() == blending.perSourceShapeIndices.size());
        TARVO_ASSERT(blending.sourceShapes.size() == blending.perSourceShapeWeights.size());
        DynamicArray<BlendingData> list;
        list.Reserve(blending.sourceShapes.size());
        for (size_t i = 0; i < blending.sourceShapes.size(); ++i) {
            BlendingData& entry = list.emplace_back();
            entry.sourceShape = blending.sourceShapes[i];
            entry.indices = CopyToArray<int32_t>(blending.perSourceShapeIndices[i]);
            entry.weights = CopyToArray<float>(blending.perSourceShapeWeights[i]);
        }
        out.blending = std::move(list);
    }
    if (attachments.constrainedNodes) {
        out.constrainedNodes = *attachments.constrainedNodes;
    }
}

// A null grid, meaning none was computed or its computation failed, leaves out.sdf unset and is
// not an error.
void ExportGrid(const std::shared_ptr<const GridSdf>& grid, ModelData& out) {
    if (grid) {
        GridSdfData data;
        grid->GetGridSdfData(data);
        out.sdf = std::move(data);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Blending

std::shared_ptr<const BlendingDataMap> BlendingDataMap::Create(DynamicArray<BlendingData>&& blending) {
    auto map = std::make_shared<BlendingDataMap>();
    for (BlendingData& element : blending) {
        // If two elements name the same source shape, operator[] finds the same entry and the
        // later element replaces the indices and weights of the earlier one.
        Entry& entry = map->entries[element.sourceShape];
        entry.indices = std::move(element.indices);
        entry.weights = std::move(element.weights);
    }
    // The lists are built in a second pass because they point into the arrays held by entries,
    // which the first pass may still replace. The entries must therefore not be modified after
    // this.
    map->sourceShapes.reserve(map->entries.size());
    map->perSourceShapeIndices.reserve(map->entries.size());
    map->perSourceShapeWeights.reserve(map->entries.size());
    // One walk over entries fills the three lists, which keeps them parallel. Their order is the
    // iteration order of entries, not necessarily that of the input.
    for (const auto& [name, entry] : map->entries) {
        map->sourceShapes.push_back(name);
        map->perSourceShapeIndices.emplace_back(entry.indices.data(), entry.indices.size());
        map->perSourceShapeWeights.emplace_back(entry.weights.data(), entry.weights.size());
    }
    return map;
}

// ---------------------------------------------------------------------------------------------
// Shape

Shape::~Shape() = default;

// Returns a copy made under the lock, since a reference could be read while SetSource on another
// thread replaces the string.
std::string Shape::GetSource() const {
    std::lock_guard<std::mutex> lock(_sourceMutex);
    return _source;
}

// Const although it writes: the source is a label used in diagnostics, and shapes are handled
// through pointers to const.
void Shape::SetSource(std::string source) const {
    std::lock_guard<std::mutex> lock(_sourceMutex);
    _source = std::move(source);
}

// Returns whether the shape carries a source name, not whether a warning was printed: a repeated
// source still gives true. A false result means nothing was logged, which leaves the reporting to
// the caller.
bool ReportOpenColliderSource(const Shape& shape, const std::string& actorName, const char* consequence) {
    const std::string source = shape.GetSource();
    if (source.empty()) {
        return false;
    }
    // The set is shared by the whole process and keyed by source, so several shapes made from one
    // mesh produce a single warning, naming the first actor that got here.
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        // The lock covers only the lookup and insertion; insert reports in one step whether the
        // name is new, so two threads cannot both log it. The logging itself runs after the lock
        // is released.
        std::lock_guard<std::mutex> lock(mutex);
        if (!reported.insert(source).second) {
            return true;
        }
    }
    TARVO_LOG_WARNING("The collider mesh '%s' is not topologically closed (not a closed surface); actor '%s' is the "
                      "first built on it.\n  %s Close the mesh's surface (a remeshing does), or give the actor "
                      "another collider.",
                      source.c_str(), actorName.c_str(), consequence);
    return true;
}

// Default for shapes that have no volume to offer. Callers must handle the empty optional, which
// differs from a volume of zero.
std::optional<float> Shape::GetVolume() const {
    return std::nullopt;
}

std::optional<NdArray<float, 3>> Shape::GetCenterOfMass() const {
    return std::nullopt;
}

// The getter returns a reference, so the null default has to be a static object that outlives the
// call. The two getters below follow the same pattern.
const std::shared_ptr<const TriangularMesh>& Shape::GetSurfaceMesh() const {
    static const std::shared_ptr<const TriangularMesh> s_none;
    return s_none;
}

const std::shared_ptr<const SkinningData>& Shape::GetMeshSkinning() const {
    static const std::shared_ptr<const SkinningData> s_none;
    return s_none;
}

const std::shared_ptr<const BlendingDataMap>& Shape::GetMeshBlending() const {
    static const std::shared_ptr<const BlendingDataMap> s_none;
    return s_none;
}

// ---------------------------------------------------------------------------------------------
// Implicit shapes

AnyShape ImplicitRigidShape::GetBoundingVolume(Error&) const {
    // A primitive is its own exact bound, a plane included, so the stored variant is returned as
    // it is and the error is left untouched.
    return _shape;
}

std::optional<float> ImplicitRigidShape::GetVolume() const {
    struct Visitor {
        // The constant is 4/3 pi, so radius 2 gives about 33.51.
        float operator()(const Sphere& s) const { return 4.1887903f * s.radius * s.radius * s.radius; }
        float operator()(const Aabb& b) const {
            return (b.max[0] - b.min[0]) * (b.max[1] - b.min[1]) * (b.max[2] - b.min[2]);
        }
        float operator()(const Obb& b) const {
            // Half extents are doubled to full edge lengths first: halves of 1, 2 and 3 give 2 * 4
            // * 6 = 48.
            return (2.0f * b.halfExtents[0]) * (2.0f * b.halfExtents[1]) * (2.0f * b.halfExtents[2]);
        }
        // A plane is unbounded, so callers that derive a mass from density and volume must expect
        // infinity here.
        float operator()(const Plane&) const { return std::numeric_limits<float>::infinity(); }
    };
    return std::visit(Visitor{}, _shape);
}

std::optional<NdArray<float, 3>> ImplicitRigidShape::GetCenterOfMass() const {
    struct Visitor {
        NdArray<float, 3> operator()(const Sphere& s) const { return s.center; }
        NdArray<float, 3> operator()(const Aabb& b) const {
            return {(b.min[0] + b.max[0]) / 2.0f, (b.min[1] + b.max[1]) / 2.0f, (b.min[2] + b.max[2]) / 2.0f};
        }
        NdArray<float, 3> operator()(const Obb& b) const {
            return {b.transform.translation[0], b.transform.translation[1], b.transform.translation[2]};
        }
        // An unbounded plane has no centroid, so a finite point along its normal is returned
        // instead: normal (0, 1, 0) with distance 2 gives (0, 2, 0).
        NdArray<float, 3> operator()(const Plane& p) const {
            return {p.normal[0] * p.distance, p.normal[1] * p.distance, p.normal[2] * p.distance};
        }
    };
    return std::visit(Visitor{}, _shape);
}

// Fills exactly one of sphere, box or plane. Both box alternatives end up as a Box with a
// quaternion, so the axis-aligned or oriented distinction is not kept in the export.
ModelData ImplicitRigidShape::GetModelData(Error& error) const {
    ModelData out;
    if (!error.IsOK()) {
        return out;
    }
    struct Visitor {
        ModelData& out;
        void operator()(const Sphere& s) const { out.sphere = s; }
        void operator()(const Aabb& b) const {
            Box box;
            box.center = {(b.min[0] + b.max[0]) / 2.0f, (b.min[1] + b.max[1]) / 2.0f, (b.min[2] + b.max[2]) / 2.0f};
            box.halfExtents = {(b.max[0] - b.min[0]) / 2.0f, (b.max[1] - b.min[1]) / 2.0f,
                               (b.max[2] - b.min[2]) / 2.0f};
            box.rotation = Quaternion::Identity();
            out.box = box;
        }
        void operator()(const Obb& b) const {
            NdArray<float, 3, 3> rotation;
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    rotation(i, j) = b.transform.rotation[i][j];
                }
            }
            // The matrix becomes a quaternion by way of axis and angle: the vector part is the
            // unit axis times sin(angle / 2) and w is cos(angle / 2). A quarter turn about z gives
            // z = w = 0.7071 and x = y = 0.
            const AxisAngle axisAngle = RotationMatrixToAxisAngle(rotation, 0.001f);
            const NdArray<float, 3>& axis = axisAngle.axis;
            // The added term is the smallest normal float. It does not change an ordinary length,
            // but keeps the divisions below finite for a zero axis; with angle 0 the result is
            // then the identity (0, 0, 0, 1).
            const float m = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]) + 1.1754944e-38f;
            const double s = std::sin(static_cast<double>(axisAngle.angle) / 2.0);
            const double c = std::cos(static_cast<double>(axisAngle.angle) / 2.0);
            Box box;
            box.center = {b.transform.translation[0], b.transform.translation[1], b.transform.translation[2]};
            box.halfExtents = {b.halfExtents[0], b.halfExtents[1], b.halfExtents[2]};
            box.rotation = {static_cast<float>(static_cast<double>(axis[0] / m) * s),
                            static_cast<float>(static_cast<double>(axis[1] / m) * s),
                            static_cast<float>(static_cast<double>(axis[2] / m) * s), static_cast<float>(c)};
            out.box = box;
        }
        void operator()(const Plane& p) const { out.plane = p; }
    };
    std::visit(Visitor{out}, _shape);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Grid-SDF shapes

GridSdfShape::GridSdfShape(std::shared_ptr<const GridSdf> gridSdf, MeshShapeAttachments attachments)
    : _attachments(std::move(attachments)), _gridSdf(std::move(gridSdf)) {}

GridSdfShape::~GridSdfShape() {
    // A queued computation still runs (here or on a worker) to count itself done, but skips the
    // grid; one already running is waited for.
    _isBeingDestroyed.store(true);
    // The flag must be set before this wait, or a queued task would compute a whole grid that
    // nobody can use. The wait has to finish before the members go away, because the task uses the
    // mutex and the grid pointer.
    _semaphore.Wait();
}

std::shared_ptr<const GridSdf> GridSdfShape::GetGridSdf() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _gridSdf;
}

// Blocks until a running computation has finished. The result may still be null, either because no
// grid was requested or because its creation failed.
std::shared_ptr<const GridSdf> GridSdfShape::WaitForGridSdf() const {
    // The wait happens without holding the mutex, since ComputeGridSdf needs it to store the
    // result; waiting under the lock would deadlock.
    const TaskSemaphore semaphore = _semaphore;
    semaphore.Wait();
    return GetGridSdf();
}

// Does not wait for a worker: returns the grid if there is one, otherwise null with pending set to
// true. The params count only for the call that starts a computation; they are ignored while one
// runs or once a grid exists. After a failed computation the next request tries again.
std::shared_ptr<const GridSdf> GridSdfShape::RequestGridSdf(const GridSdfParams& params, bool* pending) const {
    *pending = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_gridSdf) {
            return _gridSdf;
        }
        *pending = true;
        // A computation is already under way, so this caller just learns that the grid is pending.
        if (!_semaphore.IsDone()) {
            return nullptr;
        }
        // Counting up under the same lock as the two tests above makes the start exclusive: a
        // second caller either sees the grid or sees the semaphore busy. From here on, exactly one
        // Done(1) must follow.
        _semaphore.Add(1);
    }
    // Fetched now and captured by the task, which thereby keeps the mesh alive. The task must not
    // call this virtual getter itself, because the derived part of the shape is already destroyed
    // when the base destructor waits.
    const std::shared_ptr<const TriangularMesh> surfaceMesh = GetSurfaceMesh();
    TARVO_ASSERT_MSG(surfaceMesh != nullptr, "Every derived shape class should have one");
    // The destructor waits for the semaphore, so the plain pointer stays valid until Done.
    std::function<void()> task = [this, surfaceMesh, params, semaphore = _semaphore] {
        if (!_isBeingDestroyed.load()) {
            ComputeGridSdf(surfaceMesh, params);
        }
        // Must be the last step, and runs on the failure and skip paths too. Once the count drops,
        // the destructor may finish and free the shape, so Done goes through the task's own copy
        // of the semaphore and nothing touches the shape afterwards.
        semaphore.Done(1);
    };
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    if (scheduler != nullptr && scheduler->GetNumOtherThreads() > 0) {
        // Counted on the semaphore, so a thread that waits for the grid before a worker has
        // started the task runs it itself instead of blocking.
        scheduler->AddTaskCountedOn(_semaphore, std::move(task), scheduler->GetNumThreads() == 0);
    } else {
        // Without another thread to take it, the task runs here. The mutex has been released by
        // now, as ComputeGridSdf locks it again. The call still returns null with pending true,
        // and the next request gets the grid.
        task();
    }
    return nullptr;
}

void GridSdfShape::ComputeGridSdf(const std::shared_ptr<const TriangularMesh>& surface,
                                  const GridSdfParams& params) const {
    Error error;
    // The expensive construction runs without the lock, so GetGridSdf and RequestGridSdf stay
    // responsive meanwhile; only the pointer assignment is locked.
    auto grid = std::make_shared<const GridSdf>(surface, params, error);
    if (!error.IsOK()) {
        TARVO_LOG_ERROR("Failed to create GridSdf: %s", error.ToString().c_str());
        // The error is only logged, as the requester has long returned. The grid pointer stays
        // null, which is how WaitForGridSdf shows the failure.
        return;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _gridSdf = std::move(grid);
}

TetrahedralMeshShape::TetrahedralMeshShape(std::shared_ptr<const TetrahedralMesh> mesh,
                                           MeshShapeAttachments attachments, std::shared_ptr<const GridSdf> gridSdf,
                                           ExperimentalModelData experimental,
                                           std::shared_ptr<const PerElementSoftMaterialData> material)
    : GridSdfShape(std::move(gridSdf), std::move(attachments)), _mesh(std::move(mesh)),
      _experimental(std::move(experimental)), _material(std::move(material)) {
    TARVO_ASSERT(_mesh != nullptr);
    // The boundary mesh is kept in a member so that the grid computation and other users of the
    // surface share one object.
    _surfaceMesh = _mesh->GetBoundaryMesh();
}

TetrahedralMeshShape::~TetrahedralMeshShape() = default;

AnyShape TetrahedralMeshShape::GetBoundingVolume(Error& error) const {
    if (!error.IsOK()) {
        return EmptyBoundingVolume();
    }
    return BoxAroundAabb(_mesh->GetAabb());
}

std::optional<float> TetrahedralMeshShape::GetVolume() const {
    return _mesh->GetTotalVolume();
}

std::optional<NdArray<float, 3>> TetrahedralMeshShape::GetCenterOfMass() const {
    return _mesh->GetCentroid();
}

ModelData TetrahedralMeshShape::GetModelData(Error& error) const {
    ModelData out;
    if (!error.IsOK()) {
        return out;
    }
    // The mesh comes first because ExportAttachments writes the skinning into it.
    out.mesh = MakeMeshData(ViewOfMesh(*_mesh));
    ExportAttachments(GetAttachments(), out);
    if (_material) {
        out.material = *_material;
    }
    // Exporting can block here until a grid computation in flight is done, so that the exported
    // data includes its result.
    ExportGrid(WaitForGridSdf(), out);
    return out;
}

TriangularMeshShape::TriangularMeshShape(std::shared_ptr<const TriangularMesh> mesh, MeshShapeAttachments attachments,
                                         std::shared_ptr<const GridSdf> gridSdf)
    : GridSdfShape(std::move(gridSdf), std::move(attachments)), _mesh(std::move(mesh)) {
    TARVO_ASSERT(_mesh != nullptr);
}

TriangularMeshShape::~TriangularMeshShape() = default;

AnyShape TriangularMeshShape::GetBoundingVolume(Error& error) const {
    if (!error.IsOK()) {
        return EmptyBoundingVolume();
    }
    return BoxAroundAabb(_mesh->GetAabb());
}

ModelData TriangularMeshShape::GetModelData(Error& error) const {
    ModelData out;
    if (!error.IsOK()) {
        return out;
    }
    // Same order as in the tetrahedral export: the mesh must exist before the attachments are
    // added, and the grid is waited for last.
    out.mesh = MakeMeshData(ViewOfMesh(*_mesh));
    ExportAttachments(GetAttachments(), out);
    ExportGrid(WaitForGridSdf(), out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Polyline

DynamicArray<int> GeneratePolylineConnectivity(int numNodes, bool isClosedLoop) {
    // Returns node index pairs, two per element, laid out flat. If execution continues past a
    // failed assertion with fewer than two nodes, the result is empty.
    TARVO_ASSERT_MSG(numNodes >= 2, "Polyline must have at least 2 nodes");
    TARVO_ASSERT_MSG(!isClosedLoop || numNodes >= 3, "Closed-loop polyline must have at least 3 nodes");
    DynamicArray<int> connectivity;
    if (numNodes < 2) {
        return connectivity;
    }
    const int numElements = static_cast<int>(model::NumPolylineElements(numNodes, isClosedLoop));
    connectivity.Reserve(2 * static_cast<size_t>(numElements));
    for (int i = 0; i < numElements; ++i) {
        connectivity.push_back(i);
        // The modulo wraps only for the closing element of a loop: 4 nodes with 4 elements give 0
        // 1, 1 2, 2 3, 3 0, while 3 elements stop at 2 3.
        connectivity.push_back((i + 1) % numNodes);
    }
    return connectivity;
}

// Delegates with neither visual mesh nor embedding, which meets the rule that both are given or
// both are null.
PolylineShape::PolylineShape(DynamicArray<NdArray<float, 3>> nodes, DynamicArray<NdArray<float, 3>> frameAxes,
                             bool isClosedLoop)
    : PolylineShape(std::move(nodes), std::move(frameAxes), nullptr, nullptr, isClosedLoop) {}

// Invalid input does not come back as an Error from this constructor: the local errors end in
// AssertIsOK. Callers with unchecked data should therefore validate it beforehand.
PolylineShape::PolylineShape(DynamicArray<NdArray<float, 3>> nodes, DynamicArray<NdArray<float, 3>> frameAxes,
                             std::shared_ptr<const TriangularMesh> visualMesh,
                             std::shared_ptr<const RodVisualMeshEmbeddingData> rodVisualEmbedding, bool isClosedLoop)
    : _nodes(std::move(nodes)), _frameAxes(std::move(frameAxes)), _isClosedLoop(isClosedLoop) {
    _connectivity = GeneratePolylineConnectivity(static_cast<int>(_nodes.size()), _isClosedLoop);
    _visualMesh = std::move(visualMesh);
    _rodVisualEmbedding = std::move(rodVisualEmbedding);
    TARVO_ASSERT_MSG(static_cast<bool>(_visualMesh) == static_cast<bool>(_rodVisualEmbedding),
                     "Visual mesh and rod visual embedding must be both provided or both null.");
    {
        Error error;
        model::ValidatePolylineGeometry(_nodes, _isClosedLoop, error);
        Error::AssertIsOK(error);
    }
    // Frame generation divides by element lengths, so it comes after the geometry check. Axes
    // supplied by the caller are checked against the nodes and kept as given.
    if (_frameAxes.empty()) {
        if (_nodes.size() >= 2) {
            const std::vector<NdArray<float, 3>> axes = GenerateDiscreteBishopFrame(_nodes, _isClosedLoop);
            _frameAxes = CopyToArray<NdArray<float, 3>>(axes);
        }
    } else {
        Error error;
        model::ValidatePolylineElementFrameAxes(_frameAxes, _nodes, _isClosedLoop, error);
        Error::AssertIsOK(error);
    }
}

AnyShape PolylineShape::GetBoundingVolume(Error& error) const {
    if (!error.IsOK()) {
        return EmptyBoundingVolume();
    }
    return BoxAroundAabb(CalcAabb(_nodes));
}

ModelData PolylineShape::GetModelData(Error& error) const {
    ModelData out;
    if (!error.IsOK()) {
        return out;
    }
    MeshData mesh;
    mesh.nodesPerElement = 2;
    // Nodes are flattened to x, y, z triples, so n nodes give 3n floats, which the index pairs of
    // the connectivity refer to by node.
    mesh.coordinates = CopyToArray<float>(FlatCoordinates(_nodes));
    mesh.connectivity = _connectivity;
    out.mesh = std::move(mesh);
    if (!_frameAxes.empty()) {
        out.elementFrameAxes = CopyToArray<float>(FlatCoordinates(_frameAxes));
    }
    if (_visualMesh) {
        out.visualMesh = MakeMeshData(ViewOfMesh(*_visualMesh));
        SkinningData skinning;
        // The rod embedding is exported as the visual mesh's skinning. Dereferencing it relies on
        // the constructor's rule that a visual mesh comes with an embedding.
        skinning.weightsPerNode = _rodVisualEmbedding->weightsPerNode;
        skinning.indices = _rodVisualEmbedding->indices;
        skinning.weights = _rodVisualEmbedding->weights;
        out.visualMesh->skinning = std::move(skinning);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Warp flow

AnyShape WarpFlowShape::GetBoundingVolume(Error& error) const {
    // The request itself is the error here, so the caller must check it before using the empty
    // sphere returned below.
    TARVO_SET_ERROR(error, "Bounding volume is not available for a warp flow shape.");
    return EmptyBoundingVolume();
}

ModelData WarpFlowShape::GetModelData(Error& error) const {
    TARVO_SET_ERROR(error, "Model data export not support for Warp Flow shapes.");
    return {};
}

// ---------------------------------------------------------------------------------------------
// Articulated body

namespace {

bool IsFinite(const NdArray<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

bool IsFinite(const TransformRT& t) {
    return std::isfinite(t.rotation.x) && std::isfinite(t.rotation.y) && std::isfinite(t.rotation.z) &&
           std::isfinite(t.rotation.w) && IsFinite(t.translation);
}

// Joins name and number with an underscore: "arm" and 2 give "arm_2".
DynamicString WithSuffix(const DynamicString& name, int k) {
    DynamicString out = name;
    out += "_";
    out += std::to_string(k).c_str();
    return out;
}

} // namespace

// Makes names distinct by numbering repeats, and names unnamed entries after the prefix. An empty
// list gives prefix_0 to prefix_(size - 1); otherwise the list must have exactly size entries. For
// example "a", "a", "a" becomes "a_0", "a_1", "a_2", and with prefix "joint" the list "", "hip",
// "" becomes "joint_0", "hip", "joint_1".
std::vector<DynamicString> ArticulatedBodyShape::MakeUniqueNames(std::vector<DynamicString> names, size_t size,
                                                                 const char* prefix) {
    if (names.empty()) {
        for (size_t i = 0; i < size; ++i) {
            names.push_back(WithSuffix(DynamicString(prefix), static_cast<int>(i)));
        }
        return names;
    }
    TARVO_ASSERT_MSG(names.size() == size, "Wrong size");
    for (DynamicString& name : names) {
        if (name.empty()) {
            name = prefix;
        }
    }
    // Maps a taken name to the index that took it. The old name stays in the map after its holder
    // is renamed, so a third occurrence is still recognized as a repeat.
    std::unordered_map<std::string, size_t> used;
    std::unordered_map<std::string, int> counter;
    const auto key = [](const DynamicString& s) { return std::string(s.data(), s.size()); };
    const auto isUsed = [&](const DynamicString& s) { return used.count(key(s)) != 0; };
    for (size_t i = 0; i < names.size(); ++i) {
        const DynamicString name = names[i];
        const auto holder = used.find(key(name));
        if (holder == used.end()) {
            used[key(name)] = i;
            counter[key(name)] = 1;
            continue;
        }
        // The index is copied out now because the insertions into used further down may rehash the
        // map and invalidate the iterator.
        const size_t w = holder->second;
        // A name can be taken without a counter when it was generated as a replacement: in "a",
        // "a", "a_0" the first entry becomes "a_0", so the third starts at 0 and becomes "a_0_0".
        int& count = counter[key(name)]; // a name first met here starts at 0
        // A count of 1 means the first holder still has the bare name, so it is renamed as well.
        // In "a", "a_0", "a" the suffix 0 is taken, so the first entry becomes "a_1" and the last
        // "a_2".
        if (count == 1) {
            DynamicString renamed = WithSuffix(name, 0);
            while (isUsed(renamed)) {
                renamed = WithSuffix(name, count);
                ++count;
            }
            names[w] = renamed;
            used[key(renamed)] = w;
        }
        DynamicString candidate = WithSuffix(name, count);
        while (isUsed(candidate)) {
            ++count;
            candidate = WithSuffix(name, count);
        }
        names[i] = candidate;
        used[key(candidate)] = i;
        ++count;
    }
    return names;
}

// Everything is gathered in a local table set that is moved into the member at the very end, so a
// failed construction leaves the member tables as they were initialized.
ArticulatedBodyShape::ArticulatedBodyShape(const ArticulatedActorParams& params, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const int numLinks = static_cast<int>(params.links.size());
    const int numCycle = static_cast<int>(params.cycles.size());
    if (numLinks == 0) {
        TARVO_SET_ERROR(error, "Articulated shape requires at least one link");
    }
    if (static_cast<int>(params.joints.size()) != numLinks) {
        TARVO_SET_ERROR(error, "Expected an equal number of joints and links.");
    }
    // Stop here on a size mismatch, because the loop below indexes links and joints with the same
    // i.
    if (!error.IsOK()) {
        return;
    }
    const int numJoints = numLinks + numCycle;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    Tables t;
    std::vector<DynamicString> jointNames;
    jointNames.reserve(numJoints);
    // Joint i attaches link i to its parent, so tree joints take indices 0 to numLinks - 1 and the
    // cycle joints follow. The per-joint tables depend on this order.
    for (int i = 0; i < numLinks; ++i) {
        const ArticulatedJointParams& joint = params.joints[i];
        t.jointTypes.push_back(joint.type);
        t.jointAxes.push_back(joint.axis);
        t.jointFromChildLinkTransforms.push_back(params.links[i].parentJointFromLink);
        t.parentLinkFromJointTransforms.push_back(joint.parentLinkFromJoint);
        // A missing limit becomes an infinite one, so the limit tables have an entry for each
        // joint and need no separate presence flag.
        t.jointMinLimits.push_back(joint.minLimit.value_or(NdArray<float, 3>{-kInf, -kInf, -kInf}));
        t.jointMaxLimits.push_back(joint.maxLimit.value_or(NdArray<float, 3>{kInf, kInf, kInf}));
        jointNames.emplace_back(joint.name.data(), joint.name.size());
    }
    for (const ArticulatedCycleJointParams& cycle : params.cycles) {
        t.jointTypes.push_back(ArticulatedJointType::Cycle);
        // The pair is child first, then parent.
        t.cycleJointLinks.emplace_back(cycle.childLink, cycle.parentLink);
        // A cycle joint has no axis, limits or parent-side transform of its own. Neutral values
        // keep its row aligned in the tables, and the empty name is filled in later by
        // MakeUniqueNames.
        t.jointAxes.push_back({0.0f, 0.0f, 0.0f});
        t.jointFromChildLinkTransforms.push_back(cycle.jointFromChildLink);
        t.parentLinkFromJointTransforms.push_back(TransformRT{});
        t.jointMinLimits.push_back({-kInf, -kInf, -kInf});
        t.jointMaxLimits.push_back({kInf, kInf, kInf});
        jointNames.emplace_back();
    }

    for (int i = 0; i < numLinks; ++i) {
        const int parent = params.links[i].parentLink;
        if (t.jointTypes[i] == ArticulatedJointType::Cycle) {
            TARVO_SET_ERROR(error, "Wrong joint type");
        }
        // A parent of -1 marks a root, and several links may be roots. Otherwise the parent must
        // have a smaller index than its child, which also rules out loops and lets one forward
        // pass compute the link transforms.
        if (parent < -1) {
            TARVO_SET_ERROR(error, "Unsupported parent index");
        }
        if (parent >= i) {
            TARVO_SET_ERROR(error, "Parent must come before child");
        }
    }
    for (const ArticulatedCycleJointParams& cycle : params.cycles) {
        if (cycle.childLink < 0 || cycle.childLink >= numLinks) {
            TARVO_SET_ERROR(error, "Wrong child index");
        }
        if (cycle.parentLink < 0 || cycle.parentLink >= numLinks) {
            TARVO_SET_ERROR(error, "Wrong parent index");
        }
        if (cycle.childLink == cycle.parentLink) {
            TARVO_SET_ERROR(error, "Child and parent cannot be the same");
        }
    }
    for (const NdArray<float, 3>& axis : t.jointAxes) {
        if (!IsFinite(axis)) {
            TARVO_SET_ERROR(error, "Joint axes must be finite.");
        }
    }
    for (const TransformRT& transform : t.jointFromChildLinkTransforms) {
        if (!IsFinite(transform)) {
            TARVO_SET_ERROR(error, "Joint transforms must be finite.");
        }
    }
    for (const TransformRT& transform : t.parentLinkFromJointTransforms) {
        if (!IsFinite(transform)) {
            TARVO_SET_ERROR(error, "Joint transforms must be finite.");
        }
    }
    // The checks above record errors without leaving the loops. Returning here matters because the
    // next loop uses the parent indices to read earlier transforms.
    if (!error.IsOK()) {
        return;
    }

    std::vector<DynamicString> linkNames;
    for (int i = 0; i < numLinks; ++i) {
        const ArticulatedLinkParams& link = params.links[i];
        // The parent's transform is already in the table because parents come before children. A
        // root starts from the default transform.
        const TransformRT parent = link.parentLink >= 0 ? t.linkTransforms[link.parentLink] : TransformRT{};
        const TransformRT& a = params.joints[i].parentLinkFromJoint;
        const TransformRT& b = link.parentJointFromLink;
        // Chains parent, joint and link: the rotation is parent * a * b, a's offset is turned by
        // the parent, and b's offset by parent * a. With an identity parent, a at (2, 0, 0) with a
        // quarter turn about z, and b offset by (1, 0, 0), the link lands at (2, 1, 0).
        const Quaternion qPA = parent.rotation * a.rotation;
        Quaternion q = qPA * b.rotation;
        // Normalizing at each link stops rounding drift from building up along a long chain, since
        // children start from this stored rotation. The tiny term guards the division against a
        // zero norm.
        const float norm = q.Norm() + 1.1754944e-38f;
        q = {q.x / norm, q.y / norm, q.z / norm, q.w / norm};
        const NdArray<float, 3> ta = parent.rotation.Rotate(a.translation);
        const NdArray<float, 3> tb = qPA.Rotate(b.translation);
        TransformRT result;
        result.rotation = q;
        result.translation = {parent.translation[0] + ta[0] + tb[0], parent.translation[1] + ta[1] + tb[1],
                              parent.translation[2] + ta[2] + tb[2]};
        t.linkTransforms.push_back(result);
        t.linkParents.push_back(link.parentLink);
        linkNames.emplace_back(link.name.data(), link.name.size());
    }
    // Checked again after chaining, because finite inputs can still overflow when multiplied and
    // added.
    for (const TransformRT& transform : t.linkTransforms) {
        if (!IsFinite(transform)) {
            TARVO_SET_ERROR(error, "Link transforms must be finite.");
        }
    }
    if (!error.IsOK()) {
        return;
    }

    // Names of tree and cycle joints are made unique together, so the two kinds cannot clash; link
    // names form a separate set.
    t.jointNames = MakeUniqueNames(std::move(jointNames), numJoints, "joint");
    t.linkNames = MakeUniqueNames(std::move(linkNames), numLinks, "link");

    // Sized first, as ComputeDofInfos writes its results into the array it is handed, one entry
    // per joint.
    t.jointDofInfos.resize(t.jointTypes.size());
    articulated::ComputeDofInfos(t.jointTypes, t.jointDofInfos);

    // For tree joints the child link has the joint's own index and a root's parent stays -1. Cycle
    // joints are appended afterwards to match the order of the other joint tables.
    for (int i = 0; i < numLinks; ++i) {
        t.jointParentLinks.push_back(params.links[i].parentLink);
        t.jointChildLinks.push_back(i);
    }
    for (const ArticulatedCycleJointParams& cycle : params.cycles) {
        t.jointParentLinks.push_back(cycle.parentLink);
        t.jointChildLinks.push_back(cycle.childLink);
    }
    _tables = std::move(t);
}

AnyShape ArticulatedBodyShape::GetBoundingVolume(Error& error) const {
    TARVO_SET_ERROR(error,
                    "Bounding volume is not available for an articulated shape (independent of the link meshes).");
    return EmptyBoundingVolume();
}

ModelData ArticulatedBodyShape::GetModelData(Error& error) const {
    TARVO_SET_ERROR(error, "Model data export not supported for articulated shapes.");
    return ModelData{};
}

ArticulatedShapeInfo ArticulatedBodyShape::GetArticulatedShapeInfo() const {
    // These initializers are positional, so their order has to follow that of
    // ArticulatedShapeInfo; several neighbours have the same element type and could be swapped
    // without a compile error.
    return {_tables.linkTransforms,
            _tables.linkNames,
            _tables.linkParents,
            _tables.jointTypes,
            _tables.cycleJointLinks,
            _tables.jointAxes,
            _tables.jointDofInfos,
            _tables.jointFromChildLinkTransforms,
            _tables.parentLinkFromJointTransforms,
            _tables.jointMinLimits,
            _tables.jointMaxLimits,
            _tables.jointNames};
}

namespace {

using vec3::Cross;
using vec3::Dot;
using vec3::Length;
using vec3::Scale;
using vec3::Sub;
using vec3::Transport;
using vec3::Vec3;

} // namespace

// Returns one unit axis per element, perpendicular to the element and twisting as little as
// possible along the line. The first axis is chosen, then carried from tangent to tangent; on a
// closed loop the mismatch at the seam is spread over the elements. Neighbouring nodes must not
// coincide, as the tangent divides by their distance.
std::vector<NdArray<float, 3>> GenerateDiscreteBishopFrame(Span<const NdArray<float, 3>> nodes, bool isClosedLoop) {
    const int numNodes = static_cast<int>(nodes.size());
    TARVO_ASSERT_MSG(numNodes >= 2, "At least two nodes are required to generate a discrete frame.");
    if (numNodes < 2) {
        return {};
    }
    const int numElements = static_cast<int>(model::NumPolylineElements(nodes.size(), isClosedLoop));
    std::vector<Vec3> axes(numElements, Vec3{0.0f, 0.0f, 0.0f});
    const auto tangent = [&](int e) {
        const Vec3 d = Sub(nodes[(e + 1) % numNodes], nodes[e]);
        return Scale(d, 1.0f / Length(d));
    };

    const Vec3 t0 = tangent(0);
    // Crossing with a coordinate axis gives a perpendicular vector, longest for the axis least
    // aligned with the tangent. Taking the longest avoids normalizing a near-zero vector.
    const Vec3 candidates[3] = {Cross(t0, {1.0f, 0.0f, 0.0f}), Cross(t0, {0.0f, 1.0f, 0.0f}),
                                Cross(t0, {0.0f, 0.0f, 1.0f})};
    int best = -1;
    for (int k = 0; k < 3; ++k) {
        const float lengthSq = Dot(candidates[k], candidates[k]);
        // The strict comparison keeps the earlier candidate on a tie: for tangent (1, 0, 0) the
        // lengths are 0, 1 and 1, so the second wins and the first axis is (0, 0, 1). With a NaN
        // tangent no candidate passes and the axes stay zero.
        if (lengthSq > 0.0f && (best < 0 || lengthSq > Dot(candidates[best], candidates[best]))) {
            best = k;
        }
    }
    if (best >= 0) {
        axes[0] = Scale(candidates[best], 1.0f / (Length(candidates[best]) + FLT_MIN));
    }

    float totalLength = Length(Sub(nodes[1 % numNodes], nodes[0]));
    Vec3 previous = t0;
    for (int e = 1; e < numElements; ++e) {
        const Vec3 t = tangent(e);
        // Each axis derives from the one before it, so the elements must be handled in order.
        axes[e] = Transport(previous, t, axes[e - 1]);
        totalLength += Length(Sub(nodes[(e + 1) % numNodes], nodes[e]));
        previous = t;
    }

    if (isClosedLoop && numElements >= 2) {
        // Carries the last axis across the seam onto the first tangent. phi is its signed angle
        // from the first axis about that tangent, zero when the frame already closes.
        const Vec3 closing = Transport(previous, t0, axes[numElements - 1]);
        const float phi = std::atan2(Dot(closing, Cross(t0, axes[0])), Dot(closing, axes[0]));
        if (std::fabs(phi) > 1e-6f) {
            float summed = Length(Sub(nodes[1], nodes[0]));
            for (int e = 1; e < numElements; ++e) {
                summed += Length(Sub(nodes[(e + 1) % numNodes], nodes[e]));
                // The correction grows with the length covered up to the end of element e and
                // reaches -phi at the last one, which cancels the mismatch at the seam. With 4
                // equal elements and phi = 0.4, elements 1 to 3 turn by -0.2, -0.3 and -0.4;
                // element 0 stays as it is, being the reference phi was measured from.
                const float theta = -phi * summed / totalLength;
                const Vec3 t = tangent(e);
                const Vec3 ta = Cross(t, axes[e]);
                const float c = std::cos(theta);
                const float s = std::sin(theta);
                // Rotation about the tangent t. The axis is perpendicular to t, so the term of the
                // general rotation formula along t vanishes and two terms are enough.
                axes[e] = {axes[e][0] * c + ta[0] * s, axes[e][1] * c + ta[1] * s, axes[e][2] * c + ta[2] * s};
            }
        }
    }
    return axes;
}

namespace shape {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CShape>(registry);
    ecs::RegisterComponent<CArticulatedBodyShape>(registry);
}

} // namespace shape

} // namespace tarvo
