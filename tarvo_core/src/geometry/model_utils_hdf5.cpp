/*
 * Maps a model to a tree of HDF5 groups and back: arrays become datasets, small fixed values
 * become attributes, and optional parts become groups that are left out when absent. WriteModel
 * and ReadModel walk the same sections and depend on matching names, column counts and component
 * order, so a change on one side needs its counterpart on the other. The reader also accepts older
 * names and encodings that the writer no longer produces. Byte input is read twice, first in a
 * child process and then in this one. The entry points hold the HDF5 lock while a reader or writer
 * is open.
 */
#include "tarvo_core/geometry/model_utils_hdf5.h"

#include <H5Cpp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "model_enum_names.h"
#include "tarvo_core/utils/group_rw_h5.h"
#include "tarvo_core/utils/hdf5_utils.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/string_utils.h"
#include "utils/group_rw_h5_checked.h"

namespace tarvo::model {

namespace {

// Groups that a file may contain but ModelData cannot hold. ReadModel turns their presence into a
// flag, and WarnIfOverwritingExperimentalDataH5 names them before they are lost.
constexpr const char* kExperimentalGroups[] = {"rom", "sample_meshes", "bsh"};

// ---- writing ----------------------------------------------------------------------------------

template <typename T>
void WriteRows(GroupWriter& writer, std::string_view name, Span<const T> values, uint64_t columns, Error& error) {
    // The row count is derived, so columns must not be zero and should divide the length evenly:
    // 12 values in 3 columns give extents 4 and 3. Callers that take columns from the model check
    // it first.
    const std::array<uint64_t, 2> extents{values.size() / columns, columns};
    writer.WriteDataset(name, values, Span<const uint64_t>(extents.data(), extents.size()), error);
}

template <typename T> void WriteVector(GroupWriter& writer, std::string_view name, Span<const T> values, Error& error) {
    // Writes a dataset of rank 1, which is the rank the reader asks for. An empty span is still
    // written, with extent 0, so callers that want it left out must test for that.
    const uint64_t extent = values.size();
    writer.WriteDataset(name, values, Span<const uint64_t>(&extent, 1), error);
}

void WriteFloats(GroupWriter& writer, std::string_view name, std::initializer_list<float> values, Error& error) {
    // The values go into an attribute, not a dataset. The list's storage lasts until the end of
    // the caller's statement, which is long enough for this call.
    writer.WriteAttribute(name, Span<const float>(values.begin(), values.size()), error);
}

void WriteXyz(GroupWriter& writer, std::string_view name, const NdArray<float, 3>& v, Error& error) {
    WriteFloats(writer, name, {v[0], v[1], v[2]}, error);
}

// The fourth lane is dropped in the file; ReadXyzInto puts 1 back in its place.
void WriteXyz(GroupWriter& writer, std::string_view name, const Simd<float, 4>& v, Error& error) {
    WriteFloats(writer, name, {v[0], v[1], v[2]}, error);
}

// The order is x, y, z, w with the scalar part last, and ReadQuaternion relies on it.
void WriteQuaternion(GroupWriter& writer, std::string_view name, const Quaternion& q, Error& error) {
    WriteFloats(writer, name, {q.x, q.y, q.z, q.w}, error);
}

// Writes into the group the writer is currently in, so the caller enters it first. The same layout
// serves both meshes; just the name of the weights group differs, "skinning" for the simulated
// mesh and "embedding" for the visual one.
void WriteMesh(GroupWriter& writer, const MeshDataView& mesh, const char* skinningGroup, Error& error) {
    // The element size becomes the column count of the connectivity, and WriteRows divides by it.
    if (mesh.nodesPerElement < 1) {
        TARVO_SET_ERROR(error, "Mesh data must have at least one node per element.");
        return;
    }
    WriteRows(writer, "coordinates", mesh.coordinates, 3, error);
    // Without elements no dataset is written, and ReadMesh has its own rule for a file that lacks
    // one.
    if (!mesh.connectivity.empty()) {
        WriteRows(writer, "connectivity", mesh.connectivity, static_cast<uint64_t>(mesh.nodesPerElement), error);
    }
    if (mesh.skinning && error.IsOK()) {
        // The scope keeps the writer inside the group until it is destroyed, so it has to stay a
        // named local for as long as datasets are written there.
        GroupWriter::GroupScope scope = writer.EnterGroup(skinningGroup, error);
        if (!error.IsOK()) {
            return;
        }
        const int32_t perNode = mesh.skinning->weightsPerNode;
        // Checked before WriteRows for the same reason as the element size: it is the divisor.
        // With 4 per node, 400 weights become 100 rows.
        if (perNode < 1) {
            TARVO_SET_ERROR(error, "Skinning data must have at least one weight per node.");
            return;
        }
        WriteRows(writer, "weights", mesh.skinning->weights, static_cast<uint64_t>(perNode), error);
        WriteRows(writer, "indices", mesh.skinning->indices, static_cast<uint64_t>(perNode), error);
    }
}

// The type must be an enumeration, because the cast is not checked. Returns null for a value that
// names no item.
const char* EnumItemName(const RIdidive::TypeInfo& type, uint64_t value) {
    const RIdidive::EnumItem* item = static_cast<const RIdidive::EnumTypeInfo&>(type).FindItemByValue(value);
    return item != nullptr ? item->_name : nullptr;
}

// Stores the enumerations by name, so a file does not depend on their numeric values. Both names
// must exist, which is why the loaders refuse unknown numbers before a model gets this far.
void WriteMaterial(GroupWriter& writer, const PerElementSoftMaterialDataView& material, Error& error) {
    const char* typeName = EnumItemName(RIdidiveTypeTraits<SoftMaterialType>::GetTypeInfo(),
                                        RIdidive::detail::EnumValueToUInt64(material.type));
    TARVO_ASSERT_MSG(typeName != nullptr, "Unknown SoftMaterialType enum value.");
    const char* psdName = EnumItemName(RIdidiveTypeTraits<MaterialPsdStrategy>::GetTypeInfo(),
                                       RIdidive::detail::EnumValueToUInt64(material.psdStrategy));
    TARVO_ASSERT_MSG(psdName != nullptr, "Unknown MaterialPsdStrategy enum value.");
    writer.WriteAttribute("type", std::string_view(typeName), error);
    writer.WriteAttribute("psd_strategy", std::string_view(psdName), error);
    const std::pair<const char*, Span<const float>> arrays[] = {
        {"youngs_modulus", material.youngsModulus}, {"poisson_ratio", material.poissonRatio},
        {"aniso_alpha", material.anisoAlpha},       {"aniso_length", material.anisoLength},
        {"aniso_theta", material.anisoTheta},       {"aniso_phi", material.anisoPhi},
        {"arap_stiffness", material.arapStiffness}};
    // Empty arrays are omitted, and the reader leaves the matching member empty when the dataset
    // is missing, so the two states survive a round trip.
    for (const auto& [name, values] : arrays) {
        if (!values.empty()) {
            WriteVector(writer, name, values, error);
        }
    }
    if (!material.shapeTargetTensor.empty()) {
        // Six values per row, which ReadMaterial checks: 12 floats are written as 2 by 6.
        WriteRows(writer, "shape_target_tensor", material.shapeTargetTensor, 6, error);
    }
}

// Writes one section after another and returns at the first that fails, leaving it to SaveToFileH5
// to finish or discard the file. Each scope is local to its block, so the writer is back at the
// root before the next section begins.
void WriteModel(GroupWriter& writer, const ModelDataView& model, Error& error) {
    if (model.mesh) {
        GroupWriter::GroupScope scope = writer.EnterGroup("mesh", error);
        WriteMesh(writer, *model.mesh, "skinning", error);
        if (error.IsOK()) {
            // Present but empty is kept as such: the reader tells it from absent.
            if (model.blending) {
                GroupWriter::GroupScope blendingScope = writer.EnterGroup("blending", error);
                for (const BlendingDataView& entry : *model.blending) {
                    if (!error.IsOK()) {
                        break;
                    }
                    // The shape name is stored as the name of the group and nowhere else;
                    // ReadBlending recovers it from there.
                    GroupWriter::GroupScope entryScope = writer.EnterGroup(entry.sourceShape, error);
                    // The extents come from the weights and are used for the indices too, so both
                    // arrays must have the same length. Eight weights give 4 rows of 2.
                    const std::array<uint64_t, 2> extents{entry.weights.size() / 2, 2};
                    const Span<const uint64_t> dims(extents.data(), extents.size());
                    writer.WriteDataset("weights", entry.weights, dims, error);
                    writer.WriteDataset("indices", entry.indices, dims, error);
                }
            }
            if (model.constrainedNodes) {
                WriteVector(writer, "constrained_nodes", *model.constrainedNodes, error);
            }
            if (model.elementFrameAxes) {
                WriteRows(writer, "element_frame_axes", *model.elementFrameAxes, 3, error);
            }
        }
    }
    if (!error.IsOK()) {
        return;
    }
    if (model.visualMesh) {
        GroupWriter::GroupScope scope = writer.EnterGroup("visual_mesh", error);
        WriteMesh(writer, *model.visualMesh, "embedding", error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (model.sdf) {
        GroupWriter::GroupScope scope = writer.EnterGroup("sdf", error);
        const GridSdfDataView& sdf = *model.sdf;
        // The dimensions are signed, and the casts below would turn -1 into an enormous extent, so
        // a value under 1 is reported as an error.
        if (error.IsOK() && (sdf.dims[0] < 1 || sdf.dims[1] < 1 || sdf.dims[2] < 1)) {
            TARVO_SET_ERROR(error, "Invalid SDF grid dimensions");
        }
        const std::array<uint64_t, 3> extents{static_cast<uint64_t>(sdf.dims[0]), static_cast<uint64_t>(sdf.dims[1]),
                                              static_cast<uint64_t>(sdf.dims[2])};
        writer.WriteDataset("grid", sdf.values, Span<const uint64_t>(extents.data(), extents.size()), error);
        WriteXyz(writer, "grid_min", sdf.bounds.min, error);
        WriteXyz(writer, "grid_max", sdf.bounds.max, error);
        WriteXyz(writer, "collider_min", sdf.negativeValueBounds.min, error);
        WriteXyz(writer, "collider_max", sdf.negativeValueBounds.max, error);
        // Scale, rotation and translation are separate optionals. Leaving out the attribute keeps
        // "not set" distinct from an identity value when the file is read again.
        if (sdf.scale) {
            WriteXyz(writer, "scale", *sdf.scale, error);
        }
        if (sdf.rotation) {
            WriteQuaternion(writer, "rotation", *sdf.rotation, error);
        }
        if (sdf.translation) {
            WriteXyz(writer, "translation", *sdf.translation, error);
        }
    }
    if (!error.IsOK()) {
        return;
    }
    if (model.material) {
        GroupWriter::GroupScope scope = writer.EnterGroup("material", error);
        WriteMaterial(writer, *model.material, error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (model.box) {
        GroupWriter::GroupScope scope = writer.EnterGroup("box", error);
        WriteXyz(writer, "center", model.box->center, error);
        WriteXyz(writer, "half_extents", model.box->halfExtents, error);
        WriteQuaternion(writer, "rotation", model.box->rotation, error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (model.sphere) {
        GroupWriter::GroupScope scope = writer.EnterGroup("sphere", error);
        WriteXyz(writer, "center", model.sphere->center, error);
        // Stored as an attribute with one element, which the reader fetches as a single value.
        WriteFloats(writer, "radius", {model.sphere->radius}, error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (model.plane) {
        GroupWriter::GroupScope scope = writer.EnterGroup("plane", error);
        WriteXyz(writer, "normal", model.plane->normal, error);
        WriteFloats(writer, "distance", {model.plane->distance}, error);
    }
}

// ---- reading ----------------------------------------------------------------------------------

// An extent that counts elements or columns in memory. A dataset of zero rows can declare any
// number of columns without holding data, so columns are checked here, not by the size guard.
bool FitsInt32(uint64_t extent) {
    // The bound is inclusive: 2147483647 passes and 2147483648 does not. Callers cast extents to a
    // signed 32-bit integer after this test.
    return extent <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
}

template <typename T>
DynamicArray<uint64_t> ReadMatrix(GroupReader& reader, std::string_view name, DynamicArray<T>& out, Error& error) {
    // Returns the extents as rows and columns. The column count may be looked at only after the
    // read succeeded, since the dimensions mean nothing otherwise.
    DynamicArray<uint64_t> dims = ReadDatasetOfRank(reader, name, 2, out, error);
    if (error.IsOK() && !FitsInt32(dims[1])) {
        TARVO_SET_ERROR(error, "Dataset is too large.");
    }
    return dims;
}

void ReadFloats(GroupReader& reader, std::string_view name, float* out, size_t count, Error& error) {
    reader.ReadAttribute(name, Span<float>(out, count), error);
}

NdArray<float, 3> ReadXyz(GroupReader& reader, std::string_view name, Error& error) {
    // The result starts as zeros, and error is not tested here. Callers may read several vectors
    // in a row and test once at the end.
    NdArray<float, 3> v{};
    ReadFloats(reader, name, v.data(), 3, error);
    return v;
}

void ReadXyzInto(GroupReader& reader, std::string_view name, Simd<float, 4>& v, Error& error) {
    const NdArray<float, 3> xyz = ReadXyz(reader, name, error);
    // On failure v keeps its earlier value. On success the fourth lane is set to 1, as the file
    // holds three components.
    if (error.IsOK()) {
        v = Simd<float, 4>{xyz[0], xyz[1], xyz[2], 1.0f};
    }
}

Quaternion ReadQuaternion(GroupReader& reader, std::string_view name, Error& error) {
    // Same x, y, z, w order as WriteQuaternion. If error is set, by this read or an earlier one,
    // the result is the identity and not a half-read rotation.
    float q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    ReadFloats(reader, name, q, 4, error);
    return error.IsOK() ? Quaternion{q[0], q[1], q[2], q[3]} : Quaternion::Identity();
}

// Reads from the group the reader is currently in, and serves both the simulated and the visual
// mesh. On failure the mesh is left partly filled, so the caller must go by error.
void ReadMesh(GroupReader& reader, MeshData& mesh, Error& error) {
    const DynamicArray<uint64_t> coordinateDims = ReadMatrix(reader, "coordinates", mesh.coordinates, error);
    if (!error.IsOK()) {
        return;
    }
    if (coordinateDims[1] != 3) {
        TARVO_SET_ERROR(error, "Mesh coordinates should be an Nx3 dataset for N nodes.");
        return;
    }
    if (reader.HasDataset("connectivity")) {
        const DynamicArray<uint64_t> dims = ReadMatrix(reader, "connectivity", mesh.connectivity, error);
        if (!error.IsOK()) {
            return;
        }
        // The element size is not stored on its own; it is the column count, so a 500 by 4 dataset
        // means 4 nodes per element. ReadMatrix has checked that it fits the cast.
        mesh.nodesPerElement = static_cast<int32_t>(dims[1]);
    } else {
        // With no connectivity there is no column count to take the element size from, so a fixed
        // value of 2 is used.
        mesh.nodesPerElement = 2;
    }
    // One reader handles both names. If a group has both, "embedding" wins and "skinning" is not
    // read.
    const char* skinningGroup = reader.HasGroup("embedding") ? "embedding" : "skinning";
    if (!reader.HasGroup(skinningGroup)) {
        return;
    }
    SkinningData& skinning = mesh.skinning.emplace();
    GroupReader::GroupScope scope = reader.EnterGroup(skinningGroup, error);
    const DynamicArray<uint64_t> weightDims = ReadMatrix(reader, "weights", skinning.weights, error);
    const DynamicArray<uint64_t> indexDims = ReadMatrix(reader, "indices", skinning.indices, error);
    // Must precede the use of the extents below, because either of the two reads may have failed.
    if (!error.IsOK()) {
        return;
    }
    skinning.weightsPerNode = static_cast<int32_t>(weightDims[1]);
    // Compares rows as well as columns: weights of 100 by 4 with indices of 100 by 3 are refused,
    // and so are 100 rows against 99.
    if (weightDims != indexDims) {
        TARVO_SET_ERROR(error, "Skinning weights and indices should be the same size");
    }
}

void ReadBlending(GroupReader& reader, DynamicArray<BlendingData>& blending, Error& error) {
    // Each subgroup is one entry, and its name is the source shape. An error from this call is
    // caught by the test at the top of the loop.
    const DynamicArray<std::string> names = reader.GetGroupNames(error);
    for (const std::string& name : names) {
        if (!error.IsOK()) {
            return;
        }
        // The reference is used within this pass only, because the next emplace_back may move the
        // entries.
        BlendingData& entry = blending.emplace_back();
        entry.sourceShape.assign(name.data(), name.size());
        GroupReader::GroupScope scope = reader.EnterGroup(name, error);
        const DynamicArray<uint64_t> weightDims = ReadDatasetOfRank(reader, "weights", 2, entry.weights, error);
        const DynamicArray<uint64_t> indexDims = ReadDatasetOfRank(reader, "indices", 2, entry.indices, error);
        if (!error.IsOK()) {
            return;
        }
        // Equality is tested first, so the column test that follows needs to look at the weights
        // alone to cover both datasets.
        if (weightDims != indexDims) {
            TARVO_SET_ERROR(error, "Blending dataset dimensions do not match for weights and indices.");
        } else if (weightDims[1] != 2) {
            TARVO_SET_ERROR(error, "Blending weights and indices datasets should have dimension Nx2 for N nodes.");
        }
    }
}

void ReadSdf(GroupReader& reader, GridSdfData& sdf, Error& error) {
    // The extents are checked before any data is read: a huge grid is refused by its shape.
    const DynamicArray<uint64_t> dims = reader.GetDatasetDims("grid", error);
    if (!error.IsOK()) {
        return;
    }
    if (dims.size() != 3) {
        TARVO_SET_ERROR(error, "Dataset has the wrong number of dimensions");
        return;
    }
    for (uint64_t extent : dims) {
        if (!FitsInt32(extent)) {
            TARVO_SET_ERROR(error, "Grid SDF data is too large");
            return;
        }
    }
    // The read goes ahead once each extent is known to fit a signed 32-bit integer, which also
    // makes the casts to int below lossless.
    ReadDatasetOfRank(reader, "grid", 3, sdf.values, error);
    if (!error.IsOK()) {
        return;
    }
    sdf.dims = {static_cast<int>(dims[0]), static_cast<int>(dims[1]), static_cast<int>(dims[2])};
    ReadXyzInto(reader, "grid_min", sdf.bounds.min, error);
    ReadXyzInto(reader, "grid_max", sdf.bounds.max, error);
    ReadXyzInto(reader, "collider_min", sdf.negativeValueBounds.min, error);
    ReadXyzInto(reader, "collider_max", sdf.negativeValueBounds.max, error);
    if (!error.IsOK()) {
        return;
    }
    if (reader.HasAttribute("scale")) {
        // The scale may be stored as one number or as three. A single 2.5 becomes {2.5, 2.5, 2.5};
        // any other count goes to ReadXyz, which asks for three.
        const size_t count = reader.GetAttributeNumElements("scale", error);
        if (error.IsOK() && count == 1) {
            const float s = ReadSingleValueAttributeFloat(reader, "scale", error);
            sdf.scale = NdArray<float, 3>{s, s, s};
        } else {
            sdf.scale = ReadXyz(reader, "scale", error);
        }
    }
    // An earlier failure stops the optional attributes from being set, so they do not end up
    // holding placeholder values.
    if (error.IsOK() && reader.HasAttribute("rotation")) {
        sdf.rotation = ReadQuaternion(reader, "rotation", error);
    }
    if (error.IsOK() && reader.HasAttribute("translation")) {
        sdf.translation = ReadXyz(reader, "translation", error);
    }
}

bool IsStringAttribute(GroupReader& reader, std::string_view name) {
    // The question is asked by trying, with an error of its own, so that a numeric attribute does
    // not fail the load. Any failure counts as "not a string", and the caller's next read then
    // reports a real problem through the real error.
    Error probe;
    reader.GetStringAttributeSize(name, probe);
    return probe.IsOK();
}

// Accepts four forms: either attribute name, holding either text or an integer. ReadMaterial has
// already made sure that exactly one of the two names is present.
void ReadMaterialType(GroupReader& reader, PerElementSoftMaterialData& material, Error& error) {
    const bool olderName = reader.HasAttribute("material_type");
    const char* name = olderName ? "material_type" : "type";
    if (olderName) {
        TARVO_LOG_WARNING("HDF5 attribute ['material']['material_type'] is deprecated. Support will be removed in a "
                          "future release. Please rename to ['material']['type'] or use model::SaveToFile to "
                          "re-export the HDF5 file with the new schema.");
    }
    if (!IsStringAttribute(reader, name)) {
        const int32_t value = ReadSingleValueAttributeInt32(reader, name, error);
        if (!error.IsOK()) {
            return;
        }
        TARVO_LOG_WARNING("Integer-based encoding for HDF5 attribute ['material']['%s'] is deprecated. Support will "
                          "be removed in a future release. Please use model::SaveToFile to re-export the HDF5 file "
                          "with string-based encoding.",
                          name);
        // Only values that name an item are taken: the writer and the materials index tables by
        // the type, so an unknown number from a file must not get any further.
        if (!model_detail::IsEnumItem(static_cast<SoftMaterialType>(value))) {
            TARVO_LOG_WARNING("Material type %d is not a SoftMaterialType.", value);
            TARVO_SET_ERROR(error, "Unknown SoftMaterialType in HDF5 file.");
            return;
        }
        material.type = static_cast<SoftMaterialType>(value);
        return;
    }
    const std::string text = ReadStringAttribute(reader, name, error);
    if (!error.IsOK()) {
        return;
    }
    // The lenient lookup is the one the JSON route uses as well, so both formats accept the same
    // spellings.
    const RIdidive::EnumItem* item =
        model_detail::FindEnumItemLenient(RIdidiveTypeTraits<SoftMaterialType>::GetTypeInfo(), text);
    if (item == nullptr) {
        TARVO_LOG_WARNING("Material type '%s' is not a SoftMaterialType.", text.c_str());
        TARVO_SET_ERROR(error, "Unknown SoftMaterialType in HDF5 file.");
        return;
    }
    material.type = static_cast<SoftMaterialType>(static_cast<int32_t>(item->_value));
}

// Rejects contradictory input before reading any data. Where an older and a current name both
// exist, each would fill the same member, and picking one would silently drop the other, so a file
// with both is an error.
void ReadMaterial(GroupReader& reader, PerElementSoftMaterialData& material, Error& error) {
    const bool hasType = reader.HasAttribute("type");
    const bool hasOlderType = reader.HasAttribute("material_type");
    // The type is required, unlike the other parts of the material, which may be missing.
    if (!hasType && !hasOlderType) {
        TARVO_SET_ERROR(error, "Missing material type.");
        return;
    }
    if (hasType && hasOlderType) {
        TARVO_SET_ERROR(error, "Both 'type' and 'material_type' found. Exactly one must be provided.");
        return;
    }
    if (reader.HasDataset("arap_stiffness") && reader.HasDataset("mu")) {
        TARVO_SET_ERROR(error, "Both 'arap_stiffness' and 'mu' found. At most one may be provided.");
        return;
    }
    if (reader.HasDataset("shape_target_tensor") && reader.HasDataset("shape_targets")) {
        TARVO_SET_ERROR(error, "Both 'shape_target_tensor' and 'shape_targets' found. At most one may be provided.");
        return;
    }
    ReadMaterialType(reader, material, error);
    if (!error.IsOK()) {
        return;
    }
    // Optional: without the attribute the material keeps the strategy it was constructed with.
    if (reader.HasAttribute("psd_strategy")) {
        if (!IsStringAttribute(reader, "psd_strategy")) {
            TARVO_SET_ERROR(error, "Integer-based encoding for HDF5 attribute 'psd_strategy' is no longer supported. "
                                   "Please update the HDF5 file to use string-based encoding.");
            return;
        }
        const std::string text = ReadStringAttribute(reader, "psd_strategy", error);
        if (!error.IsOK()) {
            return;
        }
        const RIdidive::EnumItem* item =
            model_detail::FindEnumItemLenient(RIdidiveTypeTraits<MaterialPsdStrategy>::GetTypeInfo(), text);
        if (item == nullptr) {
            TARVO_LOG_WARNING("PSD strategy '%s' is not a MaterialPsdStrategy.", text.c_str());
            TARVO_SET_ERROR(error, "Unknown MaterialPsdStrategy in HDF5 file.");
            return;
        }
        material.psdStrategy = static_cast<MaterialPsdStrategy>(static_cast<int32_t>(item->_value));
    }
    // The ARAP stiffness is left out of this table because it has an older name as well and is
    // handled separately below.
    const std::pair<const char*, DynamicArray<float>*> arrays[] = {
        {"youngs_modulus", &material.youngsModulus}, {"poisson_ratio", &material.poissonRatio},
        {"aniso_alpha", &material.anisoAlpha},       {"aniso_length", &material.anisoLength},
        {"aniso_theta", &material.anisoTheta},       {"aniso_phi", &material.anisoPhi}};
    for (const auto& [name, values] : arrays) {
        // The loop runs on after a failure but reads nothing more, and the test after it leaves
        // the function.
        if (error.IsOK() && reader.HasDataset(name)) {
            ReadDatasetOfRank(reader, name, 1, *values, error);
        }
    }
    if (!error.IsOK()) {
        return;
    }
    if (reader.HasDataset("arap_stiffness")) {
        ReadDatasetOfRank(reader, "arap_stiffness", 1, material.arapStiffness, error);
    } else if (reader.HasDataset("mu")) {
        TARVO_LOG_WARNING("HDF5 dataset 'mu' for ARAP stiffness is deprecated. Support will be removed in a future "
                          "release. Please rename to 'arap_stiffness' or use model::SaveToFile to re-export the HDF5 "
                          "file with the new schema.");
        // The older dataset has the same rank and fills the same member; the next save therefore
        // writes it under the current name.
        ReadDatasetOfRank(reader, "mu", 1, material.arapStiffness, error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (reader.HasDataset("shape_target_tensor")) {
        const DynamicArray<uint64_t> dims =
            ReadDatasetOfRank(reader, "shape_target_tensor", 2, material.shapeTargetTensor, error);
        if (error.IsOK() && dims[1] != 6) {
            TARVO_SET_ERROR(error, "shape_target_tensor has incorrect number of columns.");
        }
    } else if (reader.HasDataset("shape_targets")) {
        TARVO_LOG_WARNING("HDF5 dataset 'shape_targets' for shape target tensor is deprecated. Support will be "
                          "removed in a future release. Please rename to 'shape_target_tensor' or use "
                          "model::SaveToFile to re-export the HDF5 file with the new schema.");
        const DynamicArray<uint64_t> dims =
            ReadDatasetOfRank(reader, "shape_targets", 2, material.shapeTargetTensor, error);
        if (error.IsOK() && dims[1] != 6) {
            TARVO_SET_ERROR(error, "shape_targets has incorrect number of columns.");
        }
    }
}

// Expects out to be freshly reset, since it fills the parts it finds and does not clear the
// others. An optional is created only when its group or dataset exists, so absent and empty stay
// distinct. On failure the parts read so far remain in out.
void ReadModel(GroupReader& reader, ModelData& out, Error& error) {
    if (reader.HasGroup("mesh")) {
        GroupReader::GroupScope scope = reader.EnterGroup("mesh", error);
        // If the group could not be entered, the reader may not be positioned in it, so the mesh
        // is neither created nor read.
        if (error.IsOK()) {
            ReadMesh(reader, out.mesh.emplace(), error);
        }
        // These parts belong to the mesh and are stored inside its group, so they must be read
        // while the scope above is alive.
        if (error.IsOK() && reader.HasGroup("blending")) {
            GroupReader::GroupScope blendingScope = reader.EnterGroup("blending", error);
            ReadBlending(reader, out.blending.emplace(), error);
        }
        if (error.IsOK() && reader.HasDataset("constrained_nodes")) {
            ReadDatasetOfRank(reader, "constrained_nodes", 1, out.constrainedNodes.emplace(), error);
        }
        if (error.IsOK() && reader.HasDataset("element_frame_axes")) {
            const DynamicArray<uint64_t> dims =
                ReadMatrix(reader, "element_frame_axes", out.elementFrameAxes.emplace(), error);
            if (error.IsOK() && dims[1] != 3) {
                TARVO_SET_ERROR(error, "The element_frame_axes dataset should have dimensions Nx3 for N elements.");
            }
        }
    }
    if (!error.IsOK()) {
        return;
    }
    if (reader.HasGroup("visual_mesh")) {
        GroupReader::GroupScope scope = reader.EnterGroup("visual_mesh", error);
        const DynamicArray<std::string> datasets = reader.GetDatasetNames(error);
        // A visual mesh group without any dataset counts as no visual mesh. ReadMesh would
        // otherwise fail on it for lack of coordinates.
        if (error.IsOK() && !datasets.empty()) {
            ReadMesh(reader, out.visualMesh.emplace(), error);
        }
    }
    if (!error.IsOK()) {
        return;
    }
    if (reader.HasGroup("sdf")) {
        GroupReader::GroupScope scope = reader.EnterGroup("sdf", error);
        ReadSdf(reader, out.sdf.emplace(), error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (reader.HasGroup("material")) {
        GroupReader::GroupScope scope = reader.EnterGroup("material", error);
        ReadMaterial(reader, out.material.emplace(), error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (reader.HasGroup("box")) {
        GroupReader::GroupScope scope = reader.EnterGroup("box", error);
        // The components are read without a test in between; the check after the block catches a
        // failure of any of them.
        Box& box = out.box.emplace();
        box.center = ReadXyz(reader, "center", error);
        box.halfExtents = ReadXyz(reader, "half_extents", error);
        box.rotation = ReadQuaternion(reader, "rotation", error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (reader.HasGroup("sphere")) {
        GroupReader::GroupScope scope = reader.EnterGroup("sphere", error);
        Sphere& sphere = out.sphere.emplace();
        sphere.center = ReadXyz(reader, "center", error);
        sphere.radius = ReadSingleValueAttributeFloat(reader, "radius", error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (reader.HasGroup("plane")) {
        GroupReader::GroupScope scope = reader.EnterGroup("plane", error);
        Plane& plane = out.plane.emplace();
        plane.normal = ReadXyz(reader, "normal", error);
        plane.distance = ReadSingleValueAttributeFloat(reader, "distance", error);
    }
    if (!error.IsOK()) {
        return;
    }
    // Looks at the root, after the scopes above have closed. The flag records that such data
    // exists; none of it is loaded, so saving the model again would not carry it over.
    for (const char* group : kExperimentalGroups) {
        out.experimentalDataDetected = out.experimentalDataDetected || reader.HasGroup(group);
    }
}

} // namespace

void SaveToFileH5(const ModelDataView& model, std::string_view path, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // Declared before the writer, so if the writer is still owned here at the end of the function,
    // it is destroyed before the lock is released. The same order is kept in the functions below.
    hdf5::ScopedLock lock;
    std::unique_ptr<GroupWriter> writer = CreateGroupWriterHDF5(path, error);
    if (!writer) {
        return;
    }
    // The result is not tested here, because FinishGroupWriter has to run after a failure too; it
    // uses error to decide what becomes of the written file.
    WriteModel(*writer, model, error);
    // A failed write is discarded here, so the previous file at path stays as it was.
    FinishGroupWriter(std::move(writer), error);
}

// Opens the path directly in the calling process. The byte loaders below are the ones that try the
// reading in a child process first.
void LoadFromFileUnvalidatedH5(ModelData& out, std::string_view path, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    hdf5::ScopedLock lock;
    std::unique_ptr<GroupReader> reader = CreateGroupReaderHDF5(path, error, nullptr);
    if (!reader) {
        return;
    }
    // Reset only once the file is open: if it cannot be opened, out keeps its contents, whereas a
    // failure while reading leaves a partial model.
    out = ModelData();
    ReadModel(*reader, out, error);
}

namespace {

// The bytes must be ones that CheckReadableInChildProcess covers. The function is called from both
// sides: inside the child as the trial, and in this process for the real result.
void ReadModelFromCheckedBytes(ModelData& out, Span<const char> bytes, Error& error) {
    hdf5::ScopedLock lock;
    std::unique_ptr<GroupReader> reader = CreateGroupReaderFromCheckedBytesHDF5(bytes, error, nullptr);
    if (!reader) {
        return;
    }
    out = ModelData();
    ReadModel(*reader, out, error);
}

} // namespace

// Bytes from outside the process: the same reading runs in a child process first.
void LoadFromBytesUnvalidatedH5(ModelData& out, Span<const char> bytes, Error& error) {
    // Bytes without a path have no name of their own, so a fixed one is passed as the label.
    LoadFromBytesUnvalidatedH5(out, bytes, hdf5::kFileImageName, error);
}

void LoadFromBytesUnvalidatedH5(ModelData& out, Span<const char> bytes, std::string_view what, Error& error) {
    hdf5::CheckReadableInChildProcess(
        what,
        [&] {
            // What the child reads stays in the child's memory, so the model is scratch and the
            // real reading is repeated afterwards. Its error is dropped as well: an ordinary
            // failure, such as a missing dataset, comes up again in the second reading and is
            // reported there.
            ModelData scratch;
            Error ignored;
            ReadModelFromCheckedBytes(scratch, bytes, ignored);
        },
        error);
    if (!error.IsOK()) {
        return;
    }
    // Runs the same function over the same bytes as the trial, which is what gives the trial its
    // meaning. A reading step added for one side alone would not have been tried beforehand.
    ReadModelFromCheckedBytes(out, bytes, error);
}

// Has no error argument on purpose of its contract: it can log a warning but cannot stop the save.
// SaveToFileImpl calls it before SaveToFileH5, and its lock is released on return, before that
// function takes its own.
void WarnIfOverwritingExperimentalDataH5(std::string_view path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(path), ec);
    // With no file there, or none whose status can be determined, nothing can be inspected and
    // there is nothing to warn about.
    if (status.type() == std::filesystem::file_type::not_found || status.type() == std::filesystem::file_type::none) {
        return;
    }
    hdf5::ScopedLock lock;
    // A file that is not HDF5 (a JSON model being replaced) must not log an error while probed.
    const bool errorChannelWasEnabled = log_impl::IsLogChannelEnabled(LogChannel::Error);
    // The channel is switched for the logger as a whole, so the earlier state is saved above and
    // put back after the probe. Switching it on unconditionally would enable a channel that had
    // been turned off.
    log_impl::EnableLogChannel(LogChannel::Error, false);
    std::vector<std::string> found;
    {
        // The inner block closes the reader before the channel is restored, so messages from
        // closing are silenced too, and the file is no longer open when the save begins. A failed
        // open leaves the list empty.
        Error probe;
        std::unique_ptr<GroupReader> reader = CreateGroupReaderHDF5(path, probe, nullptr);
        if (reader) {
            for (const char* group : kExperimentalGroups) {
                if (reader->HasGroup(group)) {
                    found.emplace_back(group);
                }
            }
        }
    }
    log_impl::EnableLogChannel(LogChannel::Error, errorChannelWasEnabled);
    if (!found.empty()) {
        const std::string pathText(path);
        // A file holding "rom" and "bsh" is reported as "rom, bsh", in the order of the group
        // table.
        const std::string names = Join(Span<const std::string>(found.data(), found.size()), ", ");
        TARVO_LOG_WARNING("Model file \"%s\" is being overwritten in a way that will lose data. The file previously "
                          "contained the following data types, which will not be preserved because they are not "
                          "supported by the ModelData struct: %s. If this was a mistake, then revert the change.",
                          pathText.c_str(), names.c_str());
    }
}

} // namespace tarvo::model
