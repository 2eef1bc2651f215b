#pragma once

#include <cstddef>

// TARVO_SOURCE_FILE: the repository-relative path of the current source file without its
// extension, for example "tarvo_core/src/utils/log". The build maps the source root away
// with -ffile-prefix-map; the extension is cut here at compile time so headers and sources
// read alike. The text has static storage, as tarvo::Error keeps a pointer to it.
//
// A compiler cache with a base folder (ccache's base_dir) hands the compiler paths relative to
// the build folder ("../../tarvo_core/..."), which no prefix map of the source root matches, and
// it leaves prefix maps out of its hash, so objects of either form are shared: leading "./" and
// "../" steps are therefore dropped here as well.

namespace tarvo::source_location_impl {

template <std::size_t N> struct SourcePathText {
    char text[N] = {};

    constexpr SourcePathText(const char (&path)[N]) {
        std::size_t start = 0;
        for (;;) {
            if (start + 2 < N && path[start] == '.' && path[start + 1] == '/') {
                start += 2;
            } else if (start + 3 < N && path[start] == '.' && path[start + 1] == '.' && path[start + 2] == '/') {
                start += 3;
            } else {
                break;
            }
        }
        std::size_t end = N - 1;
        for (std::size_t i = N - 1; i > start; --i) {
            const char c = path[i - 1];
            if (c == '/') {
                break;
            }
            if (c == '.') {
                end = i - 1;
                break;
            }
        }
        for (std::size_t i = start; i < end; ++i) {
            text[i - start] = path[i];
        }
    }
};

template <SourcePathText Path> struct SourcePathHolder {
    static constexpr const char* Get() { return Path.text; }
};

} // namespace tarvo::source_location_impl

#define TARVO_SOURCE_FILE                                                                                              \
    (::tarvo::source_location_impl::SourcePathHolder<::tarvo::source_location_impl::SourcePathText(__FILE__)>::Get())
