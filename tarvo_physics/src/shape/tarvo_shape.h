#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/geometry/warp_flow.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/mesh_embedding.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_articulated_params.h"
#include "tarvo_physics/tarvo_context.h"

#include "shape/tarvo_hdf5.h"

// Shapes: immutable geometry shared between the context, its file cache and every actor made
// from them. Only the signed-distance grid of a mesh shape is made later, once, on request.

namespace tarvo {

// The node indices a model marks as constrained.
using ConstrainedNodesData = DynamicArray<int32_t>;

// Blending of a mesh from named source shapes, one entry per source shape in ascending byte
// order of the names. The three lists view the entries in that order and have equal length.
struct BlendingDataMap : NoCopy {
    struct Entry {
        DynamicArray<int32_t> indices;
        DynamicArray<float> weights;
    };
    std::map<DynamicString, Entry> entries;
    std::vector<DynamicString> sourceShapes;
    std::vector<Span<const int>> perSourceShapeIndices;
    std::vector<Span<const float>> perSourceShapeWeights;

    // Builds the map from a model's blending list; a later element with the same source shape
    // replaces the arrays of an earlier one.
    static std::shared_ptr<const BlendingDataMap> Create(DynamicArray<BlendingData>&& blending);
};

class Shape {
public:
    virtual ~Shape();
    // A primitive that encloses the shape, in the shape's own frame.
    virtual AnyShape GetBoundingVolume(Error& error) const = 0;
    // Volume and centre of the solid at uniform density; empty when the shape does not know them.
    virtual std::optional<float> GetVolume() const;
    virtual std::optional<NdArray<float, 3>> GetCenterOfMass() const;
    virtual const std::shared_ptr<const TriangularMesh>& GetSurfaceMesh() const;
    virtual const std::shared_ptr<const SkinningData>& GetMeshSkinning() const;
    virtual const std::shared_ptr<const BlendingDataMap>& GetMeshBlending() const;
    // The shape as model data that, saved and loaded again, recreates an equivalent shape.
    virtual ModelData GetModelData(Error& error) const = 0;

    // The file the shape was read from (a mesh file's path), as its maker named it; empty for a
    // shape made from data alone. Not part of the geometry: it names the file in diagnostics.
    std::string GetSource() const;
    void SetSource(std::string source) const;

private:
    mutable std::mutex _sourceMutex;
    mutable std::string _source;
};

// The Warning that a collider built on the shape samples a mesh that is not a closed surface, with
// what that costs (consequence). A shape read from a file says it once for that file in the
// process, naming the file and the first actor built on it: later actors, on this shape or on
// another of the same file, add nothing (a robot played again, links sharing one mesh). Returns
// false, logging nothing, for a shape without a file: its caller names each actor.
bool ReportOpenColliderSource(const Shape& shape, const std::string& actorName, const char* consequence);
inline constexpr const char* kOpenSdfColliderConsequence =
    "The SDF sign may be incorrect, causing unreliable collision detection near the open boundaries.";
inline constexpr const char* kOpenMeshColliderConsequence =
    "Collision detection may be unreliable near the open boundaries.";

// A sphere, box, oriented box or half-space.
class ImplicitRigidShape final : public Shape {
public:
    explicit ImplicitRigidShape(const AnyShape& shape) : _shape(shape) {}

    AnyShape GetBoundingVolume(Error& error) const override;
    std::optional<float> GetVolume() const override;
    std::optional<NdArray<float, 3>> GetCenterOfMass() const override;
    ModelData GetModelData(Error& error) const override;

    const AnyShape& GetShape() const { return _shape; }

private:
    AnyShape _shape;
};

// The attachments that a model gives a mesh; every pointer may be empty.
struct MeshShapeAttachments {
    std::shared_ptr<const SkinningData> skinning;
    std::shared_ptr<const ConstrainedNodesData> constrainedNodes;
    std::shared_ptr<const BlendingDataMap> blending;
    std::shared_ptr<const TriangularMesh> visualMesh;
    std::shared_ptr<const MeshEmbedding> visualEmbedding;
};

// A mesh shape with the attachments of its model, whose signed-distance grid either came with
// the model or is computed from its surface the first time a caller asks for it, as a task of the
// caller's scheduler.
class GridSdfShape : public Shape {
public:
    GridSdfShape(std::shared_ptr<const GridSdf> gridSdf, MeshShapeAttachments attachments);
    // Cancels a computation that has not started (nobody can read its grid any more) and waits
    // for one already running, which stores into this shape.
    ~GridSdfShape() override;

    AnyShape GetBoundingVolume(Error& error) const override = 0;
    std::optional<float> GetVolume() const override = 0;
    std::optional<NdArray<float, 3>> GetCenterOfMass() const override = 0;
    ModelData GetModelData(Error& error) const override = 0;
    const std::shared_ptr<const SkinningData>& GetMeshSkinning() const override { return _attachments.skinning; }
    const std::shared_ptr<const BlendingDataMap>& GetMeshBlending() const override { return _attachments.blending; }

    const MeshShapeAttachments& GetAttachments() const { return _attachments; }

    // The grid, or empty while none exists.
    std::shared_ptr<const GridSdf> GetGridSdf() const;
    // The grid when it exists (*pending false). Otherwise makes sure one computation runs (the
    // parameters of a computation already running win) and returns empty with *pending true,
    // also when the computation ran inline because the caller has no other worker; the caller
    // then waits on GetSemaphore() and collects the grid with GetGridSdf().
    std::shared_ptr<const GridSdf> RequestGridSdf(const GridSdfParams& params, bool* pending) const;
    // A copy of the semaphore that counts the computation in flight (0 or 1).
    TaskSemaphore GetSemaphore() const { return _semaphore; }

protected:
    // The grid for model export: waits for a computation in flight first.
    std::shared_ptr<const GridSdf> WaitForGridSdf() const;

private:
    void ComputeGridSdf(const std::shared_ptr<const TriangularMesh>& surface, const GridSdfParams& params) const;

    MeshShapeAttachments _attachments;
    mutable std::mutex _mutex;
    TaskSemaphore _semaphore{0};
    // Set by the destructor; a computation task that starts afterwards skips its work.
    std::atomic<bool> _isBeingDestroyed{false};
    mutable std::shared_ptr<const GridSdf> _gridSdf;
};

class TetrahedralMeshShape final : public GridSdfShape {
public:
    TetrahedralMeshShape(std::shared_ptr<const TetrahedralMesh> mesh, MeshShapeAttachments attachments,
                         std::shared_ptr<const GridSdf> gridSdf, ExperimentalModelData experimental,
                         std::shared_ptr<const PerElementSoftMaterialData> material);
    ~TetrahedralMeshShape() override;

    AnyShape GetBoundingVolume(Error& error) const override;
    std::optional<float> GetVolume() const override;
    std::optional<NdArray<float, 3>> GetCenterOfMass() const override;
    const std::shared_ptr<const TriangularMesh>& GetSurfaceMesh() const override { return _surfaceMesh; }
    ModelData GetModelData(Error& error) const override;

    const std::shared_ptr<const TetrahedralMesh>& GetMesh() const { return _mesh; }
    // The experimental tables of the model file, kept whole for the reduced-order code.
    const ExperimentalModelData& GetExperimentalData() const { return _experimental; }
    // Its stored sample meshes by name.
    const std::unordered_map<std::string, rom::SampleMesh>& GetSampleMeshes() const {
        return _experimental.sampleMeshes;
    }
    const std::shared_ptr<const PerElementSoftMaterialData>& GetMaterial() const { return _material; }

private:
    std::shared_ptr<const TetrahedralMesh> _mesh;
    // The mesh's boundary, held here so that GetSurfaceMesh can hand out a reference.
    std::shared_ptr<const TriangularMesh> _surfaceMesh;
    ExperimentalModelData _experimental;
    std::shared_ptr<const PerElementSoftMaterialData> _material;
};

class TriangularMeshShape final : public GridSdfShape {
public:
    TriangularMeshShape(std::shared_ptr<const TriangularMesh> mesh, MeshShapeAttachments attachments,
                        std::shared_ptr<const GridSdf> gridSdf);
    ~TriangularMeshShape() override;

    AnyShape GetBoundingVolume(Error& error) const override;
    std::optional<float> GetVolume() const override { return std::nullopt; }
    std::optional<NdArray<float, 3>> GetCenterOfMass() const override { return std::nullopt; }
    const std::shared_ptr<const TriangularMesh>& GetSurfaceMesh() const override { return _mesh; }
    ModelData GetModelData(Error& error) const override;

    const std::shared_ptr<const TriangularMesh>& GetMesh() const { return _mesh; }

private:
    std::shared_ptr<const TriangularMesh> _mesh;
};

// Segment connectivity of a polyline: (i, (i + 1) mod n) for each element.
DynamicArray<int> GeneratePolylineConnectivity(int numNodes, bool isClosedLoop);

// One reference axis per polyline element (N - 1 for an open polyline of N nodes, N for a closed
// one), carried from element to element by parallel transport; a closed loop spreads the
// holonomy over its elements so that the frame closes. At least two nodes, elements of non-zero
// length.
std::vector<NdArray<float, 3>> GenerateDiscreteBishopFrame(Span<const NdArray<float, 3>> nodes, bool isClosedLoop);

// How the visual mesh of a rod follows the rod's element frames. Its leading part is the
// skinning it was computed from: each visual vertex has `weightsPerNode` influences, each naming a
// rod element, a weight and the vertex's fixed coordinates (along the tangent, along d1, along
// tangent x d1) relative to that element's midpoint. Created once per shape, then shared read-only.
struct RodVisualMeshEmbeddingData {
    int32_t weightsPerNode = 0;
    DynamicArray<int32_t> indices;
    DynamicArray<float> weights;
    DynamicArray<NdArray<float, 3>> localCoordinates;
    DynamicArray<float> inverseElementLengths;
};

// The chain of nodes of a rod, open or closed, with one frame axis per element and optionally a
// visual mesh that follows the rod's frames.
class PolylineShape final : public Shape {
public:
    PolylineShape(DynamicArray<NdArray<float, 3>> nodes, DynamicArray<NdArray<float, 3>> frameAxes, bool isClosedLoop);
    // Frame axes may be empty: the shape then generates the discrete Bishop frame of its nodes.
    PolylineShape(DynamicArray<NdArray<float, 3>> nodes, DynamicArray<NdArray<float, 3>> frameAxes,
                  std::shared_ptr<const TriangularMesh> visualMesh,
                  std::shared_ptr<const RodVisualMeshEmbeddingData> rodVisualEmbedding, bool isClosedLoop);

    AnyShape GetBoundingVolume(Error& error) const override;
    ModelData GetModelData(Error& error) const override;

    const DynamicArray<NdArray<float, 3>>& GetNodes() const { return _nodes; }
    const DynamicArray<NdArray<float, 3>>& GetFrameAxes() const { return _frameAxes; }
    bool IsClosedLoop() const { return _isClosedLoop; }
    const DynamicArray<int>& GetConnectivity() const { return _connectivity; }
    const std::shared_ptr<const TriangularMesh>& GetVisualMesh() const { return _visualMesh; }
    const std::shared_ptr<const RodVisualMeshEmbeddingData>& GetRodVisualEmbedding() const {
        return _rodVisualEmbedding;
    }

private:
    DynamicArray<NdArray<float, 3>> _nodes;
    DynamicArray<NdArray<float, 3>> _frameAxes;
    bool _isClosedLoop = false;
    DynamicArray<int> _connectivity;
    std::shared_ptr<const TriangularMesh> _visualMesh;
    std::shared_ptr<const RodVisualMeshEmbeddingData> _rodVisualEmbedding;
};

// A shape given by a neural flow-map model. It has no mesh to bound or export; this build cannot
// make the model (see LoadWarpFlow), so no operation creates one.
class WarpFlowShape final : public Shape {
public:
    explicit WarpFlowShape(std::shared_ptr<const WarpFlow> model) : _model(std::move(model)) {}

    AnyShape GetBoundingVolume(Error& error) const override;
    ModelData GetModelData(Error& error) const override;

    const std::shared_ptr<const WarpFlow>& GetModel() const { return _model; }

private:
    std::shared_ptr<const WarpFlow> _model;
};

// The validated, derived link and joint tables of an articulated body. Joint tables hold the
// ordinary joints (one per link, in link order) and then the cycle joints.
class ArticulatedBodyShape final : public Shape {
public:
    struct Tables {
        std::vector<TransformRT> linkTransforms;
        std::vector<DynamicString> linkNames;
        std::vector<int> linkParents;
        std::vector<ArticulatedJointType> jointTypes;
        std::vector<std::pair<int, int>> cycleJointLinks; // (child link, parent link)
        std::vector<NdArray<float, 3>> jointAxes;
        std::vector<ArticulatedDofInfo> jointDofInfos;
        std::vector<TransformRT> jointFromChildLinkTransforms;
        std::vector<TransformRT> parentLinkFromJointTransforms;
        std::vector<NdArray<float, 3>> jointMinLimits;
        std::vector<NdArray<float, 3>> jointMaxLimits;
        std::vector<DynamicString> jointNames;
        std::vector<int> jointParentLinks;
        std::vector<int> jointChildLinks;
    };

    // Failures go to error; a shape whose construction failed has no tables and must not be used.
    ArticulatedBodyShape(const ArticulatedActorParams& params, Error& error);

    AnyShape GetBoundingVolume(Error& error) const override;
    ModelData GetModelData(Error& error) const override;

    ArticulatedShapeInfo GetArticulatedShapeInfo() const;
    const Tables& GetTables() const { return _tables; }
    int GetNumLinks() const { return static_cast<int>(_tables.linkTransforms.size()); }
    int GetNumJoints() const { return static_cast<int>(_tables.jointTypes.size()); }

    // Makes the names unique: an empty list becomes prefix_0, prefix_1, ...; an empty name the
    // bare prefix; repeated names get "_k" suffixes.
    static std::vector<DynamicString> MakeUniqueNames(std::vector<DynamicString> names, size_t size,
                                                      const char* prefix);

private:
    Tables _tables;
};

// The shape an actor was made from.
struct CShape : NoCopy {
    std::shared_ptr<const Shape> shape;
};

// The articulated structure of an articulated actor.
struct CArticulatedBodyShape {
    std::shared_ptr<const ArticulatedBodyShape> shape;
};

namespace shape {
// Registers CShape and CArticulatedBodyShape, in that order.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);
} // namespace shape

} // namespace tarvo
