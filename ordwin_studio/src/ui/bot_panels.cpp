/*
 * Draws the ImGui inspectors for a bot's links, joints and pose, with each row writing straight
 * into the record it was handed. ShowLinkInfo stacks the inertial, model and collider panels.
 * ShowJointInfo settles the joint type first, because the axis, limit and unit rows depend on it.
 * BotPosePanel reads limits and names from a const BotPrefab and writes to a separate array of
 * values. Joint angles are stored in radians and shown in degrees. The only state kept here
 * between frames is the toggle behind ModelPanelLinkFlag, which every model panel shares.
 */
#include "ui/bot_panels.h"

#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "ordwin_robotics/bot_vectors.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/reflection/type_info.h"
#include "ui/asset_tiles.h"
#include "ui/icons.h"
#include "ui/property_editor.h"
#include "ui/rotation_inputs.h"
#include "ui/studio_widgets.h"
#include "ui/units.h"

namespace ordwin::studio {
namespace {

using Vector3 = tarvo::NdArray<float, 3>;
using tarvo::ArticulatedJointType;

// Added to a vector's length before dividing, so a zero length gives a large finite scale (about
// 8.5e37) instead of infinity. At ordinary lengths it is lost in rounding.
constexpr float kSmallestNormal = 1.1754944e-38f;
constexpr const char* kLinkedGlyph = icons::kLinked;
constexpr const char* kUnlinkedGlyph = icons::kUnlinked;

// The cast is not checked at run time, so T has to be an enum known to the reflection system.
template <typename T> const RIdidive::EnumTypeInfo& EnumInfo() {
    return static_cast<const RIdidive::EnumTypeInfo&>(RIdidiveTypeTraits<T>::GetTypeInfo());
}

// The contact parameters' description, reached through the link record that holds them (the
// engine does not export it on its own).
const RIdidive::StructTypeInfo* ContactParamsType() {
    const auto& link = static_cast<const RIdidive::StructTypeInfo&>(
        RIdidiveTypeTraits<tarvo::prefab::ArticulatedLinkPrefab>::GetTypeInfo());
    // The lookup is by the field's name as text, so renaming "contact" in the link record compiles
    // but yields null here, and ColliderPanel then leaves the contact rows out.
    const RIdidive::FieldTypeInfo* field = link.FindField("contact");
    return field != nullptr ? static_cast<const RIdidive::StructTypeInfo*>(field->_innerType) : nullptr;
}

// Scales the axis to unit length: (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8). A zero axis
// stays zero rather than turning into NaN, so callers need no check of their own.
Vector3 NormalizedAxis(const Vector3& axis) {
    const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const float scale = 1.0f / (length + kSmallestNormal);
    return {axis[0] * scale, axis[1] * scale, axis[2] * scale};
}

// True when no component is infinite or NaN. Limits that fail this are neither turned with the
// axis nor used as slider ends.
bool AllFinite(const Vector3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Infinite and NaN components become the largest float with the value's sign (NaN positive).
void ClampToLargestFloat(std::optional<Vector3>& limit) {
    // An unset limit means no limit and stays unset.
    if (!limit) {
        return;
    }
    for (float& value : *limit) {
        if (std::isnan(value)) {
            value = FLT_MAX;
        } else if (std::isinf(value)) {
            value = value < 0.0f ? -FLT_MAX : FLT_MAX;
        }
    }
}

// The fixed four-digit pattern with the joint type's unit: "°" for Revolute, "m" for Prismatic.
void LimitPattern(char* buffer, size_t size, ArticulatedJointType type) {
    // The doubled percent sign survives as one, so the result is itself a printf pattern for
    // ImGui, such as "%.4f m". Other joint types get "%.4f" without a unit.
    if (type == ArticulatedJointType::Revolute) {
        std::snprintf(buffer, size, "%%.%d%c %s", 4, 'f', "°");
    } else if (type == ArticulatedJointType::Prismatic) {
        std::snprintf(buffer, size, "%%.%d%c %s", 4, 'f', "m");
    } else {
        std::snprintf(buffer, size, "%%.%d%c", 4, 'f');
    }
}

// A combo over the listed joint types; the current item is the first whose type is the stored one
// (the first item when none is).
bool JointTypeItems(const char* label, ArticulatedJointType* type, const char* const* names,
                    const ArticulatedJointType* types, int count) {
    // Only what the combo displays falls back to the first item. The stored type is written after
    // a pick, so a Cycle joint under the child list shows as "Prismatic" yet stays Cycle until the
    // user chooses.
    int current = 0;
    for (int i = 0; i < count; ++i) {
        if (types[i] == *type) {
            current = i;
            break;
        }
    }
    if (!ImGui::Combo(label, &current, names, count)) {
        return false;
    }
    *type = types[current];
    return true;
}

bool TypeCombo(const char* label, ArticulatedJointType* type, int mode) {
    // Each name array runs parallel to its type array, and the counts passed below must match
    // both. An entry added to one has to be added to the other at the same position.
    static const char* const kRootNames[] = {"Free", "Hard"};
    static const ArticulatedJointType kRootTypes[] = {ArticulatedJointType::Free, ArticulatedJointType::Hard};
    static const char* const kChildNames[] = {"Prismatic", "Revolute", "Spherical", "Hard"};
    static const ArticulatedJointType kChildTypes[] = {ArticulatedJointType::Prismatic, ArticulatedJointType::Revolute,
                                                       ArticulatedJointType::Spherical, ArticulatedJointType::Hard};
    static const char* const kAllNames[] = {"Free", "Prismatic", "Revolute", "Spherical", "Hard", "Cycle"};
    static const ArticulatedJointType kAllTypes[] = {ArticulatedJointType::Free,     ArticulatedJointType::Prismatic,
                                                     ArticulatedJointType::Revolute, ArticulatedJointType::Spherical,
                                                     ArticulatedJointType::Hard,     ArticulatedJointType::Cycle};
    if (mode == 2) {
        return JointTypeItems(label, type, kRootNames, kRootTypes, 2);
    }
    if (mode == 1) {
        return JointTypeItems(label, type, kChildNames, kChildTypes, 4);
    }
    return JointTypeItems(label, type, kAllNames, kAllTypes, 6);
}

// A float drag with the value's pattern (precision 4, the unit after it).
bool DragWithUnit(const char* label, float* value, const char* unit, float min, float max) {
    char pattern[64];
    BuildNumberPattern(pattern, sizeof(pattern), 4, *value, unit);
    // ImGui applies bounds only when min is below max, so passing 0 for both leaves the drag
    // unbounded.
    return ImGui::DragFloat(label, value, 0.01f, min, max, pattern);
}

// Limits are stored as vectors. A spherical joint uses one component per axis, while the other
// types use the signed distance or angle along the axis, which is edited here as a single number.
// changedSoFar tells whether the caller's earlier rows changed the joint in this frame.
bool AxisAndLimits(tarvo::ArticulatedJointParams& joint, bool changedSoFar) {
    const ArticulatedJointType type = joint.type;
    const bool spherical = type == ArticulatedJointType::Spherical;
    bool changed = false;

    // Taken before the axis can be edited, because the limits are measured along the old direction
    // before they are rebuilt along the new one.
    const Vector3 oldAxis = NormalizedAxis(joint.axis);
    Vector3 shownAxis = oldAxis;
    if (DragFloat3Colored("Axis", shownAxis.data(), "%.4f", 0, 0.01f, 0.0f, 0.0f)) {
        joint.axis = shownAxis;
        // With axis (0, 0, 1) and a minimum of (0, 0, -0.5), the extent is -0.5. Turning the axis
        // to (1, 0, 0) makes the minimum (-0.5, 0, 0). Spherical limits are per component and do
        // not follow the axis.
        if (!spherical) {
            // Each limit keeps its signed extent along the axis.
            const Vector3 newAxis = NormalizedAxis(shownAxis);
            for (std::optional<Vector3>* limit : {&joint.minLimit, &joint.maxLimit}) {
                if (*limit && AllFinite(**limit)) {
                    *limit = robotics::SafeScale(newAxis, robotics::SafeDot(**limit, oldAxis));
                }
            }
        }
        changed = true;
    }
    // Read again from the joint so that the limit rows below measure and write along the axis as
    // just edited.
    const Vector3 axis = NormalizedAxis(joint.axis);

    char pattern[32];
    LimitPattern(pattern, sizeof(pattern), type);
    if (spherical) {
        changed |= OptionalVector3Input("Min Limit", &joint.minLimit, pattern, 0, 1.0f, 0.0f, 0.0f, kRadiansToDegrees);
        changed |= OptionalVector3Input("Max Limit", &joint.maxLimit, pattern, 0, 1.0f, 0.0f, 0.0f, kRadiansToDegrees);
    } else {
        const bool prismatic = type == ArticulatedJointType::Prismatic;
        // Prismatic limits are in metres and move by a thousandth per drag step. Angles are shown
        // in degrees and move by one.
        const float speed = prismatic ? 0.001f : 1.0f;
        const float scale = prismatic ? 1.0f : kRadiansToDegrees;
        const struct {
            const char* label;
            std::optional<Vector3>* limit;
        } limits[] = {{"Min Limit", &joint.minLimit}, {"Max Limit", &joint.maxLimit}};
        for (const auto& entry : limits) {
            // Stays empty for an unset limit, so the row can show "no limit" and also set or clear
            // it. Clearing resets the stored vector. An edit rebuilds it from the axis alone,
            // which drops any part that pointed off the axis.
            std::optional<float> along;
            if (*entry.limit) {
                along = robotics::SafeDot(**entry.limit, axis);
            }
            if (OptionalFloatInput(entry.label, &along, pattern, speed, 0.0f, 0.0f, scale)) {
                if (along) {
                    *entry.limit = robotics::SafeScale(axis, *along);
                } else {
                    entry.limit->reset();
                }
                changed = true;
            }
        }
    }
    // Runs only after a change, so merely looking at a joint with infinite limits does not rewrite
    // them. A change of name or type made earlier in the frame counts too.
    if (changedSoFar || changed) {
        ClampToLargestFloat(joint.minLimit);
        ClampToLargestFloat(joint.maxLimit);
    }
    // The joint type selects the unit, since stiffness and damping are measured differently for
    // sliding and turning joints.
    const int t = static_cast<int>(type);
    changed |= ImGui::DragFloat("Limit Stiffness", &joint.limitStiffness, 0.01f, 0.0f, FLT_MAX,
                                FormatUnits(Stiffness, t, 4, joint.limitStiffness));
    changed |= ImGui::DragFloat("Limit Damping", &joint.limitDamping, 0.01f, 0.0f, FLT_MAX,
                                FormatUnits(Damping, t, 4, joint.limitDamping));
    return changed;
}

} // namespace

int GetInertialSetup(const std::optional<float>& density, const std::optional<float>& mass,
                     const std::optional<tarvo::NdArray<float, 3>>& centerOfMass,
                     const std::optional<tarvo::NdArray<float, 6>>& momentOfInertia) {
    // One bit per value that is set: density 1, mass 2, centre of mass 4, inertia 8. Mass with
    // both moments gives 14 and setup 3. Mass with only a centre of mass gives 6, which matches no
    // case and returns -1.
    const int set = (density ? 1 : 0) | (mass ? 2 : 0) | (centerOfMass ? 4 : 0) | (momentOfInertia ? 8 : 0);
    switch (set) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 2;
    case 2 | 4 | 8:
        return 3;
    case 1 | 4 | 8:
        return 4;
    default:
        return -1;
    }
}

bool InertialPropertiesPanel(std::optional<float>* density, std::optional<float>* mass,
                             std::optional<tarvo::NdArray<float, 3>>* centerOfMass,
                             std::optional<tarvo::NdArray<float, 6>>* momentOfInertia) {
    static const char* const kSetups[] = {"Default", "Density Only", "Mass Only", "Mass, COM, MOI",
                                          "Density, COM, MOI"};
    SectionHeader("Inertial Properties");
    const auto unsetAll = [&] {
        density->reset();
        mass->reset();
        centerOfMass->reset();
        momentOfInertia->reset();
    };
    bool changed = false;
    // The setup is derived from the values on every frame rather than stored, so it cannot
    // disagree with them.
    int setup = GetInertialSetup(*density, *mass, *centerOfMass, *momentOfInertia);
    if (setup < 0) {
        unsetAll();
        setup = 0;
        changed = true;
    }
    if (ImGui::Combo("Setup", &setup, kSetups, IM_ARRAYSIZE(kSetups))) {
        changed = true;
        // The numbers are positions in kSetups and the results of GetInertialSetup, so all three
        // places have to change together.
        const bool byDensity = setup == 1 || setup == 4;
        const bool withMoments = setup == 3 || setup == 4;
        if (setup == 0) {
            unsetAll();
            return true;
        }
        // Values that the new setup also uses are kept. Going from "Mass Only" at 2.5 to "Mass,
        // COM, MOI" keeps 2.5, and only missing values get defaults. Density and mass exclude each
        // other, so the unused one is reset.
        if (byDensity) {
            if (!*density) {
                *density = 1000.0f;
            }
            mass->reset();
        } else {
            if (!*mass) {
                *mass = 1.0f;
            }
            density->reset();
        }
        // Both are filled or both are reset. The rows of setups 3 and 4 dereference them without a
        // check.
        if (withMoments) {
            if (!*centerOfMass) {
                *centerOfMass = tarvo::NdArray<float, 3>{0.0f, 0.0f, 0.0f};
            }
            if (!*momentOfInertia) {
                *momentOfInertia = tarvo::NdArray<float, 6>{};
            }
        } else {
            centerOfMass->reset();
            momentOfInertia->reset();
        }
    }

    const char* densityUnit = UnitText(Density, 0);
    const char* massUnit = UnitText(Mass, 0);
    char pattern[64];
    switch (setup) {
    // This row edits the optional itself. If it ends up empty, the next frame finds nothing set
    // and shows "Default".
    case 1:
        BuildNumberPattern(pattern, sizeof(pattern), 4, density->value_or(0.0f), densityUnit);
        changed |= OptionalFloatInput("Density", density, pattern, 0.01f, 0.0f, 0.0f, 1.0f);
        break;
    case 2:
        BuildNumberPattern(pattern, sizeof(pattern), 4, mass->value_or(0.0f), massUnit);
        changed |= OptionalFloatInput("Mass", mass, pattern, 0.01f, 0.0f, 1000.0f, 1.0f);
        break;
    case 3:
    case 4:
        // These rows edit the number inside the optional, so they cannot empty it. A lone missing
        // value would make the combination inconsistent, and the next frame would unset all four.
        if (setup == 3) {
            changed |= DragWithUnit("Mass", &**mass, massUnit, 0.0f, 1000.0f);
        } else {
            changed |= DragWithUnit("Density", &**density, densityUnit, 0.0f, 0.0f);
        }
        changed |= DragFloat3Colored("Center of Mass", (*centerOfMass)->data(), "%.4f m", 0, 0.01f, 0.0f, 0.0f);
        changed |= InertiaTensorInput("Inertia Tensor (kg·m²)", (*momentOfInertia)->data(), 0.01f, 0.0f, 0.0f);
        break;
    default:
        break;
    }
    return changed;
}

bool& ModelPanelLinkFlag() {
    // Returned by reference so that a panel's button flips the one shared value. It belongs to the
    // running program, not to any link, and is not stored with the edited data.
    static bool linked = false;
    return linked;
}

bool ModelPanel(const char* title, IAssetBrowserHost* studio, AssetKind wantedKind, std::string* path,
                tarvo::NdArray<float, 3>* scale, tarvo::Quaternion* rotation, tarvo::NdArray<float, 3>* translation,
                tarvo::NdArray<float, 3>* otherScale, tarvo::Quaternion* otherRotation,
                tarvo::NdArray<float, 3>* otherTranslation, AssetManager* manager, bool acceptDrops, bool* modelChanged,
                bool takesShapeFiles) {
    SectionHeader(title);
    // The collision and render panels use the same row labels. The title keeps their ImGui IDs
    // apart, so two panels in one window need different titles.
    ImGui::PushID(title);
    // A flag already set on entry makes the result true even if nothing changes in this panel.
    const bool wasChanged = modelChanged != nullptr && *modelChanged;
    bool changed = false;
    if (ShowAssetSlotPicker("Model", path, manager, studio, wantedKind, acceptDrops, true, takesShapeFiles)) {
        // Clearing the slot puts this model's placement back to the identity. Choosing a different
        // model keeps the placement. The other model is left alone here, linked or not.
        if (path->empty()) {
            *scale = {1.0f, 1.0f, 1.0f};
            *rotation = tarvo::Quaternion::Identity();
            *translation = {0.0f, 0.0f, 0.0f};
        }
        if (modelChanged != nullptr) {
            *modelChanged = true;
        }
        changed = true;
    }
    bool& linked = ModelPanelLinkFlag();
    ImGui::SameLine();
    if (IconButton(linked ? kLinkedGlyph : kUnlinkedGlyph,
                   linked ? "Linked: placing this model places the other one too"
                          : "Unlinked: placing this model leaves the other one where it is")) {
        // Flipping the toggle copies nothing by itself and does not count as a change. It takes
        // effect with the next edit of a row below.
        linked = !linked;
    }

    ImGui::PushID("Transform");
    bool moved = DragFloat3Colored("Translation", translation->data(), "%.4f m", 0, 0.01f, 0.0f, 0.0f);
    moved |= QuaternionInput("Rotation", rotation, 1);
    ImGui::PopID();
    if (moved) {
        // The values are copied, not the difference. If this model is dragged to (1.1, 0, 0) while
        // the other sits at (0, 2, 0), the other lands on (1.1, 0, 0) too and takes the same
        // rotation.
        if (linked && otherRotation != nullptr && otherTranslation != nullptr) {
            *otherRotation = *rotation;
            *otherTranslation = *translation;
        }
        changed = true;
    }
    // Copied separately from the placement, so moving linked models leaves their sizes as they
    // were.
    if (DragFloat3Colored("Scale", scale->data(), "%.4f", 0, 0.01f, 0.0f, 0.0f)) {
        if (linked && otherScale != nullptr) {
            *otherScale = *scale;
        }
        changed = true;
    }
    ImGui::PopID();
    return changed || wasChanged;
}

bool ColliderPanel(const char* title, tarvo::ColliderType* colliderType, tarvo::ContactParams* contact,
                   tarvo::ActorBoundaryElementType* boundaryElementType,
                   std::optional<tarvo::BoundarySubsamplingParams>* boundarySubsampling) {
    SectionHeader(title);
    bool changed = EnumCombo("Collider Type", EnumInfo<tarvo::ColliderType>(), colliderType);
    if (const RIdidive::StructTypeInfo* contactType = ContactParamsType()) {
        changed |= ShowReflectedProperties(*contactType, contact);
    }
    changed |= EnumCombo("Boundary Element Type", EnumInfo<tarvo::ActorBoundaryElementType>(), boundaryElementType);
    // A null pointer means the caller has no subsampling setting, and the rows for it are left
    // out.
    if (boundarySubsampling == nullptr) {
        return changed;
    }
    bool subsampled = boundarySubsampling->has_value();
    if (ImGui::Checkbox("Boundary Subsampling", &subsampled)) {
        // Either way the settings start over from their defaults.
        if (subsampled) {
            *boundarySubsampling =
                tarvo::BoundarySubsamplingParams{1.0f, tarvo::BoundarySubsamplingStrategy::UniformProbability};
        } else {
            boundarySubsampling->reset();
            return true;
        }
        changed = true;
    }
    // Tested after the checkbox, so the rows appear in the same frame the box is ticked.
    if (*boundarySubsampling) {
        changed |= ImGui::DragFloat("Subsampling Density", &(*boundarySubsampling)->subsamplingDensity, 0.01f, 0.0f,
                                    1.0f, "%.3f");
        changed |= EnumCombo("Subsampling Strategy", EnumInfo<tarvo::BoundarySubsamplingStrategy>(),
                             &(*boundarySubsampling)->strategy);
    }
    return changed;
}

bool ShowLinkInfo(tarvo::prefab::ArticulatedLinkPrefab& link, IAssetBrowserHost* studio, AssetManager* manager,
                  bool acceptDrops, bool* modelChanged) {
    SectionHeader("Info");
    bool changed = InputText("Name", &link.name, ImGuiInputTextFlags_CharsNoBlank);
    // The |= operator evaluates its right side every time. With a short-circuiting || the rows
    // after a changed one would not be drawn in that frame.
    changed |= InputText("Layer", &link.layer, ImGuiInputTextFlags_CharsNoBlank);
    changed |= ImGui::Checkbox("Has Gravity", &link.hasGravity);

    SectionHeader("Local Transform (Parent Joint From Link)");
    ImGui::PushID("Parent Joint From Link");
    changed |= TransformRTInput("##transform", &link.parentJointFromLink);
    ImGui::PopID();

    changed |= InertialPropertiesPanel(&link.density, &link.mass, &link.centerOfMass, &link.momentOfInertia);
    // The two calls mirror each other: each passes its own transform first and the other model's
    // second, which is what lets the link toggle work both ways. They share modelChanged, so it
    // reports a new path in either slot.
    changed |= ModelPanel("Collision Model", studio, AssetKind::TarvoModel, &link.shape, &link.shapeScale,
                          &link.shapeRotation, &link.shapeTranslation, &link.renderModelScale,
                          &link.renderModelRotation, &link.renderModelTranslation, manager, acceptDrops, modelChanged);
    changed |= ModelPanel("Render Model", studio, AssetKind::RenderModel, &link.renderModel, &link.renderModelScale,
                          &link.renderModelRotation, &link.renderModelTranslation, &link.shapeScale,
                          &link.shapeRotation, &link.shapeTranslation, manager, acceptDrops, modelChanged);
    changed |= ColliderPanel("Collision / Contact", &link.colliderType, &link.contact, &link.boundaryElementType,
                             &link.boundarySubsampling);
    return changed;
}

bool ShowJointInfo(tarvo::prefab::ArticulatedJointPrefab& joint, bool isRoot) {
    SectionHeader("Info");
    bool changed = InputText("Name", &joint.name, ImGuiInputTextFlags_CharsNoBlank);
    changed |= TypeCombo("Type", &joint.type, isRoot ? 2 : 1);
    // Read after the combo, so a newly picked type already governs the units and the disabled rows
    // below.
    const ArticulatedJointType type = joint.type;
    const int t = static_cast<int>(type);

    SectionHeader("Local Transform (Parent Link From Joint)");
    ImGui::PushID("Parent Link From Joint");
    changed |= TransformRTInput("##transform", &joint.parentLinkFromJoint);
    ImGui::PopID();

    SectionHeader("Axis / Limits");
    const bool hasAxis = type == ArticulatedJointType::Prismatic || type == ArticulatedJointType::Revolute ||
                         type == ArticulatedJointType::Spherical;
    // The rows are greyed out rather than hidden, and AxisAndLimits still runs. Renaming a Hard
    // joint therefore still clamps its infinite limits.
    ImGui::BeginDisabled(!hasAxis);
    changed |= AxisAndLimits(joint, changed);
    ImGui::EndDisabled();

    SectionHeader("Dynamics");
    ImGui::BeginDisabled(type == ArticulatedJointType::Hard);
    changed |= ImGui::DragFloat("Viscous Friction", &joint.friction.viscous, 0.01f, 0.0f, FLT_MAX,
                                FormatUnits(ViscousFriction, t, 4, joint.friction.viscous));
    changed |= ImGui::DragFloat("Coulomb Friction", &joint.friction.coulomb, 0.01f, 0.0f, FLT_MAX,
                                FormatUnits(CoulombFriction, t, 4, joint.friction.coulomb));
    changed |= OptionalFloatInput("Inertia", &joint.inertia, FormatUnits(Inertia, t, 4, joint.inertia.value_or(0.0f)),
                                  0.01f, 0.0f, FLT_MAX, 1.0f);
    ImGui::EndDisabled();
    return changed;
}

bool JointTypeCombo(const char* label, tarvo::ArticulatedJointType* type, int mode) {
    return TypeCombo(label, type, mode);
}

DofRowName GetDofRowName(const robotics::BotPrefab& bot, size_t dof) {
    DofRowName row;
    // An index past the end returns the default row, whose joint of -1 tells callers to skip it.
    if (dof >= bot.dofJointIndices.size()) {
        return row;
    }
    const int32_t j = bot.dofJointIndices[dof];
    // The sign is tested before the cast, because a negative index would turn into a huge unsigned
    // one.
    if (j < 0 || static_cast<size_t>(j) >= bot.joints.size()) {
        return row;
    }
    row.joint = j;
    if (bot.joints[static_cast<size_t>(j)].type == ArticulatedJointType::Spherical) {
        // Which of the spherical joint's three consecutive entries this one is.
        int h = 0;
        // Counts how many entries just before this one name the same joint. With indices {0, 1, 1,
        // 1} and joint 1 spherical, entry 1 counts 0 and is 'X', while entry 3 counts 2 and is
        // 'Z'. The test on dof keeps the subtraction from wrapping below zero, and the bound of 2
        // keeps h inside "XYZ".
        while (h < 2 && dof >= static_cast<size_t>(h) + 1 && bot.dofJointIndices[dof - h - 1] == j) {
            ++h;
        }
        row.axis = "XYZ"[h];
    }
    return row;
}

bool BotPosePanel(const robotics::BotPrefab& bot, tarvo::DynamicArray<float>* pose) {
    const size_t dofs = bot.dofJointIndices.size();
    // Keeps existing values, fills new entries with zero and cuts surplus ones. This is not
    // reported as a change.
    pose->resize(dofs, 0.0f);
    if (dofs == 0) {
        return false;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    bool changed = false;
    static const char* const kPresets[] = {"Zero", "Min", "Max", "Mid", "Random"};
    // Five buttons with four gaps fill the item width: 320 with a spacing of 8 gives (320 - 32) /
    // 5 = 57.6 each.
    const float width = (ImGui::CalcItemWidth() - 4.0f * style.ItemSpacing.x) / 5.0f;
    for (int preset = 0; preset < 5; ++preset) {
        if (preset > 0) {
            ImGui::SameLine();
        }
        if (ImGui::Button(kPresets[preset], ImVec2(width, 0.0f))) {
            // The button's position in kPresets is the preset number handed on, so the order of
            // the names matters.
            tarvo::DynamicArray<float> made = robotics::MakeBotPose(bot, preset);
            // A pose of another length is dropped and the current one stays, since the rows below
            // index it up to dofs.
            if (made.size() == dofs) {
                *pose = std::move(made);
                changed = true;
            }
        }
    }

    for (size_t i = 0; i < dofs; ++i) {
        const DofRowName row = GetDofRowName(bot, i);
        if (row.joint < 0) {
            continue;
        }
        const int32_t j = row.joint;
        const robotics::BotJointPrefab& joint = bot.joints[static_cast<size_t>(j)];
        const bool spherical = joint.type == ArticulatedJointType::Spherical;
        ImGui::PushID(static_cast<int>(i));
        // GetDofRowName sets the axis letter for each spherical entry, so this gives 0, 1 or 2 as
        // the component of the limit vectors.
        const int h = spherical ? row.axis - 'X' : 0;
        char pattern[32];
        // Each spherical entry is an angle, and LimitPattern writes the degree sign only for
        // Revolute.
        LimitPattern(pattern, sizeof(pattern), spherical ? ArticulatedJointType::Revolute : joint.type);
        const bool angular = spherical || joint.type == ArticulatedJointType::Revolute;
        const float s = angular ? kRadiansToDegrees : 1.0f;
        char label[32];
        std::snprintf(label, sizeof(label), "##dof%zu", i);
        float shown = (*pose)[i] * s;
        bool edited = false;
        // A slider needs two finite ends. If either limit is missing or not finite, the value gets
        // an unbounded drag instead.
        if (joint.minLimit && joint.maxLimit && AllFinite(*joint.minLimit) && AllFinite(*joint.maxLimit)) {
            float lo = 0.0f;
            float hi = 0.0f;
            if (spherical) {
                lo = (*joint.minLimit)[h];
                hi = (*joint.maxLimit)[h];
            } else {
                // An axis of (0, 0, 2) is scaled to unit length first, so limits of (0, 0, -0.5)
                // and (0, 0, 0.5) give -0.5 and 0.5, shown as about -28.6 and 28.6 degrees.
                // Without the scaling the range would double.
                const Vector3 axis = NormalizedAxis(joint.axis);
                lo = robotics::SafeDot(*joint.minLimit, axis);
                hi = robotics::SafeDot(*joint.maxLimit, axis);
            }
            edited = SliderFloatField(label, &shown, lo * s, hi * s, pattern);
        } else {
            edited = ImGui::DragFloat(label, &shown, angular ? 1.0f : 0.001f, 0.0f, 0.0f, pattern);
        }
        // Written back only after an edit, so an untouched value does not drift by being converted
        // to degrees and back. An entry of 90 degrees is stored as about 1.5708.
        if (edited) {
            (*pose)[i] = shown / s;
            changed = true;
        }
        ImGui::SameLine();
        ImGui::Text("[%d] %s", j, joint.name.c_str());
        if (spherical) {
            ImGui::SameLine(0.0f, 0.0f);
            ImGui::TextDisabled(" (%c)", row.axis);
        }
        ImGui::PopID();
    }
    return changed;
}

} // namespace ordwin::studio
