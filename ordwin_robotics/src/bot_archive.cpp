// Bot archives: one reflection-JSON record holding a bot file and the model files it names, each
// file's bytes in base64. Archives unpack into a cache folder of the temporary folder named by the
// archive's hash, so an unchanged archive unpacks to the same place.

#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <system_error>

#include "bot_errors.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/registration.h"

namespace ordwin::robotics {

namespace {

struct BotArchiveEntry {
    tarvo::DynamicString name;
    tarvo::DynamicString data;
};

struct BotArchive {
    // The entry holding the bot file.
    tarvo::DynamicString target;
    tarvo::DynamicArray<BotArchiveEntry> files;
    std::optional<std::string> description;
};

} // namespace

} // namespace ordwin::robotics

SR_DeclareTypeInfo(, ordwin::robotics::BotArchiveEntry)
SR_DeclareTypeInfo(, ordwin::robotics::BotArchive)

// clang-format off
SR_BeginStruct(ordwin::robotics::BotArchiveEntry)
    SR_Field(name)
    SR_Field(data)
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotArchive)
    SR_Field(target)
    SR_Field(files)
    SR_Field(description)
SR_EndStruct()
// clang-format on

namespace ordwin::robotics {

namespace {

constexpr uintmax_t kMaxArchiveBytes = 256ull * 1024 * 1024;
constexpr size_t kMaxEntryNameBytes = 4096;
constexpr const char* kBase64Digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const std::string& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            group |= static_cast<uint8_t>(bytes[i + 2]);
        }
        text += kBase64Digits[(group >> 18) & 63];
        text += kBase64Digits[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? kBase64Digits[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kBase64Digits[group & 63] : '=';
    }
    return text;
}

bool DecodeBase64(const tarvo::DynamicString& text, std::string& bytes) {
    bytes.clear();
    uint32_t group = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) {
            return false;
        }
        const char* digit = std::char_traits<char>::find(kBase64Digits, 64, c);
        if (digit == nullptr) {
            return false;
        }
        group = (group << 6) | static_cast<uint32_t>(digit - kBase64Digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return padding <= 2;
}

bool ReadBytes(const std::filesystem::path& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A name an archive may hold: relative, without "..", short enough.
bool IsSafeEntryName(const tarvo::DynamicString& name) {
    if (name.empty() || name.size() > kMaxEntryNameBytes || name.find('\0') != tarvo::DynamicString::npos) {
        return false;
    }
    const std::filesystem::path path(std::string(name.begin(), name.end()));
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
        return false;
    }
    for (const std::filesystem::path& element : path) {
        if (element == "..") {
            return false;
        }
    }
    return true;
}

// The archive entry name of a link model: a relative name as it is (made normal), an absolute one
// relative to the bot's folder. False for a model that lies outside the folder.
bool ArchiveEntryName(const std::string& model, const std::filesystem::path& folder, std::string& name) {
    std::filesystem::path path(model);
    if (path.is_absolute()) {
        path = path.lexically_normal().lexically_relative(folder);
        if (path.empty()) {
            return false;
        }
    }
    name = path.lexically_normal().generic_string();
    return IsSafeEntryName(tarvo::DynamicString(name.c_str()));
}

} // namespace

void ArchiveBot(const ArchiveParams& params, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const std::filesystem::path botPath = NormalizeBotPath(params.botPath);
    FileBotLoader loader;
    const std::shared_ptr<BotPrefab> bot = loader.LoadBotPrefab(botPath, error);
    if (bot == nullptr || !error.IsOK()) {
        return;
    }
    BotArchive archive;
    archive.description = params.description;
    const std::string target = botPath.filename().string();
    archive.target = target.c_str();
    const auto add = [&](const std::string& name, const std::string& bytes) {
        BotArchiveEntry& entry = archive.files.emplace_back();
        entry.name = name.c_str();
        const std::string text = EncodeBase64(bytes);
        entry.data.assign(text.begin(), text.end());
    };
    // Models are stored under names relative to the bot; the archived bot names them so.
    const std::filesystem::path folder = botPath.parent_path();
    BotPrefab archived = *bot;
    bool renamed = false;
    std::vector<std::pair<std::string, std::filesystem::path>> models;
    for (BotLinkPrefab& link : archived.links) {
        for (std::string* model : {&link.shape, &link.renderModel}) {
            if (model->empty()) {
                continue;
            }
            std::string name;
            if (!ArchiveEntryName(*model, folder, name)) {
                SetBotError(error, "A bot archive holds only models inside the bot's folder: ", *model);
                return;
            }
            const bool stored = std::any_of(models.begin(), models.end(),
                                            [&](const auto& entry) { return entry.first == name; });
            if (!stored) {
                models.emplace_back(name, folder / name);
            }
            renamed = renamed || name != *model;
            *model = name;
        }
    }
    std::string botBytes;
    if (renamed) {
        botBytes = WriteToJsonString(archived, error);
        if (!error.IsOK()) {
            return;
        }
    } else if (!ReadBytes(botPath, botBytes)) {
        SetBotError(error, "Failed to read file for the bot archive: ", botPath.string());
        return;
    }
    add(target, botBytes);
    for (const auto& [name, file] : models) {
        std::string bytes;
        if (!ReadBytes(file, bytes)) {
            SetBotError(error, "Failed to read file for the bot archive: ", file.string());
            return;
        }
        add(name, bytes);
    }
    if (!RIdidive::detail::SaveToJsonFile(&archive, RIdidiveTypeTraits<BotArchive>::GetTypeInfo(),
                                          params.archivePath.c_str())) {
        SetBotError(error, "Failed to write bot archive: ", params.archivePath);
    }
}

void ArchiveBot(const std::filesystem::path& botPath, const std::filesystem::path& archivePath, tarvo::Error& error) {
    ArchiveBot(ArchiveParams{botPath.string(), archivePath.string(), std::nullopt}, error);
}

namespace {

// The archive record of the file, read whole; false with the error set when it cannot be.
bool ReadBotArchive(const std::filesystem::path& archivePath, BotArchive& archive, tarvo::Error& error) {
    std::error_code fsError;
    const uintmax_t size = std::filesystem::file_size(archivePath, fsError);
    if (fsError) {
        SetBotError(error, "Failed to open bot archive: ", archivePath.string());
        return false;
    }
    if (size > kMaxArchiveBytes) {
        SetBotError(error, "Bot archive is larger than 256 MiB: ", archivePath.string());
        return false;
    }
    std::string text;
    if (!ReadBytes(archivePath, text)) {
        SetBotError(error, "Failed to read bot archive: ", archivePath.string());
        return false;
    }
    int issues = 0;
    RIdidive::detail::LoadFromJsonString(&archive, RIdidiveTypeTraits<BotArchive>::GetTypeInfo(), text,
                                         RIdidive::DeserializeFlags::ReportUnknownFields, issues);
    if (issues > 0 || !IsSafeEntryName(archive.target)) {
        SetBotError(error, "Bot archive is not readable: ", archivePath.string());
        return false;
    }
    return true;
}

} // namespace

std::string ReadBotArchiveDescription(const std::filesystem::path& archivePath, tarvo::Error& error) {
    BotArchive archive;
    if (!error.IsOK() || !ReadBotArchive(archivePath, archive, error)) {
        return {};
    }
    return archive.description.value_or(std::string());
}

std::filesystem::path ExtractBotArchiveToCache(const std::filesystem::path& archivePath, tarvo::Error& error) {
    BotArchive archive;
    if (!ReadBotArchive(archivePath, archive, error)) {
        return {};
    }
    std::error_code fsError;
    // Every entry is checked and decoded before anything is written.
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    bool hasTarget = false;
    for (const BotArchiveEntry& entry : archive.files) {
        if (!IsSafeEntryName(entry.name)) {
            SetBotError(error, "Bot archive entry refused (absolute, \"..\" or too long): ",
                        std::string(entry.name.begin(), entry.name.begin() + std::min<size_t>(entry.name.size(), 256)));
            return {};
        }
        auto& file =
            files.emplace_back(std::filesystem::path(std::string(entry.name.begin(), entry.name.end())), std::string());
        if (!DecodeBase64(entry.data, file.second)) {
            SetBotError(error, "Bot archive entry is not base64: ", file.first.string());
            return {};
        }
        hasTarget = hasTarget || entry.name == archive.target;
    }
    if (!hasTarget) {
        SetBotError(error, "Bot archive holds no bot file: ", archivePath.string());
        return {};
    }
    tarvo::Error hashError;
    const tarvo::DynamicString hash = HashBotFile(archivePath, hashError);
    if (!hashError.IsOK()) {
        error = hashError;
        return {};
    }
    const std::filesystem::path folder = std::filesystem::temp_directory_path(fsError) / "ordwin_bot_archive_cache" /
                                         std::string(hash.begin(), hash.end());
    for (const auto& [name, bytes] : files) {
        const std::filesystem::path path = folder / name;
        std::filesystem::create_directories(path.parent_path(), fsError);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            SetBotError(error, "Failed to write extracted bot archive file: ", path.string());
            return {};
        }
    }
    // The bot file is found again from the folder alone.
    std::ofstream marker(folder / ".ordwin_bot_archive_target", std::ios::trunc);
    marker << std::string(archive.target.begin(), archive.target.end());
    marker.close();
    if (!marker) {
        SetBotError(error, "Failed to write extracted bot archive: ", folder.string());
        return {};
    }
    return folder;
}

std::filesystem::path GetExtractedBotArchiveTarget(const std::filesystem::path& cacheFolder, tarvo::Error& error) {
    std::string name;
    if (cacheFolder.empty() || !ReadBytes(cacheFolder / ".ordwin_bot_archive_target", name) ||
        !IsSafeEntryName(tarvo::DynamicString(name.c_str())) || !std::filesystem::is_regular_file(cacheFolder / name)) {
        SetBotError(error, "No extracted bot in: ", cacheFolder.string());
        return {};
    }
    return cacheFolder / name;
}

} // namespace ordwin::robotics
