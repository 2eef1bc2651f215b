// Reading URDF robot descriptions into bots. The file is treated as hostile: its size and nesting
// are bounded before the XML parser sees it, a DOCTYPE (and with it every entity) is refused, and
// mesh references resolve only to regular mesh files that stay inside their package.

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "bot_errors.h"
#include "bot_input_files.h"
#include "ordwin_robotics/path_places.h"
#include "ordwin_robotics/robotics.h"
#include "robotics_log.h"
#include "urdf_rotation.h"

#include "tarvo_core/utils/string_utils.h"

namespace ordwin::robotics {

namespace {

namespace fs = std::filesystem;
using tinyxml2::XMLElement;
using Vector3 = tarvo::NdArray<float, 3>;

// The first failure of a read: a fixed text for the error and its detail for the log.
struct UrdfFailure {
    const char* message = nullptr;
    std::string detail;
};

class UrdfReader {
public:
    bool Failed() const { return _failure.message != nullptr; }
    void Fail(const char* message, std::string detail) {
        if (!Failed()) {
            _failure = {message, std::move(detail)};
        }
    }
    const UrdfFailure& GetFailure() const { return _failure; }
    // Whether the package's search was not yet told in this file's warnings (and now is).
    bool FirstTellingOfSearch(const std::string& package) { return _packagesTold.insert(package).second; }

    // Three numbers separated by white space; the fallback when the attribute is absent.
    template <typename T>
    std::array<T, 3> ReadTriple(const XMLElement* element, const char* attribute, const std::array<T, 3>& fallback) {
        const char* text = element != nullptr ? element->Attribute(attribute) : nullptr;
        if (text == nullptr) {
            return fallback;
        }
        std::istringstream stream(text);
        stream.imbue(std::locale::classic());
        std::array<T, 3> value{};
        for (T& v : value) {
            std::string token;
            if (!(stream >> token) || !ParseNumber(token, v)) {
                Fail("URDF holds a number that is not finite.", std::string(attribute) + "=\"" + text + "\"");
                return fallback;
            }
        }
        std::string rest;
        if (stream >> rest) {
            Fail("URDF holds a number that is not finite.", std::string(attribute) + "=\"" + text + "\"");
            return fallback;
        }
        return value;
    }

    Vector3 ReadVector(const XMLElement* element, const char* attribute, const Vector3& fallback) {
        const std::array<float, 3> value =
            ReadTriple<float>(element, attribute, std::array<float, 3>{fallback[0], fallback[1], fallback[2]});
        return Vector3{value[0], value[1], value[2]};
    }

    float ReadScalar(const XMLElement* element, const char* attribute, float fallback) {
        const char* text = element != nullptr ? element->Attribute(attribute) : nullptr;
        if (text == nullptr) {
            return fallback;
        }
        std::string token(text);
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
            token.pop_back();
        }
        size_t start = 0;
        while (start < token.size() && std::isspace(static_cast<unsigned char>(token[start]))) {
            ++start;
        }
        float value = fallback;
        if (!ParseNumber(token.substr(start), value)) {
            Fail("URDF holds a number that is not finite.", std::string(attribute) + "=\"" + text + "\"");
            return fallback;
        }
        return value;
    }

    // origin: xyz and rpy (roll about x, then pitch about y, then yaw about z, all fixed axes).
    tarvo::TransformRT ReadOrigin(const XMLElement* parent) {
        const XMLElement* origin = parent != nullptr ? parent->FirstChildElement("origin") : nullptr;
        tarvo::TransformRT transform;
        transform.translation = ReadVector(origin, "xyz", Vector3{});
        // Angles in double: a pitch near +-pi/2 read in float would already be off by 1e-7.
        transform.rotation = RotationFromRpy(ReadTriple<double>(origin, "rpy", std::array<double, 3>{}));
        return transform;
    }

private:
    static bool ParseNumber(const std::string& token, double& value) {
        if (token.empty()) {
            return false;
        }
        char* end = nullptr;
        const double parsed = std::strtod(token.c_str(), &end);
        if (end != token.c_str() + token.size() || !std::isfinite(parsed) || std::fabs(parsed) > 3.0e38) {
            return false;
        }
        value = parsed;
        return true;
    }

    static bool ParseNumber(const std::string& token, float& value) {
        double parsed = 0.0;
        if (!ParseNumber(token, parsed)) {
            return false;
        }
        value = static_cast<float>(parsed);
        return true;
    }

    UrdfFailure _failure;
    std::set<std::string> _packagesTold;
};

// Walks the raw text once: refuses a DOCTYPE and nesting deeper than the limit, so that the XML
// parser never recurses deeply nor meets an entity declaration. Comments, CDATA sections,
// processing instructions and quoted attribute values are stepped over.
bool PrescanUrdfText(const std::string& text, UrdfReader& reader) {
    int depth = 0;
    size_t i = 0;
    const size_t n = text.size();
    auto skipPast = [&](const char* terminator) {
        const size_t at = text.find(terminator, i);
        i = at == std::string::npos ? n : at + std::strlen(terminator);
    };
    while (i < n) {
        const size_t open = text.find('<', i);
        if (open == std::string::npos) {
            break;
        }
        i = open + 1;
        if (text.compare(open, 4, "<!--") == 0) {
            skipPast("-->");
        } else if (text.compare(open, 9, "<![CDATA[") == 0) {
            skipPast("]]>");
        } else if (text.compare(open, 2, "<?") == 0) {
            skipPast("?>");
        } else if (text.compare(open, 2, "<!") == 0) {
            reader.Fail("URDF declares a DOCTYPE; document type declarations are refused.", "");
            return false;
        } else if (text.compare(open, 2, "</") == 0) {
            --depth;
            skipPast(">");
        } else {
            // A start tag: step over quoted values up to its end, which may close it at once.
            char quote = 0;
            bool selfClosing = false;
            while (i < n) {
                const char c = text[i++];
                if (quote != 0) {
                    quote = c == quote ? 0 : quote;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    selfClosing = i >= 2 && text[i - 2] == '/';
                    break;
                }
            }
            if (!selfClosing && ++depth > kUrdfMaxDepth) {
                reader.Fail("URDF nests elements too deeply.", "more than " + std::to_string(kUrdfMaxDepth) + " levels");
                return false;
            }
        }
    }
    return true;
}

bool EndsWithIgnoringCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    for (size_t k = 0; k < suffix.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + k])) != suffix[k]) {
            return false;
        }
    }
    return true;
}

bool HasMeshSuffix(const std::string& name) {
    static constexpr std::array<std::string_view, 8> kSuffixes = {".dae", ".obj", ".stl",  ".glb",
                                                                  ".gltf", ".ply", ".off", ".tarvo.h5"};
    for (std::string_view suffix : kSuffixes) {
        if (EndsWithIgnoringCase(name, suffix)) {
            return true;
        }
    }
    return false;
}

// The name a package.xml gives its package, read without following anything it declares.
std::string ReadPackageName(const fs::path& manifest) {
    std::error_code ec;
    if (!fs::is_regular_file(manifest, ec) || fs::file_size(manifest, ec) > 1024 * 1024) {
        return {};
    }
    std::ifstream stream(manifest, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    UrdfReader reader;
    if (!PrescanUrdfText(text, reader)) {
        return {};
    }
    tinyxml2::XMLDocument document;
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        return {};
    }
    const XMLElement* root = document.RootElement();
    const XMLElement* name = root != nullptr ? root->FirstChildElement("name") : nullptr;
    const char* value = name != nullptr ? name->GetText() : nullptr;
    std::string result = value != nullptr ? value : "";
    while (!result.empty() && std::isspace(static_cast<unsigned char>(result.back()))) {
        result.pop_back();
    }
    while (!result.empty() && std::isspace(static_cast<unsigned char>(result.front()))) {
        result.erase(result.begin());
    }
    return result;
}

// A referenced mesh file: its canonical path when it is a regular mesh file inside the root, else
// empty. Nothing is opened, and nothing outside the root is looked at: only the file system's
// metadata of places inside it is read.
std::string ResolveInside(const fs::path& candidate, const fs::path& root) {
    if (root.empty() || !HasMeshSuffix(candidate.filename().string())) {
        return {};
    }
    const FolderPlace place = PlaceInsideFolder(candidate, root);
    std::error_code ec;
    if (place.lands.empty() || !fs::is_regular_file(place.lands, ec) ||
        !HasMeshSuffix(place.lands.filename().string())) {
        return {};
    }
    return place.lands.string();
}

// The file a reference outside packages names: a "file://" path or a path, a relative one beside
// the URDF.
fs::path MeshCandidate(const std::string& reference, const fs::path& urdfFolder) {
    static constexpr std::string_view kFile = "file://";
    fs::path candidate = reference.compare(0, kFile.size(), kFile) == 0 ? fs::path(reference.substr(kFile.size()))
                                                                         : fs::path(reference);
    return candidate.is_relative() ? urdfFolder / candidate : candidate;
}

std::string ResolveMeshReference(const std::string& reference, const fs::path& urdfFolder) {
    if (reference.empty() || reference.find('\0') != std::string::npos) {
        return {};
    }
    if (const std::optional<UrdfPackageReference> split = SplitUrdfPackageReference(reference)) {
        if (split->package.empty()) {
            return {};
        }
        const fs::path root = FindUrdfPackageRoot(urdfFolder, split->package);
        return root.empty() ? std::string() : ResolveInside(root / fs::path(split->inside), root);
    }
    // Outside packages a reference may reach the folder above the URDF's own (a package's
    // "urdf" and "meshes" folders side by side), never further.
    return ResolveInside(MeshCandidate(reference, urdfFolder), urdfFolder.parent_path());
}

// A 3 x 3 symmetric matrix, row-major, in doubles.
using Matrix3 = std::array<std::array<double, 3>, 3>;

Matrix3 RotationMatrix(const tarvo::Quaternion& q) {
    Matrix3 r{};
    const Vector3 columns[3] = {q.Rotate(Vector3{1, 0, 0}), q.Rotate(Vector3{0, 1, 0}), q.Rotate(Vector3{0, 0, 1})};
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            r[row][c] = columns[c][row];
        }
    }
    return r;
}

// R I Rᵀ: the tensor given in the inertial frame, in the link frame.
Matrix3 RotateTensor(const Matrix3& inertia, const Matrix3& r) {
    Matrix3 ri{};
    Matrix3 out{};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int k = 0; k < 3; ++k) {
                ri[a][b] += r[a][k] * inertia[k][b];
            }
        }
    }
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int k = 0; k < 3; ++k) {
                out[a][b] += ri[a][k] * r[b][k];
            }
        }
    }
    return out;
}

bool IsPositiveDefinite(const Matrix3& m) {
    const double m1 = m[0][0];
    const double m2 = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    const double m3 = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                      m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                      m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    return m1 > 0.0 && m2 > 0.0 && m3 > 0.0;
}

const char* NameOf(const XMLElement* element) {
    const char* name = element->Attribute("name");
    return name != nullptr ? name : "";
}

// The shape element (mesh, box, ...) of a visual or collision element; null without a shape in
// its geometry.
const XMLElement* GeometryShape(const XMLElement* holder) {
    const XMLElement* geometry = holder->FirstChildElement("geometry");
    return geometry != nullptr ? geometry->FirstChildElement() : nullptr;
}

struct UrdfJoint {
    const XMLElement* element = nullptr;
    int parent = -1;
    int child = -1;
};

// The robot's named materials, which a visual may name instead of giving its own: their colours,
// unset for a material defined without one.
using MaterialColors = std::map<std::string, std::optional<tarvo::NdArray<float, 4>>>;

void Warn(UrdfLinkMeshReference& references, std::string text) {
    ROBOTICS_LOG_WARNING("%s", text.c_str());
    references.warnings.push_back(std::move(text));
}

std::string LinkText(const XMLElement* link) {
    return std::string("URDF link '") + NameOf(link) + "': ";
}

std::string AttributeText(const XMLElement* element, const char* attribute) {
    const char* text = element->Attribute(attribute);
    return text != nullptr ? text : "";
}

// Four numbers in 0..1 (each clamped), or nothing when the text is not four finite numbers.
std::optional<tarvo::NdArray<float, 4>> ParseColor(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    tarvo::NdArray<float, 4> color{};
    for (float& c : color) {
        double value = 0.0;
        if (!(stream >> value) || !std::isfinite(value)) {
            return std::nullopt;
        }
        c = static_cast<float>(std::clamp(value, 0.0, 1.0));
    }
    std::string rest;
    if (stream >> rest) {
        return std::nullopt;
    }
    return color;
}

// The colour of a visual's material: its own colour element, else the robot's material it names.
std::optional<tarvo::NdArray<float, 4>> VisualColor(const XMLElement* visual, const MaterialColors& materials,
                                                    const XMLElement* link, UrdfLinkMeshReference& references) {
    const XMLElement* material = visual->FirstChildElement("material");
    if (material == nullptr) {
        return std::nullopt;
    }
    if (const XMLElement* color = material->FirstChildElement("color")) {
        const std::optional<tarvo::NdArray<float, 4>> parsed = ParseColor(color->Attribute("rgba"));
        if (!parsed) {
            Warn(references, LinkText(link) + "material colour '" + AttributeText(color, "rgba") +
                                 "' is not four numbers; the default colour is used.");
        }
        return parsed;
    }
    const std::string name = AttributeText(material, "name");
    if (name.empty()) {
        return std::nullopt;
    }
    const auto found = materials.find(name);
    if (found == materials.end()) {
        Warn(references, LinkText(link) + "material '" + name +
                             "' is defined nowhere in the robot; the default colour is used.");
        return std::nullopt;
    }
    return found->second;
}

// A named material with its colour, as URDF defines one at the top of the robot or inline where a
// visual first uses it. The first definition of a name holds.
void AddMaterial(const XMLElement* material, MaterialColors& materials) {
    const char* name = material->Attribute("name");
    if (name == nullptr || *name == '\0' || materials.count(name) != 0) {
        return;
    }
    const XMLElement* color = material->FirstChildElement("color");
    materials.emplace(name, ParseColor(color != nullptr ? color->Attribute("rgba") : nullptr));
}

// A box, cylinder or sphere of positive sizes; kind None, with a warning, for any other shape.
UrdfPrimitive ReadPrimitive(UrdfReader& reader, const XMLElement* shape, const XMLElement* link, const char* kind,
                            UrdfLinkMeshReference& references) {
    UrdfPrimitive primitive;
    const std::string name = shape->Name();
    std::string sizes;
    int count = 0;
    if (name == "box") {
        primitive.kind = UrdfPrimitiveKind::Box;
        primitive.size = reader.ReadVector(shape, "size", Vector3{});
        sizes = "size '" + AttributeText(shape, "size") + "'";
        count = 3;
    } else if (name == "cylinder") {
        primitive.kind = UrdfPrimitiveKind::Cylinder;
        primitive.size = {reader.ReadScalar(shape, "radius", 0.0f), reader.ReadScalar(shape, "length", 0.0f), 0.0f};
        sizes = "radius '" + AttributeText(shape, "radius") + "', length '" + AttributeText(shape, "length") + "'";
        count = 2;
    } else if (name == "sphere") {
        primitive.kind = UrdfPrimitiveKind::Sphere;
        primitive.size = {reader.ReadScalar(shape, "radius", 0.0f), 0.0f, 0.0f};
        sizes = "radius '" + AttributeText(shape, "radius") + "'";
        count = 1;
    } else {
        Warn(references, LinkText(link) + kind + " geometry '" + name + "' cannot be imported.");
        return {};
    }
    for (int k = 0; k < count; ++k) {
        if (!(primitive.size[k] > 0.0f)) {
            Warn(references, LinkText(link) + kind + " " + name + " of " + sizes +
                                 " cannot be imported; its sizes must be positive.");
            return {};
        }
        // A size far outside any robot's part is a corrupt file, not a part to tessellate: at
        // least kUrdfMinPrimitiveSize, less than kUrdfMaxPrimitiveSize.
        if (primitive.size[k] < kUrdfMinPrimitiveSize || primitive.size[k] >= kUrdfMaxPrimitiveSize) {
            Warn(references, LinkText(link) + kind + " " + name + " of " + sizes +
                                 " cannot be imported; its sizes must be at least 1e-06 m and less than 1e+06 m.");
            return {};
        }
    }
    return primitive;
}

// Why a mesh reference did not resolve. A package that is not found lists where it was looked for,
// in full the first time the file names it.
std::string UnresolvedMeshText(UrdfReader& reader, const std::string& reference, const fs::path& urdfFolder) {
    const std::optional<UrdfPackageReference> split = SplitUrdfPackageReference(reference);
    if (!split.has_value()) {
        // Outside is told from the path alone: whether a file exists there is never looked at.
        const fs::path bound = urdfFolder.parent_path();
        if (PlaceInsideFolder(MeshCandidate(reference, urdfFolder), bound).outside) {
            return "lies outside the folder above the URDF's folder, '" + bound.string() +
                   "', where meshes outside packages are read from: it is not read.";
        }
        return "was not found inside the folder above the URDF's folder, '" + bound.string() + "'.";
    }
    if (split->package.empty()) {
        return "names no file inside a package.";
    }
    const std::string& package = split->package;
    const fs::path root = FindUrdfPackageRoot(urdfFolder, package);
    if (!root.empty()) {
        return "was not found inside its package. The package '" + package + "' is the folder '" + root.string() +
               "'.";
    }
    if (!reader.FirstTellingOfSearch(package)) {
        return "was not found: its package '" + package + "' was not found (the folders searched as above).";
    }
    return "was not found: its package '" + package + "' was not found. " +
           DescribeUrdfPackageSearch(urdfFolder, package);
}

// A collision element's geometry as the link's collider: a shape, or a mesh that resolved.
std::optional<BotCollider> ColliderOf(const UrdfPrimitive& primitive, const std::string& resolved,
                                      const Vector3& scale, const tarvo::TransformRT& origin) {
    if (primitive.kind != UrdfPrimitiveKind::None) {
        // A shape read from one element has no parts yet: it is one collider.
        return CollidersOfUrdfPrimitive(primitive, origin).front();
    }
    if (resolved.empty()) {
        return std::nullopt;
    }
    BotCollider collider;
    collider.placement = origin;
    collider.mesh = resolved;
    collider.scale = scale;
    return collider;
}

// The first element of a kind that gives a model becomes the link's render model or shape; every
// further shape joins the first one's parts, placed in its frame. Further visual meshes, and
// visual shapes beside a mesh, cannot join one model file: each is a warning naming the link.
// Every collision element that can be read is also one of the link's colliders.
void ReadLinkMeshes(UrdfReader& reader, const XMLElement* link, const fs::path& urdfFolder,
                    const MaterialColors& materials, BotLinkPrefab& out, UrdfLinkMeshReference& references) {
    for (const char* kind : {"visual", "collision"}) {
        const bool visual = std::strcmp(kind, "visual") == 0;
        bool read = false;
        tarvo::TransformRT firstOrigin;
        for (const XMLElement* holder = link->FirstChildElement(kind); holder != nullptr && !reader.Failed();
             holder = holder->NextSiblingElement(kind)) {
            const XMLElement* shape = GeometryShape(holder);
            if (shape == nullptr) {
                Warn(references, LinkText(link) + "its " + kind + " has no geometry and cannot be imported.");
                continue;
            }
            const tarvo::TransformRT origin = reader.ReadOrigin(holder);
            const bool mesh = std::strcmp(shape->Name(), "mesh") == 0;
            UrdfPrimitive& first = visual ? references.visualPrimitive : references.collisionPrimitive;
            // A visual mesh beside the first model is not read at all; a collision one still collides.
            if (read && visual && (mesh || first.kind == UrdfPrimitiveKind::None)) {
                Warn(references, LinkText(link) + kind + " " +
                                     (mesh ? "mesh '" + AttributeText(shape, "filename") + "'" : shape->Name()) +
                                     " cannot be imported beside its first " + kind +
                                     "; only shapes join into one model.");
                continue;
            }
            std::string reference;
            std::string resolved;
            Vector3 scale{1.0f, 1.0f, 1.0f};
            UrdfPrimitive primitive;
            if (mesh) {
                reference = AttributeText(shape, "filename");
                scale = reader.ReadVector(shape, "scale", Vector3{1.0f, 1.0f, 1.0f});
                resolved = ResolveMeshReference(reference, urdfFolder);
                if (resolved.empty() && !reference.empty()) {
                    ROBOTICS_LOG_WARNING("URDF link '%s': %s mesh '%s' %s", NameOf(link), kind, reference.c_str(),
                                         UnresolvedMeshText(reader, reference, urdfFolder).c_str());
                }
            } else {
                primitive = ReadPrimitive(reader, shape, link, kind, references);
                if (primitive.kind == UrdfPrimitiveKind::None) {
                    continue;
                }
            }
            if (!visual) {
                if (!reference.empty() || primitive.kind != UrdfPrimitiveKind::None) {
                    references.collisions.push_back({reference, resolved, primitive});
                }
                if (std::optional<BotCollider> collider = ColliderOf(primitive, resolved, scale, origin)) {
                    out.urdfColliders.push_back(std::move(*collider));
                }
            }
            if (read) {
                // A further collision shape joins a first shape's parts; beside a first mesh it
                // is among the colliders alone.
                if (!mesh && first.kind != UrdfPrimitiveKind::None) {
                    primitive.color = visual ? VisualColor(holder, materials, link, references) : std::nullopt;
                    first.parts.push_back({std::move(primitive), firstOrigin.Inverse() * origin});
                }
                continue;
            }
            if (!mesh) {
                first = primitive;
            }
            read = true;
            firstOrigin = origin;
            // A mesh that is not there is kept by name, for export: a relative name as the file it
            // names beside this URDF.
            std::string kept;
            if (resolved.empty() && !reference.empty()) {
                kept = reference.find("://") != std::string::npos
                           ? reference
                           : (urdfFolder / fs::path(reference)).lexically_normal().generic_string();
            }
            if (visual) {
                out.urdfVisualMesh = kept;
                out.color = VisualColor(holder, materials, link, references);
                first.color = first.kind != UrdfPrimitiveKind::None ? out.color : std::nullopt;
                references.visual = reference;
                out.renderModel = resolved;
                out.renderModelScale = scale;
                out.renderModelRotation = origin.rotation;
                out.renderModelTranslation = origin.translation;
            } else {
                out.urdfCollisionMesh = kept;
                references.collision = reference;
                out.shape = resolved;
                out.shapeScale = scale;
                out.shapeRotation = origin.rotation;
                out.shapeTranslation = origin.translation;
            }
        }
    }
}

// The eigenvalues of a symmetric matrix (Jacobi rotations) with their eigenvectors as columns.
void SymmetricEigen(Matrix3 m, std::array<double, 3>& values, Matrix3& vectors) {
    vectors = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    for (int sweep = 0; sweep < 50; ++sweep) {
        const double off = m[0][1] * m[0][1] + m[0][2] * m[0][2] + m[1][2] * m[1][2];
        const double diagonal = m[0][0] * m[0][0] + m[1][1] * m[1][1] + m[2][2] * m[2][2];
        if (off <= 1e-30 * diagonal || off == 0.0) {
            break;
        }
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                if (m[p][q] == 0.0) {
                    continue;
                }
                const double theta = (m[q][q] - m[p][p]) / (2.0 * m[p][q]);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double sn = t * c;
                for (int k = 0; k < 3; ++k) {
                    const double kp = m[k][p];
                    const double kq = m[k][q];
                    m[k][p] = c * kp - sn * kq;
                    m[k][q] = sn * kp + c * kq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double pk = m[p][k];
                    const double qk = m[q][k];
                    m[p][k] = c * pk - sn * qk;
                    m[q][k] = sn * pk + c * qk;
                }
                for (int k = 0; k < 3; ++k) {
                    const double kp = vectors[k][p];
                    const double kq = vectors[k][q];
                    vectors[k][p] = c * kp - sn * kq;
                    vectors[k][q] = sn * kp + c * kq;
                }
            }
        }
    }
    values = {m[0][0], m[1][1], m[2][2]};
}

// The nearest valid tensor to one that is not positive definite: its principal moments, in its
// own principal axes, raised to a floor of a thousandth of the largest (or of the mass times
// 1 mm squared when none is positive), then the two smaller ones raised alike until they reach
// the largest together (the triangle inequality a body's moments satisfy).
Matrix3 RepairedTensor(const Matrix3& tensor, double mass) {
    std::array<double, 3> moments{};
    Matrix3 axes{};
    SymmetricEigen(tensor, moments, axes);
    const double largest = std::max({moments[0], moments[1], moments[2]});
    const double floor = largest > 0.0 ? 1e-3 * largest : mass * 1e-6;
    for (double& moment : moments) {
        moment = std::max(moment, floor);
    }
    std::array<int, 3> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return moments[a] < moments[b]; });
    const double excess = moments[order[2]] - moments[order[0]] - moments[order[1]];
    if (excess > 0.0) {
        moments[order[0]] += excess / 2.0;
        moments[order[1]] += excess / 2.0;
    }
    Matrix3 out{};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int k = 0; k < 3; ++k) {
                out[a][b] += axes[a][k] * moments[k] * axes[b][k];
            }
        }
    }
    return out;
}

// URDF gives a link without an inertial, or of mass 0, no mass: its mass is 0 (the builder
// decides what the engine carries for it). A tensor that is not positive definite is repaired,
// keeping the mass and centre of mass.
void ReadInertial(UrdfReader& reader, const XMLElement* link, BotLinkPrefab& out) {
    const XMLElement* inertial = link->FirstChildElement("inertial");
    if (inertial == nullptr) {
        out.mass = 0.0f;
        return;
    }
    const XMLElement* massElement = inertial->FirstChildElement("mass");
    const float mass = reader.ReadScalar(massElement, "value", 0.0f);
    if (mass < 0.0f) {
        reader.Fail("URDF gives a link a negative mass.", NameOf(link));
        return;
    }
    out.mass = mass;
    if (mass == 0.0f) {
        return;
    }
    const tarvo::TransformRT origin = reader.ReadOrigin(inertial);
    const XMLElement* tensor = inertial->FirstChildElement("inertia");
    if (tensor == nullptr) {
        return;
    }
    const double xx = reader.ReadScalar(tensor, "ixx", 0.0f);
    const double xy = reader.ReadScalar(tensor, "ixy", 0.0f);
    const double xz = reader.ReadScalar(tensor, "ixz", 0.0f);
    const double yy = reader.ReadScalar(tensor, "iyy", 0.0f);
    const double yz = reader.ReadScalar(tensor, "iyz", 0.0f);
    const double zz = reader.ReadScalar(tensor, "izz", 0.0f);
    Matrix3 local = {{{xx, xy, xz}, {xy, yy, yz}, {xz, yz, zz}}};
    if (!IsPositiveDefinite(local)) {
        local = RepairedTensor(local, mass);
        ROBOTICS_LOG_WARNING("URDF link '%s': the inertia tensor is not positive definite; it is repaired to the "
                             "nearest valid tensor (its principal moments raised), its mass and centre of mass kept.",
                             NameOf(link));
    }
    const Matrix3 m = RotateTensor(local, RotationMatrix(origin.rotation));
    out.centerOfMass = origin.translation;
    out.momentOfInertia = tarvo::NdArray<float, 6>{static_cast<float>(m[0][0]), static_cast<float>(m[0][1]),
                                                   static_cast<float>(m[0][2]), static_cast<float>(m[1][1]),
                                                   static_cast<float>(m[1][2]), static_cast<float>(m[2][2])};
}

void ReadJoint(UrdfReader& reader, const XMLElement* element, BotJointPrefab& out) {
    out.name = NameOf(element);
    const std::string type = element->Attribute("type") != nullptr ? element->Attribute("type") : "";
    out.parentLinkFromJoint = reader.ReadOrigin(element);
    Vector3 axis = reader.ReadVector(element->FirstChildElement("axis"), "xyz", Vector3{1.0f, 0.0f, 0.0f});
    const double length = std::sqrt(double(axis[0]) * axis[0] + double(axis[1]) * axis[1] + double(axis[2]) * axis[2]);
    const bool moves = type == "revolute" || type == "continuous" || type == "prismatic";
    if (moves && !(length > 0.0)) {
        reader.Fail("URDF joint has an axis of zero length.", out.name);
        return;
    }
    if (length > 0.0) {
        for (float& v : axis) {
            v = static_cast<float>(v / length);
        }
    }
    out.axis = axis;
    const XMLElement* limit = element->FirstChildElement("limit");
    if (type == "revolute" || type == "prismatic") {
        out.type = type == "revolute" ? tarvo::ArticulatedJointType::Revolute : tarvo::ArticulatedJointType::Prismatic;
        if (limit != nullptr) {
            const float lower = reader.ReadScalar(limit, "lower", 0.0f);
            const float upper = reader.ReadScalar(limit, "upper", 0.0f);
            out.minLimit = Vector3{axis[0] * lower, axis[1] * lower, axis[2] * lower};
            out.maxLimit = Vector3{axis[0] * upper, axis[1] * upper, axis[2] * upper};
            // The engine's default range spring gives way to the robot's own controller.
            out.limitStiffness = kUrdfLimitStiffness;
        }
    } else if (type == "continuous") {
        out.type = tarvo::ArticulatedJointType::Revolute;
    } else if (type == "fixed") {
        out.type = tarvo::ArticulatedJointType::Hard;
    } else if (type == "floating") {
        out.type = tarvo::ArticulatedJointType::Free;
    } else if (type == "planar") {
        ROBOTICS_LOG_WARNING("URDF joint '%s' is planar, which bots do not have; it is imported as fixed.",
                          out.name.c_str());
        out.type = tarvo::ArticulatedJointType::Hard;
    } else {
        reader.Fail("URDF joint has an unknown type.", out.name + " (" + type + ")");
        return;
    }
    // Bounds from kUrdfUnboundedLimit up are the writer's form of no bound.
    const auto bound = [&](const char* attribute) {
        const float value = reader.ReadScalar(limit, attribute, -1.0f);
        return value >= kUrdfUnboundedLimit ? -1.0f : value;
    };
    if (limit != nullptr && moves && limit->Attribute("effort") != nullptr) {
        out.effortLimit = bound("effort");
    }
    if (limit != nullptr && moves && limit->Attribute("velocity") != nullptr) {
        out.velocityLimit = bound("velocity");
    }
    if (const XMLElement* dynamics = element->FirstChildElement("dynamics")) {
        out.friction.viscous = reader.ReadScalar(dynamics, "damping", 0.0f);
        out.friction.coulomb = reader.ReadScalar(dynamics, "friction", 0.0f);
    }
    for (const XMLElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        const std::string_view tag = child->Name();
        if (tag != "origin" && tag != "parent" && tag != "child" && tag != "axis" && tag != "limit" &&
            tag != "dynamics") {
            ROBOTICS_LOG_INFO("URDF joint '%s': element '%s' skipped.", out.name.c_str(), child->Name());
        }
    }
}

void LogSkippedLinkElements(const XMLElement* link) {
    for (const XMLElement* child = link->FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        const std::string_view tag = child->Name();
        if (tag != "visual" && tag != "collision" && tag != "inertial") {
            ROBOTICS_LOG_INFO("URDF link '%s': element '%s' skipped.", NameOf(link), child->Name());
        }
    }
}

// A robot, link or joint name the engine cannot take (not UTF-8, or holding a control character,
// which is valid UTF-8): refused with the file, naming the character and the element. Without this
// a tab in a link name reached the engine as "Link name is not valid UTF-8.", naming neither.
bool FailOnNameText(UrdfReader& reader, const char* what, const std::string& name) {
    if (tarvo::IsNameText(name)) {
        return false;
    }
    const std::string control = tarvo::IsValidUtf8(name) ? tarvo::ControlCharacterName(name) : std::string();
    const std::string element = std::string(what) + " '" + tarvo::PrintableText(name) + "'";
    const bool link = std::strcmp(what, "link") == 0;
    const bool joint = std::strcmp(what, "joint") == 0;
    if (!control.empty()) {
        reader.Fail(link    ? "URDF link name holds a control character: "
                    : joint ? "URDF joint name holds a control character: "
                            : "URDF robot name holds a control character: ",
                    control + ", " + element);
    } else {
        reader.Fail(link    ? "URDF link name is not valid UTF-8: "
                    : joint ? "URDF joint name is not valid UTF-8: "
                            : "URDF robot name is not valid UTF-8: ",
                    element);
    }
    return true;
}

void ReadUrdfDocument(UrdfReader& reader, const XMLElement* robot, const fs::path& urdfFolder, BotPrefab& bot,
                      UrdfMeshReferences& references) {
    if (robot == nullptr || std::strcmp(robot->Name(), "robot") != 0) {
        reader.Fail("URDF has no robot element at its root.", "");
        return;
    }
    bot.name = NameOf(robot);
    if (bot.name.empty()) {
        reader.Fail("URDF robot has no name.", "");
        return;
    }
    if (FailOnNameText(reader, "robot", std::string(bot.name.c_str()))) {
        return;
    }
    std::vector<const XMLElement*> links;
    std::vector<UrdfJoint> joints;
    std::map<std::string, int> linkIndex;
    std::map<std::string, int> jointNames;
    MaterialColors materials;
    for (const XMLElement* child = robot->FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        const std::string_view tag = child->Name();
        if (tag == "material" && child->Attribute("name") != nullptr) {
            const XMLElement* color = child->FirstChildElement("color");
            if (!ParseColor(color != nullptr ? color->Attribute("rgba") : nullptr)) {
                ROBOTICS_LOG_INFO("URDF robot '%s': material '%s' has no colour; skipped.", bot.name.c_str(),
                               child->Attribute("name"));
            }
            AddMaterial(child, materials);
        } else if (tag == "link" || tag == "joint") {
            if (links.size() + joints.size() >= kUrdfMaxLinksAndJoints) {
                reader.Fail("URDF has too many links and joints.",
                            "more than " + std::to_string(kUrdfMaxLinksAndJoints));
                return;
            }
            const std::string name = NameOf(child);
            if (name.empty()) {
                reader.Fail(tag == "link" ? "URDF link has no name." : "URDF joint has no name.", "");
                return;
            }
            if (FailOnNameText(reader, tag == "link" ? "link" : "joint", name)) {
                return;
            }
            if (tag == "link") {
                if (!linkIndex.emplace(name, static_cast<int>(links.size())).second) {
                    reader.Fail("URDF names two links alike.", name);
                    return;
                }
                links.push_back(child);
            } else {
                if (!jointNames.emplace(name, static_cast<int>(joints.size())).second) {
                    reader.Fail("URDF names two joints alike.", name);
                    return;
                }
                joints.push_back({child});
            }
        } else {
            ROBOTICS_LOG_INFO("URDF robot '%s': element '%s' skipped.", bot.name.c_str(), child->Name());
        }
    }
    if (links.empty()) {
        reader.Fail("URDF robot has no link.", std::string(bot.name.c_str()));
        return;
    }
    // Materials defined inline, where a visual first uses them, serve every link that names them,
    // before or after; the top-level definitions come first.
    for (const XMLElement* link : links) {
        for (const XMLElement* visual = link->FirstChildElement("visual"); visual != nullptr;
             visual = visual->NextSiblingElement("visual")) {
            for (const XMLElement* material = visual->FirstChildElement("material"); material != nullptr;
                 material = material->NextSiblingElement("material")) {
                // A material with nothing in it only names one.
                if (material->FirstChildElement() != nullptr) {
                    AddMaterial(material, materials);
                }
            }
        }
    }
    // Joints: each names an existing parent and child; a link has at most one parent joint.
    std::vector<int> parentJoint(links.size(), -1);
    std::vector<std::vector<int>> childJoints(links.size());
    for (size_t j = 0; j < joints.size(); ++j) {
        UrdfJoint& joint = joints[j];
        for (const char* end : {"parent", "child"}) {
            const XMLElement* element = joint.element->FirstChildElement(end);
            const char* name = element != nullptr ? element->Attribute("link") : nullptr;
            const auto found = linkIndex.find(name != nullptr ? name : "");
            if (found == linkIndex.end()) {
                reader.Fail("URDF joint names a link that does not exist.",
                            std::string(NameOf(joint.element)) + " (" + end + " '" + (name != nullptr ? name : "") + "')");
                return;
            }
            (std::strcmp(end, "parent") == 0 ? joint.parent : joint.child) = found->second;
        }
        if (parentJoint[joint.child] >= 0) {
            reader.Fail("URDF gives a link two parent joints.", NameOf(links[joint.child]));
            return;
        }
        parentJoint[joint.child] = static_cast<int>(j);
        childJoints[joint.parent].push_back(static_cast<int>(j));
    }
    int root = -1;
    for (size_t i = 0; i < links.size(); ++i) {
        if (parentJoint[i] < 0) {
            if (root >= 0) {
                reader.Fail("URDF has several root links.",
                            std::string(NameOf(links[root])) + ", " + NameOf(links[i]));
                return;
            }
            root = static_cast<int>(i);
        }
    }
    if (root < 0) {
        reader.Fail("URDF joints form a cycle.", std::string(bot.name.c_str()));
        return;
    }
    // Depth first from the root, children in the order their joints appear; every link but the
    // root has one parent, so a link the walk never reaches lies on a cycle.
    std::vector<int> order;
    std::vector<int> botIndex(links.size(), -1);
    std::vector<int> stack = {root};
    while (!stack.empty()) {
        const int link = stack.back();
        stack.pop_back();
        botIndex[link] = static_cast<int>(order.size());
        order.push_back(link);
        for (auto it = childJoints[link].rbegin(); it != childJoints[link].rend(); ++it) {
            stack.push_back(joints[*it].child);
        }
    }
    if (order.size() != links.size()) {
        reader.Fail("URDF joints form a cycle.", std::string(bot.name.c_str()));
        return;
    }
    references.links.resize(order.size());
    for (size_t i = 0; i < order.size() && !reader.Failed(); ++i) {
        const XMLElement* element = links[order[i]];
        BotLinkPrefab link;
        link.name = NameOf(element);
        BotJointPrefab joint;
        if (i == 0) {
            joint.name = link.name + "_world";
            joint.type = tarvo::ArticulatedJointType::Hard;
            link.parentLink = -1;
        } else {
            const UrdfJoint& urdfJoint = joints[parentJoint[order[i]]];
            ReadJoint(reader, urdfJoint.element, joint);
            link.parentLink = botIndex[urdfJoint.parent];
        }
        ReadInertial(reader, element, link);
        ReadLinkMeshes(reader, element, urdfFolder, materials, link, references.links[i]);
        LogSkippedLinkElements(element);
        bot.joints.push_back(std::move(joint));
        bot.links.push_back(std::move(link));
    }
}

std::string ShortNumber(float value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
    return text;
}

// One value per degree of freedom, each 0 moved into its joint's limits where 0 lies outside them
// (a Warning naming the joint, kept with the link it moves), so that the robot starts in a pose it
// may hold.
void SetDefaultPoseWithinLimits(BotPrefab& bot, UrdfMeshReferences& references) {
    bot.defaultPose.clear();
    bot.defaultPose.resize(static_cast<size_t>(bot.dofCount), 0.0f);
    for (size_t dof = 0; dof < bot.dofJointIndices.size() && dof < bot.defaultPose.size(); ++dof) {
        const size_t j = static_cast<size_t>(bot.dofJointIndices[dof]);
        const BotJointPrefab& joint = bot.joints[j];
        const bool limited = joint.type == tarvo::ArticulatedJointType::Revolute ||
                             joint.type == tarvo::ArticulatedJointType::Prismatic;
        if (!limited || !joint.minLimit || !joint.maxLimit) {
            continue;
        }
        const auto along = [&joint](const Vector3& limit) {
            return limit[0] * joint.axis[0] + limit[1] * joint.axis[1] + limit[2] * joint.axis[2];
        };
        const float lower = along(*joint.minLimit);
        const float upper = along(*joint.maxLimit);
        if (!(lower <= upper) || (lower <= 0.0f && 0.0f <= upper)) {
            continue;
        }
        const float value = lower > 0.0f ? lower : upper;
        bot.defaultPose[dof] = value;
        const std::string text = "URDF joint '" + std::string(joint.name.c_str()) +
                                 "': the default pose 0 lies outside its limits [" + ShortNumber(lower) + ", " +
                                 ShortNumber(upper) + "]; it starts at " + ShortNumber(value) + ".";
        if (j < references.links.size()) {
            Warn(references.links[j], text);
        } else {
            ROBOTICS_LOG_WARNING("%s", text.c_str());
        }
    }
}

// For each joint, how heavily its carried links turn about any axis through it, in kg m^2 (kg for
// a prismatic joint: the links' mass): their mass times squared distance from the joint's origin
// and half their own moments' trace, each above the moment about any one axis, so that an arm
// built straight along its first axis still counts as the arm it is. At the bot's build pose
// (zero); summed from the leaves up as mass, first and second moments about the root's origin,
// so that a chain of n links costs n, not n^2.
std::vector<double> CarriedTurningMoments(const BotPrefab& bot) {
    const size_t n = bot.links.size();
    struct Moments {
        double mass = 0.0;
        std::array<double, 3> first{};
        double second = 0.0; // sum m |p|^2
        double own = 0.0;    // sum of half the links' moment traces
    };
    std::vector<Moments> carried(n);
    for (size_t i = 0; i < n; ++i) {
        const BotLinkPrefab& link = bot.links[i];
        const double m = link.mass.has_value() && std::isfinite(*link.mass) && *link.mass > 0.0f ? *link.mass : 0.0;
        if (m == 0.0) {
            continue;
        }
        const Vector3 c = link.rootFromLink.TransformPoint(link.centerOfMass.value_or(Vector3{}));
        Moments& own = carried[i];
        own.mass = m;
        for (size_t a = 0; a < 3; ++a) {
            own.first[a] = m * double(c[a]);
            own.second += m * double(c[a]) * double(c[a]);
        }
        if (link.momentOfInertia.has_value()) {
            const tarvo::NdArray<float, 6>& t = *link.momentOfInertia;
            own.own = 0.5 * (double(t[0]) + double(t[3]) + double(t[5]));
        }
    }
    // Links are ordered parents first: each hands its sums to its parent from the leaves up.
    for (size_t i = n; i-- > 1;) {
        const int32_t parent = bot.links[i].parentLink;
        if (parent < 0 || static_cast<size_t>(parent) >= i) {
            continue;
        }
        Moments& to = carried[static_cast<size_t>(parent)];
        const Moments& from = carried[i];
        to.mass += from.mass;
        to.second += from.second;
        to.own += from.own;
        for (size_t a = 0; a < 3; ++a) {
            to.first[a] += from.first[a];
        }
    }
    std::vector<double> moments(n, 0.0);
    for (size_t i = 0; i < n && i < bot.joints.size(); ++i) {
        const Moments& m = carried[i];
        if (bot.joints[i].type == tarvo::ArticulatedJointType::Prismatic) {
            moments[i] = m.mass;
            continue;
        }
        // sum m |p - o|^2 = sum m |p|^2 - 2 o . sum m p + M |o|^2.
        const Vector3& o = bot.links[i].rootFromLink.translation;
        double spread = m.second;
        for (size_t a = 0; a < 3; ++a) {
            spread += -2.0 * double(o[a]) * m.first[a] + m.mass * double(o[a]) * double(o[a]);
        }
        moments[i] = std::max(0.0, spread) + m.own;
    }
    return moments;
}

// A limit as stiff as kUrdfLimitStiffness on a joint that carries grams turns it at tens of
// kilohertz: its single-precision step cannot hold it (the inspire hand's fingers froze where they
// started, every step Diverged). Such a limit gets the stiffness that turns what the joint carries
// at kUrdfLimitFrequency instead, but no less than holds the joint's own effort within
// kUrdfLimitEffortDepth: at 1 kHz a finger's limit had a few N m/rad, and a grasp pushed it far
// past.
void SoftenLimitsOfLightJoints(BotPrefab& bot) {
    const std::vector<double> moments = CarriedTurningMoments(bot);
    const double omega = 2.0 * 3.14159265358979323846 * kUrdfLimitFrequency;
    for (size_t i = 0; i < bot.joints.size() && i < moments.size(); ++i) {
        BotJointPrefab& joint = bot.joints[i];
        if (joint.limitStiffness != kUrdfLimitStiffness || !(moments[i] > 0.0)) {
            continue;
        }
        const double held = joint.effortLimit > 0.0f ? double(joint.effortLimit) / kUrdfLimitEffortDepth : 0.0;
        joint.limitStiffness =
            static_cast<float>(std::min(double(kUrdfLimitStiffness), std::max(moments[i] * omega * omega, held)));
    }
}

} // namespace

std::optional<UrdfPackageReference> SplitUrdfPackageReference(std::string_view reference) {
    static constexpr std::string_view kPackage = "package://";
    if (reference.substr(0, kPackage.size()) != kPackage) {
        return std::nullopt;
    }
    const size_t start = reference.find_first_not_of('/', kPackage.size());
    const std::string_view rest = start == std::string_view::npos ? std::string_view() : reference.substr(start);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) {
        return UrdfPackageReference{};
    }
    return UrdfPackageReference{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

fs::path FindUrdfPackageRoot(const fs::path& folder, std::string_view package) {
    std::error_code ec;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        if (at.filename() == package || ReadPackageName(at / "package.xml") == package) {
            return at;
        }
        if (at == at.parent_path()) {
            break;
        }
    }
    if (const char* searchPath = std::getenv("ROS_PACKAGE_PATH"); searchPath != nullptr) {
        std::string entries(searchPath);
        size_t start = 0;
        while (start <= entries.size()) {
            const size_t end = std::min(entries.find(':', start), entries.size());
            const fs::path entry(entries.substr(start, end - start));
            start = end + 1;
            if (entry.empty() || !entry.is_absolute()) {
                continue;
            }
            if ((entry.filename() == package || ReadPackageName(entry / "package.xml") == package) &&
                fs::is_directory(entry, ec)) {
                return entry;
            }
            if (fs::is_directory(entry / fs::path(package), ec)) {
                return entry / fs::path(package);
            }
        }
    }
    return {};
}

std::string DescribeUrdfPackageSearch(const fs::path& folder, std::string_view package) {
    const std::string name(package);
    std::string text =
        "Folders searched, in order, for one named '" + name + "' or holding a package.xml that names it:";
    const char* separator = " ";
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        text += separator + ("'" + at.string() + "'");
        separator = ", ";
        if (at == at.parent_path()) {
            break;
        }
    }
    const char* searchPath = std::getenv("ROS_PACKAGE_PATH");
    if (searchPath == nullptr || *searchPath == '\0') {
        return text + "; then ROS_PACKAGE_PATH, which is not set. Put the robot's files under a folder named '" +
               name + "', or name its parent folder in ROS_PACKAGE_PATH.";
    }
    text += "; then the entries of ROS_PACKAGE_PATH, each itself and its '" + name + "' folder:";
    separator = " ";
    const std::string entries(searchPath);
    for (size_t start = 0; start <= entries.size();) {
        const size_t end = std::min(entries.find(':', start), entries.size());
        const std::string entry = entries.substr(start, end - start);
        start = end + 1;
        if (!entry.empty()) {
            text += separator + ("'" + entry + "'" + (fs::path(entry).is_absolute() ? "" : " (not absolute: skipped)"));
            separator = ", ";
        }
    }
    return text + ".";
}

BotPrefab LoadBotPrefabFromUrdfFile(const std::string& path, UrdfMeshReferences& references, tarvo::Error& error) {
    BotPrefab bot;
    references.links.clear();
    if (!error.IsOK()) {
        return bot;
    }
    std::error_code ec;
    const fs::path file = fs::absolute(fs::path(path), ec).lexically_normal();
    if (ec || !fs::is_regular_file(file, ec)) {
        SetBotError(error, "URDF file cannot be read: ", path);
        return bot;
    }
    if (fs::file_size(file, ec) > kUrdfMaxFileBytes || ec) {
        SetBotError(error, "URDF file is larger than 64 MiB: ", path);
        return bot;
    }
    std::ifstream stream(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (!stream.good() && !stream.eof()) {
        SetBotError(error, "URDF file cannot be read: ", path);
        return bot;
    }
    UrdfReader reader;
    if (PrescanUrdfText(text, reader)) {
        tinyxml2::XMLDocument document(true, tinyxml2::COLLAPSE_WHITESPACE);
        if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
            reader.Fail("URDF file is not well-formed XML.", document.ErrorStr() != nullptr ? document.ErrorStr() : "");
        } else {
            ReadUrdfDocument(reader, document.RootElement(), file.parent_path(), bot, references);
            if (const char* refusal = TooLongBotNameRefusal(bot); refusal != nullptr && !reader.Failed()) {
                reader.Fail(refusal, "");
            }
        }
    }
    if (reader.Failed()) {
        // The refusal names what it refuses (the joint, the link, the character) and the file, in
        // the error's own text as well as in the log: a message that ends in a space runs on into
        // its detail and the file, a sentence is followed by them.
        const UrdfFailure& failure = reader.GetFailure();
        const std::string_view message(failure.message);
        if (!message.empty() && message.back() == ' ') {
            SetBotError(error, failure.message, failure.detail + (failure.detail.empty() ? "in " : " in ") + path);
            return bot;
        }
        const std::string text = std::string(failure.message) + " In '" + path + "'" +
                                 (failure.detail.empty() ? "" : ": " + failure.detail) + ".";
        ROBOTICS_LOG_ERROR("%s", text.c_str());
        TARVO_SET_ERROR(error, tarvo::KeepErrorText(text, failure.message));
        return bot;
    }
    RebuildBotData(bot, error);
    if (error.IsOK()) {
        SetDefaultPoseWithinLimits(bot, references);
        SoftenLimitsOfLightJoints(bot);
    }
    return bot;
}

} // namespace ordwin::robotics
