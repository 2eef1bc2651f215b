/*
 * Turns the bytes of STL, OFF, PLY and OBJ meshes into a triangle mesh in ModelData, and turns a
 * triangle mesh view back into bytes or files of the same formats. The Load functions fetch the
 * bytes, and a per-format reader parses them with bounds checks and refuses non-finite coordinates
 * and out-of-range indices. STL and PLY nodes are also welded by position, whereas OFF and OBJ
 * keep the numbering of their text. The Save functions run one shared mesh check first, because
 * the writers behind it index nodes without checking. Results travel through an Error argument: an
 * error that is already set on entry makes these functions do nothing, which lets a file variant
 * chain reading, parsing and writing without branching.
 */
#include "tarvo_core/geometry/model_utils_meshio.h"

#include <tiny_obj_loader.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tarvo_core/utils/array_checks.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::model {
namespace {

// Binary STL and PLY values are copied between buffer and variable with memcpy and no byte swap,
// except for big-endian PLY. On a big-endian host every such value would come out reversed, so the
// build stops here instead.
static_assert(std::endian::native == std::endian::little, "binary mesh formats are read as little endian");

// Node indices are 32-bit, so a mesh holds at most this many nodes.
constexpr size_t kMaxNodes = static_cast<size_t>(INT32_MAX);

// A triangle mesh as the readers build it, before it becomes the model's mesh.
struct TriangleSoup {
    // Three floats per node, x y z, so node n starts at coordinates[3 * n].
    DynamicArray<float> coordinates;
    // Three node numbers per triangle, counted from 0. WeldVertices uses them as array indices
    // without a check, so whoever fills this must keep them below coordinates.size() / 3.
    DynamicArray<int32_t> triangles;
};

// Replaces whatever the model held, not just its mesh. The STL, OFF and PLY readers call this as
// their last step, after every check has passed, so a failed read leaves `out` as it was. The
// arrays are moved out of the soup, which is spent afterwards.
void SetMesh(ModelData& out, TriangleSoup&& soup) {
    out = ModelData();
    MeshData& mesh = out.mesh.emplace();
    mesh.nodesPerElement = 3;
    mesh.coordinates = std::move(soup.coordinates);
    mesh.connectivity = std::move(soup.triangles);
}

// ---------------------------------------------------------------------------------------------
// Numbers in text

constexpr bool IsSpace(char c) {
    // A fixed ASCII set rather than std::isspace, which depends on the locale and is undefined for
    // negative char values such as bytes above 127 where char is signed.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// from_chars takes no leading '+', which text writers put in front of exponents and sometimes of
// numbers; a second sign after it is still refused.
bool StripPlus(const char*& first, const char* last) {
    // "+5" becomes "5" and "-5" passes unchanged, while "+", "+-5" and "++5" are refused. The
    // final return also refuses an empty word, so the parsers that call this go on with at least
    // one character.
    if (first != last && *first == '+') {
        ++first;
        return first != last && *first != '-' && *first != '+';
    }
    return first != last;
}

// The whole word as a number, correctly rounded. A word beyond the type's range reads as that
// range's infinity (or as a value rounded towards zero for tiny magnitudes), which the readers
// then refuse as non-finite where it matters.
template <typename T> bool ParseReal(std::string_view word, T& value) {
    const char* first = word.data();
    const char* last = first + word.size();
    if (!StripPlus(first, last)) {
        return false;
    }
    // from_chars accepts "nan" and "inf" as values, so success here does not mean the number is
    // finite; the callers test for that. It takes no "0x" prefix: "0x10" stops at the "x" and
    // fails the next check.
    const std::from_chars_result result = std::from_chars(first, last, value);
    // The word must be used up entirely: "1.5abc" stops at "a" and is refused. This also catches
    // words that are no number, since then ptr stays at the start of a word known not to be empty.
    if (result.ptr != last) {
        return false;
    }
    // from_chars leaves `value` untouched when the number is out of range, so strtod supplies the
    // infinity or the tiny value. It needs a terminated string, hence the copy. Read as a float,
    // "1e39" comes back from strtod as a finite double and becomes infinite in the cast.
    if (result.ec == std::errc::result_out_of_range) {
        const std::string copy(word);
        value = static_cast<T>(std::strtod(copy.c_str(), nullptr));
        return true;
    }
    return result.ec == std::errc();
}

// Stricter than ParseReal: "3.0" and "3x" fail because text is left over, and a number beyond 64
// bits fails too instead of being replaced by a limit. `value` may be used only when this returns
// true.
bool ParseInteger(std::string_view word, int64_t& value) {
    const char* first = word.data();
    const char* last = first + word.size();
    if (!StripPlus(first, last)) {
        return false;
    }
    const std::from_chars_result result = std::from_chars(first, last, value);
    return result.ptr == last && result.ec == std::errc();
}

// Reads 64 bits first so that a number just outside the range is recognised: 2147483648 parses
// into `wide` and is refused by the comparison rather than wrapping to a negative index. On
// failure `value` keeps its old content.
bool ParseInt32(std::string_view word, int32_t& value) {
    int64_t wide = 0;
    if (!ParseInteger(word, wide) || wide < INT32_MIN || wide > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(wide);
    return true;
}

// Whitespace-separated words of a text, front to back.
class WordScanner {
public:
    WordScanner(const char* first, const char* last) : _p(first), _end(last) {}

    // The word is a view into the scanned text, so it is valid only as long as that buffer lives.
    // Scanning stops on the separator behind the word without consuming it, and `word` is left
    // alone when no word remains.
    bool Next(std::string_view& word) {
        while (_p != _end && IsSpace(*_p)) {
            ++_p;
        }
        if (_p == _end) {
            return false;
        }
        const char* start = _p;
        while (_p != _end && !IsSpace(*_p)) {
            ++_p;
        }
        word = std::string_view(start, static_cast<size_t>(_p - start));
        return true;
    }

    // Points just behind the last word returned. The text PLY reader makes a new scanner for each
    // value and uses this to carry on where the previous one stopped.
    const char* Position() const { return _p; }

private:
    const char* _p;
    const char* _end;
};

// ---------------------------------------------------------------------------------------------
// Vertex welding (STL and PLY)

uint64_t MixBits(uint64_t h) {
    // The table in WeldVertices takes its slot from the low bits of the hash, and the low bits of
    // common floats are mostly zero (1.0f is 0x3f800000). The shifts bring high bits down and the
    // multiplications spread them, so such positions do not crowd into a few slots.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Both zeros hash alike because they are one key. Coordinates are finite here.
uint32_t KeyBits(float v) {
    // -0.0f has the bits 0x80000000. Hashed as they are, they would start the search at another
    // slot than 0.0f, and the equality test that treats the two as the same position might never
    // meet the earlier node.
    return v == 0.0f ? 0u : std::bit_cast<uint32_t>(v);
}

// Merges nodes at equal positions (compared as floats, so only bit-equal positions up to the
// sign of zero merge), numbering the merged nodes in order of first appearance and keeping the
// first node's position; triangles that lose a corner to the merge are dropped, the others keep
// their order. An open-addressing table over the positions keeps this linear in the node count.
void WeldVertices(TriangleSoup& soup) {
    // Expects finite coordinates and triangle indices below the node count; neither is tested
    // here. As an example, the triangles (A,B,C) and (C,B,D) with six separate corners get the
    // remap 0,1,2,2,1,3, which leaves four nodes and the triangles (0,1,2) and (2,1,3).
    const size_t nodeCount = soup.coordinates.size() / 3;
    const float* in = soup.coordinates.data();
    // At least twice as many slots as nodes, so an empty slot always exists and the probing loop
    // below must end. The power of two lets `& mask` replace a modulo: 9 nodes ask for 18 slots
    // and get 32, while 3 nodes get the minimum of 16.
    const size_t tableSize = std::bit_ceil(std::max<size_t>(nodeCount * 2, 16));
    const size_t mask = tableSize - 1;
    // Slots hold numbers of merged nodes, not of input nodes, and -1 marks an empty slot.
    std::vector<int32_t> table(tableSize, -1);
    // remap[i] is the merged number of input node i. It may start uninitialized because the loop
    // assigns every entry before the triangles read it.
    DynamicArray<int32_t> remap;
    remap.ResizeUninitialized(nodeCount);
    DynamicArray<float> welded;
    welded.Reserve(nodeCount * 3);
    int32_t weldedCount = 0;
    for (size_t i = 0; i < nodeCount; ++i) {
        const float x = in[3 * i];
        const float y = in[3 * i + 1];
        const float z = in[3 * i + 2];
        // x and y fill the two halves of the key and z is mixed by itself before it is combined.
        // Combined unmixed, z would cancel against y wherever the two are equal, and all points
        // (x, t, t) of one x would land on the same slot.
        const uint64_t key = MixBits((uint64_t(KeyBits(x)) << 32 | KeyBits(y)) ^ MixBits(KeyBits(z) + 1));
        size_t slot = key & mask;
        for (;;) {
            const int32_t candidate = table[slot];
            // An empty slot proves that this position has not been seen: had it been stored, the
            // probe would have met it on the way, as entries are never removed. The node therefore
            // takes the next number.
            if (candidate < 0) {
                table[slot] = weldedCount;
                remap[i] = weldedCount++;
                welded.push_back(x);
                welded.push_back(y);
                welded.push_back(z);
                break;
            }
            const float* p = welded.data() + 3 * size_t(candidate);
            // Different positions can share a slot, so the coordinates decide, not the hash. The
            // float comparison makes 0.0f equal to -0.0f, in step with KeyBits.
            if (p[0] == x && p[1] == y && p[2] == z) {
                remap[i] = candidate;
                break;
            }
            // Moves on to the neighbouring slot and wraps from the last one to the first.
            slot = (slot + 1) & mask;
        }
    }
    // Compacts the triangle array in place. `kept` never exceeds `i` and all three corners are
    // read before anything is stored, so no unread triangle is overwritten.
    int32_t* t = soup.triangles.data();
    const size_t triangleCount = soup.triangles.size() / 3;
    size_t kept = 0;
    for (size_t i = 0; i < triangleCount; ++i) {
        const int32_t a = remap[size_t(t[3 * i])];
        const int32_t b = remap[size_t(t[3 * i + 1])];
        const int32_t c = remap[size_t(t[3 * i + 2])];
        // Two corners at one position leave no area. Nodes used by nothing but dropped triangles
        // stay in the mesh, since the merged numbering is already fixed.
        if (a == b || b == c || a == c) {
            continue;
        }
        t[3 * kept] = a;
        t[3 * kept + 1] = b;
        t[3 * kept + 2] = c;
        ++kept;
    }
    soup.triangles.Resize(3 * kept);
    soup.coordinates = std::move(welded);
}

// ---------------------------------------------------------------------------------------------
// STL

uint32_t ReadU32Le(const char* p) {
    // Copied rather than read through a cast pointer because the address may be unaligned. The
    // caller makes sure that four bytes are there.
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Reads without bounds checks: it relies on ReadStl having matched the data size to exactly 84 +
// 50 * count bytes.
bool ReadBinaryStl(Span<const char> bytes, uint32_t count, TriangleSoup& soup, Error& error) {
    if (count == 0) {
        TARVO_SET_ERROR(error, "STL mesh contains no triangles.");
        return false;
    }
    // Each triangle brings three nodes of its own before welding, so the limit applies to corners:
    // 715827882 triangles give 2147483646 nodes and still fit, one more does not.
    if (size_t(count) * 3 > kMaxNodes) {
        TARVO_LOG_WARNING("STL data hold %u triangles, more corners than 32-bit indices address", count);
        TARVO_SET_ERROR(error, "STL mesh is too large for 32-bit node indices.");
        return false;
    }
    // Leaving the arrays uninitialized is fine because the loop below writes all nine floats and
    // three indices of every triangle.
    soup.coordinates.ResizeUninitialized(size_t(count) * 9);
    soup.triangles.ResizeUninitialized(size_t(count) * 3);
    float* coordinates = soup.coordinates.data();
    int32_t* triangles = soup.triangles.data();
    // The records follow 80 bytes of header and the 4-byte count, 50 bytes each. Triangle 2 thus
    // starts at byte 84 + 100 = 184, with its corners at byte 196.
    const char* record = bytes.data() + 84;
    for (size_t i = 0; i < count; ++i, record += 50) {
        // 12 bytes of normal, then three corners; the 2-byte attribute field is ignored.
        std::memcpy(coordinates + 9 * i, record + 12, 9 * sizeof(float));
        // Every corner starts as a node of its own; WeldVertices later joins the ones that
        // coincide.
        triangles[3 * i] = int32_t(3 * i);
        triangles[3 * i + 1] = int32_t(3 * i + 1);
        triangles[3 * i + 2] = int32_t(3 * i + 2);
    }
    return true;
}

// Looks at nothing but the "vertex" lines. Normals and the facet and loop keywords are passed
// over, and each run of three vertices in file order becomes a triangle, whatever the loop lines
// say.
bool ReadAsciiStl(Span<const char> bytes, TriangleSoup& soup, Error& error) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    const char* start = p;
    while (start != end && IsSpace(*start)) {
        ++start;
    }
    constexpr std::string_view kSolid = "solid";
    // The keyword is case-sensitive and must end at a blank or at the end of the data, so
    // "solidify" is refused. Blanks may come before it.
    if (size_t(end - start) < kSolid.size() || std::string_view(start, kSolid.size()) != kSolid ||
        (start + kSolid.size() != end && !IsSpace(start[kSolid.size()]))) {
        TARVO_SET_ERROR(error, "Data does not appear to be a valid STL file.");
        return false;
    }
    while (p < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (lineEnd == nullptr) {
            lineEnd = end;
        }
        // Limiting the scanner to one line keeps a vertex with two numbers from borrowing the
        // first word of the next line. A carriage return counts as a blank, so CRLF text needs no
        // special care. Words after the third number are ignored.
        WordScanner line(p, lineEnd);
        std::string_view word;
        if (line.Next(word) && word == "vertex") {
            double xyz[3];
            std::string_view number;
            for (double& value : xyz) {
                if (!line.Next(number) || !ParseReal(number, value)) {
                    TARVO_LOG_WARNING("ASCII STL vertex line at byte %zu does not hold three numbers",
                                      size_t(p - bytes.data()));
                    TARVO_SET_ERROR(error, "Malformed vertex in ASCII STL.");
                    return false;
                }
            }
            // Tested before the push, so the new node number always fits an int32_t.
            if (soup.coordinates.size() / 3 >= kMaxNodes) {
                TARVO_SET_ERROR(error, "STL mesh is too large for 32-bit node indices.");
                return false;
            }
            // The index must be stored before the coordinates: at this moment size() / 3 is the
            // number the new node is about to get. After the pushes it would be one too high.
            soup.triangles.push_back(int32_t(soup.coordinates.size() / 3));
            for (const double value : xyz) {
                soup.coordinates.push_back(static_cast<float>(value));
            }
        }
        p = lineEnd + 1;
    }
    if (soup.coordinates.empty()) {
        TARVO_SET_ERROR(error, "STL mesh contains no vertices.");
        return false;
    }
    // The indices were pushed one per vertex, so a remainder means that the last triangle is
    // incomplete.
    if (soup.triangles.size() % 3 != 0) {
        TARVO_SET_ERROR(error, "ASCII STL vertex count is not a multiple of 3 (triangles).");
        return false;
    }
    return true;
}

// `out` is written in the final step only, so every earlier return leaves the model unchanged and
// the reason in `error`.
void ReadStl(ModelData& out, Span<const char> bytes, Error& error) {
    TriangleSoup soup;
    const size_t size = bytes.size();
    bool ok = false;
    // The size decides between the two encodings, not the first word, because binary headers can
    // begin with "solid" as well. Twelve triangles, for instance, mean exactly 84 + 600 = 684
    // bytes. The test for more than 83 bytes comes first since the count sits at bytes 80 to 83,
    // and the 64-bit product cannot wrap for a 32-bit count.
    if (size > 83 && size - 84 == 50 * uint64_t(ReadU32Le(bytes.data() + 80))) {
        ok = ReadBinaryStl(bytes, ReadU32Le(bytes.data() + 80), soup, error);
    } else {
        ok = ReadAsciiStl(bytes, soup, error);
    }
    if (!ok) {
        return;
    }
    // Must come before welding: a NaN is unequal to itself, so NaN positions would never merge,
    // and KeyBits expects finite values. This is also where text numbers beyond the float range
    // are caught, having become infinite.
    if (!AllFinite(soup.coordinates)) {
        TARVO_SET_ERROR(error, "STL mesh contains a non-finite coordinate.");
        return;
    }
    WeldVertices(soup);
    SetMesh(out, std::move(soup));
}

// ---------------------------------------------------------------------------------------------
// OFF

// Words of an OFF text; a line whose first non-blank character is '#' is a comment and skipped
// whole, a '#' later on a line is an ordinary character.
class OffScanner {
public:
    explicit OffScanner(Span<const char> bytes) : _p(bytes.data()), _end(bytes.data() + bytes.size()) {}

    bool Next(std::string_view& word) {
        for (;;) {
            while (_p != _end && IsSpace(*_p)) {
                // Passing a line feed opens a new line, and the `|=` keeps that state through the
                // blanks behind it, so an indented "#" still starts a comment.
                _atLineStart |= *_p == '\n';
                ++_p;
            }
            if (_p == _end) {
                return false;
            }
            if (_atLineStart && *_p == '#') {
                const void* newline = std::memchr(_p, '\n', size_t(_end - _p));
                _p = newline != nullptr ? static_cast<const char*>(newline) : _end;
                continue;
            }
            // Any word closes the line start, which makes a "#" further along the same line part
            // of the data.
            _atLineStart = false;
            const char* start = _p;
            while (_p != _end && !IsSpace(*_p)) {
                ++_p;
            }
            word = std::string_view(start, size_t(_p - start));
            return true;
        }
    }

    // Fails both at the end of the data and on a word that is no 32-bit integer; callers do not
    // tell the two apart.
    bool NextInt32(int32_t& value) {
        std::string_view word;
        return Next(word) && ParseInt32(word, value);
    }

private:
    const char* _p;
    const char* _end;
    bool _atLineStart = true;
};

// Reads the text as a stream of words, so line breaks matter for comments alone and the counts may
// be spread over several lines. Nodes keep the order of the file, without welding.
void ReadOff(ModelData& out, Span<const char> bytes, Error& error) {
    OffScanner scanner(bytes);
    std::string_view word;
    if (!scanner.Next(word)) {
        TARVO_SET_ERROR(error, "OFF data is empty.");
        return;
    }
    int32_t vertexCount = 0;
    int32_t faceCount = 0;
    // Read in order to step past it and to check that it is an integer; nothing below depends on
    // its value.
    int32_t edgeCount = 0;
    if (word == "OFF") {
        if (!scanner.NextInt32(vertexCount) || !scanner.NextInt32(faceCount) || !scanner.NextInt32(edgeCount)) {
            TARVO_SET_ERROR(error, "OFF header is malformed.");
            return;
        }
    } else {
        // The keyword may be left out; then the first word is the vertex count. Anything else is
        // a variant (COFF, NOFF, 4OFF, ...) or not OFF at all.
        if (!ParseInt32(word, vertexCount)) {
            TARVO_LOG_WARNING("OFF data start with \"%.*s\", not \"OFF\" or a vertex count",
                              int(std::min<size_t>(word.size(), 64)), word.data());
            TARVO_SET_ERROR(error, "Unsupported OFF variant (only plain OFF is supported).");
            return;
        }
        if (!scanner.NextInt32(faceCount) || !scanner.NextInt32(edgeCount)) {
            TARVO_SET_ERROR(error, "OFF header is malformed.");
            return;
        }
    }
    // Past this point both counts are positive, so the conversions to size_t and the loops below
    // are well defined.
    if (vertexCount < 1 || faceCount < 1) {
        TARVO_SET_ERROR(error, "OFF mesh has no vertices or no faces.");
        return;
    }

    // The counts come from the file: reserve no more than the remaining text can hold (a number
    // and a separator take at least two bytes).
    TriangleSoup soup;
    // A header that claims a billion vertices in 100 bytes of text reserves 50 floats, and reading
    // then fails when the words run out.
    soup.coordinates.Reserve(std::min<size_t>(size_t(vertexCount) * 3, bytes.size() / 2));
    for (int32_t i = 0; i < vertexCount; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            double value = 0.0;
            if (!scanner.Next(word) || !ParseReal(word, value)) {
                TARVO_LOG_WARNING("OFF vertex %d of %d cannot be read", i, vertexCount);
                TARVO_SET_ERROR(error, "OFF vertex data is malformed.");
                return;
            }
            // Finiteness is tested after narrowing: 1e39 is a finite double but an infinite float.
            const float coordinate = static_cast<float>(value);
            if (!std::isfinite(coordinate)) {
                TARVO_SET_ERROR(error, "OFF mesh contains a non-finite coordinate.");
                return;
            }
            soup.coordinates.push_back(coordinate);
        }
    }
    soup.triangles.Reserve(std::min<size_t>(size_t(faceCount) * 3, bytes.size() / 2));
    for (int32_t f = 0; f < faceCount; ++f) {
        int32_t cornerCount = 0;
        if (!scanner.NextInt32(cornerCount)) {
            TARVO_LOG_WARNING("OFF face %d of %d has no readable corner count", f, faceCount);
            TARVO_SET_ERROR(error, "OFF face data is malformed.");
            return;
        }
        if (cornerCount < 3) {
            TARVO_SET_ERROR(error, "OFF face has fewer than 3 vertices.");
            return;
        }
        // Fan from the first corner: (f0, f[i-1], f[i]) for i = 2 .. k-1, built as the corners
        // are read, so a corner count larger than the data costs nothing up front.
        int32_t first = 0;
        int32_t previous = 0;
        for (int32_t i = 0; i < cornerCount; ++i) {
            int32_t index = 0;
            if (!scanner.NextInt32(index)) {
                TARVO_SET_ERROR(error, "OFF face index is malformed.");
                return;
            }
            // The declared vertex count is a valid bound here, because the loop above has already
            // read exactly that many vertices.
            if (index < 0 || index >= vertexCount) {
                TARVO_LOG_WARNING("OFF face %d refers to vertex %d of %d", f, index, vertexCount);
                TARVO_SET_ERROR(error, "OFF face references an out-of-range vertex index.");
                return;
            }
            // The face "4 7 8 9 6" has first = 7. At i = 2 it yields (7,8,9) and at i = 3 it
            // yields (7,9,6), so k corners give k - 2 triangles with the winding of the face.
            if (i == 0) {
                first = index;
            } else if (i >= 2) {
                soup.triangles.push_back(first);
                soup.triangles.push_back(previous);
                soup.triangles.push_back(index);
            }
            // Set for every corner, the first two included, so that at i = 2 it holds the second
            // corner.
            previous = index;
        }
    }
    SetMesh(out, std::move(soup));
}

// ---------------------------------------------------------------------------------------------
// PLY

enum class PlyType : uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };
enum class PlyFormat : uint8_t { Ascii, BinaryLittleEndian, BinaryBigEndian };

// Accepts both the C-like and the sized spelling of each type, matched exactly and
// case-sensitively. `type` stays as it was when the name is unknown.
bool ParsePlyType(std::string_view name, PlyType& type) {
    struct Named {
        std::string_view name;
        PlyType type;
    };
    static constexpr Named kTypes[] = {
        {"char", PlyType::Int8},       {"int8", PlyType::Int8},       {"uchar", PlyType::UInt8},
        {"uint8", PlyType::UInt8},     {"short", PlyType::Int16},     {"int16", PlyType::Int16},
        {"ushort", PlyType::UInt16},   {"uint16", PlyType::UInt16},   {"int", PlyType::Int32},
        {"int32", PlyType::Int32},     {"uint", PlyType::UInt32},     {"uint32", PlyType::UInt32},
        {"float", PlyType::Float32},   {"float32", PlyType::Float32}, {"double", PlyType::Float64},
        {"float64", PlyType::Float64},
    };
    for (const Named& named : kTypes) {
        if (named.name == name) {
            type = named.type;
            return true;
        }
    }
    return false;
}

// ReadBinaryScalar moves forward by this size and ReadRecord divides by it, so each type must have
// its nonzero size here. The return of 0 at the end is not reached by any enumerator.
size_t PlyTypeSize(PlyType type) {
    switch (type) {
    case PlyType::Int8:
    case PlyType::UInt8:
        return 1;
    case PlyType::Int16:
    case PlyType::UInt16:
        return 2;
    case PlyType::Int32:
    case PlyType::UInt32:
    case PlyType::Float32:
        return 4;
    case PlyType::Float64:
        return 8;
    }
    return 0;
}

bool IsIntegerType(PlyType type) {
    return type != PlyType::Float32 && type != PlyType::Float64;
}

// One column of an element. For the line "property list uchar int vertex_indices", `type` is the
// item type Int32 and `countType` is UInt8; for a scalar property `countType` has no meaning.
struct PlyProperty {
    std::string name;
    PlyType type = PlyType::Float32;
    bool isList = false;
    PlyType countType = PlyType::UInt8;
};

// `properties` keeps the header order, which is also the order of the values inside each record.
// `count` is the number the header declares and is not yet checked against the data.
struct PlyElement {
    std::string name;
    uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

// A PLY document read in place: the header, then the values of every element in order, of which
// the vertex positions and the face index lists are kept. Failures leave a description in
// `failure` for the log.
class PlyReader {
public:
    // Borrows the bytes without copying, so they must outlive the reader.
    explicit PlyReader(Span<const char> bytes) : _p(bytes.data()), _end(bytes.data() + bytes.size()) {}

    // The order is fixed: the header leaves the read position at the first byte of the body, the
    // second step resolves names into the indices that the third one compares against. The first
    // failure ends the chain with `failure` set.
    bool Read() { return ReadHeader() && FindWantedProperties() && ReadBody(); }

    std::string failure;
    DynamicArray<float> coordinates;
    // Corner counts of the faces in file order. Their sum is the length of faceIndices: sizes 3
    // and 4 mean that indices 0 to 2 belong to the first face and 3 to 6 to the second.
    DynamicArray<uint32_t> faceSizes;
    // Indices beyond the 32-bit range are kept as -1: they name no vertex either way.
    DynamicArray<int32_t> faceIndices;

private:
    // Always returns false, so that a caller can report and leave in one statement.
    bool Fail(std::string text) {
        failure = std::move(text);
        return false;
    }

    // One header line without its line break (and without a carriage return before it).
    bool NextHeaderLine(std::string_view& line) {
        if (_p == _end) {
            return false;
        }
        const void* newline = std::memchr(_p, '\n', size_t(_end - _p));
        const char* lineEnd = newline != nullptr ? static_cast<const char*>(newline) : _end;
        line = std::string_view(_p, size_t(lineEnd - _p));
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Stops directly behind the line feed. After "end_header" this is the first byte of the
        // body, and for binary data being off by a single byte would shift every value. A last
        // line without a line feed ends at the end of the data.
        _p = lineEnd == _end ? _end : lineEnd + 1;
        return true;
    }

    // Cut to 64 bytes so that a long run of data without blanks cannot flood the log.
    static std::string Quoted(std::string_view text) { return "\"" + std::string(text.substr(0, 64)) + "\""; }

    bool ReadHeader() {
        std::string_view line;
        if (!NextHeaderLine(line) || line != "ply") {
            return Fail("the data do not start with the line \"ply\"");
        }
        bool hasFormat = false;
        while (NextHeaderLine(line)) {
            WordScanner words(line.data(), line.data() + line.size());
            std::string_view keyword;
            // Blank lines and remarks are skipped before the keywords are compared, so they may
            // stand anywhere between the first line and "end_header".
            if (!words.Next(keyword) || keyword == "comment" || keyword == "obj_info") {
                continue;
            }
            if (keyword == "end_header") {
                // The format line may come at any place in the header, but without one it is
                // unknown how to read the body.
                if (!hasFormat) {
                    return Fail("the header has no format line");
                }
                return true;
            }
            if (keyword == "format") {
                std::string_view name;
                std::string_view version;
                // The version has to be present, but its value is not looked at.
                if (!words.Next(name) || !words.Next(version)) {
                    return Fail("malformed format line");
                }
                if (name == "ascii") {
                    _format = PlyFormat::Ascii;
                } else if (name == "binary_little_endian") {
                    _format = PlyFormat::BinaryLittleEndian;
                } else if (name == "binary_big_endian") {
                    _format = PlyFormat::BinaryBigEndian;
                } else {
                    return Fail("unknown format " + Quoted(name));
                }
                hasFormat = true;
            } else if (keyword == "element") {
                std::string_view name;
                std::string_view count;
                int64_t value = 0;
                if (!words.Next(name) || !words.Next(count) || !ParseInteger(count, value) || value < 0) {
                    return Fail("malformed element line " + Quoted(line));
                }
                // Elements are stored in header order, which is the order in which ReadBody
                // expects their data.
                _elements.push_back({std::string(name), uint64_t(value), {}});
            } else if (keyword == "property") {
                // A property belongs to the element line most recently read.
                if (_elements.empty()) {
                    return Fail("a property line comes before any element line");
                }
                PlyProperty property;
                std::string_view type;
                std::string_view name;
                if (!words.Next(type)) {
                    return Fail("malformed property line " + Quoted(line));
                }
                // A list line carries two types. The count type is read and checked here, then
                // `type` is overwritten with the item type, so the shared check below handles
                // scalar and list properties alike.
                if (type == "list") {
                    std::string_view countType;
                    property.isList = true;
                    if (!words.Next(countType) || !ParsePlyType(countType, property.countType) ||
                        !IsIntegerType(property.countType)) {
                        return Fail("list property with a missing or non-integer count type in " + Quoted(line));
                    }
                    if (!words.Next(type)) {
                        return Fail("malformed property line " + Quoted(line));
                    }
                }
                if (!ParsePlyType(type, property.type) || !words.Next(name)) {
                    return Fail("unknown property type or missing name in " + Quoted(line));
                }
                property.name = std::string(name);
                _elements.back().properties.push_back(std::move(property));
            } else {
                return Fail("unknown header line " + Quoted(line));
            }
        }
        return Fail("the header has no end_header line");
    }

    // Returns the position of the first property with that name, or -1.
    static int FindProperty(const PlyElement& element, std::string_view name) {
        for (size_t i = 0; i < element.properties.size(); ++i) {
            if (element.properties[i].name == name) {
                return int(i);
            }
        }
        return -1;
    }

    // Looks names up once so that reading records needs integer comparisons alone. The first
    // "vertex" and the first "face" element count; further ones of the same name are read past
    // like any other. A missing element is no failure here: its arrays stay empty and ConvertPly
    // reports that.
    bool FindWantedProperties() {
        for (size_t e = 0; e < _elements.size(); ++e) {
            const PlyElement& element = _elements[e];
            if (element.name == "vertex" && _vertexElement < 0) {
                _vertexElement = int(e);
                static constexpr const char* kAxes[] = {"x", "y", "z"};
                for (int axis = 0; axis < 3; ++axis) {
                    _axisProperty[axis] = FindProperty(element, kAxes[axis]);
                    // ReadRecord picks up coordinates from scalar values, so an axis declared as a
                    // list would never be filled.
                    if (_axisProperty[axis] < 0 || element.properties[size_t(_axisProperty[axis])].isList) {
                        return Fail(std::string("the element \"vertex\" has no scalar property \"") + kAxes[axis] +
                                    "\"");
                    }
                }
            } else if (element.name == "face" && _faceElement < 0) {
                _faceElement = int(e);
                _indexProperty = FindProperty(element, "vertex_indices");
                // Both spellings of the index property are accepted, with "vertex_indices"
                // preferred when a file has the two.
                if (_indexProperty < 0) {
                    _indexProperty = FindProperty(element, "vertex_index");
                }
                if (_indexProperty < 0) {
                    return Fail("the element \"face\" has no property \"vertex_indices\" or \"vertex_index\"");
                }
                const PlyProperty& indices = element.properties[size_t(_indexProperty)];
                if (!indices.isList || !IsIntegerType(indices.type)) {
                    return Fail("the face indices are not a list of integers");
                }
            }
        }
        return true;
    }

    // Scalars ----------------------------------------------------------------------------------

    template <typename T> T LoadBinary(const char* p) const {
        // Values in the body follow each other without padding, so the address may be unaligned
        // and is copied from. The big-endian bytes 00 00 00 03 load as 0x03000000 and become 3
        // after the swap; one-byte types need none.
        T value;
        std::memcpy(&value, p, sizeof value);
        if (_format == PlyFormat::BinaryBigEndian) {
            if constexpr (sizeof(T) == 2) {
                value = std::bit_cast<T>(__builtin_bswap16(std::bit_cast<uint16_t>(value)));
            } else if constexpr (sizeof(T) == 4) {
                value = std::bit_cast<T>(__builtin_bswap32(std::bit_cast<uint32_t>(value)));
            } else if constexpr (sizeof(T) == 8) {
                value = std::bit_cast<T>(__builtin_bswap64(std::bit_cast<uint64_t>(value)));
            }
        }
        return value;
    }

    // Integer types fill both outputs, floating-point types fill `real` alone. Callers that need
    // `integer` therefore depend on FindWantedProperties and the header check having demanded
    // integer types.
    bool ReadBinaryScalar(PlyType type, double& real, int64_t& integer) {
        const size_t size = PlyTypeSize(type);
        // Compares against the bytes that are left instead of forming a pointer beyond the end.
        if (size_t(_end - _p) < size) {
            return Fail("the data end inside element " + Quoted(_elements[_currentElement].name));
        }
        switch (type) {
        case PlyType::Int8:
            integer = LoadBinary<int8_t>(_p);
            break;
        case PlyType::UInt8:
            integer = LoadBinary<uint8_t>(_p);
            break;
        case PlyType::Int16:
            integer = LoadBinary<int16_t>(_p);
            break;
        case PlyType::UInt16:
            integer = LoadBinary<uint16_t>(_p);
            break;
        case PlyType::Int32:
            integer = LoadBinary<int32_t>(_p);
            break;
        case PlyType::UInt32:
            integer = LoadBinary<uint32_t>(_p);
            break;
        case PlyType::Float32:
            real = LoadBinary<float>(_p);
            break;
        case PlyType::Float64:
            real = LoadBinary<double>(_p);
            break;
        }
        if (IsIntegerType(type)) {
            real = double(integer);
        }
        _p += size;
        return true;
    }

    // Takes the next word wherever it stands: line breaks do not separate records here, the counts
    // from the header do.
    bool ReadAsciiScalar(PlyType type, double& real, int64_t& integer) {
        std::string_view word;
        WordScanner scanner(_p, _end);
        if (!scanner.Next(word)) {
            return Fail("the data end inside element " + Quoted(_elements[_currentElement].name));
        }
        _p = scanner.Position();
        bool ok = false;
        switch (type) {
        // Parsed directly as a float so that it is rounded once. Going through a double would
        // round twice and could end on the neighbouring float.
        case PlyType::Float32: {
            float value = 0.0f;
            ok = ParseReal(word, value);
            real = value;
            break;
        }
        case PlyType::Float64:
            ok = ParseReal(word, real);
            break;
        default: {
            // One row for each integer type, in the order of the PlyType enumerators, because the
            // enumerator value is the row number. Reordering the enum or putting a type among its
            // first six breaks this lookup.
            static constexpr int64_t kRanges[][2] = {
                {INT8_MIN, INT8_MAX}, {0, UINT8_MAX},         {INT16_MIN, INT16_MAX},
                {0, UINT16_MAX},      {INT32_MIN, INT32_MAX}, {0, UINT32_MAX},
            };
            const auto& range = kRanges[int(type)];
            // Text obeys the declared type as strictly as binary data would: "300" declared as
            // uchar parses, but row 1 ends at 255 and refuses it.
            ok = ParseInteger(word, integer) && integer >= range[0] && integer <= range[1];
            real = double(integer);
            break;
        }
        }
        if (!ok) {
            return Fail("the value " + Quoted(word) + " of element " + Quoted(_elements[_currentElement].name) +
                        " is not a number of its declared type");
        }
        return true;
    }

    bool ReadScalar(PlyType type, double& real, int64_t& integer) {
        return _format == PlyFormat::Ascii ? ReadAsciiScalar(type, real, integer)
                                           : ReadBinaryScalar(type, real, integer);
    }

    // Elements ---------------------------------------------------------------------------------

    bool ReadBody() {
        // The element number is a member because the scalar readers use it to name the element in
        // their failure texts.
        for (_currentElement = 0; _currentElement < _elements.size(); ++_currentElement) {
            const PlyElement& element = _elements[_currentElement];
            // Such an element takes up no data. Without properties, a huge declared count would
            // merely spin the record loop.
            if (element.properties.empty() || element.count == 0) {
                continue;
            }
            const bool isVertex = int(_currentElement) == _vertexElement;
            const bool isFace = int(_currentElement) == _faceElement;
            // Elements other than the two wanted ones are jumped over where the record size is
            // known, which needs binary data. In text each value has to be scanned to find where
            // it ends.
            if (!isVertex && !isFace && _format != PlyFormat::Ascii && !SkipFixedSizeRecords(element)) {
                return false;
            }
            if (isVertex) {
                // Three coordinates need at least three bytes (binary) or six (text).
                coordinates.Reserve(3 * std::min<uint64_t>(element.count, uint64_t(_end - _p) / 3));
            }
            // When the records have been jumped over, `_skipped` keeps this loop from running at
            // all.
            for (uint64_t r = 0; r < element.count && !_skipped; ++r) {
                if (!ReadRecord(element, isVertex, isFace)) {
                    return false;
                }
            }
            // Cleared for the next element, whose records would otherwise be left unread.
            _skipped = false;
        }
        return true;
    }

    // Binary records of scalars only have one size: step over all of them at once.
    bool SkipFixedSizeRecords(const PlyElement& element) {
        size_t recordSize = 0;
        for (const PlyProperty& property : element.properties) {
            // A list makes the record size vary. Returning true with `_skipped` still false tells
            // ReadBody to go through the records one at a time.
            if (property.isList) {
                return true;
            }
            recordSize += PlyTypeSize(property.type);
        }
        uint64_t total = 0;
        // The count can be close to 2^63, so the product may exceed 64 bits, and a wrapped total
        // could look small enough to fit. In the normal case 1000 records of a float and three
        // uchars step over 7 * 1000 = 7000 bytes.
        if (__builtin_mul_overflow(uint64_t(recordSize), element.count, &total) || total > uint64_t(_end - _p)) {
            return Fail("the data end inside element " + Quoted(element.name));
        }
        _p += total;
        _skipped = true;
        return true;
    }

    // Reads every property, wanted or not, since reading is what moves the position to the next
    // value.
    bool ReadRecord(const PlyElement& element, bool isVertex, bool isFace) {
        double position[3] = {0.0, 0.0, 0.0};
        for (size_t i = 0; i < element.properties.size(); ++i) {
            const PlyProperty& property = element.properties[i];
            double real = 0.0;
            int64_t integer = 0;
            if (!property.isList) {
                if (!ReadScalar(property.type, real, integer)) {
                    return false;
                }
                if (isVertex) {
                    // The header may list x, y and z in any order and among other properties; each
                    // value is matched by property index and put in its axis slot.
                    for (int axis = 0; axis < 3; ++axis) {
                        if (_axisProperty[axis] == int(i)) {
                            position[axis] = real;
                        }
                    }
                }
                continue;
            }
            int64_t count = 0;
            if (!ReadScalar(property.countType, real, count)) {
                return false;
            }
            if (count < 0) {
                return Fail("a list of element " + Quoted(element.name) + " has a negative length");
            }
            const size_t itemSize = PlyTypeSize(property.type);
            // Dividing the remaining bytes avoids an overflowing product: with 10 bytes left, int
            // items fit twice, so a length of 3 is refused before the loop starts. In text the
            // item size says nothing about the length, and the loop fails by itself when the words
            // run out.
            if (_format != PlyFormat::Ascii && uint64_t(count) > uint64_t(_end - _p) / itemSize) {
                return Fail("a list of element " + Quoted(element.name) + " runs past the end of the data");
            }
            const bool keep = isFace && _indexProperty == int(i);
            // faceSizes stores 32-bit counts, and a cut-off count would put all later faces out of
            // step with their indices.
            if (keep && uint64_t(count) > UINT32_MAX) {
                return Fail("a face has more corners than can be counted");
            }
            for (int64_t k = 0; k < count; ++k) {
                if (!ReadScalar(property.type, real, integer)) {
                    return false;
                }
                if (keep) {
                    faceIndices.push_back(integer >= INT32_MIN && integer <= INT32_MAX ? int32_t(integer) : -1);
                }
            }
            // Recorded for empty lists as well, so that ConvertPly sees the face and refuses it
            // for having fewer than three corners.
            if (keep) {
                faceSizes.push_back(uint32_t(count));
            }
        }
        // Stored once the whole record is read, so the output is x y z whatever order the file
        // uses.
        if (isVertex) {
            for (const double value : position) {
                coordinates.push_back(static_cast<float>(value));
            }
        }
        return true;
    }

    // The unread rest of the data is [_p, _end); header and body readers share this position.
    const char* _p;
    const char* _end;
    PlyFormat _format = PlyFormat::Ascii;
    std::vector<PlyElement> _elements;
    size_t _currentElement = 0;
    // A message from SkipFixedSizeRecords to ReadBody that the current element is done; ReadBody
    // clears it.
    bool _skipped = false;
    // An index into `_elements`, or -1 while no such element is found. The axis and index
    // properties below are positions inside the property lists of their elements.
    int _vertexElement = -1;
    int _axisProperty[3] = {-1, -1, -1};
    int _faceElement = -1;
    int _indexProperty = -1;
};

// Checks the collected arrays and cuts the faces into triangles. The coordinates are moved out of
// the reader, so it cannot be converted a second time.
void ConvertPly(ModelData& out, PlyReader& reader, Error& error) {
    const size_t vertexCount = reader.coordinates.size() / 3;
    if (vertexCount == 0) {
        TARVO_SET_ERROR(error, "PLY mesh contains no vertices.");
    }
    if (reader.faceSizes.empty()) {
        TARVO_SET_ERROR(error, "PLY mesh contains no faces.");
    }
    // Both emptiness checks run before this common exit.
    if (!error.IsOK()) {
        return;
    }
    if (vertexCount > kMaxNodes) {
        TARVO_SET_ERROR(error, "PLY mesh is too large for 32-bit node indices.");
        return;
    }
    // Done before welding, which expects finite positions.
    if (!AllFinite(reader.coordinates)) {
        TARVO_SET_ERROR(error, "PLY mesh contains a non-finite coordinate.");
        return;
    }
    TriangleSoup soup;
    soup.coordinates = std::move(reader.coordinates);
    // Exact when all faces are triangles. A quad turns 4 indices into 6, so the array may still
    // grow.
    soup.triangles.Reserve(reader.faceIndices.size());
    const int32_t* index = reader.faceIndices.data();
    for (size_t f = 0; f < reader.faceSizes.size(); ++f) {
        const uint32_t k = reader.faceSizes[f];
        if (k < 3) {
            TARVO_SET_ERROR(error, "PLY face has fewer than 3 vertices.");
            return;
        }
        // All corners of a face are checked before it is used, because WeldVertices indexes its
        // remap table with them directly. Indices too wide for 32 bits were stored as -1 and end
        // up here too.
        for (uint32_t i = 0; i < k; ++i) {
            if (index[i] < 0 || size_t(index[i]) >= vertexCount) {
                TARVO_LOG_WARNING("PLY face %zu refers to vertex %d of %zu", f, index[i], vertexCount);
                TARVO_SET_ERROR(error, "PLY face references an out-of-range vertex index.");
                return;
            }
        }
        // A fan from the first corner: the quad (0,1,2,3) becomes (0,1,2) and (0,2,3).
        for (uint32_t i = 2; i < k; ++i) {
            soup.triangles.push_back(index[0]);
            soup.triangles.push_back(index[i - 1]);
            soup.triangles.push_back(index[i]);
        }
        // Moves on to the indices of the next face, which stays in step because each face stored
        // as many indices as its size says.
        index += k;
    }
    WeldVertices(soup);
    SetMesh(out, std::move(soup));
}

// Chooses the wording of messages; parsing is the same for both.
enum class Source { File, Bytes };

void ReadPly(ModelData& out, Span<const char> bytes, Source source, Error& error) {
    const bool fromFile = source == Source::File;
    const char* const logText = fromFile ? "Failed to read PLY file" : "Failed to parse PLY data";
    const char* const failureText = fromFile ? "Failed to read PLY file." : "Failed to parse PLY data.";
    // The detailed reason goes to the log, while the error carries the fixed text for the source.
    const auto fail = [&](const char* reason) {
        TARVO_LOG_WARNING("%s: %s\n", logText, reason);
        TARVO_SET_ERROR(error, failureText);
    };
    // An exception from building strings or vectors, such as std::bad_alloc, ends as an error
    // instead of leaving this function. `reader` lives inside the block, so its failure text is
    // used before it is destroyed.
    try {
        PlyReader reader(bytes);
        if (!reader.Read()) {
            fail(reader.failure.c_str());
            return;
        }
        ConvertPly(out, reader, error);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        TARVO_SET_ERROR(error, failureText);
    }
}

// ---------------------------------------------------------------------------------------------
// OBJ

// What the text check before parsing finds; the library itself takes every kind of line.
enum class ObjTextDefect { None, OversizedFace, ShortVertex, NonFiniteVertex, NotANumberVertex };

// The first defect, with the line it is on (counted from 1) and, for a coordinate, its word.
struct ObjTextFinding {
    ObjTextDefect defect = ObjTextDefect::None;
    size_t line = 0;
    // A view into the checked text, to be used while that text is alive. It is empty for faces
    // that are too large and for vertices that are too short.
    std::string_view word;
};

// Which vertex lines the text check looks for besides oversized faces. Coordinates are checked
// for values that are not finite, and with `numbers` for words that are not numbers at all.
struct ObjVertexChecks {
    bool shortVertices = false;
    bool nonFiniteCoordinates = false;
    // Takes effect together with nonFiniteCoordinates: without that flag, a bad word found on a
    // vertex line is not reported.
    bool numbers = false;
};

// Whether a line (leading blanks skipped) is a statement of the given keyword.
bool IsObjStatement(const char* p, const char* lineEnd, char keyword) {
    // The blank or line end behind the keyword separates "v 1 2 3" from "vn 0 0 1" and "vt 0 0",
    // which start with the same letter.
    return p < lineEnd && p[0] == keyword && (lineEnd - p == 1 || p[1] == ' ' || p[1] == '\t');
}

// Counts the words of [first, last), stopping once `limit` are found.
size_t CountWordsUpTo(const char* first, const char* last, size_t limit) {
    // The limit bounds the work on a very long line, since the caller needs to know no more than
    // whether it is exceeded.
    WordScanner words(first, last);
    std::string_view word;
    size_t count = 0;
    while (count < limit && words.Next(word)) {
        ++count;
    }
    return count;
}

// Whether [first, last) holds an 'n' or an 'i' in either case: every word that spells a value that
// is not finite ("nan", "inf", "infinity") does and a number never does, so most vertex lines are
// passed over without being split into words.
bool HoldsNanOrInfLetter(const char* first, const char* last) {
    return std::any_of(first, last, [](char c) {
        // Setting bit 0x20 maps an ASCII capital to its small letter: 'N' is 0x4e and becomes
        // 0x6e. A letter found elsewhere on the line, say in a trailing remark, costs a closer
        // look and nothing more.
        const char lower = static_cast<char>(c | 0x20);
        return lower == 'n' || lower == 'i';
    });
}

// Reads a decimal number from p on: [sign] digits [. digits] or [sign] . digits, then [e or E
// [sign] digits]; the end of what it read (p itself where it reads none). The library reads a
// coordinate from as much of a word as such a number starts it and takes the rest as nothing, and
// a word that starts with none as 0: "abc" and "0x1p200" (a hexadecimal float, read up to its
// "x") both arrive as a finite 0.
const char* EndOfDecimalNumber(const char* p, const char* end) {
    const char* const start = p;
    const auto digits = [end](const char*& at) {
        const char* const from = at;
        // The cast to unsigned turns characters below '0' into huge numbers, so a single
        // comparison covers both ends of the range.
        while (at != end && static_cast<unsigned>(*at - '0') < 10u) {
            ++at;
        }
        return at != from;
    };
    if (p != end && (*p == '+' || *p == '-')) {
        ++p;
    }
    bool mantissa = digits(p);
    if (p != end && *p == '.') {
        ++p;
        // digits(p) has to stand first: it moves p over the fraction. With the operands swapped,
        // the "1" of "1.25" would short-circuit the call and p would stay in front of the "2".
        mantissa = digits(p) || mantissa;
    }
    // "5." and ".5" have a digit on one side and count as numbers; "." and "-" have none and read
    // as nothing.
    if (!mantissa) {
        return start;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        // A separate cursor, so that "1e" and "1e+" can end in front of the "e" while "1e+5" is
        // taken whole.
        const char* exponent = p + 1;
        if (exponent != end && (*exponent == '+' || *exponent == '-')) {
            ++exponent;
        }
        // An exponent without digits leaves the word's rest unread.
        return digits(exponent) ? exponent : p;
    }
    return p;
}

// The first three words of a vertex line: how many there are, and the first of them that spells a
// value that is not finite ("nan", "inf", which the library would read as a finite 0) or, where
// asked, that is no number at all. A word the library reads as a number beyond the float range
// is found after parsing, as infinite. Each word is read once: as a number, and only where that
// stops short of the word's end, to its end.
struct ObjVertexWords {
    size_t count = 0;
    ObjTextDefect defect = ObjTextDefect::None;
    std::string_view word;
};

ObjVertexWords ScanObjVertexWords(const char* first, const char* last, bool numbers) {
    ObjVertexWords scanned;
    const char* p = first;
    while (scanned.count < 3) {
        while (p != last && IsSpace(*p)) {
            ++p;
        }
        if (p == last) {
            break;
        }
        ++scanned.count;
        const char* const start = p;
        p = EndOfDecimalNumber(p, last);
        // The whole word is a plain decimal number, the usual case, and needs no second look.
        if (p == last || IsSpace(*p)) {
            continue;
        }
        while (p != last && !IsSpace(*p)) {
            ++p;
        }
        // Keeps the first bad word but goes on counting, as the caller also needs to know whether
        // the line has three words.
        if (scanned.defect != ObjTextDefect::None) {
            continue;
        }
        const std::string_view word(start, size_t(p - start));
        double value = 0.0;
        // Arrives here only with words that are not plain decimals. "nan" and "-inf" parse to
        // non-finite values; "abc" and "12abc" do not parse and are a defect only when `numbers`
        // asks for it.
        if (ParseReal(word, value) && !std::isfinite(value)) {
            scanned.defect = ObjTextDefect::NonFiniteVertex;
        } else if (numbers) {
            scanned.defect = ObjTextDefect::NotANumberVertex;
        } else {
            continue;
        }
        scanned.word = word;
    }
    return scanned;
}

// The line of the text that holds `at`, counted from 1 (by line feeds, or by carriage returns in
// a text without line feeds).
size_t LineOf(Span<const char> text, const char* at) {
    // Runs once a defect has been found, so the pass over the text is not paid per line. In CRLF
    // text only the feeds count. The search for a feed matters when none precedes `at`: it
    // separates the first line of such a text from a text that uses carriage returns alone.
    const size_t feeds = size_t(std::count(text.data(), at, '\n'));
    return 1 + (feeds > 0 || std::find(text.data(), text.data() + text.size(), '\n') != text.data() + text.size()
                    ? feeds
                    : size_t(std::count(text.data(), at, '\r')));
}

// Walks the text once, line by line, for faces of more corners than the library handles and, when
// asked, for vertices of fewer than three coordinates, which the library would complete with
// zeros, and for coordinates spelt as words that are not finite or not numbers. Each corner takes
// at least one character and one separator, so only a face line longer than twice the limit can
// hold too many; shorter ones are not split into words.
ObjTextFinding FindObjTextDefect(Span<const char> text, ObjVertexChecks checks) {
    // With a limit of N, a face of N + 1 corners takes at least the keyword and 2 * (N + 1)
    // characters, 2N + 3 in all, so none that is too large falls below this length.
    constexpr size_t kShortestSuspectFace = 2 * kMaxObjFaceCorners + 1;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // Lines end at LF, CR or both, as the library reads them.
        const char* lineEnd = std::find_if(p, end, [](char c) { return c == '\n' || c == '\r'; });
        while (p < lineEnd && (*p == ' ' || *p == '\t')) {
            ++p;
        }
        if (IsObjStatement(p, lineEnd, 'f')) {
            // The cheap length test comes first, which spares ordinary faces the word count.
            if (size_t(lineEnd - p) >= kShortestSuspectFace &&
                CountWordsUpTo(p + 1, lineEnd, kMaxObjFaceCorners + 1) > kMaxObjFaceCorners) {
                return {ObjTextDefect::OversizedFace, LineOf(text, p), {}};
            }
        } else if ((checks.shortVertices || checks.nonFiniteCoordinates) && IsObjStatement(p, lineEnd, 'v')) {
            // Lines that must be split into words for their count or their numbers are checked on
            // the way; the others only when they hold a letter that a word of a value that is not
            // finite needs.
            const bool split = checks.shortVertices || checks.numbers || HoldsNanOrInfLetter(p + 1, lineEnd);
            // A line that is not split passes as having three words and no defect. That is sound
            // because lines are always split when short vertices are looked for.
            const ObjVertexWords words =
                split ? ScanObjVertexWords(p + 1, lineEnd, checks.numbers) : ObjVertexWords{3, ObjTextDefect::None, {}};
            // The word count is judged before the spelling, so "v nan 1" is reported as too short.
            if (checks.shortVertices && words.count < 3) {
                return {ObjTextDefect::ShortVertex, LineOf(text, p), {}};
            }
            if (checks.nonFiniteCoordinates && words.defect != ObjTextDefect::None) {
                return {words.defect, LineOf(text, p), words.word};
            }
        }
        // In CRLF text the next round starts at the feed and sees an empty line, which matches no
        // statement.
        p = lineEnd == end ? end : lineEnd + 1;
    }
    return {};
}

tinyobj::ObjReaderConfig ObjConfig() {
    // Triangulation is needed because ConvertObj takes the indices in threes. Vertex colours are
    // switched off since nothing here uses them.
    tinyobj::ObjReaderConfig config;
    config.triangulate = true;
    config.triangulation_method = "simple";
    config.vertex_color = false;
    config.mtl_search_path = "";
    return config;
}

// Copies the positions and joins the indices of all shapes into one mesh. Nodes keep the numbering
// of the file, without welding.
void ConvertObj(ModelData& out, const tinyobj::ObjReader& reader, Error& error) {
    const std::vector<tinyobj::real_t>& vertices = reader.GetAttrib().vertices;
    if (vertices.empty()) {
        TARVO_SET_ERROR(error, "OBJ mesh contains no vertices.");
        return;
    }
    if (vertices.size() % 3 != 0) {
        TARVO_SET_ERROR(error, "OBJ vertex array size must be a multiple of 3.");
        return;
    }
    const size_t nodeCount = vertices.size() / 3;
    if (nodeCount > kMaxNodes) {
        TARVO_SET_ERROR(error, "OBJ mesh is too large for 32-bit node indices.");
        return;
    }
    DynamicArray<float> coordinates;
    coordinates.ResizeUninitialized(vertices.size());
    std::transform(vertices.begin(), vertices.end(), coordinates.begin(),
                   [](tinyobj::real_t v) { return static_cast<float>(v); });
    // Checked after the conversion to float, so values beyond the float range are caught as
    // infinities.
    if (!AllFinite(coordinates)) {
        TARVO_SET_ERROR(error, "OBJ mesh contains a non-finite coordinate.");
        return;
    }
    // From here on `out` is overwritten, before the indices are checked. After a failure below it
    // holds a mesh that must not be used, so callers have to go by `error`.
    out = ModelData();
    MeshData& mesh = out.mesh.emplace();
    mesh.nodesPerElement = 3;
    mesh.coordinates = std::move(coordinates);
    size_t indexCount = 0;
    // The shapes share one vertex array, so their indices can be put one after another without an
    // offset. Counting first lets the array be reserved in one go.
    for (const tinyobj::shape_t& shape : reader.GetShapes()) {
        indexCount += shape.mesh.indices.size();
    }
    mesh.connectivity.Reserve(indexCount);
    for (const tinyobj::shape_t& shape : reader.GetShapes()) {
        for (const tinyobj::index_t& index : shape.mesh.indices) {
            if (index.vertex_index < 0 || size_t(index.vertex_index) >= nodeCount) {
                // The loop carries on after a bad index, but the error set for the first one keeps
                // later ones from filling the log.
                if (error.IsOK()) {
                    TARVO_LOG_WARNING("OBJ face refers to vertex %d of %zu (counted from 0)", index.vertex_index,
                                      nodeCount);
                }
                TARVO_SET_ERROR(error, "OBJ face references an out-of-range vertex index.");
            }
            mesh.connectivity.push_back(index.vertex_index);
        }
    }
    if (!error.IsOK()) {
        return;
    }
    // A text with vertices but no faces ends here.
    if (mesh.connectivity.empty()) {
        TARVO_SET_ERROR(error, "OBJ mesh contains no faces.");
    } else if (mesh.connectivity.size() % 3 != 0) {
        TARVO_SET_ERROR(error, "OBJ mesh faces did not triangulate to triangles.");
    }
}

// `path` names the file in the log lines ("" for data).
void ReadObj(ModelData& out, Span<const char> text, Source source, Error& error, std::string_view path = {}) {
    const bool fromFile = source == Source::File;
    const std::string where =
        fromFile ? FormatString("file '%.*s'", int(path.size()), path.data()) : std::string("data");
    // The check has to look at the raw text: once parsed, a missing coordinate or a word like
    // "nan" is an ordinary zero and can no longer be told apart.
    const ObjTextFinding found =
        FindObjTextDefect(text, {.shortVertices = true, .nonFiniteCoordinates = true, .numbers = true});
    switch (found.defect) {
    case ObjTextDefect::OversizedFace:
        TARVO_LOG_WARNING("OBJ %s has a face of more than %zu corners (line %zu)", where.c_str(), kMaxObjFaceCorners,
                          found.line);
        TARVO_SET_ERROR(error, "OBJ face has more than 255 vertices.");
        return;
    case ObjTextDefect::ShortVertex:
        TARVO_LOG_WARNING("OBJ %s has a vertex line with fewer than three coordinates (line %zu)", where.c_str(),
                          found.line);
        TARVO_SET_ERROR(error, "OBJ vertex has fewer than three coordinates.");
        return;
    case ObjTextDefect::NonFiniteVertex:
        TARVO_LOG_WARNING("OBJ %s has a vertex coordinate \"%.*s\" that is not finite (line %zu)", where.c_str(),
                          int(found.word.size()), found.word.data(), found.line);
        TARVO_SET_ERROR(error, "OBJ mesh contains a non-finite coordinate.");
        return;
    case ObjTextDefect::NotANumberVertex:
        TARVO_LOG_WARNING("OBJ %s has a vertex coordinate \"%.*s\" that is not a number (line %zu)", where.c_str(),
                          int(found.word.size()), found.word.data(), found.line);
        TARVO_SET_ERROR(error, "OBJ mesh holds a coordinate that is not a number.");
        return;
    case ObjTextDefect::None:
        break;
    }
    tinyobj::ObjReader reader;
    // ParseFromString takes std::string arguments, so the text is copied; the second, empty one is
    // the material text.
    if (!reader.ParseFromString(std::string(text.data(), text.size()), std::string(), ObjConfig()) || !reader.Valid()) {
        if (fromFile) {
            TARVO_LOG_WARNING("Failed to read OBJ file: %s", reader.Error().c_str());
            TARVO_SET_ERROR(error, "Failed to read OBJ file.");
        } else {
            TARVO_LOG_WARNING("Failed to parse OBJ data: %s", reader.Error().c_str());
            TARVO_SET_ERROR(error, "Failed to parse OBJ data.");
        }
        return;
    }
    ConvertObj(out, reader, error);
}

// ---------------------------------------------------------------------------------------------
// Writers

// Appends text and binary values to a growing byte array.
class ByteSink {
public:
    // The expected size is an estimate that saves regrowing; appending beyond it is allowed.
    explicit ByteSink(size_t expectedSize) { _bytes.Reserve(expectedSize); }

    void Append(const char* data, size_t size) {
        // The old size is noted before growing, since it is where the new bytes go. `data` must
        // not point into this sink, whose storage may move when it grows.
        const size_t old = _bytes.size();
        _bytes.ResizeUninitialized(old + size);
        std::memcpy(_bytes.data() + old, data, size);
    }
    void Append(std::string_view text) { Append(text.data(), text.size()); }
    // Writes the bytes of the value as they lie in memory, little endian as asserted at the top. T
    // must be a plain type without padding or pointers.
    template <typename T> void AppendBinary(T value) { Append(reinterpret_cast<const char*>(&value), sizeof value); }

    // Moves the bytes out, so it is the last call on a sink.
    DynamicArray<char> Take() { return std::move(_bytes); }

private:
    DynamicArray<char> _bytes;
};

// The fewest digits that read back as exactly v both as a float and as a double rounded to
// float (the readers parse text coordinates as doubles). The shortest float text does for every
// finite float but one magnitude, 0x15ae43fd (7.038531e-26): read as a double it lies so near the
// midpoint to the next float that rounding to float goes the wrong way (found by trying all 2^32
// floats; shortest formatting and correctly rounded parsing are fixed by the standard). That one
// gets the shortest text of its exact double value.
char* WriteFloat(char* p, float v) {
    // The caller must have this much space behind p. The shortest text of a double takes at most
    // 24 characters, so to_chars cannot run out of room and its error code is not examined.
    constexpr size_t kRoom = 32;
    // The mask drops the sign bit, so the value and its negative are both covered.
    if ((std::bit_cast<uint32_t>(v) & 0x7fffffffu) == 0x15ae43fdu) {
        return std::to_chars(p, p + kRoom, static_cast<double>(v)).ptr;
    }
    return std::to_chars(p, p + kRoom, v).ptr;
}

// Needs 24 bytes behind p; the longest 64-bit integer takes 20 characters with its sign.
char* WriteInt(char* p, int64_t v) {
    return std::to_chars(p, p + 24, v).ptr;
}

// The checks every writer makes: a consistent, finite triangle mesh.
bool CheckWritableMesh(const MeshDataView& mesh, const char* format, Error& error) {
    // An error from an earlier step stops the writing as well, and the Save functions then return
    // an empty array.
    if (!error.IsOK()) {
        return false;
    }
    if (mesh.nodesPerElement != 3) {
        TARVO_LOG_WARNING("A mesh of %d nodes per element cannot be written as %s", mesh.nodesPerElement, format);
        TARVO_SET_ERROR(error, "Only triangle meshes can be written to mesh files.");
        return false;
    }
    // Later code divides both sizes by 3 and steps through whole triples, so a remainder is
    // refused here. A mesh with no nodes and no triangles passes.
    if (mesh.coordinates.size() % 3 != 0 || mesh.connectivity.size() % 3 != 0) {
        TARVO_SET_ERROR(error, "Mesh coordinates or connectivity are not whole triangles and nodes.");
        return false;
    }
    const size_t nodeCount = mesh.coordinates.size() / 3;
    if (nodeCount > kMaxNodes) {
        TARVO_SET_ERROR(error, "Mesh is too large for 32-bit node indices.");
        return false;
    }
    bool inRange = true;
    // The writers turn these indices into pointers without looking again. The sign is tested
    // before the conversion to size_t, where a negative index would become a huge number.
    for (const int32_t index : mesh.connectivity) {
        inRange &= index >= 0 && size_t(index) < nodeCount;
    }
    if (!inRange) {
        TARVO_SET_ERROR(error, "Mesh connectivity references an out-of-range node index.");
        return false;
    }
    if (!AllFinite(mesh.coordinates)) {
        TARVO_SET_ERROR(error, "Mesh contains a non-finite coordinate.");
        return false;
    }
    return true;
}

void AppendCoordinates(ByteSink& sink, std::string_view prefix, const float* xyz) {
    // Large enough for the longest prefix in use, "facet normal " with 13 characters, plus three
    // numbers at 32 bytes of room and their separators: 13 + 3 * 33 = 112.
    char line[128];
    char* p = line;
    std::memcpy(p, prefix.data(), prefix.size());
    p += prefix.size();
    for (int axis = 0; axis < 3; ++axis) {
        p = WriteFloat(p, xyz[axis]);
        *p++ = axis < 2 ? ' ' : '\n';
    }
    sink.Append(line, size_t(p - line));
}

// Unit normal by the right-hand rule: (0,0,0), (1,0,0), (0,1,0) gives u = (1,0,0), v = (0,1,0) and
// the normal (0,0,1). `n` must have room for three floats.
void TriangleNormal(const float* a, const float* b, const float* c, float* n) {
    // Computed in double because squared products of large float differences would overflow a
    // float, and those of tiny ones would vanish.
    const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    const double w[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double length = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    for (int i = 0; i < 3; ++i) {
        // A triangle without area has length 0; it gets a zero normal instead of a division by
        // zero, which would put NaNs in the file.
        n[i] = length > 0.0 && std::isfinite(length) ? float(w[i] / length) : 0.0f;
    }
}

// One text line per node: the prefix, then its coordinates.
void AppendNodeLines(ByteSink& sink, const MeshDataView& mesh, std::string_view prefix) {
    const size_t nodeCount = mesh.coordinates.size() / 3;
    for (size_t i = 0; i < nodeCount; ++i) {
        AppendCoordinates(sink, prefix, mesh.coordinates.data() + 3 * i);
    }
}

// One text line per triangle: the prefix, then the three node indices plus indexBase.
void AppendTriangleLines(ByteSink& sink, const MeshDataView& mesh, std::string_view prefix, int64_t indexBase) {
    const size_t triangleCount = mesh.connectivity.size() / 3;
    for (size_t t = 0; t < triangleCount; ++t) {
        // Holds the two-character prefixes in use and three indices of at most ten digits, and
        // still leaves the 24 bytes that WriteInt asks for.
        char line[64];
        char* p = line;
        std::memcpy(p, prefix.data(), prefix.size());
        p += prefix.size();
        for (int corner = 0; corner < 3; ++corner) {
            // The triangle (0,1,2) becomes "f 1 2 3" with the prefix "f " and base 1, and "3 0 1
            // 2" with the prefix "3 " and base 0.
            p = WriteInt(p, int64_t(mesh.connectivity[3 * t + corner]) + indexBase);
            *p++ = corner < 2 ? ' ' : '\n';
        }
        sink.Append(line, size_t(p - line));
    }
}

DynamicArray<char> WriteObj(const MeshDataView& mesh) {
    const size_t nodeCount = mesh.coordinates.size() / 3;
    const size_t triangleCount = mesh.connectivity.size() / 3;
    // 40 bytes per node and 24 per triangle are estimates for the reservation, not limits.
    ByteSink sink(nodeCount * 40 + triangleCount * 24);
    AppendNodeLines(sink, mesh, "v ");
    // OBJ counts vertices from 1, hence the base.
    AppendTriangleLines(sink, mesh, "f ", 1);
    return sink.Take();
}

// STL has no shared nodes, so each triangle writes out its three positions. ReadStl welds them
// again on the way back, which renumbers the nodes by first use.
DynamicArray<char> WriteStl(const MeshDataView& mesh, MeshFileEncoding encoding) {
    const size_t triangleCount = mesh.connectivity.size() / 3;
    const float* xyz = mesh.coordinates.data();
    if (encoding == MeshFileEncoding::Binary) {
        // The exact size for this encoding: header and count, then 50 bytes per triangle.
        ByteSink sink(84 + 50 * triangleCount);
        // A binary header must not begin with "solid", or readers that look at the first word
        // take it for text.
        char header[80] = {};
        constexpr std::string_view kHeader = "binary STL written by tarvo";
        std::memcpy(header, kHeader.data(), kHeader.size());
        sink.Append(header, sizeof header);
        // The conversion to 32 bits loses nothing because SaveStlToBytes has refused larger
        // counts.
        sink.AppendBinary(uint32_t(triangleCount));
        for (size_t t = 0; t < triangleCount; ++t) {
            // Floats 0 to 2 are the normal, floats 3 to 11 the corners, 48 bytes together. The
            // 2-byte attribute is appended separately, because a struct holding both would be
            // padded to 52 bytes and spoil the 50-byte record.
            float record[12];
            const float* corners[3];
            for (int corner = 0; corner < 3; ++corner) {
                corners[corner] = xyz + 3 * size_t(mesh.connectivity[3 * t + corner]);
                std::memcpy(record + 3 + 3 * corner, corners[corner], 3 * sizeof(float));
            }
            TriangleNormal(corners[0], corners[1], corners[2], record);
            sink.Append(reinterpret_cast<const char*>(record), sizeof record);
            sink.AppendBinary(uint16_t(0));
        }
        return sink.Take();
    }
    ByteSink sink(32 + triangleCount * 260);
    sink.Append("solid tarvo\n");
    for (size_t t = 0; t < triangleCount; ++t) {
        const float* corners[3];
        for (int corner = 0; corner < 3; ++corner) {
            corners[corner] = xyz + 3 * size_t(mesh.connectivity[3 * t + corner]);
        }
        float normal[3];
        TriangleNormal(corners[0], corners[1], corners[2], normal);
        // AppendCoordinates ends the line itself, so "outer loop" starts on a new one.
        AppendCoordinates(sink, "facet normal ", normal);
        sink.Append("outer loop\n");
        for (const float* corner : corners) {
            AppendCoordinates(sink, "vertex ", corner);
        }
        sink.Append("endloop\nendfacet\n");
    }
    sink.Append("endsolid tarvo\n");
    return sink.Take();
}

DynamicArray<char> WritePly(const MeshDataView& mesh, MeshFileEncoding encoding) {
    const size_t nodeCount = mesh.coordinates.size() / 3;
    const size_t triangleCount = mesh.connectivity.size() / 3;
    const bool binary = encoding == MeshFileEncoding::Binary;
    // The binary sizes are exact for the body: 3 floats are 12 bytes per node, and a count byte
    // with three 32-bit indices is 13 bytes per triangle. The text sizes are estimates.
    ByteSink sink(256 + (binary ? nodeCount * 12 + triangleCount * 13 : nodeCount * 40 + triangleCount * 28));
    sink.Append(binary ? "ply\nformat binary_little_endian 1.0\n" : "ply\nformat ascii 1.0\n");
    sink.Append("comment written by tarvo\nelement vertex ");
    char number[24];
    sink.Append(number, size_t(WriteInt(number, int64_t(nodeCount)) - number));
    sink.Append("\nproperty float x\nproperty float y\nproperty float z\nelement face ");
    sink.Append(number, size_t(WriteInt(number, int64_t(triangleCount)) - number));
    // These types fix the body layout below: uchar is the single count byte, int the 32-bit
    // indices. Changing one without the other makes the file unreadable.
    sink.Append("\nproperty list uchar int vertex_indices\nend_header\n");
    if (binary) {
        // The array already has the layout of the vertex element, x y z as floats without gaps, so
        // it goes out in one piece.
        sink.Append(reinterpret_cast<const char*>(mesh.coordinates.data()), mesh.coordinates.size() * sizeof(float));
        for (size_t t = 0; t < triangleCount; ++t) {
            // A char array instead of a struct, which would be padded behind the count byte.
            char record[13];
            record[0] = 3;
            std::memcpy(record + 1, mesh.connectivity.data() + 3 * t, 3 * sizeof(int32_t));
            sink.Append(record, sizeof record);
        }
        return sink.Take();
    }
    AppendNodeLines(sink, mesh, "");
    // The prefix "3 " is the list length that the header promises for each face.
    AppendTriangleLines(sink, mesh, "3 ", 0);
    return sink.Take();
}

DynamicArray<char> WriteOff(const MeshDataView& mesh) {
    const size_t nodeCount = mesh.coordinates.size() / 3;
    const size_t triangleCount = mesh.connectivity.size() / 3;
    ByteSink sink(32 + nodeCount * 40 + triangleCount * 28);
    char line[64] = "OFF\n";
    // Starts behind the four characters of "OFF" and its line feed, which the initializer has put
    // there.
    char* p = line + 4;
    p = WriteInt(p, int64_t(nodeCount));
    *p++ = ' ';
    p = WriteInt(p, int64_t(triangleCount));
    // The third number of the header is the edge count, written as 0; ReadOff demands a number
    // there but does not use it.
    std::memcpy(p, " 0\n", 3);
    sink.Append(line, size_t(p + 3 - line));
    AppendNodeLines(sink, mesh, "");
    AppendTriangleLines(sink, mesh, "3 ", 0);
    return sink.Take();
}

// Testing the error first keeps a refused mesh, which arrives as an empty array, from replacing an
// existing file.
void WriteBytesToFile(const DynamicArray<char>& bytes, std::string_view path, Error& error) {
    if (error.IsOK()) {
        WriteFile(std::filesystem::path(path), Span<const char>(bytes.data(), bytes.size()), error);
    }
}

} // namespace

// Default checks leave the vertex lines alone, so the walk looks for oversized faces and nothing
// else.
bool HasOversizedObjFace(Span<const char> text) {
    return FindObjTextDefect(text, {}).defect == ObjTextDefect::OversizedFace;
}

// `line` and `word` are optional. When nothing is found they are still written, with 0 and an
// empty string. The word is copied out, so it may outlive the text.
ObjTextProblem FindObjTextProblem(Span<const char> text, size_t* line, std::string* word) {
    const ObjTextFinding found = FindObjTextDefect(text, {.nonFiniteCoordinates = true, .numbers = true});
    if (line != nullptr) {
        *line = found.line;
    }
    if (word != nullptr) {
        *word = std::string(found.word);
    }
    switch (found.defect) {
    case ObjTextDefect::OversizedFace:
        return ObjTextProblem::OversizedFace;
    case ObjTextDefect::NonFiniteVertex:
        return ObjTextProblem::NonFiniteCoordinate;
    case ObjTextDefect::NotANumberVertex:
        return ObjTextProblem::NotANumber;
    // Short vertices were not asked for above, so this value does not arise; it is listed to keep
    // the switch complete.
    case ObjTextDefect::ShortVertex:
    case ObjTextDefect::None:
        break;
    }
    return ObjTextProblem::None;
}

// ---------------------------------------------------------------------------------------------
// Readers

void LoadObjFromFile(ModelData& out, std::string_view path, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // Read here rather than by the library, so the text can be checked before it is parsed; the
    // materials the library would look up beside the file are dropped anyway.
    Error readError;
    // A separate Error catches the read failure, so its message goes to the log and the caller
    // gets the fixed text.
    const DynamicArray<char> bytes = ReadFileBytes(std::filesystem::path(path), readError);
    if (!readError.IsOK()) {
        TARVO_LOG_WARNING("Failed to read OBJ file '%.*s': %s", int(path.size()), path.data(), readError.GetMessage());
        TARVO_SET_ERROR(error, "Failed to read OBJ file.");
        return;
    }
    // `bytes` stays alive until the call returns, which the parser needs because its findings
    // point into the text.
    ReadObj(out, bytes, Source::File, error, path);
}

void LoadObjFromBytes(ModelData& out, Span<const char> bytes, Error& error) {
    if (error.IsOK()) {
        ReadObj(out, bytes, Source::Bytes, error);
    }
}

// The read reports straight into `error`; if it fails, the check in LoadStlFromBytes stops before
// the empty data are parsed.
void LoadStlFromFile(ModelData& out, std::string_view path, Error& error) {
    const DynamicArray<char> bytes = ReadFileBytes(std::filesystem::path(path), error);
    LoadStlFromBytes(out, bytes, error);
}

void LoadStlFromBytes(ModelData& out, Span<const char> bytes, Error& error) {
    if (error.IsOK()) {
        ReadStl(out, bytes, error);
    }
}

void LoadPlyFromFile(ModelData& out, std::string_view path, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // As for OBJ, the reason for a failed read is logged and the caller sees one fixed message.
    Error readError;
    const DynamicArray<char> bytes = ReadFileBytes(std::filesystem::path(path), readError);
    if (!readError.IsOK()) {
        TARVO_LOG_WARNING("Failed to read PLY file: %s\n", readError.GetMessage());
        TARVO_SET_ERROR(error, "Failed to read PLY file.");
        return;
    }
    ReadPly(out, bytes, Source::File, error);
}

void LoadPlyFromBytes(ModelData& out, Span<const char> bytes, Error& error) {
    if (error.IsOK()) {
        ReadPly(out, bytes, Source::Bytes, error);
    }
}

// Relies on the check in LoadOffFromBytes to stop when reading the file has failed.
void LoadOffFromFile(ModelData& out, std::string_view path, Error& error) {
    const DynamicArray<char> bytes = ReadFileBytes(std::filesystem::path(path), error);
    LoadOffFromBytes(out, bytes, error);
}

void LoadOffFromBytes(ModelData& out, Span<const char> bytes, Error& error) {
    if (error.IsOK()) {
        ReadOff(out, bytes, error);
    }
}

// ---------------------------------------------------------------------------------------------
// Writers

DynamicArray<char> SaveObjToBytes(const MeshDataView& mesh, Error& error) {
    // An empty array stands for failure, with the reason in `error`. The check must precede the
    // writer, which trusts the sizes and indices.
    return CheckWritableMesh(mesh, "OBJ", error) ? WriteObj(mesh) : DynamicArray<char>();
}

DynamicArray<char> SaveStlToBytes(const MeshDataView& mesh, MeshFileEncoding encoding, Error& error) {
    if (!CheckWritableMesh(mesh, "STL", error)) {
        return {};
    }
    // The shared check limits the number of nodes, not of triangles, and a binary STL stores the
    // triangle count in 32 bits. The text encoding is held to the same limit.
    if (mesh.connectivity.size() / 3 > UINT32_MAX) {
        TARVO_SET_ERROR(error, "Mesh has more triangles than an STL file can hold.");
        return {};
    }
    return WriteStl(mesh, encoding);
}

DynamicArray<char> SavePlyToBytes(const MeshDataView& mesh, MeshFileEncoding encoding, Error& error) {
    return CheckWritableMesh(mesh, "PLY", error) ? WritePly(mesh, encoding) : DynamicArray<char>();
}

DynamicArray<char> SaveOffToBytes(const MeshDataView& mesh, Error& error) {
    return CheckWritableMesh(mesh, "OFF", error) ? WriteOff(mesh) : DynamicArray<char>();
}

void SaveObjToFile(const MeshDataView& mesh, std::string_view path, Error& error) {
    // The bytes are complete before the file is touched, because the argument is evaluated first;
    // WriteBytesToFile then looks at the error that this step may have set.
    WriteBytesToFile(SaveObjToBytes(mesh, error), path, error);
}

void SaveStlToFile(const MeshDataView& mesh, std::string_view path, MeshFileEncoding encoding, Error& error) {
    WriteBytesToFile(SaveStlToBytes(mesh, encoding, error), path, error);
}

void SavePlyToFile(const MeshDataView& mesh, std::string_view path, MeshFileEncoding encoding, Error& error) {
    WriteBytesToFile(SavePlyToBytes(mesh, encoding, error), path, error);
}

void SaveOffToFile(const MeshDataView& mesh, std::string_view path, Error& error) {
    WriteBytesToFile(SaveOffToBytes(mesh, error), path, error);
}

} // namespace tarvo::model
