// Reduced-order soft actors through the public interface: creation from a soft actor (polynomial
// and linear models, the refusals, sample meshes), and a cube resting on the ground under its own
// weight, full order against its reduced-order twins.

#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "ai/mlp_test_networks.h"
#include "rom/rom_scene_fixture.h"
#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"
#include "rom/tarvo_soft_rom_components.h"
#include "rom/tarvo_soft_rom_contact_jacobians.h"
#include "rom/tarvo_soft_rom_init.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "rom/tarvo_soft_rom_polynomial_crom_systems.h"
#include "rom/tarvo_soft_rom_projection.h"
#include "scene/tarvo_scene_impl.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"
#include "soft/tarvo_soft_init.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_solution.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// A tetrahedral model of the mesh's arrays.
ModelData ModelOf(const testing::TetMesh& mesh) {
    // Coordinates and connectivity are copied one by one into the model, so the result does not
    // depend on the lifetime of the test mesh.
    ModelData model;
    MeshData data;
    data.nodesPerElement = 4;
    for (const float x : mesh.coordinates) {
        data.coordinates.push_back(x);
    }
    for (const int i : mesh.connectivity) {
        data.connectivity.push_back(i);
    }
    model.mesh = std::move(data);
    return model;
}

// Adds two helpers to the scene fixture: one makes a shape that carries a stored basis, the other
// creates a reduced-order actor from a shape. Tests pass only what differs from the defaults, as a
// callback on RomParams, and read the outcome from the returned pointer and the Error.
class RomActorTest : public testing::RomSceneTest {
protected:
    // A shape with one stored basis of `modes` columns (3N rows each), by name.
    ShapeHandle BlockWithBasis(int cells, const std::string& name, int modes, int extraRows, Error& error) {
        const testing::TetMesh mesh = testing::SixTetBlock(cells, cells, cells, {0.5f, 0.5f, 0.5f});
        const ModelData model = ModelOf(mesh);
        // extraRows may be negative: the unsigned addition wraps back, so 81 coordinates and -81
        // give 0 rows and an empty basis.
        const size_t rows = mesh.coordinates.size() + size_t(extraRows);
        std::vector<float> basis(rows * size_t(modes), 0.0f);
        for (size_t r = 0; r < rows; ++r) {
            // The matrix is stored row by row, with a single 1 in each row at column r % modes.
            // With 5 modes, row 7 has its 1 in column 2. Every column is nonzero as long as there
            // are at least as many rows as modes.
            basis[r * size_t(modes) + r % size_t(modes)] = 1.0f;
        }
        return experimental::CreateModelShapeWithLinearRom(_context.get(), ModelDataView(model), name, basis, error);
    }

    Actor* Create(ShapeHandle shape, const std::function<void(experimental::RomParams&)>& change, Error& error) {
        SoftActorParams params;
        params.shape = shape;
        experimental::ExperimentalSoftActorParams experimentalParams;
        // Set before the callback, which sees only the rom part, so each actor made here asks for
        // the reduced-order path.
        experimentalParams.isRom = true;
        change(experimentalParams.rom);
        return experimental::CreateSoftActor(_scene, params, experimentalParams, error);
    }
};

#if defined(TARVO_ENABLE_ROM_ACTORS)

// Shared by the cases below in which the prefix matches but the rest is not a plain decimal number
// that fits.
constexpr const char* kParseText = "Failed to read the polynomial order from the ROM source string. Expected "
                                   "\"polynomial_crom_order_N\" where N is a non-negative integer.";

// The three kinds of refusal are told apart by message: a source without the exact prefix is
// looked up as a stored model and not found, a bad suffix is a parse failure, and a readable order
// is then checked against the limit and the node count. Leading zeros are accepted, so 007 reads
// as 7 and fails on the limit instead of the parse.
TEST_F(RomActorTest, PolynomialSourcesParseAsPlainDecimalOrdersAndRefusalsLeaveNoActor) {
    const ShapeHandle shape = Block(2);
    const struct {
        std::string source;
        const char* message;
    } cases[] = {
        {"polynomial_crom_order_007", "Polynomial CROM only supports order <=4"},
        {"polynomial_crom_order_5", "Polynomial CROM only supports order <=4"},
        {"polynomial_crom_order_", kParseText},
        {"polynomial_crom_order_-1", kParseText},
        {"polynomial_crom_order_+2", kParseText},
        {"polynomial_crom_order_2 ", kParseText},
        {"polynomial_crom_order_99999999999", kParseText},
        {"Polynomial_crom_order_2", "Could not find specified ROM."},
        {"polynomial_crom_order2", "Could not find specified ROM."},
        // 27 nodes: enough for order 3 (20 monomials), not for order 4 (35).
        {"polynomial_crom_order_4", "The mesh has too few nodes for the polynomial CROM order."},
    };
    // Counted after the shape exists, so a difference at the end can come only from the refused
    // creations.
    const size_t before = Reg().alive();
    for (const auto& c : cases) {
        Error error;
        EXPECT_EQ(Create(shape, [&](auto& rom) { rom.romSource = c.source.c_str(); }, error), nullptr) << c.source;
        EXPECT_STREQ(error.GetMessage(), c.message) << c.source;
    }
    EXPECT_EQ(_scene->GetNumActors(), 0);
    EXPECT_EQ(Reg().alive(), before);
}

TEST_F(RomActorTest, APolynomialModelGetsItsModesAsDofsAndAReducedDenseBlock) {
    Error error;
    // Five node planes along each axis: the cubic monomials are independent there.
    Actor* actor = Create(Block(4), [](auto& rom) { rom.romSource = "polynomial_crom_order_3"; }, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    // Order 3 has 20 monomials in three variables, and each is used once per displacement
    // component: 3 * 20 = 60.
    EXPECT_EQ(actor->GetNumDofs(), 60);
    const entt::entity e = EntityOf(actor);
    const auto& properties = Reg().get<CRomCommonProperties>(e);
    EXPECT_EQ(properties.numModes, 60);
    EXPECT_EQ(properties.numPoseEntries, 60);
    // The full model has three dofs for each of 5^3 = 125 nodes.
    EXPECT_EQ(properties.numFullDofs, 375);
    EXPECT_TRUE((Reg().all_of<TagRomActor, TagRomActorFixRigidTransformInSolve, CMeshPivot, soft::EvalPoint>(e)));
    // Polynomial models keep the rigid transform fixed in the solve, so there is no stage start
    // state for it, and the pose holds the 60 amplitudes alone.
    EXPECT_FALSE(Reg().all_of<CRigidState<TimeStep::StageStart>>(e));
    const auto& snle = Reg().get<CActorSnle>(e);
    EXPECT_TRUE(snle.useReduced);
    // Alternative 3 of the variant is the dense matrix. The index is asserted first because
    // std::get with the wrong index throws.
    ASSERT_EQ(snle.reducedDResidual.index(), 3u);
    EXPECT_EQ(std::get<3>(snle.reducedDResidual).Rows(), 60);
    EXPECT_EQ(Reg().get<rom::CRomJacobian>(e).GetDense().Rows(), 375);
    EXPECT_EQ(Reg().get<rom::CRomJacobian>(e).Cols(), 60);
    // The orthonormal basis: B^T B = I.
    const auto& B = Reg().get<CRomLinearBasis>(e)._referenceBasis;
    double worst = 0.0;
    // Strides of 7 and 5 sample the 60 by 60 product to keep the test short. They meet on the
    // diagonal at 0 and 35, so unit length is checked there and orthogonality at the other sampled
    // pairs.
    for (int i = 0; i < 60; i += 7) {
        for (int j = 0; j < 60; j += 5) {
            double dot = 0.0;
            for (int r = 0; r < B.Rows(); ++r) {
                // Summed in double so that the rounding of 375 float products does not eat into
                // the 1e-4 tolerance.
                dot += double(B(r, i)) * B(r, j);
            }
            worst = std::max(worst, std::abs(dot - (i == j ? 1.0 : 0.0)));
        }
    }
    EXPECT_LT(worst, 1e-4);
}

// Every case starts from a valid order 1 source and spoils one setting, so the message shows which
// check fired. The unchanged entity count and the empty tag storage show that nothing was left
// behind.
TEST_F(RomActorTest, SettingsOutsideTheirRangeAreRefusedBeforeAnyComponent) {
    const ShapeHandle shape = Block(2);
    const struct {
        const char* what;
        std::function<void(experimental::RomParams&)> change;
        const char* message;
    } cases[] = {
        {"strategy 2", [](auto& rom) { rom.romProjectionStrategy = experimental::RomProjectionStrategy(2); },
         "Invalid ROM projection strategy (RomParams::romProjectionStrategy)."},
        {"unknown sample mesh",
         [](auto& rom) {
             rom.sampleMesh.emplace();
             rom.sampleMesh->initialSampleMesh = experimental::SampleMeshInitFromFile{"nowhere"};
         },
         "Could not find sample mesh"},
        {"step 0",
         [](auto& rom) {
             rom.sampleMesh.emplace();
             // The first value is the step size. Zero is neither the -1 marker nor a usable step
             // of at least 1.
             rom.sampleMesh->initialSampleMesh = experimental::SampleMeshInitRandomSampling{0, 1};
         },
         "Invalid stepSize: must be kNoElements (-1) or >= 1"},
    };
    const size_t before = Reg().alive();
    for (const auto& c : cases) {
        Error error;
        EXPECT_EQ(Create(shape,
                         [&](auto& rom) {
                             rom.romSource = "polynomial_crom_order_1";
                             // Applied after the valid source is set, so the source cannot be what
                             // causes the refusal.
                             c.change(rom);
                         },
                         error),
                  nullptr)
            << c.what;
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
    }
    EXPECT_EQ(Reg().alive(), before);
    // No case in this test succeeds, so the storage must be empty altogether and not merely
    // unchanged.
    EXPECT_TRUE(Reg().storage<TagRomActor>().empty());
}

TEST_F(RomActorTest, AStoredBasisIsTheCallersAndItsRowsMustMatchTheNodes) {
    Error error;
    const ShapeHandle shape = BlockWithBasis(2, "modes", 5, 0, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* actor = Create(shape, [](auto& rom) { rom.romSource = "modes"; }, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    EXPECT_EQ(actor->GetNumDofs(), 5);
    const auto& B = Reg().get<CRomLinearBasis>(EntityOf(actor))._referenceBasis;
    // A block of 2 cells per axis has 3^3 = 27 nodes, hence 81 rows.
    ASSERT_EQ(B.Rows(), 81);
    ASSERT_EQ(B.Cols(), 5);
    // Row 7 has its 1 in column 7 % 5 = 2. Finding exactly 1 and 0 shows that the caller's columns
    // were neither normalised nor made orthogonal.
    EXPECT_EQ(B(7, 2), 1.0f);
    EXPECT_EQ(B(7, 1), 0.0f);

    // The shape refuses a basis whose size is not a multiple of 3N, and an empty one.
    const char* const rowText = "The number of rows in the ROM basis matrix is inconsistent with the number of mesh nodes.";
    // With one mode the basis has 84 values in the first case and none in the second; 84 is not a
    // multiple of 81, and an empty basis is refused with the same text.
    for (const int extra : {3, -81}) {
        Error shapeError;
        const ShapeHandle bad = BlockWithBasis(2, "bad", 1, extra, shapeError);
        // A refused shape comes back as handle value 0, and its Error carries the reason.
        EXPECT_EQ(bad.value, 0u);
        EXPECT_STREQ(shapeError.GetMessage(), rowText) << extra;
    }
}

// A basis of 3N + 3 rows reaches the creation (through the shape's reduced models) and is refused
// after the basis component was emplaced; the scene then discards the actor.
TEST_F(RomActorTest, ABasisOfOtherRowsIsRefusedAtCreation) {
    Error error;
    const ShapeHandle shape = Block(2);
    rom::LinearRomData data;
    // 84 rows are the 81 of the 27 nodes plus three. The model is added to the shape directly,
    // because the creation call used by BlockWithBasis would already refuse this size.
    data.basis.Resize(84, 2);
    data.basis.SetZero();
    ASSERT_NE(AddModel(shape, "tall", rom::RomData{data}), nullptr);
    const size_t before = Reg().alive();
    EXPECT_EQ(Create(shape, [](auto& rom) { rom.romSource = "tall"; }, error), nullptr);
    EXPECT_STREQ(error.GetMessage(),
                 "The number of rows in the ROM basis matrix is inconsistent with the number of mesh nodes.");
    // The entity made for the refused actor must be gone again, although creation had already
    // begun to fill it.
    EXPECT_EQ(Reg().alive(), before);
}

// With a pivot transform layer the rigid transform is solved (m + 6 dofs, m + 7 pose entries);
// on a part of a soft-skinned actor it is held fixed.
TEST_F(RomActorTest, APivotLayerAddsTheRigidUnknownsUnlessTheActorIsASkinnedPart) {
    const ShapeHandle shape = Block(2);
    rom::LinearRomData data;
    data.transformLayer = true;
    // Only the sizes matter in this test, so the four columns may stay zero.
    data.basis.Resize(81, 4);
    data.basis.SetZero();
    const auto tet = AddModel(shape, "layered", rom::RomData{data});
    ASSERT_NE(tet, nullptr);
    experimental::RomParams params;
    params.romSource = "layered";
    for (const bool skinnedPart : {false, true}) {
        Error error;
        SoftActorParams soft;
        soft.shape = shape;
        // The entity is built by hand instead of through the scene, since the skinnedPart flag is
        // an argument of the initialisation function and not a setting that Create can pass.
        const entt::entity e = Reg().create();
        const experimental::ExperimentalSoftActorParams experimentalDefaults{};
        // The full-order components must come first: the reduced-order initialisation then works
        // on the same entity and the same tet shape.
        InitSoftActor(Reg(), e, SoftActorRequest{.params = soft, .experimentalParams = experimentalDefaults, .shape = tet}, error);
        rom::InitSoftActorRom(Reg(), e, params, tet, nullptr, skinnedPart, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const auto& properties = Reg().get<CRomCommonProperties>(e);
        // Four modes plus three translations and three rotations give 10 unknowns. The pose stores
        // the rotation as a quaternion of four numbers, so it has 4 + 7 = 11 entries.
        EXPECT_EQ(properties.numDofs, skinnedPart ? 4 : 10);
        EXPECT_EQ(properties.numPoseEntries, skinnedPart ? 4 : 11);
        // The stage start state and the fixing tag exclude each other: a solved rigid transform
        // needs the state, and a fixed one carries the tag.
        EXPECT_EQ(Reg().all_of<CRigidState<TimeStep::StageStart>>(e), !skinnedPart);
        EXPECT_EQ(Reg().all_of<TagRomActorFixRigidTransformInSolve>(e), skinnedPart);
        EXPECT_EQ(Reg().get<CActorDofInfo>(e).poseSize, properties.numPoseEntries);
        // Removes the hand-made entity, so the second pass starts without leftovers from the
        // first.
        Reg().destroy(e);
    }
}

// Hyper-reduction: k active nodes carry at most 3k reduced dofs.
TEST_F(RomActorTest, ASampleMeshAcceptsAtMostThreeReducedDofsPerActiveNode) {
    const ShapeHandle shape = Block(2);
    // One tetrahedron: its four nodes (no boundary face listed adds none of another element).
    auto sampled = [&](const std::string& source, Error& error) {
        return Create(shape,
                      [&](auto& rom) {
                          // The parameter holds a plain pointer into source, which stays valid
                          // here because the string outlives the Create call.
                          rom.romSource = source.c_str();
                          rom.sampleMesh.emplace();
                          experimental::SampleMeshInitFromSpecificVolumeElements elements;
                          elements.volumeElements.push_back(0);
                          rom.sampleMesh->initialSampleMesh = elements;
                      },
                      error);
    };
    Error error;
    // Order 0 has one monomial and so 3 modes, which fits whatever the sample selects, because one
    // tetrahedron already has four nodes. This actor serves to read the number of active nodes.
    Actor* actor = sampled("polynomial_crom_order_0", error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    const entt::entity e = EntityOf(actor);
    const size_t k = Reg().get<CActiveUniqueNodes>(e).nodes.size();
    EXPECT_GE(k, 4u);
    // Order 1: 12 modes need 4 nodes; order 2: 30 modes need 10.
    Error order1;
    Actor* fits = sampled("polynomial_crom_order_1", order1);
    // Written as an equivalence so that the test follows the rule itself: creation succeeds
    // exactly when 3k reaches the 12 modes.
    EXPECT_EQ(fits != nullptr, 3 * k >= 12) << order1.GetMessage();
    Error order2;
    Actor* tooMany = sampled("polynomial_crom_order_2", order2);
    // The selection may keep more nodes than the four of the element. The refusal is expected only
    // while 3k is below 30, so with k = 4 the 12 node dofs are too few for 30 modes.
    if (3 * k < 30) {
        EXPECT_EQ(tooMany, nullptr);
        EXPECT_STREQ(order2.GetMessage(),
                     "ROM problem is underdetermined. Please increase the number of active nodes or reduce the ROM "
                     "dimensions so that the latter is smaller than or equal to the number of active node DoFs.");
    }
}

// A neural model of the shape is refused (no actor); a mesh colour goes onto the actor as given.
TEST_F(RomActorTest, ANeuralModelIsRefusedAndAMeshColourIsTheCallers) {
    const ShapeHandle shape = Block(2);
    DynamicArray<ai::MlpLayer> layers;
    layers.push_back(testing::MakeLayer(3, 1, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, {}));
    rom::NeuralNetCromData neural{false, 1, std::nullopt, std::nullopt,
                                  CromDecoderModel{MLP(std::move(layers)), Matrix<float, -1, 1>(6)}, Matrix<float, -1, 1>(1)};
    // The variant alternative is chosen by index, and the data is moved in, so neural must not be
    // used afterwards.
    ASSERT_NE(AddModel(shape, "decoder", rom::RomData{std::in_place_index<2>, std::move(neural)}), nullptr);
    const size_t before = Reg().alive();
    Error error;
    EXPECT_EQ(Create(shape, [](auto& rom) { rom.romSource = "decoder"; }, error), nullptr);
    EXPECT_STREQ(error.GetMessage(), "Neural CROMs are deprecated.");
    EXPECT_EQ(Reg().alive(), before);
    EXPECT_EQ(_scene->GetNumActors(), 0);

    for (const bool coloured : {true, false}) {
        Error created;
        Actor* actor = Create(shape,
                              [&](auto& rom) {
                                  rom.romSource = "polynomial_crom_order_1";
                                  if (coloured) {
                                      // The colour is an optional setting. Leaving it unset must
                                      // give an actor without the component, not one with a
                                      // default colour.
                                      rom.meshColor = 0x80FF2040u;
                                  }
                              },
                              created);
        ASSERT_NE(actor, nullptr) << created.GetMessage();
        const auto* colour = Reg().try_get<CMeshColor>(EntityOf(actor));
        // An assertion, because the pointer is dereferenced below in the coloured case.
        ASSERT_EQ(colour != nullptr, coloured);
        if (coloured) {
            EXPECT_EQ(colour->value, 0x80FF2040u);
        }
    }
}

// The active nodes' dofs bound the reduced dofs exactly: 3k modes are accepted, 3k + 1 are not.
TEST_F(RomActorTest, AStoredBasisMayFillTheActiveNodeDofsButNotExceedThem) {
    const auto sampled = [&](ShapeHandle shape, Error& error) {
        return Create(shape,
                      [&](auto& rom) {
                          rom.romSource = "modes";
                          rom.sampleMesh.emplace();
                          experimental::SampleMeshInitFromSpecificVolumeElements elements;
                          // Elements 3 and 20 are valid indices: the block has 8 cells of six
                          // tetrahedra, 48 in all.
                          elements.volumeElements.push_back(3);
                          elements.volumeElements.push_back(20);
                          rom.sampleMesh->initialSampleMesh = elements;
                      },
                      error);
    };
    Error error;
    // A single mode fits any sample, so the probe is accepted and reveals k. The sample does not
    // depend on the basis, so the same k holds for the two larger bases below.
    Actor* probe = sampled(BlockWithBasis(2, "modes", 1, 0, error), error);
    ASSERT_NE(probe, nullptr) << error.GetMessage();
    const int k = int(Reg().get<CActiveUniqueNodes>(EntityOf(probe)).nodes.size());
    ASSERT_GE(k, 4);
    // Keeps even the refused basis narrower than the 81 full dofs, so its refusal can come only
    // from the bound on the active nodes.
    ASSERT_LT(3 * k + 1, 81);
    Error fits;
    Actor* full = sampled(BlockWithBasis(2, "modes", 3 * k, 0, fits), fits);
    ASSERT_NE(full, nullptr) << fits.GetMessage();
    EXPECT_EQ(full->GetNumDofs(), 3 * k);
    // Taken after the two accepted actors, which stay in the scene and therefore belong to the
    // baseline.
    const size_t before = Reg().alive();
    Error over;
    EXPECT_EQ(sampled(BlockWithBasis(2, "modes", 3 * k + 1, 0, over), over), nullptr);
    EXPECT_STREQ(over.GetMessage(),
                 "ROM problem is underdetermined. Please increase the number of active nodes or reduce the ROM "
                 "dimensions so that the latter is smaller than or equal to the number of active node DoFs.");
    EXPECT_EQ(Reg().alive(), before);
}

// In the island: with the rigid transform among the unknowns, a new solution is taken as it
// stands (its quaternion unnormalised) and an all-zero increment takes that path too; a nonzero
// one advances the state and normalises the rotation.
TEST_F(RomActorTest, AZeroIncrementTakesTheSolutionPathInTheIsland) {
    const ShapeHandle shape = Block(2);
    rom::LinearRomData data;
    data.transformLayer = true;
    data.basis.Resize(81, 2);
    data.basis.SetZero();
    // Mode 0 moves node 0 along x and mode 1 moves it along y. That lets the displacement check at
    // the end of the loop see the amplitudes.
    data.basis(0, 0) = data.basis(1, 1) = 1.0f;
    ASSERT_NE(AddModel(shape, "layered", rom::RomData{data}), nullptr);
    Error error;
    Actor* actor = Create(shape, [](auto& rom) { rom.romSource = "layered"; }, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    ASSERT_EQ(actor->GetNumDofs(), 8);
    // One step puts the actor into an island; the test then calls the island pipeline by itself on
    // that island.
    _scene->Step(1.0 / 240.0);
    const entt::entity e = EntityOf(actor);
    const entt::entity island = Reg().get<CIslandMemberInfo>(e).island;
    ASSERT_NE(island, entt::entity(entt::null));
    // The pose vector below is written for offset 0. With another offset the pipeline would read
    // the actor's entries from the wrong place.
    ASSERT_EQ(Reg().get<CDofOffset>(e).poseOffset, 0);
    // The layout is translation (3), quaternion x, y, z, w (4), then the two amplitudes. The
    // quaternion has w = 2 on purpose: its length is not one, so normalising it leaves a visible
    // trace.
    const std::vector<float> start = {0.5f, 0, 0, 0, 0, 0, 2, 0.25f, -0.5f};
    // Both are references into the registry, so each pass of the loop reads what the pipeline has
    // just written.
    const auto& rigid = Reg().get<CRigidState<TimeStep::Current>>(e).value;
    const auto& q = Reg().get<CRomModeAmplitudes>(e).value;
    const struct {
        // Eight unknowns: three for translation, three for rotation, two for the amplitudes. In
        // the second case entry 6 adds 1 to the first amplitude, giving 0.25 + 1 = 1.25, and the
        // quaternion w goes from 2 to 1.
        std::vector<float> increment;
        float w, q0;
    } cases[] = {
        {std::vector<float>(8, 0.0f), 2.0f, 0.25f},
        {{0, 0, 0, 0, 0, 0, 1.0f, 0}, 1.0f, 1.25f},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, because the pipeline writes the resulting state back into x.
        std::vector<float> x = start;
        solver::PostNewIncrementLocalPipeline(Reg(), island, ConstDenseVectorViewOf<float>(c.increment.data(), 8),
                                              DenseVectorViewOf<float>(x.data(), 9));
        EXPECT_FLOAT_EQ(rigid.rotation.w, c.w);
        EXPECT_FLOAT_EQ(rigid.translation[0], 0.5f);
        ASSERT_EQ(q.Rows(), 2);
        EXPECT_FLOAT_EQ(q[0], c.q0);
        EXPECT_FLOAT_EQ(q[1], -0.5f);
        // Entry 6 is the quaternion w. In the nonzero case it must now read 1 in place of the 2
        // that went in.
        EXPECT_EQ(x[6], rigid.rotation.w) << "the state is gathered back";
        // The resolved displacement follows: node 0 moves by R (X + B q - c) + t + c - X.
        EXPECT_NE(Reg().get<soft::SoftDisplacement>(e).Data()[0], 0.0f);
    }
}

// Through the scene's recording: each step's actor group holds the amplitudes and the rigid
// transform the step left.
TEST_F(RomActorTest, ARecordedStepHoldsTheAmplitudesAndTheRigidTransform) {
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    Actor* actor = Create(Block(2), [](auto& rom) { rom.romSource = "polynomial_crom_order_1"; }, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    testing::Hdf5TestDir dir;
    const std::string path = (dir.path() / "rom.h5").string();
    RecordingParams recording;
    recording.recordDynamicActorState = true;
    _scene->StartRecording(path, recording, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Two steps are recorded so that the newest event can be told apart from an earlier one.
    _scene->Step(1.0 / 240.0);
    _scene->Step(1.0 / 240.0);
    _scene->StopRecording();
    const entt::entity e = EntityOf(actor);
    const auto& q = Reg().get<CRomModeAmplitudes>(e).value;
    const TransformRT& T = Reg().get<CRigidState<TimeStep::Current>>(e).value;
    // Order 1 has the monomials 1, x, y and z, each for three components: 12 amplitudes. The raw
    // pointer range below relies on this count.
    ASSERT_EQ(q.Rows(), 12);
    EXPECT_NE(std::count(q.Data(), q.Data() + 12, 0.0f), 12) << "the falling actor's amplitudes moved";

    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    H5G_info_t events{};
    ASSERT_GE(H5Gget_info_by_name(file, "/events", &events, H5P_DEFAULT), 0);
    ASSERT_GE(events.nlinks, 2u);
    // Events are numbered from zero, so the last one is nlinks - 1. It belongs to the second step,
    // whose result is the state still held in the registry.
    const std::string group =
        "/events/" + std::to_string(events.nlinks - 1) + "/actors/" + std::to_string(actor->GetHandle().value);
    const auto read = [&](const std::string& name) {
        std::vector<float> values;
        const hid_t dataset = H5Dopen2(file, (group + "/" + name).c_str(), H5P_DEFAULT);
        if (dataset < 0) {
            // A missing dataset is recorded as a failure and gives an empty vector. The fatal
            // assertion macros cannot be used here, because they return without a value.
            ADD_FAILURE() << "no dataset " << group << "/" << name;
            return values;
        }
        const hid_t space = H5Dget_space(dataset);
        // The total number of points sizes the buffer whatever the dataset's dimensions are, so
        // the values come back flattened.
        values.resize(size_t(H5Sget_simple_extent_npoints(space)));
        H5Dread(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
        H5Sclose(space);
        H5Dclose(dataset);
        return values;
    };
    // Compared exactly: the recording has to hold the very floats of the state, without rounding.
    EXPECT_EQ(read("romAmplitudes"), std::vector<float>(q.Data(), q.Data() + 12));
    EXPECT_EQ(read("romRigidTransform"), (std::vector<float>{T.translation[0], T.translation[1], T.translation[2],
                                                              T.rotation.x, T.rotation.y, T.rotation.z, T.rotation.w}));
    H5Fclose(file);
}

// ---- a cube resting under its own weight

// 0.5 m, 8^3 cells of six tetrahedra, linear elastic E = 1e5, nu = 0.3, density 1000, mass damping
// 1, frictionless on static ground; h = 1/240 s. Returns how much its height shrank after
// `seconds` (mean top minus mean bottom node height).
double CubeShortening(const std::function<void(experimental::ExperimentalSoftActorParams&)>& reduce,
                      const std::vector<float>* basis, double seconds, std::vector<double>* fallHeights = nullptr) {
    // A context of its own, separate from the fixture's, gives each run a new scene, so the runs
    // that a test compares cannot influence each other.
    testing::ContextPtr context(CreateContext(4));
    Scene* scene = context->CreateScene("resting cube");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    RigidActorParams floor;
    floor.name = "ground";
    floor.isStatic = true;
    floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(floor, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    const testing::TetMesh mesh = testing::SixTetBlock(8, 8, 8, {0.5f, 0.5f, 0.5f});
    SoftActorParams params;
    params.name = "cube";
    // With a basis the shape carries a stored model called "fields", which the reduce callback has
    // to name as its source. Without one it is a plain tet mesh, used for both full-order and
    // polynomial runs.
    if (basis != nullptr) {
        const ModelData model = ModelOf(mesh);
        params.shape = experimental::CreateModelShapeWithLinearRom(context.get(), ModelDataView(model), "fields",
                                                                   Span<const float>(basis->data(), basis->size()), error);
    } else {
        params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    }
    params.material.type = SoftMaterialType::LinearElastic;
    params.material.linearElastic.youngsModulus = 1e5f;
    params.material.linearElastic.poissonRatio = 0.3f;
    params.material.density = 1000.0f;
    params.material.massDampingCoefficient = 1.0f;
    params.contact.coulombFrictionCoefficient = 0.0f;
    // Centres the block over the origin in x and y. For the resting test it starts 0.5 mm above
    // the ground, so that the landing hardly disturbs it; when heights are recorded it starts at
    // 0.2 m and falls.
    params.worldFromLocal.translation = {-0.25f, -0.25f, fallHeights != nullptr ? 0.2f : 0.0005f};
    experimental::ExperimentalSoftActorParams experimentalParams;
    reduce(experimentalParams);
    Actor* cube = experimental::CreateSoftActor(scene, params, experimentalParams, error);
    EXPECT_NE(cube, nullptr) << error.GetMessage();
    // The expectation above does not stop the function, so a failed creation has to leave here
    // before the pointer is used.
    if (cube == nullptr) {
        return 0.0;
    }
    auto& reg = static_cast<SceneImpl*>(scene)->GetRegistry();
    const entt::entity e = static_cast<entt::entity>(cube->GetHandle().GetEntityValue());
    // World heights come from the rest position plus the displacement, carried through the root
    // transform. Both parts are needed, because motion may be held in either of them. The flag
    // selects the mean top to bottom distance or the lowest node.
    const auto height = [&](bool mean) {
        const float* u = reg.get<soft::SoftDisplacement>(e).Data();
        const TransformRT& root = reg.get<CRootTransform>(e).worldFromLocal;
        double top = 0.0, bottom = 0.0, lowest = 1e9;
        int nt = 0, nb = 0;
        for (size_t n = 0; 3 * n < mesh.coordinates.size(); ++n) {
            const float* X = &mesh.coordinates[3 * n];
            const double z = root.TransformPoint({X[0] + u[3 * n], X[1] + u[3 * n + 1], X[2] + u[3 * n + 2]})[2];
            lowest = std::min(lowest, z);
            // Top and bottom nodes are picked by their rest coordinates, so the same nodes are
            // averaged however the cube deforms. The margins absorb rounding of the float
            // coordinates.
            if (mesh.coordinates[3 * n + 2] > 0.4999f) {
                top += z;
                ++nt;
            } else if (mesh.coordinates[3 * n + 2] < 1e-6f) {
                bottom += z;
                ++nb;
            }
        }
        return mean ? top / nt - bottom / nb : lowest;
    };
    // Rounded, not truncated: 0.15 s times 240 should be 36 steps even if the product falls
    // slightly below 36.
    const int steps = int(std::lround(seconds * 240.0));
    for (int i = 0; i < steps; ++i) {
        scene->Step(1.0 / 240.0);
        if (fallHeights != nullptr) {
            fallHeights->push_back(height(false));
        }
    }
    return 0.5 - height(true);
}

constexpr double kSag = 1000.0 * 9.81 * 0.25 / (2.0 * 1e5);

// The full-order cube is first tied to the analytic value within 5 percent, and only then used as
// the reference for the quadratic model, which may differ from it by 3 percent. Without the first
// check both could agree on a wrong sag.
TEST_F(RomActorTest, APolynomialCubeRestsWithTheSagOfItsFullOrderTwin) {
    const double full = CubeShortening([](auto&) {}, nullptr, 3.0);
    EXPECT_NEAR(full, kSag, 0.05 * kSag);
    const double reduced = CubeShortening(
        [](auto& e) {
            e.isRom = true;
            e.rom.romSource = "polynomial_crom_order_2";
            e.rom.romProjectionStrategy = experimental::RomProjectionStrategy::ElementLevelProjection;
        },
        nullptr, 3.0);
    EXPECT_NEAR(reduced, full, 0.03 * full);
}

// The same 30 fields given as the caller's basis rest where the polynomial model rests.
TEST_F(RomActorTest, TheCallersBasisOfThePolynomialFieldsRestsLikeThePolynomialModel) {
    // Must be the same block that CubeShortening builds, with the nodes in the same order, because
    // each group of three basis rows belongs to one node.
    const testing::TetMesh mesh = testing::SixTetBlock(8, 8, 8, {0.5f, 0.5f, 0.5f});
    std::vector<NdArray<float, 3>> positions;
    for (size_t n = 0; 3 * n < mesh.coordinates.size(); ++n) {
        positions.push_back({mesh.coordinates[3 * n], mesh.coordinates[3 * n + 1], mesh.coordinates[3 * n + 2]});
    }
    const auto fields = rom::polynomial_crom::CreateOrthonormalBasis(
        2, Span<const NdArray<float, 3>>(positions.data(), positions.size()));
    ASSERT_EQ(fields.Cols(), 30);
    // Copies the dense storage in its own order: 729 nodes give 2187 rows, times 30 columns is
    // 65610 values. This relies on the matrix layout being the one the shape expects for a
    // caller's basis.
    const std::vector<float> basis(fields.Data(), fields.Data() + size_t(fields.Rows()) * size_t(fields.Cols()));
    const auto elementLevel = [](const char* source) {
        // The pointer is captured by value because the outer lambda has returned by the time the
        // callback runs. The string literals it points to live for the whole program.
        return [source](experimental::ExperimentalSoftActorParams& e) {
            e.isRom = true;
            e.rom.romSource = source;
            e.rom.romProjectionStrategy = experimental::RomProjectionStrategy::ElementLevelProjection;
        };
    };
    const double polynomial = CubeShortening(elementLevel("polynomial_crom_order_2"), nullptr, 3.0);
    const double linear = CubeShortening(elementLevel("fields"), &basis, 3.0);
    EXPECT_NEAR(linear, polynomial, 0.01 * polynomial);
}

// A scene under gravity along -z over a static plane z = 0.
Scene* SceneOverFloor(Context* context, const char* name, Error& error) {
    Scene* scene = context->CreateScene(name);
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    RigidActorParams floor;
    floor.isStatic = true;
    floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(floor, error);
    return scene;
}

// Projected as a whole or element by element, one state gives one reduced system.
TEST_F(RomActorTest, BothProjectionsGiveTheSameReducedSystem) {
    testing::ContextPtr context(CreateContext(2));
    Error error;
    auto* scene = static_cast<SceneImpl*>(SceneOverFloor(context.get(), "projections", error));
    const testing::TetMesh mesh = testing::SixTetBlock(4, 4, 4, {0.5f, 0.5f, 0.5f});
    SoftActorParams params;
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.massDampingCoefficient = 1.0f;
    params.worldFromLocal.translation = {0.0f, 0.0f, 0.0005f};
    experimental::ExperimentalSoftActorParams experimentalParams;
    experimentalParams.isRom = true;
    experimentalParams.rom.romSource = "polynomial_crom_order_2";
    Actor* cube = experimental::CreateSoftActor(scene, params, experimentalParams, error);
    ASSERT_NE(cube, nullptr) << error.GetMessage();
    // Resting on the ground after a few steps: body and contact terms both act.
    for (int i = 0; i < 20; ++i) {
        // Stepping happens only here. The assemblies below are called directly on the resulting
        // state, so both strategies see the same one.
        scene->Step(1.0 / 240.0);
    }
    Registry& reg = scene->GetRegistry();
    const entt::entity e = static_cast<entt::entity>(cube->GetHandle().GetEntityValue());
    AssemblyParams request;
    request.assembleObjective = request.assembleResidual = request.assembleDResidual = true;
    const auto assemble = [&](experimental::RomProjectionStrategy strategy) {
        // Switches the strategy on the live actor. This is the only input that differs between the
        // two assemblies.
        reg.get<CRomProjectionStrategy>(e).value = strategy;
        // The same sequence runs for both strategies: body first, then contact, each followed by
        // its projection calls. Leaving one out could drop a term from one strategy's system while
        // the other still has it.
        soft::AssembleBody(request, reg, e);
        rom::AssembleAndProjectBody(request, reg, e);
        soft::AssembleAsyncContact(request, reg, e);
        rom::AssembleFullToReduced(request, reg, e);
        rom::AssembleAndProjectAsyncContact(request, reg, e);
        const auto& snle = reg.get<CActorSnle>(e);
        const auto& H = std::get<3>(snle.reducedDResidual);
        // Returned as copies, since the second assembly writes into the same reduced residual and
        // matrix.
        return std::make_pair(std::vector<float>(snle.reducedResidual.Data(),
                                                 snle.reducedResidual.Data() + snle.reducedResidual.Rows()),
                              std::vector<float>(H.Data(), H.Data() + size_t(H.Rows()) * size_t(H.Cols())));
    };
    const auto actorLevel = assemble(experimental::RomProjectionStrategy::ActorLevelProjection);
    const auto elementLevel = assemble(experimental::RomProjectionStrategy::ElementLevelProjection);
    const auto relative = [](const std::vector<float>& a, const std::vector<float>& b) {
        double difference = 0.0, norm = 0.0;
        for (size_t i = 0; i < a.size(); ++i) {
            difference += double(a[i] - b[i]) * (a[i] - b[i]);
            norm += double(a[i]) * a[i];
        }
        // Difference relative to the norm of the first argument. If that norm were zero with equal
        // inputs, the result would be NaN and the comparison would fail instead of passing
        // quietly.
        return std::sqrt(difference / norm);
    };
    ASSERT_EQ(actorLevel.first.size(), 30u);
    // The constant x and z fields must carry some load, otherwise two zero residuals could be
    // compared.
    EXPECT_GT(std::abs(actorLevel.first[0]) + std::abs(actorLevel.first[2]), 0.0f);
    EXPECT_LT(relative(actorLevel.first, elementLevel.first), 1e-4);
    EXPECT_LT(relative(actorLevel.second, elementLevel.second), 1e-4);
}

// Falling freely, an affine model moves as its full-order twin does: both only translate.
TEST_F(RomActorTest, AnAffineModelFallsLikeItsFullOrderTwin) {
    std::vector<double> full, reduced;
    // The third argument gives 0.15 s, or 36 steps. Free fall covers about 0.11 m in that time, so
    // from 0.2 m the cube does not reach the ground and contact stays out of the comparison.
    CubeShortening([](auto&) {}, nullptr, 0.15, &full);
    CubeShortening(
        [](auto& e) {
            e.isRom = true;
            e.rom.romSource = "polynomial_crom_order_1";
        },
        nullptr, 0.15, &reduced);
    ASSERT_EQ(full.size(), reduced.size());
    // Makes sure that the cube really fell, since two cubes at rest would also agree.
    ASSERT_GT(full.front() - full.back(), 0.05);
    for (size_t i = 0; i < full.size(); ++i) {
        const double fallen = 0.2 - full[i];
        // The tolerance grows with the distance fallen: at 0.1 m it is 0.01 mm, and in the first
        // steps much less.
        EXPECT_NEAR(0.2 - reduced[i], fallen, 1e-4 * fallen) << "step " << i;
    }
}

// The node displacements and root transform after every tenth of 100 steps of a 384-tetrahedron
// cube of 60 modes dropped 5 cm onto the ground, on `workers` workers; lowest is its lowest node
// height. Its actor-level projection is long enough to be cut into two slices.
std::vector<float> DroppedReducedCube(int workers, experimental::RomProjectionStrategy strategy, double& lowest) {
    // Each run builds its own context with the requested workers, so nothing but the worker count
    // and the strategy can change between traces.
    testing::ContextPtr context(CreateContext(workers));
    Error error;
    Scene* scene = SceneOverFloor(context.get(), "dropped reduced cube", error);
    const testing::TetMesh mesh = testing::SixTetBlock(4, 4, 4, {0.5f, 0.5f, 0.5f});
    SoftActorParams params;
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.worldFromLocal.translation = {0.0f, 0.0f, 0.05f};
    experimental::ExperimentalSoftActorParams experimentalParams;
    experimentalParams.isRom = true;
    experimentalParams.rom.romSource = "polynomial_crom_order_3";
    experimentalParams.rom.romProjectionStrategy = strategy;
    Actor* cube = experimental::CreateSoftActor(scene, params, experimentalParams, error);
    EXPECT_NE(cube, nullptr) << error.GetMessage();
    std::vector<float> trace;
    // Leaves lowest as the caller set it and returns an empty trace, which the caller takes as a
    // failure.
    if (cube == nullptr) {
        return trace;
    }
    auto& reg = static_cast<SceneImpl*>(scene)->GetRegistry();
    const entt::entity e = static_cast<entt::entity>(cube->GetHandle().GetEntityValue());
    for (int i = 1; i <= 100; ++i) {
        scene->Step(1.0 / 240.0);
        // Ten samples are kept, at steps 10, 20 and so on to 100. A difference that shows up early
        // and later fades would still be caught.
        if (i % 10 != 0) {
            continue;
        }
        const auto& u = reg.get<soft::SoftDisplacement>(e);
        trace.insert(trace.end(), u.Data(), u.Data() + u.Size());
        const TransformRT& root = reg.get<CRootTransform>(e).worldFromLocal;
        // Started afresh at each sample, so what remains for the caller is the lowest height at
        // step 100, not the minimum over the fall.
        lowest = 1e9;
        for (size_t n = 0; 3 * n < mesh.coordinates.size(); ++n) {
            const float* X = &mesh.coordinates[3 * n];
            const float* d = u.Data() + 3 * n;
            lowest = std::min(lowest, double(root.TransformPoint({X[0] + d[0], X[1] + d[1], X[2] + d[2]})[2]));
        }
        // The root transform follows the displacements in each sample, because displacements that
        // agree under different roots would still be different results.
        trace.insert(trace.end(), {root.translation[0], root.translation[1], root.translation[2], root.rotation.x,
                                   root.rotation.y, root.rotation.z, root.rotation.w});
    }
    return trace;
}

// Both projections split their sums into fixed chunks added in a fixed order, whatever the workers.
TEST_F(RomActorTest, ADroppedCubeRepeatsItsBitsOnAnyWorkerCount) {
    for (const auto strategy : {experimental::RomProjectionStrategy::ElementLevelProjection,
                                experimental::RomProjectionStrategy::ActorLevelProjection}) {
        SCOPED_TRACE(int(strategy));
        double lowest = 0.0;
        // The run with 0 workers is the reference for the runs with 3 and 15.
        const std::vector<float> alone = DroppedReducedCube(0, strategy, lowest);
        ASSERT_FALSE(alone.empty());
        // It reached the ground: the comparison covers contact.
        EXPECT_LT(lowest, 0.002);
        for (const int workers : {3, 15}) {
            const std::vector<float> shared = DroppedReducedCube(workers, strategy, lowest);
            // The lengths must agree first, as memcmp reads the same number of bytes from both
            // buffers.
            ASSERT_EQ(shared.size(), alone.size()) << workers;
            // Compared by bytes and not by value: a float comparison would treat 0 and -0 as
            // equal.
            EXPECT_EQ(std::memcmp(shared.data(), alone.data(), sizeof(float) * alone.size()), 0) << workers;
        }
    }
}

// Gravity alone has no Hessian: both paths leave the reduced derivative at 1e-6 I.
TEST_F(RomActorTest, GravityAloneLeavesTheRegularisedIdentity) {
    for (const auto strategy : {experimental::RomProjectionStrategy::ActorLevelProjection,
                                experimental::RomProjectionStrategy::ElementLevelProjection}) {
        SoftActorParams params;
        params.shape = Block(2);
        // With inertia and stress off, no term with a second derivative is left in the body
        // energy, so what remains in the matrix is the regularisation on its diagonal.
        params.hasInertia = params.hasStress = false;
        params.hasGravity = true;
        experimental::ExperimentalSoftActorParams experimentalParams;
        experimentalParams.isRom = true;
        experimentalParams.rom.romSource = "polynomial_crom_order_1";
        experimentalParams.rom.romProjectionStrategy = strategy;
        Error error;
        Actor* actor = experimental::CreateSoftActor(_scene, params, experimentalParams, error);
        ASSERT_NE(actor, nullptr) << error.GetMessage();
        const entt::entity e = EntityOf(actor);
        auto& snle = Reg().get<CActorSnle>(e);
        auto& H = std::get<3>(snle.reducedDResidual);
        // Dirties one off-diagonal entry beforehand. It has to come back as 0, which shows that
        // assembly clears the matrix and does not add to old contents.
        H(1, 2) = 5.0f;
        AssemblyParams request;
        request.assembleResidual = request.assembleDResidual = true;
        // No step is taken in this test, so the stage step size that stepping would provide is set
        // by hand before the assembly.
        Reg().get<CTimeIntegratorState>(e).stageStepSize = 1.0f / 240.0f;
        soft::AssembleBody(request, Reg(), e);
        rom::AssembleAndProjectBody(request, Reg(), e);
        rom::AssembleFullToReduced(request, Reg(), e);
        for (int i = 0; i < H.Rows(); ++i) {
            for (int j = 0; j < H.Cols(); ++j) {
                // Exact equality is meant: nothing but the regularisation may reach the matrix,
                // not even a rounding remainder.
                EXPECT_EQ(H(i, j), i == j ? 1e-6f : 0.0f) << i << " " << j;
            }
        }
        // Removed so that the next strategy starts with a new actor in a scene without this one.
        _scene->DestroyActor(actor->GetHandle());
    }
}

// The colliding Jacobians of Sync entries: a root transform with the identity rotation and a
// translation takes the path through the rotation map and gives the identity path's values;
// Async entries are left alone.
TEST_F(RomActorTest, CollidingJacobiansCarrySamplesToTheReducedDofs) {
    Error error;
    Actor* actor = Create(Block(2), [](auto& rom) { rom.romSource = "polynomial_crom_order_1"; }, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    const entt::entity e = EntityOf(actor);
    auto& J = Reg().get<rom::CRomJacobian>(e).GetDense();
    for (int64_t i = 0; i < int64_t(J.Rows()) * J.Cols(); ++i) {
        // Replaces the real Jacobian by a pattern running from -8 to 8. Its period of 17 does not
        // divide into the 12 columns, so neighbouring rows differ and a sample that picked the
        // wrong row would give other values.
        J.Data()[i] = float(i % 17) - 8.0f;
    }
    // An offset other than zero shows whether the actor's place among the unknowns enters the row
    // indices.
    Reg().get<CDofOffset>(e).dofsOffset = 30;
    ContactDetectionResult collision;
    collision.sampleIndices.push_back(0);
    collision.sampleIndices.push_back(5);
    collision.colliderRotations.resize(1);
    for (int r = 0; r < 3; ++r) {
        // The collider rotation is the identity, so the values are not turned on that side and
        // only the root transform differs between the two calls.
        collision.colliderRotations[0][size_t(r)][r] = 1.0f;
    }
    CCollJacs<CollRole::Colliding> jacobians;
    for (const int type : {int(ContactType::Sync), int(ContactType::Async)}) {
        CollJacEntry entry;
        entry._contactType = type;
        // Both entries point to the same detection result, which lives on the stack and outlasts
        // them. They differ in contact type alone, so skipping the second one must be due to its
        // type.
        entry._contact = &collision;
        entry._jac = std::make_unique<std::array<ContactJac, 2>>();
        jacobians.value.push_back(std::move(entry));
    }
    // Sets up the Jacobians with a given root translation and returns a copy of the first entry's
    // values. The copy is needed because the next call fills the same entries again.
    const auto values = [&](const NdArray<float, 3>& translation) {
        CRootTransform root;
        root.worldFromLocal.translation = translation;
        rom::SetupCollidingJacobians(entt::get_t<TagRomActor>{}, entt::exclude_t<TagSoftSkinnedActor>{}, Reg().get<CFemBoundaryDiscretization>(e), root, Reg().get<CDofOffset>(e),
                                     Reg().get<rom::CRomJacobian>(e), jacobians);
        const ContactJac& jac = (*jacobians.value[0]._jac)[0];
        // Three rows per contact, times 12 columns, times 2 contacts: 72 values.
        return std::vector<float>(jac.values.begin(), jac.values.begin() + 3 * jac.valueColsPerRow * jac.nContacts);
    };
    const std::vector<float> identity = values({0, 0, 0});
    // Jacobians map velocities, and a translation does not change directions, so the values have
    // to be identical to those of the first call.
    const std::vector<float> translated = values({1, 2, 3});
    const ContactJac& jac = (*jacobians.value[0]._jac)[0];
    EXPECT_EQ(jac.nContacts, 2);
    EXPECT_EQ(jac.valueColsPerRow, 12);
    EXPECT_TRUE(jac.sharedIndices);
    EXPECT_EQ(jac.RowIndices(0)[0], 30);
    // The twelve reduced dofs start at 30 and end at 41.
    EXPECT_EQ(jac.RowIndices(0)[11], 41);
    EXPECT_EQ(identity, translated);
    // Guards the equality above, which two arrays of zeros would also satisfy.
    EXPECT_NE(std::count(identity.begin(), identity.end(), 0.0f), std::ptrdiff_t(identity.size()));
    // Only the first of the pair is filled for this actor; the second stays without contacts.
    EXPECT_EQ((*jacobians.value[0]._jac)[1].nContacts, 0);
    EXPECT_EQ((*jacobians.value[1]._jac)[0].nContacts, 0);
}

#else

// Compiled in place of the tests above when the switch is off. The same public call must then
// return null and name the macro that enables the feature.
TEST_F(RomActorTest, WithoutTheSwitchReducedOrderActorsAreRefused) {
    Error error;
    EXPECT_EQ(Create(Block(1), [](auto& rom) { rom.romSource = "polynomial_crom_order_1"; }, error), nullptr);
    EXPECT_STREQ(error.GetMessage(),
                 "ROM actor creation is not supported in this build. To enable, define TARVO_ENABLE_ROM_ACTORS=1");
}

#endif

} // namespace
} // namespace tarvo
