/*
 * Carries triangle meshes between files and the processing methods, with path and size helpers
 * around that. Render files are read as sections, which MeshSectionsToMeshData joins, while engine
 * models fill the mesh directly; writing goes back through MeshDataToMeshSection, which computes
 * normals afresh. Axes change only on reading and writing, so the steps between can assume one
 * space. Functions taking a tarvo::Error return at once when it is already set, so calls can be
 * chained and checked at the end.
 */
#include "meshing/processing_modifiers/processing_mesh_utils.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"
#include "tarvo_renderer/utils/collada_reader.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/obj_io.h"
#include "tarvo_renderer/utils/stl_reader.h"

namespace ordwin::studio {

namespace {

// The file point (1, 2, 3), 2 to the left and 3 up, becomes (1, 3, -2) for processing: up moves to
// Y and left turns into negative right.
constexpr tarvo::CoordinateSpace kFileSpace{tarvo::CoordinateSpaceAxes::FLU, 1.0};
constexpr tarvo::CoordinateSpace kProcessingSpace{tarvo::CoordinateSpaceAxes::FUR, 1.0};

// Counts whole elements of nodesPerElement indices, so these are triangles only in a three-node
// mesh: 12 indices give 4, 10 give 3. The first test also keeps the division away from zero.
size_t TriangleCount(const tarvo::MeshData& mesh) {
    if (mesh.connectivity.empty() || mesh.nodesPerElement < 1) {
        return 0;
    }
    return mesh.connectivity.size() / static_cast<size_t>(mesh.nodesPerElement);
}

size_t VertexCount(const tarvo::MeshData& mesh) {
    return mesh.coordinates.size() / 3;
}

template <typename T, typename Source> void AssignArray(tarvo::DynamicArray<T>& array, const Source& values) {
    array.Resize(values.size());
    std::copy(values.begin(), values.end(), array.begin());
}

} // namespace

const tarvo::CoordinateSpaceConverter& FileToProcessing() {
    // The first caller builds the static while other threads wait, which use from any thread
    // relies on.
    static const tarvo::CoordinateSpaceConverter converter(kFileSpace, kProcessingSpace);
    return converter;
}

const tarvo::CoordinateSpaceConverter& ProcessingToFile() {
    static const tarvo::CoordinateSpaceConverter converter(kProcessingSpace, kFileSpace);
    return converter;
}

// The suffix alone picks the reader. An unknown suffix and a failed read both give an empty
// vector, so a caller that must tell them apart tests the extension first, as LoadRenderModelMesh
// does.
std::vector<tarvo_renderer::MeshSection> ReadRenderModelSections(const std::string& path) {
    std::vector<tarvo_renderer::MeshSection> sections;
    if (EndsWithNoCase(path, ".glb") || EndsWithNoCase(path, ".gltf")) {
        sections = tarvo_renderer::ReadGlbFromFile(path.c_str());
    } else if (EndsWithNoCase(path, ".obj")) {
        sections = tarvo_renderer::ReadObjFromFile(path.c_str());
        tarvo_renderer::ConvertMeshSectionsSpace(sections, FileToProcessing());
    } else if (EndsWithNoCase(path, ".stl")) {
        sections = tarvo_renderer::ReadStlFromFile(path.c_str());
        tarvo_renderer::ConvertMeshSectionsSpace(sections, FileToProcessing());
    } else if (EndsWithNoCase(path, ".dae")) {
        sections = tarvo_renderer::ReadColladaFromFile(path.c_str());
    }
    return sections;
}

tarvo::MeshData LoadRenderModelMesh(const std::string& path, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    // Has to match the branches of ReadRenderModelSections: a format added only there is refused
    // here, one added only here ends in the no-triangles error.
    if (!EndsWithNoCase(path, ".glb") && !EndsWithNoCase(path, ".gltf") && !EndsWithNoCase(path, ".obj") &&
        !EndsWithNoCase(path, ".stl") && !EndsWithNoCase(path, ".dae")) {
        TARVO_SET_ERROR(error, "Unsupported render-model file extension (expected obj/glb/stl/dae).");
        return {};
    }
    tarvo::MeshData mesh = MeshSectionsToMeshData(ReadRenderModelSections(path));
    if (TriangleCount(mesh) == 0) {
        TARVO_SET_ERROR(error, "Render model produced no triangles.");
        return {};
    }
    return mesh;
}

tarvo::MeshData LoadTarvoModelMesh(const std::string& path, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const tarvo::ModelData model = tarvo::model_utils::LoadFromFile(path, error);
    if (!error.IsOK()) {
        return {};
    }
    // A four-node (tetrahedral) mesh fails this test and goes on to the surface built below, as
    // does a mesh without one whole triangle.
    if (model.mesh.has_value() && model.mesh->nodesPerElement == 3 && model.mesh->connectivity.size() >= 3) {
        tarvo::MeshData mesh = *model.mesh;
        FileToProcessing().TransformPoints(tarvo::Span<float>(mesh.coordinates.data(), mesh.coordinates.size()), error);
        return error.IsOK() ? mesh : tarvo::MeshData();
    }
    // The renderer's surface of a model without triangles (a tetrahedral boundary, an analytic
    // shape) is asked for in "FUR" too: left in the model's own space it would arrive turned
    // against every other source.
    std::vector<float> positions;
    // Filled by the builder but not kept: a processing mesh holds positions and indices only.
    std::vector<float> normals;
    std::vector<int32_t> indices;
    if (!tarvo_renderer::BuildTarvoModelGeometry(model, &FileToProcessing(), positions, normals, indices)) {
        TARVO_SET_ERROR(error, "Tarvo model has no usable surface geometry.");
        return {};
    }
    tarvo::MeshData mesh;
    mesh.nodesPerElement = 3;
    AssignArray(mesh.coordinates, positions);
    AssignArray(mesh.connectivity, indices);
    return mesh;
}

tarvo::MeshData MeshSectionsToMeshData(const std::vector<tarvo_renderer::MeshSection>& sections) {
    tarvo::MeshData mesh;
    mesh.nodesPerElement = 3;
    size_t coordinates = 0;
    size_t indices = 0;
    for (const tarvo_renderer::MeshSection& section : sections) {
        coordinates += section.positions.size();
        indices += section.indices.size();
    }
    mesh.coordinates.Reserve(coordinates);
    mesh.connectivity.Reserve(indices);
    for (const tarvo_renderer::MeshSection& section : sections) {
        // Taken before this section's positions are appended, so it counts earlier vertices only:
        // after a first section of 4 vertices, index 0 of the second becomes 4.
        const auto offset = static_cast<int32_t>(VertexCount(mesh));
        for (float value : section.positions) {
            mesh.coordinates.push_back(value);
        }
        for (int index : section.indices) {
            mesh.connectivity.push_back(index + offset);
        }
    }
    return mesh;
}

double MeanBoundingBoxSide(const std::vector<tarvo_renderer::MeshSection>& sections) {
    float low[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::max()};
    // lowest() and not min(), which for float is the smallest positive normal value and would win
    // over coordinates that are all negative.
    float high[3] = {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
                     std::numeric_limits<float>::lowest()};
    bool any = false;
    for (const tarvo_renderer::MeshSection& section : sections) {
        for (size_t i = 0; i + 2 < section.positions.size(); i += 3) {
            for (int k = 0; k < 3; ++k) {
                low[k] = std::min(low[k], section.positions[i + k]);
                high[k] = std::max(high[k], section.positions[i + k]);
            }
            any = true;
        }
    }
    if (!any) {
        return 0.0;
    }
    // A box of 2 by 1 by 0.6 gives 3.6 / 3 = 1.2. A flat mesh still counts its zero side: 3 by 3
    // by 0 gives 2.
    return (static_cast<double>(high[0] - low[0]) + (high[1] - low[1]) + (high[2] - low[2])) / 3.0;
}

tarvo_renderer::MeshSection MeshDataToMeshSection(const tarvo::MeshData& mesh) {
    tarvo_renderer::MeshSection section;
    section.positions.assign(mesh.coordinates.begin(), mesh.coordinates.end());
    section.indices.assign(mesh.connectivity.begin(), mesh.connectivity.end());
    std::vector<float> faceNormals;
    tarvo_renderer::ComputeFaceNormals(section.positions, section.indices, faceNormals);
    tarvo_renderer::ComputeVertexNormalsAngleWeighted(section.positions, faceNormals, section.indices, section.normals);
    // Normals are announced only when there are as many normal values as position values.
    section.hasNormals = section.normals.size() == section.positions.size();
    section.baseColor = {0.5f, 0.5f, 0.5f, 1.0f};
    section.metallic = 0.0f;
    section.roughness = 0.5f;
    return section;
}

void WriteMeshObj(const std::string& path, const tarvo::MeshData& mesh, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    std::vector<tarvo_renderer::MeshSection> sections{MeshDataToMeshSection(mesh)};
    // Converts the section's own copy, so the caller's mesh keeps its axes.
    tarvo_renderer::ConvertMeshSectionsSpace(sections, ProcessingToFile());
    if (!tarvo_renderer::WriteObjToFile(path.c_str(), sections)) {
        TARVO_SET_ERROR(error, "Failed to write the OBJ file.");
    }
}

void WriteMeshGlb(const std::string& path, const tarvo::MeshData& mesh, const float color[4], tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    std::vector<tarvo_renderer::MeshSection> sections{MeshDataToMeshSection(mesh)};
    // Reads four floats, so the caller's array must hold that many; they replace the default grey.
    std::copy(color, color + 4, sections[0].baseColor.begin());
    if (!tarvo_renderer::WriteGlbToFile(path.c_str(), sections)) {
        TARVO_SET_ERROR(error, "Failed to write the GLB file.");
    }
}

void RotateVector(const tarvo::Quaternion& rotation, float* v) {
    // Copied first because v is overwritten below while each result needs all three old values.
    const float qx = rotation.x;
    const float qy = rotation.y;
    const float qz = rotation.z;
    const float qw = rotation.w;
    const float vx = v[0];
    const float vy = v[1];
    const float vz = v[2];
    // v + 2w (q x v) + 2 q x (q x v)
    const float tx = 2.0f * (qy * vz - qz * vy);
    const float ty = 2.0f * (qz * vx - qx * vz);
    const float tz = 2.0f * (qx * vy - qy * vx);
    v[0] = vx + qw * tx + (qy * tz - qz * ty);
    v[1] = vy + qw * ty + (qz * tx - qx * tz);
    v[2] = vz + qw * tz + (qx * ty - qy * tx);
}

// The count is of floats, not points: 7 floats change two points and leave the last value alone.
// With scale 2, a turn of 90 degrees about Y and a move by (0, 1, 0), the point (1, 0, 0) goes
// through (2, 0, 0) and (0, 0, -2) to (0, 1, -2).
void ApplySrtTransform(float* coordinates, size_t count, const tarvo::NdArray<float, 3>& scale,
                       const tarvo::Quaternion& rotation, const tarvo::NdArray<float, 3>& translation) {
    for (size_t i = 0; i + 3 <= count; i += 3) {
        float* p = coordinates + i;
        for (int k = 0; k < 3; ++k) {
            p[k] *= scale[k];
        }
        RotateVector(rotation, p);
        for (int k = 0; k < 3; ++k) {
            p[k] += translation[k];
        }
    }
}

void ApplySrtTransform(tarvo::MeshData& mesh, const tarvo::NdArray<float, 3>& scale, const tarvo::Quaternion& rotation,
                       const tarvo::NdArray<float, 3>& translation) {
    ApplySrtTransform(mesh.coordinates.data(), mesh.coordinates.size(), scale, rotation, translation);
}

std::string GetModelBaseName(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    // The stem alone drops one extension and would leave wheel.tarvo, so the double extensions are
    // cut by their lengths, 9 and 11. Other inner dots stay: arm.v2.glb gives arm.v2.
    if (name.size() > 8 && EndsWithNoCase(name, ".tarvo.h5")) {
        return name.substr(0, name.size() - 9);
    }
    if (name.size() > 10 && EndsWithNoCase(name, ".tarvo.json")) {
        return name.substr(0, name.size() - 11);
    }
    return std::filesystem::path(name).stem().string();
}

// The extension is appended as given, so it must bring its own dot.
std::string DefaultExportPath(const std::string& sourcePath, std::string_view role, const char* extension) {
    if (sourcePath.empty()) {
        return {};
    }
    const std::filesystem::path folder =
        ordwin::robotics::AssetRoleFolderForWrite(std::filesystem::path(sourcePath).parent_path(), role);
    return (folder / (GetModelBaseName(sourcePath) + extension)).string();
}

// A current or derived path with a forbidden character is passed over; the fallback folder is not
// tested for them.
std::string ChooseBrowseStartPath(const std::string& current, const std::string& derived,
                                  const std::string& fallbackFolder) {
    if (IsUsablePath(current)) {
        return current;
    }
    if (IsUsablePath(derived)) {
        return derived;
    }
    if (fallbackFolder.empty()) {
        return {};
    }
    // With the separator the dialog opens inside the folder, not beside it.
    return fallbackFolder.back() == '/' ? fallbackFolder : fallbackFolder + "/";
}

bool IsUsablePath(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // Skipping the root lets the colon of a Windows drive such as C:/ pass while a later colon
    // fails. On a platform without drive letters the root of C:/x is empty, so that colon is
    // refused too.
    const size_t root = std::filesystem::path(path).root_path().native().size();
    return std::none_of(path.begin() + static_cast<std::ptrdiff_t>(root), path.end(), [](char c) {
        // As a signed char, a byte from 0x80 up, common in UTF-8 names, would be negative and
        // count as a control byte. The control test runs first, so a zero byte does not reach
        // strchr, which would match it to the terminator.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || std::strchr("<>:\"|?*", c) != nullptr;
    });
}

bool IsSamePath(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) {
        // Without this, two paths not yet set would compare equal.
        return false;
    }
    // Compares text without asking the disk: out/../a.obj equals a.obj, but links are not followed
    // and a relative path does not equal its absolute form.
    return std::filesystem::path(a).lexically_normal().native() == std::filesystem::path(b).lexically_normal().native();
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    // Must precede the iterator arithmetic below, which a longer suffix would carry in front of
    // the text's start.
    if (text.size() < length) {
        return false;
    }
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return std::equal(text.end() - static_cast<std::ptrdiff_t>(length), text.end(), suffix, suffix + length,
                      [&](char x, char y) { return lower(x) == lower(y); });
}

// A cube of 12 triangles and 8 shared vertices gives 12 * 12 + 24 * 8 + 1024 = 1360.
int64_t EstimateGlbSize(const tarvo::MeshData& mesh) {
    const auto triangles = static_cast<int64_t>(TriangleCount(mesh));
    if (triangles == 0) {
        return 0;
    }
    return 12 * triangles + 24 * static_cast<int64_t>(VertexCount(mesh)) + 1024;
}

// The same cube gives 52 * 8 + 22 * 12 = 680.
int64_t EstimateObjSize(const tarvo::MeshData& mesh) {
    const auto triangles = static_cast<int64_t>(TriangleCount(mesh));
    if (triangles == 0) {
        return 0;
    }
    return 52 * static_cast<int64_t>(VertexCount(mesh)) + 22 * triangles;
}

// Summed in double and truncated at the end: 1000 values and the cube's 12 + 8 elements give 1760
// + 105.6 + 68000, returned as 69865.
int64_t EstimateTarvoModelSize(const tarvo::MeshData& mesh, int64_t sdfValueCount) {
    const double values = static_cast<double>(std::max<int64_t>(sdfValueCount, 0));
    const double elements = static_cast<double>(TriangleCount(mesh) + VertexCount(mesh));
    return static_cast<int64_t>(0.44 * (4.0 * values) + 0.44 * (12.0 * elements) + 68000.0);
}

} // namespace ordwin::studio
