// The prefab editor's "Prefab Hierarchy" window: one sortable table of the document's rigid, soft
// and articulated actors and nested references, each robot's links as a tree under its row, the
// row selection rules, the hover highlight in the viewport and the context menus, whose commands
// are applied after the window has ended.

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "app/app.h"
#include "assets/tarvo_prefab_asset.h"
#include "editors/tarvo_prefab_editor.h"
#include "rendering/viewport.h"
#include "tarvo_physics/tarvo_prefab_types.h"

namespace ordwin::studio {

using Kind = TarvoPrefabEditor::Selection::Kind;
using tarvo::prefab::ArticulatedActorPrefab;

namespace {

// Channels run from 0 to 1, so this colour is 46, 134 and 233 out of 255.
constexpr float kHoverRed = 0.180392f;
constexpr float kHoverGreen = 0.525490f;
constexpr float kHoverBlue = 0.913725f;
// These values select the branch that draws a row and also serve as its outer ImGui ID, so they
// must stay distinct.
constexpr int kRigidRow = 0;
constexpr int kSoftRow = 1;
constexpr int kArticulatedRow = 2;
constexpr int kNestedRow = 3;

int32_t Count(size_t size) { return static_cast<int32_t>(size); }

} // namespace

// What the window's menus asked for this frame; the first valid one is applied after it.
struct TarvoPrefabEditor::HierarchyCommands {
    // In the position fields -1 means not asked for; 0 is a real position, the first entry of its
    // list. Positions refer to the document's lists, not to the sorted table.
    int32_t deleteRigid = -1;
    int32_t deleteSoft = -1;
    int32_t deleteArticulated = -1;
    int32_t deleteNested = -1;
    // The two link fields are set together: the robot's position in the articulated list, then the
    // link within that robot.
    int32_t addLinkActor = -1;
    int32_t addLinkParent = -1;
    int32_t deleteLinkActor = -1;
    int32_t deleteLink = -1;
    // A kind other than None is what makes a duplicate request count; the position alone triggers
    // nothing.
    Kind duplicateKind = Kind::None;
    int32_t duplicatePosition = -1;
    bool duplicateSelection = false;
    bool deleteSelection = false;
    bool createRigid = false;
    bool createSoft = false;
    bool createArticulated = false;
    bool createNested = false;
    bool paste = false;
};

// Fills the rows in document order; the window sorts them afterwards. Each row keeps its kind and
// its position in the document's list, so it still finds its actor once sorting has moved it.
void TarvoPrefabEditor::RebuildHierarchyRows() {
    const tarvo::prefab::ScenePrefab& prefab = Prefab();
    // The rows keep their storage between frames: names are assigned, not reallocated.
    size_t used = 0;
    // Takes the next stored row, growing the list only when all are used. An unnamed entry is
    // shown by prefix and position: the third rigid actor without a name appears as "Rigid_2", and
    // that name is not written to the document.
    const auto add = [&](std::string_view name, std::string_view prefix, const char* type, int32_t kind, size_t index) {
        if (used == _rows.size()) {
            _rows.emplace_back();
        }
        HierarchyRow& row = _rows[used++];
        if (name.empty()) {
            row.name.assign(prefix);
            row.name += std::to_string(index);
        } else {
            row.name.assign(name);
        }
        // The pointer is stored as passed, so a type label must outlive the rows; the callers
        // below pass string literals.
        row.typeLabel = type;
        row.rowKind = kind;
        row.index = static_cast<int32_t>(index);
    };
    _rows.reserve(prefab.actors.rigid.size() + prefab.actors.soft.size() + prefab.actors.articulated.size() +
                  prefab.prefabs.size());
    for (size_t i = 0; i < prefab.actors.rigid.size(); ++i) {
        add(prefab.actors.rigid[i].name, "Rigid_", "Rigid", kRigidRow, i);
    }
    for (size_t i = 0; i < prefab.actors.soft.size(); ++i) {
        add(prefab.actors.soft[i].name, "Soft_", "Soft", kSoftRow, i);
    }
    for (size_t i = 0; i < prefab.actors.articulated.size(); ++i) {
        add(prefab.actors.articulated[i].name, "Articulated_", "Articulated", kArticulatedRow, i);
    }
    for (size_t i = 0; i < prefab.prefabs.size(); ++i) {
        const auto& name = prefab.prefabs[i].name;
        add(std::string_view(name.data(), name.size()), "Nested_", "Nested Prefab", kNestedRow, i);
    }
    // Cuts rows left from a longer list. If the previous pass filled ten rows and this one seven,
    // the last three would otherwise show actors that are gone.
    _rows.resize(used);
}

// Draws the table while the menus only record what was asked. The lists must not change in
// between, because rows hold positions into them and drawing keeps references to their elements.
void TarvoPrefabEditor::ShowPrefabHierarchyWindow(bool* open) {
    HierarchyCommands commands;
    const ImGuiWindowFlags windowFlags = _prefabAsset->IsDirty() ? ImGuiWindowFlags_UnsavedDocument : 0;
    if (ImGui::Begin("Prefab Hierarchy", open, windowFlags)) {
        ImFont* title = _studio->GetFont("Roboto Bold Large");
        // The font may be absent. The push is then skipped, and the pop below tests the same
        // pointer so that the font stack stays balanced.
        if (title != nullptr) {
            ImGui::PushFont(title);
        }
        if (ImGui::Selectable(_prefabAsset->GetName().c_str())) {
            FocusWindowIfOpen("Prefab Details");
        }
        if (title != nullptr) {
            ImGui::PopFont();
        }
        ImGui::Separator();
        // Rows are rebuilt before anything reads them, and only while the window's contents are
        // shown.
        RebuildHierarchyRows();

        const ImGuiStyle& style = ImGui::GetStyle();
        // Selected rows in the stronger colour.
        ImGui::PushStyleColor(ImGuiCol_Header, style.Colors[ImGuiCol_HeaderActive]);
        // The child's result is not tested, since ImGui requires EndChild either way. EndTable and
        // EndPopup, in contrast, may follow only a successful begin.
        ImGui::BeginChild("PrefabActorsChild");
        const ImGuiTableFlags tableFlags =
            ImGuiTableFlags_Resizable | ImGuiTableFlags_Sortable | ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY;
        if (ImGui::BeginTable("##PrefabActors", 2, tableFlags)) {
            // Keeps the header row in place while the rows scroll; no column is frozen.
            ImGui::TableSetupScrollFreeze(0, 1);
            ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_DefaultSort);
            ImGui::TableSetupColumn("Type");
            ImGui::TableHeadersRow();
            // The sort runs on each pass, not just when the user changes it, because rebuilding
            // has put the rows back in document order.
            if (const ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs(); specs != nullptr && specs->SpecsCount > 0) {
                const bool byType = specs->Specs[0].ColumnIndex == 1;
                const bool descending = specs->Specs[0].SortDirection == ImGuiSortDirection_Descending;
                // Sorting by type falls back to the name within one type. Names compare by
                // character value, so "Zeta" comes before "alpha".
                const auto less = [byType](const HierarchyRow& a, const HierarchyRow& b) {
                    if (byType) {
                        const int type = std::strcmp(a.typeLabel, b.typeLabel);
                        if (type != 0) {
                            return type < 0;
                        }
                    }
                    return a.name < b.name;
                };
                // Descending order swaps the arguments instead of negating the result: a negated
                // "less" would call equal rows smaller than each other, which std::stable_sort
                // does not allow. Rows that tie keep document order in both directions.
                std::stable_sort(_rows.begin(), _rows.end(), [&](const HierarchyRow& a, const HierarchyRow& b) {
                    return descending ? less(b, a) : less(a, b);
                });
            }
            for (size_t r = 0; r < _rows.size(); ++r) {
                const HierarchyRow& row = _rows[r];
                // The place in the sorted table, which differs from row.index. With rigid actors
                // "B" and "A", "A" is drawn at position 0 but has index 1.
                const int32_t position = static_cast<int32_t>(r);
                // Kind and index together make the ID unique, so rows with the same name, or rigid
                // 0 and soft 0, do not share widget state or popups.
                ImGui::PushID(row.rowKind);
                ImGui::PushID(row.index);
                switch (row.rowKind) {
                case kRigidRow:
                    DrawActorRow(row, position, Kind::Rigid, static_cast<int32_t>(StageSourceKind::RigidActor),
                                 "ActorPopup", commands, commands.deleteRigid);
                    break;
                case kSoftRow:
                    DrawActorRow(row, position, Kind::Soft, static_cast<int32_t>(StageSourceKind::SoftActor),
                                 "SoftPopup", commands, commands.deleteSoft);
                    break;
                case kArticulatedRow:
                    DrawArticulatedRow(row, position, commands);
                    break;
                // Nested references are the one kind left for this branch.
                default:
                    DrawActorRow(row, position, Kind::NestedPrefab, static_cast<int32_t>(StageSourceKind::NestedPrefab),
                                 "NestedPopup", commands, commands.deleteNested);
                    break;
                }
                ImGui::PopID();
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        // A right click on no row: the creation menu.
        if (!IsSimulating() && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && !ImGui::IsAnyItemHovered() &&
            ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
            // Opened after the row IDs are popped and inside the child window, the same ID scope
            // in which BeginPopup looks for it.
            ImGui::OpenPopup("PrefabTableContext");
        }
        if (ImGui::BeginPopup("PrefabTableContext")) {
            // Selectable returns true only on the frame of the click, so the results can be
            // assigned directly and at most one of them is set.
            commands.createRigid = ImGui::Selectable("Create Rigid");
            commands.createSoft = ImGui::Selectable("Create Soft");
            commands.createArticulated = ImGui::Selectable("Create Articulated");
            commands.createNested = ImGui::Selectable("Create Nested Prefab");
            ImGui::Separator();
            commands.paste = ImGui::Selectable("Paste");
            ImGui::EndPopup();
        }
        ImGui::EndChild();
        ImGui::PopStyleColor();
    }
    ImGui::End();
    // Called even when the window is collapsed; the commands then hold their defaults and nothing
    // is applied.
    ApplyHierarchyCommand(commands);
}

// Must be called while the row's own widget is still the last item, because BeginPopupContextItem
// attaches the menu to that item. The pendingDelete reference is the caller's choice of delete
// field, which lets one menu serve all four kinds.
void TarvoPrefabEditor::ShowActorContextMenu(const char* popupName, Kind kind, int32_t index, bool rowSelected,
                                             HierarchyCommands& commands, int32_t& pendingDelete) {
    if (IsSimulating() || !ImGui::BeginPopupContextItem(popupName)) {
        return;
    }
    // A right click inside a selection of several acts on all of it, elsewhere on the row alone.
    const bool multiple = rowSelected && _selection.size() >= 2;
    // Copying is carried out at once, whereas Duplicate and Delete are just recorded, since they
    // change the lists being drawn. An empty block leaves the clipboard as it was.
    if (ImGui::MenuItem("Copy")) {
        if (multiple) {
            CopySelectionToClipboard();
        } else if (const std::string block = BuildActorClipboardBlock(kind, index); !block.empty()) {
            ImGui::SetClipboardText(block.c_str());
        }
    }
    if (ImGui::MenuItem("Duplicate")) {
        if (multiple) {
            commands.duplicateSelection = true;
        } else {
            commands.duplicateKind = kind;
            commands.duplicatePosition = index;
        }
    }
    if (ImGui::MenuItem("Delete")) {
        if (multiple) {
            commands.deleteSelection = true;
        } else {
            pendingDelete = index;
        }
    }
    ImGui::EndPopup();
}

// Draws the row of a rigid, soft or nested entry. The hover test and the context menu refer to the
// Selectable, so no other widget may come between them.
void TarvoPrefabEditor::DrawActorRow(const HierarchyRow& row, int32_t rowPosition, Kind kind, int32_t stagedKind,
                                     const char* popupName, HierarchyCommands& commands, int32_t& pendingDelete) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // Beside robots the names line up with the tree nodes' labels.
    const bool indent = !Prefab().actors.articulated.empty();
    const float spacing = ImGui::GetTreeNodeToLabelSpacing();
    if (indent) {
        ImGui::Indent(spacing);
    }
    // Read before the click is handled, so a row clicked now is drawn as selected from the next
    // frame on.
    const bool selected = IsRowSelected(kind, row.index);
    // Spanning all columns makes the type cell part of the clickable row.
    if (ImGui::Selectable(row.name.c_str(), selected, ImGuiSelectableFlags_SpanAllColumns)) {
        HandleTopLevelRowClick(rowPosition, {kind, row.index, -1});
    }
    if (ImGui::IsItemHovered() && _viewport) {
        const auto source = static_cast<StageSourceKind>(stagedKind);
        // Several staged objects can come from one nested reference, so all that match are lit; a
        // rigid or soft actor is looked up as a single object.
        if (kind == Kind::NestedPrefab) {
            for (const StagedActor& actor : _stage.GetStagedActors()) {
                if (actor.sourceKind == source && actor.sourceIndex == row.index) {
                    _viewport->HighlightSceneObject(actor.primaryObject, kHoverRed, kHoverGreen, kHoverBlue);
                }
            }
        } else {
            _viewport->HighlightSceneObject(StagedObjectForSource(source, row.index, -1), kHoverRed, kHoverGreen,
                                            kHoverBlue);
        }
    }
    ShowActorContextMenu(popupName, kind, row.index, selected, commands, pendingDelete);
    // Undone with the same spacing before the next column, so that the indent does not carry over
    // to later cells.
    if (indent) {
        ImGui::Unindent(spacing);
    }
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(row.typeLabel);
}

// Draws the robot's own row and, if it is open, its links in tree order. It first inverts the
// parent indices into child lists, which RenderArticulatedLinkTree also reads.
void TarvoPrefabEditor::DrawArticulatedRow(const HierarchyRow& row, int32_t rowPosition, HierarchyCommands& commands) {
    const ArticulatedActorPrefab& actor = Prefab().actors.articulated[static_cast<size_t>(row.index)];
    const int32_t links = Count(actor.links.size());
    // This scratch list is shared by all robots and refilled for each one. Clearing the inner
    // lists instead of replacing them keeps their storage.
    _childLinks.resize(static_cast<size_t>(links));
    for (std::vector<int32_t>& children : _childLinks) {
        children.clear();
    }
    for (int32_t k = 0; k < links; ++k) {
        const int32_t parent = actor.links[static_cast<size_t>(k)].parentLink;
        // Parents of -1, 0, 0 and 1 give link 0 the children 1 and 2, and link 1 the child 3. A
        // parent outside the range adds no entry, which keeps the indexing valid.
        if (parent >= 0 && parent < links) {
            _childLinks[static_cast<size_t>(parent)].push_back(k);
        }
    }

    // A link picked in the viewport: its actor and every ancestor open once.
    std::vector<char> ancestors(static_cast<size_t>(links), 0);
    bool forceOpen = false;
    // Only the last selected entry is revealed, and only under the robot it belongs to.
    if (_revealLink && !_selection.empty() && _selection.back().kind == Kind::ArticulatedLink &&
        _selection.back().index == row.index) {
        forceOpen = true;
        int32_t link = _selection.back().link;
        // Walks up from the picked link, marking parents but not the link itself. For the chain 0,
        // 1, 2 with link 2 picked, it marks 1, then 0, and stops at the root. Stopping at a parent
        // already marked ends the walk even if the parent indices form a loop.
        while (link >= 0 && link < links) {
            const int32_t parent = actor.links[static_cast<size_t>(link)].parentLink;
            if (parent < 0 || parent >= links || ancestors[static_cast<size_t>(parent)] != 0) {
                break;
            }
            ancestors[static_cast<size_t>(parent)] = 1;
            link = parent;
        }
    }

    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    const bool selected = IsRowSelected(Kind::Articulated, row.index);
    // This UI library's tree nodes span their column, not the row.
    ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_SpanFullWidth | ImGuiTreeNodeFlags_OpenOnArrow |
                               ImGuiTreeNodeFlags_OpenOnDoubleClick;
    if (selected) {
        flags |= ImGuiTreeNodeFlags_Selected;
    }
    if (forceOpen) {
        // Opens the node only for this drawing; once the link's row has been reached the request
        // is cleared, and the user can close the node again.
        ImGui::SetNextItemOpen(true, ImGuiCond_Always);
    }
    // The narrower indent must stay in force for the whole link tree, so it is popped at the very
    // end, whether or not the node is open.
    ImGui::PushStyleVar(ImGuiStyleVar_IndentSpacing, ImGui::GetStyle().IndentSpacing * 0.4f);
    // The name is part of the node's ID, so a renamed robot starts with a fresh open state.
    const bool open = ImGui::TreeNodeEx(row.name.c_str(), flags);
    if (ImGui::IsItemHovered() && _viewport) {
        for (const StagedActor& staged : _stage.GetStagedActors()) {
            if (staged.sourceKind == StageSourceKind::ArticulatedLink && staged.sourceIndex == row.index) {
                _viewport->HighlightSceneObject(staged.primaryObject, kHoverRed, kHoverGreen, kHoverBlue);
            }
        }
    }
    // A click on the arrow only opens or closes the node and leaves the selection alone.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left) && !ImGui::IsItemToggledOpen()) {
        HandleTopLevelRowClick(rowPosition, {Kind::Articulated, row.index, -1});
    }
    ShowActorContextMenu("ArticulatedPopup", Kind::Articulated, row.index, selected, commands,
                         commands.deleteArticulated);
    ImGui::TableNextColumn();
    ImGui::TextUnformatted("Articulated");

    if (open) {
        // Depth first without recursion, so that a long chain of links cannot exhaust the stack.
        struct Level {
            // One entry per tree node still open: the link and the position of its next undrawn
            // child.
            int32_t link;
            size_t next;
        };
        std::vector<Level> stack;
        for (int32_t root = 0; root < links; ++root) {
            if (actor.links[static_cast<size_t>(root)].parentLink != -1) {
                continue;
            }
            // A true result means the link's node was left open for its children, and the stack
            // entry records that it must be closed. Leaves return false and never enter the stack.
            if (RenderArticulatedLinkTree(row.index, actor, ancestors, root, commands)) {
                stack.push_back({root, 0});
            }
            // With parents -1, 0, 0 and 1 the drawing order is 0, 1, 3, 2: link 1 is finished with
            // its child 3 before link 2 gets its turn.
            while (!stack.empty()) {
                const int32_t link = stack.back().link;
                const std::vector<int32_t>& children = _childLinks[static_cast<size_t>(link)];
                if (stack.back().next < children.size()) {
                    // The position is advanced before the push below, which may move the stack's
                    // storage and invalidate references into it.
                    const int32_t child = children[stack.back().next++];
                    if (RenderArticulatedLinkTree(row.index, actor, ancestors, child, commands)) {
                        stack.push_back({child, 0});
                    }
                } else {
                    // Closes in reverse order of opening: the tree node first, then the ID pushed
                    // before it.
                    ImGui::TreePop();
                    ImGui::PopID();
                    stack.pop_back();
                }
            }
        }
        // Matches the robot's own node, which needs a pop only when it was open.
        ImGui::TreePop();
    }
    ImGui::PopStyleVar();
}

// Draws one link, not its children. If it returns true, the caller owes one TreePop and one PopID
// after drawing the children; if false, everything is already balanced.
bool TarvoPrefabEditor::RenderArticulatedLinkTree(int32_t actorIndex, const ArticulatedActorPrefab& actor,
                                                  const std::vector<char>& ancestors, int32_t link,
                                                  HierarchyCommands& commands) {
    const auto& data = actor.links[static_cast<size_t>(link)];
    const bool selected = !_selection.empty() && _selection.back().kind == Kind::ArticulatedLink &&
                          _selection.back().index == actorIndex && _selection.back().link == link;
    const bool hasChildren = !_childLinks[static_cast<size_t>(link)].empty();

    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // The link index keeps links of equal name apart. This ID stays pushed while the children are
    // drawn.
    ImGui::PushID(link);
    if (_revealLink && ancestors[static_cast<size_t>(link)] != 0) {
        ImGui::SetNextItemOpen(true, ImGuiCond_Always);
    }
    // Links start open, unlike the robot's row, so opening a robot shows its whole tree at first.
    ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_SpanFullWidth | ImGuiTreeNodeFlags_OpenOnArrow |
                               ImGuiTreeNodeFlags_OpenOnDoubleClick | ImGuiTreeNodeFlags_DefaultOpen;
    if (selected) {
        flags |= ImGuiTreeNodeFlags_Selected;
    }
    // A leaf pushes nothing onto the tree stack, so it must not be popped either.
    if (!hasChildren) {
        flags |= ImGuiTreeNodeFlags_Leaf | ImGuiTreeNodeFlags_Bullet | ImGuiTreeNodeFlags_NoTreePushOnOpen;
    }
    const std::string label = MakeActorDisplayName(data.name, "Link_", link);
    const bool open = ImGui::TreeNodeEx(label.c_str(), flags);
    if (ImGui::IsItemHovered() && _viewport) {
        _viewport->HighlightSceneObject(StagedObjectForSource(StageSourceKind::ArticulatedLink, actorIndex, link),
                                        kHoverRed, kHoverGreen, kHoverBlue);
    }
    // Ctrl and Shift do not extend a selection of links.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left) && !ImGui::IsItemToggledOpen()) {
        SetSingleSelection(Kind::ArticulatedLink, actorIndex, link);
        FocusWindowIfOpen("Actor Details");
    }
    if (!IsSimulating() && ImGui::BeginPopupContextItem("LinkPopup")) {
        if (ImGui::MenuItem("Add Child Link")) {
            commands.addLinkActor = actorIndex;
            commands.addLinkParent = link;
        }
        // A root link cannot be deleted here; the entry is greyed out when the parent is -1.
        if (ImGui::MenuItem("Delete Link", nullptr, false, data.parentLink != -1)) {
            commands.deleteLinkActor = actorIndex;
            commands.deleteLink = link;
        }
        ImGui::EndPopup();
    }
    ImGui::TableNextColumn();
    ImGui::TextDisabled("Articulated Link");
    // The request ends only once the link's row is drawn, after its ancestors were opened.
    // Clearing it leaves later scrolling and closing to the user.
    if (selected && _revealLink) {
        ImGui::SetScrollHereY(0.5f);
        _revealLink = false;
    }
    // ImGui reports leaves as open too, so the result alone does not tell whether a pop is due.
    const bool pushed = open && hasChildren;
    if (!pushed) {
        ImGui::PopID();
    }
    return pushed;
}

// Applies at most one command per call, in the order of the tests. The range checks reject both
// the unset -1 and any position beyond its list.
void TarvoPrefabEditor::ApplyHierarchyCommand(const HierarchyCommands& commands) {
    tarvo::prefab::ScenePrefab& prefab = Prefab();
    const auto inside = [](const auto& list, int32_t position) {
        return position >= 0 && static_cast<size_t>(position) < list.size();
    };
    // Erasing shifts later entries down: after removing position 1 of four, the old 2 and 3 become
    // 1 and 2. The shared finishing step therefore follows the erase.
    const auto eraseAndFinish = [&](auto& list, int32_t position) {
        list.erase(list.begin() + position);
        FinishActorListEdit();
    };
    if (inside(prefab.actors.rigid, commands.deleteRigid)) {
        eraseAndFinish(prefab.actors.rigid, commands.deleteRigid);
    } else if (inside(prefab.actors.soft, commands.deleteSoft)) {
        eraseAndFinish(prefab.actors.soft, commands.deleteSoft);
    } else if (inside(prefab.actors.articulated, commands.deleteArticulated)) {
        eraseAndFinish(prefab.actors.articulated, commands.deleteArticulated);
    } else if (inside(prefab.actors.articulated, commands.addLinkActor)) {
        const int32_t link = AddArticulatedLink(prefab.actors.articulated[static_cast<size_t>(commands.addLinkActor)],
                                                commands.addLinkParent, "new_link");
        // A negative result means no link was added, so the selection stays and no edit is
        // finished. Otherwise the new link becomes the only selection.
        if (link >= 0) {
            _selection.assign(1, Selection{Kind::ArticulatedLink, commands.addLinkActor, link});
            _selectionAnchor = -1;
            FinishStructuralEdit(true);
        }
    } else if (inside(prefab.actors.articulated, commands.deleteLinkActor)) {
        // The link's descendants go with it, so no remaining link is left pointing to a removed
        // parent.
        RemoveArticulatedLinkAndDescendants(prefab.actors.articulated[static_cast<size_t>(commands.deleteLinkActor)],
                                            commands.deleteLink);
        FinishActorListEdit();
    } else if (commands.createRigid) {
        CreateRigidActor();
    } else if (commands.createSoft) {
        CreateSoftActor();
    } else if (commands.createArticulated) {
        CreateArticulatedActor();
    } else if (commands.createNested) {
        CreateNestedPrefab();
    } else if (inside(prefab.prefabs, commands.deleteNested)) {
        eraseAndFinish(prefab.prefabs, commands.deleteNested);
    } else if (commands.duplicateSelection) {
        DuplicateSelection(true);
    } else if (commands.deleteSelection) {
        DeleteSelection();
    } else if (commands.duplicateKind != Kind::None) {
        DuplicateActor(commands.duplicateKind, commands.duplicatePosition);
    } else if (commands.paste) {
        PasteFromClipboard();
    }
}

} // namespace ordwin::studio
