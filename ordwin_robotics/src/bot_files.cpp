/*
 * Moves bots and mod bots between memory and JSON, and turns model files into collision shapes.
 * Both kinds of bot share the same templates, driven by their reflected type information, so the
 * public functions add only the checks and path handling around them. Reading goes through
 * ReadBotInputFile, which applies the size limit before any parsing. Saving first runs checks on
 * the bot and its paths, so a bot that fails them leaves no new file. Failures are reported
 * through the error argument, often with more detail in the log.
 */
#include <cctype>
#include <string>
#include <system_error>

#include <picojson.h>

#include "bot_errors.h"
#include "bot_input_files.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/reflection/json_form.h"
#include "robotics_log.h"
#include "tarvo_physics/tarvo_context.h"

namespace ordwin::robotics {

namespace {

template <typename T>
void SaveBotJson(const T& bot, const std::filesystem::path& path, tarvo::Error& error) {
    if (!RIdidive::detail::SaveToJsonFile(&bot, RIdidiveTypeTraits<T>::GetTypeInfo(), path.string().c_str())) {
        TARVO_SET_ERROR(error, "Failed to write bot file. See log (above) for details.");
    }
}

template <typename T>
std::shared_ptr<T> LoadBotJson(const std::filesystem::path& path, tarvo::Error& error) {
    std::string text;
    if (!ReadBotInputFile(path, BotInputKind::BotFile, text, error)) {
        return nullptr;
    }
    auto bot = std::make_shared<T>();
    int issues = 0;
    // Problems are counted rather than thrown, and a single one discards the whole bot, so callers
    // never receive a half-filled one.
    RIdidive::detail::LoadFromJsonString(bot.get(), RIdidiveTypeTraits<T>::GetTypeInfo(), text,
                                         RIdidive::DeserializeFlags::ReportUnknownFields, issues);
    if (issues > 0) {
        ROBOTICS_LOG_ERROR("Failed to read bot file: %s", path.string().c_str());
        TARVO_SET_ERROR(error, "Failed to read bot file. See log (above) for details.");
        return nullptr;
    }
    return bot;
}

// A link model inside the bot file's folder (or below it) as its path relative to the file, as
// archives name them, so that the folder moves with its bot; any other path as it is.
void RelativizeModelPath(std::string& model, const std::filesystem::path& folder) {
    const std::filesystem::path path(model);
    if (model.empty() || !path.is_absolute() || folder.empty()) {
        return;
    }
    // The comparison is purely textual and touches no disk, so folder must already be normalized.
    // With folder /bots/a, /bots/a/mesh/x.stl becomes mesh/x.stl, while /bots/b/x.stl would need a
    // leading ".." and stays absolute.
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") {
        return;
    }
    // Forward slashes keep the saved file the same on each platform.
    model = relative.generic_string();
}

} // namespace

void SaveToFile(const BotPrefab& bot, const std::filesystem::path& path, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // What LoadBotPrefab would refuse is not written: a saved bot must open again.
    const std::filesystem::path folder = NormalizeBotPath(path).parent_path();
    if (!CheckBotLinkCount(bot.links.size(), path.string(), error) || !CheckBotNames(bot, path.string(), error)) {
        return;
    }
    // Paths are rewritten in a copy; the caller's bot keeps its own.
    BotPrefab saved = bot;
    for (BotLinkPrefab& link : saved.links) {
        // Resolved only to learn whether the link's files are acceptable, then thrown away: the
        // file must hold relative paths, not the resolved ones.
        BotLinkPrefab resolved = link;
        if (!ResolveLinkFiles(folder, resolved, error)) {
            return;
        }
        RelativizeModelPath(link.shape, folder);
        RelativizeModelPath(link.renderModel, folder);
        RelativizeModelPath(link.urdfVisualMesh, folder);
        RelativizeModelPath(link.urdfCollisionMesh, folder);
        for (BotCollider& collider : link.urdfColliders) {
            RelativizeModelPath(collider.mesh, folder);
        }
    }
    SaveBotJson(saved, path, error);
}

void SaveToFile(const ModBotPrefab& bot, const std::filesystem::path& path, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // The resolved copy serves as a check only. The paths are written as the caller holds them.
    ModBotPrefab resolved = bot;
    ResolveModBotFiles(NormalizeBotPath(path).parent_path(), resolved, error);
    if (!error.IsOK()) {
        return;
    }
    SaveBotJson(bot, path, error);
}

// Tells the two kinds apart by one key: 1 for a mod bot, whose top-level object has "base", 0 for
// any other object, -1 on failure. A result of 0 does not mean that the rest of the file is a
// valid bot.
int FileBotLoader::GetBotFileType(const std::filesystem::path& path, tarvo::Error& error) {
    std::string text;
    if (!ReadBotInputFile(path, BotInputKind::BotFile, text, error)) {
        return -1;
    }
    picojson::value value;
    if (!RIdidive::detail::ParseJsonText(text, value).empty() || !value.is<picojson::object>()) {
        ROBOTICS_LOG_ERROR("Failed to read bot file: %s", path.string().c_str());
        TARVO_SET_ERROR(error, "Failed to read bot file. See log (above) for details.");
        return -1;
    }
    return value.get<picojson::object>().count("base") != 0 ? 1 : 0;
}

std::shared_ptr<BotPrefab> FileBotLoader::LoadBotPrefab(const std::filesystem::path& path, tarvo::Error& error) {
    return LoadBotJson<BotPrefab>(path, error);
}

std::shared_ptr<ModBotPrefab> FileBotLoader::LoadModBotPrefab(const std::filesystem::path& path, tarvo::Error& error) {
    return LoadBotJson<ModBotPrefab>(path, error);
}

tarvo::ShapeHandle FileBotLoader::LoadShape(const std::filesystem::path& path, const tarvo::NdArray<float, 3>& scale,
                                            const tarvo::TransformRT& transform, tarvo::Context* context,
                                            tarvo::Error& error) {
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "A shape needs an engine context.");
        return {};
    }
    tarvo::ModelData model = LoadColliderModel(path, error);
    if (!error.IsOK()) {
        return {};
    }
    // Scale and transform go into the model itself before the shape is created, so the shape needs
    // no placement of its own.
    tarvo::model_utils::BakeTransform(model, scale, transform, error);
    if (!error.IsOK()) {
        return {};
    }
    // Named after its file: a collision mesh that is not a closed surface is then reported once for
    // the file, not once for each link built from it every time the bot is built.
    tarvo::ShapeHandle shape = context->CreateModelShape(model, error);
    context->SetShapeSource(shape, path.string(), error);
    // This one check covers both calls above: if either fails, the caller gets an empty handle.
    return error.IsOK() ? shape : tarvo::ShapeHandle{};
}

} // namespace ordwin::robotics

namespace ordwin::robotics {

namespace {

template <typename T>
std::string BotJsonText(const T& bot, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    // Callers expect failures in error, so an exception from the writer is logged and converted
    // here, and the text comes back empty.
    try {
        return RIdidive::detail::SaveToJsonString(&bot, RIdidiveTypeTraits<T>::GetTypeInfo(), true);
    } catch (const std::exception& failure) {
        ROBOTICS_LOG_ERROR("Failed to write bot JSON: %s", failure.what());
        TARVO_SET_ERROR(error, "Failed to write the bot as JSON. See log (above) for details.");
        return {};
    }
}

} // namespace

std::string WriteToJsonString(const BotPrefab& bot, tarvo::Error& error) {
    return BotJsonText(bot, error);
}

std::string WriteToJsonString(const ModBotPrefab& bot, tarvo::Error& error) {
    return BotJsonText(bot, error);
}

} // namespace ordwin::robotics
