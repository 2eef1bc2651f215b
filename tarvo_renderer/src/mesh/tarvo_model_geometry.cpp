/*
 * Turns a model description, either a mesh or a box, plane or sphere, into flat arrays of
 * positions, normals and triangle indices in render space. BuildTarvoModelGeometry picks the
 * source and the converter. Shapes are generated in the model's own space and converted afterwards
 * in bulk, while FromMesh converts node by node and derives its normals from the triangles. The
 * helpers append to the output arrays or size them from empty, so they rely on the caller to pass
 * them empty.
 */
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"

#include <cmath>

#include "geometry_upload.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace tarvo_renderer {

namespace {

using Vec3 = tarvo::NdArray<float, 3>;

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 Scale(const Vec3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec3 Add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

void Append(std::vector<float>& values, const Vec3& v) { values.insert(values.end(), {v[0], v[1], v[2]}); }

// Nodes and triangles of the mesh source; false when nodesPerElement is neither 3 nor 4.
bool MeshTriangles(const tarvo::MeshData& mesh, std::vector<int32_t>& triangles) {
    // The indices are not range-checked in this branch; FromMesh does that for both kinds of
    // element. A trailing part of a triangle is cut, so 7 entries give 2 triangles.
    if (mesh.nodesPerElement == 3) {
        const size_t count = mesh.connectivity.size() / 3 * 3;
        triangles.assign(mesh.connectivity.begin(), mesh.connectivity.begin() + static_cast<std::ptrdiff_t>(count));
        return true;
    }
    if (mesh.nodesPerElement == 4) {
        // Tetrahedra naming a node that does not exist would make the boundary search read past
        // the nodes: they are dropped (with one Warning) before it.
        const std::vector<uint32_t> kept =
            detail::KeepIndicesInRange(tarvo::Span<const int32_t>(mesh.connectivity.data(), mesh.connectivity.size()),
                                       4, mesh.coordinates.size() / 3, "BuildTarvoModelGeometry", "tetrahedra");
        // KeepIndicesInRange leaves trailing values in place when they are in range, so they are
        // cut here: 9 valid entries become 8, which is 2 tetrahedra.
        const std::vector<int32_t> whole(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kept.size() % 4));
        const tarvo::Span<const float> coordinates(mesh.coordinates.data(), mesh.coordinates.size() / 3 * 3);
        const tarvo::TetrahedralMesh tetrahedra(tarvo::AsPoints(coordinates), tarvo::AsElements<4>(whole));
        triangles.clear();
        // Only the boundary faces are drawn; faces between two tetrahedra would be hidden inside
        // the solid.
        for (const auto& face : tetrahedra.GetBoundaryFacesConnectivity()) {
            triangles.insert(triangles.end(), {face[0], face[1], face[2]});
        }
        return true;
    }
    return false;
}

// Returns false before writing any output when the element type is not supported. Nodes that no
// triangle names are still converted and kept, so the indices need no renumbering.
bool FromMesh(const tarvo::MeshData& mesh, const tarvo::CoordinateSpaceConverter& converter,
              std::vector<float>& positions, std::vector<float>& normals, std::vector<int32_t>& indices) {
    std::vector<int32_t> triangles;
    if (!MeshTriangles(mesh, triangles)) {
        return false;
    }
    const size_t nodeCount = mesh.coordinates.size() / 3;
    // Removes triangles that name a missing node, because the loop below reads the coordinates
    // through these indices without a check.
    const std::vector<uint32_t> kept = detail::KeepIndicesInRange(triangles, 3, nodeCount, "BuildTarvoModelGeometry",
                                                                  "triangles");
    positions.reserve(nodeCount * 3);
    for (size_t node = 0; node < nodeCount; ++node) {
        Append(positions, converter.TransformPoint(
                              {mesh.coordinates[3 * node], mesh.coordinates[3 * node + 1], mesh.coordinates[3 * node + 2]}));
    }
    indices.assign(kept.begin(), kept.end());

    // Face normals from the model-space nodes, then rotated (scale does not enter).
    std::vector<float> faceNormals;
    faceNormals.reserve(indices.size());
    // Adds one normal per kept triangle, in index order, so that faceNormals lines up with
    // indices. Corners (0, 0, 0), (1, 0, 0) and (0, 1, 0) give (0, 0, 1) before the rotation;
    // swapping two corners flips the sign.
    for (size_t t = 0; t < indices.size() / 3; ++t) {
        Vec3 corner[3];
        for (int k = 0; k < 3; ++k) {
            const size_t node = static_cast<size_t>(indices[3 * t + k]);
            corner[k] = {mesh.coordinates[3 * node], mesh.coordinates[3 * node + 1], mesh.coordinates[3 * node + 2]};
        }
        Vec3 n = Cross(Sub(corner[1], corner[0]), Sub(corner[2], corner[0]));
        const float lengthSquared = Dot(n, n);
        // A triangle without area has a zero cross product; skipping the scaling avoids a division
        // by zero.
        if (lengthSquared > 0.0f) {
            n = Scale(n, 1.0f / std::sqrt(lengthSquared));
        }
        Append(faceNormals, converter.RotateVector(n));
    }
    ComputeVertexNormalsAngleWeighted(positions, faceNormals, indices, normals);
    return true;
}

// Builds 24 vertices rather than 8: each face has its own four corners, since a corner shared by
// three faces could hold only one normal and the edges would look rounded.
void FromBox(const tarvo::Box& box, std::vector<float>& positions, std::vector<float>& normals,
             std::vector<int32_t>& indices) {
    const float hx = box.halfExtents[0], hy = box.halfExtents[1], hz = box.halfExtents[2];
    // Corners 0 to 3 lie on the -z side and 4 to 7 on the +z side, in the same order around. The
    // face table refers to these numbers.
    const Vec3 c[8] = {{-hx, -hy, -hz}, {hx, -hy, -hz}, {hx, hy, -hz}, {-hx, hy, -hz},
                       {-hx, -hy, hz},  {hx, -hy, hz},  {hx, hy, hz},  {-hx, hy, hz}};
    struct Face {
        int corners[4];
        Vec3 normal;
    };
    // The corners run counter-clockwise seen from outside, so the winding agrees with the normal.
    // For the first face, going 1, 2, 6 means stepping along +y and then +z, whose cross product
    // points to +x.
    static const Face faces[6] = {{{1, 2, 6, 5}, {1, 0, 0}},  {{0, 4, 7, 3}, {-1, 0, 0}}, {{3, 7, 6, 2}, {0, 1, 0}},
                                  {{0, 1, 5, 4}, {0, -1, 0}}, {{4, 5, 6, 7}, {0, 0, 1}},  {{0, 3, 2, 1}, {0, 0, -1}}};
    // 6 faces with 4 corners of 3 floats make 72 values; 6 faces with 2 triangles make 36 indices.
    positions.reserve(72);
    normals.reserve(72);
    indices.reserve(36);
    for (const Face& face : faces) {
        // The number of the face's first vertex: 0, 4, 8 and so on. The quad is split along the
        // diagonal from its first to its third corner.
        const int32_t b = static_cast<int32_t>(positions.size() / 3);
        for (const int corner : face.corners) {
            Append(positions, Add(box.center, box.rotation.Rotate(c[corner])));
            Append(normals, box.rotation.Rotate(face.normal));
        }
        indices.insert(indices.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
    }
}

// Stands in for the endless plane with a 10 by 10 square, centred on the plane's point nearest the
// origin.
void FromPlane(const tarvo::Plane& plane, std::vector<float>& positions, std::vector<float>& normals,
               std::vector<int32_t>& indices) {
    // The smallest normal float. Added to a length it keeps a zero normal from dividing by zero,
    // and it is too small to change an ordinary length.
    constexpr float kTiny = 1.17549435e-38f;
    const Vec3 n = Scale(plane.normal, 1.0f / (std::sqrt(Dot(plane.normal, plane.normal)) + kTiny));
    const Vec3 origin = Scale(n, plane.distance);
    // Crosses n with the x axis unless n is nearly parallel to it, where the result would be close
    // to zero; then the y axis is used. For n = (0, 0, 1), t becomes (0, 1, 0) and b becomes (-1,
    // 0, 0).
    Vec3 t = std::fabs(n[0]) < 0.9f ? Cross(n, {1.0f, 0.0f, 0.0f}) : Cross(n, {0.0f, 1.0f, 0.0f});
    t = Scale(t, 1.0f / (std::sqrt(Dot(t, t)) + kTiny));
    // With this order t x b equals n, so the corners listed below run counter-clockwise around the
    // normal and both triangles face along it.
    const Vec3 b = Cross(n, t);
    const float signs[4][2] = {{-5.0f, -5.0f}, {5.0f, -5.0f}, {5.0f, 5.0f}, {-5.0f, 5.0f}};
    positions.reserve(12);
    normals.reserve(12);
    for (const auto& s : signs) {
        Append(positions, Add(origin, Add(Scale(t, s[0]), Scale(b, s[1]))));
        Append(normals, n);
    }
    indices = {0, 1, 2, 0, 2, 3};
}

void FromSphere(const tarvo::Sphere& sphere, std::vector<float>& positions, std::vector<float>& normals,
                std::vector<int32_t>& indices) {
    // 17 rings bound 16 bands from the +z pole to the -z pole. 33 columns bound 32 sectors: the
    // last column repeats the first at a full turn, so the last sector can use a + 1 like the
    // others.
    constexpr int kRings = 17;
    constexpr int kColumns = 33;
    const float pi = 3.14159265358979f;
    positions.reserve(kRings * kColumns * 3);
    normals.reserve(kRings * kColumns * 3);
    // An upper limit of 16 * 32 * 6. Each pole leaves out 32 triangles, so 2880 indices are
    // written.
    indices.reserve(3072);
    for (int i = 0; i < kRings; ++i) {
        const float theta = static_cast<float>(i) * pi / 16.0f;
        for (int j = 0; j < kColumns; ++j) {
            const float phi = static_cast<float>(j) * 2.0f * pi / 32.0f;
            // A unit vector, so it serves directly as the normal and, scaled by the radius, as the
            // offset from the centre.
            const Vec3 d = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
            Append(positions, Add(sphere.center, Scale(d, sphere.radius)));
            Append(normals, d);
        }
    }
    for (int i = 0; i < kRings - 1; ++i) {
        for (int j = 0; j < kColumns - 1; ++j) {
            // a is a grid point and c the one below it on the next ring. For i = 1 and j = 0 these
            // are 33 and 66, giving triangles (33, 66, 34) and (34, 66, 67), both facing outwards.
            const int32_t a = i * kColumns + j;
            const int32_t c = a + kColumns;
            // On the first ring a and a + 1 are both the pole, so this triangle would have no
            // area.
            if (i != 0) {
                indices.insert(indices.end(), {a, c, a + 1});
            }
            // In the last band c and c + 1 are both the other pole, so this one is left out for
            // the same reason.
            if (i != kRings - 2) {
                indices.insert(indices.end(), {a + 1, c, c + 1});
            }
        }
    }
}

} // namespace

// When several sources are set, the mesh wins, then the box, the plane and the sphere. A null
// converter selects the default one below. On false the arrays are not necessarily empty: a mesh
// whose triangles were all dropped has already filled its positions.
bool BuildTarvoModelGeometry(const tarvo::ModelData& model, const tarvo::CoordinateSpaceConverter* converter,
                             std::vector<float>& positions, std::vector<float>& normals,
                             std::vector<int32_t>& indices) {
    positions.clear();
    normals.clear();
    indices.clear();
    const tarvo::CoordinateSpaceConverter defaultConverter(
        tarvo::CoordinateSpace{tarvo::CoordinateSpaceAxes::FLU, 1.0}, tarvo::CoordinateSpace{tarvo::CoordinateSpaceAxes::FUR, 1.0});
    const tarvo::CoordinateSpaceConverter& toRender = converter != nullptr ? *converter : defaultConverter;

    if (model.mesh.has_value()) {
        if (!FromMesh(*model.mesh, toRender, positions, normals, indices)) {
            return false;
        }
    } else if (model.box.has_value() || model.plane.has_value() || model.sphere.has_value()) {
        std::vector<float> shapePositions;
        std::vector<float> shapeNormals;
        std::vector<int32_t> shapeIndices;
        if (model.box.has_value()) {
            FromBox(*model.box, shapePositions, shapeNormals, shapeIndices);
        } else if (model.plane.has_value()) {
            FromPlane(*model.plane, shapePositions, shapeNormals, shapeIndices);
        } else {
            FromSphere(*model.sphere, shapePositions, shapeNormals, shapeIndices);
        }
        tarvo::Error error;
        // Points and normals are converted separately, because a normal must only be rotated while
        // a point also takes the scale.
        toRender.TransformPoints(shapePositions, error);
        toRender.RotateVectors(shapeNormals, error);
        tarvo::Error::AssertIsOK(error);
        positions = std::move(shapePositions);
        normals = std::move(shapeNormals);
        indices = std::move(shapeIndices);
    } else {
        return false;
    }
    // Also turns a source that yields no vertices or no triangles into a failure, so true means
    // there is something to draw.
    return !positions.empty() && !indices.empty() && positions.size() % 3 == 0 && normals.size() == positions.size();
}

} // namespace tarvo_renderer
