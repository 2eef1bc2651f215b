#include "io/urdf_primitives.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "meshing/mesh_conversion.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace ordwin::studio {

namespace {

using robotics::UrdfPrimitiveKind;

constexpr int kSides = 32;
constexpr int kStacks = 16;
constexpr double kPi = 3.14159265358979323846;
// Faces meeting at more than this angle keep their own normals at their shared corners.
const float kSmoothCosine = std::cos(40.0f * static_cast<float>(kPi) / 180.0f);

struct Builder {
    tarvo::MeshData mesh;
    int32_t Vertex(double x, double y, double z) {
        mesh.coordinates.push_back(static_cast<float>(x));
        mesh.coordinates.push_back(static_cast<float>(y));
        mesh.coordinates.push_back(static_cast<float>(z));
        return static_cast<int32_t>(mesh.coordinates.size() / 3 - 1);
    }
    void Triangle(int32_t a, int32_t b, int32_t c) {
        mesh.connectivity.push_back(a);
        mesh.connectivity.push_back(b);
        mesh.connectivity.push_back(c);
    }
};

void Box(Builder& b, const tarvo::NdArray<float, 3>& size) {
    const double h[3] = {size[0] / 2.0, size[1] / 2.0, size[2] / 2.0};
    for (int k = 0; k < 8; ++k) {
        b.Vertex((k & 1) ? h[0] : -h[0], (k & 2) ? h[1] : -h[1], (k & 4) ? h[2] : -h[2]);
    }
    // Each face's corners counter-clockwise seen from outside.
    const int32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& f : faces) {
        b.Triangle(f[0], f[1], f[2]);
        b.Triangle(f[0], f[2], f[3]);
    }
}

void Cylinder(Builder& b, double radius, double length) {
    const int32_t top = b.Vertex(0.0, 0.0, length / 2.0);
    const int32_t bottom = b.Vertex(0.0, 0.0, -length / 2.0);
    const int32_t first = static_cast<int32_t>(b.mesh.coordinates.size() / 3);
    for (int i = 0; i < kSides; ++i) {
        const double a = 2.0 * kPi * i / kSides;
        b.Vertex(radius * std::cos(a), radius * std::sin(a), length / 2.0);
        b.Vertex(radius * std::cos(a), radius * std::sin(a), -length / 2.0);
    }
    for (int i = 0; i < kSides; ++i) {
        const int32_t upper = first + 2 * i;
        const int32_t lower = upper + 1;
        const int32_t nextUpper = first + 2 * ((i + 1) % kSides);
        const int32_t nextLower = nextUpper + 1;
        b.Triangle(top, upper, nextUpper);
        b.Triangle(bottom, nextLower, lower);
        b.Triangle(upper, lower, nextLower);
        b.Triangle(upper, nextLower, nextUpper);
    }
}

void Sphere(Builder& b, double radius) {
    const int32_t north = b.Vertex(0.0, 0.0, radius);
    for (int stack = 1; stack < kStacks; ++stack) {
        const double polar = kPi * stack / kStacks;
        for (int i = 0; i < kSides; ++i) {
            const double a = 2.0 * kPi * i / kSides;
            b.Vertex(radius * std::sin(polar) * std::cos(a), radius * std::sin(polar) * std::sin(a),
                     radius * std::cos(polar));
        }
    }
    const int32_t south = b.Vertex(0.0, 0.0, -radius);
    const auto ring = [](int band, int i) { return 1 + band * kSides + (i % kSides); };
    for (int i = 0; i < kSides; ++i) {
        b.Triangle(north, ring(0, i), ring(0, i + 1));
        b.Triangle(south, ring(kStacks - 2, i + 1), ring(kStacks - 2, i));
        for (int band = 0; band + 1 < kStacks - 1; ++band) {
            b.Triangle(ring(band, i), ring(band + 1, i), ring(band + 1, i + 1));
            b.Triangle(ring(band, i), ring(band + 1, i + 1), ring(band, i + 1));
        }
    }
}

using Vec3 = std::array<float, 3>;

Vec3 At(const tarvo::MeshData& mesh, int32_t v) {
    const size_t i = 3 * static_cast<size_t>(v);
    return {mesh.coordinates[i], mesh.coordinates[i + 1], mesh.coordinates[i + 2]};
}

// The triangles' corners as a section of their own, each corner's normal the area-weighted mean of
// the normals of the triangles around its vertex that face nearly its own triangle's way.
tarvo_renderer::MeshSection SectionOf(const tarvo::MeshData& mesh) {
    const size_t triangles = mesh.connectivity.size() / 3;
    std::vector<Vec3> faceNormals(triangles);
    std::vector<std::vector<size_t>> around(mesh.coordinates.size() / 3);
    for (size_t t = 0; t < triangles; ++t) {
        const Vec3 a = At(mesh, mesh.connectivity[3 * t]);
        const Vec3 b = At(mesh, mesh.connectivity[3 * t + 1]);
        const Vec3 c = At(mesh, mesh.connectivity[3 * t + 2]);
        const Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const Vec3 w{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        faceNormals[t] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        for (int k = 0; k < 3; ++k) {
            around[static_cast<size_t>(mesh.connectivity[3 * t + k])].push_back(t);
        }
    }
    const auto unit = [](Vec3 v) {
        const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return length > 0.0f ? Vec3{v[0] / length, v[1] / length, v[2] / length} : v;
    };
    tarvo_renderer::MeshSection section;
    for (size_t t = 0; t < triangles; ++t) {
        const Vec3 own = unit(faceNormals[t]);
        for (int k = 0; k < 3; ++k) {
            const int32_t v = mesh.connectivity[3 * t + k];
            Vec3 sum{0.0f, 0.0f, 0.0f};
            for (const size_t other : around[static_cast<size_t>(v)]) {
                const Vec3 n = unit(faceNormals[other]);
                if (n[0] * own[0] + n[1] * own[1] + n[2] * own[2] >= kSmoothCosine) {
                    for (int i = 0; i < 3; ++i) {
                        sum[i] += faceNormals[other][i];
                    }
                }
            }
            const Vec3 p = At(mesh, v);
            const Vec3 n = unit(sum);
            section.positions.insert(section.positions.end(), p.begin(), p.end());
            section.normals.insert(section.normals.end(), n.begin(), n.end());
            section.indices.push_back(static_cast<int>(section.indices.size()));
        }
    }
    section.hasNormals = true;
    return section;
}

std::string Number(float value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
    return text;
}

} // namespace

namespace {

std::string DescribeOneShape(const robotics::UrdfPrimitive& primitive) {
    switch (primitive.kind) {
    case UrdfPrimitiveKind::Box:
        return "box " + Number(primitive.size[0]) + " x " + Number(primitive.size[1]) + " x " +
               Number(primitive.size[2]) + " m";
    case UrdfPrimitiveKind::Cylinder:
        return "cylinder radius " + Number(primitive.size[0]) + " m, length " + Number(primitive.size[1]) + " m";
    case UrdfPrimitiveKind::Sphere:
        return "sphere radius " + Number(primitive.size[0]) + " m";
    case UrdfPrimitiveKind::None:
        break;
    }
    return {};
}

} // namespace

std::string DescribeUrdfPrimitive(const robotics::UrdfPrimitive& primitive) {
    const std::string first = DescribeOneShape(primitive);
    const size_t more = primitive.parts.size();
    if (first.empty() || more == 0) {
        return first;
    }
    return first + " and " + std::to_string(more) + (more == 1 ? " more shape" : " more shapes");
}

namespace {

tarvo::MeshData TessellateOneShape(const robotics::UrdfPrimitive& primitive) {
    Builder builder;
    builder.mesh.nodesPerElement = 3;
    switch (primitive.kind) {
    case UrdfPrimitiveKind::Box:
        Box(builder, primitive.size);
        break;
    case UrdfPrimitiveKind::Cylinder:
        Cylinder(builder, primitive.size[0], primitive.size[1]);
        break;
    case UrdfPrimitiveKind::Sphere:
        Sphere(builder, primitive.size[0]);
        break;
    case UrdfPrimitiveKind::None:
        break;
    }
    return std::move(builder.mesh);
}

// The part's mesh moved into its placement.
tarvo::MeshData TessellatePart(const robotics::UrdfPrimitivePart& part) {
    tarvo::MeshData mesh = TessellateOneShape(part.shape);
    for (size_t i = 0; i + 2 < mesh.coordinates.size(); i += 3) {
        const tarvo::NdArray<float, 3> moved = part.placement.TransformPoint(
            tarvo::NdArray<float, 3>{mesh.coordinates[i], mesh.coordinates[i + 1], mesh.coordinates[i + 2]});
        for (size_t k = 0; k < 3; ++k) {
            mesh.coordinates[i + k] = moved[k];
        }
    }
    return mesh;
}

} // namespace

tarvo::MeshData TessellateUrdfPrimitive(const robotics::UrdfPrimitive& primitive) {
    tarvo::MeshData mesh = TessellateOneShape(primitive);
    for (const robotics::UrdfPrimitivePart& part : primitive.parts) {
        const tarvo::MeshData more = TessellatePart(part);
        const int32_t offset = static_cast<int32_t>(mesh.coordinates.size() / 3);
        for (const float coordinate : more.coordinates) {
            mesh.coordinates.push_back(coordinate);
        }
        for (const int32_t index : more.connectivity) {
            mesh.connectivity.push_back(index + offset);
        }
    }
    return mesh;
}

bool WriteUrdfPrimitiveGlb(const robotics::UrdfPrimitive& primitive, const tarvo::Path& output) {
    // One section a shape, each in its own colour.
    std::vector<tarvo_renderer::MeshSection> sections = {SectionOf(TessellateOneShape(primitive))};
    std::vector<const robotics::UrdfPrimitive*> shapes = {&primitive};
    for (const robotics::UrdfPrimitivePart& part : primitive.parts) {
        sections.push_back(SectionOf(TessellatePart(part)));
        shapes.push_back(&part.shape);
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        if (shapes[i]->color.has_value()) {
            for (int k = 0; k < 4; ++k) {
                sections[i].baseColor[k] = (*shapes[i]->color)[k];
            }
        }
    }
    static const tarvo::CoordinateSpaceConverter toRender({tarvo::CoordinateSpaceAxes::FLU, 1.0},
                                                          {tarvo::CoordinateSpaceAxes::FUR, 1.0});
    tarvo_renderer::ConvertMeshSectionsSpace(sections, toRender);
    return WriteSectionsAsGlb(sections, output, DescribeUrdfPrimitive(primitive));
}

bool WriteUrdfPrimitiveModel(const robotics::UrdfPrimitive& primitive, const tarvo::Path& output, bool bakeSdf) {
    tarvo::ModelData model;
    tarvo::MeshData mesh = TessellateUrdfPrimitive(primitive);
    if (!mesh.connectivity.empty()) {
        model.mesh = std::move(mesh);
    }
    return SaveEngineModel(model, output, false, bakeSdf, DescribeUrdfPrimitive(primitive));
}

} // namespace ordwin::studio
