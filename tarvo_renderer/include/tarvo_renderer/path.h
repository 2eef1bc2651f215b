#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarvo_renderer/export.h"

namespace tarvo {

// A file-system path held absolute and lexically normalised, with a lower-case copy of its text
// beside it, so that paths compare, sort, nest and match suffixes without regard to letter case.
// Only the ASCII letters fold (the process keeps the "C" locale); every other byte, including the
// bytes of multi-byte UTF-8 characters, is kept. The path need not exist, and nothing but the two
// texts is stored.
//
// The empty path is what default construction, an empty text and a failed absolutisation give.
// Otherwise the path is absolute, normal and ends without a separator, except the root "/".
class TARVO_RENDERER_API Path {
public:
    Path() = default;
    Path(const char* text);
    Path(const std::string& text);
    Path(std::string_view text);
    // A relative path is joined to the current working directory; symbolic links are not resolved.
    // When the working directory cannot be told, logs at Error and gives the empty path.
    Path(const std::filesystem::path& path);

    std::string ToString() const { return _path.string(); }
    const std::string& AsLowercaseString() const { return _lowercase; }
    const std::filesystem::path& AsFilesystemPath() const { return _path; }
    bool IsEmpty() const { return _lowercase.empty(); }

    // The std::filesystem parts: the last element (empty for the root), the extension with its
    // dot (none for "." and "..", nor for a name whose only dot is its first character) and the
    // file name without it.
    std::string GetFilename() const { return _path.filename().string(); }
    std::string GetStem() const { return _path.stem().string(); }
    std::string GetExtension() const { return _path.extension().string(); }
    std::string GetExtensionLowercase() const;
    // "/" for "/" and for a folder right under the root; empty for the empty path.
    Path GetParentPath() const;

    // Replaces the extension in place ("png" and ".png" alike; empty removes it), without
    // normalising again.
    Path& ReplaceExtension(std::string_view extension);

    // Joins a relative sub-path and normalises the result ("." and ".." resolve, a trailing "/"
    // goes); the empty Path joins against the current working directory. An absolute sub-path is
    // refused: logged at Error, the result is a copy of this path.
    Path operator/(std::string_view subPath) const;
    Path operator/(const std::string& subPath) const { return *this / std::string_view(subPath); }
    Path operator/(const char* subPath) const { return *this / std::string_view(subPath); }

    // Case-insensitive containment: true when this path is parent itself or lies below it. Nothing
    // lies in the empty path, and the empty path lies in nothing. A parent that ends in "/" (the
    // root) contains only itself.
    bool IsDescendantOf(const Path& parent) const;
    // The rest of this path below parent, in this path's own letter case; empty when this path is
    // parent itself or does not lie in it.
    std::string RelativeToParent(const Path& parent) const;

    // Equality and order are those of the lower-case texts, byte by byte (a proper prefix first),
    // so paths that differ only in letter case are one key of a map or set.
    friend bool operator==(const Path& a, const Path& b) { return a._lowercase == b._lowercase; }
    friend std::strong_ordering operator<=>(const Path& a, const Path& b) { return a._lowercase <=> b._lowercase; }

private:
    // Stores text as the path as it stands and rebuilds the lower-case copy.
    void Store(std::string text);

    std::filesystem::path _path;
    std::string _lowercase;
};

} // namespace tarvo
