/*
 * Reads the input files of bots under a size limit for each kind, and checks a bot's link count
 * and name lengths. A table per kind supplies the limit and the messages, so the read itself is
 * written once and its result selects the text. The checks return false with the error set, which
 * lets callers chain them and stop at the first refusal.
 */
#include "bot_input_files.h"

#include "bot_errors.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_physics/tarvo_actor_params.h"

namespace ordwin::robotics {

namespace {

// Messages ending in a space are completed with the path by SetBotError. The others stay whole,
// and the path then appears only in the log.
struct KindTexts {
    const char* what;
    uint64_t limit;
    const char* cannotOpen;
    const char* notRegular;
    const char* tooLarge;
    const char* cannotRead;
};

const KindTexts& TextsOf(BotInputKind kind) {
    // The tables are static because the function returns a reference to them. The sizes in the
    // texts are written by hand, so a changed limit needs its text changed too.
    static const KindTexts kBotFile{"bot file",
                                    kMaxBotFileBytes,
                                    "Failed to read bot file. See log (above) for details.",
                                    "Bot file is not a regular file: ",
                                    "Bot file is larger than 64 MiB: ",
                                    "Failed to read bot file: "};
    static const KindTexts kArchive{"bot archive",
                                    kMaxBotArchiveBytes,
                                    "Failed to open bot archive: ",
                                    "Bot archive is not a regular file: ",
                                    "Bot archive is larger than 256 MiB: ",
                                    "Failed to read bot archive: "};
    static const KindTexts kShape{"link shape file",
                                  kMaxLinkShapeBytes,
                                  "Failed to open link shape file: ",
                                  "Link shape file is not a regular file: ",
                                  "Link shape file is larger than 64 MiB: ",
                                  "Failed to read link shape file: "};
    switch (kind) {
    case BotInputKind::Archive:
        return kArchive;
    case BotInputKind::LinkShape:
        return kShape;
    case BotInputKind::BotFile:
        break;
    }
    // Placed after the switch so that each path returns a table.
    return kBotFile;
}

} // namespace

bool ReadBotInputFile(const std::filesystem::path& path, BotInputKind kind, std::string& bytes, tarvo::Error& error) {
    const KindTexts& texts = TextsOf(kind);
    switch (tarvo::ReadRegularFile(path, texts.limit, bytes, texts.what)) {
    case tarvo::RegularFileRead::Ok:
        return true;
    case tarvo::RegularFileRead::CannotOpen:
        SetBotError(error, texts.cannotOpen, path.string());
        return false;
    case tarvo::RegularFileRead::NotRegular:
        SetBotError(error, texts.notRegular, path.string());
        return false;
    case tarvo::RegularFileRead::TooLarge:
        SetBotError(error, texts.tooLarge, path.string());
        return false;
    case tarvo::RegularFileRead::OutOfMemory:
    case tarvo::RegularFileRead::ReadFailed:
        break;
    }
    // Running out of memory and a failed read share this text.
    SetBotError(error, texts.cannotRead, path.string());
    return false;
}

bool CheckBotLinkCount(size_t links, const std::string& botName, tarvo::Error& error) {
    // The limit itself is allowed: 5000 links pass, 5001 do not.
    if (links <= kMaxBotLinks) {
        return true;
    }
    static_assert(kMaxBotLinks == 5000, "the error names the limit");
    SetBotError(error, "A bot holds at most 5000 links: ", botName + " has " + std::to_string(links) + ".");
    return false;
}

// Compares bytes, not characters, so accented letters in UTF-8 count more than once. The bot's own
// name is tested first, then the links in order, and the first one too long decides the text.
const char* TooLongBotNameRefusal(const BotPrefab& bot) {
    if (bot.name.size() > tarvo::kMaxNameBytes) {
        return tarvo::kRobotNameTooLong;
    }
    for (const BotLinkPrefab& link : bot.links) {
        if (link.name.size() > tarvo::kMaxNameBytes) {
            return tarvo::kLinkNameTooLong;
        }
    }
    return nullptr;
}

bool CheckBotNames(const BotPrefab& bot, const std::string& botFile, tarvo::Error& error) {
    const char* refusal = TooLongBotNameRefusal(bot);
    if (refusal == nullptr) {
        return true;
    }
    // The error holds only the fixed refusal; the file is named in the log.
    ROBOTICS_LOG_ERROR("%s (%s)", refusal, botFile.c_str());
    TARVO_SET_ERROR(error, refusal);
    return false;
}

} // namespace ordwin::robotics
