/*
 * Turns URDF shapes into three outputs: a text description, a GLB render model and an engine
 * collision model. The render path tessellates the shape and then each part, moves the parts into
 * their placements, gives every mesh normals and a colour, converts the sections to the render
 * space and passes them to WriteSectionsAsGlb. The collision path makes colliders of the shape,
 * joins them into one model and saves it through SaveEngineModel without remeshing. The
 * description also serves as the name under which both paths log a failure.
 */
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

constexpr double kPi = 3.14159265358979323846;
// Faces meeting at more than this angle keep their own normals at their shared corners.
const float kSmoothCosine = std::cos(40.0f * static_cast<float>(kPi) / 180.0f);

using Vec3 = std::array<float, 3>;

// The index counts vertices, not floats: vertex 2 starts at coordinate 6. It is not range-checked,
// so the connectivity must fit the coordinates.
Vec3 At(const tarvo::MeshData& mesh, int32_t v) {
    const size_t i = 3 * static_cast<size_t>(v);
    return {mesh.coordinates[i], mesh.coordinates[i + 1], mesh.coordinates[i + 2]};
}

// The triangles' corners as a section of their own, each corner's normal the area-weighted mean of
// the normals of the triangles around its vertex that face nearly its own triangle's way.
tarvo_renderer::MeshSection SectionOf(const tarvo::MeshData& mesh) {
    // Two passes are needed: a corner's normal depends on all the triangles around its vertex, so
    // every face normal and neighbour list must exist before the first corner is written.
    // Neighbours are found by vertex index, so triangles blend only where they share a vertex, not
    // where two vertices merely coincide.
    const size_t triangles = mesh.connectivity.size() / 3;
    std::vector<Vec3> faceNormals(triangles);
    std::vector<std::vector<size_t>> around(mesh.coordinates.size() / 3);
    for (size_t t = 0; t < triangles; ++t) {
        const Vec3 a = At(mesh, mesh.connectivity[3 * t]);
        const Vec3 b = At(mesh, mesh.connectivity[3 * t + 1]);
        const Vec3 c = At(mesh, mesh.connectivity[3 * t + 2]);
        const Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const Vec3 w{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // The cross product is left unnormalised: its length is twice the triangle's area, which
        // gives the later sum its area weighting.
        faceNormals[t] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        for (int k = 0; k < 3; ++k) {
            around[static_cast<size_t>(mesh.connectivity[3 * t + k])].push_back(t);
        }
    }
    // A zero vector is returned as it is, so a triangle without area yields a zero normal instead
    // of a division by zero.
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
                // Directions are compared as unit vectors, while the raw normals are summed. The
                // limit is cos 40° = 0.766: facets 10° apart (0.985) blend, whereas a box's faces
                // at 90° (0) stay apart.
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
            // Corners are never shared, so the indices simply count up: 12 triangles give 36
            // positions, 36 normals and indices 0 to 35. This lets one vertex carry a different
            // normal in each of its triangles.
            section.indices.push_back(static_cast<int>(section.indices.size()));
        }
    }
    section.hasNormals = true;
    return section;
}

// "%g" keeps six significant digits and drops trailing zeros, so the float 0.1 prints as "0.1"
// although its double value is slightly larger.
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

// The count covers the parts only, not the shape described first: one part gives "and 1 more
// shape". A primitive of kind None gives an empty text whatever its parts.
std::string DescribeUrdfPrimitive(const robotics::UrdfPrimitive& primitive) {
    const std::string first = DescribeOneShape(primitive);
    const size_t more = primitive.parts.size();
    if (first.empty() || more == 0) {
        return first;
    }
    return first + " and " + std::to_string(more) + (more == 1 ? " more shape" : " more shapes");
}

namespace {

// The shape alone, without its parts, in its own frame.
tarvo::MeshData TessellateOneShape(const robotics::UrdfPrimitive& primitive) {
    // Works on a copy because the caller's primitive is const and still needs its parts
    // afterwards.
    robotics::UrdfPrimitive alone = primitive;
    alone.parts.clear();
    return robotics::TessellateUrdfPrimitive(alone);
}

// The part's mesh moved into its placement.
tarvo::MeshData TessellatePart(const robotics::UrdfPrimitivePart& part) {
    // The vertices are moved before SectionOf sees them, so the normals come out in the placed
    // orientation and need no rotation of their own.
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

bool WriteUrdfPrimitiveGlb(const robotics::UrdfPrimitive& primitive, const tarvo::Path& output) {
    // One section a shape, each in its own colour.
    std::vector<tarvo_renderer::MeshSection> sections = {SectionOf(TessellateOneShape(primitive))};
    // Runs parallel to the sections, the shape first and then the parts in order, so that index i
    // finds the colour of section i. The pointers refer into the caller's primitive.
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
    // Built once, on the first call; the language makes that initialisation safe when several
    // threads arrive together.
    static const tarvo::CoordinateSpaceConverter toRender({tarvo::CoordinateSpaceAxes::FLU, 1.0},
                                                          {tarvo::CoordinateSpaceAxes::FUR, 1.0});
    tarvo_renderer::ConvertMeshSectionsSpace(sections, toRender);
    return WriteSectionsAsGlb(sections, output, DescribeUrdfPrimitive(primitive));
}

bool WriteUrdfPrimitiveModel(const robotics::UrdfPrimitive& primitive, const tarvo::Path& output, bool bakeSdf) {
    // The shape takes the same route as a link's colliders, so both kinds of collision model are
    // built and saved by one function. The span only views this vector, which outlives the call.
    const std::vector<robotics::BotCollider> colliders = robotics::CollidersOfUrdfPrimitive(primitive, {});
    return WriteUrdfColliderModel({colliders.data(), colliders.size()}, output, bakeSdf,
                                  DescribeUrdfPrimitive(primitive));
}

bool WriteUrdfColliderModel(tarvo::Span<const robotics::BotCollider> colliders, const tarvo::Path& output, bool bakeSdf,
                            const std::string& name) {
    tarvo::ScopedError error;
    // Nothing is written when the build fails, so a file already at the output path is left as it
    // was.
    tarvo::ModelData model = robotics::BuildColliderModel(colliders, error);
    if (!error.error.IsOK()) {
        TARVO_LOG_WARNING("Collision model '%s' cannot be built: %s\n", name.c_str(), error.error.GetMessage());
        return false;
    }
    return SaveEngineModel(model, output, false, bakeSdf, name);
}

} // namespace ordwin::studio
