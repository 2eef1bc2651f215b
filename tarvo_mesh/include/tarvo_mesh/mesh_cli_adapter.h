#pragma once

#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_mesh/export.h"
#include "tarvo_mesh/mesh_cli_protocol.h"

// Conversions between the engine's mesh and grid records and the helper protocol's. Each does
// nothing but return the empty record when error already holds a message, and returns the empty
// record whenever it records one.

namespace tarvo::mesh::cli_adapter {

// Checks the view against the engine's model rules (element size, finite coordinates, indices in
// range), then widens the coordinates to doubles. Skinning is not sent.
TARVO_MESH_API cli::MeshData ToCliMeshData(const tarvo::MeshDataView& mesh, tarvo::Error& error);
// Rounds the coordinates to the nearest floats on the default allocator and checks the result
// against the engine's model rules: an invalid mesh never comes back.
TARVO_MESH_API tarvo::MeshData FromCliMeshData(const cli::MeshData& mesh, tarvo::Error& error);
// Widens the values (order unchanged) and the two boxes; scale, rotation and translation stay
// behind. The field must have at least two samples per axis, as many values as samples, finite
// values, finite non-empty bounds and finite negative-value bounds.
TARVO_MESH_API cli::ScalarField3d ToCliScalarField(const tarvo::GridSdfDataView& sdf, tarvo::Error& error);
// The inverse of ToCliScalarField, with the same checks.
TARVO_MESH_API tarvo::GridSdfData FromCliScalarField(const cli::ScalarField3d& field, tarvo::Error& error);

// The checks of ToCliScalarField on a wire field, first failure recorded.
TARVO_MESH_API void ValidateScalarField(const cli::ScalarField3d& field, tarvo::Error& error);

} // namespace tarvo::mesh::cli_adapter
