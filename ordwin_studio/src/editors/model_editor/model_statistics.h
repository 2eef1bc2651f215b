#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meshing/processing_modifiers/processing_modifier.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_renderer/utils/mesh_section.h"

// What the model editor shows under each displayed mesh, and the merged arrays it draws them from.
// Any thread, except that FormatMeshStatistics asks nothing of the helper (no reference mesh).

namespace ordwin::studio {

// The sections' positions one after another, each section's indices shifted by the vertices before
// it, and angle-weighted vertex normals from the face normals (the sections' own are not used).
struct DisplayMeshes {
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<int32_t> indices;
};
DisplayMeshes BuildDisplayMeshes(const std::vector<tarvo_renderer::MeshSection>& sections);

// Seven lines: vertex, edge and triangle counts, closedness, the box extents, edge lengths and
// corner angles; "No mesh." without a whole triangle, "Statistics unavailable." when the
// statistics fail. Vertices are counted as the sections give them, never merged.
std::string FormatMeshStatistics(const std::vector<tarvo_renderer::MeshSection>& sections);

// The byte count; none for an empty path or a size that cannot be read.
std::optional<int64_t> GetFileSize(const std::string& path);
// "512 B", "1.5 KB", ... up to "TB".
std::string FormatByteSize(int64_t bytes);
// Sets the record's size fields from the file (no size line when it cannot be read).
void SetFileSizeStatistics(StageStatistics& stats, const std::string& path);

// displayText from the other fields: the size line, the SDF grid line, the mesh text and the
// Hausdorff line, each only when present.
void ComposeStatisticsText(StageStatistics& stats);

// Every position scaled per axis, rotated and moved; normals rotated only.
void TransformSections(std::vector<tarvo_renderer::MeshSection>& sections, const tarvo::NdArray<float, 3>& scale,
                       const tarvo::Quaternion& rotation, const tarvo::NdArray<float, 3>& translation);

} // namespace ordwin::studio
