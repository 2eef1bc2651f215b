// The bot editor's "Bot Hierarchy" window: the bot's name and problems, and its links and joints
// in stored order or as the parent-child tree, with the links' add and delete menu.

#include <imgui.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "assets/bot_asset.h"
#include "editors/bot_editor.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/viewport.h"
#include "tarvo_core/utils/log.h"
#include "ui/icons.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

// Draws the window from the bot asset each frame: a title row that turns yellow when there are
// problems, a settings gear, and a table pairing each link with the joint at the same index.
// ShowBotHierarchyWindow picks one of two row drawers, and both hand their rows to the same popup,
// joint cell and scroll helpers. A popup choice is only noted as a pending index; the edit runs
// once the table is closed, because it changes the link array the rows read. The selected link
// persists between frames, and a flag marks a viewport pick whose row has yet to be scrolled into
// view.
constexpr const char* kWarningGlyph = icons::kWarning;
constexpr const char* kGearGlyph = icons::kGear;
const ImVec4 kProblemColor(1.0f, 1.0f, 0.0f, 1.0f);
constexpr float kHoverRed = 0.180392f;
constexpr float kHoverGreen = 0.525490f;
constexpr float kHoverBlue = 0.913725f;
constexpr const char* kNewLinkName = "new_link";
constexpr const char* kFallbackProblem = "The bot has errors. See highlighted modifications, links, and joints.";

using Messages = tarvo::DynamicArray<tarvo::DynamicString>;

// Null stands for both an index past the end and an empty list, so callers test one pointer and
// may read the first message without a further check. The pointer refers into the given lists and
// must not be kept beyond them.
const Messages* MessagesAt(const tarvo::DynamicArray<Messages>& lists, size_t index) {
    return index < lists.size() && !lists[index].empty() ? &lists[index] : nullptr;
}

// Every message, the last included, ends in a newline, so the result is empty only when there are
// no messages. GetProblemTooltip relies on that to decide whether to look further.
std::string JoinLines(const Messages& messages) {
    std::string text;
    for (const tarvo::DynamicString& message : messages) {
        text.append(message.begin(), message.end());
        text += '\n';
    }
    return text;
}

// The colour of a table row with messages: faded on a mod bot, whose links come from its build.
ImVec4 RowProblemColor(bool modBot) {
    ImVec4 color = kProblemColor;
    if (modBot) {
        color.w = ImGui::GetStyle().DisabledAlpha;
    }
    return color;
}

// The warning glyph after the item with the messages as its tooltip.
void WarningGlyph(const Messages* messages, const ImVec4& color) {
    // Null is the ordinary case of a row without problems, so callers can pass what MessagesAt
    // returned directly.
    if (messages == nullptr) {
        return;
    }
    ImGui::SameLine();
    ImGui::TextColored(color, "%s", kWarningGlyph);
    if (ImGui::IsItemHovered()) {
        // The text goes in as an argument rather than as the format, so a percent sign in a
        // message is shown literally.
        ImGui::SetTooltip("%s", JoinLines(*messages).c_str());
    }
}

} // namespace

// A failed rebuild counts even when validation left no message at all, which is why the tooltip
// needs fallback texts.
bool BotEditor::HasBotProblems() const {
    const robotics::ValidateResults& results = _botAsset->GetValidateResults();
    if (!_botAsset->LastRebuildSucceeded() || !results.messages.empty()) {
        return true;
    }
    for (const Messages& list : results.linkMessages) {
        if (!list.empty()) {
            return true;
        }
    }
    for (const Messages& list : results.jointMessages) {
        if (!list.empty()) {
            return true;
        }
    }
    return false;
}

std::string BotEditor::GetProblemTooltip() const {
    const robotics::ValidateResults& results = _botAsset->GetValidateResults();
    std::string text = JoinLines(results.messages);
    // Validate repeats every link and joint message in the bot's list, so these only count when the
    // results were filled otherwise.
    for (const tarvo::DynamicArray<Messages>* lists : {&results.linkMessages, &results.jointMessages}) {
        // The emptiness test in the loop condition ends the search at the first message found and
        // skips it entirely if the bot's list gave text. With link lists of 0, 2 and 1 messages,
        // only the first message of link 1 is taken and the joints are not consulted.
        for (size_t i = 0; text.empty() && i < lists->size(); ++i) {
            if (const Messages* messages = MessagesAt(*lists, i)) {
                text.assign((*messages)[0].begin(), (*messages)[0].end());
            }
        }
    }
    if (text.empty()) {
        text.assign(_failureMessage.begin(), _failureMessage.end());
    }
    if (text.empty()) {
        text = kFallbackProblem;
    }
    return text;
}

// Type 1 is a mod bot: its links are produced by its build, so the tree offers no direct edits.
bool BotEditor::CanEditLinkTree() const { return _botAsset->GetBotFileType() != 1 && !IsReadOnly(); }

// An empty stage, a mod bot or a parent index outside the link array makes this a no-op. Otherwise
// the selection takes the index AddLink returns.
void BotEditor::AddBotLink(int32_t parentIndex) {
    robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
    if (_stage.IsEmpty() || _botAsset->GetBotFileType() == 1 || parentIndex < 0 ||
        static_cast<size_t>(parentIndex) >= bot.links.size()) {
        return;
    }
    {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        _selectedLink = robotics::AddLink(bot, parentIndex, kNewLinkName, error);
    }
    if (RecomputeModBuildStatus()) {
        _botAsset->SetDirty(true);
        _botAsset->RequestThumbnailRefresh();
        RestageBot();
        _undoHistory.Commit();
    }
}

// The context popup attaches to the last submitted item, so this must follow the row's selectable
// or tree node directly, before the warning glyph adds another item. The id "Popup" is the same
// for all rows and is told apart only by the index the caller has pushed.
void BotEditor::ShowLinkPopup(int32_t link) {
    if (!CanEditLinkTree() || !ImGui::BeginPopupContextItem("Popup")) {
        return;
    }
    if (ImGui::MenuItem("Add Child Link")) {
        _pendingAddLink = link;
    }
    // Link 0 can take children but not be deleted; its entry is shown disabled.
    if (ImGui::MenuItem("Delete Link", nullptr, false, link != 0)) {
        _pendingDeleteLink = link;
    }
    ImGui::EndPopup();
}

// Must follow the link's cell, since it moves on to the next column. A bot with 5 links and 4
// joints gets an empty joint cell in row 4.
void BotEditor::ShowJointCell(int32_t index) {
    const robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
    const Messages* messages = MessagesAt(_botAsset->GetValidateResults().jointMessages, static_cast<size_t>(index));
    ImGui::TableNextColumn();
    if (messages != nullptr) {
        ImGui::PushStyleColor(ImGuiCol_Text, RowProblemColor(_botAsset->GetBotFileType() == 1));
    }
    ImGui::TextUnformatted(static_cast<size_t>(index) < bot.joints.size() ? bot.joints[index].name.c_str() : "");
    WarningGlyph(messages, RowProblemColor(_botAsset->GetBotFileType() == 1));
    if (messages != nullptr) {
        ImGui::PopStyleColor();
    }
}

void BotEditor::ScrollToPickedRow(int32_t index) {
    // The flag is cleared once the picked row has been drawn, so the scroll happens once; left
    // set, it would pull the table back every frame. Until that row is drawn, the request stays
    // pending.
    if (index == _selectedLink && _pickedInViewport) {
        ImGui::SetScrollHereY(0.5f);
        _pickedInViewport = false;
    }
}

void BotEditor::ShowDataOrderRows() {
    const robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
    const tarvo::DynamicArray<Messages>& linkMessages = _botAsset->GetValidateResults().linkMessages;
    for (size_t i = 0; i < bot.links.size(); ++i) {
        const int32_t index = static_cast<int32_t>(i);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        // The index keeps links of equal name apart as widgets and gives each row its own popup.
        ImGui::PushID(index);
        const Messages* messages = MessagesAt(linkMessages, i);
        if (messages != nullptr) {
            ImGui::PushStyleColor(ImGuiCol_Text, RowProblemColor(_botAsset->GetBotFileType() == 1));
        }
        if (ImGui::Selectable(bot.links[i].name.c_str(), index == _selectedLink, ImGuiSelectableFlags_SpanAllColumns)) {
            // A row click leaves the viewport's selection as it is.
            _selectedLink = index;
            FocusWindowIfOpen("Bot Link Details");
        }
        ShowLinkPopup(index);
        WarningGlyph(messages, RowProblemColor(_botAsset->GetBotFileType() == 1));
        if (messages != nullptr) {
            ImGui::PopStyleColor();
        }
        ShowJointCell(index);
        ScrollToPickedRow(index);
        ImGui::PopID();
    }
}

void BotEditor::ShowTreeRow(int32_t link, const std::vector<std::vector<int32_t>>& children,
                            const std::vector<char>& ancestors, std::vector<char>& drawn) {
    const robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
    // A hand-written file may name a parent loop: a link already drawn is not drawn again.
    if (link < 0 || static_cast<size_t>(link) >= bot.links.size() || drawn[static_cast<size_t>(link)]) {
        return;
    }
    // Marked before the children are visited, so a parent loop leading back here ends at the check
    // above instead of recursing forever.
    drawn[static_cast<size_t>(link)] = 1;
    const std::vector<int32_t>& below = children[static_cast<size_t>(link)];
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::PushID(link);
    // Forces open the nodes above a picked link so its row is reached in this same frame. Once the
    // pick has been scrolled to, the user can collapse them again.
    if (_pickedInViewport && ancestors[static_cast<size_t>(link)]) {
        ImGui::SetNextItemOpen(true);
    }
    const Messages* messages = MessagesAt(_botAsset->GetValidateResults().linkMessages, static_cast<size_t>(link));
    if (messages != nullptr) {
        ImGui::PushStyleColor(ImGuiCol_Text, RowProblemColor(_botAsset->GetBotFileType() == 1));
    }
    // This UI library's tree nodes span their own column only (it has no all-columns flag).
    ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_DefaultOpen | ImGuiTreeNodeFlags_OpenOnDoubleClick |
                               ImGuiTreeNodeFlags_OpenOnArrow | ImGuiTreeNodeFlags_SpanFullWidth;
    if (link == _selectedLink) {
        flags |= ImGuiTreeNodeFlags_Selected;
    }
    if (below.empty()) {
        // A leaf reports itself open but pushes no tree level, so the TreePop below must run only
        // for open nodes that have children.
        flags |= ImGuiTreeNodeFlags_Leaf | ImGuiTreeNodeFlags_Bullet | ImGuiTreeNodeFlags_NoTreePushOnOpen;
    }
    const bool open = ImGui::TreeNodeEx(bot.links[static_cast<size_t>(link)].name.c_str(), flags);
    // These queries describe the last item, so they are read before the popup and glyph calls can
    // submit another.
    const bool toggled = ImGui::IsItemToggledOpen();
    const bool hovered = ImGui::IsItemHovered();
    const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    ShowLinkPopup(link);
    WarningGlyph(messages, RowProblemColor(_botAsset->GetBotFileType() == 1));
    if (messages != nullptr) {
        ImGui::PopStyleColor();
    }
    const std::vector<StagedActor>& staged = _stage.GetStagedActors();
    // Staged actors are matched to links by index. The list may be shorter than the links or hold
    // no object for one; such a link can still be selected, just without a highlight.
    const bool isStaged = static_cast<size_t>(link) < staged.size() && staged[static_cast<size_t>(link)].primaryObject;
    if (hovered && isStaged && _viewport) {
        _viewport->HighlightSceneObject(staged[static_cast<size_t>(link)].primaryObject, kHoverRed, kHoverGreen,
                                        kHoverBlue);
    }
    // A click that opened or closed the node is not a selection. Unlike a row in data order, a
    // tree row also passes its selection to the viewport.
    if (clicked && !toggled) {
        _selectedLink = link;
        if (isStaged && _viewport) {
            _viewport->SetSelection({staged[static_cast<size_t>(link)].primaryObject}, false);
        }
        FocusWindowIfOpen("Bot Link Details");
    }
    ShowJointCell(link);
    ScrollToPickedRow(link);
    if (!below.empty() && open) {
        for (const int32_t child : below) {
            ShowTreeRow(child, children, ancestors, drawn);
        }
        ImGui::TreePop();
    }
    ImGui::PopID();
}

void BotEditor::ShowHierarchicalRows() {
    const robotics::BotPrefab& bot = _botAsset->GetBotPrefab();
    const size_t links = bot.links.size();
    // Children from the parents themselves, so a bot whose rebuild failed still shows its tree.
    std::vector<std::vector<int32_t>> children(links);
    for (size_t i = 0; i < links; ++i) {
        const int32_t parent = bot.links[i].parentLink;
        // Parents outside the array are skipped, so the index is valid for the push. Parents -1,
        // 0, 0, 1 give link 0 the children 1 and 2, and link 1 the child 3.
        if (parent >= 0 && static_cast<size_t>(parent) < links) {
            children[static_cast<size_t>(parent)].push_back(static_cast<int32_t>(i));
        }
    }
    // Filled only while a pick is pending. With parents -1, 0, 0, 1 and link 3 picked, the walk
    // marks 1, then 0, and stops at -1; link 3 itself keeps its own open state.
    std::vector<char> ancestors(links, 0);
    if (_pickedInViewport && _selectedLink >= 0 && static_cast<size_t>(_selectedLink) < links) {
        // Stops at an index out of range or a link met before.
        for (int32_t at = bot.links[static_cast<size_t>(_selectedLink)].parentLink;
             at >= 0 && static_cast<size_t>(at) < links && !ancestors[static_cast<size_t>(at)];
             at = bot.links[static_cast<size_t>(at)].parentLink) {
            ancestors[static_cast<size_t>(at)] = 1;
        }
    }
    ImGuiStyle& style = ImGui::GetStyle();
    const float indent = style.IndentSpacing;
    // The style is shared by the whole UI, so the old value must be put back after the rows, or
    // the indent would shrink again every frame. A spacing of 20 becomes 8 per level here.
    style.IndentSpacing = indent * 0.4f;
    std::vector<char> drawn(links, 0);
    // Every root's subtree in stored order, so no link of a tree is left out.
    for (size_t i = 0; i < links; ++i) {
        if (bot.links[i].parentLink < 0) {
            ShowTreeRow(static_cast<int32_t>(i), children, ancestors, drawn);
        }
    }
    style.IndentSpacing = indent;
}

void BotEditor::ShowBotHierarchyWindow(bool* open) {
    // Reset each frame so a request is carried out once. The empty value is -1 because 0 is a
    // valid link to add a child to.
    _pendingAddLink = -1;
    _pendingDeleteLink = -1;
    if (!ImGui::Begin("Bot Hierarchy", open, GetBotWindowFlags())) {
        // ImGui requires End even when Begin reports the window as collapsed or clipped.
        ImGui::End();
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const bool problems = HasBotProblems();
    const bool editable = CanEditLinkTree();
    // Copied before the title's colour is pushed, because the push overwrites the style entry. The
    // table is dimmed when it can't be edited, though its rows can still be selected.
    const ImVec4 normal = style.Colors[editable ? ImGuiCol_Text : ImGuiCol_TextDisabled];

    ImGui::PushStyleColor(ImGuiCol_Text, problems ? kProblemColor : style.Colors[ImGuiCol_Text]);
    ImFont* title = _studio->GetFont("Roboto Bold Large");
    if (title != nullptr) {
        ImGui::PushFont(title);
    }
    const tarvo::DynamicString& name = _botAsset->GetBotName();
    // Leaves room to the right for two glyphs, the warning and the gear. With 300 available, a
    // font size of 20 and a spacing of 8, the name gets 300 - 2 * 28 = 244.
    const float width = ImGui::GetContentRegionAvail().x - 2.0f * (ImGui::GetFontSize() + style.ItemSpacing.x);
    if (ImGui::Selectable(std::string(name.begin(), name.end()).c_str(), false, 0, ImVec2(width, 0.0f))) {
        FocusWindowIfOpen("Bot Details");
    }
    ImGui::SetItemAllowOverlap();
    if (title != nullptr) {
        ImGui::PopFont();
    }
    if (problems) {
        ImGui::SameLine();
        ImGui::TextColored(kProblemColor, "%s", kWarningGlyph);
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("%s", GetProblemTooltip().c_str());
        }
    }
    ImGui::PopStyleColor();

    BotEditorSettings& settings = _studio->GetSettings().botEditor;
    // The gear is placed back up on the title row, so the position is saved here and restored
    // after it for the separator and table.
    const ImVec2 cursor = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(kGearGlyph).x,
                               ImGui::GetWindowContentRegionMin().y));
    if (IconTextButton(kGearGlyph, "Link tree settings")) {
        ImGui::OpenPopup("##BotTreeSettings");
    }
    if (ImGui::BeginPopup("##BotTreeSettings")) {
        bool changed = false;
        if (ImGui::MenuItem("Show Links in Data Order", nullptr, !settings.showlinkTreeHierarchical)) {
            // Compared before the assignment, so choosing the order already in use leaves the flag
            // false and saves nothing.
            changed = settings.showlinkTreeHierarchical;
            settings.showlinkTreeHierarchical = false;
        }
        if (ImGui::MenuItem("Show Links in Hierarchical Order", nullptr, settings.showlinkTreeHierarchical)) {
            changed = !settings.showlinkTreeHierarchical;
            settings.showlinkTreeHierarchical = true;
        }
        if (changed) {
            _studio->SaveSettings();
        }
        ImGui::EndPopup();
    }
    ImGui::SetCursorPos(cursor);
    ImGui::Separator();

    ImGui::PushStyleColor(ImGuiCol_Header, style.Colors[ImGuiCol_HeaderActive]);
    ImGui::BeginChild("LinkTreeChild");
    ImGui::PushStyleColor(ImGuiCol_Text, normal);
    if (ImGui::BeginTable("##LinkTree", 2,
                          ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY)) {
        // Keeps the header row in view while the table scrolls; it has to be set before the first
        // row is submitted.
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableSetupColumn("Link");
        ImGui::TableSetupColumn("Joint");
        ImGui::TableHeadersRow();
        if (settings.showlinkTreeHierarchical) {
            ShowHierarchicalRows();
        } else {
            ShowDataOrderRows();
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleColor();
    ImGui::EndChild();
    ImGui::PopStyleColor();

    // By now no row drawer is walking the links, so the array can grow or shrink without
    // invalidating a reference in use.
    if (_pendingAddLink >= 0) {
        AddBotLink(_pendingAddLink);
    }
    if (_pendingDeleteLink >= 0) {
        DeleteBotLink(_pendingDeleteLink);
    }
    ImGui::End();
}

} // namespace ordwin::studio
