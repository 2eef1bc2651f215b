/*
 * Reads an ASCII or binary STL file into at most one section of shared vertices. IsAscii picks the
 * form from the first bytes, and either reader fills StlData with separate corners, numbered in
 * file order. After the coordinates are found finite, Weld merges equal positions and drops
 * collapsed triangles. The order matters: welding sorts the corners, and the solid count is judged
 * on what welding leaves. A file that still has several solids is refused.
 */
#include "tarvo_renderer/utils/stl_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "file_bytes.h"
#include "tarvo_core/utils/log.h"

namespace tarvo_renderer {

namespace {

// Sorting by position loses the file order; number leads from a sorted record back to the corners
// that triangles name.
struct VertexRecord {
    std::array<float, 3> position;
    uint32_t number; // running number in file order
};

// What a read collects before welding.
struct StlData {
    std::vector<VertexRecord> vertices;
    // Weld rewrites these in place as indices of distinct positions.
    std::vector<uint32_t> triangles;   // three running numbers per triangle
    std::vector<float> facetNormals;   // three per triangle
    std::vector<uint32_t> solidStarts; // triangle counts where solids start, then the total
};

// The word "solid" alone would not do, since a binary header may contain it too. A line break,
// "facet" and "normal" must also occur within the first 256 bytes, in upper or lower case.
bool IsAscii(const std::vector<uint8_t>& bytes) {
    std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 256));
    for (char& c : head) {
        // The cast is needed because tolower is undefined for negative char values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return head.find("solid") != std::string::npos && head.find('\n') != std::string::npos &&
           head.find("facet") != std::string::npos && head.find("normal") != std::string::npos;
}

// The C library's reading of a number: a token that is not one reads as 0.
float ParseNumber(std::string_view token) {
    // Copied because strtod needs a terminating null, which a token inside the file's text does
    // not have.
    const std::string text(token);
    return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

// The tokens are views into line, valid only while its text lives. Counting '\r' as a blank lets
// files with Windows line ends read the same.
void SplitTokens(std::string_view line, std::vector<std::string_view>& tokens) {
    tokens.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        if (i > start) {
            tokens.push_back(line.substr(start, i - start));
        }
    }
}

// Reads the ASCII form; an error text when the file is malformed.
std::string ReadAscii(const std::vector<uint8_t>& bytes, const std::string& path, StlData& data) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<std::string_view> tokens;
    std::array<float, 3> facetNormal = {0.0f, 0.0f, 0.0f};
    uint32_t facetVertices = 0;
    size_t lineNumber = 0;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        // The last line may lack a line break; lineStart then moves past the end and the loop
        // stops.
        if (lineEnd == std::string_view::npos) {
            lineEnd = text.size();
        }
        // Blank lines count too, so that error texts give the number an editor shows.
        ++lineNumber;
        SplitTokens(text.substr(lineStart, lineEnd - lineStart), tokens);
        lineStart = lineEnd + 1;
        if (tokens.empty()) {
            continue;
        }
        const auto fail = [&](const char* phrase) {
            return "ERROR while reading from " + path + ": " + phrase + " in line " + std::to_string(lineNumber);
        };
        const std::string_view keyword = tokens[0];
        if (keyword == "vertex") {
            // The keyword and three coordinates; further tokens are ignored.
            if (tokens.size() < 4) {
                return fail("vertex not specified correctly");
            }
            // The number is the record's index before it is added, so it always equals its place
            // in the list until Weld sorts it.
            data.vertices.push_back({{ParseNumber(tokens[1]), ParseNumber(tokens[2]), ParseNumber(tokens[3])},
                                     static_cast<uint32_t>(data.vertices.size())});
            ++facetVertices;
        } else if (keyword == "facet") {
            if (tokens.size() < 5) {
                return fail("triangle not specified correctly");
            }
            if (tokens[1] != "normal") {
                return fail("Missing normal specifier");
            }
            facetNormal = {ParseNumber(tokens[2]), ParseNumber(tokens[3]), ParseNumber(tokens[4])};
            // Starts the count afresh, so that corners left from an unfinished facet do not count
            // towards this one.
            facetVertices = 0;
        } else if (keyword == "outer") {
            if (tokens.size() < 2 || tokens[1] != "loop") {
                return fail("expecting outer loop");
            }
        } else if (keyword == "endfacet") {
            if (facetVertices != 3) {
                return fail("bad number of vertices specified for face");
            }
            const uint32_t count = static_cast<uint32_t>(data.vertices.size());
            // The facet's corners are the last three added: with 6 vertices so far it gets 3, 4
            // and 5. The check above also ensures that at least three exist.
            data.triangles.insert(data.triangles.end(), {count - 3, count - 2, count - 1});
            // Kept beside its triangle, so that the two lists stay parallel even when a file
            // closes a facet it never opened.
            data.facetNormals.insert(data.facetNormals.end(), facetNormal.begin(), facetNormal.end());
        } else if (keyword == "solid") {
            // A solid is noted by the number of triangles before it. Solids of 10 and 5 triangles
            // give 0 and 10, and the total added after the loop makes 0, 10, 15.
            data.solidStarts.push_back(static_cast<uint32_t>(data.triangles.size() / 3));
        }
    }
    data.solidStarts.push_back(static_cast<uint32_t>(data.triangles.size() / 3));
    return std::string();
}

float ReadFloatLe(const uint8_t* p) {
    float value;
    // Copied bytewise because triangle records are 50 bytes long, so their floats are often not
    // aligned.
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Reads the binary form; an error text when the file ends early.
std::string ReadBinary(const std::vector<uint8_t>& bytes, const std::string& path, StlData& data) {
    static_assert(std::endian::native == std::endian::little, "binary STL is read as little endian");
    // The first 80 bytes are a header that is skipped; the triangle count takes the next 4.
    if (bytes.size() < 80) {
        return "Error while parsing binary stl header in file " + path;
    }
    if (bytes.size() < 84) {
        return "Couldnt determine number of triangles in binary stl file " + path;
    }
    uint32_t count;
    std::memcpy(&count, bytes.data() + 80, sizeof count);
    // Nothing is sized from the stored count: a count beyond the file fails at the first missing
    // triangle.
    size_t offset = 84;
    for (uint32_t t = 0; t < count; ++t) {
        // The subtraction cannot wrap, since offset only moves past bytes already found to exist.
        // A record has 12 bytes of normal, 36 of corners and 2 more, so two triangles need 84 +
        // 100 = 184 bytes.
        if (bytes.size() - offset < 48) {
            return "Error while parsing trianlge in binary stl file " + path;
        }
        const uint8_t* p = bytes.data() + offset;
        data.facetNormals.insert(data.facetNormals.end(), {ReadFloatLe(p), ReadFloatLe(p + 4), ReadFloatLe(p + 8)});
        for (int k = 0; k < 3; ++k) {
            // The corners follow the normal, at bytes 12, 24 and 36 of the record.
            const uint8_t* v = p + 12 + 12 * k;
            const uint32_t number = static_cast<uint32_t>(data.vertices.size());
            data.vertices.push_back({{ReadFloatLe(v), ReadFloatLe(v + 4), ReadFloatLe(v + 8)}, number});
            data.triangles.push_back(number);
        }
        offset += 48;
        if (bytes.size() - offset < 2) {
            return "Error while parsing additional triangle data in binary stl file " + path;
        }
        // The two extra bytes must be present, even after the last triangle, but their value is
        // not used.
        offset += 2;
    }
    // The binary form has no solid markers, so everything counts as one solid.
    data.solidStarts = {0, count};
    return std::string();
}

// A strict weak order on floats that keeps NaN (which the file may hold) after every number.
bool FloatLess(float a, float b) {
    // With a plain comparison NaN would seem equal to every number, which breaks the ordering
    // std::sort requires.
    if (std::isnan(a) || std::isnan(b)) {
        return !std::isnan(a) && std::isnan(b);
    }
    return a < b;
}

// Compares x, then y, then z, so that equal positions end up next to each other for Weld.
bool PositionLess(const VertexRecord& a, const VertexRecord& b) {
    for (int axis = 0; axis < 3; ++axis) {
        if (FloatLess(a.position[axis], b.position[axis])) {
            return true;
        }
        if (FloatLess(b.position[axis], a.position[axis])) {
            return false;
        }
    }
    return false;
}

// Merges vertices at equal positions, renumbers the triangles, drops those that collapse (with
// their facet normals) and moves the solid starts to the kept triangles.
void Weld(StlData& data, std::vector<float>& positions) {
    positions.clear();
    if (data.vertices.empty()) {
        data.triangles.clear();
        data.facetNormals.clear();
        return;
    }
    std::sort(data.vertices.begin(), data.vertices.end(), PositionLess);
    std::vector<uint32_t> distinctOf(data.vertices.size());
    uint32_t distinct = 0;
    for (size_t i = 0; i < data.vertices.size(); ++i) {
        const std::array<float, 3>& p = data.vertices[i].position;
        // Only exactly equal coordinates merge; there is no tolerance. Sorted positions A, A, B
        // get the indices 0, 0, 1, and A is stored once.
        if (i > 0 && p != data.vertices[i - 1].position) {
            ++distinct;
        }
        if (i == 0 || p != data.vertices[i - 1].position) {
            positions.insert(positions.end(), p.begin(), p.end());
        }
        // Indexed by the number in the file, so that triangles can be translated although the
        // records are now sorted.
        distinctOf[data.vertices[i].number] = distinct;
    }

    const size_t triangleCount = data.triangles.size() / 3;
    std::vector<uint32_t> starts;
    size_t nextStart = 0;
    size_t kept = 0;
    for (size_t t = 0; t < triangleCount; ++t) {
        // Records a solid when its first triangle is reached, counted in kept triangles. The inner
        // loop passes every start up to t, so solids without triangles vanish: starts 0, 0, 5 with
        // total 5 become 0, 5. A solid whose triangles all collapse still counts.
        if (nextStart < data.solidStarts.size() && t >= data.solidStarts[nextStart]) {
            starts.push_back(static_cast<uint32_t>(kept));
            while (nextStart < data.solidStarts.size() && data.solidStarts[nextStart] <= t) {
                ++nextStart;
            }
        }
        const uint32_t a = distinctOf[data.triangles[3 * t]];
        const uint32_t b = distinctOf[data.triangles[3 * t + 1]];
        const uint32_t c = distinctOf[data.triangles[3 * t + 2]];
        // Two corners at one position leave no area. Their positions stay in the list, even if no
        // other triangle uses them.
        if (a == b || b == c || a == c) {
            continue;
        }
        // Compacts in place; kept never exceeds t, so no triangle is overwritten before it is
        // read.
        data.triangles[3 * kept] = a;
        data.triangles[3 * kept + 1] = b;
        data.triangles[3 * kept + 2] = c;
        std::copy_n(data.facetNormals.begin() + 3 * t, 3, data.facetNormals.begin() + 3 * kept);
        ++kept;
    }
    data.triangles.resize(3 * kept);
    data.facetNormals.resize(3 * kept);
    // Restores the closing total. Without any triangles the list stays empty.
    if (!starts.empty()) {
        starts.push_back(static_cast<uint32_t>(kept));
    }
    data.solidStarts = std::move(starts);
}

} // namespace

// Failures and files with several solids log a warning and give an empty list; a null path gives
// one silently.
std::vector<MeshSection> ReadStlFromFile(const char* path) {
    if (path == nullptr) {
        return {};
    }
    const std::string pathText(path);
    std::vector<uint8_t> bytes;
    std::string failure;
    StlData data;
    if (detail::ReadFileBytes(path, bytes) != detail::FileBytesStatus::Ok) {
        failure = "Couldnt open file " + pathText;
    } else if (IsAscii(bytes)) {
        failure = ReadAscii(bytes, pathText, data);
    } else {
        failure = ReadBinary(bytes, pathText, data);
    }
    // Comes before Weld, so one bad corner refuses the file, even if its triangle would collapse.
    // Facet normals are not checked.
    if (failure.empty() && !std::all_of(data.vertices.begin(), data.vertices.end(), [](const VertexRecord& v) {
            return std::isfinite(v.position[0]) && std::isfinite(v.position[1]) && std::isfinite(v.position[2]);
        })) {
        failure = "STL mesh contains a non-finite coordinate.";
    }
    if (!failure.empty()) {
        TARVO_LOG_WARNING("ReadStlFromFile: failed to read '%s': %s", path, failure.c_str());
        return {};
    }
    MeshSection section;
    section.hasMaterial = false; // STL carries none
    Weld(data, section.positions);
    // One solid leaves two entries, its start and the total; a third means another solid.
    if (data.solidStarts.size() > 2) {
        TARVO_LOG_WARNING("ReadStlFromFile: '%s' has multiple solids; unsupported.", path);
        return {};
    }
    // A file whose triangles all collapsed ends here, without a warning.
    if (section.positions.empty() || data.triangles.empty()) {
        return {};
    }
    // Only positions and indices reach the section; the facet normals are left behind in data.
    section.indices.assign(data.triangles.begin(), data.triangles.end());
    std::vector<MeshSection> sections;
    sections.push_back(std::move(section));
    return sections;
}

} // namespace tarvo_renderer
