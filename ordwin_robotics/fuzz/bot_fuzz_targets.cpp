/*
 * Writes one fuzz input to a file in a per-process temporary folder, reads it back through the
 * robotics library in the way the kind asks for, and checks what was accepted. A refused bot by
 * itself counts as a pass. The folder is made once and its input file overwritten by later calls
 * of the same kind, so calls within one process must not overlap.
 */
#include "bot_fuzz_targets.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ordwin_robotics/robotics.h"

namespace ordwin_robotics_fuzz {

namespace {

namespace fs = std::filesystem;
using ordwin::robotics::BotPrefab;

// The companion bots a mod bot may name, written once.
const fs::path& InputFolder() {
    static const fs::path folder = [] {
        fs::path path = fs::temp_directory_path() / ("ordwin_bot_fuzz_" + std::to_string(::getpid()));
        fs::create_directories(path);
        BotPrefab arm;
        arm.name = "arm";
        for (const char* name : {"base", "upper"}) {
            arm.links.emplace_back().name = name;
            arm.joints.emplace_back().name = std::string(name) + "_joint";
        }
        arm.links[1].parentLink = 0;
        arm.joints[1].type = tarvo::ArticulatedJointType::Revolute;
        arm.joints[1].axis = {1.0f, 0.0f, 0.0f};
        tarvo::Error error;
        ordwin::robotics::SaveToFile(arm, path / "arm.ordwin_bot", error);
        ordwin::robotics::ModBotPrefab hand;
        hand.name = "hand";
        hand.base = "arm.ordwin_bot";
        ordwin::robotics::AttachLink finger;
        finger.parentLinkName = "upper";
        finger.link.name = "finger";
        finger.joint.type = tarvo::ArticulatedJointType::Prismatic;
        finger.joint.axis = {0.0f, 0.0f, 1.0f};
        hand.modifications.emplace_back(finger);
        ordwin::robotics::SaveToFile(hand, path / "hand.ordwin_bot", error);
        return path;
    }();
    return folder;
}

bool IsConsistent(const BotPrefab& bot) {
    // The cast turns a negative dofCount into a huge size_t, so it can't match the array's size
    // and the bot fails here.
    if (bot.joints.size() != bot.links.size() || bot.links.size() > 5000 ||
        bot.dofJointIndices.size() != static_cast<size_t>(bot.dofCount)) {
        return false;
    }
    for (size_t i = 0; i < bot.links.size(); ++i) {
        const int32_t parent = bot.links[i].parentLink;
        // Only link 0 may have a negative parent, and a parent must come earlier in the list: link
        // 2 may hang on 0 or 1, not on 2 or 3. This rules out cycles.
        if ((i == 0) != (parent < 0) || parent >= static_cast<int32_t>(i)) {
            return false;
        }
    }
    for (int32_t joint : bot.dofJointIndices) {
        if (joint < 0 || static_cast<size_t>(joint) >= bot.joints.size()) {
            return false;
        }
    }
    return true;
}

// A folder of this user that no one else may enter, holding only folders and regular files.
bool IsPrivateExtraction(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    // symlink_status doesn't follow links, so a link to a folder fails too. The mode must be
    // exactly 0700: 0750 and 0600 are both refused.
    if (error || status.type() != fs::file_type::directory ||
        (status.permissions() & fs::perms::all) != fs::perms::owner_all) {
        return false;
    }
    // A failed open or increment ends the loop with error set, which the final return turns into
    // false, so a partly walked tree never passes.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::file_type type = it->symlink_status(error).type();
        if (type != fs::file_type::regular && type != fs::file_type::directory) {
            return false;
        }
    }
    return !error;
}

} // namespace

bool LoadBotInputAndCheck(BotInput kind, const uint8_t* data, size_t size, bool* loaded) {
    const fs::path file = InputFolder() / (kind == BotInput::Archive ? "input.ordwin_bot_archive" : "input.ordwin_bot");
    {
        // The enclosing block closes the stream, which flushes the bytes before the file is read;
        // trunc drops the rest of a longer earlier input.
        std::ofstream stream(file, std::ios::binary | std::ios::trunc);
        stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ordwin::robotics::FileBotLoader loader;
    tarvo::Error error;
    bool consistent = true;
    std::shared_ptr<BotPrefab> bot;
    switch (kind) {
    case BotInput::BotFile:
        bot = loader.LoadBotPrefab(file, error);
        if (bot != nullptr && error.IsOK()) {
            ordwin::robotics::RebuildBotData(*bot, error);
            ordwin::robotics::ValidateResults results;
            // Kept apart from error: a failure of Validate makes the check fail, while one in
            // error would merely count the bot as refused.
            tarvo::Error validateError;
            ordwin::robotics::Validate(*bot, &results, validateError);
            consistent = validateError.IsOK() && results.linkMessages.size() == bot->links.size();
        }
        break;
    case BotInput::ModBot:
        bot = ordwin::robotics::LoadBotPrefab(file, loader, false, error);
        break;
    case BotInput::Archive: {
        // Its own error, so that an unreadable description does not stop the extraction below.
        tarvo::Error descriptionError;
        ordwin::robotics::ReadBotArchiveDescription(file, descriptionError);
        const fs::path folder = ordwin::robotics::ExtractBotArchiveToCache(file, error);
        if (error.IsOK()) {
            consistent = IsPrivateExtraction(folder);
            const fs::path target = ordwin::robotics::GetExtractedBotArchiveTarget(folder, error);
            if (error.IsOK()) {
                bot = ordwin::robotics::LoadBotPrefab(target, loader, false, error);
            }
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
        break;
    }
    }
    const bool accepted = error.IsOK() && bot != nullptr;
    if (loaded != nullptr) {
        *loaded = accepted;
    }
    // A failed extraction or validation check counts even when the bot was refused; the bot is
    // dereferenced only once accepted.
    return consistent && (!accepted || IsConsistent(*bot));
}

} // namespace ordwin_robotics_fuzz
