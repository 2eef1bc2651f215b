/*
 * Merges mesh sections into one set of drawable arrays and turns their measurements into the text
 * shown beside a mesh. The text grows in steps on a StageStatistics record: a caller stores the
 * mesh text and, where there is a file, its size, and ComposeStatisticsText then joins the fields
 * into displayText. It therefore has to run again after a field changes. The functions keep no
 * state between calls; results go into the return value or into the record or sections passed in.
 */
#include "editors/model_editor/model_statistics.h"

#include <algorithm>
#include <cinttypes>
#include <filesystem>
#include <unordered_set>

#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_mesh/mesh_statistics.h"

namespace ordwin::studio {

DisplayMeshes BuildDisplayMeshes(const std::vector<tarvo_renderer::MeshSection>& sections) {
    DisplayMeshes meshes;
    for (const tarvo_renderer::MeshSection& section : sections) {
        // Three floats make one vertex, so this is the index the section's first vertex will get.
        // It has to be read before the insert: after a section of 4 vertices (12 floats), the next
        // section's index 0 becomes 4.
        const auto offset = static_cast<int32_t>(meshes.positions.size() / 3);
        meshes.positions.insert(meshes.positions.end(), section.positions.begin(), section.positions.end());
        for (const int index : section.indices) {
            meshes.indices.push_back(index + offset);
        }
    }
    std::vector<float> faceNormals;
    // Face normals come first because the vertex normals are weighted from them.
    tarvo_renderer::ComputeFaceNormals(meshes.positions, meshes.indices, faceNormals);
    tarvo_renderer::ComputeVertexNormalsAngleWeighted(meshes.positions, faceNormals, meshes.indices, meshes.normals);
    return meshes;
}

std::string FormatMeshStatistics(const std::vector<tarvo_renderer::MeshSection>& sections) {
    const tarvo::MeshData mesh = MeshSectionsToMeshData(sections);
    const size_t triangles = mesh.connectivity.size() / 3;
    // Also keeps an empty mesh away from the statistics call and from the reads of the first
    // vertex below.
    if (triangles == 0) {
        return "No mesh.";
    }
    tarvo::Error error;
    const tarvo::mesh::MeshStatistics stats = tarvo::mesh::ComputeMeshStatistics(tarvo::MakeMeshDataView(mesh), nullptr, error);
    if (!error.IsOK()) {
        return "Statistics unavailable.";
    }
    std::unordered_set<uint64_t> edges;
    for (size_t t = 0; t < triangles; ++t) {
        for (int k = 0; k < 3; ++k) {
            const auto a = static_cast<uint32_t>(mesh.connectivity[3 * t + k]);
            const auto b = static_cast<uint32_t>(mesh.connectivity[3 * t + (k + 1) % 3]);
            // The smaller index goes into the high 32 bits, so an edge gets one key whichever way
            // a triangle walks it: 7 to 3 and 3 to 7 both give (3 << 32) | 7. The set then counts
            // an edge shared by two triangles once.
            edges.insert((static_cast<uint64_t>(std::min(a, b)) << 32) | std::max(a, b));
        }
    }
    // Starting from the first vertex instead of zero keeps the origin out of the box of a mesh
    // that lies away from it.
    float low[3] = {mesh.coordinates[0], mesh.coordinates[1], mesh.coordinates[2]};
    float high[3] = {low[0], low[1], low[2]};
    for (size_t i = 0; i + 3 <= mesh.coordinates.size(); i += 3) {
        for (int k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], mesh.coordinates[i + k]);
            high[k] = std::max(high[k], mesh.coordinates[i + k]);
        }
    }
    const auto& e = stats.edgeLength;
    const auto& a = stats.angleDegrees;
    return tarvo::FormatString("Vertices:     %d\nEdges:        %zu\nTriangles:    %d\nWatertight:   %s\n"
                               "AABB (m):     %.4f x %.4f x %.4f\n"
                               "Edge len (m): mean %.4f  std %.4f  min %.4f  max %.4f\n"
                               "Angle (deg):  mean %.2f  std %.2f  min %.2f  max %.2f",
                               stats.vertexCount, edges.size(), stats.triangleCount, stats.isWatertight ? "yes" : "no",
                               static_cast<double>(high[0] - low[0]), static_cast<double>(high[1] - low[1]),
                               static_cast<double>(high[2] - low[2]), e.mean, e.standardDeviation, e.minimum,
                               e.maximum, a.mean, a.standardDeviation, a.minimum, a.maximum);
}

std::optional<int64_t> GetFileSize(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::error_code error;
    // The overload with an error code reports a missing or unreadable file through it instead of
    // throwing.
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    return static_cast<int64_t>(size);
}

std::string FormatByteSize(int64_t bytes) {
    if (bytes < 1024) {
        return tarvo::FormatString("%" PRId64 " B", bytes);
    }
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int divisions = 0;
    // Sizes below 1024 have returned already, so at least one division happens and divisions - 1
    // is a valid index: 1536 becomes 1.5 after one division and takes kUnits[0], "KB". The limit
    // of 4 keeps the index inside the table, so 2048 TB stays "2048.0 TB".
    while (value >= 1024.0 && divisions < 4) {
        value /= 1024.0;
        ++divisions;
    }
    return tarvo::FormatString("%.1f %s", value, kUnits[divisions - 1]);
}

void SetFileSizeStatistics(StageStatistics& stats, const std::string& path) {
    const std::optional<int64_t> size = GetFileSize(path);
    // The flag tells an unreadable file from an empty one, since both leave the byte count at 0.
    stats.hasFileSize = size.has_value();
    stats.fileSizeBytes = size.value_or(0);
    stats.fileSizeLabel = "File Size";
}

void ComposeStatisticsText(StageStatistics& stats) {
    std::string text;
    if (stats.hasFileSize) {
        text += stats.fileSizeLabel.empty() ? "File Size" : stats.fileSizeLabel;
        text += ": " + FormatByteSize(stats.fileSizeBytes) + "\n";
    }
    if (stats.hasSdfGrid) {
        text += tarvo::FormatString("SDF grid:     %d x %d x %d\n", stats.sdfGridSize[0], stats.sdfGridSize[1],
                                    stats.sdfGridSize[2]);
    }
    text += stats.meshText;
    // A negative distance means there is none to show, while exactly 0 still gets its line. The
    // line break leads here because the mesh text ends without one.
    if (stats.hausdorffDistance >= 0.0) {
        text += tarvo::FormatString("\nHausdorff (m): %.6f", stats.hausdorffDistance);
    }
    stats.displayText = std::move(text);
}

void TransformSections(std::vector<tarvo_renderer::MeshSection>& sections, const tarvo::NdArray<float, 3>& scale,
                       const tarvo::Quaternion& rotation, const tarvo::NdArray<float, 3>& translation) {
    for (tarvo_renderer::MeshSection& section : sections) {
        // The size passed is the number of floats, not of vertices.
        ApplySrtTransform(section.positions.data(), section.positions.size(), scale, rotation, translation);
        for (size_t i = 0; i + 3 <= section.normals.size(); i += 3) {
            RotateVector(rotation, section.normals.data() + i);
        }
    }
}

} // namespace ordwin::studio
