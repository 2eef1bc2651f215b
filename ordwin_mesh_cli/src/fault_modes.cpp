/*
 * Works out which fault the process should act out, from its single argument or else from an
 * environment variable. ParseFaultMode finds the text and reports errors, while ParseMode matches
 * it against the fixed names and the "slow=" form. With neither source given, the mode stays at no
 * fault and the call succeeds.
 */
#include "fault_modes.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ordwin::mesh_cli {

namespace {

// Writes to mode only on a match, so a false return leaves it as it was.
bool ParseMode(std::string_view text, FaultMode& mode) {
    static constexpr struct {
        std::string_view name;
        Fault fault;
    } kModes[] = {
        {"crash", Fault::Crash},
        {"hang", Fault::Hang},
        {"no-read", Fault::NoRead},
        {"exit0-no-read", Fault::Exit0NoRead},
        {"garbage", Fault::Garbage},
        {"oversized", Fault::Oversized},
        {"truncated", Fault::Truncated},
        {"trailing-byte", Fault::TrailingByte},
        {"fail-exit2", Fault::FailExit2},
        {"empty-failure", Fault::EmptyFailure},
        {"big-response", Fault::BigResponse},
        {"mesh-extra-byte", Fault::MeshExtraByte},
        {"bad-index", Fault::BadIndex},
        {"one-status", Fault::OneStatus},
        {"background-child", Fault::LeavesChild},
    };
    for (const auto& entry : kModes) {
        if (text == entry.name) {
            mode.fault = entry.fault;
            return true;
        }
    }
    constexpr std::string_view kSlow = "slow=";
    // substr stops at the end of the text, so a shorter text compares unequal.
    if (text.substr(0, kSlow.size()) == kSlow) {
        const std::string digits(text.substr(kSlow.size()));
        char* end = nullptr;
        const long milliseconds = std::strtol(digits.c_str(), &end, 10);
        // "slow=250" gives 250. The empty check is needed because strtol reads "" as 0 with end at
        // the terminator; the end check refuses "250ms". An overflowing number comes back as
        // LONG_MAX or LONG_MIN and fails the range, whose upper limit of 3600000 fits an int.
        if (!digits.empty() && *end == '\0' && milliseconds >= 0 && milliseconds <= 3600 * 1000) {
            mode.fault = Fault::Slow;
            mode.slowMilliseconds = static_cast<int>(milliseconds);
            return true;
        }
    }
    return false;
}

} // namespace

bool ParseFaultMode(int argc, char** argv, FaultMode& mode, std::string& failure) {
    mode = FaultMode();
    constexpr std::string_view kOption = "--fault=";
    std::string_view text;
    if (argc > 2) {
        failure = "Unexpected argument: " + std::string(argv[2]);
        return false;
    }
    if (argc == 2) {
        const std::string_view argument = argv[1];
        if (argument.substr(0, kOption.size()) != kOption) {
            failure = "Unexpected argument: " + std::string(argument);
            return false;
        }
        // "--fault=" with nothing after it is an unknown mode, whereas an empty environment
        // variable counts as unset.
        text = argument.substr(kOption.size());
    } else if (const char* variable = std::getenv("ORDWIN_MESH_CLI_FAULT"); variable != nullptr && *variable != '\0') {
        text = variable;
    } else {
        return true;
    }
    if (!ParseMode(text, mode)) {
        failure = "Unknown fault mode: " + std::string(text);
        return false;
    }
    return true;
}

} // namespace ordwin::mesh_cli
