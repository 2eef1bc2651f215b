/*
 * Checks the adapter between the engine's float meshes and grids and the double-based wire types.
 * Each test sends data out, compares the wire form, brings it back and compares again, then
 * damages the wire data to see it refused. Each refusal gets a new Error, so an earlier failure
 * cannot stand in for the expected one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_mesh/mesh_cli_adapter.h"

namespace tarvo::mesh::cli_adapter {
namespace {

TEST(MeshCliAdapter, MeshesWidenExactlyAndRoundToNearestOnTheWayBack) {
    // The literal 16777217 is 2^24 + 1, which a float cannot hold; it is already 16777216 here,
    // and the comparison below uses the stored float.
    const std::vector<float> coordinates = {0.1f, -2.5f, 1e-7f, 3.0f, 0.0f, 16777217.0f, 0.0f, 1.0f, 0.0f};
    const std::vector<int32_t> connectivity = {0, 1, 2};
    tarvo::MeshDataView view;
    view.nodesPerElement = 3;
    view.coordinates = {coordinates.data(), coordinates.size()};
    view.connectivity = {connectivity.data(), connectivity.size()};
    tarvo::Error error;
    cli::MeshData wire = ToCliMeshData(view, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(wire.coordinates.size(), coordinates.size());
    for (size_t i = 0; i < coordinates.size(); ++i) {
        EXPECT_EQ(wire.coordinates[i], static_cast<double>(coordinates[i]));
    }
    EXPECT_EQ(wire.connectivity, connectivity);

    // Halfway between two floats above 1 and just below a float: nearest each time.
    wire.coordinates[0] = 1.0 + std::ldexp(1.0, -24) * 1.5;
    wire.coordinates[1] = 0.1 - 1e-12;
    const tarvo::MeshData back = FromCliMeshData(wire, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(back.nodesPerElement, 3);
    // The input lies 0.75 of a float step above 1, so rounding to nearest goes up a step, while
    // truncation would give 1.
    EXPECT_EQ(back.coordinates[0], 1.0f + std::ldexp(1.0f, -23));
    EXPECT_EQ(back.coordinates[1], 0.1f);
    EXPECT_FALSE(back.skinning.has_value());

    // A mesh that breaks the engine's rules is refused whole, either way.
    wire.connectivity[2] = 3;
    tarvo::Error refused;
    EXPECT_EQ(FromCliMeshData(wire, refused).nodesPerElement, 0);
    EXPECT_FALSE(refused.IsOK());
    // The index is repaired first, so that the NaN is the only reason left for a refusal.
    wire.connectivity[2] = 2;
    wire.coordinates[4] = std::numeric_limits<double>::quiet_NaN();
    tarvo::Error notFinite;
    EXPECT_TRUE(FromCliMeshData(wire, notFinite).coordinates.empty());
    EXPECT_FALSE(notFinite.IsOK());
}

TEST(MeshCliAdapter, AGridCrossesAndComesBackUnchanged) {
    tarvo::GridSdfDataView view;
    view.dims = {2, 3, 2};
    // Twelve values, matching 2 x 3 x 2. All come from floats, so the round trip can be compared
    // for exact equality.
    const std::vector<float> values = {-1, -0.5f, 0, 0.25f, 0.5f, 1, 2, 3, 4, 5, 6, 7};
    view.values = {values.data(), values.size()};
    view.bounds = {{-1, -2, -3, 1}, {1, 2, 3, 1}};
    // The negative-value box may be inverted: only finiteness is asked of it.
    view.negativeValueBounds = {{0.5f, 0, 0, 1}, {-0.5f, 0, 0, 1}};
    // Set only to show that it does not cross: the grid that comes back must have no scale.
    view.scale = NdArray<float, 3>{2, 2, 2};
    tarvo::Error error;
    const cli::ScalarField3d field = ToCliScalarField(view, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(field.nx, 2);
    EXPECT_EQ(field.ny, 3);
    EXPECT_EQ(field.nz, 2);
    EXPECT_EQ(field.values, std::vector<double>(values.begin(), values.end()));
    // Wire bounds hold three components; the fourth one of the view's bounds is not carried.
    EXPECT_EQ(field.boundsMin, (std::array<double, 3>{-1, -2, -3}));
    EXPECT_EQ(field.negativeValueBoundsMax, (std::array<double, 3>{-0.5, 0, 0}));

    const tarvo::GridSdfData grid = FromCliScalarField(field, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(grid.dims, view.dims);
    EXPECT_EQ(std::vector<float>(grid.values.begin(), grid.values.end()), values);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(grid.bounds.min[k], view.bounds.min[k]);
        EXPECT_EQ(grid.bounds.max[k], view.bounds.max[k]);
        EXPECT_EQ(grid.negativeValueBounds.min[k], view.negativeValueBounds.min[k]);
    }
    // The placement stays behind.
    EXPECT_FALSE(grid.scale.has_value());

    // Dimensions whose product passes 64 bits, with no values to match: the overflow is found first.
    cli::ScalarField3d huge = field;
    // The product is about 9.9e27, far past the 64-bit limit of about 1.8e19. The values still
    // number twelve, so the message shows which check came first.
    huge.nx = huge.ny = huge.nz = std::numeric_limits<int32_t>::max();
    tarvo::Error overflow;
    ValidateScalarField(huge, overflow);
    EXPECT_STREQ(overflow.GetMessage(), "SDF dimensions overflow the protocol sample count.");
    tarvo::Error back;
    // A default field fails on its dimensions, and the refused result must be an empty grid.
    EXPECT_EQ(FromCliScalarField(cli::ScalarField3d{}, back).dims, (NdArray<int, 3>{0, 0, 0}));
    EXPECT_STREQ(back.GetMessage(), "SDF dimensions must all be at least two.");
}

} // namespace
} // namespace tarvo::mesh::cli_adapter
