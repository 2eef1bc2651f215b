// The prefab editor's operations on the actor lists of its document: naming, creating, adding
// links, duplicating, deleting, and the clipboard's "TarvoPrefabActor:" blocks.

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <unordered_set>
#include <utility>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "assets/tarvo_prefab_asset.h"
#include "editors/prefab_link_operations.h"
#include "editors/tarvo_prefab_editor.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/viewport.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_physics/tarvo_prefab.h"

namespace ordwin::studio {

using Kind = TarvoPrefabEditor::Selection::Kind;
using tarvo::prefab::ArticulatedActorPrefab;
using tarvo::prefab::ArticulatedJointPrefab;
using tarvo::prefab::ArticulatedLinkPrefab;
using tarvo::prefab::PrefabReference;
using tarvo::prefab::RigidActorPrefab;
using tarvo::prefab::ScenePrefab;
using tarvo::prefab::SoftActorPrefab;

namespace {

// A block is this prefix, the kind word and a newline, followed by the record as JSON, for example
// "TarvoPrefabActor:soft" and then its JSON. BuildActorClipboardBlock writes that layout and
// PasteActorText parses it, so both must change together.
constexpr std::string_view kBlockPrefix = "TarvoPrefabActor:";
constexpr std::string_view kBlockSeparator = "\n@@TARVO_PREFAB_ACTOR@@\n";

// What the four lists share: the list, its kind words and the record's reflected description.
template <typename Record> struct ListTraits;
// kWord is clipboard format as well as a label: it is written into each block and must match
// exactly when the block is pasted. kDefaultName is only the base for a record that arrives
// without a name, and AppendNamed still adds a number to it.
template <> struct ListTraits<RigidActorPrefab> {
    static constexpr Kind kKind = Kind::Rigid;
    static constexpr std::string_view kWord = "rigid";
    static constexpr std::string_view kDefaultName = "Rigid";
    static auto& List(ScenePrefab& prefab) { return prefab.actors.rigid; }
};
template <> struct ListTraits<SoftActorPrefab> {
    static constexpr Kind kKind = Kind::Soft;
    static constexpr std::string_view kWord = "soft";
    static constexpr std::string_view kDefaultName = "Soft";
    static auto& List(ScenePrefab& prefab) { return prefab.actors.soft; }
};
template <> struct ListTraits<ArticulatedActorPrefab> {
    static constexpr Kind kKind = Kind::Articulated;
    static constexpr std::string_view kWord = "articulated";
    static constexpr std::string_view kDefaultName = "Articulated";
    static auto& List(ScenePrefab& prefab) { return prefab.actors.articulated; }
};
template <> struct ListTraits<PrefabReference> {
    static constexpr Kind kKind = Kind::NestedPrefab;
    static constexpr std::string_view kWord = "nested";
    static constexpr std::string_view kDefaultName = "Nested";
    static auto& List(ScenePrefab& prefab) { return prefab.prefabs; }
};

// The view points into the record's own name, so it must not be used after the name is reassigned
// or the record is moved away.
template <typename Record> std::string_view NameOf(const Record& record) {
    return std::string_view(record.name.data(), record.name.size());
}

template <typename Record> void SetName(Record& record, const std::string& name) {
    record.name.assign(name.begin(), name.end());
}

// Calls fn with the typed record list of the kind (ArticulatedLink names the articulated list);
// false for a kind without a list.
template <typename Fn> bool WithList(ScenePrefab& prefab, Kind kind, Fn&& fn) {
    // The callback runs at most once, but it is instantiated for all four list types. Its body
    // must therefore compile for each of them, and code for a single type belongs under if
    // constexpr, as in DuplicateActorNoCommit.
    switch (kind) {
    case Kind::Rigid:
        fn(prefab.actors.rigid);
        return true;
    case Kind::Soft:
        fn(prefab.actors.soft);
        return true;
    case Kind::Articulated:
    case Kind::ArticulatedLink:
        fn(prefab.actors.articulated);
        return true;
    case Kind::NestedPrefab:
        fn(prefab.prefabs);
        return true;
    default:
        return false;
    }
}

template <typename List> bool IsPosition(const List& list, int32_t position) {
    return position >= 0 && static_cast<size_t>(position) < list.size();
}

// Decay strips the reference and const from the element type, so a const list yields the same
// Record, and therefore the same ListTraits, as a mutable one.
template <typename List> using RecordOf = std::decay_t<decltype(*std::declval<List&>().begin())>;

// A nested reference pasted or created is loaded as an asset of its own, as the document's load
// does: robots through the bot assets, other files as prefabs.
void LoadReferencedAsset(AssetManager* manager, const std::string& path) {
    const std::filesystem::path file(path);
    if (robotics::IsBotArchivePath(file) || robotics::IsBotPath(file)) {
        manager->LoadBotAsset(tarvo::Path(file));
    } else {
        manager->LoadTarvoPrefabAsset(tarvo::Path(file));
    }
}

} // namespace

// The position is the zero-based place in the record's own list, so an unnamed third rigid actor
// is shown as "Rigid_2". Such a name is computed and not stored, and it changes when an earlier
// record is erased.
std::string TarvoPrefabEditor::MakeActorDisplayName(std::string_view name, std::string_view prefix, int32_t position) {
    if (!name.empty()) {
        return std::string(name);
    }
    return std::string(prefix) + std::to_string(position);
}

// The four lists share one set of names, so a soft actor cannot be given a name that a rigid actor
// holds. Placeholder names of unnamed records are included, which keeps a new record from being
// called "Rigid_2" while an unnamed one is shown that way.
std::vector<std::string> TarvoPrefabEditor::CollectTopLevelNames(const ScenePrefab& prefab) {
    std::vector<std::string> names;
    names.reserve(prefab.actors.rigid.size() + prefab.actors.soft.size() + prefab.actors.articulated.size() +
                  prefab.prefabs.size());
    const auto collect = [&](const auto& list, std::string_view prefix) {
        for (size_t i = 0; i < list.size(); ++i) {
            names.push_back(MakeActorDisplayName(NameOf(list[i]), prefix, static_cast<int32_t>(i)));
        }
    };
    collect(prefab.actors.rigid, "Rigid_");
    collect(prefab.actors.soft, "Soft_");
    collect(prefab.actors.articulated, "Articulated_");
    collect(prefab.prefabs, "Nested_");
    return names;
}

std::string TarvoPrefabEditor::MakeUniquePrefabActorName(const ScenePrefab& prefab, std::string_view base) {
    const std::vector<std::string> list = CollectTopLevelNames(prefab);
    const std::unordered_set<std::string> taken(list.begin(), list.end());
    // Trailing digits are dropped so that copies count on instead of growing longer: with "Arm1"
    // and "Arm2" taken, a base of "Arm2" gives the stem "Arm" and the result "Arm3".
    size_t stemLength = base.size();
    while (stemLength > 0 && base[stemLength - 1] >= '0' && base[stemLength - 1] <= '9') {
        --stemLength;
    }
    // A base made only of digits keeps all of them as its stem, so "12" leads to "121" and not to
    // a bare number. The same holds for an empty base, which leaves just the number.
    const std::string stem(stemLength > 0 ? base.substr(0, stemLength) : base);
    // One of the first size + 1 numbers is free.
    for (size_t number = 1;; ++number) {
        // A number is appended even when the base itself is free, so "Box" becomes "Box1" in an
        // empty document. Counting starts at 1 and fills gaps: with "Box1" and "Box3" taken the
        // result is "Box2".
        std::string candidate = stem + std::to_string(number);
        if (taken.count(candidate) == 0) {
            return candidate;
        }
    }
}

// Appends a link and its joint and returns the new link's index, or -1 with the actor untouched
// when the parent index is out of range. Since the link goes to the end, its index is higher than
// its parent's and existing indices stay valid. It edits the record only: it does not restage, set
// the dirty flag or touch the undo history.
int32_t TarvoPrefabEditor::AddArticulatedLink(ArticulatedActorPrefab& actor, int32_t parentLink,
                                              std::string_view baseName) {
    if (parentLink < 0 || static_cast<size_t>(parentLink) >= actor.links.size()) {
        return -1;
    }
    const auto used = [&](const std::string& name) { return FindLinkByName(actor, name) >= 0; };
    std::string name(baseName);
    // The plain base name is tried first, and each suffix is built from baseName and not from the
    // previous attempt. With "arm" and "arm_1" present the result is "arm_2", not "arm_1_2".
    // ReparentArticulatedLink finds a link again by name, which relies on names being unique
    // within an actor.
    for (int number = 1; used(name); ++number) {
        name = std::string(baseName) + "_" + std::to_string(number);
    }
    ArticulatedLinkPrefab& link = actor.links.emplace_back();
    link.name = name;
    link.parentLink = parentLink;
    // The joint list grows with the link list: joint i belongs to link i.
    ArticulatedJointPrefab& joint = actor.joints.emplace_back();
    joint.name = name + "_joint";
    joint.type = tarvo::ArticulatedJointType::Hard;
    return static_cast<int32_t>(actor.links.size()) - 1;
}

void TarvoPrefabEditor::RemoveArticulatedLinkAndDescendants(ArticulatedActorPrefab& actor, int32_t link) {
    RemoveLinkSubtree(actor, link);
}

// Common end of the structural edits here. The lists must already hold their final content,
// because the restage works from the document as it stands. recordAtOnce chooses between
// committing to the undo history now and only marking it changed.
void TarvoPrefabEditor::FinishStructuralEdit(bool recordAtOnce) {
    RestagePrefab();
    _prefabAsset->SetDirty(true);
    if (recordAtOnce) {
        _undoHistory.Commit();
    } else {
        _undoHistory.MarkChanged();
    }
}

// Expects the record to be in its list already. The selection is replaced by that one record with
// no link (-1), and the edit is committed at once.
void TarvoPrefabEditor::SelectCreated(Kind kind, int32_t position) {
    _selection.assign(1, Selection{kind, position, -1});
    _selectionAnchor = -1;
    FinishStructuralEdit(true);
}

// Used after erasing. Selection entries are positions, and an erase shifts the records behind it,
// so a kept entry could name a different record or none. The viewport's selection is therefore
// cleared along with the editor's own, when there is a viewport.
void TarvoPrefabEditor::FinishActorListEdit() {
    if (_viewport) {
        _viewport->SetSelection({}, true);
    }
    _selection.clear();
    _selectionAnchor = -1;
    FinishStructuralEdit(true);
}

namespace {

template <typename Record> int32_t AppendNamed(ScenePrefab& prefab, Record record) {
    // The unique name is complete as a separate string before SetName overwrites the storage this
    // view points into. It is also chosen before the record joins the list, so the record's old
    // name does not count as taken on its own account.
    const std::string_view name = NameOf(record);
    SetName(record, TarvoPrefabEditor::MakeUniquePrefabActorName(
                        prefab, name.empty() ? ListTraits<Record>::kDefaultName : name));
    auto& list = ListTraits<Record>::List(prefab);
    list.emplace_back(std::move(record));
    return static_cast<int32_t>(list.size()) - 1;
}

} // namespace

// The argument is evaluated first, so the actor is appended and named before SelectCreated selects
// it and restages.
void TarvoPrefabEditor::CreateRigidActor() { SelectCreated(Kind::Rigid, AppendNamed(Prefab(), RigidActorPrefab{})); }

void TarvoPrefabEditor::CreateSoftActor() { SelectCreated(Kind::Soft, AppendNamed(Prefab(), SoftActorPrefab{})); }

void TarvoPrefabEditor::CreateArticulatedActor() {
    // The actor starts with a root link because AddArticulatedLink accepts only an existing
    // parent, so an actor without links could not be extended through it. The root gets a joint as
    // well, which keeps joint i paired with link i from index 0.
    ArticulatedActorPrefab actor;
    ArticulatedLinkPrefab& root = actor.links.emplace_back();
    root.name = "root";
    root.parentLink = -1;
    ArticulatedJointPrefab& joint = actor.joints.emplace_back();
    joint.name = "root_joint";
    joint.type = tarvo::ArticulatedJointType::Hard;
    SelectCreated(Kind::Articulated, AppendNamed(Prefab(), std::move(actor)));
}

void TarvoPrefabEditor::CreateNestedPrefab() {
    SelectCreated(Kind::NestedPrefab, AppendNamed(Prefab(), PrefabReference{}));
}

// Copies one record to the end of its list and returns where it landed, or nothing for a bad
// position or a kind without a list. For an ArticulatedLink entry the whole actor is copied, and
// the returned kind is Articulated because it comes from the list's traits. Selection, restage and
// undo are left to the caller, so that several copies can form a single edit.
std::optional<TarvoPrefabEditor::Selection> TarvoPrefabEditor::DuplicateActorNoCommit(Kind kind, int32_t position) {
    std::optional<Selection> made;
    ScenePrefab& prefab = Prefab();
    WithList(prefab, kind, [&](auto& list) {
        if (!IsPosition(list, position)) {
            return;
        }
        using Record = RecordOf<decltype(list)>;
        // A nested reference's copy shares the loaded document.
        Record copy = list[static_cast<size_t>(position)];
        // The copy is a separate object at this point. Appending may reallocate the very list it
        // came from, so a reference to the source element must not be used past this call.
        made = Selection{ListTraits<Record>::kKind, AppendNamed(prefab, std::move(copy)), -1};
        if constexpr (std::is_same_v<Record, PrefabReference>) {
            _studio->GetAssetManager()->ResyncReferencer(_prefabAsset);
        }
    });
    return made;
}

void TarvoPrefabEditor::DuplicateActor(Kind kind, int32_t position) {
    if (const std::optional<Selection> made = DuplicateActorNoCommit(kind, position)) {
        SelectCreated(made->kind, made->index);
    }
}

// Copies are appended behind the existing records, so the positions still to be visited in the
// selection stay valid during the loop. If nothing could be copied, the selection and the undo
// history are left alone.
void TarvoPrefabEditor::DuplicateSelection(bool recordAtOnce) {
    std::vector<std::pair<Kind, int32_t>> seen;
    std::vector<Selection> made;
    for (const Selection& entry : _selection) {
        // Links are keyed by their actor, so links 1 and 3 of articulated actor 0 both give
        // (Articulated, 0) and that actor is copied once.
        const std::pair<Kind, int32_t> key{entry.kind == Kind::ArticulatedLink ? Kind::Articulated : entry.kind,
                                           entry.index};
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            continue;
        }
        seen.push_back(key);
        if (const std::optional<Selection> copy = DuplicateActorNoCommit(entry.kind, entry.index)) {
            made.push_back(*copy);
        }
    }
    if (made.empty()) {
        return;
    }
    _selection = std::move(made);
    _selectionAnchor = -1;
    FinishStructuralEdit(recordAtOnce);
}

bool TarvoPrefabEditor::DeleteSelection() {
    if (_selection.empty()) {
        return false;
    }
    ScenePrefab& prefab = Prefab();
    // Only a link selected by itself is removed as a link. In a larger selection a link entry
    // stands for its whole actor and is handled by the general path below.
    if (_selection.size() == 1 && _selection.front().kind == Kind::ArticulatedLink) {
        const Selection entry = _selection.front();
        auto& actors = prefab.actors.articulated;
        if (!IsPosition(actors, entry.index) || !IsPosition(actors[static_cast<size_t>(entry.index)].links, entry.link)) {
            return false;
        }
        ArticulatedActorPrefab& actor = actors[static_cast<size_t>(entry.index)];
        // A root, meaning link 0 or a link whose parent is -1, cannot go without leaving the rest
        // of the tree unattached, so the whole actor is erased instead. Any other link takes its
        // descendants with it.
        if (entry.link >= 1 && actor.links[static_cast<size_t>(entry.link)].parentLink != -1) {
            RemoveArticulatedLinkAndDescendants(actor, entry.link);
        } else {
            actors.erase(actors.begin() + entry.index);
        }
        FinishActorListEdit();
        return true;
    }
    // Positions are gathered per list because they are meaningful only within one list. Erasing a
    // rigid actor does not shift the soft ones.
    std::vector<int32_t> rigid, soft, articulated, nested;
    for (const Selection& entry : _selection) {
        switch (entry.kind) {
        case Kind::Rigid:
            rigid.push_back(entry.index);
            break;
        case Kind::Soft:
            soft.push_back(entry.index);
            break;
        case Kind::Articulated:
        case Kind::ArticulatedLink:
            articulated.push_back(entry.index);
            break;
        case Kind::NestedPrefab:
            nested.push_back(entry.index);
            break;
        default:
            break;
        }
    }
    if (rigid.empty() && soft.empty() && articulated.empty() && nested.empty()) {
        return false;
    }
    // From the highest position down, so that the lower ones stay valid.
    const auto eraseAll = [](auto& list, std::vector<int32_t>& positions) {
        // std::unique removes only neighbouring duplicates, so it needs the sort. Positions 1, 3,
        // 3, 0 become 3, 1, 0; duplicates arise when several links of one actor are selected, and
        // a repeated 3 would erase the record that had moved into its place.
        std::sort(positions.begin(), positions.end(), std::greater<>());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        for (const int32_t position : positions) {
            if (IsPosition(list, position)) {
                list.erase(list.begin() + position);
            }
        }
    };
    eraseAll(prefab.actors.rigid, rigid);
    eraseAll(prefab.actors.soft, soft);
    eraseAll(prefab.actors.articulated, articulated);
    eraseAll(prefab.prefabs, nested);
    FinishActorListEdit();
    return true;
}

// Returns an empty string for a bad position or a kind without a list, which
// BuildSelectionClipboardText takes as the sign to skip the entry. A link entry yields its whole
// actor under the "articulated" word.
std::string TarvoPrefabEditor::BuildActorClipboardBlock(Kind kind, int32_t position) const {
    std::string block;
    WithList(Prefab(), kind, [&](const auto& list) {
        if (!IsPosition(list, position)) {
            return;
        }
        using Record = RecordOf<decltype(list)>;
        block.append(kBlockPrefix).append(ListTraits<Record>::kWord).push_back('\n');
        block += RIdidive::detail::SaveToJsonString(&list[static_cast<size_t>(position)],
                                                    RIdidiveTypeTraits<Record>::GetTypeInfo(), true);
    });
    return block;
}

std::string TarvoPrefabEditor::BuildSelectionClipboardText() const {
    std::string text;
    for (const Selection& entry : _selection) {
        const std::string block = BuildActorClipboardBlock(entry.kind, entry.index);
        if (block.empty()) {
            continue;
        }
        // The separator goes only between blocks that were written, so a skipped first entry does
        // not leave one in front. PasteActorText rejects text that does not begin with the block
        // prefix.
        if (!text.empty()) {
            text += kBlockSeparator;
        }
        text += block;
    }
    return text;
}

void TarvoPrefabEditor::CopySelectionToClipboard() {
    const std::string text = BuildSelectionClipboardText();
    // With nothing to copy, the clipboard keeps its present content.
    if (!text.empty()) {
        ImGui::SetClipboardText(text.c_str());
    }
}

void TarvoPrefabEditor::PasteFromClipboard() {
    // The null test has to come before the call, since a string_view cannot be built from a null
    // pointer.
    if (const char* text = ImGui::GetClipboardText(); text != nullptr) {
        PasteActorText(text);
    }
}

namespace {

// Reads one block's payload into a default record of the list's type and appends it under a
// unique name; false when the payload is not exactly a record of that type.
template <typename Record>
std::optional<int32_t> PasteRecord(ScenePrefab& prefab, std::string_view payload) {
    Record record;
    int issues = 0;
    RIdidive::detail::LoadFromJsonString(&record, RIdidiveTypeTraits<Record>::GetTypeInfo(), std::string(payload),
                                         RIdidive::DeserializeFlags::ReportUnknownFields, issues);
    // Any reported issue discards the record before the document is touched, so a rejected block
    // leaves nothing behind in the list.
    if (issues != 0) {
        return std::nullopt;
    }
    if constexpr (std::is_same_v<Record, PrefabReference>) {
        // The pasted reference enters the list without a loaded document. PasteActorText then
        // requests the asset by the reference's path.
        record.loadedPrefab.reset();
    }
    return AppendNamed(prefab, std::move(record));
}

} // namespace

// Each block is judged by itself: one that is malformed, has an unknown kind word or fails to load
// is skipped while the others are still pasted. The result is true if at least one record was
// added, and only then do the selection, the stage and the undo history change.
bool TarvoPrefabEditor::PasteActorText(std::string_view text) {
    if (!text.starts_with(kBlockPrefix)) {
        return false;
    }
    ScenePrefab& prefab = Prefab();
    std::vector<Selection> pasted;
    for (size_t start = 0; start <= text.size();) {
        const size_t separator = text.find(kBlockSeparator, start);
        const size_t end = separator == std::string_view::npos ? text.size() : separator;
        const std::string_view block = text.substr(start, end - start);
        // After the last block start is set to size + 1, because the loop condition still admits
        // start == size. Text that ends in a separator therefore gives one more, empty block,
        // which the prefix check below skips.
        start = separator == std::string_view::npos ? text.size() + 1 : separator + kBlockSeparator.size();

        const size_t lineEnd = block.find('\n');
        if (!block.starts_with(kBlockPrefix) || lineEnd == std::string_view::npos) {
            continue;
        }
        // The prefix contains no newline, so lineEnd is at least the prefix length and the
        // subtraction cannot wrap. For "TarvoPrefabActor:soft" the prefix is 17 characters and
        // lineEnd is 21, which leaves the four characters of "soft".
        const std::string_view word = block.substr(kBlockPrefix.size(), lineEnd - kBlockPrefix.size());
        const std::string_view payload = block.substr(lineEnd + 1);
        std::optional<int32_t> position;
        Kind kind = Kind::None;
        if (word == ListTraits<RigidActorPrefab>::kWord) {
            kind = Kind::Rigid;
            position = PasteRecord<RigidActorPrefab>(prefab, payload);
        } else if (word == ListTraits<SoftActorPrefab>::kWord) {
            kind = Kind::Soft;
            position = PasteRecord<SoftActorPrefab>(prefab, payload);
        } else if (word == ListTraits<ArticulatedActorPrefab>::kWord) {
            kind = Kind::Articulated;
            position = PasteRecord<ArticulatedActorPrefab>(prefab, payload);
        } else if (word == ListTraits<PrefabReference>::kWord) {
            kind = Kind::NestedPrefab;
            position = PasteRecord<PrefabReference>(prefab, payload);
            if (position) {
                // The reference is taken after the append and used only within this block, since a
                // later nested block may reallocate the list.
                const PrefabReference& reference = prefab.prefabs[static_cast<size_t>(*position)];
                if (!reference.path.empty()) {
                    // The path is resolved with the asset's root folder and the document's own
                    // file path; a document without a file path passes an empty source.
                    const std::string source = prefab.filePath ? std::string(prefab.filePath->begin(), prefab.filePath->end())
                                                               : std::string();
                    const tarvo::DynamicString full = tarvo::prefab::GetPrefabFullPath(
                        std::string_view(reference.path.data(), reference.path.size()), _prefabAsset->GetRootFolder(),
                        source);
                    LoadReferencedAsset(_studio->GetAssetManager(), std::string(full.begin(), full.end()));
                }
            }
        }
        if (position) {
            pasted.push_back({kind, *position, -1});
        }
    }
    if (pasted.empty()) {
        return false;
    }
    _selection = std::move(pasted);
    _selectionAnchor = -1;
    // One resync covers the whole paste, after all references are in the list and before the stage
    // is rebuilt.
    _studio->GetAssetManager()->ResyncReferencer(_prefabAsset);
    FinishStructuralEdit(true);
    return true;
}

void TarvoPrefabEditor::ReparentArticulatedLink(int32_t actorIndex, int32_t link, int32_t newParent,
                                                bool keepWorldPlacement) {
    auto& actors = Prefab().actors.articulated;
    if (IsSimulating() || !IsPosition(actors, actorIndex)) {
        return;
    }
    ArticulatedActorPrefab& actor = actors[static_cast<size_t>(actorIndex)];
    if (!IsPosition(actor.links, link)) {
        return;
    }
    // The name is copied, not referenced, because ReparentLink may change the link list. The
    // selection below then looks the link up by this name instead of assuming that its index
    // survived the move.
    const std::string name = actor.links[static_cast<size_t>(link)].name;
    if (!ReparentLink(actor, link, newParent, keepWorldPlacement)) {
        return;
    }
    SetSingleSelection(Kind::ArticulatedLink, actorIndex, FindLinkByName(actor, name));
    FinishStructuralEdit(true);
}

} // namespace ordwin::studio
