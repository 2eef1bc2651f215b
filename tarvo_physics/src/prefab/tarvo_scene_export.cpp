/*
 * Turns a live scene, or one top-level actor, into a folder holding a JSON scene file and the
 * model files it names. ExportSceneExcluding and ExportActor check their input, open an
 * ExportStaging, fill a ScenePrefab through ExportActorToPrefab and finish with Commit. An
 * ExportContext travels through the conversion and carries the export names, the shapes already
 * written and the file names already taken. Model files are written while actors are converted, so
 * the staging folder has to be open by then. A set Error stops the steps that follow, and Commit
 * then leaves the export folder untouched.
 */
#include "prefab/tarvo_scene_export.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/string_utils.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_name_text.h"
#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_actor_params.h"
#include "articulated/tarvo_articulated_body.h"
#include "system/tarvo_constraint.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "shape/tarvo_shape.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_scene_impl.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace scene_export {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalidExportName = "Invalid export name. It must be a plain folder and file name.";
constexpr const char* kFailedDirectories = "Failed to create export directories";
// Set when a move in Commit fails, after the earlier moves have been undone. The system's own
// cause goes to the log, next to the path that could not be placed.
constexpr const char* kFailedWrite = "Failed to open file for writing";

// The writer used while no other has been set. Its signature has to match ModelFileWriter, because
// ExportActorShape picks one of the two in a single conditional expression.
void WriteHdf5Model(const ModelData& model, std::string_view path, Error& error) {
    model::SaveToFile(model, path, FileFormat::Hdf5, error);
}

// Null stands for WriteHdf5Model. The pointer is shared by the whole process and read again for
// each model file, so a change takes effect from the next file written.
ModelFileWriter g_modelFileWriter = nullptr;

const SceneImpl& SceneOf(const Actor* actor) {
    const Scene* scene = actor->GetScene();
    // The static cast below is unchecked, so the assertion compares it with a dynamic cast: a
    // Scene that is not a SceneImpl gives null on the left and fails here.
    TARVO_ASSERT_MSG(dynamic_cast<const SceneImpl*>(scene) == static_cast<const SceneImpl*>(scene), "Invalid cast");
    return *static_cast<const SceneImpl*>(scene);
}

// The registry must be the one of the actor's own scene. A failed lookup is asserted rather than
// returned, so callers treat the entity as given and have no error path for it.
entt::entity EntityOf(const Registry& registry, Actor* actor) {
    Error error;
    const entt::entity entity = GetEntity(registry, actor->GetHandle(), error);
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
    return entity;
}

// A plain name of one path component, so that the export stays inside its parent folder.
bool IsPlainExportName(std::string_view name) {
    // "." and ".." hold no separator and would pass the search below, yet as a folder name they
    // mean the parent itself or the folder above it.
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // The length 3 is spelled out because the set ends in a NUL character; built from the bare
    // literal, the view would stop before it. For example "run1" passes, while "a/b" and "a\b" are
    // refused.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The folders of one export. Model files and the scene file go into a fresh staging folder beside
// the export folder, in the same parent and so on the same file system; Commit moves them into
// place, each replaced file first set aside, and puts every file back when a move fails. A failed
// or abandoned export removes the staging folder, so the export folder keeps its earlier export.
class ExportStaging {
public:
    ExportStaging() = default;
    // The destructor deletes the staging folder, so a copy would delete it while the other object
    // still uses it.
    ExportStaging(const ExportStaging&) = delete;
    ExportStaging& operator=(const ExportStaging&) = delete;
    ~ExportStaging() {
        // Empty means that Open made no folder, so there is nothing to remove. After a successful
        // Commit this clears away the emptied staging folder together with the replaced files set
        // aside in it.
        if (!_staging.empty()) {
            std::error_code ec;
            // The error code overload keeps a failed cleanup from throwing out of a destructor.
            fs::remove_all(_staging, ec);
        }
    }

    // Call this once per object and before AssetsFolder or Commit: a second call would overwrite
    // _staging, and the first folder would no longer be removed. On failure error is set, and a
    // staging folder that was already made still goes away with the object.
    void Open(std::string_view exportName, std::string_view parentFolder, Error& error) {
        if (!error.IsOK()) {
            return;
        }
        // The two checks cover different things: the first keeps the name to one path component,
        // the second refuses text that IsNameText does not accept. The name becomes both a folder
        // name and the stem of the scene file.
        if (!IsPlainExportName(exportName) || !IsNameText(exportName)) {
            TARVO_SET_ERROR(error, kInvalidExportName);
            return;
        }
        _name = std::string(exportName);
        fs::path parent = fs::path(std::string(parentFolder)).lexically_normal();
        // An empty parent means the current directory. It is written as "." because
        // create_directories needs a real path to work on.
        if (parent.empty()) {
            parent = ".";
        }
        _exportFolder = parent / _name;
        std::error_code ec;
        fs::create_directories(parent, ec);
        // create_directories reports no error when the folder is already there, so this is reached
        // for true failures, such as a file standing in the way.
        if (ec) {
            Fail(ec.message(), error);
            return;
        }
        // For the name "run1" in "out" the pattern is "out/.run1.export-XXXXXX". mkdtemp replaces
        // the six X in place, so the string has to be writable and afterwards holds the real
        // folder name. Two exports of the same name at the same time get different staging
        // folders.
        std::string pattern = (parent / ("." + _name + ".export-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            Fail(std::error_code(errno, std::generic_category()).message(), error);
            return;
        }
        // Set only once the folder exists, because a non-empty _staging is what tells the
        // destructor to delete it.
        _staging = pattern;
        fs::create_directory(_staging / "generated_assets", ec);
        // "previous" receives the files that Commit replaces. It is made now, so that Commit does
        // not first find out half way through its moves that it cannot create it.
        if (!ec) {
            fs::create_directory(_staging / "previous", ec);
        }
        if (ec) {
            Fail(ec.message(), error);
        }
    }

    // Meaningful after a successful Open; before that _staging is empty and the result would be a
    // path relative to the current directory.
    std::string AssetsFolder() const { return (_staging / "generated_assets").string(); }
    const fs::path& ExportFolder() const { return _exportFolder; }

    // Works in three stages: write the scene file into staging, list the moves, then carry them
    // out one by one and undo them if one fails. Model files of an earlier export whose names do
    // not come up again are not among the moves, so they stay in the export folder.
    void Commit(const prefab::ScenePrefab& prefab, Error& error) {
        if (!error.IsOK()) {
            return;
        }
        const std::string sceneFileName = _name + ".tarvo_scene";
        const DynamicString text = prefab::SaveExportToJsonString(prefab, error);
        // The scene file is written in full inside staging before the export folder is touched. A
        // failure to build or write the text therefore ends the export with the earlier one still
        // in place.
        WriteFile(_staging / sceneFileName, Span<const char>(text.data(), text.size()), error);
        if (!error.IsOK()) {
            return;
        }
        const fs::path assets = _exportFolder / "generated_assets";
        std::error_code ec;
        // Both answers must be taken before create_directories below, since afterwards the two
        // folders exist in either case. They decide which folders a failed export may remove
        // again.
        const bool exportFolderExisted = fs::exists(_exportFolder, ec);
        const bool assetsExisted = fs::exists(assets, ec);
        fs::create_directories(assets, ec);
        if (ec) {
            Fail(ec.message(), error);
            RemoveCreatedFolders(assets, assetsExisted, exportFolderExisted);
            return;
        }
        // Model files first and the scene file last, so the scene file never names a missing file.
        std::vector<std::string> modelFiles;
        // The error code forms of the constructor and of increment are used so that a read failure
        // ends the loop with ec set instead of throwing. It is checked right after the loop,
        // because a partial list would leave model files behind.
        for (fs::directory_iterator it(_staging / "generated_assets", ec), end; !ec && it != end; it.increment(ec)) {
            modelFiles.push_back(it->path().filename().string());
        }
        if (ec) {
            Fail(ec.message(), error);
            RemoveCreatedFolders(assets, assetsExisted, exportFolderExisted);
            return;
        }
        // A directory is read in no fixed order; sorting makes the order of the moves, and with it
        // the numbers used under "previous", the same from run to run.
        std::sort(modelFiles.begin(), modelFiles.end());
        std::vector<std::pair<fs::path, fs::path>> moves;
        for (const std::string& file : modelFiles) {
            moves.emplace_back(_staging / "generated_assets" / file, assets / file);
        }
        moves.emplace_back(_staging / sceneFileName, _exportFolder / sceneFileName);

        // Per move: whether the new file is in place and whether a replaced file was set aside.
        std::vector<std::pair<bool, bool>> done(moves.size(), {false, false});
        for (size_t i = 0; i < moves.size() && !ec; ++i) {
            const auto& [from, to] = moves[i];
            // The file is set aside under its move index instead of its name, so a model file and
            // the scene file cannot clash in this one folder. The undo loop builds the same path
            // from the same index.
            const fs::path aside = _staging / "previous" / std::to_string(i);
            std::error_code statusError;
            // symlink_status looks at the link itself, so a link whose target is gone still counts
            // as present and is set aside as a link. A plain exists would follow it and report
            // nothing there.
            if (fs::exists(fs::symlink_status(to, statusError))) {
                fs::rename(to, aside, ec);
                done[i].second = !ec;
            }
            // Skipped when setting the old file aside failed: the new file must not overwrite a
            // file that has no copy under "previous".
            if (!ec) {
                fs::rename(from, to, ec);
                done[i].first = !ec;
            }
            if (ec) {
                TARVO_LOG_ERROR("Export could not place \"%s\": %s", to.c_str(), ec.message().c_str());
            }
        }
        if (!ec) {
            TARVO_LOG_INFO("Export directory: %s", _exportFolder.c_str());
            return;
        }
        // Runs from the last move to the first; the test i-- > 0 lets the unsigned index reach 0
        // and stop without wrapping. If move 2 of 4 failed at its second rename, its flags are
        // (false, true), so only its old file goes back, while moves 1 and 0 are undone in full
        // and move 3 has nothing to undo.
        for (size_t i = moves.size(); i-- > 0;) {
            const auto& [from, to] = moves[i];
            std::error_code undo;
            // The new file goes back to staging before the old one takes its place again, and it
            // is deleted later with the staging folder.
            if (done[i].first) {
                fs::rename(to, from, undo);
            }
            if (done[i].second) {
                fs::rename(_staging / "previous" / std::to_string(i), to, undo);
            }
            if (undo) {
                TARVO_LOG_ERROR("Export could not restore \"%s\": %s", to.c_str(), undo.message().c_str());
            }
        }
        // Comes after the undo loop, because the folders can be removed only once the new files
        // have left them.
        RemoveCreatedFolders(assets, assetsExisted, exportFolderExisted);
        TARVO_SET_ERROR(error, kFailedWrite);
    }

private:
    // The caller gets a fixed message, while the system's own reason, which differs from case to
    // case, is written to the log.
    static void Fail(const std::string& detail, Error& error) {
        TARVO_LOG_ERROR("Failed to create export directories: %s", detail.c_str());
        TARVO_SET_ERROR(error, kFailedDirectories);
    }

    void RemoveCreatedFolders(const fs::path& assets, bool assetsExisted, bool exportFolderExisted) const {
        std::error_code ec;
        // The inner folder goes first, since fs::remove deletes a directory only when it is empty.
        // For the same reason a folder that has gained other files meanwhile is kept; the error
        // code is ignored on purpose.
        if (!assetsExisted) {
            fs::remove(assets, ec);
        }
        if (!exportFolderExisted) {
            fs::remove(_exportFolder, ec);
        }
    }

    std::string _name;
    fs::path _exportFolder;
    fs::path _staging;
};

// The word is the start of the name given to an unnamed actor. Null marks a type that has no
// record in a prefab, which AssignExportNames uses to pass over such an actor; ExportActorToPrefab
// has to support the same types.
const char* TypeWord(ActorType type) {
    switch (type) {
    case ActorType::Rigid:
        return "rigid";
    case ActorType::Soft:
        return "soft";
    case ActorType::Articulated:
        return "articulated";
    default:
        return nullptr;
    }
}

// The actors an export leaves out: the excluded handles, and the links and soft parts of excluded
// articulated actors.
class Exclusion {
public:
    // Copies the handle values into a set, so the caller's span is needed only during
    // construction. The registry is kept by reference and has to outlive this object.
    Exclusion(Span<const ActorHandle> handles, const Registry& registry) : _registry(registry) {
        for (const ActorHandle handle : handles) {
            _handles.insert(handle.value);
        }
    }
    bool Excludes(Actor* actor) const {
        // Covers a top-level actor that was named directly. The two cases below trace a nested
        // actor back to its robot, so excluding the robot's handle is enough to drop its links and
        // soft parts too.
        if (_handles.contains(actor->GetHandle().value)) {
            return true;
        }
        if (actor->IsNestedLinkActor()) {
            Error error;
            return _handles.contains(actor->GetArticulatedActor(error).value);
        }
        if (actor->IsNestedSoftActor()) {
            // A soft part knows its skeleton only through its composition record.
            const auto* composition = _registry.try_get<CSkinnedComposition>(EntityOf(_registry, actor));
            TARVO_ASSERT_MSG(composition != nullptr, "Missing skinned composition.");
            // With assertions off, a soft part without the record counts as not excluded.
            return composition != nullptr && _handles.contains(composition->articulatedHandle.value);
        }
        return false;
    }

private:
    const Registry& _registry;
    std::unordered_set<uint64_t> _handles;
};

// The text after the last "/" of a nested actor's full name.
std::string_view LocalName(std::string_view fullName) {
    // The result is a view into fullName, so it lives no longer than that text. "robot1/arm/hand"
    // gives "hand", a name without a slash comes back whole, and one that ends in a slash gives an
    // empty view.
    const size_t slash = fullName.rfind('/');
    return slash == std::string_view::npos ? fullName : fullName.substr(slash + 1);
}

struct NamedEntity {
    entt::entity entity;
    std::string name;
};

// The names one top-level actor and the actors nested in it take under the candidate name: the
// actor itself, then its links in link order as candidate/link, then its nested soft actors as
// candidate/local name.
std::vector<NamedEntity> NameGroup(SceneImpl& scene, Actor* actor, entt::entity entity, const std::string& candidate) {
    const Registry& registry = scene.GetRegistry();
    std::vector<NamedEntity> group{{entity, candidate}};
    if (actor->GetType() != ActorType::Articulated) {
        return group;
    }
    Error error;
    const Span<const ActorHandle> links = actor->GetNestedLinkActors(error);
    const ArticulatedShapeInfo info = actor->GetArticulatedShapeInfo(error);
    const Span<const ActorHandle> softActors = actor->GetNestedSoftActors(error);
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
    TARVO_ASSERT_MSG(info.linkNames.size() == links.size(),
                     "Articulated link name/actor count mismatch during prefab export.");
    // Links and soft parts share this one set, because both end up as candidate/name and a link
    // and a part of the same local name would collide.
    std::unordered_set<std::string_view> localNames;
    // The second bound matters when assertions are off: a mismatch in the counts then shortens the
    // group instead of reading past the names.
    for (size_t i = 0; i < links.size() && i < info.linkNames.size(); ++i) {
        const std::string_view linkName(info.linkNames[i].data(), info.linkNames[i].size());
        TARVO_ASSERT_MSG(!linkName.empty(), "Articulated link names must be non-empty.");
        TARVO_ASSERT_MSG(localNames.insert(linkName).second, "Nested link actor local names must be unique.");
        const entt::entity link = GetEntity(registry, links[i], error);
        TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
        group.push_back({link, candidate + "/" + std::string(linkName)});
    }
    for (const ActorHandle handle : softActors) {
        const entt::entity soft = GetEntity(registry, handle, error);
        TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
        Actor* softActor = scene.GetActor(handle);
        TARVO_ASSERT_MSG(softActor != nullptr, "GetNestedSoftActors should provide valid handles.");
        if (softActor == nullptr) {
            continue;
        }
        // A soft actor's own name may carry the robot's name in front, so only its last part is
        // kept and the candidate is put before it. The old prefix would otherwise survive a
        // renaming.
        const std::string_view localName = LocalName(softActor->GetName());
        TARVO_ASSERT_MSG(!localName.empty(), "Nested soft local name must be non-empty.");
        TARVO_ASSERT_MSG(localNames.insert(localName).second, "Nested soft actor local names must be unique.");
        group.push_back({soft, candidate + "/" + std::string(localName)});
    }
    return group;
}

// The refusal of a name that would become part of an exported file or folder name but is not
// name text (IsNameText): the top-level actor's own name (or the name it is exported under) and,
// for a robot, its links' names. Null when every name passes.
const char* ExportedNameRefusal(Actor* actor, std::string_view exportedName) {
    // The type is needed only to choose the wording and to decide whether there are link names to
    // look at.
    const bool robot = actor->GetType() == ActorType::Articulated;
    if (!IsNameText(exportedName)) {
        return robot ? NameTextRefusal(exportedName, kRobotNameNotUtf8, kRobotNameHoldsControl)
                     : NameTextRefusal(exportedName, kActorNameNotUtf8, kActorNameHoldsControl);
    }
    if (!robot) {
        return nullptr;
    }
    Error error;
    const ArticulatedShapeInfo info = actor->GetArticulatedShapeInfo(error);
    // Link names become part of the model file names and of the scene file, so they are checked
    // even when the robot is exported under another name. The first one that fails decides the
    // message.
    for (const auto& link : info.linkNames) {
        if (const std::string_view name(link.data(), link.size()); !IsNameText(name)) {
            return NameTextRefusal(name, kLinkNameNotUtf8, kLinkNameHoldsControl);
        }
    }
    return nullptr;
}

// Gives every exported top-level actor, and every actor nested in one, a name no other exported
// actor has: its own name, or "<type>_<entity>" for an unnamed one, followed by the smallest
// number that frees the names of its whole group (robot1 with robot1/base). Actors come in the
// scene's walk order, newest first, so the newest keeps the plain name.
void AssignExportNames(SceneImpl& scene, const Exclusion& exclusion, ExportContext& context) {
    const Registry& registry = scene.GetRegistry();
    std::unordered_set<std::string> used;
    scene.ForEachActor([&](Actor* actor) {
        // Nested actors are left out of the walk since NameGroup names them together with their
        // owner; naming them here as well would give one entity two names.
        if (exclusion.Excludes(actor) || actor->IsNestedLinkActor() || actor->IsNestedSoftActor()) {
            return;
        }
        const char* word = TypeWord(actor->GetType());
        if (word == nullptr) {
            return;
        }
        const entt::entity entity = EntityOf(registry, actor);
        std::string base = actor->GetName();
        if (base.empty()) {
            // The entity value sets unnamed actors apart, but another actor may really be called
            // "rigid_7", so this base goes through the same search for a free name.
            base = FormatString("%s_%u", word, actor->GetHandle().GetEntityValue());
        }
        std::vector<NamedEntity> group;
        // The number is appended to the base as it stands, so a second actor named "box1" becomes
        // "box11", not "box2". The loop ends because each k gives a new candidate while the set of
        // used names is finite.
        for (int32_t k = 0;; ++k) {
            group = NameGroup(scene, actor, entity, k == 0 ? base : FormatString("%s%d", base.c_str(), k));
            // Holds views into the strings of group, so group must not change while this set is
            // alive. It checks for repeats within the group; used checks against the actors named
            // before.
            std::unordered_set<std::string_view> names;
            bool available = true;
            for (const NamedEntity& member : group) {
                TARVO_ASSERT_MSG(names.insert(member.name).second, "Prefab export generated duplicate actor name.");
                available = available && !used.contains(member.name);
            }
            if (available) {
                break;
            }
        }
        for (NamedEntity& member : group) {
            // The name is copied into used first and moved into the context after that; the other
            // way round would record an emptied string and let a later actor take the same name.
            used.insert(member.name);
            const bool inserted = context.exportActorNames.emplace(member.entity, std::move(member.name)).second;
            TARVO_ASSERT_MSG(inserted, "Prefab export generated duplicate actor entity.");
        }
    });
}

// Compares two entries by the name list that the member pointer selects, first name before second.
// The names are compared as plain bytes, so the order does not depend on the locale: ("a", "z")
// comes before ("b", "a"), and "Z" before "a".
template <typename Entry> bool EntryLess(const Entry& a, const Entry& b, DynamicArray<DynamicString> Entry::*names) {
    const auto& x = a.*names;
    const auto& y = b.*names;
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                        [](const DynamicString& l, const DynamicString& r) {
                                            return std::string_view(l.data(), l.size()) <
                                                   std::string_view(r.data(), r.size());
                                        });
}

DynamicArray<DynamicString> NamePair(std::string_view first, std::string_view second) {
    DynamicArray<DynamicString> names;
    names.push_back(DynamicString(first));
    names.push_back(DynamicString(second));
    return names;
}

template <typename Entry>
void Store(std::optional<DynamicArray<Entry>>& slot, std::vector<Entry>& entries,
           DynamicArray<DynamicString> Entry::*names) {
    // The slot stays unset when there is nothing to store, which keeps "no such pairs" apart from
    // an empty list.
    if (entries.empty()) {
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [names](const Entry& a, const Entry& b) { return EntryLess(a, b, names); });
    slot.emplace();
    for (Entry& entry : entries) {
        // Entries are moved out, so the vector passed in holds nothing useful afterwards.
        slot->push_back(std::move(entry));
    }
}

// The scene's disabled layer and actor pairs. A pair disabled in both directions is one symmetric
// entry, written with the byte-wise smaller name first; pairs naming an actor the export has no
// name for are left out. Entries are sorted by their names so the file does not depend on entity
// numbers or hash order.
prefab::ContactFilter ExportContactFilter(const Registry& registry, const ExportContext& context) {
    const CContactFilterTable& table = registry.ctx().get<CContactFilterTable>();
    // The disabled pairs come as layer ids while the file needs names, so the table is turned
    // round once here. The views point into the table's own names, which must not change while the
    // filter is built.
    std::unordered_map<uint32_t, std::string_view> layerNames;
    table.ForEachLayer([&](std::string_view name, ContactLayerId id) { layerNames[static_cast<uint32_t>(id)] = name; });

    std::vector<prefab::LayerContactEntry> layerSymmetric;
    std::vector<prefab::LayerContactEntry> layerAsymmetric;
    table.ForEachDisabledLayerPair([&](ContactLayerId first, ContactLayerId second) {
        const auto a = layerNames.find(static_cast<uint32_t>(first));
        const auto b = layerNames.find(static_cast<uint32_t>(second));
        TARVO_ASSERT_MSG(a != layerNames.end() && b != layerNames.end(), "Layer IDs should be in layerIdToName");
        prefab::LayerContactEntry entry;
        entry.enable = false;
        // The walk hands over ordered pairs, so the opposite direction is asked for separately. If
        // only (first, second) is disabled, the order of the names carries the meaning and must be
        // kept as it is.
        if (!table.IsLayerPairDisabled(second, first)) {
            entry.layers = NamePair(a->second, b->second);
            layerAsymmetric.push_back(std::move(entry));
        } else if (a->second <= b->second) {
            entry.layers = NamePair(a->second, b->second);
            layerSymmetric.push_back(std::move(entry));
        }
    });

    std::vector<prefab::ActorContactEntry> actorSymmetric;
    std::vector<prefab::ActorContactEntry> actorAsymmetric;
    table.ForEachDisabledEntityPair([&](entt::entity first, entt::entity second) {
        // A robot's links held apart where it was built are judged again when it is made from the
        // file; written as a caller's setting they would stay apart for good.
        if (!table.HasCallersWord(first, second)) {
            return;
        }
        const auto a = context.exportActorNames.find(first);
        const auto b = context.exportActorNames.find(second);
        // This happens for a pair with an excluded actor or one of an unsupported type. The loader
        // could not resolve a name that the file does not define.
        if (a == context.exportActorNames.end() || b == context.exportActorNames.end()) {
            return;
        }
        prefab::ActorContactEntry entry;
        entry.enable = false;
        // The table holds pairs of single entities, and links and soft parts have export names of
        // their own, such as robot1/base. A pair on the robot's own entity is therefore marked as
        // not reaching its nested actors.
        for (const entt::entity entity : {first, second}) {
            const CActorInfo* info = registry.try_get<CActorInfo>(entity);
            if (info != nullptr && info->type == ActorType::Articulated) {
                entry.includeNestedActors = false;
            }
        }
        if (!table.IsEntityPairDisabled(second, first)) {
            entry.actors = NamePair(a->second, b->second);
            actorAsymmetric.push_back(std::move(entry));
        } else if (a->second <= b->second) {
            entry.actors = NamePair(a->second, b->second);
            actorSymmetric.push_back(std::move(entry));
        }
    });

    prefab::ContactFilter filter;
    Store(filter.actorContactAsymmetric, actorAsymmetric, &prefab::ActorContactEntry::actors);
    Store(filter.actorContactSymmetric, actorSymmetric, &prefab::ActorContactEntry::actors);
    Store(filter.layerContactAsymmetric, layerAsymmetric, &prefab::LayerContactEntry::layers);
    Store(filter.layerContactSymmetric, layerSymmetric, &prefab::LayerContactEntry::layers);
    return filter;
}

// nameOf may return a copy of the name: both copies live until the end of the comparison, so the
// views stay valid. Export names are unique, which makes the order the same from run to run
// although std::sort is not stable.
template <typename Record, typename NameOf> void SortByName(DynamicArray<Record>& records, const NameOf& nameOf) {
    std::sort(records.begin(), records.end(), [&nameOf](const Record& a, const Record& b) {
        return std::string_view(nameOf(a)) < std::string_view(nameOf(b));
    });
}

} // namespace

namespace {

// A robot's and a link's names (each up to kMaxNameBytes) make a stem longer than a file name may
// be (255 bytes): stems are clipped, at a UTF-8 character's start, leaving room for the number
// that makes them unique and ".tarvo.h5".
std::string ClipToFileNameStem(std::string stem) {
    // 200 bytes plus at most ten digits of a 32-bit number plus the nine of ".tarvo.h5" make 219,
    // which stays below the limit of 255.
    constexpr size_t kMaxStemBytes = 200;
    if (stem.size() <= kMaxStemBytes) {
        return stem;
    }
    size_t end = kMaxStemBytes;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back to the byte that
    // starts it. If a three-byte character covers bytes 199 to 201, the cut goes from 200 to 199
    // and the whole character is dropped. Reading stem[200] is valid because the stem is longer
    // than 200 bytes here.
    while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) {
        --end;
    }
    stem.resize(end);
    return stem;
}

} // namespace

// Passing null brings back the built-in HDF5 writer.
void SetModelFileWriter(ModelFileWriter writer) {
    g_modelFileWriter = writer;
}

// Reserves a file name for one shape and returns it in two forms: relative for the scene file and
// absolute for writing. The name is taken as soon as this returns, even if ExportActorShape then
// finds the shape already written and reuses its path, so gaps in the numbering are normal.
ShapeFilePaths MakeShapeFilePaths(std::string_view name, std::string_view kind, std::string_view relativeFolder,
                                  std::string_view assetsFolder,
                                  std::unordered_map<std::string, uint32_t>& usedShapeFileNames) {
    std::string text(name);
    // Only ASCII letters are lowered and other bytes stay as they are, so UTF-8 text is not
    // broken. "Robot 1/Base" becomes "robot_1_base". Different names can meet in one stem this
    // way, such as "Box" and "box", which the numbering below sorts out.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '/' || c == '\\' || c == ' ') {
            c = '_';
        }
    }
    const std::string stem = ClipToFileNameStem(kind.empty() ? text : text + "_" + std::string(kind));
    std::string fileStem = stem;
    // The map holds, for each stem, the last number given out. Three actors that all lead to
    // "box_rigid" get box_rigid, box_rigid1 and box_rigid2.
    if (const auto [it, inserted] = usedShapeFileNames.emplace(stem, 0u); !inserted) {
        uint32_t n = it->second;
        do {
            // A numbered name may already be the stem of another actor, so the search goes on
            // until the insertion succeeds. Numbered names are entered too: a later stem
            // "box_rigid1" finds itself taken and becomes "box_rigid11".
            ++n;
            fileStem = FormatString("%s%u", stem.c_str(), n);
        } while (!usedShapeFileNames.emplace(fileStem, 0u).second);
        // The entry is looked up again because the insertions in the loop may have rehashed the
        // map and made the iterator invalid. Storing n lets the next clash start from there
        // instead of from 1.
        usedShapeFileNames[stem] = n;
    }
    const std::string fileName = fileStem + ".tarvo.h5";
    return ShapeFilePaths{std::string(relativeFolder) + fileName,
                          (std::filesystem::path(std::string(assetsFolder)) / fileName).string()};
}

// Writes the entity's shape once and returns the path that the scene file should name. Actors that
// share one Shape object share one model file. An empty result comes with error set.
std::string ExportActorShape(Actor* /*actor*/, const Registry& registry, entt::entity entity,
                             const ShapeFilePaths& paths,
                             std::unordered_map<const Shape*, std::string>& exportedShapePaths, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const CShape* held = registry.try_get<CShape>(entity);
    if (held == nullptr) {
        TARVO_SET_ERROR(error, "Could not determine the model shape for export");
        return {};
    }
    const Shape* shape = held->shape.get();
    TARVO_ASSERT_MSG(shape != nullptr, "A null shape pointer should not be in the registry");
    // The key is the address of the Shape, so two equal but separate shapes give two files. The
    // returned path is the one from the first export, not the one in paths.
    if (const auto it = exportedShapePaths.find(shape); it != exportedShapePaths.end()) {
        return it->second;
    }
    const ModelData model = shape->GetModelData(error);
    if (!error.IsOK()) {
        return {};
    }
    // A separate Error keeps the writer's own message apart, so that it can be joined with the
    // file name before it goes into the caller's error.
    Error writeError;
    (g_modelFileWriter != nullptr ? g_modelFileWriter : WriteHdf5Model)(model, paths.absolutePath, writeError);
    if (!writeError.IsOK()) {
        // The export's failure names its file and why (the log line before holds the system's cause).
        const std::string text = "Failed to write the model file '" + paths.relativePath + "' of the export: " +
                                 writeError.GetMessage();
        TARVO_LOG_ERROR("%s", text.c_str());
        TARVO_SET_ERROR(error, KeepErrorText(text, writeError.GetMessage()));
        return {};
    }
    // Entered only after the file was written, so a failed write cannot leave a path here that
    // later actors would reuse.
    exportedShapePaths.emplace(shape, paths.relativePath);
    return paths.relativePath;
}

// Fills the physical terms of one rigid body, for free rigid actors and for the links of a robot
// alike. Failures of the getters are not reported: mass terms are asserted and contact terms fall
// back to their defaults.
void ExportRigidActorParams(RigidActorParams& out, Actor* actor, const Registry& registry, entt::entity entity) {
    TARVO_ASSERT_MSG(actor->GetType() == ActorType::Rigid, "Expected a rigid actor");
    out = RigidActorParams{};
    // Three coordinates make one point, so this asks whether there is at least one surface point.
    // A static actor, or a link without a surface, keeps the defaults of RigidActorParams for
    // density, center of mass, inertia and gravity.
    if (!actor->IsStatic() && actor->GetSurfaceMesh().coordinates.size() / 3 != 0) {
        Error densityError;
        Error massError;
        Error centerOfMassError;
        Error momentOfInertiaError;
        const float density = actor->GetDensity(densityError);
        (void)actor->GetMass(massError);
        const NdArray<float, 3> centerOfMass = actor->GetCenterOfMass(centerOfMassError);
        const NdArray<float, 6> momentOfInertia = actor->GetMomentOfInertia(momentOfInertiaError);
        TARVO_ASSERT_MSG(densityError.IsOK() && massError.IsOK() && centerOfMassError.IsOK() &&
                             momentOfInertiaError.IsOK(),
                         "Dynamic actors with shapes should have all physics properties available");
        out.density = density;
        out.centerOfMass = centerOfMass;
        out.momentOfInertia = momentOfInertia;
        out.hasGravity = registry.all_of<TagUseGravity>(entity);
    }
    Error contactError;
    // An actor may have no contact parameters to give; then the defaults set above stay and the
    // export goes on.
    const ContactParams contact = actor->GetContactParams(contactError);
    if (contactError.IsOK()) {
        out.contact = contact;
    }
    out.layer = std::string(actor->GetContactLayer());
    const CColliderInfo* collider = registry.try_get<CColliderInfo>(entity);
    out.colliderType = collider != nullptr ? collider->type : ColliderType::None;
    const CRigidExportParams* exportParams = registry.try_get<CRigidExportParams>(entity);
    TARVO_ASSERT_MSG(exportParams != nullptr, "Missing CRigidExportParams on a rigid actor.");
    out.boundaryElementType = exportParams->boundaryElementType;
    out.boundarySubsampling = exportParams->boundarySubsampling;
}

// Used for free soft actors and for the soft parts of a robot. It works on a local record and
// moves it to out at the very end, so on failure out is a default record and not a half-filled
// one.
void ExportSoftActorToPrefab(prefab::SoftActorPrefab& out, Actor* actor, const Registry& registry, entt::entity entity,
                             ExportContext& context, Error& error) {
    out = prefab::SoftActorPrefab{};
    if (!error.IsOK()) {
        return;
    }
    prefab::SoftActorPrefab record;
    const auto name = context.exportActorNames.find(entity);
    if (name == context.exportActorNames.end()) {
        TARVO_SET_ERROR(error, "Actor name not found in export map");
        return;
    }
    record.name = name->second;
    record.layer = std::string(actor->GetContactLayer());
    const TransformRT root = actor->GetRootTransform();
    record.rotation = root.rotation;
    record.translation = root.translation;
    record.scale = {1.0f, 1.0f, 1.0f};
    // For a nested part the name is still the full one here, so robot1/hand gets the stem
    // robot1_hand_soft and equally named parts of two robots have different files.
    const ShapeFilePaths paths = MakeShapeFilePaths(record.name, "soft", kRelativeAssetsFolder, context.assetsFolder,
                                                    context.usedShapeFileNames);
    record.shape = ExportActorShape(actor, registry, entity, paths, context.exportedShapePaths, error);
    if (error.IsOK() && record.shape.empty()) {
        TARVO_SET_ERROR(error, "Soft actor does not have a supported mesh shape.");
    }
    if (!error.IsOK()) {
        return;
    }
    // These three settings are stored as tags: the presence of the component is the value, so
    // there is nothing to read beyond it.
    record.hasGravity = registry.all_of<TagUseGravity>(entity);
    record.hasInertia = registry.all_of<TagUseInertia>(entity);
    record.hasStress = registry.all_of<TagUseStress>(entity);
    const RecenteringParams* recentering = registry.try_get<RecenteringParams>(entity);
    record.useRecentering = recentering != nullptr && recentering->useRecentering;
    if (const CColliderInfo* collider = registry.try_get<CColliderInfo>(entity)) {
        record.colliderType = collider->type;
    }
    const CSoftExportParams* exportParams = registry.try_get<CSoftExportParams>(entity);
    TARVO_ASSERT_MSG(exportParams != nullptr, "Missing CSoftExportParams on a soft actor.");
    if (exportParams != nullptr) {
        record.boundaryElementType = exportParams->boundaryElementType;
    }
    record.contact = actor->GetContactParams(error);
    if (error.IsOK()) {
        record.material = actor->GetSoftMaterialParams(error);
    }
    if (!error.IsOK()) {
        return;
    }
    TARVO_LOG_INFO("Exported soft actor '%s'", record.name.c_str());
    out = std::move(record);
}

namespace {

// Unlike a robot's link, a free rigid actor needs a shape component: without one ExportActorShape
// sets error and the whole export ends. The record is appended as the last step, so a failure adds
// nothing to out.
bool ExportRigidActorToPrefab(Actor* actor, const Registry& registry, entt::entity entity, ExportContext& context,
                              prefab::ScenePrefab& out, Error& error) {
    prefab::RigidActorPrefab record;
    const auto name = context.exportActorNames.find(entity);
    if (name == context.exportActorNames.end()) {
        TARVO_SET_ERROR(error, "Actor name not found in export map");
        return false;
    }
    record.name = name->second;
    record.layer = std::string(actor->GetContactLayer());
    record.isStatic = actor->IsStatic();
    const TransformRT root = actor->GetRootTransform();
    record.rotation = root.rotation;
    record.translation = root.translation;
    const ShapeFilePaths paths = MakeShapeFilePaths(record.name, "rigid", kRelativeAssetsFolder, context.assetsFolder,
                                                    context.usedShapeFileNames);
    record.shape = ExportActorShape(actor, registry, entity, paths, context.exportedShapePaths, error);
    if (!error.IsOK()) {
        return false;
    }
    RigidActorParams physics;
    ExportRigidActorParams(physics, actor, registry, entity);
    record.contact = physics.contact;
    record.colliderType = physics.colliderType;
    record.boundaryElementType = physics.boundaryElementType;
    record.boundarySubsampling = physics.boundarySubsampling;
    // A static actor has no mass terms of its own; ExportRigidActorParams left them at defaults,
    // and the record's own defaults are kept instead of copying them.
    if (!record.isStatic) {
        record.hasGravity = physics.hasGravity;
        record.density = physics.density;
        record.centerOfMass = physics.centerOfMass;
        record.momentOfInertia = physics.momentOfInertia;
    }
    TARVO_LOG_INFO("Exported rigid actor '%s'", record.name.c_str());
    out.actors.rigid.push_back(std::move(record));
    return true;
}

// A soft-skinned actor's record: its skeleton, its soft parts under their local names with the
// part's own (unposed) terms, the links they are attached to, and the posed terms, which every part
// of one actor shares.
bool ExportSoftSkinnedActorToPrefab(Actor* actor, Span<const ActorHandle> parts, const Registry& registry,
                                    entt::entity entity, ExportContext& context, prefab::ScenePrefab& out,
                                    Error& error) {
    prefab::SoftSkinnedActorPrefab record;
    // The skeleton is converted exactly like a plain robot, links, joints and skin included; what
    // follows adds just the soft side to it.
    ExportArticulatedActorToPrefab(record.skeletonParams, actor, registry, entity, context, error);
    if (!error.IsOK()) {
        return false;
    }
    // The const is cast away because looking up actors needs a non-const scene.
    SceneImpl& scene = const_cast<SceneImpl&>(SceneOf(actor));
    record.softParams.reserve(parts.size());
    for (const ActorHandle handle : parts) {
        Actor* part = scene.GetActor(handle);
        TARVO_ASSERT_MSG(part != nullptr, "GetNestedSoftActors should provide valid handles.");
        const entt::entity partEntity = EntityOf(registry, part);
        prefab::SoftActorPrefab partRecord;
        ExportSoftActorToPrefab(partRecord, part, registry, partEntity, context, error);
        if (!error.IsOK()) {
            return false;
        }
        // The full name was needed for the lookup in the export map and for the model file name.
        // The record keeps the last part only, since it is stored inside its robot.
        partRecord.name = std::string(LocalName(partRecord.name));
        TARVO_ASSERT_MSG(!partRecord.name.empty(), "Nested soft local name must be non-empty.");
        // The part's tags carry its posed terms as well; the part keeps only its own ones, or
        // loading the record back would ask for a term both posed and unposed.
        const CSkinnedEnergy* posed = registry.try_get<CSkinnedEnergy>(partEntity);
        if (posed != nullptr) {
            // If a part carries the tags for inertia and stress and its posed terms include
            // stress, the part keeps inertia alone and the actor's record gets stress.
            partRecord.hasInertia = partRecord.hasInertia && !posed->hasInertia;
            partRecord.hasStress = partRecord.hasStress && !posed->hasStress;
            record.hasGravity = record.hasGravity || posed->hasGravity;
            record.hasInertia = record.hasInertia || posed->hasInertia;
            record.hasStress = record.hasStress || posed->hasStress;
        }
        // Gravity and recentering are not kept per part: gravity is taken from the posed terms and
        // stored on the actor's record above.
        partRecord.hasGravity = false;
        partRecord.useRecentering = false;
        record.softParams.push_back(std::move(partRecord));
    }

    Error linkError;
    const Span<const ActorHandle> links = actor->GetNestedLinkActors(linkError);
    TARVO_ASSERT_MSG(linkError.IsOK(), "%s", linkError.GetMessage());
    for (const ActorHandle link : links) {
        const entt::entity linkEntity = GetEntity(registry, link, linkError);
        TARVO_ASSERT_MSG(linkError.IsOK(), "%s", linkError.GetMessage());
        // One setting stands for all links, so the first link that takes part in contact settles
        // it and the rest need not be read.
        if (registry.all_of<TagUseContact>(linkEntity)) {
            record.enableCollidingLinks = true;
            break;
        }
    }

    const auto* attachments = registry.try_get<CSoftAttachmentLinks>(entity);
    if (attachments != nullptr && !attachments->softAttachLinks.empty()) {
        TARVO_ASSERT_MSG(isize(attachments->softAttachLinks) == isize(record.softParams),
                         "Soft attachment link count does not match soft actor count.");
        const ArticulatedShapeInfo info = actor->GetArticulatedShapeInfo(error);
        if (!error.IsOK()) {
            return false;
        }
        // One entry per soft part, in the order of softParams. An index of 2 is written as the
        // name of link 2; a part whose index is out of range keeps the entry that resize gave it.
        record.softAttachLinks.resize(record.softParams.size());
        for (size_t i = 0; i < record.softAttachLinks.size() && i < attachments->softAttachLinks.size(); ++i) {
            const int32_t linkIndex = attachments->softAttachLinks[i];
            TARVO_ASSERT_MSG(linkIndex >= 0 && linkIndex < isize(info.linkNames),
                             "Invalid link index %d for soft actor %d. Link indices should be validated during soft "
                             "skinned actor creation.",
                             linkIndex, int(i));
            if (linkIndex < 0 || linkIndex >= isize(info.linkNames)) {
                continue;
            }
            const auto& linkName = info.linkNames[size_t(linkIndex)];
            record.softAttachLinks[i] = std::string(linkName.data(), linkName.size());
        }
    }
    out.actors.softSkinned.push_back(std::move(record));
    return true;
}

// Converts into a fresh record and appends it when the conversion left error clean.
template <typename Record, typename Convert>
bool AppendRecord(DynamicArray<Record>& list, const Error& error, const Convert& convert) {
    Record record;
    convert(record);
    if (!error.IsOK()) {
        return false;
    }
    list.push_back(std::move(record));
    return true;
}

// The comparison is exact, which suits the infinities it is used with.
bool AllEqual(const NdArray<float, 3>& v, float value) {
    return v[0] == value && v[1] == value && v[2] == value;
}

// What an articulated actor's export reads, gathered once and checked for consistent sizes.
struct ArticulatedExportSource {
    // Points into the context's exportActorNames, so the context has to outlive this struct and
    // the entry must stay in place.
    const std::string* name = nullptr;
    ArticulatedShapeInfo info;
    Span<const ActorHandle> links;
    const CArticulatedJointLimits* limits = nullptr;
    const CArticulatedCycleJoints* cycleJoints = nullptr;
    const std::vector<float>* inertias = nullptr;
    const std::vector<ArticulatedJointFrictionParams>* frictions = nullptr;
    // Also the number of tree joints: the first numLinks entries of the joint tables belong to the
    // links, one each, and numCycles entries for the closing joints follow.
    size_t numLinks = 0;
    size_t numCycles = 0;
};

// Checks the sizes in one place so that the functions after it can index the tables without
// testing again. It fails before a model file of this actor has been written.
bool GatherArticulatedExportSource(Actor* actor, const Registry& registry, entt::entity entity,
                                   const ExportContext& context, ArticulatedExportSource& source, Error& error) {
    const auto exportName = context.exportActorNames.find(entity);
    if (exportName == context.exportActorNames.end()) {
        TARVO_SET_ERROR(error, "Actor name not found in export map");
        return false;
    }
    source.name = &exportName->second;
    source.info = actor->GetArticulatedShapeInfo(error);
    source.links = actor->GetNestedLinkActors(error);
    if (!error.IsOK()) {
        return false;
    }
    const ArticulatedShapeInfo& info = source.info;
    source.limits = registry.try_get<CArticulatedJointLimits>(entity);
    source.cycleJoints = registry.try_get<CArticulatedCycleJoints>(entity);
    const size_t numLinks = source.links.size();
    const size_t numJoints = info.jointTypes.size();
    const size_t numCycles = info.cycleJointLinks.size();
    source.numLinks = numLinks;
    source.numCycles = numCycles;
    // The component for cycle joints is required only when the shape has cycles.
    if (source.limits == nullptr || (numCycles != 0 && source.cycleJoints == nullptr)) {
        TARVO_SET_ERROR(error, "Missing internal component. Cannot export without it.");
        return false;
    }
    // These two components are fetched with get, which takes them as present: an articulated
    // entity must have both by the time it is exported.
    source.inertias = &registry.get<CArticulatedInertiaParams>(entity).value;
    source.frictions = &registry.get<CArticulatedJointFrictionParams>(entity).value;
    const size_t perLink[] = {info.linkTransforms.size(), info.linkNames.size(), info.linkParents.size()};
    const size_t perJoint[] = {info.jointAxes.size(),
                               info.jointFromChildLinkTransforms.size(),
                               info.parentLinkFromJointTransforms.size(),
                               info.jointMinLimits.size(),
                               info.jointMaxLimits.size(),
                               info.jointNames.size(),
                               source.inertias->size(),
                               source.frictions->size()};
    // Each link hangs on one joint and each cycle adds one more. Five links with one closing joint
    // need 6 entries in each joint table and 5 in each link table.
    bool sizesMatch = numJoints == numLinks + numCycles;
    for (const size_t size : perLink) {
        sizesMatch = sizesMatch && size == numLinks;
    }
    for (const size_t size : perJoint) {
        sizesMatch = sizesMatch && size == numJoints;
    }
    if (numCycles != 0 && source.cycleJoints->constraints.size() != numCycles) {
        sizesMatch = false;
    }
    if (!sizesMatch) {
        TARVO_SET_ERROR(error, "Array size mismatch");
        return false;
    }
    return true;
}

// One record a link: its shape file (when it has a surface), its place in the tree and its physics.
bool ExportArticulatedLinks(const ArticulatedExportSource& source, SceneImpl& scene, const Registry& registry,
                            ExportContext& context, prefab::ArticulatedActorPrefab& record, Error& error) {
    const ArticulatedShapeInfo& info = source.info;
    for (size_t i = 0; i < source.numLinks; ++i) {
        Actor* link = scene.GetActor(source.links[i]);
        TARVO_ASSERT_MSG(link != nullptr, "GetNestedLinkActors should not give us invalid handles");
        const entt::entity linkEntity = EntityOf(registry, link);
        RigidActorParams physics;
        ExportRigidActorParams(physics, link, registry, linkEntity);
        const std::string linkName(info.linkNames[i].data(), info.linkNames[i].size());
        TARVO_ASSERT_MSG(!linkName.empty(), "Articulated link names must be non-empty.");
        prefab::ArticulatedLinkPrefab linkRecord;
        // A link may have no surface, for example one that only connects two joints. Its record
        // then names no shape, and asking ExportActorShape for one could fail the export.
        if (link->GetSurfaceMesh().coordinates.size() / 3 != 0) {
            const ShapeFilePaths paths =
                MakeShapeFilePaths(FormatString("%s_%s", source.name->c_str(), linkName.c_str()), "",
                                   kRelativeAssetsFolder, context.assetsFolder, context.usedShapeFileNames);
            linkRecord.shape = ExportActorShape(link, registry, linkEntity, paths, context.exportedShapePaths, error);
            if (!error.IsOK()) {
                return false;
            }
        }
        linkRecord.name = linkName;
        linkRecord.parentLink = info.linkParents[i];
        linkRecord.parentJointFromLink = info.jointFromChildLinkTransforms[i];
        linkRecord.layer = physics.layer;
        linkRecord.colliderType = physics.colliderType;
        linkRecord.contact = physics.contact;
        linkRecord.hasGravity = physics.hasGravity;
        linkRecord.density = physics.density;
        linkRecord.centerOfMass = physics.centerOfMass;
        linkRecord.momentOfInertia = physics.momentOfInertia;
        linkRecord.boundaryElementType = physics.boundaryElementType;
        linkRecord.boundarySubsampling = physics.boundarySubsampling;
        // Checks the finished values against the rules for link parameters, and may adjust them,
        // so it has to come after the assignments above.
        AutoCorrect(static_cast<ArticulatedLinkParams&>(linkRecord), error);
        if (!error.IsOK()) {
            return false;
        }
        record.links.push_back(std::move(linkRecord));
    }
    return true;
}

// One record a tree joint; infinite limits are left unset.
void ExportArticulatedJoints(const ArticulatedExportSource& source, prefab::ArticulatedActorPrefab& record) {
    const ArticulatedShapeInfo& info = source.info;
    const std::vector<float>& inertias = *source.inertias;
    const std::vector<ArticulatedJointFrictionParams>& frictions = *source.frictions;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Stops at numLinks: the entries after that belong to the closing joints, which
    // ExportArticulatedCycles handles.
    for (size_t j = 0; j < source.numLinks; ++j) {
        prefab::ArticulatedJointPrefab joint;
        joint.name = std::string(info.jointNames[j].data(), info.jointNames[j].size());
        joint.type = info.jointTypes[j];
        joint.parentLinkFromJoint = info.parentLinkFromJointTransforms[j];
        joint.axis = info.jointAxes[j];
        joint.friction = frictions[j];
        // No inertia is left unset in the record instead of being written as 0.
        if (inertias[j] != 0.0f) {
            joint.inertia = inertias[j];
        }
        // A limit is left out only if all three components are infinite. With a minimum of (-1,
        // -inf, -inf) the whole triple is written, infinities included.
        if (!AllEqual(info.jointMinLimits[j], -kInf)) {
            joint.minLimit = info.jointMinLimits[j];
        }
        if (!AllEqual(info.jointMaxLimits[j], kInf)) {
            joint.maxLimit = info.jointMaxLimits[j];
        }
        record.joints.push_back(std::move(joint));
    }
}

// The stiffness and damping of each joint's limit constraint go on that joint's record.
void ExportArticulatedJointLimits(const ArticulatedExportSource& source, const Registry& registry,
                                  prefab::ArticulatedActorPrefab& record) {
    for (const Constraint* limit : source.limits->constraints) {
        TARVO_ASSERT_MSG(limit != nullptr, "List should not contain null pointers");
        if (limit == nullptr) {
            continue;
        }
        Error lookup;
        const entt::entity limitEntity = GetEntity(registry, limit->GetHandle(), lookup);
        TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
        // The joint index lies in the data of the constraint's own type, so the two limit types
        // are tried in turn. Constraints of another type in the list are passed over.
        int32_t jointIndex = -1;
        if (const auto* rotations =
                registry.try_get<CConstraintData<ConstraintType::Articulated3dRotationRange>>(limitEntity)) {
            jointIndex = rotations->jointIndex;
        } else if (const auto* range =
                       registry.try_get<CConstraintData<ConstraintType::ArticulatedSingleDofRange>>(limitEntity)) {
            jointIndex = range->jointIndex;
        } else {
            continue;
        }
        TARVO_ASSERT_MSG(jointIndex >= 0 && size_t(jointIndex) < source.numLinks, "Invalid joint index");
        if (jointIndex < 0 || size_t(jointIndex) >= source.numLinks) {
            continue;
        }
        record.joints[size_t(jointIndex)].limitStiffness = limit->GetStiffness();
        record.joints[size_t(jointIndex)].limitDamping = limit->GetDamping();
    }
}

// The pose the actor stands in, when any joint stands away from 0: a Free root's own six values
// are left 0, its placement being the record's.
std::optional<DynamicArray<float>> ExportedJointPositions(Actor* actor, const ArticulatedExportSource& source) {
    const int numDofs = actor->GetNumDofs();
    if (numDofs <= 0) {
        return std::nullopt;
    }
    DynamicArray<float> pose;
    pose.resize(size_t(numDofs), 0.0f);
    Error read;
    // A pose that cannot be read is treated like no pose: the record leaves it out and the export
    // goes on.
    actor->GetArticulatedPose(Span<float>(pose.data(), pose.size()), read);
    if (!read.IsOK()) {
        return std::nullopt;
    }
    // A Free root's six values are its placement, which the record already holds as rotation and
    // translation; written here too, it would be stated twice. With 8 values and a Free root,
    // entries 0 to 5 become 0 and 6 and 7 keep the joint values.
    const bool freeRoot = !source.info.jointTypes.empty() && source.info.jointTypes[0] == ArticulatedJointType::Free;
    const size_t rootDofs = freeRoot ? std::min<size_t>(6, pose.size()) : 0;
    std::fill(pose.begin(), pose.begin() + std::ptrdiff_t(rootDofs), 0.0f);
    // Tested after the root was cleared, so a free robot that has merely been moved still counts
    // as standing at 0 and gets no pose.
    if (std::all_of(pose.begin(), pose.end(), [](float value) { return value == 0.0f; })) {
        return std::nullopt;
    }
    return pose;
}

// The joints that close cycles, after the tree joints in the shape's joint tables.
bool ExportArticulatedCycles(const ArticulatedExportSource& source, SceneImpl& scene,
                             prefab::ArticulatedActorPrefab& record, Error& error) {
    const ArticulatedShapeInfo& info = source.info;
    for (size_t c = 0; c < source.numCycles; ++c) {
        const Constraint* closing = scene.GetConstraint(source.cycleJoints->constraints[c]);
        if (closing == nullptr) {
            TARVO_SET_ERROR(error, "Cycle joint constraint not found");
            return false;
        }
        ArticulatedCycleJointParams cycle;
        // The pair holds the child link first and the parent link second.
        cycle.parentLink = info.cycleJointLinks[c].second;
        cycle.childLink = info.cycleJointLinks[c].first;
        // Closing joints follow the tree joints, so with 5 links cycle 0 reads entry 5 of the
        // table.
        cycle.jointFromChildLink = info.jointFromChildLinkTransforms[source.numLinks + c];
        cycle.stiffness = closing->GetStiffness();
        AutoCorrect(cycle, error);
        if (!error.IsOK()) {
            return false;
        }
        record.cycles.push_back(cycle);
    }
    return true;
}

// A skin is the actor's own surface; its shape sits on the actor's entity.
bool ExportArticulatedSkin(Actor* actor, const Registry& registry, entt::entity entity, const std::string& name,
                           ExportContext& context, prefab::ArticulatedActorPrefab& record, Error& error) {
    // No surface means that the robot has no skin, which is a normal case: the record's skin stays
    // unset and the export goes on.
    if (actor->GetSurfaceMesh().coordinates.size() / 3 == 0) {
        return true;
    }
    const ShapeFilePaths paths =
        MakeShapeFilePaths(FormatString("%s_skin", name.c_str()), "", kRelativeAssetsFolder, context.assetsFolder,
                           context.usedShapeFileNames);
    prefab::ArticulatedSkinPrefab skin;
    skin.shape = ExportActorShape(actor, registry, entity, paths, context.exportedShapePaths, error);
    if (!error.IsOK()) {
        return false;
    }
    skin.layer = std::string(actor->GetContactLayer());
    skin.contact = actor->GetContactParams(error);
    if (!error.IsOK()) {
        return false;
    }
    if (const auto* skinParams = registry.try_get<CArticulatedSkinExportParams>(entity)) {
        skin.boundaryElementType = skinParams->boundaryElementType;
        skin.boundarySubsampling = skinParams->boundarySubsampling;
    }
    record.skin = std::move(skin);
    return true;
}

} // namespace

// Converts a whole robot in a fixed order: gather and check the sources, links, joints, joint
// limits, cycles, skin, pose. The result is built aside and moved into out at the end, so a
// failure leaves a default record there.
void ExportArticulatedActorToPrefab(prefab::ArticulatedActorPrefab& out, Actor* actor, const Registry& registry,
                                    entt::entity entity, ExportContext& context, Error& error) {
    out = prefab::ArticulatedActorPrefab{};
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(actor != nullptr, "actor != nullptr");
    ArticulatedExportSource source;
    if (!GatherArticulatedExportSource(actor, registry, entity, context, source, error)) {
        return;
    }
    const std::string& name = *source.name;
    // The actor's getters are not const; the export only reads through them.
    SceneImpl& scene = const_cast<SceneImpl&>(SceneOf(actor));
    prefab::ArticulatedActorPrefab record;
    if (!ExportArticulatedLinks(source, scene, registry, context, record, error)) {
        return;
    }
    ExportArticulatedJoints(source, record);
    ExportArticulatedJointLimits(source, registry, record);
    // Runs after the limits were added, so stiffness and damping of the limits are checked
    // together with the rest of each joint.
    for (prefab::ArticulatedJointPrefab& joint : record.joints) {
        AutoCorrect(static_cast<ArticulatedJointParams&>(joint), error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (!ExportArticulatedCycles(source, scene, record, error)) {
        return;
    }
    if (!ExportArticulatedSkin(actor, registry, entity, name, context, record, error)) {
        return;
    }

    const TransformRT root = actor->GetRootTransform();
    const Quaternion& q = root.rotation;
    // The tiny term keeps the division below defined for a quaternion of zeros, which then stays
    // zero. For one of usual length it is far too small to change the sum.
    const float norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w) + 1.17549435e-38f;
    record.name = name;
    record.scale = 1.0f;
    record.rotation = Quaternion{q.x / norm, q.y / norm, q.z / norm, q.w / norm};
    record.translation = root.translation;
    record.jointVelocities.reset();
    // Unset when the joints stand at 0. Velocities are left unset above, so the record describes a
    // pose and no motion.
    record.jointPositions = ExportedJointPositions(actor, source);
    out = std::move(record);
    TARVO_LOG_INFO("Exported articulated actor '%s'", name.c_str());
}

// Returns true when a record was added. False with error set is a failure; false with error still
// clean means that the type has no record, which a scene export logs and skips.
bool ExportActorToPrefab(Actor* actor, const Registry& registry, entt::entity entity, ExportContext& context,
                         prefab::ScenePrefab& out, Error& error) {
    if (!error.IsOK()) {
        return false;
    }
    switch (actor->GetType()) {
    case ActorType::Rigid:
        return ExportRigidActorToPrefab(actor, registry, entity, context, out, error);
    case ActorType::Soft:
        return AppendRecord(out.actors.soft, error, [&](prefab::SoftActorPrefab& record) {
            ExportSoftActorToPrefab(record, actor, registry, entity, context, error);
        });
    case ActorType::Articulated: {
        Error nestedError;
        const Span<const ActorHandle> nested = actor->GetNestedSoftActors(nestedError);
        TARVO_ASSERT_MSG(nestedError.IsOK(), "%s", nestedError.GetMessage());
        // Nested soft actors are what tell a soft-skinned actor from a plain robot: both have the
        // type Articulated, but they go into different lists of the prefab.
        if (!nested.empty()) {
            return ExportSoftSkinnedActorToPrefab(actor, nested, registry, entity, context, out, error);
        }
        return AppendRecord(out.actors.articulated, error, [&](prefab::ArticulatedActorPrefab& record) {
            ExportArticulatedActorToPrefab(record, actor, registry, entity, context, error);
        });
    }
    default:
        return false;
    }
}

} // namespace scene_export

namespace prefab {

void ExportScene(const Scene* scene, std::string_view exportName, std::string_view parentFolder, Error& error) {
    ExportSceneExcluding(scene, exportName, parentFolder, Span<const ActorHandle>(), error);
}

// Walks the actors twice: first to check their names, then to convert them. Names are assigned
// between the two walks, so each converter finds its names ready and a refused name stops the
// export before a folder is made.
void ExportSceneExcluding(const Scene* scene, std::string_view exportName, std::string_view parentFolder,
                          Span<const ActorHandle> excluded, Error& error) {
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Scene must not be null.");
        return;
    }
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(dynamic_cast<const SceneImpl*>(scene) == static_cast<const SceneImpl*>(scene), "Invalid cast");
    // The actors' getters are not const; the export only reads through them.
    SceneImpl& impl = const_cast<SceneImpl&>(static_cast<const SceneImpl&>(*scene));
    const scene_export::Registry& registry = impl.GetRegistry();
    for (const ActorHandle handle : excluded) {
        const Actor* actor = scene->GetActor(handle);
        Actor* reader = const_cast<Actor*>(actor);
        // A nested handle is refused because leaving out one link or part would break up its
        // robot. A handle that resolves to no actor passes here and has no effect on the export.
        if (reader != nullptr && (reader->IsNestedLinkActor() || reader->IsNestedSoftActor())) {
            TARVO_SET_ERROR(error, "ExportSceneExcluding does not support nested actor handles. Pass the top-level "
                                   "articulated or soft-skinned actor handle instead.");
            return;
        }
    }
    const scene_export::Exclusion exclusion(excluded, registry);
    // Names are checked before the staging folder is made: a refused export writes nothing.
    impl.ForEachActor([&](Actor* actor) {
        // ForEachActor has no early exit here, so after the first error the remaining actors are
        // passed over by this test. It also keeps the first message from being replaced.
        if (!error.IsOK() || exclusion.Excludes(actor) || actor->IsNestedLinkActor() || actor->IsNestedSoftActor()) {
            return;
        }
        if (const char* refusal = scene_export::ExportedNameRefusal(actor, actor->GetName())) {
            TARVO_LOG_ERROR("%s", refusal);
            TARVO_SET_ERROR(error, refusal);
        }
    });
    if (!error.IsOK()) {
        return;
    }
    // One context serves the whole scene, so that actors can share model files and no two files
    // get the same name.
    scene_export::ExportContext context;
    scene_export::AssignExportNames(impl, exclusion, context);

    scene_export::ExportStaging staging;
    staging.Open(exportName, parentFolder, error);
    if (!error.IsOK()) {
        return;
    }
    context.assetsFolder = staging.AssetsFolder();

    ScenePrefab document;
    SceneParams& settings = document.scene.emplace();
    settings.description = DynamicString((std::string("Exported scene: ") + scene->GetName()).c_str());
    settings.gravity = scene->GetGravity();
    settings.solver = scene->GetSolverParams();

    impl.ForEachActor([&](Actor* actor) {
        if (!error.IsOK() || exclusion.Excludes(actor) || actor->IsNestedLinkActor() || actor->IsNestedSoftActor()) {
            return;
        }
        const entt::entity entity = scene_export::EntityOf(registry, actor);
        // The second test keeps failures apart from types that cannot be exported: a failure
        // already has its message in error, so only the skipped actor is logged here.
        if (!scene_export::ExportActorToPrefab(actor, registry, entity, context, document, error) && error.IsOK()) {
            TARVO_LOG_WARNING("Skipping actor '%s' with unsupported type for export", actor->GetName());
        }
    });
    if (!error.IsOK()) {
        return;
    }
    // The walk follows the scene's internal order; sorting by name makes the lists in the file
    // independent of it.
    scene_export::SortByName(document.actors.rigid, [](const RigidActorPrefab& r) { return r.name; });
    scene_export::SortByName(document.actors.soft, [](const SoftActorPrefab& r) { return r.name; });
    scene_export::SortByName(document.actors.articulated, [](const ArticulatedActorPrefab& r) { return r.name; });
    scene_export::SortByName(document.actors.softSkinned,
                             [](const SoftSkinnedActorPrefab& r) { return r.skeletonParams.name; });
    // Uses the names in the context, so it has to come after AssignExportNames. Pairs with an
    // excluded actor drop out because that actor has no name there.
    document.contactFilter = scene_export::ExportContactFilter(registry, context);
    // The export folder is first touched here. A return before this point leaves it as it was, and
    // the destructor of staging removes what was written so far.
    staging.Commit(document, error);
}

// Exports one top-level actor under exportName instead of its own name. The document gets no scene
// settings and no contact filter, since both describe the scene around the actor.
void ExportActor(const Actor* actor, std::string_view exportName, std::string_view parentFolder, Error& error) {
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, "Actor must not be null");
        return;
    }
    Actor* reader = const_cast<Actor*>(actor);
    if (reader->IsNestedLinkActor()) {
        TARVO_SET_ERROR(error, "Actor is a nested link of an articulated body. Pass the top-level articulated actor "
                               "handle (the one returned by Scene::CreateArticulatedActor / "
                               "Actor::GetArticulatedActor) instead.");
    }
    if (reader->IsNestedSoftActor()) {
        TARVO_SET_ERROR(error, "Actor is a nested soft sub-actor of an articulated body. Pass the top-level "
                               "articulated actor handle (the one returned by Scene::CreateArticulatedActor / "
                               "Actor::GetArticulatedActor) instead.");
    }
    if (!error.IsOK()) {
        return;
    }
    const ActorType type = reader->GetType();
    if (type == ActorType::Articulated) {
        Error nestedError;
        const Span<const ActorHandle> nested = reader->GetNestedSoftActors(nestedError);
        TARVO_ASSERT_MSG(nestedError.IsOK(), "%s", nestedError.GetMessage());
        // Checked early because ExportActorToPrefab itself would accept such an actor and write it
        // as a soft-skinned record.
        if (!nested.empty()) {
            TARVO_SET_ERROR(error, "ExportActor does not support soft-skinned actors. Use ExportScene instead.");
            return;
        }
    }
    // Keeps the types accepted here in step with ExportActorToPrefab, which returns false without
    // setting error for others. A type added there has to be added here as well.
    if (type != ActorType::Rigid && type != ActorType::Soft && type != ActorType::Articulated) {
        TARVO_SET_ERROR(error, "Actor type is unsupported for prefab export.");
        return;
    }
    // The export name is the folder's and the exported actor's name: one that is a plain folder
    // name is checked as the actor's name.
    const char* refusal =
        scene_export::IsPlainExportName(exportName) ? scene_export::ExportedNameRefusal(reader, exportName) : nullptr;
    // An export name that is not a plain folder name gives no refusal here; staging.Open turns it
    // down below with its own message.
    if (refusal != nullptr) {
        TARVO_LOG_ERROR("%s", refusal);
        TARVO_SET_ERROR(error, refusal);
        return;
    }
    scene_export::ExportStaging staging;
    staging.Open(exportName, parentFolder, error);
    if (!error.IsOK()) {
        return;
    }
    const SceneImpl& scene = scene_export::SceneOf(actor);
    const scene_export::Registry& registry = scene.GetRegistry();
    const entt::entity entity = scene_export::EntityOf(registry, reader);
    scene_export::ExportContext context;
    context.assetsFolder = staging.AssetsFolder();
    // One name is enough for a robot too: its links are written under the names in the shape info,
    // and nested soft actors, which would need entries of their own, were refused above.
    context.exportActorNames.emplace(entity, std::string(exportName));
    ScenePrefab document;
    const bool handled = scene_export::ExportActorToPrefab(reader, registry, entity, context, document, error);
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(handled, "ExportActor type support precheck must match ExportActorToPrefab.");
    staging.Commit(document, error);
}

} // namespace prefab
} // namespace tarvo
