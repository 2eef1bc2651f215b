/*
 * Builds normals for indexed triangle lists, joins mesh sections into one mesh and moves sections
 * into another coordinate space. Positions and normals are flat arrays of three floats per vertex,
 * and indices are flat triples. ComputeFaceNormals comes before the angle-weighted vertex normals,
 * which read its output by triangle number; the area-weighted version needs only positions and
 * indices. All three get their corners through TriangleCorners, so a triple naming a missing
 * vertex yields a zero face normal and adds nothing to vertex normals.
 */
#include "tarvo_renderer/utils/mesh_section.h"

#include <algorithm>
#include <cmath>

#include "tarvo_core/utils/error.h"

namespace tarvo_renderer {

namespace {

struct Vec3f {
    float x, y, z;
};

Vec3f Sub(const Vec3f& a, const Vec3f& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vec3f Cross(const Vec3f& a, const Vec3f& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float Dot(const Vec3f& a, const Vec3f& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

float Length(const Vec3f& v) {
    return std::sqrt(Dot(v, v));
}

// The corners of triple t when all three name existing vertices.
bool TriangleCorners(tarvo::Span<const float> positions, tarvo::Span<const int> indices, size_t t, int corner[3],
                     Vec3f p[3]) {
    // A partial triple at the end is no vertex: 10 floats make 3 vertices, so only indices 0 to 2
    // pass. On false, corner and p may be half filled and must not be used.
    const size_t vertexCount = positions.size() / 3;
    for (int k = 0; k < 3; ++k) {
        corner[k] = indices[3 * t + size_t(k)];
        if (corner[k] < 0 || size_t(corner[k]) >= vertexCount) {
            return false;
        }
        const float* v = positions.data() + 3 * size_t(corner[k]);
        p[k] = {v[0], v[1], v[2]};
    }
    return true;
}

// Does no range check; vertex must come from a TriangleCorners call that returned true.
void AddTo(std::vector<float>& normals, int vertex, const Vec3f& n) {
    float* v = normals.data() + 3 * size_t(vertex);
    v[0] += n.x;
    v[1] += n.y;
    v[2] += n.z;
}

// Divides every normal longer than 1e-12 by its length; shorter ones stay as they are.
void NormalizeAll(std::vector<float>& normals) {
    for (size_t i = 0; i + 2 < normals.size(); i += 3) {
        const Vec3f n{normals[i], normals[i + 1], normals[i + 2]};
        const float length = Length(n);
        // Skipping tiny lengths avoids a division by zero. A vertex that no triangle touches keeps
        // its zero normal.
        if (length > 1e-12f) {
            normals[i] = n.x / length;
            normals[i + 1] = n.y / length;
            normals[i + 2] = n.z / length;
        }
    }
}

} // namespace

// Looks at positions only, not at normals. An empty list counts as finite.
bool AllPositionsFinite(const std::vector<MeshSection>& sections) {
    return std::all_of(sections.begin(), sections.end(), [](const MeshSection& section) {
        return std::all_of(section.positions.begin(), section.positions.end(),
                           [](float value) { return std::isfinite(value); });
    });
}

void ComputeFaceNormals(tarvo::Span<const float> positions, tarvo::Span<const int> indices,
                        std::vector<float>& faceNormals) {
    const size_t triangles = indices.size() / 3;
    faceNormals.clear();
    faceNormals.reserve(3 * triangles);
    for (size_t t = 0; t < triangles; ++t) {
        int corner[3];
        Vec3f p[3];
        Vec3f n{0.0f, 0.0f, 0.0f};
        if (TriangleCorners(positions, indices, t, corner, p)) {
            // The winding sets the direction: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1).
            n = Cross(Sub(p[1], p[0]), Sub(p[2], p[0]));
            const float s = Dot(n, n);
            if (s > 0.0f) {
                const float length = std::sqrt(s);
                n = {n.x / length, n.y / length, n.z / length};
            }
        }
        // Added for skipped and flat triangles too, so that the normal of triangle t stays at 3 *
        // t.
        faceNormals.insert(faceNormals.end(), {n.x, n.y, n.z});
    }
}

// Weights each unit face normal by the triangle's angle at the vertex. How a flat face is split
// then does not matter: two 45 degree corners pull as much as one of 90.
void ComputeVertexNormalsAngleWeighted(tarvo::Span<const float> positions, tarvo::Span<const float> faceNormals,
                                       tarvo::Span<const int> indices, std::vector<float>& vertexNormals) {
    vertexNormals.assign(3 * (positions.size() / 3), 0.0f);
    const size_t triangles = std::min(indices.size() / 3, faceNormals.size() / 3);
    for (size_t t = 0; t < triangles; ++t) {
        int corner[3];
        Vec3f p[3];
        if (!TriangleCorners(positions, indices, t, corner, p)) {
            continue;
        }
        const Vec3f e01 = Sub(p[1], p[0]);
        const Vec3f e02 = Sub(p[2], p[0]);
        const Vec3f e12 = Sub(p[2], p[1]);
        const float a = Length(e01);
        const float b = Length(e02);
        const float c = Length(e12);
        // An edge of no length would divide by zero below.
        if (a < 1e-12f || b < 1e-12f || c < 1e-12f) {
            continue;
        }
        // Rounding can push the cosine just past 1, where acos returns NaN and would spoil the
        // whole vertex normal.
        const float angle0 = std::acos(std::clamp(Dot(e01, e02) / (a * b), -1.0f, 1.0f));
        // Both edges must point away from corner 1, hence p0 - p1; e01 would give the
        // supplementary angle.
        const float angle1 = std::acos(std::clamp(Dot(Sub(p[0], p[1]), e12) / (a * c), -1.0f, 1.0f));
        const float angles[3] = {angle0, angle1, 3.1415927f - angle0 - angle1};
        const float* f = faceNormals.data() + 3 * t;
        for (int k = 0; k < 3; ++k) {
            float* v = vertexNormals.data() + 3 * size_t(corner[k]);
            for (int axis = 0; axis < 3; ++axis) {
                v[axis] = std::fma(angles[k], f[axis], v[axis]);
            }
        }
    }
    NormalizeAll(vertexNormals);
}

void ComputeVertexNormalsAreaWeighted(tarvo::Span<const float> positions, tarvo::Span<const int> indices,
                                      std::vector<float>& vertexNormals) {
    vertexNormals.assign(3 * (positions.size() / 3), 0.0f);
    const size_t triangles = indices.size() / 3;
    for (size_t t = 0; t < triangles; ++t) {
        int corner[3];
        Vec3f p[3];
        if (!TriangleCorners(positions, indices, t, corner, p)) {
            continue;
        }
        // Left unnormalised on purpose of the weighting: its length is twice the triangle's area,
        // so legs of 2 and 3 at a right angle weigh 6.
        const Vec3f n = Cross(Sub(p[1], p[0]), Sub(p[2], p[0]));
        for (const int vertex : corner) {
            AddTo(vertexNormals, vertex, n);
        }
    }
    NormalizeAll(vertexNormals);
}

tarvo::MeshData JoinMeshSections(const std::vector<MeshSection>& sections) {
    tarvo::MeshData mesh;
    mesh.nodesPerElement = 3;
    size_t coordinates = 0;
    size_t indices = 0;
    for (const MeshSection& section : sections) {
        // The copying loop below skips the same sections, which keeps these reservations exact.
        if (!section.positions.empty() && !section.indices.empty()) {
            coordinates += section.positions.size() / 3 * 3;
            indices += section.indices.size();
        }
    }
    mesh.coordinates.reserve(coordinates);
    mesh.connectivity.reserve(indices);
    int32_t offset = 0;
    for (const MeshSection& section : sections) {
        if (section.positions.empty() || section.indices.empty()) {
            continue;
        }
        const size_t vertices = section.positions.size() / 3;
        for (size_t k = 0; k < vertices * 3; ++k) {
            mesh.coordinates.push_back(section.positions[k]);
        }
        for (const int index : section.indices) {
            // Indices count from their own section's first vertex. After a section of 4 vertices,
            // index 0 of the next one becomes 4.
            mesh.connectivity.push_back(index + offset);
        }
        offset += static_cast<int32_t>(vertices);
    }
    return mesh;
}

void ConvertMeshSectionsSpace(std::vector<MeshSection>& sections, const tarvo::CoordinateSpaceConverter& converter) {
    for (MeshSection& section : sections) {
        tarvo::Error error;
        // Fewer than three values hold no whole point; four or more that are not whole triples are
        // refused by the converter.
        if (section.positions.size() >= 3) {
            converter.TransformPoints(section.positions, error);
        }
        if (!section.normals.empty()) {
            // Normals are directions, so they take the rotation call and not the one for points.
            converter.RotateVectors(section.normals, error);
        }
        tarvo::Error::AssertIsOK(error);
    }
}

} // namespace tarvo_renderer
