// Writing bots as URDF robot descriptions: the inverse of the URDF reader, so that a written file
// reads back as the same bot. URDF link frames are joint frames, so each link's own offset from
// its joint is folded into what the link holds and into its children's joint origins.

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bot_errors.h"
#include "ordwin_robotics/bot_vectors.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/string_utils.h"
#include "robotics_log.h"
#include "urdf_rotation.h"

namespace ordwin::robotics {

namespace {

namespace fs = std::filesystem;
using tinyxml2::XMLElement;
using Vector3 = tarvo::NdArray<float, 3>;

// The shortest text that reads back as the same float; values within 1e-9 of zero are zero, so
// that rounding noise does not show as "-1.2e-17".
std::string Number(double value) {
    const float v = std::fabs(value) < 1e-9 ? 0.0f : static_cast<float>(value);
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), v).ptr;
    return std::string(text.data(), end);
}

std::string Numbers(double a, double b, double c) {
    return Number(a) + " " + Number(b) + " " + Number(c);
}

// Roll about x, then pitch about y, then yaw about z (fixed axes), as the reader composes them, in
// double. Pitch comes from atan2 rather than asin, which loses half the digits near +-pi/2; roll
// is solved from the rotation with yaw taken out, so that near gimbal lock, where roll and yaw
// are ill-conditioned on their own, the three still give back the same rotation.
std::array<double, 3> RpyFromRotation(const tarvo::Quaternion& rotation) {
    double x = rotation.x, y = rotation.y, z = rotation.z, w = rotation.w;
    const double length = std::sqrt(x * x + y * y + z * z + w * w);
    x /= length;
    y /= length;
    z /= length;
    w /= length;
    const double r00 = 1 - 2 * (y * y + z * z);
    const double r01 = 2 * (x * y - z * w);
    const double r02 = 2 * (x * z + y * w);
    const double r10 = 2 * (x * y + z * w);
    const double r11 = 1 - 2 * (x * x + z * z);
    const double r12 = 2 * (y * z - x * w);
    const double r20 = 2 * (x * z - y * w);
    const double yaw = std::atan2(r10, r00);
    const double pitch = std::atan2(-r20, std::hypot(r00, r10));
    const double sy = std::sin(yaw);
    const double cy = std::cos(yaw);
    const double roll = std::atan2(sy * r02 - cy * r12, cy * r11 - sy * r01);
    return {roll, pitch, yaw};
}

// A float rotation resolves angles to about 6e-8 rad: an angle far below that is the rounding of
// the other angles (the iiwa's 3.14159265359 for pi leaves 7.3e-14 rad of pitch), not a turn.
constexpr double kRoundingAngle = 1e-9;

// The angles written for a rotation: those of RpyFromRotation with rounding written 0, and read
// back as the rotation with its own sign. atan2 gives -pi where the rotation was read from pi
// (and the reader's quaternion of -pi is the negative of that of pi): the angle nearest +-pi then
// goes a full turn the other way, which turns nothing and gives the sign back.
std::array<double, 3> UrdfAngles(const tarvo::Quaternion& rotation) {
    std::array<double, 3> rpy = RpyFromRotation(rotation);
    for (double& angle : rpy) {
        angle = std::fabs(angle) < kRoundingAngle ? 0.0 : angle;
    }
    const tarvo::Quaternion read = RotationFromRpy(rpy);
    const double dot = double(read.x) * rotation.x + double(read.y) * rotation.y + double(read.z) * rotation.z +
                       double(read.w) * rotation.w;
    if (dot < 0.0) {
        double& widest = *std::max_element(rpy.begin(), rpy.end(),
                                           [](double a, double b) { return std::fabs(a) < std::fabs(b); });
        constexpr double kTurn = 2.0 * 3.14159265358979323846;
        widest += widest > 0.0 ? -kTurn : kTurn;
    }
    return rpy;
}

// An angle as the shortest text that reads back as the same double.
std::string Angle(double value) {
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value == 0.0 ? 0.0 : value).ptr;
    return std::string(text.data(), end);
}

void AddOrigin(tinyxml2::XMLDocument& document, XMLElement* parent, const tarvo::TransformRT& transform) {
    XMLElement* origin = document.NewElement("origin");
    const std::array<double, 3> rpy = UrdfAngles(transform.rotation);
    origin->SetAttribute("xyz",
                         Numbers(transform.translation[0], transform.translation[1], transform.translation[2]).c_str());
    origin->SetAttribute("rpy", (Angle(rpy[0]) + " " + Angle(rpy[1]) + " " + Angle(rpy[2])).c_str());
    parent->InsertEndChild(origin);
}

// R I Rᵀ for the tensor (xx, xy, xz, yy, yz, zz).
tarvo::NdArray<float, 6> RotateInertia(const tarvo::NdArray<float, 6>& m, const tarvo::Quaternion& rotation) {
    const double i[3][3] = {{m[0], m[1], m[2]}, {m[1], m[3], m[4]}, {m[2], m[4], m[5]}};
    double r[3][3];
    for (int c = 0; c < 3; ++c) {
        Vector3 axis{};
        axis[static_cast<size_t>(c)] = 1.0f;
        const Vector3 column = rotation.Normalized().Rotate(axis);
        for (int row = 0; row < 3; ++row) {
            r[row][c] = column[static_cast<size_t>(row)];
        }
    }
    double out[3][3] = {};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int k = 0; k < 3; ++k) {
                for (int l = 0; l < 3; ++l) {
                    out[a][b] += r[a][k] * i[k][l] * r[b][l];
                }
            }
        }
    }
    return {static_cast<float>(out[0][0]), static_cast<float>(out[0][1]), static_cast<float>(out[0][2]),
            static_cast<float>(out[1][1]), static_cast<float>(out[1][2]), static_cast<float>(out[2][2])};
}

// A mesh path as the URDF names it: relative to the URDF's folder when it is absolute and a
// relative form exists, else as the bot has it.
std::string MeshFileName(const std::string& model, const fs::path& urdfFolder) {
    if (model.find("://") != std::string::npos) {
        return model; // "package://", "file://": a path's form would fold the slashes
    }
    const fs::path path(model);
    if (!path.is_absolute()) {
        return path.generic_string();
    }
    const fs::path relative = path.lexically_normal().lexically_relative(urdfFolder);
    return relative.empty() ? path.generic_string() : relative.generic_string();
}

void AddMesh(tinyxml2::XMLDocument& document, XMLElement* link, const char* kind, const std::string& model,
             const Vector3& scale, const tarvo::TransformRT& jointFromMesh, const fs::path& urdfFolder,
             const std::optional<tarvo::NdArray<float, 4>>& color = std::nullopt) {
    XMLElement* holder = document.NewElement(kind);
    AddOrigin(document, holder, jointFromMesh);
    XMLElement* geometry = document.NewElement("geometry");
    XMLElement* mesh = document.NewElement("mesh");
    mesh->SetAttribute("filename", MeshFileName(model, urdfFolder).c_str());
    if (!(scale[0] == 1.0f && scale[1] == 1.0f && scale[2] == 1.0f)) {
        mesh->SetAttribute("scale", Numbers(scale[0], scale[1], scale[2]).c_str());
    }
    geometry->InsertEndChild(mesh);
    holder->InsertEndChild(geometry);
    if (color.has_value()) {
        // Named after the link, so that materials of different links never merge in other readers.
        XMLElement* material = document.NewElement("material");
        material->SetAttribute("name", (std::string(link->Attribute("name")) + "_material").c_str());
        XMLElement* rgba = document.NewElement("color");
        rgba->SetAttribute("rgba",
                           (Numbers((*color)[0], (*color)[1], (*color)[2]) + " " + Number((*color)[3])).c_str());
        material->InsertEndChild(rgba);
        holder->InsertEndChild(material);
    }
    link->InsertEndChild(holder);
}

// A collider as a collision element: a shape of its sizes, or its mesh file with its scale, at its
// placement in the joint frame.
void AddCollider(tinyxml2::XMLDocument& document, XMLElement* link, const BotCollider& collider,
                 const tarvo::TransformRT& jointFromLink, const fs::path& urdfFolder) {
    if (collider.kind == BotColliderKind::Mesh) {
        AddMesh(document, link, "collision", collider.mesh, collider.scale, jointFromLink * collider.placement,
                urdfFolder);
        return;
    }
    XMLElement* holder = document.NewElement("collision");
    AddOrigin(document, holder, jointFromLink * collider.placement);
    XMLElement* geometry = document.NewElement("geometry");
    const tarvo::NdArray<float, 3>& size = collider.size;
    XMLElement* shape = nullptr;
    if (collider.kind == BotColliderKind::Box) {
        shape = document.NewElement("box");
        shape->SetAttribute("size", Numbers(size[0], size[1], size[2]).c_str());
    } else if (collider.kind == BotColliderKind::Cylinder) {
        shape = document.NewElement("cylinder");
        shape->SetAttribute("radius", Number(size[0]).c_str());
        shape->SetAttribute("length", Number(size[1]).c_str());
    } else {
        shape = document.NewElement("sphere");
        shape->SetAttribute("radius", Number(size[0]).c_str());
    }
    geometry->InsertEndChild(shape);
    holder->InsertEndChild(geometry);
    link->InsertEndChild(holder);
}

void AddInertial(tinyxml2::XMLDocument& document, XMLElement* element, const BotLinkPrefab& link,
                 const tarvo::TransformRT& jointFromLink) {
    if (!link.mass.has_value()) {
        return;
    }
    XMLElement* inertial = document.NewElement("inertial");
    // The tensor is written in link axes turned to joint axes, so the origin needs no rotation.
    tarvo::TransformRT origin;
    if (link.centerOfMass.has_value()) {
        origin.translation = jointFromLink.TransformPoint(*link.centerOfMass);
    }
    if (link.centerOfMass.has_value() || link.momentOfInertia.has_value()) {
        AddOrigin(document, inertial, origin);
    }
    XMLElement* mass = document.NewElement("mass");
    mass->SetAttribute("value", Number(*link.mass).c_str());
    inertial->InsertEndChild(mass);
    if (link.momentOfInertia.has_value()) {
        const tarvo::NdArray<float, 6> m = RotateInertia(*link.momentOfInertia, jointFromLink.rotation);
        XMLElement* tensor = document.NewElement("inertia");
        const char* names[6] = {"ixx", "ixy", "ixz", "iyy", "iyz", "izz"};
        for (size_t k = 0; k < 6; ++k) {
            tensor->SetAttribute(names[k], Number(m[k]).c_str());
        }
        inertial->InsertEndChild(tensor);
    }
    element->InsertEndChild(inertial);
}

// The joint's unit axis; the X axis for an axis of zero length (the reader's default).
Vector3 UnitAxis(const BotJointPrefab& joint) {
    const Vector3& a = joint.axis;
    const double length = std::sqrt(double(a[0]) * a[0] + double(a[1]) * a[1] + double(a[2]) * a[2]);
    if (!(length > 0.0) || !std::isfinite(length)) {
        return {1.0f, 0.0f, 0.0f};
    }
    return {static_cast<float>(a[0] / length), static_cast<float>(a[1] / length), static_cast<float>(a[2] / length)};
}

// The limits' extents along the unit axis, when both are given and finite.
bool FiniteLimits(const BotJointPrefab& joint, float& lower, float& upper) {
    if (!joint.minLimit.has_value() || !joint.maxLimit.has_value()) {
        return false;
    }
    const Vector3 axis = UnitAxis(joint);
    lower = SafeDot(*joint.minLimit, axis);
    upper = SafeDot(*joint.maxLimit, axis);
    return std::isfinite(lower) && std::isfinite(upper);
}

// Whether the joint's limits have a URDF form: none, or both finite; or, for a Revolute joint
// (written "continuous"), both infinite with opposite signs, which is no limit at all.
bool LimitsHaveUrdfForm(const BotJointPrefab& joint) {
    if (!joint.minLimit.has_value() && !joint.maxLimit.has_value()) {
        return true;
    }
    if (!joint.minLimit.has_value() || !joint.maxLimit.has_value()) {
        return false;
    }
    float lower = 0.0f;
    float upper = 0.0f;
    if (FiniteLimits(joint, lower, upper)) {
        return true;
    }
    return joint.type == tarvo::ArticulatedJointType::Revolute && std::isinf(lower) && std::isinf(upper) &&
           lower < 0.0f && upper > 0.0f;
}

// A bound as the limit element carries it: kUrdfUnboundedLimit for none.
float LimitBound(float value) {
    return value >= 0.0f ? value : kUrdfUnboundedLimit;
}

void AddJoint(tinyxml2::XMLDocument& document, XMLElement* robot, const BotPrefab& bot, size_t index) {
    const BotJointPrefab& joint = bot.joints[index];
    const BotLinkPrefab& link = bot.links[index];
    const BotLinkPrefab& parent = bot.links[static_cast<size_t>(link.parentLink)];
    float lower = 0.0f;
    float upper = 0.0f;
    const bool limited = FiniteLimits(joint, lower, upper);
    const char* type = "fixed";
    switch (joint.type) {
    case tarvo::ArticulatedJointType::Revolute:
        type = limited ? "revolute" : "continuous";
        break;
    case tarvo::ArticulatedJointType::Prismatic:
        type = "prismatic";
        break;
    case tarvo::ArticulatedJointType::Free:
        type = "floating";
        break;
    default:
        break;
    }
    XMLElement* element = document.NewElement("joint");
    element->SetAttribute("name", joint.name.c_str());
    element->SetAttribute("type", type);
    AddOrigin(document, element, parent.parentJointFromLink * joint.parentLinkFromJoint);
    XMLElement* parentElement = document.NewElement("parent");
    parentElement->SetAttribute("link", parent.name.c_str());
    element->InsertEndChild(parentElement);
    XMLElement* childElement = document.NewElement("child");
    childElement->SetAttribute("link", link.name.c_str());
    element->InsertEndChild(childElement);
    const bool moves =
        joint.type == tarvo::ArticulatedJointType::Revolute || joint.type == tarvo::ArticulatedJointType::Prismatic;
    if (!moves) {
        robot->InsertEndChild(element);
        return;
    }
    const Vector3 axis = UnitAxis(joint);
    XMLElement* axisElement = document.NewElement("axis");
    axisElement->SetAttribute("xyz", Numbers(axis[0], axis[1], axis[2]).c_str());
    element->InsertEndChild(axisElement);
    const bool bounded = joint.effortLimit >= 0.0f || joint.velocityLimit >= 0.0f;
    // A limit element without bounds reads as bounds of zero, so only a continuous joint may carry
    // its effort and velocity alone. URDF wants both in every limit element.
    if (limited || (bounded && std::string_view(type) == "continuous")) {
        XMLElement* limit = document.NewElement("limit");
        if (limited) {
            limit->SetAttribute("lower", Number(lower).c_str());
            limit->SetAttribute("upper", Number(upper).c_str());
        }
        limit->SetAttribute("effort", Number(LimitBound(joint.effortLimit)).c_str());
        limit->SetAttribute("velocity", Number(LimitBound(joint.velocityLimit)).c_str());
        element->InsertEndChild(limit);
    }
    if (joint.friction.viscous != 0.0f || joint.friction.coulomb != 0.0f) {
        XMLElement* dynamics = document.NewElement("dynamics");
        dynamics->SetAttribute("damping", Number(joint.friction.viscous).c_str());
        dynamics->SetAttribute("friction", Number(joint.friction.coulomb).c_str());
        element->InsertEndChild(dynamics);
    }
    robot->InsertEndChild(element);
}

// What URDF cannot hold and the file leaves out, for one Warning.
std::string LeftOut(const BotPrefab& bot) {
    std::vector<std::string> parts;
    if (!bot.joints.empty() && bot.joints[0].type == tarvo::ArticulatedJointType::Free) {
        parts.emplace_back("a Free root");
    }
    const auto count = [&](size_t n, const char* what) {
        if (n > 0) {
            parts.push_back(std::to_string(n) + " " + what);
        }
    };
    count(bot.cycles.size(), "cycle joint(s)");
    count(bot.linearTransmissions.size(), "transmission(s)");
    count(bot.spatialTendons.size(), "tendon(s)");
    count(bot.contactOverrides.size(), "contact override(s)");
    size_t sensors = 0;
    size_t actuators = 0;
    size_t densities = 0;
    for (const BotLinkPrefab& link : bot.links) {
        sensors += link.sensors.size();
        actuators += link.actuators.size();
        densities += link.density.has_value() && !link.mass.has_value() ? 1 : 0;
    }
    count(sensors, "sensor(s)");
    count(actuators, "actuator(s)");
    count(densities, "density-only link mass(es)");
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

// Checks what URDF needs before anything is built: a tree of uniquely named links, each but the
// root with a uniquely named joint of a type URDF has.
bool CheckUrdfForm(const BotPrefab& bot, tarvo::Error& error) {
    if (bot.links.empty()) {
        TARVO_SET_ERROR(error, "A bot without links has no URDF form; nothing was written.");
        return false;
    }
    if (bot.joints.size() < bot.links.size()) {
        TARVO_SET_ERROR(error, "The bot has fewer joints than links; nothing was written.");
        return false;
    }
    std::set<std::string> linkNames;
    for (const BotLinkPrefab& link : bot.links) {
        if (link.name.empty() || !linkNames.insert(link.name).second) {
            SetBotError(error, "URDF needs every link named, each name once; nothing was written.",
                        " (link '" + link.name + "')");
            return false;
        }
    }
    std::set<std::string> jointNames;
    for (size_t i = 1; i < bot.links.size(); ++i) {
        const BotJointPrefab& joint = bot.joints[i];
        if (bot.links[i].parentLink < 0 || static_cast<size_t>(bot.links[i].parentLink) >= bot.links.size()) {
            SetBotError(error, "URDF needs one root link; nothing was written.", " (link '" + bot.links[i].name + "')");
            return false;
        }
        if (joint.type == tarvo::ArticulatedJointType::Spherical) {
            SetBotError(error, "A Spherical joint has no URDF form; nothing was written.", " (joint '" + joint.name + "')");
            return false;
        }
        if (joint.type != tarvo::ArticulatedJointType::Revolute && joint.type != tarvo::ArticulatedJointType::Prismatic &&
            joint.type != tarvo::ArticulatedJointType::Hard && joint.type != tarvo::ArticulatedJointType::Free) {
            SetBotError(error, "A joint of this type has no URDF form; nothing was written.", " (joint '" + joint.name + "')");
            return false;
        }
        if (joint.name.empty() || !jointNames.insert(joint.name).second) {
            SetBotError(error, "URDF needs every joint named, each name once; nothing was written.",
                        " (joint '" + joint.name + "')");
            return false;
        }
    }
    return true;
}

bool Finite(std::initializer_list<float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

bool Finite(const tarvo::TransformRT& t) {
    return Finite(
        {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w, t.translation[0], t.translation[1], t.translation[2]});
}

bool Finite(const Vector3& v) {
    return Finite({v[0], v[1], v[2]});
}

// A rotation URDF can write as roll, pitch and yaw: one of non-zero length (it is normalised).
bool IsRotation(const tarvo::Quaternion& q) {
    return double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w > 1e-12;
}

// True for text XML 1.0 can carry as it is: valid UTF-8 without control characters, which XML
// forbids or turns into spaces (C0, DEL and C1), nor the non-characters U+FFFE and U+FFFF.
bool XmlCanCarry(std::string_view text) {
    if (!tarvo::IsValidUtf8(text)) {
        return false;
    }
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Valid UTF-8 holds every continuation byte a lead byte announces.
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = byte(i);
        if (b < 0x20 || b == 0x7F) {
            return false;
        }
        if (b == 0xC2 && byte(i + 1) <= 0x9F) { // U+0080 to U+009F
            return false;
        }
        if (b == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) >= 0xBE) { // U+FFFE, U+FFFF
            return false;
        }
    }
    return true;
}

// The text for the log: control characters and bytes above ASCII as \xNN.
std::string Escaped(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 256)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            const char* digits = "0123456789abcdef";
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Checks every value the file would hold, so that the reader takes back whatever is written:
// numbers finite (a Revolute joint's limits may both be infinite, for no bound, but never NaN,
// which would vanish as no limit), rotations of non-zero length, no negative mass, and names and
// paths XML can carry.
bool CheckUrdfValues(const BotPrefab& bot, tarvo::Error& error) {
    const auto notFinite = [&](const std::string& what) {
        SetBotError(error, "URDF holds finite values only; nothing was written.", " (" + what + ")");
        return false;
    };
    const auto noRotation = [&](const std::string& what) {
        SetBotError(error, "URDF rotations have a non-zero quaternion; nothing was written.", " (" + what + ")");
        return false;
    };
    const auto badText = [&](const std::string& what, std::string_view text) {
        SetBotError(error, "URDF names and paths hold no control characters and only valid UTF-8; nothing was written.",
                    " (" + what + " '" + Escaped(text) + "')");
        return false;
    };
    if (!XmlCanCarry(std::string_view(bot.name.data(), bot.name.size()))) {
        return badText("bot name", std::string_view(bot.name.data(), bot.name.size()));
    }
    for (const BotLinkPrefab& link : bot.links) {
        const std::string of = " of link '" + Escaped(link.name) + "'";
        if (!XmlCanCarry(link.name)) {
            return badText("link name", link.name);
        }
        for (const std::string* model :
             {&link.renderModel, &link.shape, &link.urdfVisualMesh, &link.urdfCollisionMesh}) {
            if (!XmlCanCarry(*model)) {
                return badText("mesh path" + of, *model);
            }
        }
        if (link.mass.has_value() && !std::isfinite(*link.mass)) {
            return notFinite("mass" + of);
        }
        if (link.mass.has_value() && *link.mass < 0.0f) {
            SetBotError(error, "URDF link masses are not negative; nothing was written.", " (mass" + of + ")");
            return false;
        }
        if (link.density.has_value() && !std::isfinite(*link.density)) {
            return notFinite("density" + of);
        }
        if (link.color.has_value() &&
            !std::all_of(link.color->begin(), link.color->end(), [](float v) { return std::isfinite(v); })) {
            return notFinite("colour" + of);
        }
        if (link.centerOfMass.has_value() && !Finite(*link.centerOfMass)) {
            return notFinite("centre of mass" + of);
        }
        if (link.momentOfInertia.has_value() && !std::all_of(link.momentOfInertia->begin(), link.momentOfInertia->end(),
                                                             [](float v) { return std::isfinite(v); })) {
            return notFinite("inertia" + of);
        }
        const auto negativeMoment = [](const tarvo::NdArray<float, 6>& m) {
            return m[0] < 0.0f || m[3] < 0.0f || m[5] < 0.0f; // xx, yy, zz
        };
        if (link.momentOfInertia.has_value() && negativeMoment(*link.momentOfInertia)) {
            SetBotError(error, "URDF link moments of inertia are not negative; nothing was written.",
                        " (inertia" + of + ")");
            return false;
        }
        if (!Finite(link.parentJointFromLink)) {
            return notFinite("transform" + of);
        }
        if (!Finite(link.renderModelScale) ||
            !Finite(tarvo::TransformRT{link.renderModelRotation, link.renderModelTranslation}) ||
            !Finite(link.shapeScale) || !Finite(tarvo::TransformRT{link.shapeRotation, link.shapeTranslation})) {
            return notFinite("mesh placement or scale" + of);
        }
        if (!IsRotation(link.parentJointFromLink.rotation)) {
            return noRotation("transform" + of);
        }
        if ((!link.renderModel.empty() && !IsRotation(link.renderModelRotation)) ||
            (!link.shape.empty() && !IsRotation(link.shapeRotation))) {
            return noRotation("mesh placement" + of);
        }
        for (const BotCollider& collider : link.urdfColliders) {
            if (!XmlCanCarry(collider.mesh)) {
                return badText("collider mesh path" + of, collider.mesh);
            }
            if (!Finite(collider.placement) || !Finite(collider.scale) || !Finite(collider.size)) {
                return notFinite("collider placement, scale or size" + of);
            }
            if (!IsRotation(collider.placement.rotation)) {
                return noRotation("collider placement" + of);
            }
            const size_t sizes = collider.kind == BotColliderKind::Box        ? 3
                                 : collider.kind == BotColliderKind::Cylinder ? 2
                                 : collider.kind == BotColliderKind::Sphere   ? 1
                                                                              : 0;
            for (size_t k = 0; k < sizes; ++k) {
                if (!(collider.size[k] > 0.0f)) {
                    SetBotError(error, "URDF shapes have positive sizes; nothing was written.",
                                " (collider" + of + ")");
                    return false;
                }
            }
            if (collider.kind == BotColliderKind::Mesh && collider.mesh.empty()) {
                SetBotError(error, "A URDF collision mesh names a file; nothing was written.", " (collider" + of + ")");
                return false;
            }
        }
    }
    for (size_t i = 1; i < bot.joints.size() && i < bot.links.size(); ++i) {
        const BotJointPrefab& joint = bot.joints[i];
        const std::string of = " of joint '" + Escaped(joint.name) + "'";
        if (!XmlCanCarry(joint.name)) {
            return badText("joint name", joint.name);
        }
        if (!Finite(joint.parentLinkFromJoint) || !Finite(joint.axis)) {
            return notFinite("origin or axis" + of);
        }
        for (const std::optional<Vector3>* limit : {&joint.minLimit, &joint.maxLimit}) {
            if (limit->has_value() &&
                std::any_of((*limit)->begin(), (*limit)->end(), [](float v) { return std::isnan(v); })) {
                return notFinite("limit" + of);
            }
        }
        if (!Finite({joint.effortLimit, joint.velocityLimit, joint.friction.viscous, joint.friction.coulomb})) {
            return notFinite("effort, velocity or friction" + of);
        }
        if (!IsRotation(joint.parentLinkFromJoint.rotation)) {
            return noRotation("origin" + of);
        }
        if (!LimitsHaveUrdfForm(joint)) {
            SetBotError(error,
                        "URDF writes an infinite joint limit only as no limit of a continuous joint; nothing was "
                        "written.",
                        " (limit" + of + ")");
            return false;
        }
    }
    return true;
}

} // namespace

void CheckBotForUrdf(const BotPrefab& bot, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    BotPrefab built = bot;
    RebuildBotData(built, error);
    if (error.IsOK() && CheckUrdfForm(built, error)) {
        CheckUrdfValues(built, error);
    }
}

void SaveToUrdfFile(const BotPrefab& bot, const fs::path& path, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // The links in the order the reader gives them back (parents first), checked for a tree.
    BotPrefab built = bot;
    RebuildBotData(built, error);
    if (!error.IsOK() || !CheckUrdfForm(built, error) || !CheckUrdfValues(built, error)) {
        return;
    }
    std::error_code ec;
    const fs::path file = fs::absolute(path, ec).lexically_normal();
    if (ec || path.empty()) {
        SetBotError(error, "The URDF path cannot be used: ", path.string());
        return;
    }
    const fs::path folder = file.parent_path();

    tinyxml2::XMLDocument document;
    document.InsertEndChild(document.NewDeclaration());
    XMLElement* robot = document.NewElement("robot");
    robot->SetAttribute("name", built.name.empty() ? file.stem().string().c_str() : built.name.c_str());
    document.InsertEndChild(robot);
    // Links without a model of their own name the meshes their source URDF named.
    std::string keptLinks;
    for (const BotLinkPrefab& link : built.links) {
        XMLElement* element = document.NewElement("link");
        element->SetAttribute("name", link.name.c_str());
        AddInertial(document, element, link, link.parentJointFromLink);
        const std::string& visual = link.renderModel.empty() ? link.urdfVisualMesh : link.renderModel;
        const std::string& collision = link.shape.empty() ? link.urdfCollisionMesh : link.shape;
        if (!visual.empty()) {
            AddMesh(document, element, "visual", visual, link.renderModelScale,
                    link.parentJointFromLink *
                        tarvo::TransformRT{link.renderModelRotation, link.renderModelTranslation},
                    folder, link.color);
        }
        // A link of URDF colliders collides with them, not with its shape file.
        for (const BotCollider& collider : link.urdfColliders) {
            AddCollider(document, element, collider, link.parentJointFromLink, folder);
        }
        const bool ownShape = link.urdfColliders.empty() || link.shape.empty();
        if (!collision.empty() && ownShape) {
            AddMesh(document, element, "collision", collision, link.shapeScale,
                    link.parentJointFromLink * tarvo::TransformRT{link.shapeRotation, link.shapeTranslation}, folder);
        }
        if ((link.renderModel.empty() && !visual.empty()) || (link.shape.empty() && !collision.empty())) {
            keptLinks += (keptLinks.empty() ? "" : ", ") + link.name;
        }
        robot->InsertEndChild(element);
    }
    for (size_t i = 1; i < built.links.size(); ++i) {
        AddJoint(document, robot, built, i);
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // The printer counts its closing zero.
    const size_t size = printer.CStrSize() > 0 ? static_cast<size_t>(printer.CStrSize() - 1) : 0;
    tarvo::WriteFile(file, tarvo::Span<const char>(printer.CStr(), size), error);
    if (!error.IsOK()) {
        ROBOTICS_LOG_ERROR("Failed to write URDF file: %s", file.string().c_str());
        return;
    }
    if (!keptLinks.empty()) {
        ROBOTICS_LOG_WARNING("URDF export of '%s' names the mesh files of its source URDF, unchanged, for the links "
                          "without models of their own: %s.",
                          built.name.c_str(), keptLinks.c_str());
    }
    if (const std::string leftOut = LeftOut(built); !leftOut.empty()) {
        ROBOTICS_LOG_WARNING("URDF export of '%s' leaves out what URDF cannot hold: %s.", built.name.c_str(),
                          leftOut.c_str());
    }
}

} // namespace ordwin::robotics
