// The public road to a soft skinned actor: its parameters copied, repaired, named and checked
// before the scene's creation proper (SceneImpl::CreateSoftSkinnedActorImpl) makes anything.
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_actor_params.h"
#include "articulated/tarvo_articulated_body.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

// Turns a caller's soft skinned parameters into an actor by working on one private copy that each
// step reads or rewrites in turn. Skeleton names are settled first, since the default names of
// soft parts, the duplicate check and the attach links all depend on them. The helpers report
// through a shared Error, and the entry function tests it between stages, so the first stage that
// fails ends the call with a null actor. Only a copy that passes them all reaches the shape lookup
// and the scene implementation.
bool HasForbiddenCharacter(std::string_view name) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it and only the two slashes would be found.
    return name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// Links and soft parts share one namespace of local names.
void CheckNestedLocalName(std::unordered_set<std::string>& seen, const std::string& name, Error& error) {
    if (name.empty()) {
        TARVO_SET_ERROR(error, "Nested actor local name must be non-empty.");
    } else if (HasForbiddenCharacter(name)) {
        TARVO_SET_ERROR(error, "Nested actor local name must not contain '/', '\\', or embedded NUL characters.");
    } else if (!seen.insert(name).second) {
        // insert doubles as the test and the record, so a name is remembered only once it has
        // passed the checks above.
        TARVO_SET_ERROR(error, "Duplicate nested actor local name.");
    }
}

// Unnamed parts take "soft_<index>", or the first free "soft_<k>" when that name is taken.
void NameSoftParts(SoftSkinnedActorParams& params) {
    // Every given name is gathered before any is made up, so a default can't collide with a part
    // further down the list.
    std::unordered_set<std::string> taken;
    for (const ArticulatedLinkParams& link : params.skeletonParams.links) {
        taken.insert(link.name);
    }
    for (const SoftActorParams& part : params.softParams) {
        if (!part.name.empty()) {
            taken.insert(part.name);
        }
    }
    for (size_t i = 0; i < params.softParams.size(); ++i) {
        SoftActorParams& part = params.softParams[i];
        if (!part.name.empty()) {
            continue;
        }
        std::string name = FormatString("soft_%d", int(i));
        // The search restarts at 0 and ends at the first gap. With a link called "soft_0" and two
        // unnamed parts, part 0 finds soft_0 taken and becomes soft_1; part 1 then finds soft_1
        // taken and becomes soft_2.
        for (int k = 0; taken.count(name) != 0; ++k) {
            name = FormatString("soft_%d", k);
        }
        part.name = name;
        // Recorded at once so that the next unnamed part sees it.
        taken.insert(name);
    }
}

void CheckAttachLinks(const SoftSkinnedActorParams& params, const std::unordered_set<std::string>& linkNames,
                      Error& error) {
    // An empty list is valid and asks for no attachment by name; otherwise three parts need
    // exactly three entries. Several entries may name the same link, as duplicates are not
    // refused.
    if (params.softAttachLinks.empty()) {
        return;
    }
    if (params.softAttachLinks.size() != params.softParams.size()) {
        TARVO_SET_ERROR(error, "SoftSkinnedActorParams::softAttachLinks must be empty or 1-to-1 with softParams.");
        return;
    }
    for (const std::string& link : params.softAttachLinks) {
        if (link.empty()) {
            TARVO_SET_ERROR(error, "SoftSkinnedActorParams::softAttachLinks entries must be non-empty.");
        } else if (HasForbiddenCharacter(link)) {
            TARVO_SET_ERROR(error, "SoftSkinnedActorParams::softAttachLinks entries must not contain '/', '\\', or "
                                   "embedded NUL characters.");
        } else if (linkNames.count(link) == 0) {
            TARVO_SET_ERROR(error, "SoftSkinnedActorParams::softAttachLinks entry does not match any skeleton link "
                                   "local name.");
        }
        // Stops at the first bad entry, so a later one can't add to or replace its error.
        if (!error.IsOK()) {
            return;
        }
    }
}

void CheckEnergyTerms(const SoftSkinnedActorParams& params, Error& error) {
    // A term enabled on the whole actor serves every part, so one flag here lifts the per-part
    // requirement below. Without it, a part with only hasStress passes and a part with neither
    // inertia nor stress fails.
    const bool posed = params.hasGravity || params.hasInertia || params.hasStress;
    for (const SoftActorParams& part : params.softParams) {
        if (part.hasGravity) {
            TARVO_SET_ERROR(error, "Must disable gravity for underlying soft skinned actors.");
        }
        if (!posed && !part.hasInertia && !part.hasStress) {
            TARVO_SET_ERROR(error, "Each underlying soft skinned actor must have at least one energy term enabled: "
                                   "gravity, inertia or stress on the SoftSkinnedActorParams (posed), or inertia or "
                                   "stress on its SoftActorParams (unposed).");
        }
    }
}

// NaN fails: the comparison is written so that it holds only for close numbers.
bool Near(float value, float target) {
    return std::fabs(value - target) <= 1e-6f;
}

// The parts' shapes live in the skeleton's frame: each worldFromLocal must be the identity, and a
// nearly exact one is made exact.
void CheckPartFrames(SoftSkinnedActorParams& params, Error& error) {
    for (SoftActorParams& part : params.softParams) {
        const Quaternion& q = part.worldFromLocal.rotation;
        const NdArray<float, 3>& t = part.worldFromLocal.translation;
        // The tolerance applies to each component separately: a translation of 5e-7 along one axis
        // is accepted and then reset, while 2e-6 is an error.
        const bool identity = Near(q.x, 0.0f) && Near(q.y, 0.0f) && Near(q.z, 0.0f) && Near(q.w, 1.0f) &&
                              Near(t[0], 0.0f) && Near(t[1], 0.0f) && Near(t[2], 0.0f);
        if (!identity) {
            TARVO_SET_ERROR(error, "SoftActorParams::worldFromLocal must be identity for nested soft actors of a "
                                   "soft-skinned actor; the soft actor's shape must be defined directly in the "
                                   "articulated actor's reference frame.");
            return;
        }
        part.worldFromLocal = TransformRT{};
    }
}

} // namespace

namespace experimental {

Actor* CreateSoftSkinnedActor(Scene* scene, const SoftSkinnedActorParams& params,
                              const ExperimentalSoftSkinnedActorParams& experimentalParams, Error& error) {
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Null scene pointer.");
    }
    // Also catches an error the caller passed in already set, in which case nothing is attempted.
    if (!error.IsOK()) {
        return nullptr;
    }
    SoftSkinnedActorParams copy = params;
    // A reference into the copy, so corrections made through it are what the later checks and the
    // creation call see; the caller's params stay untouched.
    ArticulatedActorParams& skeleton = copy.skeletonParams;
    AutoCorrect(skeleton, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    for (const ArticulatedLinkParams& link : skeleton.links) {
        TARVO_ASSERT_MSG(!link.name.empty(), "Expected skeleton link names to be autocorrected first.");
    }
    // Must follow AutoCorrect: default part names avoid only the link names that exist at this
    // point.
    NameSoftParts(copy);
    Validate(skeleton, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    // Two sets, because names goes on to collect soft parts as well, while linkNames must hold
    // links alone; otherwise a part could be attached to another soft part.
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> linkNames;
    for (const ArticulatedLinkParams& link : skeleton.links) {
        CheckNestedLocalName(names, link.name, error);
        linkNames.insert(link.name);
        if (!error.IsOK()) {
            return nullptr;
        }
    }
    for (const SoftActorParams& part : copy.softParams) {
        // Runs against the set already filled with links, so a part called like a link is reported
        // as a duplicate.
        CheckNestedLocalName(names, part.name, error);
        if (!error.IsOK()) {
            return nullptr;
        }
    }
    // Matches against names as they stand after AutoCorrect, including any it filled in.
    CheckAttachLinks(copy, linkNames, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    CheckEnergyTerms(copy, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    // The last step that changes the copy: near-identity frames are made exact here, before
    // creation reads them.
    CheckPartFrames(copy, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    const std::shared_ptr<const ArticulatedBodyShape> shape = GetArticulatedShape(skeleton, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    auto* impl = VerifiedCast<SceneImpl*>(scene);
    Actor* actor = impl->CreateSoftSkinnedActorImpl(copy, experimentalParams, shape, error);
    if (actor == nullptr || !error.IsOK()) {
        return nullptr;
    }
    // Done only once the actor exists, since the skin parameters are stored against it. They come
    // from the corrected skeleton, and a skeleton without a skin skips this.
    if (skeleton.skin.has_value()) {
        impl->KeepSkinExportParams(actor, *skeleton.skin);
    }
    return actor;
}

} // namespace experimental
} // namespace tarvo
