#include "tarvo_renderer/path.h"

#include <cctype>
#include <system_error>

#include "tarvo_core/utils/log.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// Byte by byte through the C library in the process's "C" locale: only A to Z change.
std::string ToLowercase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

Path::Path(const char* text) : Path(fs::path(text)) {}

Path::Path(const std::string& text) : Path(fs::path(text)) {}

Path::Path(std::string_view text) : Path(fs::path(text)) {}

Path::Path(const fs::path& path) {
    if (path.empty()) {
        return;
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        TARVO_LOG_ERROR("tarvo::Path: std::filesystem::absolute failed for '%s' (%s); the path cannot be made absolute "
                        "and will be treated as empty.",
                        path.c_str(), ec.message().c_str());
        return;
    }
    std::string text = absolute.lexically_normal().string();
    // Normalisation keeps a trailing separator (as an empty last element): drop it, except from
    // the root itself.
    if (text.size() > absolute.root_path().string().size() && text.back() == '/') {
        text.pop_back();
    }
    Store(std::move(text));
}

void Path::Store(std::string text) {
    _lowercase = ToLowercase(text);
    _path = fs::path(std::move(text));
}

std::string Path::GetExtensionLowercase() const {
    return ToLowercase(GetExtension());
}

Path Path::GetParentPath() const {
    return Path(_path.parent_path());
}

Path& Path::ReplaceExtension(std::string_view extension) {
    fs::path replaced = _path;
    replaced.replace_extension(fs::path(extension));
    Store(replaced.string());
    return *this;
}

Path Path::operator/(std::string_view subPath) const {
    if (subPath.empty()) {
        return *this;
    }
    // One plain name below a path (absolute and normal already) joins into a normal path as it
    // stands: a folder scan joins one name per entry, and making it absolute and normal again
    // took most of the scan.
    if (!IsEmpty() && subPath != "." && subPath != ".." && subPath.find('/') == std::string_view::npos) {
        std::string joined = _path.string();
        if (joined.back() != '/') {
            joined += '/';
        }
        joined += subPath;
        Path result;
        result.Store(std::move(joined));
        return result;
    }
    const std::string subText(subPath);
    if (fs::path(subText).has_root_directory()) {
        TARVO_LOG_ERROR("tarvo::Path: cannot append absolute subpath '%s' to path '%s'.", subText.c_str(),
                        _path.c_str());
        return *this;
    }
    std::string joined = _path.string();
    if (!joined.empty() && joined.back() != '/') {
        joined += '/';
    }
    joined += subText;
    return Path(fs::path(std::move(joined)));
}

bool Path::IsDescendantOf(const Path& parent) const {
    const std::string& p = parent._lowercase;
    const std::string& s = _lowercase;
    if (p.empty() || s.size() < p.size() || s.compare(0, p.size(), p) != 0) {
        return false;
    }
    return s.size() == p.size() || s[p.size()] == '/';
}

std::string Path::RelativeToParent(const Path& parent) const {
    if (!IsDescendantOf(parent)) {
        return std::string();
    }
    const std::string text = _path.string();
    size_t pos = parent._lowercase.size();
    if (pos < text.size() && text[pos] == '/') {
        ++pos;
    }
    return text.substr(pos);
}

} // namespace tarvo
