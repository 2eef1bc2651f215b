// Mod bots built from their base bot, the derived data of a bot, its validation, its file hash and
// its poses.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bot_errors.h"
#include "bot_input_files.h"
#include "bot_joints.h"
#include "ordwin_robotics/bot_vectors.h"
#include "ordwin_robotics/path_places.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/reflection/type_id.h"
#include "tarvo_core/utils/log.h"

namespace ordwin::robotics {

namespace {

// The bot files being read on this thread, so that a mod bot leading back to itself fails instead
// of recursing without end.
thread_local std::set<std::filesystem::path> tLoadingBots;
// The bot files read on this thread since the outermost bot began.
thread_local size_t tBotFilesRead = 0;

// Joins a relative path to the folder and folds the dots by text alone: "../meshes/a.obj" against
// "/bots/arm" becomes "/bots/meshes/a.obj". An absolute path is kept as written. Empty text must
// stay empty, since joining it would give the folder itself and make an unset path look set.
void ResolveAgainst(const std::filesystem::path& folder, tarvo::DynamicString& text) {
    if (text.empty()) {
        return;
    }
    const std::filesystem::path path(std::string(text.begin(), text.end()));
    if (path.is_absolute()) {
        return;
    }
    const std::string resolved = (folder / path).lexically_normal().string();
    text.assign(resolved.begin(), resolved.end());
}

// The same rule as the overload above, for the fields held as std::string.
void ResolveAgainst(const std::filesystem::path& folder, std::string& text) {
    if (!text.empty() && !std::filesystem::path(text).is_absolute()) {
        text = (folder / text).lexically_normal().string();
    }
}

std::string Text(const tarvo::DynamicString& text) {
    return std::string(text.begin(), text.end());
}

} // namespace

// A link's models resolve against the bot's folder and must land inside it (every link along the
// path followed): a bot file, an archived one above all, names any path, "../../etc/passwd" or
// "/proc/self/environ" included, and the models are read as soon as the bot loads. The URDF mesh
// names are never read, so they may lie anywhere; a "package://" name stays as it is.
bool ResolveLinkFiles(const std::filesystem::path& folder, BotLinkPrefab& link, tarvo::Error& error) {
    ResolveAgainst(folder, link.shape);
    ResolveAgainst(folder, link.renderModel);
    for (std::string* kept : {&link.urdfVisualMesh, &link.urdfCollisionMesh}) {
        if (kept->find("://") == std::string::npos) {
            ResolveAgainst(folder, *kept);
        }
    }
    // The paths are collected after they were resolved, because the containment check below
    // compares full paths. The pointers aim into the link itself, so nothing may resize
    // urdfColliders or move the link until the check is done.
    std::vector<const std::string*> models = {&link.shape, &link.renderModel};
    for (BotCollider& collider : link.urdfColliders) {
        ResolveAgainst(folder, collider.mesh);
        models.push_back(&collider.mesh);
    }
    for (const std::string* model : models) {
        // An empty name means the link has no such model and passes. The first path outside ends
        // the check, and by then the link's fields already hold their resolved forms.
        if (!model->empty() && !LiesInsideFolder(*model, folder)) {
            SetBotError(error, "A link model lies outside the bot's folder: ", *model);
            return false;
        }
    }
    return true;
}

// Makes the paths of a mod bot usable by BuildBot, which opens them as they stand. The visit goes
// on through the remaining modifications after a failure, and the bool of ResolveLinkFiles is
// dropped, so a caller learns of a failure from the error alone.
void ResolveModBotFiles(const std::filesystem::path& folder, ModBotPrefab& modBot, tarvo::Error& error) {
    ResolveAgainst(folder, modBot.base);
    for (BotModification& modification : modBot.modifications) {
        std::visit(
            [&](auto& mod) {
                using T = std::decay_t<decltype(mod)>;
                // The branch is chosen at compile time because the bot alternatives carry a path
                // and the link alternatives a link. A new alternative lands in the else branch and
                // must have a link member to compile.
                if constexpr (std::is_same_v<T, AttachBot> || std::is_same_v<T, ReplaceLinkWithBot>) {
                    ResolveAgainst(folder, mod.path);
                } else {
                    ResolveLinkFiles(folder, mod.link, error);
                }
            },
            modification);
    }
}

namespace {

// Returns the index of the first link with the name, or -1 when there is none, as for a bot
// without links.
int32_t FindLink(const BotPrefab& bot, const tarvo::DynamicString& name) {
    for (size_t i = 0; i < bot.links.size(); ++i) {
        if (bot.links[i].name == Text(name)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Appends the other bot's links and joints (names prefixed); its root goes under parentLink with
// rootJoint in place of its own root joint. Returns the index of the appended root.
int32_t AppendBot(BotPrefab& bot, const BotPrefab& other, const std::string& prefix, int32_t parentLink,
                  const BotJointPrefab* rootJoint) {
    // Taken before the first append, this is where the other bot's link 0 lands, and it shifts its
    // parent indices. With 3 links here and parentLink 2, another bot with parents -1, 0, 1 lands
    // at indices 3, 4, 5 with parents 2, 3, 4.
    const auto offset = static_cast<int32_t>(bot.links.size());
    for (size_t i = 0; i < other.links.size(); ++i) {
        BotLinkPrefab link = other.links[i];
        link.name = prefix + link.name;
        link.parentLink = link.parentLink < 0 ? parentLink : link.parentLink + offset;
        bot.links.push_back(std::move(link));
        // Joint i belongs to link i, so a joint is pushed for each link, a default one if the
        // other bot has too few. Skipping one would pair the later links with the wrong joints.
        BotJointPrefab joint = i < other.joints.size() ? other.joints[i] : BotJointPrefab{};
        if (i == 0 && rootJoint != nullptr) {
            joint = *rootJoint;
        }
        // The prefix is added after the root joint was swapped in, so the name of the given
        // rootJoint is prefixed as well.
        joint.name = prefix + joint.name;
        bot.joints.push_back(std::move(joint));
    }
    return offset;
}

// Applies one modification to the bot as the earlier ones left it: a link is looked up by its
// current name, so the order of modifications matters. Each failure returns before the bot is
// changed. Only links, parentLink and joints are edited here; the derived indices and transforms
// stay stale until RebuildBotData runs.
bool ApplyModification(BotPrefab& bot, const BotModification& modification, IBotLoader& loader, bool forEditing,
                       tarvo::Error& error) {
    const auto missingLink = [&](const tarvo::DynamicString& name) {
        SetBotError(error, "Mod bot names a link that is not there: ", Text(name));
        return false;
    };
    if (const auto* attach = std::get_if<AttachBot>(&modification)) {
        const int32_t parent = FindLink(bot, attach->parentLinkName);
        if (parent < 0) {
            return missingLink(attach->parentLinkName);
        }
        // Goes back into LoadBotPrefab, so the attached file may be a mod bot itself and falls
        // under the same cycle, depth and file count limits.
        const std::shared_ptr<BotPrefab> other = LoadBotPrefab(Text(attach->path), loader, forEditing, error);
        if (other == nullptr || !error.IsOK()) {
            return false;
        }
        AppendBot(bot, *other, Text(attach->prefix), parent, &attach->joint);
    } else if (const auto* attach = std::get_if<AttachLink>(&modification)) {
        const int32_t parent = FindLink(bot, attach->parentLinkName);
        if (parent < 0) {
            return missingLink(attach->parentLinkName);
        }
        BotLinkPrefab& link = bot.links.emplace_back(attach->link);
        // The parent found by name overrides whatever index the attached link was stored with, and
        // the joint pushed next gets the same index as the link.
        link.parentLink = parent;
        bot.joints.push_back(attach->joint);
    } else if (const auto* replace = std::get_if<ReplaceLink>(&modification)) {
        const int32_t index = FindLink(bot, replace->linkToReplace);
        if (index < 0) {
            return missingLink(replace->linkToReplace);
        }
        // The link keeps its place in the tree (and its name when the replacement has none).
        BotLinkPrefab& link = bot.links[static_cast<size_t>(index)];
        // Both values are saved first because the assignment below overwrites the whole link. The
        // children refer to their parent by index and the joint at this index is left alone, so
        // neither needs a change.
        const int32_t parent = link.parentLink;
        const std::string name = link.name;
        link = replace->link;
        link.parentLink = parent;
        if (link.name.empty()) {
            link.name = name;
        }
    } else if (const auto* replace = std::get_if<ReplaceLinkWithBot>(&modification)) {
        const int32_t index = FindLink(bot, replace->linkToReplace);
        if (index < 0) {
            return missingLink(replace->linkToReplace);
        }
        const std::shared_ptr<BotPrefab> other = LoadBotPrefab(Text(replace->path), loader, forEditing, error);
        if (other == nullptr || !error.IsOK()) {
            return false;
        }
        if (other->links.empty()) {
            SetBotError(error, "Replacing bot has no links: ", Text(replace->path));
            return false;
        }
        // The other bot's root takes the replaced link's place (its children stay under it); the
        // rest of the other bot is appended under that root.
        const std::string prefix = Text(replace->prefix);
        // This reference is used only until the loop below, whose push_back may move the links to
        // new storage.
        BotLinkPrefab& link = bot.links[static_cast<size_t>(index)];
        const int32_t parent = link.parentLink;
        link = other->links[0];
        // Unlike ReplaceLink, the old name is not kept: later modifications must use the prefixed
        // name of the other bot's root. The joint of the replaced link stays, and the root joint
        // of the other bot is not used.
        link.name = prefix + link.name;
        link.parentLink = parent;
        // The other bot's link 0 is not appended, so its link i lands at offset + i - 1.
        const auto offset = static_cast<int32_t>(bot.links.size());
        for (size_t i = 1; i < other->links.size(); ++i) {
            BotLinkPrefab appended = other->links[i];
            appended.name = prefix + appended.name;
            // Parent 0 is the root that now sits at index; the others shift by one less than
            // offset. With 5 links here, index 2 and parents -1, 0, 1 in the other bot, its link 1
            // lands at 5 under 2 and its link 2 lands at 6 under 5.
            appended.parentLink = appended.parentLink == 0 ? index : appended.parentLink - 1 + offset;
            bot.links.push_back(std::move(appended));
            BotJointPrefab joint = i < other->joints.size() ? other->joints[i] : BotJointPrefab{};
            joint.name = prefix + joint.name;
            bot.joints.push_back(std::move(joint));
        }
    }
    return true;
}


// One infinite or NaN component is enough to fail the whole transform.
bool IsFinite(const tarvo::TransformRT& t) {
    for (float v : {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w, t.translation[0], t.translation[1],
                    t.translation[2]}) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// A limit that is not given counts as finite, so Validate reports nothing for it.
bool IsFinite(const std::optional<tarvo::NdArray<float, 3>>& limit) {
    if (!limit.has_value()) {
        return true;
    }
    for (float v : *limit) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// The limit of one degree of freedom of the joint: a spherical joint's limit vectors hold one angle
// per axis (d < 3); a prismatic or revolute joint's limit is a vector along its axis, measured
// along the unit axis as the engine does.
float DofLimit(const BotJointPrefab& joint, int32_t d, bool upper) {
    const std::optional<tarvo::NdArray<float, 3>>& limit = upper ? joint.maxLimit : joint.minLimit;
    // A missing limit reads as 0. The test on d also keeps the index within the three components,
    // as a Free joint below the root counts d up to 5.
    if (!limit.has_value() || d >= 3) {
        return 0.0f;
    }
    float value = 0.0f;
    if (joint.type == tarvo::ArticulatedJointType::Spherical) {
        value = (*limit)[static_cast<size_t>(d)];
    } else {
        const tarvo::NdArray<float, 3>& axis = joint.axis;
        const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        // The axis need not have unit length: with axis (0, 0, 2) and limit (0, 0, 1.5) the length
        // is 2 and the result 1.5, where the raw axis would give 3. A zero axis has no direction
        // and gives 0 instead of a division by zero.
        value = length > 0.0f ? SafeDot(*limit, SafeScale(axis, 1.0f / length)) : 0.0f;
    }
    // An infinite or NaN limit is read as 0, so that it does not reach the pose.
    return std::isfinite(value) ? value : 0.0f;
}

} // namespace

// Reads a bot file of either kind and returns it with its paths resolved and its derived data
// built, or null on failure. A mod bot comes back here through BuildBot for its base and for the
// bots it attaches, while its own key stays in tLoadingBots.
std::shared_ptr<BotPrefab> LoadBotPrefab(const std::filesystem::path& path, IBotLoader& loader, bool forEditing,
                                         tarvo::Error& error) {
    const std::filesystem::path key = NormalizeBotPath(path);
    // The set holds just the bots still open above this one, so attaching the same file twice side
    // by side is allowed, while A using B using A fails at the second A.
    if (tLoadingBots.count(key) != 0) {
        SetBotError(error, "Mod bot leads back to a bot being loaded: ", key.string());
        return nullptr;
    }
    static_assert(kMaxBotNesting == 32 && kMaxBotFilesPerBot == 256, "the errors name the limits");
    // The set does not hold this bot yet, so 32 bots may be open at once and the next level down
    // is refused.
    if (tLoadingBots.size() >= kMaxBotNesting) {
        SetBotError(error, "Bots nest deeper than 32 levels (base, AttachBot, ReplaceLinkWithBot): ", key.string());
        return nullptr;
    }
    // An empty set marks the outermost bot, which restarts the count, so nothing has to be reset
    // after a failed load. The depth limit alone would not bound the work: two attachments on each
    // level double the reads per level. A file read twice counts twice.
    tBotFilesRead = tLoadingBots.empty() ? 1 : tBotFilesRead + 1;
    if (tBotFilesRead > kMaxBotFilesPerBot) {
        SetBotError(error, "A bot reads more than 256 bot files (base, AttachBot, ReplaceLinkWithBot): ", key.string());
        return nullptr;
    }
    tLoadingBots.insert(key);
    // Takes the key out again on every way out of the function. It is set up only after the checks
    // and the insert: made earlier, a refused cycle would erase the entry of the outer bot that is
    // still loading.
    struct Leave {
        std::filesystem::path key;
        ~Leave() { tLoadingBots.erase(key); }
    } leave{key};

    const std::filesystem::path folder = key.parent_path();
    const int type = loader.GetBotFileType(path, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    // Type 1 is a mod bot file; any other type that comes without an error is read as a plain bot.
    if (type == 1) {
        std::shared_ptr<ModBotPrefab> modBot = loader.LoadModBotPrefab(path, error);
        if (modBot == nullptr || !error.IsOK()) {
            return nullptr;
        }
        // This must come before BuildBot, which opens the base and attached bots by the paths as
        // they stand.
        ResolveModBotFiles(folder, *modBot, error);
        if (!error.IsOK()) {
            return nullptr;
        }
        std::shared_ptr<BotPrefab> built = BuildBot(*modBot, loader, forEditing, error);
        // The names are checked on the finished bot, since names that differ within each file can
        // still clash once the bots are joined.
        return built != nullptr && CheckBotNames(*built, key.string(), error) ? built : nullptr;
    }
    std::shared_ptr<BotPrefab> bot = loader.LoadBotPrefab(path, error);
    if (bot == nullptr || !error.IsOK()) {
        return nullptr;
    }
    // The count and names are checked before the per-link work, so a refused bot has no paths
    // resolved and no data derived.
    if (!CheckBotLinkCount(bot->links.size(), key.string(), error) || !CheckBotNames(*bot, key.string(), error)) {
        return nullptr;
    }
    for (BotLinkPrefab& link : bot->links) {
        if (!ResolveLinkFiles(folder, link, error)) {
            return nullptr;
        }
    }
    RebuildBotData(*bot, error);
    return error.IsOK() ? bot : nullptr;
}

// Gives a mod bot that did not come through LoadBotPrefab the same path handling. botPath serves
// just to find the folder, and the file it names is not opened here.
bool ResolveModBotPaths(const std::filesystem::path& botPath, ModBotPrefab& modBot, tarvo::Error& error) {
    if (!error.IsOK()) {
        return false;
    }
    ResolveModBotFiles(NormalizeBotPath(botPath).parent_path(), modBot, error);
    return error.IsOK();
}

// Starts from the loaded base, applies the enabled modifications in order and then derives the
// bot's data. The paths in modBot must have been resolved beforehand. With an empty base the bot
// starts without links, so an enabled modification finds no link by name and fails.
std::shared_ptr<BotPrefab> BuildBot(const ModBotPrefab& modBot, IBotLoader& loader, bool forEditing,
                                    tarvo::Error& error) {
    auto bot = std::make_shared<BotPrefab>();
    if (!modBot.base.empty()) {
        std::shared_ptr<BotPrefab> base = LoadBotPrefab(Text(modBot.base), loader, forEditing, error);
        if (base == nullptr || !error.IsOK()) {
            return nullptr;
        }
        // The loaded base is edited in place from here on, so a loader that keeps a pointer to the
        // prefab it returned sees these changes.
        bot = std::move(base);
    }
    bot->name = modBot.name;
    for (const BotModification& modification : modBot.modifications) {
        const bool enabled = std::visit([](const auto& mod) { return mod.enabled; }, modification);
        if (enabled && !ApplyModification(*bot, modification, loader, forEditing, error)) {
            return nullptr;
        }
        // Checked after each modification, so that a long list of attachments stops at the first
        // one that takes the bot past the limit.
        if (!CheckBotLinkCount(bot->links.size(), Text(modBot.name), error)) {
            return nullptr;
        }
    }
    // The modifications changed parents and joints, while the child lists, transforms and degrees
    // of freedom are still those of the base.
    RebuildBotData(*bot, error);
    return error.IsOK() ? bot : nullptr;
}

// Derives the child lists, the rest transforms and the degrees of freedom from the links,
// parentLink and joints; run it again after changing any of these. The two count checks come
// before the first change to the bot, but a bad parent found later leaves the derived data partly
// rebuilt.
void RebuildBotData(BotPrefab& bot, tarvo::Error& error) {
    if (!CheckBotLinkCount(bot.links.size(), Text(bot.name), error)) {
        return;
    }
    if (bot.joints.size() != bot.links.size()) {
        SetBotError(error, "A bot needs one joint per link: ",
                    Text(bot.name) + " has " + std::to_string(bot.joints.size()) + " joints for " +
                        std::to_string(bot.links.size()) + " links.");
        return;
    }
    // A link moved under a later one comes after it again.
    SortLinksParentsFirst(bot);
    // All lists are emptied before the next loop, which appends each link to its parent's list;
    // without this a second rebuild would list the children twice.
    for (BotLinkPrefab& link : bot.links) {
        link.childLinkIndices.clear();
    }
    for (size_t i = 0; i < bot.links.size(); ++i) {
        BotLinkPrefab& link = bot.links[i];
        const int32_t parent = link.parentLink;
        // The first part refuses a first link with a parent (i 0, parent 0) and a second root (i
        // 2, parent -1). The second part refuses a link under itself or under a later one, such as
        // i 2 with parent 2, which is what a loop of parents leaves after sorting.
        if ((i == 0) != (parent < 0) || parent >= static_cast<int32_t>(i)) {
            SetBotError(error, "A link's parent must come before it: ",
                        link.name + " of bot " + Text(bot.name) +
                            " must have its parent before it (only the first link has none).");
            return;
        }
        link.parentLinkIndex = parent;
        // Joint i ties link i to its parent, so the chain runs from parent to joint to link. No
        // joint coordinate enters, so this is the placement with the joints at rest.
        link.parentFromLink = bot.joints[i].parentLinkFromJoint * link.parentJointFromLink;
        if (parent < 0) {
            link.rootFromLink = link.parentFromLink;
        } else {
            // The parent has a smaller index, so its rootFromLink was already computed in this
            // pass.
            BotLinkPrefab& parentLink = bot.links[static_cast<size_t>(parent)];
            parentLink.childLinkIndices.push_back(static_cast<int32_t>(i));
            link.rootFromLink = parentLink.rootFromLink * link.parentFromLink;
        }
    }
    bot.dofJointIndices.clear();
    for (size_t j = 0; j < bot.joints.size(); ++j) {
        // The root's own freedom is the bot's placement, not a joint coordinate.
        if (j == 0 && bot.joints[j].type == tarvo::ArticulatedJointType::Free) {
            continue;
        }
        // The joint's index is repeated once per degree of freedom: a Free root, a Revolute and a
        // Spherical joint give 1, 2, 2, 2 and a dofCount of 4. MakeBotPose relies on the entries
        // of one joint being adjacent. A root of another type than Free does count.
        for (int32_t d = 0; d < JointDofs(bot.joints[j].type); ++d) {
            bot.dofJointIndices.push_back(static_cast<int32_t>(j));
        }
    }
    bot.dofCount = static_cast<int32_t>(bot.dofJointIndices.size());
}

// Collects the problems of a bot as messages instead of stopping at the first; the error is set
// only when there is no record to write to. The bot is not changed or sorted, so links out of
// order are reported even where RebuildBotData could put them right.
void Validate(const BotPrefab& bot, ValidateResults* results, tarvo::Error& error) {
    if (results == nullptr) {
        SetBotError(error, "Validate needs a results record.", "");
        return;
    }
    results->messages.clear();
    results->linkMessages.clear();
    results->jointMessages.clear();
    // Each list is sized by its own array, so the lookups by index below hold even when the counts
    // of links and joints differ.
    results->linkMessages.resize(bot.links.size());
    results->jointMessages.resize(bot.joints.size());
    // Every message goes to the overall list, and also to the list of the link or joint it
    // concerns when one is given.
    const auto report = [&](tarvo::DynamicArray<tarvo::DynamicString>* list, const std::string& message) {
        results->messages.emplace_back(message.begin(), message.end());
        if (list != nullptr) {
            list->emplace_back(message.begin(), message.end());
        }
    };
    if (bot.links.empty()) {
        report(nullptr, "Bot " + Text(bot.name) + " has no links.");
    }
    if (bot.joints.size() != bot.links.size()) {
        report(nullptr, "Bot " + Text(bot.name) + " needs one joint per link: " + std::to_string(bot.joints.size()) +
                            " joints for " + std::to_string(bot.links.size()) + " links.");
    }
    std::set<std::string> names;
    for (size_t i = 0; i < bot.links.size(); ++i) {
        const BotLinkPrefab& link = bot.links[i];
        auto* list = &results->linkMessages[i];
        // The first link with a name passes; each later one with the same name is reported.
        if (!names.insert(link.name).second) {
            report(list, "Link name is not unique: " + link.name);
        }
        if ((i == 0) != (link.parentLink < 0) || link.parentLink >= static_cast<int32_t>(i)) {
            report(list, "Link " + link.name + " must have its parent before it (only the first link has none).");
        }
        if (!IsFinite(link.parentJointFromLink)) {
            report(list, "Link " + link.name + " has a transform that is not finite.");
        }
        // A mass of 0 is a massless link (a URDF link without an inertial, a frame), which the
        // build gives what it needs; only a mass no body can have is a problem.
        if (link.mass.has_value() && !(*link.mass >= 0.0f && std::isfinite(*link.mass))) {
            // The condition is negated so that NaN is caught too: it fails the comparison with 0,
            // whereas a plain test for a negative mass would let it through.
            report(list, "Link " + link.name + " has a mass that is negative or not finite.");
        }
    }
    for (size_t j = 0; j < bot.joints.size(); ++j) {
        const BotJointPrefab& joint = bot.joints[j];
        auto* list = &results->jointMessages[j];
        if (!IsFinite(joint.parentLinkFromJoint)) {
            report(list, "Joint " + joint.name + " has a transform that is not finite.");
        }
        if (!IsFinite(joint.minLimit) || !IsFinite(joint.maxLimit)) {
            report(list, "Joint " + joint.name + " has limits that are not finite.");
        }
    }
}

// Returns the hash of the file's bytes as 16 lower-case hex digits, or an empty string with the
// error set when the file cannot be read.
tarvo::DynamicString HashBotFile(const std::filesystem::path& path, tarvo::Error& error) {
    // Archives are hashed too, within their own limit.
    std::string bytes;
    if (!ReadBotInputFile(path, IsBotArchivePath(path) ? BotInputKind::Archive : BotInputKind::BotFile, bytes,
                          error)) {
        return {};
    }
    // The byte hash refuses an empty input; the hash of the empty text stands for an empty file.
    const uint64_t hash = bytes.empty() ? static_cast<uint64_t>(RIdidive::ComputeTypeId(""))
                                        : RIdidive::CalcHash64(bytes.data(), bytes.size());
    // Holds 16 digits and the terminator. Leading zeros are kept so that the length is fixed: a
    // hash of 255 reads 00000000000000ff.
    char text[17];
    std::snprintf(text, sizeof(text), "%016" PRIx64, hash);
    return tarvo::DynamicString(text);
}

// Gives one value per entry of dofJointIndices, in that order, so the bot's derived data must be
// up to date. This form reports no errors and puts 0 where it has no value to give.
tarvo::DynamicArray<float> MakeBotPose(const BotPrefab& bot, int32_t type) {
    static std::atomic<uint64_t> randomPoseCounter{0};
    tarvo::DynamicArray<float> pose;
    pose.reserve(bot.dofJointIndices.size());
    // Each random pose takes the next counter value as its seed, so calls differ from one another,
    // on several threads too, while the series starts over with each run of the program. The other
    // types draw no numbers and leave the counter alone.
    std::mt19937_64 random(type == static_cast<int32_t>(BotPoseType::Random) ? randomPoseCounter.fetch_add(1) : 0);
    int32_t previousJoint = -1;
    int32_t d = 0;
    for (int32_t jointIndex : bot.dofJointIndices) {
        // Counts within a run of equal joint indices: entries 1, 2, 2, 2 give d 0, 0, 1, 2. Two
        // separate runs of the same joint would both start at 0.
        d = jointIndex == previousJoint ? d + 1 : 0;
        previousJoint = jointIndex;
        // A stale index still adds a 0, so that the values after it stay at their own degree of
        // freedom.
        if (jointIndex < 0 || static_cast<size_t>(jointIndex) >= bot.joints.size()) {
            pose.push_back(0.0f);
            continue;
        }
        const BotJointPrefab& joint = bot.joints[static_cast<size_t>(jointIndex)];
        const float lower = DofLimit(joint, d, false);
        const float upper = DofLimit(joint, d, true);
        switch (static_cast<BotPoseType>(type)) {
        case BotPoseType::Min:
            pose.push_back(lower);
            break;
        case BotPoseType::Max:
            pose.push_back(upper);
            break;
        case BotPoseType::Mid:
            // A missing limit counts as 0 here, so a joint with just a maximum of 2 gets 1.
            pose.push_back(0.5f * (lower + upper));
            break;
        case BotPoseType::Random:
            // The distribution needs its lower bound not to exceed the upper one, so equal or
            // swapped limits give the lower one. A joint without limits therefore stays at 0.
            pose.push_back(lower < upper ? std::uniform_real_distribution<float>(lower, upper)(random) : lower);
            break;
        default:
            pose.push_back(0.0f);
            break;
        }
    }
    return pose;
}

} // namespace ordwin::robotics

namespace ordwin::robotics {

// The strict form of MakeBotPose: it refuses an unknown type or a stale joint index, for which the
// other overload fills in zeros.
tarvo::DynamicArray<float> MakeBotPose(const BotPrefab& bot, int32_t type, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    // The range test takes Zero as the lowest and Random as the highest pose type, so a type added
    // after Random is refused until this line is changed.
    if (type < static_cast<int32_t>(BotPoseType::Zero) || type > static_cast<int32_t>(BotPoseType::Random)) {
        SetBotError(error, "Unknown bot pose type.", " (" + std::to_string(type) + ")");
        return {};
    }
    // The whole list is checked before a pose is made, so a failure returns an empty pose and not
    // a partial one.
    for (int32_t jointIndex : bot.dofJointIndices) {
        if (jointIndex < 0 || static_cast<size_t>(jointIndex) >= bot.joints.size()) {
            SetBotError(error, "The bot's degrees of freedom name a joint it does not have; rebuild the bot first.",
                        " (joint " + std::to_string(jointIndex) + ")");
            return {};
        }
    }
    return MakeBotPose(bot, type);
}

} // namespace ordwin::robotics
