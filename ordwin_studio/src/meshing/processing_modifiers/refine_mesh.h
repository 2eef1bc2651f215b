#pragma once

#include "meshing/processing_modifiers/processing_modifier.h"
#include "tarvo_mesh/mesh_params.h"

namespace ordwin::studio {

// "Refine Mesh": repairs or improves the incoming mesh through the mesh helper without building a
// new envelope: "Make Manifold", "Make Watertight", "Edge Flip Optimization", "Edge Collapse
// (Simplification)" and "Tangential Relaxation (Smoothing)".
ModifierEntry MakeRefineMeshEntry();

// The hole filling the refinement and remeshing methods send.
tarvo::mesh::MeshClosureParams FillHolesClosureParams();
// A remeshing record with every field at the value the studio's methods send unless they set it
// themselves (isotropic, 2.5 % edges relative to the mesh, no smoothing iterations, connectivity
// changes allowed).
tarvo::mesh::SurfaceRemeshingParams StudioRemeshingParams();

} // namespace ordwin::studio
