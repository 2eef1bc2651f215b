#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarvo_core/ai/mlp.h"
#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/contact/contact_samples_bsh.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

// The engine's readers of HDF5 data files that are not model meshes. Each takes the process-wide
// HDF5 lock for the whole call and reports every failure, malformed input included, through the
// trailing Error; none throws.
namespace tarvo::hdf5 {

// ---------------------------------------------------------------------------------------------
// Articulated parameter (mesh-transform) files: the kinematic tree of an articulated body, all
// datasets in the root group. B links (bodies), J >= B joints; joint i < B attaches link i to its
// parent, joints B to J-1 are the cycle joints.

// A joint or link name: at most 63 characters, zero-filled to the end, always terminated.
using MeshTransformName = std::array<char, 64>;

// B, the length of "link_parents" (or its older name "joint_parents"); 0 on failure.
int32_t ReadMeshTransformsBytesBodyCount(Span<const char> bytes, Error& error);

// J, the first extent of "joint_axes" (or its older name "joint_axiss"); 0 on failure.
int32_t ReadMeshTransformsBytesJointCount(Span<const char> bytes, Error& error);

// Fills the caller's arrays: B is the size of rotations and J the size of jointTypes; every other
// array must be sized from them (cycleJoints J - B, the limit arrays J even without limits). The
// three flags are written only when the reader gets to them, so the caller starts them false.
// On failure what was filled must not be used.
void ReadMeshTransformsBytes(Span<const char> bytes, Span<Quaternion> rotations, Span<NdArray<float, 3>> translations,
                             Span<int32_t> linkParents, Span<ArticulatedJointType> jointTypes,
                             Span<ArticulatedCycleJoint> cycleJoints, Span<NdArray<float, 3>> jointAxes,
                             Span<NdArray<float, 3>> jointPositions, bool& hasJointLimits,
                             Span<NdArray<float, 3>> jointLowers, Span<NdArray<float, 3>> jointUppers,
                             bool& hasJointNames, Span<MeshTransformName> jointNames, bool& hasLinkNames,
                             Span<MeshTransformName> linkNames, Error& error);

// The tables of a file of B bodies and J >= B joints, sized as ReadMeshTransformsBytes wants
// them. Rotations start as the identity, joint types as Invalid, everything else as zeros.
struct MeshTransformTables {
    MeshTransformTables(size_t numBodies, size_t numJoints);

    // ReadMeshTransformsBytes into these tables.
    void Read(Span<const char> bytes, Error& error);

    std::vector<Quaternion> rotations;
    std::vector<NdArray<float, 3>> translations;
    std::vector<int32_t> linkParents;
    std::vector<ArticulatedJointType> jointTypes;
    std::vector<ArticulatedCycleJoint> cycleJoints;
    std::vector<NdArray<float, 3>> jointAxes;
    std::vector<NdArray<float, 3>> jointPositions;
    std::vector<NdArray<float, 3>> jointLowers;
    std::vector<NdArray<float, 3>> jointUppers;
    std::vector<MeshTransformName> jointNames;
    std::vector<MeshTransformName> linkNames;
    bool hasJointLimits = false;
    bool hasJointNames = false;
    bool hasLinkNames = false;
};

} // namespace tarvo::hdf5

namespace tarvo {

// A loaded decoder network of a continuous reduced-order model, with the model's uniform scale
// folded in: reference positions go in and displacements come out in the model's units.
struct CromDecoderModel {
    // Sizes chain and the last layer has n outputs.
    MLP decoder;
    // The n output means followed by the n standard deviations.
    Matrix<float, -1, 1> invStandardizeQ;
};

namespace rom {

// A linear reduced-order basis: the file's R x C values in the file's (row-major) order.
struct LinearRomData {
    bool transformLayer = false;
    Matrix<float, -1, -1, krylov::Direction::RowMajor> basis;
};

// A kind of model the file readers never produce.
struct PolynomialCromData {
    int32_t order = 0;
    bool transformLayer = false;
};

struct NeuralNetCromData {
    bool transformLayer = false;
    int32_t latentStateSize = 0;
    std::optional<MLP> encoder;
    // The encoder's n input means followed by its n standard deviations, both scaled.
    std::optional<Matrix<float, -1, 1>> encoderStandardizeQ;
    CromDecoderModel decoder;
    Matrix<float, -1, 1> latentStateForZeroDisplacement;
};

using RomData = std::variant<LinearRomData, PolynomialCromData, NeuralNetCromData>;

// Element samples for hyper-reduction: element indices and their weights.
struct SampleMesh {
    DynamicArray<int32_t> volumeElements;
    DynamicArray<float> volumeElementWeights;
    DynamicArray<int32_t> boundaryElements;
    DynamicArray<float> boundaryElementWeights;
};

} // namespace rom

// The experimental groups of a model file, each keyed by the name of its group.
struct ExperimentalModelData {
    std::unordered_map<std::string, rom::RomData> rom;
    std::unordered_map<std::string, rom::SampleMesh> sampleMeshes;
    std::unordered_map<std::string, ContactSamplesBsh> bsh;
};

namespace hdf5 {

// Loads the decoder network stored in the group groupName (a path below the root group) of
// the file at path, folding in the model's uniform scale. Empty on failure.
std::optional<CromDecoderModel> LoadCromDecoderModel(std::string_view path, std::string_view groupName, float scale,
                                                     Error& error);

// Loads the groups "rom", "sample_meshes" and (for a tetrahedral mesh) "bsh" of a model file.
// modelData is the model already loaded from the same file, with scale and transform baked in;
// sample and hierarchy face indices refer to the boundary faces of its tetrahedral mesh. On
// failure the record must not be used.
ExperimentalModelData LoadExperimentalModelDataFromFile(std::string_view path, const ModelData& modelData,
                                                        const NdArray<float, 3>& scale, const TransformRT& transform,
                                                        Error& error);
ExperimentalModelData LoadExperimentalModelDataFromBytes(Span<const char> bytes, const ModelData& modelData,
                                                         const NdArray<float, 3>& scale, const TransformRT& transform,
                                                         Error& error);

} // namespace hdf5
} // namespace tarvo
