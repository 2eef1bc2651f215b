#include "prefab/tarvo_prefab.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include <picojson.h>

#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_context.h"

namespace fs = std::filesystem;

namespace tarvo::prefab {
namespace {

constexpr const char* kSelfReferenceMessage = "A prefab references itself, directly or indirectly.";
constexpr const char* kStringLoadMessage = "Failed to parse prefab from JSON string. See log (above) for details.";
constexpr const char* kFileLoadMessage = "Failed to open prefab file for reading. See log (above) for details.";

// Reading reports keys that no field knows (and keys of fields never written), not missing keys:
// an absent key keeps its default. Enumerations are written as item names, so a number in their
// place is a value of the wrong kind: read as it stands, it could name no item at all.
constexpr RIdidive::DeserializeFlags kReadFlags =
    RIdidive::DeserializeFlags::ReportUnknownFields | RIdidive::DeserializeFlags::EnumNamesOnly;

const RIdidive::TypeInfo& DocumentType() {
    return RIdidiveTypeTraits<ScenePrefab>::GetTypeInfo();
}

DynamicString ToDynamicString(std::string_view text) {
    return DynamicString(text.data(), text.size());
}

// ---- limits

// Counts the elements of every JSON array in text, stopping once the count passes limit. Only the
// structure is followed (strings skipped, brackets and commas counted); malformed text is left to
// the parser. Nesting deeper than the parser accepts ends the count: the parser refuses the text
// at that point, before anything behind it is read.
bool ArrayElementsWithin(std::string_view text, size_t limit) {
    constexpr size_t kMaxDepth = 128;
    // true for an array, false for an object.
    bool isArray[kMaxDepth] = {};
    size_t depth = 0;
    size_t elements = 0;
    bool inString = false;
    bool escaped = false;
    bool awaitingFirst = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        if (awaitingFirst) {
            awaitingFirst = false;
            if (c != ']') {
                ++elements;
            }
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (depth == kMaxDepth) {
                return true;
            }
            isArray[depth++] = c == '[';
            awaitingFirst = c == '[';
            break;
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
            }
            break;
        case ',':
            if (depth > 0 && isArray[depth - 1]) {
                ++elements;
            }
            break;
        default:
            break;
        }
        if (elements > limit) {
            return false;
        }
    }
    return true;
}

// ---- reading files

// The text of the prefab file at path. Only a regular file is read, and at most the text limit of
// it: opening never waits (a FIFO without a writer), and a device or a folder is refused before
// anything is read. Failures are logged on the Error channel.
// The refusal of a text holding a number beyond the double range, naming the source and the key;
// `otherwise` when the text was refused for another reason.
const char* OutOfRangeMessage(const std::string& start, const std::string& outOfRange, const char* otherwise) {
    if (outOfRange.empty()) {
        return otherwise;
    }
    return KeepErrorText(start + outOfRange + ".", otherwise);
}

bool ReadPrefabFile(const std::string& path, std::string& text) {
    return ReadRegularFile(path, kMaxPrefabTextBytes, text, "prefab file") == RegularFileRead::Ok;
}

// ---- paths

bool LooksAbsolute(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    return path[0] == '/' || path[0] == '~' || path.find(":/") != std::string_view::npos ||
           path.find(":\\") != std::string_view::npos || path.substr(0, 2) == "\\\\";
}

// The form in which two paths to one file compare equal: existing leading parts resolved through
// the file system (links followed), the rest normalised; the lexical normal form when the file
// system reports an error.
DynamicString CanonicalPath(std::string_view path) {
    const fs::path original{std::string(path)};
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(original, ec);
    if (ec) {
        canonical = original.lexically_normal();
    }
    return ToDynamicString(canonical.native());
}

// ---- nested documents

enum class LoadMode {
    // Every reference read again, every shape loaded again.
    Reload,
    // Only references without a document and shapes without a handle.
    Complete,
};

// Puts the document on a walk's chain of documents, refusing one that is on it already, and gives
// the base of its "./" paths. False (and nothing pushed) when the error holds a failure after it.
bool EnterDocument(DynamicArray<const ScenePrefab*>& chain, const ScenePrefab& document, Error& error,
                   std::string_view& base) {
    if (std::find(chain.begin(), chain.end(), &document) != chain.end()) {
        TARVO_SET_ERROR(error, kSelfReferenceMessage);
    }
    if (!error.IsOK()) {
        return false;
    }
    chain.push_back(&document);
    base = document.filePath ? std::string_view(*document.filePath) : std::string_view();
    return true;
}

struct NestedWalk {
    std::string_view rootPath;
    LoadMode mode;
    Error& error;
    // The documents from the start to the one being walked, and the canonical paths of the files
    // referenced on that way.
    DynamicArray<const ScenePrefab*> documents;
    DynamicArray<DynamicString> files;
    size_t reached = 0;
};

void WalkNestedPrefabs(ScenePrefab& document, NestedWalk& walk) {
    std::string_view base;
    if (!EnterDocument(walk.documents, document, walk.error, base)) {
        return;
    }
    for (PrefabReference& reference : document.prefabs) {
        const DynamicString full = GetPrefabFullPath(reference.path, walk.rootPath, base);
        bool onFileChain = false;
        if (!reference.path.empty()) {
            DynamicString canonical = CanonicalPath(full);
            if (std::find(walk.files.begin(), walk.files.end(), canonical) != walk.files.end()) {
                TARVO_SET_ERROR(walk.error, kSelfReferenceMessage);
                break;
            }
            walk.files.push_back(std::move(canonical));
            onFileChain = true;
        }
        if (!WithinNestingLimits(walk.documents.size(), walk.reached, full)) {
            TARVO_SET_ERROR(walk.error, kNestingLimitMessage);
        } else {
            if (walk.mode == LoadMode::Reload || reference.loadedPrefab == nullptr) {
                // Stored also when the read failed: completion does not try that reference again.
                reference.loadedPrefab = std::make_shared<ScenePrefab>(ShallowLoadFromFile(full, walk.error));
            }
            WalkNestedPrefabs(*reference.loadedPrefab, walk);
        }
        if (onFileChain) {
            walk.files.pop_back();
        }
        if (!walk.error.IsOK()) {
            break;
        }
    }
    walk.documents.pop_back();
}

void RunNestedWalk(ScenePrefab& prefab, std::string_view rootPath, LoadMode mode, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    NestedWalk walk{rootPath, mode, error, {}, {}, 0};
    WalkNestedPrefabs(prefab, walk);
}

// ---- shapes

enum class ShapeKind {
    // A model file, loaded by the context.
    Model,
    // A Warp Flow file.
    Flow,
};

// Per document: the handle of every shape already loaded, by the key text of its load; model
// shapes and Warp Flow models apart, since one file read as each gives two different shapes.
struct ShapeTable {
    std::unordered_map<std::string, ShapeHandle> models;
    std::unordered_map<std::string, ShapeHandle> flows;
};

struct ShapeWalk {
    std::string_view rootPath;
    Context* context;
    LoadMode mode;
    Error& error;
    DynamicArray<const ScenePrefab*> documents;
    size_t reached = 0;
};

// The placement of one shape load.
struct ShapePlacement {
    NdArray<float, 3> scale;
    Quaternion rotation;
    NdArray<float, 3> translation;
};

NdArray<float, 3> Scaled(const NdArray<float, 3>& v, float s) {
    return {v[0] * s, v[1] * s, v[2] * s};
}

// Loads the shape file at `path` (as the document writes it) into `handle`; false on a failure,
// which the error then holds. Equal loads within one document share the first one's handle.
bool LoadOneShape(ShapeWalk& walk, ShapeTable& table, std::string_view base, std::string_view path,
                  const ShapePlacement& placement, ShapeHandle& handle, ShapeKind kind) {
    if (walk.mode == LoadMode::Complete && handle.value != 0) {
        return true;
    }
    if (path.empty()) {
        TARVO_SET_ERROR(walk.error, "Empty shape file path.");
        return false;
    }
    detail::TarvoShapeKey key;
    key.fullPath = GetPrefabFullPath(path, walk.rootPath, base);
    key.shapeScale = placement.scale;
    key.shapeRotation = placement.rotation;
    key.shapeTranslation = placement.translation;
    const std::string keyText =
        RIdidive::detail::SaveToJsonString(&key, RIdidiveTypeTraits<detail::TarvoShapeKey>::GetTypeInfo(), false);
    ShapeHandle& known = (kind == ShapeKind::Flow ? table.flows : table.models)[keyText];
    if (known.value != 0) {
        handle = known;
        return true;
    }
    const std::string full(key.fullPath.data(), key.fullPath.size());
    std::error_code ec;
    const fs::file_status status = full.find('\0') == std::string::npos ? fs::status(full, ec) : fs::file_status{};
    if (ec || status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
        TARVO_SET_ERROR(walk.error, "File not found.");
        return false;
    }
    if (status.type() != fs::file_type::regular) {
        TARVO_SET_ERROR(walk.error, "Shape file is not a regular file.");
        return false;
    }
    if (kind == ShapeKind::Flow) {
        // This build has no Warp Flow models: the context's own refusal reports it.
        handle = experimental::CreateWarpFlowShape(walk.context, WarpFlowModelParams{},
                                                   static_cast<NeuralComputeType>(0), 0, walk.error);
    } else if (walk.context == nullptr) {
        TARVO_SET_ERROR(walk.error, "Invalid context");
        handle = ShapeHandle{};
    } else {
        TransformRT transform;
        transform.rotation = placement.rotation;
        transform.translation = placement.translation;
        handle = walk.context->LoadShapeFromFile(full, placement.scale, transform, walk.error);
    }
    if (!walk.error.IsOK()) {
        return false;
    }
    known = handle;
    return true;
}

std::string ResolvedForLog(const ShapeWalk& walk, std::string_view base, std::string_view path) {
    return std::string(GetPrefabFullPath(path, walk.rootPath, base));
}

void LoadArticulatedShapes(ShapeWalk& walk, ShapeTable& table, std::string_view base, ArticulatedActorPrefab& actor,
                           float s) {
    if (!walk.error.IsOK()) {
        return;
    }
    const float f = s * actor.scale;
    for (ArticulatedLinkPrefab& link : actor.links) {
        if (link.shape.empty()) {
            continue;
        }
        const ShapePlacement placement{Scaled(link.shapeScale, f), link.shapeRotation,
                                       Scaled(link.shapeTranslation, f)};
        if (!LoadOneShape(walk, table, base, link.shape, placement, link.ArticulatedLinkParams::shape,
                          ShapeKind::Model)) {
            TARVO_LOG_ERROR("Prefab failed to load articulated link shape \"%s\", referenced by articulated actor "
                            "\"%s\"",
                            ResolvedForLog(walk, base, link.shape).c_str(), actor.name.c_str());
            return;
        }
    }
    if (actor.skin && !actor.skin->shape.empty()) {
        ArticulatedSkinPrefab& skin = *actor.skin;
        const ShapePlacement placement{{f, f, f}, Quaternion::Identity(), {0.0f, 0.0f, 0.0f}};
        if (!LoadOneShape(walk, table, base, skin.shape, placement, skin.ArticulatedSkinParams::shape,
                          ShapeKind::Model)) {
            TARVO_LOG_ERROR("Prefab failed to load skin shape \"%s\", referenced by articulated actor \"%s\"",
                            ResolvedForLog(walk, base, skin.shape).c_str(), actor.name.c_str());
        }
    }
}

// The shape of a rigid or soft actor record: its scale per axis and its shape offset times s. The
// failure's line names the record's kind.
template <typename Record>
bool LoadActorShape(ShapeWalk& walk, ShapeTable& table, std::string_view base, Record& actor, ShapeHandle& handle,
                    const char* kind, float s) {
    const ShapePlacement placement{Scaled(actor.scale, s), actor.shapeRotation, Scaled(actor.shapeTranslation, s)};
    if (LoadOneShape(walk, table, base, actor.shape, placement, handle, ShapeKind::Model)) {
        return true;
    }
    TARVO_LOG_ERROR("Prefab failed to load shape \"%s\", referenced by %s actor \"%s\"",
                    ResolvedForLog(walk, base, actor.shape).c_str(), kind, actor.name.c_str());
    return false;
}

void LoadSoftShapes(ShapeWalk& walk, ShapeTable& table, std::string_view base, SoftActorPrefab& actor, float s) {
    if (!walk.error.IsOK() || !LoadActorShape(walk, table, base, actor, actor.SoftActorParams::shape, "soft", s)) {
        return;
    }
    if (!actor.flow.empty()) {
        const ShapePlacement flowPlacement{{s, s, s}, Quaternion::Identity(), {0.0f, 0.0f, 0.0f}};
        if (!LoadOneShape(walk, table, base, actor.flow, flowPlacement, actor.flowShape, ShapeKind::Flow)) {
            TARVO_LOG_ERROR("Prefab failed to load Warp Flow file \"%s\", referenced by soft actor \"%s\"",
                            ResolvedForLog(walk, base, actor.flow).c_str(), actor.name.c_str());
        }
    }
}

void WalkShapes(ScenePrefab& document, ShapeWalk& walk, float s) {
    std::string_view base;
    if (!EnterDocument(walk.documents, document, walk.error, base)) {
        return;
    }
    ShapeTable table;
    ActorLists& actors = document.actors;
    for (ArticulatedActorPrefab& actor : actors.articulated) {
        LoadArticulatedShapes(walk, table, base, actor, s);
    }
    for (RigidActorPrefab& actor : actors.rigid) {
        if (!walk.error.IsOK()) {
            break;
        }
        LoadActorShape(walk, table, base, actor, actor.RigidActorParams::shape, "rigid", s);
    }
    for (SoftActorPrefab& actor : actors.soft) {
        LoadSoftShapes(walk, table, base, actor, s);
    }
    for (SoftSkinnedActorPrefab& actor : actors.softSkinned) {
        if (!walk.error.IsOK()) {
            break;
        }
        LoadArticulatedShapes(walk, table, base, actor.skeletonParams, s);
        for (SoftActorPrefab& part : actor.softParams) {
            LoadSoftShapes(walk, table, base, part, s);
        }
    }
    for (PrefabReference& reference : document.prefabs) {
        if (!walk.error.IsOK()) {
            break;
        }
        if (reference.loadedPrefab == nullptr) {
            continue;
        }
        const ScenePrefab& nested = *reference.loadedPrefab;
        const std::string_view name = nested.filePath ? std::string_view(*nested.filePath) : reference.path;
        if (!WithinNestingLimits(walk.documents.size(), walk.reached, name)) {
            TARVO_SET_ERROR(walk.error, kNestingLimitMessage);
        } else {
            WalkShapes(*reference.loadedPrefab, walk, s * reference.scale);
        }
        if (!walk.error.IsOK()) {
            const std::string nameText(name);
            TARVO_LOG_ERROR("Prefab failed to load shapes for nested prefab \"%s\"", nameText.c_str());
        }
    }
    walk.documents.pop_back();
}

void RunShapeWalk(ScenePrefab& prefab, std::string_view rootPath, Context* context, LoadMode mode, Error& error,
                  float scale) {
    if (!error.IsOK()) {
        return;
    }
    ShapeWalk walk{rootPath, context, mode, error, {}, 0};
    WalkShapes(prefab, walk, scale);
}

ScenePrefab CompleteOrEmpty(ScenePrefab document, std::string_view rootPath, Context* context, Error& error,
                            float scale) {
    RunNestedWalk(document, rootPath, LoadMode::Reload, error);
    RunShapeWalk(document, rootPath, context, LoadMode::Reload, error, scale);
    if (!error.IsOK()) {
        return ScenePrefab{};
    }
    return document;
}

} // namespace

// ---- limits and reading

bool WithinNestingLimits(size_t depth, size_t& reached, std::string_view where) {
    const std::string name(where);
    if (depth > kMaxNestingDepth) {
        TARVO_LOG_ERROR("Prefab \"%s\" would be nested %zu levels deep; at most %zu levels are followed.", name.c_str(),
                        depth, kMaxNestingDepth);
        return false;
    }
    if (++reached > kMaxNestedPrefabs) {
        TARVO_LOG_ERROR("Prefab \"%s\" would be nested prefab number %zu of this call; at most %zu are followed.",
                        name.c_str(), reached, kMaxNestedPrefabs);
        return false;
    }
    return true;
}

bool PrefabTextWithinLimits(std::string_view text, const char* source) {
    if (text.size() > kMaxPrefabTextBytes) {
        TARVO_LOG_ERROR("Prefab text of %s holds %zu bytes, above the limit of %zu bytes (64 MiB).", source,
                        text.size(), kMaxPrefabTextBytes);
        return false;
    }
    if (!ArrayElementsWithin(text, kMaxPrefabArrayElements)) {
        TARVO_LOG_ERROR("Prefab text of %s holds more than %zu JSON array elements, the limit.", source,
                        kMaxPrefabArrayElements);
        return false;
    }
    return true;
}

bool ReadPrefabText(std::string_view text, const char* source, ScenePrefab& document, int& issues,
                    std::string* numberOutOfRange) {
    issues = 0;
    if (!PrefabTextWithinLimits(text, source)) {
        return false;
    }
    try {
        picojson::value json;
        size_t end = 0;
        std::string parseError = RIdidive::detail::ParseJsonText(text, json, &end);
        // One value and nothing after it: a second document behind the first would be lost.
        if (parseError.empty() && text.find_first_not_of(" \t\n\r", end) != std::string_view::npos) {
            parseError = "more text follows the document at offset " + std::to_string(end);
        }
        if (!parseError.empty()) {
            TARVO_LOG_ERROR("Prefab text of %s is not valid JSON: %s", source, parseError.c_str());
            // A number beyond the double range is named by its key; other syntax errors quote the
            // text itself, which stays in the log.
            if (numberOutOfRange != nullptr && parseError.rfind("number out of range", 0) == 0) {
                *numberOutOfRange = std::move(parseError);
            }
            return false;
        }
        DocumentType().Deserialize(json, &document, kReadFlags, issues);
    } catch (const std::exception& failure) {
        TARVO_LOG_ERROR("Reading the prefab text of %s failed: %s", source, failure.what());
        return false;
    }
    return true;
}

// ---- paths

DynamicString GetPrefabFullPath(std::string_view path, std::string_view rootPath,
                                std::string_view referencingFilePath) {
    if (path.size() >= 2 && path.substr(0, 2) == "./" && !referencingFilePath.empty()) {
        const std::string_view rest = path.substr(2);
        if (!rest.empty() && rest.front() == '/') {
            return ToDynamicString(rest);
        }
        DynamicString full = ToDynamicString(fs::path(std::string(referencingFilePath)).parent_path().native());
        if (!full.empty() && full.back() != '/') {
            full += '/';
        }
        full.append(rest.data(), rest.size());
        return full;
    }
    if (LooksAbsolute(path)) {
        return ToDynamicString(path);
    }
    DynamicString full = ToDynamicString(rootPath);
    if (!full.empty() && full.back() != '/' && full.back() != '\\') {
        full += '/';
    }
    full.append(path.data(), path.size());
    return full;
}

// ---- shallow loads and saves

ScenePrefab ShallowLoadFromJsonString(std::string_view json, Error& error) {
    if (!error.IsOK()) {
        return ScenePrefab{};
    }
    ScenePrefab document;
    int issues = 0;
    std::string outOfRange;
    if (!ReadPrefabText(json, "a JSON string", document, issues, &outOfRange) || issues != 0) {
        TARVO_SET_ERROR(error, OutOfRangeMessage("Prefab text holds a ", outOfRange, kStringLoadMessage));
        return ScenePrefab{};
    }
    return document;
}

ScenePrefab ShallowLoadFromFile(std::string_view path, Error& error) {
    if (!error.IsOK()) {
        return ScenePrefab{};
    }
    const std::string pathText(path);
    std::string text;
    ScenePrefab document;
    int issues = 0;
    const std::string source = "file \"" + pathText + "\"";
    std::string outOfRange;
    if (!ReadPrefabFile(pathText, text) || !ReadPrefabText(text, source.c_str(), document, issues, &outOfRange)) {
        TARVO_SET_ERROR(error, OutOfRangeMessage("Prefab " + source + " holds a ", outOfRange, kFileLoadMessage));
        return ScenePrefab{};
    }
    if (issues > 0) {
        TARVO_LOG_WARNING("Prefab file \"%s\" was read with %d issues: the keys involved were ignored or kept their "
                          "defaults, and saving the document over this file would drop them.",
                          pathText.c_str(), issues);
    }
    document.filePath = ToDynamicString(path);
    document.loadIssueCount = issues;
    return document;
}

namespace {

// An export's numbers are placements, gains and settings, where the sign of a zero means nothing:
// the JSON form's "-0.0" beside "0" would only make equal exports differ.
void WritePositiveZeros(picojson::value& value) {
    if (value.is<double>()) {
        if (value.get<double>() == 0.0) {
            value = picojson::value(0.0);
        }
    } else if (value.is<picojson::array>()) {
        for (picojson::value& element : value.get<picojson::array>()) {
            WritePositiveZeros(element);
        }
    } else if (value.is<picojson::object>()) {
        for (auto& member : value.get<picojson::object>()) {
            WritePositiveZeros(member.second);
        }
    }
}

} // namespace

DynamicString SaveToJsonString(const ScenePrefab& prefab, Error& error) {
    if (!error.IsOK()) {
        return DynamicString();
    }
    return ToDynamicString(RIdidive::detail::SaveToJsonString(&prefab, DocumentType(), true));
}

DynamicString SaveExportToJsonString(const ScenePrefab& prefab, Error& error) {
    if (!error.IsOK()) {
        return DynamicString();
    }
    picojson::value document;
    DocumentType().Serialize(&prefab, document);
    WritePositiveZeros(document);
    return ToDynamicString(RIdidive::detail::WriteJsonText(document, true));
}

void SaveExportToJsonFile(const ScenePrefab& prefab, std::string_view path, Error& error) {
    const DynamicString text = SaveExportToJsonString(prefab, error);
    if (error.IsOK()) {
        WriteFile(fs::path(std::string(path)), Span<const char>(text.data(), text.size()), error);
    }
}

void SaveToJsonFile(const ScenePrefab& prefab, std::string_view path, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (prefab.loadIssueCount > 0 && prefab.filePath && !path.empty() &&
        CanonicalPath(path) == CanonicalPath(*prefab.filePath)) {
        const std::string pathText(path);
        TARVO_LOG_ERROR("Not saving over \"%s\": the document was read from it with %d issues, whose data it does "
                        "not hold. Set loadIssueCount to 0 to save anyway.",
                        pathText.c_str(), prefab.loadIssueCount);
        TARVO_SET_ERROR(error, "Prefab was loaded with issues; saving it over its file would drop data.");
        return;
    }
    const DynamicString text = SaveToJsonString(prefab, error);
    WriteFile(fs::path(std::string(path)), Span<const char>(text.data(), text.size()), error);
}

// ---- full loads

void LoadNestedPrefabs(ScenePrefab& prefab, std::string_view rootPath, Error& error) {
    RunNestedWalk(prefab, rootPath, LoadMode::Reload, error);
}

void LoadShapes(ScenePrefab& prefab, std::string_view rootPath, Context* context, Error& error) {
    RunShapeWalk(prefab, rootPath, context, LoadMode::Reload, error, 1.0f);
}

void EnsureFullyLoaded(ScenePrefab& prefab, std::string_view rootPath, Context* context, Error& error) {
    RunNestedWalk(prefab, rootPath, LoadMode::Complete, error);
    RunShapeWalk(prefab, rootPath, context, LoadMode::Complete, error, 1.0f);
}

ScenePrefab LoadFromFileWithScale(std::string_view path, std::string_view rootPath, Context* context, Error& error,
                                  float scaleFactor) {
    if (!error.IsOK()) {
        return ScenePrefab{};
    }
    return CompleteOrEmpty(ShallowLoadFromFile(path, error), rootPath, context, error, scaleFactor);
}

ScenePrefab LoadFromFile(std::string_view path, std::string_view rootPath, Context* context, Error& error) {
    return LoadFromFileWithScale(path, rootPath, context, error, 1.0f);
}

ScenePrefab LoadFromJsonString(std::string_view json, std::string_view rootPath, Context* context, Error& error) {
    if (!error.IsOK()) {
        return ScenePrefab{};
    }
    return CompleteOrEmpty(ShallowLoadFromJsonString(json, error), rootPath, context, error, 1.0f);
}

} // namespace tarvo::prefab

// clang-format off
SR_BeginStructNamed("TarvoShapeKey", tarvo::prefab::detail::TarvoShapeKey)
    SR_Field(fullPath)
    SR_Field(shapeScale)
    SR_Field(shapeRotation)
    SR_Field(shapeTranslation)
SR_EndStruct()
// clang-format on
