#include "tarvo_core/utils/error.h"

#include <mutex>
#include <unordered_set>

#include "never_destroyed.h"

namespace tarvo {

std::string Error::ToString() const {
    if (IsOK()) {
        return "OK";
    }
    return FormatString("%s(%d): %s", GetFile(), GetLine(), GetMessage());
}

namespace {

// Never destroyed: an Error held by a static object may still point into it at exit. A node
// container, so that a kept text never moves.
struct KeptErrorTexts {
    std::mutex mutex;
    std::unordered_set<std::string> texts;
    size_t bytes = 0;
};

} // namespace

const char* KeepErrorText(std::string_view text, const char* fallback) {
    KeptErrorTexts& kept = detail::NeverDestroyed<KeptErrorTexts, KeptErrorTexts>();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    std::string key(text);
    if (const auto found = kept.texts.find(key); found != kept.texts.end()) {
        return found->c_str();
    }
    if (kept.bytes + text.size() + 1 > kMaxKeptErrorTextBytes) {
        return fallback;
    }
    kept.bytes += text.size() + 1;
    return kept.texts.insert(std::move(key)).first->c_str();
}

} // namespace tarvo
