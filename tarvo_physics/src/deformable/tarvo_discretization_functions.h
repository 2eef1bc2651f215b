#pragma once

#include <memory>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_rom_params.h"

#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"

// The active (sampled) volume elements and boundary faces of an actor, chosen by a selection rule
// at set-up: a sample mesh stored with the shape, a regular stride, an explicit element list, or
// the boundary subsampling of rigid actors and articulated skins. Broken preconditions are engine
// assertions; where the handler lets execution go on, an empty component is returned (but an
// unknown subsampling strategy gives an empty face list, and a zero active measure still gives
// every active entity total / active measure).
namespace tarvo {

CActiveVolumeElements CreateActiveVolumeElements(const experimental::SampleMeshInitFromFile& init,
                                                 const TetrahedralMeshShape& tetMeshShape);
// Every volumeElementStep-th element, uniform weights.
CActiveVolumeElements CreateActiveVolumeElements(const experimental::SampleMeshInitRandomSampling& init,
                                                 const TetrahedralMeshShape& tetMeshShape);
CActiveVolumeElements CreateActiveVolumeElements(const experimental::SampleMeshInitFromSpecificVolumeElements& init,
                                                 const TetrahedralMeshShape& tetMeshShape);

// The boundary forms take the faces from the active alternative of the boundary discretization,
// whose Q the result keeps.
CActiveBoundaryFaces CreateActiveBoundaryFaces(const experimental::SampleMeshInitFromFile& init,
                                               const TetrahedralMeshShape& tetMeshShape,
                                               const CFemBoundaryDiscretization& boundary);
// Every boundaryFaceStep-th face, uniform weights.
CActiveBoundaryFaces CreateActiveBoundaryFaces(const experimental::SampleMeshInitRandomSampling& init,
                                               const TetrahedralMeshShape& tetMeshShape,
                                               const CFemBoundaryDiscretization& boundary);
// The faces whose tetrahedron is listed, ascending, uniform weights.
CActiveBoundaryFaces CreateActiveBoundaryFaces(const experimental::SampleMeshInitFromSpecificVolumeElements& init,
                                               const TetrahedralMeshShape& tetMeshShape,
                                               const CFemBoundaryDiscretization& boundary);
// ceil(density x faces) faces: evenly spread (UniformProbability) or drawn without replacement
// with probabilities proportional to their areas (AreaProportional, repeatable: the generator is
// seeded the same on every call), uniform weights.
CActiveBoundaryFaces CreateActiveBoundaryFaces(const BoundarySubsamplingParams& params,
                                               const TetrahedralMeshShape& tetMeshShape,
                                               const CFemBoundaryDiscretization& boundary);
// The same on a plain triangle surface (no interior mesh).
CActiveBoundaryFaces CreateActiveBoundaryFaces(const BoundarySubsamplingParams& params,
                                               const std::shared_ptr<const TriangularMesh>& triMesh,
                                               const CFemSurfaceDiscretization& surface);

// The volume elements' unique nodes, then those of the faces' adjacent elements not yet listed.
// Both must belong to one tetrahedral mesh; the faces must have it as their interior mesh.
CActiveUniqueNodes CreateActiveUniqueNodes(const CActiveVolumeElements& volume, const CActiveBoundaryFaces& faces);

// The sample-mesh initialisation of a reduced-order actor checked against its shape before the
// factories above see it: the named sample mesh must exist ("Could not find sample mesh") and a
// step must be kNoElements or at least 1 ("Invalid stepSize: must be kNoElements (-1) or >= 1");
// listed and stored indices must lie inside the mesh ("Sample mesh element index out of range.").
void ValidateSampleMeshInit(const decltype(experimental::SampleMeshParams::initialSampleMesh)& init,
                            const TetrahedralMeshShape& tetMeshShape, Error& error);

} // namespace tarvo
