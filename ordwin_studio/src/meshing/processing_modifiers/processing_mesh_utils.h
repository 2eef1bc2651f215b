#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_renderer/utils/mesh_section.h"

// The mesh helpers the processing methods and the model editor share. A processing mesh is a
// triangle mesh in "FUR" (X forward, Y up, Z right, metres); OBJ, STL and engine model files are in
// "FLU" (X forward, Y left, Z up) and are converted on reading (OBJ output is converted back), GLB,
// glTF and COLLADA data are used as they are. Any thread.

namespace tarvo {
class CoordinateSpaceConverter;
}

namespace ordwin::studio {

// From the files' "FLU" to the processing meshes' "FUR" and back, built once.
const tarvo::CoordinateSpaceConverter& FileToProcessing();
const tarvo::CoordinateSpaceConverter& ProcessingToFile();

// By the extension, letter case ignored: .glb/.gltf and .dae as read, .obj and .stl converted to
// "FUR"; no sections for any other extension or a file that does not read.
std::vector<tarvo_renderer::MeshSection> ReadRenderModelSections(const std::string& path);
// All sections of a render-model file as one mesh; empty with the error set when the extension is
// not one of the above or no triangle comes out.
tarvo::MeshData LoadRenderModelMesh(const std::string& path, tarvo::Error& error);
// The engine model's triangle mesh, or else the surface the renderer draws of it (the boundary of a
// tetrahedral mesh, an analytic shape), converted to "FUR"; empty with the error set when the file
// does not load or holds nothing drawable.
tarvo::MeshData LoadTarvoModelMesh(const std::string& path, tarvo::Error& error);

// The sections' positions and indices joined into one mesh, each section's indices shifted by the
// vertices before it; normals and materials are dropped.
tarvo::MeshData MeshSectionsToMeshData(const std::vector<tarvo_renderer::MeshSection>& sections);
// One section with angle-weighted vertex normals and the default grey material.
tarvo_renderer::MeshSection MeshDataToMeshSection(const tarvo::MeshData& mesh);
// The mean side of the bounding box of all the sections' positions, the size the mesh helper takes
// relative sizes of; 0 without any position.
double MeanBoundingBoxSide(const std::vector<tarvo_renderer::MeshSection>& sections);

// OBJ files are written back in "FLU", GLB files as the mesh is ("FUR"); failures set the error.
void WriteMeshObj(const std::string& path, const tarvo::MeshData& mesh, tarvo::Error& error);
void WriteMeshGlb(const std::string& path, const tarvo::MeshData& mesh, const float color[4], tarvo::Error& error);

// The three values rotated in place by the unit quaternion.
void RotateVector(const tarvo::Quaternion& rotation, float* v);
// Every whole x, y, z triple scaled per axis, then rotated by the unit quaternion, then moved.
void ApplySrtTransform(float* coordinates, size_t count, const tarvo::NdArray<float, 3>& scale,
                       const tarvo::Quaternion& rotation, const tarvo::NdArray<float, 3>& translation);
void ApplySrtTransform(tarvo::MeshData& mesh, const tarvo::NdArray<float, 3>& scale, const tarvo::Quaternion& rotation,
                       const tarvo::NdArray<float, 3>& translation);

// The file name without ".tarvo.h5" or ".tarvo.json" (letter case ignored), else without its last
// extension: wheel.tarvo.h5, wheel.TARVO.JSON and wheel.glb all give wheel.
std::string GetModelBaseName(const std::string& path);
// The file of the role ("render", "collision") for the source model: the robotics library's folder
// of that role beside it, the model's base name and the extension; empty for an empty source.
std::string DefaultExportPath(const std::string& sourcePath, std::string_view role, const char* extension);
// Where a file dialog opens: the current path, else the derived one, else inside the fallback folder.
std::string ChooseBrowseStartPath(const std::string& current, const std::string& derived,
                                  const std::string& fallbackFolder);
// False for an empty path or one holding, after its root, a control byte or one of < > : " | ? *.
bool IsUsablePath(const std::string& path);
// Whether the lexically normal forms are equal byte for byte (letter case counts); false when
// either is empty.
bool IsSamePath(std::string_view a, std::string_view b);
// ASCII letter case ignored; an empty suffix always matches.
bool EndsWithNoCase(const std::string& text, const char* suffix);

// File sizes in bytes for the statistics panel: 0 for a mesh without triangles, except the engine
// model's, whose fixed part is always there. A negative value count counts as none.
int64_t EstimateGlbSize(const tarvo::MeshData& mesh);
int64_t EstimateObjSize(const tarvo::MeshData& mesh);
int64_t EstimateTarvoModelSize(const tarvo::MeshData& mesh, int64_t sdfValueCount);

} // namespace ordwin::studio
