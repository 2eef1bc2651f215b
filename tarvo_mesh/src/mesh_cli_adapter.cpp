/*
 * Converts meshes and sampled grids between the engine's types and the records of the helper
 * protocol, in both directions. Each converter does nothing when error already holds a message,
 * and returns an empty result when its check fails. Meshes are judged by the engine's model
 * validation, grids by one check on the wire record that both directions share. No state is kept
 * between calls, and the results own copies of the arrays.
 */
#include "tarvo_mesh/mesh_cli_adapter.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "mesh_cli_messages.h"
#include "tarvo_core/geometry/model_validation.h"

namespace tarvo::mesh::cli_adapter {

namespace {

// Wraps the mesh in a model view whose other parts keep their defaults, so the engine's
// whole-model check can judge a mesh alone.
void ValidateMesh(const tarvo::MeshDataView& mesh, tarvo::Error& error) {
    tarvo::ModelDataView model;
    model.mesh = mesh;
    tarvo::model::Validate(model, error);
}

// a * b, false when it does not fit 64 bits.
bool MultiplyFits(uint64_t a, uint64_t b, uint64_t& product) {
    // Dividing first avoids the overflow it tests for; a == 0 is let through because it cannot
    // divide. With a and b both 2^32 the quotient is 2^32 - 1, b exceeds it, and product stays
    // untouched.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
        return false;
    }
    product = a * b;
    return true;
}

} // namespace

cli::MeshData ToCliMeshData(const tarvo::MeshDataView& mesh, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    ValidateMesh(mesh, error);
    if (!error.IsOK()) {
        return {};
    }
    cli::MeshData wire;
    wire.nodesPerElement = mesh.nodesPerElement;
    wire.coordinates.assign(mesh.coordinates.begin(), mesh.coordinates.end());
    wire.connectivity.assign(mesh.connectivity.begin(), mesh.connectivity.end());
    return wire;
}

tarvo::MeshData FromCliMeshData(const cli::MeshData& mesh, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    tarvo::MeshData result;
    result.nodesPerElement = mesh.nodesPerElement;
    // The new elements hold no defined value until the loop below has written each one, so size
    // and loop bound must stay equal.
    result.coordinates.ResizeUninitialized(mesh.coordinates.size());
    for (size_t i = 0; i < mesh.coordinates.size(); ++i) {
        result.coordinates[i] = static_cast<float>(mesh.coordinates[i]);
    }
    result.connectivity.ResizeUninitialized(mesh.connectivity.size());
    for (size_t i = 0; i < mesh.connectivity.size(); ++i) {
        result.connectivity[i] = mesh.connectivity[i];
    }
    // Checked after the conversion, so the floats the caller would receive are what gets judged.
    ValidateMesh(tarvo::MakeMeshDataView(result), error);
    if (!error.IsOK()) {
        return {};
    }
    return result;
}

// Expects error to be clear on entry, as both callers ensure; a message already held would end the
// checks before the bounds.
void ValidateScalarField(const cli::ScalarField3d& field, tarvo::Error& error) {
    // Must precede the casts below: a negative size cast to uint64_t would become a huge count.
    // The smallest grid accepted is 2 x 2 x 2, with 8 values.
    if (field.nx <= 1 || field.ny <= 1) {
        TARVO_SET_ERROR(error, messages::kSdfDimensionsTooSmall);
        return;
    }
    uint64_t planeCount = 0;
    if (!MultiplyFits(static_cast<uint64_t>(field.nx), static_cast<uint64_t>(field.ny), planeCount)) {
        TARVO_SET_ERROR(error, messages::kSdfDimensionsOverflow);
        return;
    }
    if (field.nz <= 1) {
        TARVO_SET_ERROR(error, messages::kSdfDimensionsTooSmall);
        return;
    }
    uint64_t sampleCount = 0;
    if (!MultiplyFits(planeCount, static_cast<uint64_t>(field.nz), sampleCount)) {
        TARVO_SET_ERROR(error, messages::kSdfDimensionsOverflow);
        return;
    }
    // A wrong count does not return here; the values present are still scanned, and the test after
    // the loop stops both cases.
    if (field.values.size() != sampleCount) {
        TARVO_SET_ERROR(error, messages::kSdfCountMismatch);
    }
    for (double value : field.values) {
        if (!std::isfinite(value)) {
            TARVO_SET_ERROR(error, messages::kSdfValuesNotFinite);
            break;
        }
    }
    if (!error.IsOK()) {
        return;
    }
    for (int k = 0; k < 3; ++k) {
        const double min = field.boundsMin[k];
        const double max = field.boundsMax[k];
        // The finiteness tests are needed beside the comparison, since min >= max is false for
        // NaN. A box with no thickness on an axis, min equal to max, is refused.
        if (!std::isfinite(min) || !std::isfinite(max) || min >= max) {
            TARVO_SET_ERROR(error, messages::kSdfBoundsInvalid);
        }
        // The negative-value box may be empty or inverted: only finiteness matters.
        if (!std::isfinite(field.negativeValueBoundsMin[k]) || !std::isfinite(field.negativeValueBoundsMax[k])) {
            TARVO_SET_ERROR(error, messages::kSdfNegativeBoundsInvalid);
        }
    }
}

cli::ScalarField3d ToCliScalarField(const tarvo::GridSdfDataView& sdf, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    cli::ScalarField3d field;
    field.nx = sdf.dims[0];
    field.ny = sdf.dims[1];
    field.nz = sdf.dims[2];
    field.values.assign(sdf.values.begin(), sdf.values.end());
    for (int k = 0; k < 3; ++k) {
        field.boundsMin[k] = sdf.bounds.min[k];
        field.boundsMax[k] = sdf.bounds.max[k];
        field.negativeValueBoundsMin[k] = sdf.negativeValueBounds.min[k];
        field.negativeValueBoundsMax[k] = sdf.negativeValueBounds.max[k];
    }
    ValidateScalarField(field, error);
    if (!error.IsOK()) {
        return {};
    }
    return field;
}

tarvo::GridSdfData FromCliScalarField(const cli::ScalarField3d& field, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    ValidateScalarField(field, error);
    if (!error.IsOK()) {
        return {};
    }
    tarvo::GridSdfData grid;
    grid.dims = {field.nx, field.ny, field.nz};
    // Left undefined until the loop fills it; the check above has already tied this size to the
    // product of the dimensions.
    grid.values.ResizeUninitialized(field.values.size());
    for (size_t i = 0; i < field.values.size(); ++i) {
        grid.values[i] = static_cast<float>(field.values[i]);
    }
    for (int k = 0; k < 3; ++k) {
        grid.bounds.min[k] = static_cast<float>(field.boundsMin[k]);
        grid.bounds.max[k] = static_cast<float>(field.boundsMax[k]);
        grid.negativeValueBounds.min[k] = static_cast<float>(field.negativeValueBoundsMin[k]);
        grid.negativeValueBounds.max[k] = static_cast<float>(field.negativeValueBoundsMax[k]);
    }
    return grid;
}

} // namespace tarvo::mesh::cli_adapter
