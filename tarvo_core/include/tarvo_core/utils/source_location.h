#pragma once

#include <cstddef>

// TARVO_SOURCE_FILE: the repository-relative path of the current source file without its
// extension, for example "tarvo_core/src/utils/log". The build maps the source root away
// with -ffile-prefix-map; the extension is cut here at compile time so headers and sources
// read alike. Leading "./" and "../" steps are cut too: a compiler launcher such as ccache with
// a base folder hands the compiler paths relative to the build folder, which the map does not
// see (and ccache leaves the map out of its hash, so only the text itself can be relied on).
// The text has static storage, as tarvo::Error keeps a pointer to it.

namespace tarvo::source_location_impl {

template <std::size_t N> struct SourcePathText {
    char text[N] = {};

    constexpr SourcePathText(const char (&path)[N]) {
        std::size_t begin = 0;
        while (true) {
            if (begin + 2 < N && path[begin] == '.' && path[begin + 1] == '/') {
                begin += 2;
            } else if (begin + 3 < N && path[begin] == '.' && path[begin + 1] == '.' && path[begin + 2] == '/') {
                begin += 3;
            } else {
                break;
            }
        }
        std::size_t end = N - 1;
        for (std::size_t i = N - 1; i > begin; --i) {
            const char c = path[i - 1];
            if (c == '/') {
                break;
            }
            if (c == '.') {
                end = i - 1;
                break;
            }
        }
        for (std::size_t i = begin; i < end; ++i) {
            text[i - begin] = path[i];
        }
    }
};

template <SourcePathText Path> struct SourcePathHolder {
    static constexpr const char* Get() { return Path.text; }
};

} // namespace tarvo::source_location_impl

#define TARVO_SOURCE_FILE                                                                                              \
    (::tarvo::source_location_impl::SourcePathHolder<::tarvo::source_location_impl::SourcePathText(__FILE__)>::Get())
