#pragma once

// Files the robotics stand-in reads from outside (bot files, mod-bot files, archives, link
// shapes): opened as regular files only, each kind with its size limit, and the bounds of what a
// bot may grow to while its files are read.

#include <cstdint>
#include <filesystem>
#include <string>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/error.h"

namespace ordwin::robotics {

constexpr uint64_t kMaxBotFileBytes = uint64_t{64} << 20;
constexpr uint64_t kMaxLinkShapeBytes = uint64_t{64} << 20;
// An archive carries its models in base64, each up to the shape limit.
constexpr uint64_t kMaxBotArchiveBytes = uint64_t{256} << 20;
// Bots nested through "base", AttachBot and ReplaceLinkWithBot, counting the outermost.
constexpr size_t kMaxBotNesting = 32;
// Bot files read for one bot, counting each time a file is attached again: nesting that attaches
// a level twice grows as a power of two long before it nests deeply.
constexpr size_t kMaxBotFilesPerBot = 256;
// As many links as the URDF reader takes (one joint per link).
constexpr size_t kMaxBotLinks = kUrdfMaxLinksAndJoints / 2;

enum class BotInputKind { BotFile, Archive, LinkShape };

// The whole file; false with the error set (its text names the limit) when it is not a regular
// file, is above its kind's limit or cannot be read.
bool ReadBotInputFile(const std::filesystem::path& path, BotInputKind kind, std::string& bytes, tarvo::Error& error);

// False with the error set when the bot holds more links than a bot may.
bool CheckBotLinkCount(size_t links, const std::string& botName, tarvo::Error& error);

// What refuses a bot whose name or a link's name is longer than the engine takes (and an export
// can carry): "Robot name is longer than 200 bytes." or "Link name is longer than 200 bytes.";
// null when every name fits.
const char* TooLongBotNameRefusal(const BotPrefab& bot);

// False with the error set (the file and the name's start in the log) when a name is too long.
bool CheckBotNames(const BotPrefab& bot, const std::string& botFile, tarvo::Error& error);

// The link's model paths resolved against the bot's folder (the URDF mesh names it keeps too,
// which are never read); false with the error set ("A link model lies outside the bot's folder:
// <path>") when a model lands outside the folder. The writer checks what the reader refuses.
bool ResolveLinkFiles(const std::filesystem::path& folder, BotLinkPrefab& link, tarvo::Error& error);
// The same for a mod bot's base, the bots it attaches and the links of its modifications.
void ResolveModBotFiles(const std::filesystem::path& folder, ModBotPrefab& modBot, tarvo::Error& error);

} // namespace ordwin::robotics
