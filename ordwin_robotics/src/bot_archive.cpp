// Bot archives: one reflection-JSON record holding a bot file and the model files it names, each
// file's bytes in base64. Archives unpack into a new private folder of the temporary folder (one
// per archive hash and process, so an unchanged archive unpacks once).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bot_errors.h"
#include "bot_input_files.h"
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
        std::vector<std::string*> linkModels = {&link.shape, &link.renderModel};
        for (BotCollider& collider : link.urdfColliders) {
            linkModels.push_back(&collider.mesh);
        }
        for (std::string* model : linkModels) {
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
    } else if (!ReadBotInputFile(botPath, BotInputKind::BotFile, botBytes, error)) {
        return;
    }
    add(target, botBytes);
    for (const auto& [name, file] : models) {
        std::string bytes;
        if (!ReadBotInputFile(file, BotInputKind::LinkShape, bytes, error)) {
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
    std::string text;
    if (!ReadBotInputFile(archivePath, BotInputKind::Archive, text, error)) {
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

namespace {

constexpr const char* kTargetMarker = ".ordwin_bot_archive_target";

// Closes on every way out.
struct FolderDescriptor {
    int fd = -1;
    explicit FolderDescriptor(int opened) : fd(opened) {}
    FolderDescriptor(const FolderDescriptor&) = delete;
    FolderDescriptor& operator=(const FolderDescriptor&) = delete;
    ~FolderDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Writes bytes as the new file name under the folder open as root, making its folders. Nothing on
// the way is followed if it is a link, and no file that is already there is written to: the folder
// is new, so a name met twice is the archive's own fault.
bool WriteNewFile(int root, const std::filesystem::path& name, const std::string& bytes) {
    std::vector<std::string> parts;
    for (const std::filesystem::path& part : name) {
        if (part != "." && !part.empty()) {
            parts.push_back(part.string());
        }
    }
    if (parts.empty()) {
        return false;
    }
    FolderDescriptor folder(::dup(root));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(folder.fd, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        const int next = ::openat(folder.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return false;
        }
        ::close(folder.fd);
        folder.fd = next;
    }
    const int file =
        ::openat(folder.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file, bytes.data() + done, std::min<size_t>(bytes.size() - done, size_t{1} << 30));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(file) == 0 && done == bytes.size();
}

// Removes a folder this process extracted, unless it is no longer its own (replaced by a link or
// another's folder, which are left alone).
void RemoveOwnExtraction(const std::filesystem::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The folders this process extracted, by archive hash: an unchanged archive is unpacked once.
// They go when the process exits: each holds a copy of its archive, and every run would leave
// another behind. A forked child that exits removes only the folders it made itself.
struct ExtractedFolders {
    std::map<std::string, std::filesystem::path> byHash;
    std::vector<std::pair<std::filesystem::path, pid_t>> made;

    ~ExtractedFolders() {
        for (const auto& [folder, maker] : made) {
            if (maker == ::getpid()) {
                RemoveOwnExtraction(folder);
            }
        }
    }
};

std::mutex gExtractedMutex;
ExtractedFolders gExtractedFolders;
std::map<std::string, std::filesystem::path>& gExtracted = gExtractedFolders.byHash;

// True when the folder is still the private one made for the hash: a folder (not a link) of this
// user that no one else may enter, with its bot in place.
bool IsOwnExtraction(const std::filesystem::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 0777) != 0700) {
        return false;
    }
    tarvo::Error ignored;
    return !GetExtractedBotArchiveTarget(folder, ignored).empty();
}

} // namespace

std::filesystem::path ExtractBotArchiveToCache(const std::filesystem::path& archivePath, tarvo::Error& error) {
    BotArchive archive;
    if (!ReadBotArchive(archivePath, archive, error)) {
        return {};
    }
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
    const std::string key(hash.begin(), hash.end());
    const std::lock_guard<std::mutex> lock(gExtractedMutex);
    if (const auto found = gExtracted.find(key); found != gExtracted.end()) {
        if (IsOwnExtraction(found->second)) {
            return found->second;
        }
        RemoveOwnExtraction(found->second);
        gExtracted.erase(found);
    }
    // A new folder only this user may enter, under a name no one can know beforehand.
    std::error_code fsError;
    std::string pattern = (std::filesystem::temp_directory_path(fsError) / "ordwin_bot_archive_XXXXXX").string();
    if (fsError || ::mkdtemp(pattern.data()) == nullptr) {
        SetBotError(error, "Failed to make a folder for the extracted bot archive: ", pattern);
        return {};
    }
    const std::filesystem::path folder(pattern);
    const FolderDescriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The bot file is found again from the folder alone; the marker goes first, so an entry of its
    // name is refused as a name met twice.
    const std::string target(archive.target.begin(), archive.target.end());
    bool written = root.fd >= 0 && WriteNewFile(root.fd, kTargetMarker, target);
    std::string failed = written ? std::string() : kTargetMarker;
    for (size_t i = 0; written && i < files.size(); ++i) {
        written = WriteNewFile(root.fd, files[i].first, files[i].second);
        failed = written ? failed : files[i].first.string();
    }
    if (!written) {
        // What was written goes: a half-extracted bot is never left to be read.
        std::filesystem::remove_all(folder, fsError);
        SetBotError(error, "Failed to write extracted bot archive file (named twice, or the disk refused it): ",
                    (folder / failed).string());
        return {};
    }
    gExtracted[key] = folder;
    gExtractedFolders.made.emplace_back(folder, ::getpid());
    return folder;
}

std::filesystem::path GetExtractedBotArchiveTarget(const std::filesystem::path& cacheFolder, tarvo::Error& error) {
    std::string name;
    tarvo::Error ignored;
    if (cacheFolder.empty() || !ReadBotInputFile(cacheFolder / kTargetMarker, BotInputKind::BotFile, name, ignored) ||
        !IsSafeEntryName(tarvo::DynamicString(name.c_str())) || !std::filesystem::is_regular_file(cacheFolder / name)) {
        SetBotError(error, "No extracted bot in: ", cacheFolder.string());
        return {};
    }
    return cacheFolder / name;
}

} // namespace ordwin::robotics
