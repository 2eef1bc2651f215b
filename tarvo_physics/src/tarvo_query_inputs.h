#pragma once

#include <memory>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/handle.h"

#include "tarvo_rod.h"

// Components of other modules whose presence decides which queries an entity supports. They are
// declared here with the fields their modules give them until those modules (discretization,
// contact, rods, constraints, pose control) bring their own definitions; only their presence is
// read by the query module.
namespace tarvo {

// The actor's surface mesh.
struct CSurfaceMesh {
    std::shared_ptr<const TriangularMesh> mesh;
};

// The mapping of simulation node positions onto visual node positions; its kinds belong to the
// discretization module.
class MeshEmbedding {
public:
    virtual ~MeshEmbedding() = default;
};

// The actor's visual mesh and its embedding into the simulation mesh (may be empty for rigid and
// static actors, which never use it).
struct CVisualMesh {
    std::shared_ptr<const TriangularMesh> mesh;
    std::shared_ptr<const MeshEmbedding> embedding;
};

// A rod's visual mesh, embedded along its polyline.
struct CRodVisualMeshEmbedding {
    std::shared_ptr<const RodVisualMeshEmbeddingData> embedding;
};

// An actor whose contacts are detected once per step by far-field evaluation.
struct CRequiresFarSdfEvaluation {
    float farDistance = 0.0f;
};

// The common record of a constraint entity: it marks the entity as a constraint.
struct CConstraintInfo {
    std::vector<entt::entity> actors;
};

// On an articulated actor exactly while it has a pose controller: the scene constraints the
// controller created, in order.
struct CControllerConstraints {
    std::vector<ConstraintHandle> constraints;
};

} // namespace tarvo
