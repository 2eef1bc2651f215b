#include "mesh_cli_messages.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tarvo::mesh::messages {

namespace {

// Exit codes are 0 to 255 and signal numbers below 128: both tables are small and complete, so
// these texts never compete with the helper's for room.
template <size_t N> std::array<std::string, N> NumberedTexts(const char* prefix) {
    std::array<std::string, N> texts;
    for (size_t i = 0; i < N; ++i) {
        texts[i] = std::string(prefix) + std::to_string(i) + ".";
    }
    return texts;
}

template <size_t N> const char* Pick(const std::array<std::string, N>& texts, int number, const char* otherwise) {
    return number >= 0 && static_cast<size_t>(number) < N ? texts[static_cast<size_t>(number)].c_str() : otherwise;
}

// Never destroyed: an Error read while the process exits still finds its text.
struct InternedTexts {
    std::mutex mutex;
    std::unordered_set<std::string> texts;
};

InternedTexts& Interned() {
    static InternedTexts* interned = new InternedTexts();
    return *interned;
}

// The longest prefix of at most max bytes that does not end inside a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view text, size_t max) {
    if (text.size() <= max) {
        return text;
    }
    size_t end = max;
    // Back up over continuation bytes (10xxxxxx) to the lead byte of the sequence cut through.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

} // namespace

const char* SignalMessage(int signal) {
    static const auto* texts = new std::array<std::string, 128>(
        NumberedTexts<128>("ordwin_mesh_cli was terminated by signal "));
    return Pick(*texts, signal, "ordwin_mesh_cli was terminated by a signal.");
}

const char* ExitStatusMessage(int code) {
    static const auto* texts = new std::array<std::string, 256>(NumberedTexts<256>("ordwin_mesh_cli exited with status "));
    return Pick(*texts, code, "ordwin_mesh_cli exited with a non-zero status.");
}

const char* HelperText(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    text = CutAtCharacter(text, kMaxHelperTextBytes);
    if (text.empty()) {
        return kHelperReportedError;
    }
    InternedTexts& interned = Interned();
    std::lock_guard lock(interned.mutex);
    auto found = interned.texts.find(std::string(text));
    if (found != interned.texts.end()) {
        return found->c_str();
    }
    if (interned.texts.size() >= kMaxHelperTexts) {
        return kHelperReportedError;
    }
    return interned.texts.emplace(text).first->c_str();
}

size_t CountHelperTexts() {
    InternedTexts& interned = Interned();
    std::lock_guard lock(interned.mutex);
    return interned.texts.size();
}

} // namespace tarvo::mesh::messages
