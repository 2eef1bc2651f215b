// The bot editor's "Bot Transmissions" window: the bot's linear transmissions and spatial
// tendons with their joints or routing elements and their displacement-control actuators.

#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "assets/bot_asset.h"
#include "editors/array_clipboard_popup.h"
#include "editors/bot_editor.h"
#include "ui/icons.h"
#include "ui/studio_widgets.h"
#include "ui/units.h"

namespace ordwin::studio {

namespace {

constexpr const char* kTrashGlyph = icons::kTrash;
constexpr const char* kUpGlyph = icons::kUp;
constexpr const char* kDownGlyph = icons::kDown;
// Doubles as the combo's preview text while no preset matches and as its first entry in
// ShowRoutingElementRow.
constexpr const char* kManualPreset = "Manual (enter coordinates)";
constexpr float kNewStiffness = 1.0e9f;
constexpr float kFixedColumnWidth = 28.0f;

// The sign is tested first, so the cast only sees non-negative values; -1, which stands for "no
// joint" in this file, is therefore invalid for any count, and an empty list has no valid index.
bool ValidIndex(int32_t index, size_t count) { return index >= 0 && static_cast<size_t>(index) < count; }

// A drag field showing 4 digits and the unit.
bool UnitField(const char* label, float* value, const char* unit, float speed, float min, float max) {
    char pattern[48];
    // The pattern is rebuilt on each call because it depends on the current value as well as the
    // unit.
    BuildNumberPattern(pattern, sizeof(pattern), 4, *value, unit);
    return DragFloatInUnits(label, value, pattern, speed, min, max, 1.0f);
}

bool Vector3Field(const char* label, tarvo::NdArray<float, 3>& value) {
    char pattern[48];
    // The three components share one pattern, built from the first of them.
    BuildNumberPattern(pattern, sizeof(pattern), 4, value[0], "m");
    return DragFloat3PlainInUnits(label, value.data(), pattern, 0.001f, 0.0f, 0.0f, 1.0f);
}

bool IsSingleDof(tarvo::ArticulatedJointType type) {
    return type == tarvo::ArticulatedJointType::Prismatic || type == tarvo::ArticulatedJointType::Revolute;
}

// The returned pointer refers to the joint's own name storage, so it is for immediate drawing and
// must not be kept across an edit of the joints.
const char* JointName(const robotics::BotPrefab& bot, int32_t joint) {
    return ValidIndex(joint, bot.joints.size()) ? bot.joints[static_cast<size_t>(joint)].name.c_str() : "<invalid>";
}

// A combo over the joints that dofJointIndices names (each once per degree of freedom, or only the
// single-DOF ones), under their joint index.
bool JointCombo(const robotics::BotPrefab& bot, int32_t& joint, bool singleDofOnly) {
    bool changed = false;
    if (ImGui::BeginCombo("##Joint", JointName(bot, joint))) {
        for (size_t k = 0; k < bot.dofJointIndices.size(); ++k) {
            // The entry's position k and the joint index differ: with dofJointIndices {0, 2, 2,
            // 2}, entry 1 writes joint 2. Stale or out-of-range entries are skipped instead of
            // being used to index bot.joints.
            const int32_t index = bot.dofJointIndices[k];
            if (!ValidIndex(index, bot.joints.size()) ||
                (singleDofOnly && !IsSingleDof(bot.joints[static_cast<size_t>(index)].type))) {
                continue;
            }
            // The ID comes from k, not from the joint, because a joint with several degrees of
            // freedom is listed several times under the same name and its entries would otherwise
            // share one ID.
            ImGui::PushID(static_cast<int>(k));
            const bool current = index == joint;
            if (ComboEntry(bot.joints[static_cast<size_t>(index)].name.c_str(), current)) {
                joint = index;
                changed = true;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return changed;
}

// Follows the order of dofJointIndices, not of bot.joints, and gives -1 when no joint qualifies.
// ShowRoutingElementRow uses it both as the starting joint of a new Linear Joint element and as
// the test for whether there is anything to choose.
int32_t FirstSingleDofJoint(const robotics::BotPrefab& bot) {
    for (const int32_t index : bot.dofJointIndices) {
        if (ValidIndex(index, bot.joints.size()) && IsSingleDof(bot.joints[static_cast<size_t>(index)].type)) {
            return index;
        }
    }
    return -1;
}

// Serves transmissions and tendons alike through their common actuator parameters, and edits them
// in place. Results are gathered with |=, which evaluates its right side every time, so a change
// in one field never keeps a later one from being drawn.
bool ActuatorTable(tarvo::experimental::DisplacementControlActuatorParams& actuator) {
    bool changed = false;
    if (ImGui::BeginTable("##DisplacementControlActuator", 2, ImGuiTableFlags_SizingStretchSame)) {
        ImGui::TableSetupColumn("##Col0", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("##Col1", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        changed |= UnitField("Target Displacement", &actuator.targetDisplacement, "m", 0.0001f, 0.0f, 0.0f);
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        changed |= ImGui::Checkbox("Allow Compressive Force", &actuator.allowCompressiveForce);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        changed |= UnitField("Stiffness", &actuator.stiffness, "N/m", 1.0f, 0.0f, FLT_MAX);
        ImGui::TableNextColumn();
        // The escaped bytes are the UTF-8 middle dot of N·s/m. A hex escape runs on through
        // following hex digits, so the character after it must not be one; the "s" ends it.
        changed |= UnitField("Damping", &actuator.damping, "N\xc2\xb7s/m", 0.01f, 0.0f, FLT_MAX);
        ImGui::EndTable();
    }
    return changed;
}

// Sets the four fields that ActuatorTable edits, so a new item starts with zero displacement and
// damping, high stiffness and no compressive force.
template <typename T> void NewActuator(T& item) {
    item.targetDisplacement = 0.0f;
    item.stiffness = kNewStiffness;
    item.damping = 0.0f;
    item.allowCompressiveForce = false;
}

// The buttons pressed in one list's item headers this frame.
struct ListRequests {
    // Positions in the list as it was drawn, with -1 for no press. They are stored instead of
    // applied at once because the drawing loop still holds references into the list.
    int32_t up = -1;
    int32_t down = -1;
    int32_t remove = -1;
    // Notes the header's buttons and keeps its open state in the item's flag; whether it is open.
    bool Record(uint32_t bits, size_t index, tarvo::DynamicArray<uint8_t>& flags) {
        const int32_t at = static_cast<int32_t>(index);
        up = bits & (1u << 8) ? at : up;
        down = bits & (1u << 16) ? at : down;
        remove = bits & (1u << 24) ? at : remove;
        flags[index] = bits & 1u ? 1 : 0;
        return (bits & 1u) != 0;
    }
};

// Applies the requests of one list after it was drawn: up, down, then delete, the open flags
// moving with their items.
template <typename T>
bool ApplyListRequests(tarvo::DynamicArray<T>& list, tarvo::DynamicArray<uint8_t>& flags, const ListRequests& requests) {
    const int32_t up = requests.up;
    const int32_t down = requests.down;
    const int32_t remove = requests.remove;
    bool changed = false;
    // Index 0 has nothing above it, so it is ignored along with -1.
    if (up > 0 && static_cast<size_t>(up) < list.size()) {
        std::swap(list[static_cast<size_t>(up)], list[static_cast<size_t>(up) - 1]);
        std::swap(flags[static_cast<size_t>(up)], flags[static_cast<size_t>(up) - 1]);
        changed = true;
    }
    // Adding 1 to the index, rather than subtracting 1 from the size, keeps the unsigned
    // comparison right for an empty list.
    if (down >= 0 && static_cast<size_t>(down) + 1 < list.size()) {
        std::swap(list[static_cast<size_t>(down)], list[static_cast<size_t>(down) + 1]);
        std::swap(flags[static_cast<size_t>(down)], flags[static_cast<size_t>(down) + 1]);
        changed = true;
    }
    if (remove >= 0 && static_cast<size_t>(remove) < list.size()) {
        list.erase(list.begin() + remove);
        flags.erase(flags.begin() + remove);
        changed = true;
    }
    return changed;
}

} // namespace

// Draws one collapsible header with its three buttons laid over the right end and reports
// everything as a bit mask, changing no list itself. ListRequests::Record reads the mask, so the
// bit positions must agree in both places.
uint32_t ShowListItemHeader(size_t index, size_t count, const char* name, const char* kindLabel, const char* idPrefix) {
    char label[128];
    if (name != nullptr && *name != '\0') {
        // ImGui takes the ID only from "###" onwards, so the header keeps its identity while the
        // name is being typed. Item 2 named "left" with prefix "Tendon" becomes "left###Tendon2";
        // without a name and with kind "Tendon" it reads "Tendon #2###Tendon2".
        std::snprintf(label, sizeof(label), "%s###%s%zu", name, idPrefix, index);
    } else {
        std::snprintf(label, sizeof(label), "%s #%zu###%s%zu", kindLabel, index, idPrefix, index);
    }
    uint32_t bits = 0;
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(1.0f, 0.0f));
    // Allowing overlap lets the buttons drawn on top of the full-width header receive the mouse.
    if (ImGui::CollapsingHeader(label, ImGuiTreeNodeFlags_AllowItemOverlap)) {
        bits |= 1u;
    }
    // The up glyph's width stands for all three buttons. The item spacing read on the next line is
    // the pushed 1 pixel, so with a 14 pixel glyph and 4 pixels of padding the buttons start 3 *
    // 22 + 2 * 1 = 68 pixels left of the content's right edge.
    const float button = ImGui::CalcTextSize(kUpGlyph).x + 2.0f * style.FramePadding.x;
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 3.0f * button - 2.0f * ImGui::GetStyle().ItemSpacing.x);
    ImGui::BeginDisabled(index == 0);
    if (IconButton(kUpGlyph, "Move up.")) {
        bits |= 1u << 8;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    // Written as index + 1 because count - 1 would wrap around for a count of zero.
    ImGui::BeginDisabled(index + 1 >= count);
    if (IconButton(kDownGlyph, "Move down.")) {
        bits |= 1u << 16;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (IconButton(kTrashGlyph, "Remove.")) {
        bits |= 1u << 24;
    }
    ImGui::PopStyleVar();
    return bits;
}

// Only builds the item; the caller appends it. The number in the name is the list's size before
// that, so the first is "transmission_0".
robotics::BotLinearTransmissionPrefab MakeNewTransmission(const robotics::BotPrefab& bot) {
    robotics::BotLinearTransmissionPrefab transmission;
    NewActuator(transmission);
    const std::string name = "transmission_" + std::to_string(bot.linearTransmissions.size());
    transmission.name.assign(name.begin(), name.end());
    return transmission;
}

robotics::BotSpatialTendonPrefab MakeNewTendon(const robotics::BotPrefab& bot) {
    robotics::BotSpatialTendonPrefab tendon;
    NewActuator(tendon);
    const std::string name = "tendon_" + std::to_string(bot.spatialTendons.size());
    tendon.name.assign(name.begin(), name.end());
    // A tendon starts with two default elements, giving its table two rows to fill in.
    tendon.routingElements = {tarvo::RoutingElement{}, tarvo::RoutingElement{}};
    return tendon;
}

// Fills the first three columns of a row that the caller has already begun, leaving the fourth for
// the caller's remove button. Returns whether the element was changed.
bool BotEditor::ShowRoutingElementRow(const robotics::BotPrefab& bot, tarvo::RoutingElement& element) {
    bool changed = false;
    // Taken before the combo, so it is the type at the start of the frame. The code after the
    // combo reads element.type again, so a switch shows the new type's fields in the same frame.
    const bool linear = element.type == tarvo::RoutingElementType::LinearJoint;
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::BeginCombo("##Type", linear ? "Linear Joint" : "Waypoint")) {
        if (ImGui::Selectable("Waypoint", !linear) && linear) {
            element.type = tarvo::RoutingElementType::Waypoint;
            // The index means a link for a waypoint and a joint for a linear joint, so it can't be
            // carried over when the type changes; it restarts at link 0.
            element.index = 0;
            changed = true;
        }
        if (ImGui::Selectable("Linear Joint", linear) && !linear) {
            element.type = tarvo::RoutingElementType::LinearJoint;
            // This is -1 when the bot has no single-DoF joint; the next column then shows the
            // disabled placeholder.
            element.index = FirstSingleDofJoint(bot);
            changed = true;
        }
        ImGui::EndCombo();
    }

    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (element.type == tarvo::RoutingElementType::LinearJoint) {
        if (FirstSingleDofJoint(bot) < 0) {
            ImGui::BeginDisabled();
            if (ImGui::BeginCombo("##Joint", "<no single-DoF joints>")) {
                ImGui::EndCombo();
            }
            ImGui::EndDisabled();
            // ImGui reports a disabled item as not hovered unless this flag is given, and the
            // tooltip is wanted exactly in that state.
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
                ImGui::SetTooltip("Linear Joint elements require single-DoF joints (revolute or prismatic).\n"
                                  "This bot has no single-DoF joints.");
            }
        } else {
            changed |= JointCombo(bot, element.index, true);
        }
        ImGui::TableNextColumn();
        ImGui::SetNextItemWidth(-FLT_MIN);
        changed |= UnitField("##Coefficient", &element.coefficient, "m", 0.001f, 0.0f, 0.0f);
        return changed;
    }

    const char* linkName =
        ValidIndex(element.index, bot.links.size()) ? bot.links[static_cast<size_t>(element.index)].name.c_str() : "<invalid>";
    if (ImGui::BeginCombo("##Link", linkName)) {
        for (size_t i = 0; i < bot.links.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            const bool current = static_cast<int32_t>(i) == element.index;
            if (ComboEntry(bot.links[i].name.c_str(), current)) {
                element.index = static_cast<int32_t>(i);
                changed = true;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }

    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(-FLT_MIN);
    // Presets: the waypoint's link's children fixed to it by a Hard joint, at their origins.
    std::vector<int32_t> presets;
    // Link i and joint i are taken as a pair: joint i is the one that ties link i to its parent.
    // The size check covers links without a joint entry. An invalid link index leaves the list
    // empty, so only the plain coordinate field is shown.
    if (ValidIndex(element.index, bot.links.size())) {
        for (size_t i = 0; i < bot.links.size(); ++i) {
            if (bot.links[i].parentLink == element.index && i < bot.joints.size() &&
                bot.joints[i].type == tarvo::ArticulatedJointType::Hard) {
                presets.push_back(static_cast<int32_t>(i));
            }
        }
    }
    if (presets.empty()) {
        changed |= Vector3Field("##LocalPos", element.localPosition);
        return changed;
    }
    // Whether the user chose to type coordinates is kept in ImGui's per-window storage, keyed by
    // the element's address and the current ID stack. It is interface state only and isn't part of
    // the bot's data.
    bool& manual = *ImGui::GetStateStorage()->GetBoolRef(ImGui::GetID(&element), false);
    int32_t current = -1;
    // The child's origin expressed in its parent's frame, which is the frame of the waypoint's own
    // link because presets are its direct children.
    const auto position = [&](int32_t link) { return bot.links[static_cast<size_t>(link)].parentFromLink.translation; };
    // No preset is stored in the element, so the selected one is found again each frame by
    // comparing coordinates; the first match wins. In manual mode the loop is skipped and current
    // stays -1.
    for (size_t p = 0; !manual && p < presets.size() && current < 0; ++p) {
        const tarvo::NdArray<float, 3> at = position(presets[p]);
        bool same = true;
        for (int axis = 0; axis < 3; ++axis) {
            // Each axis may differ by a millionth of a metre: a stored 0.2500005 still matches a
            // preset at 0.25, while 0.25001 does not.
            same = same && std::abs(at[axis] - element.localPosition[axis]) <= 1e-6f;
        }
        if (same) {
            current = static_cast<int32_t>(p);
        }
    }
    if (current < 0) {
        // Coordinates that match no preset switch to manual so that the field below is editable.
        // The flag then stays set, so a drag that happens to cross a preset's position doesn't
        // lock the field halfway through.
        manual = true;
    }
    // Pushed instead of set for the next item only, because both the preset combo and the
    // coordinate field below should fill the column.
    ImGui::PushItemWidth(-FLT_MIN);
    if (ImGui::BeginCombo("##Preset", current < 0 ? kManualPreset : bot.links[static_cast<size_t>(presets[current])].name.c_str())) {
        if (ImGui::Selectable(kManualPreset, current < 0)) {
            manual = true;
            changed = true;
        }
        for (size_t p = 0; p < presets.size(); ++p) {
            ImGui::PushID(static_cast<int>(p));
            const bool selected = static_cast<int32_t>(p) == current;
            if (ComboEntry(bot.links[static_cast<size_t>(presets[p])].name.c_str(), selected)) {
                // Copies the position once. If the child link is moved later, the element keeps
                // its old coordinates, no longer matches and turns manual.
                element.localPosition = position(presets[p]);
                manual = false;
                changed = true;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    // Uses the flag as the combo has just left it, so picking a preset locks the field in the same
    // frame.
    ImGui::BeginDisabled(!manual);
    if (Vector3Field("##LocalPos", element.localPosition)) {
        manual = true;
        changed = true;
    }
    ImGui::EndDisabled();
    ImGui::PopItemWidth();
    return changed;
}

// Draws the list with one collapsible entry per transmission and edits the prefab in place.
// Returns true when anything in it changed, which the window uses to apply the edit.
bool BotEditor::ShowLinearTransmissionsSection(robotics::BotPrefab& bot) {
    // Runs before the early return so that the open flags match the list whenever it was altered
    // elsewhere; added items start closed.
    _transmissionFlags.resize(bot.linearTransmissions.size(), 0);
    if (!ImGui::CollapsingHeader("Linear Transmissions", ImGuiTreeNodeFlags_DefaultOpen)) {
        return false;
    }
    ImGui::Indent();
    bool changed = false;
    if (ShowArrayClipboardPopup("LinearTransmissionsPopup", bot.linearTransmissions)) {
        // After a clipboard change the old flags may belong to other items, so every entry is
        // closed and the count is matched again before the loop indexes the flags.
        _transmissionFlags.clear();
        _transmissionFlags.resize(bot.linearTransmissions.size(), 0);
        changed = true;
    }
    ListRequests requests;
    for (size_t t = 0; t < bot.linearTransmissions.size(); ++t) {
        robotics::BotLinearTransmissionPrefab& transmission = bot.linearTransmissions[t];
        ImGui::PushID(static_cast<int>(t));
        // The three arrays are parallel, one entry per joint row, and the table indexes all of
        // them by the same i. Unequal ones are padded with zeros to the longest: sizes 3, 2 and 0
        // all become 3. The repair counts as a change, so it is applied like an edit.
        const size_t rows = std::max({transmission.jointIndices.size(), transmission.jointCoefficients.size(),
                                      transmission.jointAxisDisps.size()});
        if (transmission.jointIndices.size() != rows || transmission.jointCoefficients.size() != rows ||
            transmission.jointAxisDisps.size() != rows) {
            transmission.jointIndices.resize(rows, 0);
            transmission.jointCoefficients.resize(rows, 0.0f);
            transmission.jointAxisDisps.resize(rows, 0.0f);
            changed = true;
        }
        const std::string name(transmission.name.begin(), transmission.name.end());
        // The flags hold the open state, so that it follows a moved item.
        ImGui::SetNextItemOpen(_transmissionFlags[t] != 0);
        const uint32_t bits = ShowListItemHeader(t, bot.linearTransmissions.size(), name.c_str(), "Transmission",
                                                 "Transmission");
        if (requests.Record(bits, t, _transmissionFlags)) {
            ImGui::Indent();
            changed |= ActorNameInput("Name", &transmission.name, false);
            // The removal waits until the table is finished, because rows was fixed before the
            // loop and erasing inside it would make later rows read past the end.
            int32_t removeRow = -1;
            const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg |
                                          ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingStretchProp;
            if (ImGui::BeginTable("##TransmissionJoints", 4, flags)) {
                ImGui::TableSetupColumn("Joint", ImGuiTableColumnFlags_WidthStretch, 3.0f);
                ImGui::TableSetupColumn("Coefficient", ImGuiTableColumnFlags_WidthStretch, 2.0f);
                ImGui::TableSetupColumn("Axis Disp", ImGuiTableColumnFlags_WidthStretch, 2.0f);
                ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, kFixedColumnWidth);
                ImGui::TableHeadersRow();
                for (size_t i = 0; i < rows; ++i) {
                    ImGui::PushID(static_cast<int>(i));
                    ImGui::TableNextRow();
                    ImGui::TableNextColumn();
                    ImGui::SetNextItemWidth(-FLT_MIN);
                    // Unlike a tendon's Linear Joint element, a transmission may name joints with
                    // several degrees of freedom, so the list isn't filtered.
                    changed |= JointCombo(bot, transmission.jointIndices[i], false);
                    ImGui::TableNextColumn();
                    ImGui::SetNextItemWidth(-FLT_MIN);
                    changed |= UnitField("##Coefficient", &transmission.jointCoefficients[i], "m", 0.001f, 0.0f, 0.0f);
                    ImGui::TableNextColumn();
                    ImGui::SetNextItemWidth(-FLT_MIN);
                    changed |= UnitField("##AxisDisp", &transmission.jointAxisDisps[i], "m", 0.0001f, 0.0f, 0.0f);
                    ImGui::TableNextColumn();
                    if (IconButton(kTrashGlyph, "Remove this joint.")) {
                        removeRow = static_cast<int32_t>(i);
                    }
                    ImGui::PopID();
                }
                ImGui::EndTable();
            }
            if (removeRow >= 0) {
                // The same position leaves all three arrays; erasing from only one would shift the
                // others' values onto the wrong joints.
                transmission.jointIndices.erase(transmission.jointIndices.begin() + removeRow);
                transmission.jointCoefficients.erase(transmission.jointCoefficients.begin() + removeRow);
                transmission.jointAxisDisps.erase(transmission.jointAxisDisps.begin() + removeRow);
                changed = true;
            }
            if (ImGui::Button("Add Joint")) {
                // The table has already been drawn, so the new row appears in the next frame. It
                // starts at the first joint with a degree of freedom, or at 0 when there is none.
                transmission.jointIndices.push_back(bot.dofJointIndices.empty() ? 0 : bot.dofJointIndices[0]);
                transmission.jointCoefficients.push_back(0.0f);
                transmission.jointAxisDisps.push_back(0.0f);
                changed = true;
            }
            SectionHeader("Displacement Control Actuator");
            changed |= ActuatorTable(transmission);
            ImGui::Unindent();
        }
        ImGui::PopID();
    }
    // Has to follow the loop: swapping or erasing within it would change the items that the loop's
    // reference and indices stand for.
    changed |= ApplyListRequests(bot.linearTransmissions, _transmissionFlags, requests);
    if (ImGui::Button("Add Transmission")) {
        bot.linearTransmissions.push_back(MakeNewTransmission(bot));
        // Keeps one flag per item; the new transmission starts closed.
        _transmissionFlags.push_back(0);
        changed = true;
    }
    ImGui::Unindent();
    return changed;
}

// Works like the transmissions section, with its own open flags, but each tendon holds one list of
// routing elements instead of three parallel arrays.
bool BotEditor::ShowSpatialTendonsSection(robotics::BotPrefab& bot) {
    _tendonFlags.resize(bot.spatialTendons.size(), 0);
    if (!ImGui::CollapsingHeader("Spatial Tendons", ImGuiTreeNodeFlags_DefaultOpen)) {
        return false;
    }
    ImGui::Indent();
    bool changed = false;
    if (ShowArrayClipboardPopup("SpatialTendonsPopup", bot.spatialTendons)) {
        _tendonFlags.clear();
        _tendonFlags.resize(bot.spatialTendons.size(), 0);
        changed = true;
    }
    ListRequests requests;
    for (size_t t = 0; t < bot.spatialTendons.size(); ++t) {
        robotics::BotSpatialTendonPrefab& tendon = bot.spatialTendons[t];
        ImGui::PushID(static_cast<int>(t));
        const std::string name(tendon.name.begin(), tendon.name.end());
        // Forces the header to the stored state each frame. Its ID is built from the position, so
        // without this a moved tendon would take over the open state of whatever stood there
        // before.
        ImGui::SetNextItemOpen(_tendonFlags[t] != 0);
        const uint32_t bits = ShowListItemHeader(t, bot.spatialTendons.size(), name.c_str(), "Tendon", "Tendon");
        if (requests.Record(bits, t, _tendonFlags)) {
            ImGui::Indent();
            changed |= ActorNameInput("Name", &tendon.name, false);
            SectionHeader("Routing Elements");
            int32_t removeRow = -1;
            const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg |
                                          ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingStretchProp;
            if (ImGui::BeginTable("##TendonRoutingElements", 4, flags)) {
                ImGui::TableSetupColumn("Type", ImGuiTableColumnFlags_WidthStretch, 1.0f);
                ImGui::TableSetupColumn("Link/Joint", ImGuiTableColumnFlags_WidthStretch, 1.5f);
                ImGui::TableSetupColumn("Position / Coefficient", ImGuiTableColumnFlags_WidthStretch, 3.5f);
                ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, kFixedColumnWidth);
                ImGui::TableHeadersRow();
                for (size_t i = 0; i < tendon.routingElements.size(); ++i) {
                    ImGui::PushID(static_cast<int>(i));
                    ImGui::TableNextRow();
                    changed |= ShowRoutingElementRow(bot, tendon.routingElements[i]);
                    // Selects the last column by number, so the button's place doesn't depend on
                    // how many cells the row function filled.
                    ImGui::TableSetColumnIndex(3);
                    if (IconButton(kTrashGlyph, "Remove this routing element.")) {
                        removeRow = static_cast<int32_t>(i);
                    }
                    ImGui::PopID();
                }
                ImGui::EndTable();
            }
            // Done after the table for the same reason as above: the row loop is still walking the
            // elements while the button is pressed.
            if (removeRow >= 0) {
                tendon.routingElements.erase(tendon.routingElements.begin() + removeRow);
                changed = true;
            }
            if (ImGui::Button("Add Routing Element")) {
                tendon.routingElements.push_back(tarvo::RoutingElement{});
                changed = true;
            }
            SectionHeader("Displacement Control Actuator");
            changed |= ActuatorTable(tendon);
            ImGui::Unindent();
        }
        ImGui::PopID();
    }
    changed |= ApplyListRequests(bot.spatialTendons, _tendonFlags, requests);
    if (ImGui::Button("Add Tendon")) {
        bot.spatialTendons.push_back(MakeNewTendon(bot));
        _tendonFlags.push_back(0);
        changed = true;
    }
    ImGui::Unindent();
    return changed;
}

void BotEditor::ShowBotTransmissionsWindow(bool* open) {
    if (!ImGui::Begin("Bot Transmissions", open)) {
        // ImGui requires End for each Begin, even when Begin returns false for a collapsed window,
        // so every early return calls it.
        ImGui::End();
        return;
    }
    // Comes before the first use of _botAsset, so nothing below runs while no bot is staged.
    if (_stage.IsEmpty()) {
        ImGui::TextDisabled("No bot loaded");
        ImGui::End();
        return;
    }
    // A mod bot's rebuild replaces these lists by the built ones and a read-only bot's edits could
    // never be saved: edits there would be lost silently, so the window is drawn disabled.
    ImGui::BeginDisabled(_botAsset->GetBotFileType() == 1 || !CanEditDetails());
    robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
    bool changed = ShowLinearTransmissionsSection(bot);
    // Combined with |= instead of ||, since a short circuit would skip drawing the tendons in any
    // frame where a transmission changed.
    changed |= ShowSpatialTendonsSection(bot);
    ImGui::EndDisabled();
    // The widgets have already written into the asset's prefab by now. Applying once after both
    // sections covers all of a frame's edits together, and happens again for each frame in which a
    // dragged value changes.
    if (changed) {
        ApplyBotParamsEdit();
    }
    ImGui::End();
}

} // namespace ordwin::studio
