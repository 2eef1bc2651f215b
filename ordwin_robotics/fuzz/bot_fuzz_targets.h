#pragma once

// The targets of the libFuzzer harnesses of bot files, mod bots and bot archives; the same
// functions replay the checked-in corpora (corpus/bot_file, corpus/mod_bot, corpus/bot_archive)
// as an ordinary test.

#include <cstddef>
#include <cstdint>

namespace ordwin_robotics_fuzz {

enum class BotInput {
    // Read as a plain bot file by the file loader, then rebuilt and validated.
    BotFile,
    // Loaded as the outermost bot of a folder that also holds a plain bot "arm.ordwin_bot" and a
    // mod bot "hand.ordwin_bot" on it, for "base", AttachBot and ReplaceLinkWithBot to name.
    ModBot,
    // Extracted, its bot loaded from the extracted folder, the folder removed again.
    Archive,
};

// Writes the input into a folder of the process's own and reads it as the kind says. Whatever
// the input, the reading must return (a crash or a sanitizer report is a finding); a bot it accepts
// must hold one joint per link, each link's parent before it, at most 5000 links and degrees of
// freedom of its own joints; an extracted archive must be a private folder holding only folders
// and regular files. False when a check fails; loaded (optional) tells whether it was accepted.
bool LoadBotInputAndCheck(BotInput kind, const uint8_t* data, size_t size, bool* loaded = nullptr);

} // namespace ordwin_robotics_fuzz
