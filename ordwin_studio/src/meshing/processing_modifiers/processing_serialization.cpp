/*
 * Turns a modifier stack, the editor state and the reference models into JSON text and back, and
 * moves that text to and from disk. The reflected structs go through ToJson and FromJson, while
 * each method saves and loads its own properties. Saving and loading share one path rule run in
 * opposite directions; saving converts paths in copies, so the caller's models and methods keep
 * theirs. Building the text and writing it are separate steps, and both need the same pipeline
 * path for the stored relative paths to resolve on the next load.
 */
#include "meshing/processing_modifiers/processing_serialization.h"

#include <picojson.h>

#include <cctype>
#include <fstream>
#include <system_error>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/log.h"

// ToJson and FromJson work from the fields registered here, so a new member of one of these
// structs needs its own line to be stored.
SR_BeginStructNamed("ordwin::studio::ProcessingEditorState", ordwin::studio::ProcessingEditorState)
    SR_Field(cadScale)
    SR_Field(cadRotation)
    SR_Field(cadTranslation)
SR_EndStruct()

SR_BeginStructNamed("ordwin::studio::ReferenceModelState", ordwin::studio::ReferenceModelState)
    SR_Field(type)
    SR_Field(path)
    SR_Field(scale)
    SR_Field(rotation)
    SR_Field(translation)
    SR_Field(showSurface)
    SR_Field(showWireframe)
    SR_Field(opacity)
    SR_Field(color)
    SR_Field(overrideColor)
SR_EndStruct()

SR_BeginStructNamed("ordwin::studio::ProcessingEntryHeader", ordwin::studio::ProcessingEntryHeader)
    SR_Field(modifier)
    SR_Field(method)
    SR_Field(enabled)
    SR_Field(collapsed)
SR_EndStruct()

namespace ordwin::studio {

namespace {

// SerializeModifier relies on a reflected struct coming out as a JSON object, because it adds
// "properties" to the result.
template <typename T> picojson::value ToJson(const T& value) {
    picojson::value out;
    RIdidiveTypeTraits<T>::GetTypeInfo().Serialize(&value, out);
    return out;
}

// Reads over the value's current content; nothing is reported, absent keys keep their values.
template <typename T> void FromJson(const picojson::value& in, T& value) {
    int issues = 0;
    RIdidiveTypeTraits<T>::GetTypeInfo().Deserialize(in, &value, RIdidive::DeserializeFlags::None, issues);
}

enum class PathDirection { ToRelative, ToAbsolute };

// The path rule of both directions: empty paths, and every path when there is no pipeline path,
// stay as they are; a path that does not convert is kept with a warning.
void ConvertPath(tarvo::DynamicString& path, const std::filesystem::path& pipelinePath, PathDirection direction) {
    if (path.empty() || pipelinePath.empty()) {
        return;
    }
    // The error stays local: a path that fails to convert must not fail the whole save or load.
    tarvo::Error error;
    if (direction == PathDirection::ToRelative) {
        if (!ordwin::robotics::MakePathRelative(path, pipelinePath, ordwin::robotics::kPathBaseIsFile, error)) {
            TARVO_LOG_WARNING("Could not store processing-pipeline path '%s' relative to '%s'; keeping it absolute.",
                              path.c_str(), pipelinePath.c_str());
        }
    } else if (!ordwin::robotics::MakePathAbsolute(path, pipelinePath, ordwin::robotics::kPathBaseIsFile, error)) {
        TARVO_LOG_WARNING("Could not resolve processing-pipeline path '%s' against '%s'; leaving it unchanged.",
                          path.c_str(), pipelinePath.c_str());
    }
}

// The method's path-valued properties that are present as strings, converted in place.
void ConvertPathProperties(picojson::value& properties, const MeshProcessingMethod& method,
                           const std::filesystem::path& pipelinePath, PathDirection direction) {
    if (!properties.is<picojson::object>()) {
        return;
    }
    picojson::object& members = properties.get<picojson::object>();
    // Only the method knows which of its properties are paths, so other strings are left alone
    // even when they look like one.
    for (std::string_view name : method.GetPathPropertyNames()) {
        const auto found = members.find(std::string(name));
        if (found == members.end() || !found->second.is<std::string>()) {
            continue;
        }
        // This refers into the value that the assignment below replaces, so it must not be used
        // after that.
        const std::string& text = found->second.get<std::string>();
        tarvo::DynamicString path(text.data(), text.size());
        ConvertPath(path, pipelinePath, direction);
        found->second = picojson::value(std::string(path.data(), path.size()));
    }
}

// Without a selected method the entry still gets an empty method name and an empty "properties"
// object, so the shape of an entry does not vary.
picojson::value SerializeModifier(const MeshProcessingModifier& modifier, const std::filesystem::path& pipelinePath) {
    const MeshProcessingMethod* method = modifier.GetSelectedMethod();
    ProcessingEntryHeader header;
    header.modifier.assign(modifier.name.data(), modifier.name.size());
    header.method = method != nullptr ? method->GetName() : "";
    header.enabled = modifier.enabled;
    header.collapsed = modifier.collapsed;
    picojson::value entry = ToJson(header);
    picojson::value properties{picojson::object()};
    if (method != nullptr) {
        // The conversion comes after the save and touches only the JSON; the method goes on
        // working with its own paths.
        method->SavePropsJson(properties);
        ConvertPathProperties(properties, *method, pipelinePath, PathDirection::ToRelative);
    }
    entry.get<picojson::object>()["properties"] = properties;
    return entry;
}

// The modifier a file entry stands for: the registry's with the entry's method and properties, or
// the unknown stand-in that keeps the entry as it was.
std::unique_ptr<MeshProcessingModifier> LoadModifier(const picojson::object& entry,
                                                     const std::filesystem::path& pipelinePath) {
    ProcessingEntryHeader header;
    // The header starts from its defaults, so an entry that lacks "enabled" or "collapsed" loads
    // as enabled and collapsed.
    FromJson(picojson::value(entry), header);
    const std::string modifierName(header.modifier.data(), header.modifier.size());
    const std::string methodName(header.method.data(), header.method.size());
    const auto properties = entry.find("properties");
    std::unique_ptr<MeshProcessingModifier> modifier = CreateModifier(modifierName);
    if (modifier == nullptr || !modifier->SelectMethod(methodName)) {
        std::string text =
            properties != entry.end() ? RIdidive::detail::WriteJsonText(properties->second, false) : std::string("{}");
        modifier = MakeUnknownModifier(modifierName, methodName, std::move(text));
    } else if (properties != entry.end()) {
        // A successful SelectMethod is what allows this dereference without a null check. An entry
        // without "properties" skips the branch and leaves the method as it was created.
        MeshProcessingMethod& method = *modifier->GetSelectedMethod();
        picojson::value copy = properties->second;
        ConvertPathProperties(copy, method, pipelinePath, PathDirection::ToAbsolute);
        method.LoadPropsJson(copy);
    }
    modifier->enabled = header.enabled;
    modifier->collapsed = header.collapsed;
    return modifier;
}

// Tells trailing blanks from trailing content after the parsed value. For "{} x" with from at 2,
// the blank passes and the "x" gives false; a from at the end of the text gives true.
bool OnlyWhitespace(const std::string& text, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        // std::isspace is undefined for negative values other than EOF, which a plain char above
        // 127 can be, hence the cast.
        if (!std::isspace(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string SerializeProcessingPipeline(const std::vector<std::unique_ptr<MeshProcessingModifier>>& modifiers,
                                        const ProcessingEditorState& editorState,
                                        const std::vector<ReferenceModelState>& referenceModels,
                                        const std::filesystem::path& pipelinePath) {
    picojson::object root;
    // The cast selects picojson's integer constructor; a plain int would fit several constructors
    // equally well.
    root["version"] = picojson::value(static_cast<int64_t>(1));
    root["editorState"] = ToJson(editorState);
    picojson::array references;
    for (const ReferenceModelState& reference : referenceModels) {
        // ConvertPath works in place, so it gets a copy and the caller's model keeps its path.
        ReferenceModelState copy = reference;
        ConvertPath(copy.path, pipelinePath, PathDirection::ToRelative);
        references.push_back(ToJson(copy));
    }
    root["referenceModels"] = picojson::value(std::move(references));
    picojson::array entries;
    for (const std::unique_ptr<MeshProcessingModifier>& modifier : modifiers) {
        // Each pointer is dereferenced unchecked, so the stack must not hold a null modifier.
        entries.push_back(SerializeModifier(*modifier, pipelinePath));
    }
    root["modifiers"] = picojson::value(std::move(entries));
    // The pretty text ends in a line break.
    return RIdidive::detail::WriteJsonText(picojson::value(std::move(root)), true);
}

bool WriteProcessingPipelineFile(const std::string& pipelinePath, const std::string& text, tarvo::Error& error) {
    // An error set earlier makes this a no-op, so calls can be chained on one error and the first
    // failure is the one kept.
    if (!error.IsOK()) {
        return false;
    }
    const std::filesystem::path path(pipelinePath);
    tarvo::Error folderError;
    if (!ordwin::robotics::EnsureDirectoriesCreated(path, folderError)) {
        TARVO_SET_ERROR(error, "Failed to create the processing-pipeline directory.");
        return false;
    }
    // The temporary file sits beside the target, "a.json.tmp" for "a.json", because a rename
    // cannot cross file systems.
    const std::filesystem::path temporary(pipelinePath + ".tmp");
    std::error_code code;
    // A leftover of an interrupted run is removed, not written through: it may be a link.
    std::filesystem::remove(temporary, code);
    // A missing file does not set the code, so the usual case with no leftover passes.
    if (code) {
        TARVO_SET_ERROR(error, "Failed to remove the temporary processing-pipeline file.");
        return false;
    }
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    if (!stream.is_open()) {
        TARVO_SET_ERROR(error, "Failed to open the processing-pipeline file for writing.");
        return false;
    }
    // Stream writes are buffered, so a full disk may show only at the flush or the close. Both are
    // checked before the rename, or a cut-off text could replace a good file.
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.flush();
    const bool written = !stream.fail();
    stream.close();
    if (!written || stream.fail()) {
        // The cleanup's own result is ignored; what the caller needs to hear about is the failed
        // write.
        std::filesystem::remove(temporary, code);
        TARVO_SET_ERROR(error, "Failed to write the processing-pipeline file.");
        return false;
    }
    std::filesystem::rename(temporary, path, code);
    if (code) {
        std::filesystem::remove(temporary, code);
        TARVO_SET_ERROR(error, "Failed to replace the processing-pipeline file.");
        return false;
    }
    return true;
}

bool ReadProcessingFileText(const std::filesystem::path& path, std::string& text) {
    return tarvo::ReadRegularFile(path, kMaxProcessingFileBytes, text, "processing file") == tarvo::RegularFileRead::Ok;
}

bool LoadProcessingPipeline(const std::string& filePath, const std::filesystem::path& pipelinePath,
                            ProcessingPipeline& out, tarvo::Error& error) {
    if (!error.IsOK()) {
        return false;
    }
    std::string text;
    if (!ReadProcessingFileText(filePath, text)) {
        TARVO_SET_ERROR(error, "Processing-pipeline file could not be opened.");
        return false;
    }
    picojson::value root;
    size_t end = 0;
    // The order of the checks matters: end and root are of use only once parsing has succeeded.
    // Trailing content is refused as well, so two objects in a row do not load as the first one.
    if (!RIdidive::detail::ParseJsonText(text, root, &end).empty() || !root.is<picojson::object>() ||
        !OnlyWhitespace(text, end)) {
        TARVO_SET_ERROR(error, "Processing-pipeline file is not valid JSON.");
        return false;
    }
    const picojson::object& members = root.get<picojson::object>();

    // Each of the three sections is optional, and one of the wrong type is passed over, so a file
    // holding just "{}" loads successfully and adds nothing.
    if (const auto state = members.find("editorState");
        state != members.end() && state->second.is<picojson::object>()) {
        // Read into a fresh struct rather than into out, so a missing "cadScale" becomes 1, 1, 1
        // and not a value left from an earlier load.
        ProcessingEditorState editorState;
        FromJson(state->second, editorState);
        out.editorState = editorState;
    }
    if (const auto references = members.find("referenceModels");
        references != members.end() && references->second.is<picojson::array>()) {
        for (const picojson::value& element : references->second.get<picojson::array>()) {
            // A bad reference model is skipped while a bad modifier entry below fails the load:
            // dropping a modifier would shift the ones after it, and methods such as the edge flip
            // refer to others by position.
            if (!element.is<picojson::object>()) {
                continue;
            }
            ReferenceModelState reference;
            FromJson(element, reference);
            ConvertPath(reference.path, pipelinePath, PathDirection::ToAbsolute);
            out.referenceModels.push_back(std::move(reference));
        }
    }
    if (const auto modifiers = members.find("modifiers");
        modifiers != members.end() && modifiers->second.is<picojson::array>()) {
        for (const picojson::value& element : modifiers->second.get<picojson::array>()) {
            if (!element.is<picojson::object>()) {
                TARVO_SET_ERROR(error, "Processing-pipeline modifier entry is not an object.");
                return false;
            }
            // Entries are appended, so positions in out match those in the file only when
            // out.modifiers was empty at the start.
            out.modifiers.push_back(LoadModifier(element.get<picojson::object>(), pipelinePath));
        }
    }
    return true;
}

} // namespace ordwin::studio
