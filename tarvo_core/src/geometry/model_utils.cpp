/*
 * Loads a model from a path or from bytes into ModelData and writes it back as HDF5 or JSON.
 * Loading picks a reader by file extension or explicit type; the validated entry points then run
 * AutoCorrect before Validate, while the unvalidated ones stop after reading. JSON takes one of
 * two routes: a flat older schema converted member by member, or the reflected form, whose
 * material name is normalized first. Failures travel in the Error argument, and the load and save
 * functions read or write nothing when it already holds one. The functions at the end repeat the
 * interface in model_utils by forwarding to model.
 */
#include "tarvo_core/geometry/model_utils.h"

#include <picojson.h>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "model_enum_names.h"
#include "tarvo_core/geometry/model_embedding.h"
#include "tarvo_core/geometry/model_transforms.h"
#include "tarvo_core/geometry/model_utils_hdf5.h"
#include "tarvo_core/geometry/model_utils_meshio.h"
#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/hdf5_utils.h"
#include "tarvo_core/utils/json_utils.h"
#include "tarvo_core/utils/string_utils.h"

namespace tarvo::model_detail {

// The flat schema JSON model files had before they held a reflected ModelData; read only.
struct BlendingDataDeprecated {
    // Becomes BlendingData::sourceShape when LoadLegacyJson converts the entry.
    std::string bone_subset;
    DynamicArray<float> weights;
    DynamicArray<int32_t> indices;
};

struct JsonModelDataDeprecated {
    // Nodes per element: 4 for tetrahedra, 3 for triangles. LoadLegacyJson refuses other values
    // before it divides by this one.
    int32_t element_size = 4;
    // Flat x, y, z triples, so four nodes take 12 values. A top-level key of this name is also
    // what makes LoadFromJsonValue choose the older schema.
    DynamicArray<float> coordinates;
    DynamicArray<int32_t> connectivity;
    int32_t visual_element_size = 3;
    DynamicArray<float> visual_coordinates;
    DynamicArray<int32_t> visual_connectivity;
    // Embedding weights and indices become the skinning data of the visual mesh, with four entries
    // per visual node.
    DynamicArray<float> embedding_weights;
    DynamicArray<int32_t> embedding_indices;
    int32_t num_skin_nodes = 0;
    // An empty array here means the mesh has no skinning; the indices alone do not create any.
    DynamicArray<float> weights;
    DynamicArray<int32_t> indices;
    DynamicArray<BlendingDataDeprecated> blending_data;
    int32_t num_constrained_nodes = 0;
    DynamicArray<int32_t> constrained_nodes;
};

} // namespace tarvo::model_detail

// The declarations stand outside the namespaces and name the structs in full. The fields
// registered below are the JSON keys of the older files, so renaming a member of these structs
// changes which files can be read.
SR_DeclareTypeInfo(, tarvo::model_detail::BlendingDataDeprecated)
SR_DeclareTypeInfo(, tarvo::model_detail::JsonModelDataDeprecated)

// clang-format off
SR_BeginStructNamed("BlendingDataDeprecated", tarvo::model_detail::BlendingDataDeprecated)
    SR_Field(bone_subset)
    SR_Field(weights)
    SR_Field(indices)
SR_EndStruct()

SR_BeginStructNamed("JsonModelDataDeprecated", tarvo::model_detail::JsonModelDataDeprecated)
    SR_Field(element_size)
    SR_Field(coordinates)
    SR_Field(connectivity)
    SR_Field(visual_element_size)
    SR_Field(visual_coordinates)
    SR_Field(visual_connectivity)
    SR_Field(embedding_weights)
    SR_Field(embedding_indices)
    SR_Field(num_skin_nodes)
    SR_Field(weights)
    SR_Field(indices)
    SR_Field(blending_data)
    SR_Field(num_constrained_nodes)
    SR_Field(constrained_nodes)
SR_EndStruct()
// clang-format on

namespace tarvo::model {

namespace {

using model_detail::JsonModelDataDeprecated;

// Reads a reflected value from JSON; false when the reflection layer counted any issue or threw.
bool DeserializeReflected(const picojson::value& value, void* object, const RIdidive::TypeInfo& type) {
    // The reader reports problems in two ways, a count and an exception, and both have to end as
    // false. On false the object may already be partly filled, so callers must not use it.
    int issues = 0;
    try {
        type.Deserialize(value, object, RIdidive::DeserializeFlags::None, issues);
    } catch (const std::exception& failure) {
        TARVO_LOG_WARNING("Reading JSON model data failed: %s", failure.what());
        return false;
    }
    return issues == 0;
}

// Converts the flat schema into a fresh ModelData. The checks come in two groups, each ended by a
// test of error: first that the value parsed and the element size is usable, then that the array
// lengths fit. The caller passes an error that is still OK and discards the model if this fails.
void LoadLegacyJson(ModelData& out, const picojson::value& value, Error& error) {
    JsonModelDataDeprecated legacy;
    if (!DeserializeReflected(value, &legacy, RIdidiveTypeTraits<JsonModelDataDeprecated>::GetTypeInfo())) {
        TARVO_SET_ERROR(error, "Failed to parse JSON model file");
    }
    if (legacy.element_size != 3 && legacy.element_size != 4) {
        TARVO_SET_ERROR(error, "Invalid element size.");
    }
    if (!error.IsOK()) {
        return;
    }
    if (legacy.connectivity.empty() || legacy.coordinates.empty()) {
        TARVO_SET_ERROR(error, "Connectivity and coordinates arrays must not be empty.");
    }
    if (legacy.coordinates.size() % 3 != 0) {
        TARVO_SET_ERROR(error, "Coordinates array must have 3 values per node.");
    }
    // The element size is 3 or 4 by now, so the remainder is well defined. With size 4, 20 indices
    // make five elements, and 22 are refused.
    if (legacy.connectivity.size() % static_cast<size_t>(legacy.element_size) != 0) {
        TARVO_SET_ERROR(error, "Connectivity array length must be a multiple of the element size.");
    }
    if (!error.IsOK()) {
        return;
    }
    // The checks above leave at least one full triple, so this is 1 or more and can serve as the
    // divisor for the skinning below. The count has to be taken before the coordinates are moved
    // out.
    const size_t numNodes = legacy.coordinates.size() / 3;
    MeshData& mesh = out.mesh.emplace();
    mesh.nodesPerElement = legacy.element_size;
    mesh.coordinates = std::move(legacy.coordinates);
    mesh.connectivity = std::move(legacy.connectivity);
    if (!legacy.weights.empty()) {
        SkinningData& skinning = mesh.skinning.emplace();
        // The older schema does not store the count per node, so it is derived from the array
        // length: 400 indices over 100 nodes give 4.
        skinning.weightsPerNode = static_cast<int32_t>(legacy.indices.size() / numNodes);
        skinning.indices = std::move(legacy.indices);
        skinning.weights = std::move(legacy.weights);
    }
    if (!legacy.blending_data.empty()) {
        DynamicArray<BlendingData>& blending = out.blending.emplace();
        for (model_detail::BlendingDataDeprecated& entry : legacy.blending_data) {
            BlendingData& converted = blending.emplace_back();
            converted.sourceShape.assign(entry.bone_subset.data(), entry.bone_subset.size());
            converted.indices = std::move(entry.indices);
            converted.weights = std::move(entry.weights);
        }
    }
    if (!legacy.constrained_nodes.empty()) {
        out.constrainedNodes = std::move(legacy.constrained_nodes);
    }
    // The visual mesh exists if it has coordinates. Its layout is fixed here, triangles with four
    // embedding weights per node, and the embedding is attached as ordinary skinning data.
    if (!legacy.visual_coordinates.empty()) {
        MeshData& visual = out.visualMesh.emplace();
        visual.nodesPerElement = 3;
        visual.coordinates = std::move(legacy.visual_coordinates);
        visual.connectivity = std::move(legacy.visual_connectivity);
        SkinningData& embedding = visual.skinning.emplace();
        embedding.weightsPerNode = 4;
        embedding.indices = std::move(legacy.embedding_indices);
        embedding.weights = std::move(legacy.embedding_weights);
    }
}

// Material type names written by hand use older names in any letter case; the reflection reader
// only knows them as recorded, so they are replaced by the current name first.
void NormalizeMaterialTypeName(picojson::value& value) {
    // Each step that does not find the expected shape returns without a change, so a missing
    // material or a type given as a number passes through to the reflection reader. Numbers are
    // checked afterwards in LoadFromJsonValue.
    if (!value.is<picojson::object>()) {
        return;
    }
    picojson::object& members = value.get<picojson::object>();
    const auto material = members.find("material");
    if (material == members.end() || !material->second.is<picojson::object>()) {
        return;
    }
    picojson::object& materialMembers = material->second.get<picojson::object>();
    const auto type = materialMembers.find("type");
    if (type == materialMembers.end() || !type->second.is<std::string>()) {
        return;
    }
    const RIdidive::EnumItem* item = model_detail::FindEnumItemLenient(
        RIdidiveTypeTraits<SoftMaterialType>::GetTypeInfo(), type->second.get<std::string>());
    // An unmatched name stays as written and is left for the reflection reader to judge.
    if (item != nullptr) {
        type->second = picojson::value(std::string(item->_name));
    }
}

// The reflection writer leaves empty optional fields out; the model file format spells them as
// null, at every level, so every file lists the same keys.
void AddNullForEmptyOptionals(const RIdidive::TypeInfo& type, picojson::value& value);

// Walks the fields of the type rather than the members of the object, since the aim is to find
// keys that are missing. With an empty optional field x, {"a": 1} becomes {"a": 1, "x": null}. The
// two functions call each other to reach nested structs.
void AddNullForEmptyOptionalsInFields(const RIdidive::StructTypeInfo& structure, picojson::object& members) {
    for (const RIdidive::FieldTypeInfo* field : structure._fields) {
        // A field marked DoNotSerialize is absent on purpose; without this test an optional one
        // would show up in the file as null.
        if (field == nullptr || field->_name == nullptr ||
            RIdidive::FindAttribute<RIdidive::Attribute_DoNotSerialize>(field->_attributes) != nullptr) {
            continue;
        }
        const auto member = members.find(field->_name);
        if (member == members.end()) {
            // A missing member of another kind is left missing, because null stands for an empty
            // optional and for nothing else here.
            if (field->_innerType->_coreType == RIdidive::CT_optional) {
                members[field->_name] = picojson::value();
            }
            continue;
        }
        AddNullForEmptyOptionals(*field->_innerType, member->second);
    }
}

// Descends through the type and the JSON value in step, changing the value in place. The tests on
// the JSON kind guard the get calls, which require a matching kind.
void AddNullForEmptyOptionals(const RIdidive::TypeInfo& type, picojson::value& value) {
    switch (type._coreType) {
    case RIdidive::CT_struct:
        if (value.is<picojson::object>()) {
            AddNullForEmptyOptionalsInFields(static_cast<const RIdidive::StructTypeInfo&>(type),
                                             value.get<picojson::object>());
        }
        break;
    case RIdidive::CT_optional:
        if (!value.is<picojson::null>()) {
            // A filled optional has no wrapper of its own in the JSON, so the same value is
            // visited again under the inner type.
            AddNullForEmptyOptionals(*static_cast<const RIdidive::OptionalTypeInfo&>(type)._innerType, value);
        }
        break;
    case RIdidive::CT_array:
        if (value.is<picojson::array>()) {
            const RIdidive::TypeInfo& element = *static_cast<const RIdidive::ArrayTypeInfo&>(type)._innerType;
            // The element type is tested once, before the loop, so long arrays of plain numbers
            // such as coordinates are not walked entry by entry.
            if (element._coreType == RIdidive::CT_struct) {
                for (picojson::value& entry : value.get<picojson::array>()) {
                    AddNullForEmptyOptionals(element, entry);
                }
            }
        }
        break;
    default:
        break;
    }
}

// Shared by SaveJson and SaveToJsonString. The text is assigned as the last step, so after a false
// return it still holds what the caller put there.
bool ModelToJsonText(const ModelData& model, std::string& text) {
    try {
        picojson::value value;
        const RIdidive::TypeInfo& type = RIdidiveTypeTraits<ModelData>::GetTypeInfo();
        type.Serialize(&model, value);
        // Has to run between Serialize and the text output, since it edits the JSON tree and needs
        // the same type information that produced it.
        AddNullForEmptyOptionals(type, value);
        text = RIdidive::detail::WriteJsonText(value, true);
        return true;
    } catch (const std::exception& failure) {
        TARVO_LOG_WARNING("Writing the model's JSON form failed: %s", failure.what());
        return false;
    }
}

void SaveJson(const ModelData& model, std::string_view path, Error& error) {
    std::string text;
    // Collects the detailed cause for the log, while the caller's error gets one general message.
    // The text is complete before WriteFile is called, so a failed conversion does not reach the
    // file at all.
    Error writeError;
    if (ModelToJsonText(model, text)) {
        WriteFile(std::filesystem::path(path), Span<const char>(text.data(), text.size()), writeError);
    } else {
        TARVO_SET_ERROR(writeError, "Failed to save model file.");
    }
    if (!writeError.IsOK()) {
        TARVO_LOG_WARNING("Saving model file '%s' failed: %s", std::string(path).c_str(), writeError.GetMessage());
        TARVO_SET_ERROR(error, "Failed to save model file.");
    }
}

// One body for both public overloads. HDF5 is written from a view, so an owning model is wrapped;
// JSON is written through the reflection of ModelData, so a view is first turned into an owning
// model.
template <typename Model>
void SaveToFileImpl(const Model& model, std::string_view path, FileFormat format, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare name such as "model.h5" has no parent and needs no folder. For "a/b/model.h5" both a
    // and b are created when missing.
    if (!parent.empty()) {
        std::error_code ec;
        // If the existence test itself fails it yields false, and create_directories then runs and
        // overwrites ec, so the outcome of the creation decides.
        if (!std::filesystem::exists(parent, ec)) {
            std::filesystem::create_directories(parent, ec);
            if (ec) {
                TARVO_LOG_WARNING("Cannot create folder '%s': %s", parent.c_str(), ec.message().c_str());
                TARVO_SET_ERROR(error, "Failed to create directory path for model file.");
                return;
            }
        }
    }
    switch (format) {
    case FileFormat::Hdf5:
        // Must come before the save, because it inspects the file that the save is about to
        // replace. It can only log, so it does not hold up the save.
        WarnIfOverwritingExperimentalDataH5(path);
        SaveToFileH5(ModelDataView(model), path, error);
        return;
    case FileFormat::Json:
        // An owning model is passed straight on, which spares a second copy of its arrays.
        if constexpr (std::is_same_v<Model, ModelData>) {
            SaveJson(model, path, error);
        } else {
            SaveJson(ModelData(model), path, error);
        }
        return;
    }
    // Reached when format holds a value that matches none of the cases.
    TARVO_SET_ERROR(error, "Unknown file format");
}

void AutoCorrectAndValidate(ModelData& model, Error& error) {
    // The order matters: Validate has to judge the model as AutoCorrect leaves it, or it would
    // report things that the correction settles.
    AutoCorrect(model, error);
    Validate(ModelDataView(model), error);
}

} // namespace

void LoadFromJsonValue(ModelData& out, const picojson::value& value, Error& error) {
    // The reset comes before the error test, so a caller that passes in a failed error gets an
    // empty model and not its earlier contents.
    out = ModelData();
    if (!error.IsOK()) {
        return;
    }
    // The reflected form keeps coordinates inside the mesh, so finding them at the top level
    // identifies the older schema. The object test must come first, as contains requires an
    // object.
    if (value.is<picojson::object>() && value.contains("coordinates")) {
        // Converted into a separate model, so a failure halfway leaves out empty. The reflected
        // route below fills out directly and can leave it partly filled on failure.
        ModelData converted;
        LoadLegacyJson(converted, value, error);
        if (error.IsOK()) {
            out = std::move(converted);
        }
        return;
    }
    // The value belongs to the caller and is const, so the material name is rewritten in a copy.
    picojson::value normalized = value;
    NormalizeMaterialTypeName(normalized);
    if (!DeserializeReflected(normalized, &out, RIdidiveTypeTraits<ModelData>::GetTypeInfo())) {
        TARVO_SET_ERROR(error, "Failed to load model file.");
        return;
    }
    // A number read into an enumeration is taken as it stands; one that names no item would trap
    // the HDF5 writer and index past the material tables, so it is refused here.
    if (out.material &&
        (!model_detail::IsEnumItem(out.material->type) || !model_detail::IsEnumItem(out.material->psdStrategy))) {
        TARVO_LOG_WARNING("The material of the JSON model names an unknown type or PSD strategy (%d, %d).",
                          static_cast<int>(out.material->type), static_cast<int>(out.material->psdStrategy));
        TARVO_SET_ERROR(error, "Failed to load model file.");
    }
}

// Chooses the reader from the end of the path; a path that matches no listed extension is read as
// JSON. The result is neither corrected nor validated, and after a failure it may be empty or
// partial, so error must be checked first.
ModelData LoadFromFileUnvalidated(std::string_view path, Error& error) {
    ModelData model;
    if (!error.IsOK()) {
        return model;
    }
    if (path.ends_with(".h5")) {
        // A file from outside the process: Debian's HDF5 library can crash on a malformed one, so
        // the reading runs in a child process first, over the same bytes the caller then reads.
        const std::string bytes = hdf5::ReadFileImage(path, error);
        if (error.IsOK()) {
            LoadFromBytesUnvalidatedH5(model, Span<const char>(bytes.data(), bytes.size()), path, error);
        }
        return model;
    }
    if (EndsWithCaseInsensitive(path, ".obj")) {
        LoadObjFromFile(model, path, error);
    } else if (EndsWithCaseInsensitive(path, ".stl")) {
        LoadStlFromFile(model, path, error);
    } else if (EndsWithCaseInsensitive(path, ".ply")) {
        LoadPlyFromFile(model, path, error);
    } else if (EndsWithCaseInsensitive(path, ".off")) {
        LoadOffFromFile(model, path, error);
    } else {
        picojson::value value;
        // A parse failure needs no test here: LoadFromJsonValue returns an empty model when error
        // is already set.
        json_utils::ParseJsonFile(std::string(path), value, error);
        LoadFromJsonValue(model, value, error);
    }
    return model;
}

ModelData LoadFromFile(std::string_view path, Error& error) {
    if (!error.IsOK()) {
        return ModelData();
    }
    ModelData model = LoadFromFileUnvalidated(path, error);
    AutoCorrectAndValidate(model, error);
    return model;
}

ModelData LoadFromBytesUnvalidated(Span<const char> bytes, MeshFileType type, Error& error) {
    ModelData model;
    // The emptiness test is skipped when an error is already present, so the earlier error is the
    // one the caller sees.
    if (error.IsOK() && bytes.empty()) {
        TARVO_SET_ERROR(error, "Zero byte file data");
    }
    if (!error.IsOK()) {
        return model;
    }
    switch (type) {
    case MeshFileType::Model:
        // The Model type covers both file formats, and bytes carry no extension, so the content
        // decides: HDF5 if it looks like it, JSON otherwise.
        if (hdf5::LooksLikeHDF5(bytes)) {
            LoadFromBytesUnvalidatedH5(model, bytes, error);
        } else {
            picojson::value value;
            json_utils::ParseJsonText(std::string_view(bytes.data(), bytes.size()), value, error);
            LoadFromJsonValue(model, value, error);
        }
        return model;
    case MeshFileType::Ply:
        LoadPlyFromBytes(model, bytes, error);
        return model;
    case MeshFileType::Off:
        LoadOffFromBytes(model, bytes, error);
        return model;
    case MeshFileType::Stl:
        LoadStlFromBytes(model, bytes, error);
        return model;
    case MeshFileType::Obj:
        LoadObjFromBytes(model, bytes, error);
        return model;
    }
    TARVO_SET_ERROR(error, "Invalid MeshFileType");
    return model;
}

ModelData LoadFromBytes(Span<const char> bytes, MeshFileType type, Error& error) {
    if (!error.IsOK()) {
        return ModelData();
    }
    ModelData model = LoadFromBytesUnvalidated(bytes, type, error);
    AutoCorrectAndValidate(model, error);
    return model;
}

void SaveToFile(const ModelData& model, std::string_view path, FileFormat format, Error& error) {
    SaveToFileImpl(model, path, format, error);
}

void SaveToFile(const ModelDataView& model, std::string_view path, FileFormat format, Error& error) {
    SaveToFileImpl(model, path, format, error);
}

// An empty string marks failure, with the reason in error and the exception text in the log.
DynamicString SaveToJsonString(const ModelData& model, Error& error) {
    if (!error.IsOK()) {
        return DynamicString();
    }
    std::string text;
    if (!ModelToJsonText(model, text)) {
        TARVO_SET_ERROR(error, "Failed to save model file.");
        return DynamicString();
    }
    return DynamicString(text.data(), text.size());
}

} // namespace tarvo::model

namespace tarvo {

// Returns null on every failure, with the reason in error. A triangle mesh is refused even if it
// loaded and validated.
std::unique_ptr<TetrahedralMesh> LoadTetrahedralMesh(const std::string& path, Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    const ModelData model = model::LoadFromFile(path, error);
    // This test and the return below it guard two later steps: dereferencing the optional mesh,
    // and viewing the connectivity as groups of four. With 4 nodes per element, 20 indices are
    // five tetrahedra.
    if (!model.mesh || model.mesh->nodesPerElement != 4) {
        TARVO_SET_ERROR(error, "File does not contain a tetrahedral mesh");
    }
    if (!error.IsOK()) {
        return nullptr;
    }
    const MeshData& mesh = *model.mesh;
    auto result = std::make_unique<TetrahedralMesh>(AsPoints(mesh.coordinates), AsElements<4>(mesh.connectivity),
                                                    nullptr, nullptr, error);
    // The constructor reports failure through error and not by a null pointer, so the object it
    // made is dropped here.
    if (!error.IsOK()) {
        return nullptr;
    }
    return result;
}

} // namespace tarvo

namespace tarvo::model_utils {

// The functions of this namespace only forward. The model:: prefix is needed: without it, a call
// with the same name and arguments would pick the function itself and recurse without end.
ModelData LoadFromFile(std::string_view path, Error& error) {
    return model::LoadFromFile(path, error);
}
ModelData LoadFromFileUnvalidated(std::string_view path, Error& error) {
    return model::LoadFromFileUnvalidated(path, error);
}
ModelData LoadFromBytes(Span<const char> bytes, MeshFileType type, Error& error) {
    return model::LoadFromBytes(bytes, type, error);
}
ModelData LoadFromBytesUnvalidated(Span<const char> bytes, MeshFileType type, Error& error) {
    return model::LoadFromBytesUnvalidated(bytes, type, error);
}
void SaveToFile(const ModelData& model, std::string_view path, FileFormat format, Error& error) {
    model::SaveToFile(model, path, format, error);
}
// Kept beside the ModelData overload so that a view reaches the matching overload in model; an
// owning copy is then made for JSON and not for HDF5.
void SaveToFile(const ModelDataView& model, std::string_view path, FileFormat format, Error& error) {
    model::SaveToFile(model, path, format, error);
}
DynamicString SaveToJsonString(const ModelData& model, Error& error) {
    return model::SaveToJsonString(model, error);
}
void Validate(const ModelDataView& model, Error& error) {
    model::Validate(model, error);
}
void AutoCorrect(ModelData& model, Error& error) {
    model::AutoCorrect(model, error);
}
void BakeTransform(ModelData& model, const NdArray<float, 3>& scale, const Quaternion& rotation,
                   const NdArray<float, 3>& translation, Error& error) {
    model::BakeTransform(model, scale, rotation, translation, error);
}
void BakeTransform(ModelData& model, const NdArray<float, 3>& scale, const TransformRT& transform, Error& error) {
    model::BakeTransform(model, scale, transform, error);
}
void BakeCoordinateSpaceTransform(MeshData& mesh, const CoordinateSpace& from, const CoordinateSpace& to,
                                  Error& error) {
    model::BakeCoordinateSpaceTransform(mesh, from, to, error);
}
void BakeCoordinateSpaceTransform(ModelData& model, const CoordinateSpace& from, const CoordinateSpace& to,
                                  Error& error) {
    model::BakeCoordinateSpaceTransform(model, from, to, error);
}
void BakeSdf(ModelData& model, const GridSdfParams& params, Error& error) {
    model::BakeSdf(model, params, error);
}
void FlipWindingOrder(MeshData& mesh, Error& error) {
    model::FlipWindingOrder(mesh, error);
}
void FlipWindingOrder(ModelData& model, Error& error) {
    model::FlipWindingOrder(model, error);
}
void GenerateVisualMeshEmbedding(ModelData& model, Error& error) {
    model::GenerateVisualMeshEmbedding(model, error);
}

} // namespace tarvo::model_utils
