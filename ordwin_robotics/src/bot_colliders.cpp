// The colliders of a link's URDF collisions, one module for the library's bot building and the
// studio's URDF import: one triangle mesh of every collision, each placed by its own origin, which
// the engine's sphere collider holds for a sphere alone and its box collider for a box alone whose
// faces lie along the link's axes (both exactly: the collider is the mesh's bounding box or ball).

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "bot_errors.h"
#include "bot_input_files.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_renderer/utils/collada_reader.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace ordwin::robotics {

namespace {

// Points around each circle, shared by cylinder and sphere. The points lie on the true surface and
// the flats between them inside it: a side's middle falls at cos(pi/32), about 0.995 of the
// radius. As 32 divides by 4, points 0, 8, 16 and 24 fall on the x and y axes, so the unturned
// mesh's bounding box spans the full diameter.
constexpr int kSides = 32;
// Steps from pole to pole. An even count puts a ring on the equator (stack 8 of 16), where the
// sphere reaches its full radius.
constexpr int kStacks = 16;
constexpr double kPi = 3.14159265358979323846;

// Collects one shape's points and triangles. The shape functions number their corners from the
// start of the mesh, so Box and Sphere need a builder that is still empty.
struct Builder {
    tarvo::MeshData mesh;
    // Returns the index of the point just added, counted in points and not floats: after the first
    // call the list holds 3 floats and the result is 3 / 3 - 1 = 0.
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

// Centred on the origin, with size as full edge lengths, hence the halves. The 8 corners are
// shared between faces, which gives 12 triangles.
void Box(Builder& b, const tarvo::NdArray<float, 3>& size) {
    const double h[3] = {size[0] / 2.0, size[1] / 2.0, size[2] / 2.0};
    // The bits of k pick the signs: bit 0 for x, bit 1 for y, bit 2 for z. Corner 5 (binary 101)
    // is +x, -y, +z. The face table below relies on this numbering.
    for (int k = 0; k < 8; ++k) {
        b.Vertex((k & 1) ? h[0] : -h[0], (k & 2) ? h[1] : -h[1], (k & 4) ? h[2] : -h[2]);
    }
    // Each face's corners counter-clockwise seen from outside.
    const int32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& f : faces) {
        // The quad is split along the diagonal from its first to its third corner; both halves
        // keep its winding.
        b.Triangle(f[0], f[1], f[2]);
        b.Triangle(f[0], f[2], f[3]);
    }
}

// Centred on the origin with its axis along z. Two cap centres and 32 pairs of rim points make 66
// points and 128 triangles.
void Cylinder(Builder& b, double radius, double length) {
    const int32_t top = b.Vertex(0.0, 0.0, length / 2.0);
    const int32_t bottom = b.Vertex(0.0, 0.0, -length / 2.0);
    // Rim points come in pairs, upper then lower, so side i has its upper point at first + 2 * i
    // and its lower one right after.
    const int32_t first = static_cast<int32_t>(b.mesh.coordinates.size() / 3);
    for (int i = 0; i < kSides; ++i) {
        const double a = 2.0 * kPi * i / kSides;
        b.Vertex(radius * std::cos(a), radius * std::sin(a), length / 2.0);
        b.Vertex(radius * std::cos(a), radius * std::sin(a), -length / 2.0);
    }
    for (int i = 0; i < kSides; ++i) {
        const int32_t upper = first + 2 * i;
        const int32_t lower = upper + 1;
        // The modulo closes the ring: after side 31 comes side 0 again, so the seam shares its
        // points and leaves no gap.
        const int32_t nextUpper = first + 2 * ((i + 1) % kSides);
        const int32_t nextLower = nextUpper + 1;
        b.Triangle(top, upper, nextUpper);
        // Seen from below the ring runs the other way, so the bottom cap takes its rim points in
        // reverse to face outwards.
        b.Triangle(bottom, nextLower, lower);
        b.Triangle(upper, lower, nextLower);
        b.Triangle(upper, nextLower, nextUpper);
    }
}

// Poles on the z axis, with 15 rings of 32 points between them: 482 points and 960 triangles.
void Sphere(Builder& b, double radius) {
    const int32_t north = b.Vertex(0.0, 0.0, radius);
    // Stacks 0 and 16 are the poles, single points added on their own, so only stacks 1 to 15
    // become rings.
    for (int stack = 1; stack < kStacks; ++stack) {
        const double polar = kPi * stack / kStacks;
        for (int i = 0; i < kSides; ++i) {
            const double a = 2.0 * kPi * i / kSides;
            b.Vertex(radius * std::sin(polar) * std::cos(a), radius * std::sin(polar) * std::sin(a),
                     radius * std::cos(polar));
        }
    }
    const int32_t south = b.Vertex(0.0, 0.0, -radius);
    // Ring 0 is stack 1. The leading 1 skips the north pole, which must be point 0; ring(14, 31)
    // is 1 + 448 + 31 = 480, and the south pole follows as 481. The modulo lets callers pass i + 1
    // at the seam.
    const auto ring = [](int band, int i) { return 1 + band * kSides + (i % kSides); };
    for (int i = 0; i < kSides; ++i) {
        b.Triangle(north, ring(0, i), ring(0, i + 1));
        b.Triangle(south, ring(kStacks - 2, i + 1), ring(kStacks - 2, i));
        // Joins each ring to the next one down, 14 bands in all; the last ring has only the south
        // pole below it, joined above.
        for (int band = 0; band + 1 < kStacks - 1; ++band) {
            b.Triangle(ring(band, i), ring(band + 1, i), ring(band + 1, i + 1));
            b.Triangle(ring(band, i), ring(band + 1, i + 1), ring(band, i + 1));
        }
    }
}

// Starts a fresh builder for each shape, as the fixed corner numbers need. The meaning of size
// depends on the kind: edge lengths for a box, radius then length for a cylinder, radius alone for
// a sphere. None gives an empty triangle mesh.
tarvo::MeshData TessellateOne(UrdfPrimitiveKind kind, const tarvo::NdArray<float, 3>& size) {
    Builder builder;
    builder.mesh.nodesPerElement = 3;
    switch (kind) {
    case UrdfPrimitiveKind::Box:
        Box(builder, size);
        break;
    case UrdfPrimitiveKind::Cylinder:
        Cylinder(builder, size[0], size[1]);
        break;
    case UrdfPrimitiveKind::Sphere:
        Sphere(builder, size[0]);
        break;
    case UrdfPrimitiveKind::None:
        break;
    }
    // A member of a local is not moved by a plain return; without the move the mesh would be
    // copied.
    return std::move(builder.mesh);
}

// A mesh collider has no primitive and maps to None, which tessellates to nothing, so callers must
// handle meshes before they come here.
UrdfPrimitiveKind PrimitiveKindOf(BotColliderKind kind) {
    switch (kind) {
    case BotColliderKind::Box:
        return UrdfPrimitiveKind::Box;
    case BotColliderKind::Cylinder:
        return UrdfPrimitiveKind::Cylinder;
    case BotColliderKind::Sphere:
        return UrdfPrimitiveKind::Sphere;
    case BotColliderKind::Mesh:
        break;
    }
    return UrdfPrimitiveKind::None;
}

// Appends the mesh, each point scaled and then placed.
void AppendPlaced(const tarvo::MeshData& part, const tarvo::NdArray<float, 3>& scale,
                  const tarvo::TransformRT& placement, tarvo::MeshData& out) {
    // Taken before any point is added: the part's indices start at 0 and must be shifted past the
    // points already there. A second box joined to a first has its corner 0 at 8.
    const int32_t offset = static_cast<int32_t>(out.coordinates.size() / 3);
    for (size_t i = 0; i + 2 < part.coordinates.size(); i += 3) {
        const tarvo::NdArray<float, 3> moved = placement.TransformPoint(tarvo::NdArray<float, 3>{
            part.coordinates[i] * scale[0], part.coordinates[i + 1] * scale[1], part.coordinates[i + 2] * scale[2]});
        for (size_t k = 0; k < 3; ++k) {
            out.coordinates.push_back(moved[k]);
        }
    }
    // A mirroring scale turns the faces inside out: their winding is turned back.
    const bool mirrored = scale[0] * scale[1] * scale[2] < 0.0f;
    // Walks the indices in threes, so the part must be a triangle mesh. With scale (1, -1, 1)
    // triangle 0, 1, 2 is written as 0, 2, 1; two negative factors cancel out and keep the order.
    for (size_t t = 0; t + 2 < part.connectivity.size(); t += 3) {
        out.connectivity.push_back(part.connectivity[t] + offset);
        out.connectivity.push_back(part.connectivity[t + (mirrored ? 2 : 1)] + offset);
        out.connectivity.push_back(part.connectivity[t + (mirrored ? 1 : 2)] + offset);
    }
}

// The result keeps its dot, so "part.STL" gives ".stl"; a path without an extension gives an empty
// string.
std::string LowerExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char can hold for non-ASCII letters.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension;
}

// Whether the rotation turns each axis onto an axis, so that a box keeps its faces along the
// link's axes and its bounding box is the box itself.
bool KeepsAxes(const tarvo::Quaternion& rotation) {
    for (const tarvo::NdArray<float, 3>& axis :
         {tarvo::NdArray<float, 3>{1, 0, 0}, tarvo::NdArray<float, 3>{0, 1, 0}, tarvo::NdArray<float, 3>{0, 0, 1}}) {
        const tarvo::NdArray<float, 3> turned = rotation.Rotate(axis);
        int along = 0;
        for (const float c : turned) {
            // The sign does not matter, so half turns pass too. The tolerance absorbs float
            // rounding: a quarter turn about z passes, while an eighth turn gives components near
            // 0.707 and fails.
            if (std::fabs(c) > 1.0f - 1e-5f) {
                ++along;
            } else if (std::fabs(c) > 1e-5f) {
                return false;
            }
        }
        // Catches a turned axis with no component near 1, such as a zero vector, or one of NaNs,
        // for which both comparisons above are false.
        if (along != 1) {
            return false;
        }
    }
    return true;
}

} // namespace

// The first shape stays at the origin and the parts are placed relative to it, so the result is in
// the primitive's own frame.
tarvo::MeshData TessellateUrdfPrimitive(const UrdfPrimitive& primitive) {
    tarvo::MeshData mesh = TessellateOne(primitive.kind, primitive.size);
    for (const UrdfPrimitivePart& part : primitive.parts) {
        AppendPlaced(TessellateOne(part.shape.kind, part.shape.size), {1.0f, 1.0f, 1.0f}, part.placement, mesh);
    }
    return mesh;
}

// Gives one collider for the first shape and one for each part, in that order, all placed in the
// frame that placement leads to.
std::vector<BotCollider> CollidersOfUrdfPrimitive(const UrdfPrimitive& primitive, const tarvo::TransformRT& placement) {
    std::vector<BotCollider> colliders;
    const auto add = [&colliders](const UrdfPrimitive& shape, const tarvo::TransformRT& at) {
        BotCollider collider;
        collider.kind = shape.kind == UrdfPrimitiveKind::Box        ? BotColliderKind::Box
                        : shape.kind == UrdfPrimitiveKind::Cylinder ? BotColliderKind::Cylinder
                                                                    : BotColliderKind::Sphere;
        collider.size = shape.size;
        collider.placement = at;
        colliders.push_back(collider);
    };
    if (primitive.kind == UrdfPrimitiveKind::None) {
        return colliders;
    }
    add(primitive, placement);
    for (const UrdfPrimitivePart& part : primitive.parts) {
        // The part's placement is relative to the primitive, so it is applied first and the
        // primitive's own after it; the order of the product matters.
        add(part.shape, placement * part.placement);
    }
    return colliders;
}

// Failure is told through error alone: callers must check it and not judge by the returned model.
// The extension chooses the reader, whatever its case.
tarvo::ModelData LoadColliderModel(const std::filesystem::path& path, tarvo::Error& error) {
    tarvo::ModelData model;
    // Every file is read within the shape-file limit first, so that no FIFO or device reaches a
    // reader; model files are read by path once the same check passed.
    std::string bytes;
    if (!ReadBotInputFile(path, BotInputKind::LinkShape, bytes, error)) {
        return model;
    }
    const std::string extension = LowerExtension(path);
    if (extension == ".dae" || extension == ".glb" || extension == ".gltf") {
        std::string failure;
        const std::vector<tarvo_renderer::MeshSection> sections =
            extension == ".dae"
                ? tarvo_renderer::ReadColladaFromFileReportingFailure(path.string().c_str(), failure)
                : tarvo_renderer::ReadGlbFromFileReportingFailure(path.string().c_str(), failure);
        tarvo::MeshData mesh = tarvo_renderer::JoinMeshSections(sections);
        // The readers give Y up; link frames are Z up (x forward, y left).
        for (size_t i = 0; i + 2 < mesh.coordinates.size(); i += 3) {
            // Kept aside because the next line overwrites it. The point (x, y, z) becomes (x, -z,
            // y), a quarter turn about x and not a mirroring, so the triangles keep their winding.
            const float up = mesh.coordinates[i + 1];
            mesh.coordinates[i + 1] = -mesh.coordinates[i + 2];
            mesh.coordinates[i + 2] = up;
        }
        // A file the reader refused names its reason as the engine's readers do; otherwise the
        // readers logged what is wrong with it, and the error names it.
        if (!failure.empty()) {
            SetBotError(error, "Link shape file is refused: ", path.string() + ": " + failure);
            return model;
        }
        if (mesh.connectivity.empty()) {
            SetBotError(error, "Link shape file is refused (it holds no triangles that can be read): ",
                        path.string());
            return model;
        }
        model.mesh = std::move(mesh);
        tarvo::model_utils::AutoCorrect(model, error);
        return model;
    }
    // An extension not listed here, or none at all, falls to Model and is left to the general
    // loader.
    const tarvo::MeshFileType type = extension == ".obj"   ? tarvo::MeshFileType::Obj
                                     : extension == ".stl" ? tarvo::MeshFileType::Stl
                                     : extension == ".ply" ? tarvo::MeshFileType::Ply
                                     : extension == ".off" ? tarvo::MeshFileType::Off
                                                           : tarvo::MeshFileType::Model;
    // The readers say what is wrong with a file, not which one: the error names it.
    tarvo::Error readError;
    // The four formats with a type of their own are parsed from the bytes already read; the rest
    // is loaded by path.
    model = type == tarvo::MeshFileType::Model
                ? tarvo::model_utils::LoadFromFile(path.string(), readError)
                : tarvo::model_utils::LoadFromBytes({bytes.data(), bytes.size()}, type, readError);
    if (!readError.IsOK()) {
        SetBotError(error, "Link shape file is refused: ", path.string() + ": " + readError.GetMessage());
        return {};
    }
    return model;
}

// Joins the colliders into one mesh in the link's frame. Points are appended and not merged, so
// overlapping shapes stay separate surfaces within it. An error already set, or no colliders,
// gives an empty model; a failing file drops what was joined before it.
tarvo::ModelData BuildColliderModel(tarvo::Span<const BotCollider> colliders, tarvo::Error& error) {
    tarvo::ModelData model;
    if (!error.IsOK() || colliders.empty()) {
        return model;
    }
    tarvo::MeshData mesh;
    mesh.nodesPerElement = 3;
    for (const BotCollider& collider : colliders) {
        if (collider.kind != BotColliderKind::Mesh) {
            AppendPlaced(TessellateOne(PrimitiveKindOf(collider.kind), collider.size), {1.0f, 1.0f, 1.0f},
                         collider.placement, mesh);
            continue;
        }
        const tarvo::ModelData part = LoadColliderModel(collider.mesh, error);
        if (!error.IsOK()) {
            return {};
        }
        // Elements of another size, such as 4 nodes, would be cut into wrong triangles by
        // AppendPlaced, which steps by three.
        if (!part.mesh.has_value() || part.mesh->nodesPerElement != 3) {
            TARVO_SET_ERROR(error, "A link of several collisions joins triangle meshes only; this model holds "
                                   "none.");
            return {};
        }
        AppendPlaced(*part.mesh, collider.scale, collider.placement, mesh);
    }
    model.mesh = std::move(mesh);
    return model;
}

// The type has to match the mesh built from the same colliders. Several colliders, a cylinder or a
// mesh give Auto.
tarvo::ColliderType ColliderTypeOf(tarvo::Span<const BotCollider> colliders) {
    // A ball is the same however it is turned, so unlike the box below it needs no look at its
    // rotation.
    if (colliders.size() == 1 && colliders[0].kind == BotColliderKind::Sphere) {
        return tarvo::ColliderType::Sphere;
    }
    // A tilted box would be replaced by its larger bounding box: a unit square turned by 45
    // degrees needs one 1.41 wide.
    if (colliders.size() == 1 && colliders[0].kind == BotColliderKind::Box &&
        KeepsAxes(colliders[0].placement.rotation)) {
        return tarvo::ColliderType::Box;
    }
    return tarvo::ColliderType::Auto;
}

// No colliders gives an empty handle without setting an error, so an empty result alone does not
// mean failure.
tarvo::ShapeHandle CreateColliderShape(tarvo::Span<const BotCollider> colliders, IBotLoader& loader,
                                       tarvo::Context* context, tarvo::Error& error) {
    if (!error.IsOK() || colliders.empty()) {
        return {};
    }
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "A shape needs an engine context.");
        return {};
    }
    // A mesh alone is read through the loader, as a bot file's shape is.
    if (colliders.size() == 1 && colliders[0].kind == BotColliderKind::Mesh) {
        return loader.LoadShape(colliders[0].mesh, colliders[0].scale, colliders[0].placement, context, error);
    }
    const tarvo::ModelData model = BuildColliderModel(colliders, error);
    tarvo::ShapeHandle shape = error.IsOK() ? context->CreateModelShape(model, error) : tarvo::ShapeHandle{};
    // Joined from files, it is named after them (what is said of an open surface names them).
    std::string files;
    for (const BotCollider& collider : colliders) {
        if (collider.kind == BotColliderKind::Mesh) {
            // The separator closes one quote and opens the next while the ends stay bare: a.stl
            // and b.stl give a.stl' + 'b.stl, which reads rightly inside a quoted text. Primitives
            // add nothing, so a link of primitives alone gets no source name.
            files += (files.empty() ? "" : "' + '") + collider.mesh;
        }
    }
    if (!files.empty()) {
        context->SetShapeSource(shape, files, error);
    }
    // The error is checked again because naming the shape can set it too; the handle is then
    // withheld.
    return error.IsOK() ? shape : tarvo::ShapeHandle{};
}

} // namespace ordwin::robotics
