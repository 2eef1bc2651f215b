/*
 * Checks the readers and writers of STL, PLY, OFF and OBJ triangle meshes against exact expected
 * meshes and exact error messages. Inputs are built as strings by small helpers and handed to a
 * reader as raw bytes; the resulting mesh is compared by its node arrays or, where sharing of
 * nodes is beside the point, by its triangle corners. Refusals run through tables of bad inputs
 * that go to one fixture method, and the fixture also searches the captured log. A second group
 * saves meshes to a temporary folder in six file forms and loads them again. Results travel
 * through an Error supplied by the caller, which must hold no failure on entry, because the
 * readers do nothing once it does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarvo_core/geometry/model_utils_meshio.h"
#include "tarvo_core/utils/file_utils.h"
#include "utils/log_capture.h"

namespace tarvo::model {
namespace {

using Corners = std::array<float, 9>; // the three corners of one triangle, as STL stores them

// The pointer refers to the caller's string, so that string has to live as long as the bytes are
// read. A temporary such as the one in Bytes(BinaryStl(cube)) is good enough, since it lives until
// the end of the full expression that calls the reader.
Span<const char> Bytes(const std::string& text) {
    return Span<const char>(text.data(), text.size());
}

// The argument's type decides how many bytes are written, which is why callers spell out
// uint32_t(...), uint16_t(0) or 0.0f. The bytes keep the host's order, so the strings match the
// little-endian formats on a little-endian host.
template <typename T> void AppendRaw(std::string& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Lays out 80 header bytes, a 4-byte count and 50 bytes per triangle, so n triangles take 84 + 50
// * n bytes; the cube of 12 takes 684. The header is not padded or cut here, so another one must
// be 80 bytes long or the count moves away from offset 80.
std::string BinaryStl(const std::vector<Corners>& triangles, std::string header = std::string(80, ' ')) {
    std::string bytes = header;
    AppendRaw(bytes, uint32_t(triangles.size()));
    for (const Corners& corners : triangles) {
        for (int i = 0; i < 3; ++i) {
            // Three zero floats take 12 bytes and put the corners at offset 12 of the record.
            AppendRaw(bytes, 0.0f); // normal
        }
        for (const float v : corners) {
            AppendRaw(bytes, v);
        }
        // These two closing bytes bring the record to 12 + 36 + 2 = 50 bytes; without them the
        // size would no longer fit the count.
        AppendRaw(bytes, uint16_t(0));
    }
    return bytes;
}

// Splits the six faces of the unit cube along the diagonal from their first to their third corner,
// giving 12 triangles that all wind outward. The order matters to the welding test: the first face
// 0 3 2 1 gives triangles (0, 3, 2) and (0, 2, 1), which become nodes 0 1 2 and 0 2 3 when
// numbered by first appearance.
std::vector<Corners> CubeTriangles() {
    const float p[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    const int quads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3}};
    std::vector<Corners> triangles;
    for (const auto& q : quads) {
        for (const std::array<int, 3> t :
             {std::array<int, 3>{q[0], q[1], q[2]}, std::array<int, 3>{q[0], q[2], q[3]}}) {
            Corners c;
            for (int k = 0; k < 3; ++k) {
                std::memcpy(&c[3 * k], p[t[k]], 3 * sizeof(float));
            }
            triangles.push_back(c);
        }
    }
    return triangles;
}

// Undoes the sharing of nodes, so that a welded mesh can be compared with the loose triangles it
// was read from, whatever its node numbering. The order of triangles and of the corners within
// them still counts. The connectivity must be whole triangles with indices inside the coordinates,
// since nothing is checked here.
std::vector<Corners> TriangleCorners(const MeshData& mesh) {
    std::vector<Corners> triangles(mesh.connectivity.size() / 3);
    for (size_t i = 0; i < mesh.connectivity.size(); ++i) {
        // Connectivity entry 4, for example, is corner 1 of triangle 1 and fills floats 3 to 5 of
        // triangles[1]. Copying bytes keeps the sign of zero, on which the bitwise comparison of
        // written files relies.
        std::memcpy(&triangles[i / 3][3 * (i % 3)], &mesh.coordinates[3 * size_t(mesh.connectivity[i])],
                    3 * sizeof(float));
    }
    return triangles;
}

// Takes the values as they come and checks nothing, so that the writer tests can build meshes with
// half a node, a stray index or four nodes per element.
MeshData Mesh(std::vector<float> coordinates, std::vector<int32_t> connectivity, int32_t nodesPerElement = 3) {
    MeshData mesh;
    mesh.nodesPerElement = nodesPerElement;
    for (const float v : coordinates) {
        mesh.coordinates.push_back(v);
    }
    for (const int32_t i : connectivity) {
        mesh.connectivity.push_back(i);
    }
    return mesh;
}

// Compares bytes because == on floats treats -0.0 and 0.0 as equal, which would hide a lost sign.
// The sizes are compared first, so that memcmp does not read past the shorter array.
bool BitEqual(const DynamicArray<float>& a, const DynamicArray<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A reader's input and the error it must give.
struct BadInput {
    // Shown in the trace of a failing case, as many cases in a table expect the same message.
    const char* name;
    // Holds zero bytes as well as text, since Bytes passes the size along and does not stop at a
    // terminator.
    std::string bytes;
    // Compared in full, so rewording a reader's message means changing the tables too.
    const char* message;
};

// Shared by all tests below, because those that check warnings, or the lack of them, need the
// messages that the base class collects.
class MeshFileTest : public testing::LogCaptureTest {
protected:
    // The OBJ reader may leave the mesh it was building; the others set the mesh only on success.
    template <typename Reader>
    void ExpectRefused(Reader reader, const std::vector<BadInput>& cases, bool leavesNoMesh = true) {
        // Model and Error are made afresh for each case: a failure left in the Error would make
        // the next reader return at once with the previous message.
        for (const BadInput& input : cases) {
            SCOPED_TRACE(input.name);
            ModelData model;
            // The model already holds a shape when the reader starts, as it may in use. Only the
            // mesh is checked afterwards, so these tables say nothing about whether the sphere
            // survives a refusal.
            model.sphere.emplace();
            Error error;
            reader(model, Bytes(input.bytes), error);
            // Compares the characters; plain equality on two const char* would compare addresses.
            EXPECT_STREQ(error.GetMessage(), input.message);
            // The error names the source file without its extension, and this pins every refusal
            // to the mesh reader itself and not to a helper below it.
            EXPECT_EQ(error.GetFile(), std::string("tarvo_core/src/geometry/model_utils_meshio"));
            if (leavesNoMesh) {
                EXPECT_FALSE(model.mesh);
            }
        }
    }

    // Searches all messages captured so far in the test, so a match shows that at least one call
    // logged it, not which one.
    bool Logged(LogChannel channel, const std::string& prefix) {
        for (const testing::LoggedMessage& message : Messages()) {
            // rfind with start position 0 can match only at the very beginning, which makes it a
            // test for the prefix. The rest of the message stays open, as it carries details that
            // differ from case to case.
            if (message.channel == channel && message.message.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

// STL ------------------------------------------------------------------------------------------

TEST_F(MeshFileTest, BinaryStlCubeWeldsToEightNodesAndKeepsEveryTriangle) {
    const std::vector<Corners> cube = CubeTriangles();
    ModelData model;
    // Gives the reader something to clear; on an empty model the comparison below could not tell
    // replacing from adding.
    model.sphere.emplace();
    Error error;
    LoadStlFromBytes(model, Bytes(BinaryStl(cube)), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    // The expected model holds nothing but the loaded mesh, so a sphere left behind makes the two
    // differ.
    EXPECT_EQ(model, [&] {
        ModelData only;
        only.mesh = model.mesh;
        return only;
    }()) << "the reader replaces the whole model";
    EXPECT_EQ(model.mesh->nodesPerElement, 3);
    // The 12 triangles bring 36 corners, and welding equal positions leaves the 8 corners of the
    // cube.
    EXPECT_EQ(model.mesh->coordinates.size(), 8u * 3);
    EXPECT_EQ(model.mesh->connectivity.size(), 12u * 3);
    // Welding may renumber nodes but must not reorder triangles or rotate their corners.
    EXPECT_EQ(TriangleCorners(*model.mesh), cube);
    // Nodes are numbered in order of first appearance.
    EXPECT_EQ(std::vector<int32_t>(model.mesh->connectivity.begin(), model.mesh->connectivity.begin() + 6),
              (std::vector<int32_t>{0, 1, 2, 0, 2, 3}));
}

TEST_F(MeshFileTest, AsciiStlWeldsSharedCornersAndDropsCollapsedTriangles) {
    // Lines end in CR LF, words are separated by tabs and runs of spaces, numbers take several
    // spellings; the third triangle's corners differ only in the sign of zero and collapse.
    const std::string text = "\r\n  solid  part\r\n"
                             " facet normal 0 0 1\r\n  outer loop\r\n"
                             "   vertex 0 0 0\r\n   vertex\t1.0 0 0\r\n   vertex 0 +1e0 0\r\n"
                             "  endloop\r\n endfacet\r\n"
                             " facet normal 0 0 1\r\n  outer loop\r\n"
                             "   vertex 1 0 0\r\n   vertex 1 1 0 \r\n   vertex 0 1 0\r\n  endloop\r\n endfacet\r\n"
                             " facet normal 0 0 0\r\n  outer loop\r\n"
                             "   vertex -0 0 0\r\n   vertex 0 -0 0\r\n   vertex 0 0 -0.0\r\n  endloop\r\n endfacet\r\n"
                             "endsolid part";
    ModelData model;
    Error error;
    LoadStlFromBytes(model, Bytes(text), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    // The first triangle creates nodes 0, 1 and 2. The second finds (1, 0, 0) as node 1, adds (1,
    // 1, 0) as node 3 and finds (0, 1, 0) as node 2, hence 1 3 2. The third maps to node 0 three
    // times and leaves neither a triangle nor a new node.
    EXPECT_EQ(model.mesh->coordinates, (DynamicArray<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}));
    EXPECT_EQ(model.mesh->connectivity, (DynamicArray<int32_t>{0, 1, 2, 1, 3, 2}));
}

TEST_F(MeshFileTest, StlWhoseSizeFitsItsCountIsBinaryEvenWhenItIsText) {
    // Text whose bytes 80..83 happen to hold the count 1 and which is exactly one record long.
    std::string text = "solid x\n";
    // Padding to exactly 80 characters puts the next four bytes where a binary file keeps its
    // triangle count.
    text.resize(80, ' ');
    // The length has to be given: built from the bare literal, the string would end at the first
    // zero byte and hold one byte instead of four.
    text += std::string("\x01\0\0\0", 4);
    text += "facet normal 0 0 1 vertex 1 2 3 vertex 4 5 6 endf\n";
    // 80 + 4 + 50 = 134. Should an edit change the length of the text, the size would no longer
    // fit the count and the test would take the other path, so it stops here.
    ASSERT_EQ(text.size(), 134u);
    ModelData model;
    Error error;
    LoadStlFromBytes(model, Bytes(text), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    float corners[9];
    // The expected corners are the 36 text bytes behind the count and the 12 normal bytes, taken
    // as floats. ASCII bytes lie below 0x80, so none of these floats has the all-ones exponent of
    // a NaN or infinity and the reader has no reason to refuse them.
    std::memcpy(corners, text.data() + 84 + 12, sizeof corners);
    EXPECT_EQ(TriangleCorners(*model.mesh), (std::vector<Corners>{std::to_array(corners)}));
}

TEST_F(MeshFileTest, StlRefusesBadInput) {
    const std::string cube = BinaryStl(CubeTriangles());
    Corners withNan = CubeTriangles()[0];
    // Element 4 is the y of the second corner, so a check that looked at the first corner or at x
    // alone would miss it.
    withNan[4] = std::numeric_limits<float>::quiet_NaN();
    // Has no facet, loop or endsolid lines. With a fourth vertex added, the text still gets as far
    // as the count check, so the reader goes by the vertex lines.
    const std::string triangle = "solid t\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n";
    // The choice between binary and text explains many of these cases. A count of 0 fits a size of
    // 84, so that input is binary and merely empty. A cube cut to 683 bytes, or to 84 + 550 = 634
    // with a count of 12, fits no binary size and does not start with the word solid, so it is
    // neither. In text, 1e39 exceeds the largest float, about 3.4e38, and 1e999 exceeds even a
    // double; both must end as a non-finite coordinate and not as a malformed vertex.
    ExpectRefused(
        LoadStlFromBytes,
        {
            {"binary, no triangles", BinaryStl({}), "STL mesh contains no triangles."},
            {"empty", "", "Data does not appear to be a valid STL file."},
            {"only whitespace", " \r\n\t", "Data does not appear to be a valid STL file."},
            {"first word only begins with solid", "solidify\nvertex 0 0 0\n",
             "Data does not appear to be a valid STL file."},
            {"binary one byte short", cube.substr(0, cube.size() - 1), "Data does not appear to be a valid STL file."},
            {"binary count larger than the records", cube.substr(0, 84 + 50 * 11),
             "Data does not appear to be a valid STL file."},
            {"vertex with two numbers", "solid\nvertex 1 2\nvertex 3 4 5\n", "Malformed vertex in ASCII STL."},
            {"vertex with a word", "solid\nvertex 1 2 three\n", "Malformed vertex in ASCII STL."},
            {"vertex number with trailing letters", "solid\nvertex 1 2 3x\n", "Malformed vertex in ASCII STL."},
            {"no vertex", "solid empty\nendsolid empty\n", "STL mesh contains no vertices."},
            {"bare solid", "solid", "STL mesh contains no vertices."},
            {"four vertices", triangle + "vertex 1 1 1\n",
             "ASCII STL vertex count is not a multiple of 3 (triangles)."},
            {"text NaN", "solid\nvertex 0 0 0\nvertex nan 0 0\nvertex 0 1 0\n",
             "STL mesh contains a non-finite coordinate."},
            {"text beyond float range", "solid\nvertex 0 0 0\nvertex 1e39 0 0\nvertex 0 1 0\n",
             "STL mesh contains a non-finite coordinate."},
            {"text beyond double range", "solid\nvertex 0 0 0\nvertex 1e999 0 0\nvertex 0 1 0\n",
             "STL mesh contains a non-finite coordinate."},
            {"binary NaN", BinaryStl({withNan}), "STL mesh contains a non-finite coordinate."},
        });
}

// PLY ------------------------------------------------------------------------------------------

// A square (4 nodes, one quad face) in each PLY encoding, with an extra vertex property and an
// element of lists between the vertices and the faces, which the reader must step over.
std::string SquarePly(const std::string& format) {
    // The one height that is not zero is 0.5, which text, float and double all hold exactly, so
    // the same expected coordinates serve the three encodings.
    const float xyz[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0.5f}, {0, 1, 0}};
    // The header is shared and only the format word changes. In binary a vertex takes 4 + 4 + 8 +
    // 1 = 17 bytes, with z as a double among floats, so a reader that assumed one width for all
    // properties would lose its place.
    std::string bytes = "ply\nformat " + format +
                        " 1.0\ncomment a square\nelement vertex 4\nproperty float x\nproperty float y\n"
                        "property double z\nproperty uchar red\nelement note 2\nproperty list int short codes\n"
                        "element face 1\nproperty list uchar uint vertex_indices\nend_header\n";
    if (format == "ascii") {
        // The rows match the binary values below: four vertices, a note with the two codes -1 and
        // 7, a note with an empty list, and the face.
        bytes += "0 0 0 255\n1 0 0 255\n1 1 0.5 255\n0 1 0 255\n2 -1 7\n0\n4 0 1 2 3\n";
        return bytes;
    }
    const bool big = format == "binary_big_endian";
    // Writes a value in host order and turns it round for big-endian output, so the two binary
    // forms come out as named on a little-endian host. As in AppendRaw, the width comes from the
    // argument's type, hence the casts at the calls.
    auto put = [&](auto value) {
        char raw[sizeof value];
        std::memcpy(raw, &value, sizeof value);
        if (big) {
            std::reverse(raw, raw + sizeof value);
        }
        bytes.append(raw, sizeof value);
    };
    for (const auto& p : xyz) {
        put(p[0]);
        put(p[1]);
        put(double(p[2]));
        put(uint8_t(255));
    }
    // The first list has length 2 and then its two shorts, the second has length 0 and nothing
    // more. Together they take 4 + 2 + 2 + 4 = 12 bytes, and a reader that skipped a wrong number
    // would take its face from the wrong place.
    put(int32_t(2));
    put(int16_t(-1));
    put(int16_t(7));
    put(int32_t(0));
    // The length is one byte and the indices are four bytes each, as the face property declares
    // them.
    put(uint8_t(4));
    for (uint32_t i = 0; i < 4; ++i) {
        put(i);
    }
    return bytes;
}

TEST_F(MeshFileTest, PlyQuadIsFanTriangulatedInEveryEncoding) {
    for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
        SCOPED_TRACE(format);
        ModelData model;
        Error error;
        // A wrong step over red or the notes would show up here as a parse failure or as wrong
        // indices, since the face comes last in the data.
        LoadPlyFromBytes(model, Bytes(SquarePly(format)), error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        EXPECT_EQ(model.mesh->nodesPerElement, 3);
        EXPECT_EQ(model.mesh->coordinates, (DynamicArray<float>{0, 0, 0, 1, 0, 0, 1, 1, 0.5f, 0, 1, 0}));
        // The fan starts at the face's first corner: 0 1 2 3 becomes (0, 1, 2) and (0, 2, 3).
        EXPECT_EQ(model.mesh->connectivity, (DynamicArray<int32_t>{0, 1, 2, 0, 2, 3}));
    }
}

TEST_F(MeshFileTest, PlyWeldsEqualPositions) {
    // Vertices 0 and 3 coincide: the second face's corner 3 becomes node 0, and the first face,
    // which uses both, collapses.
    const std::string text = "ply\r\nformat ascii 1.0\r\nelement vertex 5\r\nproperty float x\r\nproperty float y\r\n"
                             "property float z\r\nelement face 2\r\nproperty list uchar int vertex_index\r\n"
                             "end_header\r\n0 0 0\r\n1 0 0\r\n0 1 0\r\n-0 0 0\r\n1 1 0\r\n"
                             "3 0 1 3\r\n3 1 4 3\r\n";
    ModelData model;
    Error error;
    LoadPlyFromBytes(model, Bytes(text), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    // File vertices 0 to 4 become nodes 0, 1, 2, 0 and 3, so the faces turn into (0, 1, 0), which
    // is dropped, and (1, 3, 0). Node 2 stays in the coordinates although no remaining triangle
    // uses it.
    EXPECT_EQ(model.mesh->coordinates, (DynamicArray<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}));
    EXPECT_EQ(model.mesh->connectivity, (DynamicArray<int32_t>{1, 3, 0}));
}

TEST_F(MeshFileTest, PlyRefusesBadInput) {
    // Promises three vertices and one face, so a case needs to add just the body rows, with the
    // fault in one of them.
    const std::string header = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                               "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
    const std::string vertices = "0 0 0\n1 0 0\n0 1 0\n";
    // Four billion vertices of 12 bytes are announced, while the 40 bytes that follow hold three.
    // The reader has to measure the count against the data and refuse it as an ordinary parse
    // failure.
    const std::string binaryHeader =
        "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty float x\nproperty float y\n"
        "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
    // The same idea for a list: its length says 4294967295 entries, and a single 4-byte index
    // follows.
    std::string longList = "ply\nformat binary_little_endian 1.0\nelement face 1\n"
                           "property list uint int vertex_indices\nend_header\n";
    AppendRaw(longList, uint32_t(0xFFFFFFFF));
    AppendRaw(longList, int32_t(0));
    // Faults in the meaning of a well-formed file, such as a bad index or a short face, have
    // messages of their own. Faults in the format share one general message: a list length of 300,
    // for instance, does not fit the uchar declared for it, and a z that is missing or a float
    // index type is refused the same way.
    ExpectRefused(
        LoadPlyFromBytes,
        {
            {"face of two corners", header + vertices + "2 0 1\n", "PLY face has fewer than 3 vertices."},
            {"index past the vertices", header + vertices + "3 0 1 3\n",
             "PLY face references an out-of-range vertex index."},
            {"negative index", header + vertices + "3 0 -1 2\n", "PLY face references an out-of-range vertex index."},
            {"no vertices",
             "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\n"
             "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n3 0 1 2\n",
             "PLY mesh contains no vertices."},
            {"no face element",
             "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
             "property float z\nend_header\n0 0 0\n",
             "PLY mesh contains no faces."},
            {"NaN coordinate", header + "0 0 0\nnan 0 0\n0 1 0\n3 0 1 2\n",
             "PLY mesh contains a non-finite coordinate."},
            {"not PLY", "solid x\n", "Failed to parse PLY data."},
            {"empty", "", "Failed to parse PLY data."},
            {"unknown format", "ply\nformat utf8 1.0\nend_header\n", "Failed to parse PLY data."},
            {"no end of header", "ply\nformat ascii 1.0\nelement vertex 1\n", "Failed to parse PLY data."},
            {"property before element", "ply\nformat ascii 1.0\nproperty float x\nend_header\n",
             "Failed to parse PLY data."},
            {"unknown property type", "ply\nformat ascii 1.0\nelement vertex 1\nproperty half x\nend_header\n",
             "Failed to parse PLY data."},
            {"vertex without z",
             "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n0 0\n",
             "Failed to parse PLY data."},
            {"float face indices",
             "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar float vertex_indices\nend_header\n"
             "3 0 1 2\n",
             "Failed to parse PLY data."},
            {"word where a number belongs", header + "0 0 zero\n1 0 0\n0 1 0\n3 0 1 2\n", "Failed to parse PLY data."},
            {"value beyond its type", header + vertices + "300 0 1 2\n", "Failed to parse PLY data."},
            {"negative list length",
             "ply\nformat ascii 1.0\nelement face 1\nproperty list int int vertex_indices\nend_header\n-3\n",
             "Failed to parse PLY data."},
            {"data end early", header + "0 0 0\n1 0 0\n", "Failed to parse PLY data."},
            {"header count beyond the binary data", binaryHeader + std::string(40, '\0'), "Failed to parse PLY data."},
            {"binary list longer than the data", longList, "Failed to parse PLY data."},
        });
    // The error text is the same for all format faults, so the particular reason goes to the log,
    // after the colon.
    EXPECT_TRUE(Logged(LogChannel::Warning, "Failed to parse PLY data: "));
}

TEST_F(MeshFileTest, PlyFileFailuresUseTheFileMessages) {
    // Kept apart from the Error of the reader under test, so that trouble in preparing the folder
    // stops the test and is not taken for the reader's answer.
    Error dirError;
    const TempDirCleanup dir = CreateTempDirectory("meshio_test", dirError);
    ASSERT_TRUE(dirError.IsOK());
    const std::string malformed = (dir.GetPath() / "bad.ply").string();
    // The header has no end_header line, so the file can be opened but not parsed.
    WriteFile(malformed, Bytes("ply\nformat ascii 1.0\n"), dirError);
    ASSERT_TRUE(dirError.IsOK());
    // One path fails in parsing and the other in opening. Both must give the message about the
    // file, and not the one that LoadPlyFromBytes gives for the same malformed text.
    for (const std::string& path : {malformed, (dir.GetPath() / "missing.ply").string()}) {
        SCOPED_TRACE(path);
        ModelData model;
        Error error;
        LoadPlyFromFile(model, path, error);
        EXPECT_STREQ(error.GetMessage(), "Failed to read PLY file.");
    }
    EXPECT_TRUE(Logged(LogChannel::Warning, "Failed to read PLY file: "));
}

// OFF ------------------------------------------------------------------------------------------

TEST_F(MeshFileTest, OffCommentsAndTheOptionalKeyword) {
    // The last vertex and the only face, common to the first two texts.
    const std::string rest = "0 1 0\n3 0 1 2\n";
    // All four texts describe the same triangle. They put comments and blank lines before the
    // keyword, leave the keyword out, place everything on one line, and use CR LF with a comment
    // between counts and vertices. The single-line form shows that values are separated by white
    // space and not by lines; the last one shows that reading stops once the announced faces are
    // complete.
    for (const std::string& text : std::vector<std::string>{
             "# made by hand\n   # indented comment\n\nOFF\n" + std::string("3 1 0\n0 0 0\n1 0 0\n") + rest,
             "# made by hand\n" + std::string("3 1 0\n0 0 0\n1 0 0\n") + rest,
             std::string("OFF 3 1 0 0 0 0 1 0 0 0 1 0 3 0 1 2"),
             std::string("OFF\r\n3 1 0\r\n#\r\n0 0 0\r\n1 0 0\r\n0 1 0\r\n3 0 1 2 trailing words are not read\r\n"),
         }) {
        SCOPED_TRACE(text);
        ModelData model;
        model.box.emplace();
        Error error;
        LoadOffFromBytes(model, Bytes(text), error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        EXPECT_FALSE(model.box);
        EXPECT_EQ(model.mesh->nodesPerElement, 3);
        EXPECT_EQ(model.mesh->coordinates, (DynamicArray<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
        EXPECT_EQ(model.mesh->connectivity, (DynamicArray<int32_t>{0, 1, 2}));
    }
    ModelData model;
    Error error;
    // The second vertex is complete before the '#', which is then taken as the x of the third
    // vertex and fails as a number.
    LoadOffFromBytes(model, Bytes("OFF\n3 1 0\n0 0 0\n1 0 0 # x\n0 1 0\n3 0 1 2\n"), error);
    EXPECT_STREQ(error.GetMessage(), "OFF vertex data is malformed.") << "'#' inside a line is no comment";
}

TEST_F(MeshFileTest, OffPolygonsAreFannedAndEqualPositionsStayApart) {
    const std::string text = "OFF\n6 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 2 0\n0 0 0\n5 0 1 2 3 4\n3 5 0 1\n";
    ModelData model;
    Error error;
    LoadOffFromBytes(model, Bytes(text), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(model.mesh->coordinates.size(), 18u) << "OFF nodes are not welded";
    // The pentagon gives three triangles from its first corner: (0, 1, 2), (0, 2, 3) and (0, 3,
    // 4). The last face uses node 5, which lies where node 0 does; had they been merged, it would
    // be (0, 0, 1) and collapse.
    EXPECT_EQ(model.mesh->connectivity, (DynamicArray<int32_t>{0, 1, 2, 0, 2, 3, 0, 3, 4, 5, 0, 1}));
}

TEST_F(MeshFileTest, OffRefusesBadInput) {
    const std::string vertices = "0 0 0\n1 0 0\n0 1 0\n";
    // The first word decides early: one that is not a number and not OFF, including off and 3x,
    // counts as an unknown variant, while a number starts the counts. Thus 3 1 is a short header,
    // and -3 is read properly and then refused as a count. 4294967296 is 2 to the power of 32,
    // just too large for 32 bits. The counts of 2000000000 do fit, so those inputs must fail where
    // the data runs out.
    ExpectRefused(
        LoadOffFromBytes,
        {
            {"empty", "", "OFF data is empty."},
            {"only comments", "# nothing\n  \n# here", "OFF data is empty."},
            {"colour variant", "COFF\n3 1 0\n", "Unsupported OFF variant (only plain OFF is supported)."},
            {"4D variant", "4OFF\n3 1 0\n", "Unsupported OFF variant (only plain OFF is supported)."},
            {"lower-case keyword", "off\n3 1 0\n", "Unsupported OFF variant (only plain OFF is supported)."},
            {"count with letters", "3x 1 0\n", "Unsupported OFF variant (only plain OFF is supported)."},
            {"header without counts", "OFF\n", "OFF header is malformed."},
            {"header count not a number", "OFF\n3 one 0\n", "OFF header is malformed."},
            {"header count beyond 32 bits", "OFF\n3 4294967296 0\n", "OFF header is malformed."},
            {"keyword left out, counts short", "3 1\n", "OFF header is malformed."},
            {"no faces", "OFF\n3 0 0\n" + vertices, "OFF mesh has no vertices or no faces."},
            {"negative vertex count", "-3 1 0\n", "OFF mesh has no vertices or no faces."},
            {"vertex word", "OFF\n3 1 0\n0 0 0\n1 0 zero\n", "OFF vertex data is malformed."},
            {"vertex counts beyond the data", "OFF\n2000000000 2000000000 0\n0 0 0\n", "OFF vertex data is malformed."},
            {"vertex NaN", "OFF\n3 1 0\n0 0 0\nnan 0 0\n0 1 0\n3 0 1 2\n",
             "OFF mesh contains a non-finite coordinate."},
            {"face count missing", "OFF\n3 1 0\n" + vertices, "OFF face data is malformed."},
            {"face count word", "OFF\n3 1 0\n" + vertices + "three 0 1 2\n", "OFF face data is malformed."},
            {"face of two corners", "OFF\n3 1 0\n" + vertices + "2 0 1\n", "OFF face has fewer than 3 vertices."},
            {"face index word", "OFF\n3 1 0\n" + vertices + "3 0 one 2\n", "OFF face index is malformed."},
            {"face longer than the data", "OFF\n3 1 0\n" + vertices + "2000000000 0 1 2\n",
             "OFF face index is malformed."},
            {"face index past the vertices", "OFF\n3 1 0\n" + vertices + "3 0 1 3\n",
             "OFF face references an out-of-range vertex index."},
            {"negative face index", "OFF\n3 1 0\n" + vertices + "3 0 -1 2\n",
             "OFF face references an out-of-range vertex index."},
        });
}

// OBJ ------------------------------------------------------------------------------------------

TEST_F(MeshFileTest, ObjQuadIsTriangulatedAndEqualPositionsStayApart) {
    // Surrounds the geometry with statements that must neither add nodes or triangles nor cause a
    // failure: a material library that is not supplied, names, groups, smoothing, texture
    // coordinates, normals and a line.
    const std::string text = "# a square and a loose triangle\nmtllib missing.mtl\no square\ng part\n"
                             "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 0\nv 2 0 0\nvt 0 0\nvn 0 0 1\n"
                             "usemtl red\nf 1/1/1 2/1/1 3/1/1 4/1/1\ns off\nf 5//1 6//1 2//1\nl 1 2\n";
    ModelData model;
    model.plane.emplace();
    Error error;
    LoadObjFromBytes(model, Bytes(text), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_FALSE(model.plane);
    EXPECT_EQ(model.mesh->nodesPerElement, 3);
    // Vertex 5 of the text repeats the position of vertex 1 and keeps its own place, so there are
    // six nodes.
    EXPECT_EQ(model.mesh->coordinates, (DynamicArray<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0}));
    ASSERT_EQ(model.mesh->connectivity.size(), 9u) << "two triangles of the quad, one more, no line";
    // Sorting removes the order of triangles and corners, so what remains is how often each node
    // is used. The two nodes on the diagonal occur twice: 0 and 2 for one split, 1 and 3 for the
    // other.
    std::vector<int32_t> quadCorners(model.mesh->connectivity.begin(), model.mesh->connectivity.begin() + 6);
    std::sort(quadCorners.begin(), quadCorners.end());
    // Split along either diagonal.
    EXPECT_TRUE(quadCorners == (std::vector<int32_t>{0, 0, 1, 2, 2, 3}) ||
                quadCorners == (std::vector<int32_t>{0, 1, 1, 2, 3, 3}));
    // OBJ counts from 1 and the mesh from 0, so 5 6 2 becomes 4 5 1.
    EXPECT_EQ(std::vector<int32_t>(model.mesh->connectivity.begin() + 6, model.mesh->connectivity.end()),
              (std::vector<int32_t>{4, 5, 1}));
}

// A convex polygon of n corners on the unit circle, lines ending in lineEnd.
std::string Polygon(int n, const std::string& lineEnd) {
    // Writes the vertices first and then one face over all of them, so the number of corners in
    // the face is exactly n.
    std::string text;
    for (int i = 0; i < n; ++i) {
        const double angle = 2 * 3.141592653589793 * i / n;
        text += "v " + std::to_string(std::cos(angle)) + " " + std::to_string(std::sin(angle)) + " 0" + lineEnd;
    }
    text += "f";
    // Runs from 1 to n because OBJ indices start at 1.
    for (int i = 1; i <= n; ++i) {
        text += " " + std::to_string(i);
    }
    return text + lineEnd;
}

TEST_F(MeshFileTest, ObjRefusesBadInput) {
    std::string cube;
    // The three bits of i are x, y and z, so i = 5 gives the vertex 1 0 1. The eight lines make 8
    // the highest valid index.
    for (int i = 0; i < 8; ++i) {
        cube += "v " + std::to_string(i & 1) + " " + std::to_string((i >> 1) & 1) + " " + std::to_string(i >> 2) + "\n";
    }
    // The last argument is false, so only the error is checked here and not the absence of a mesh.
    // Several faults stand after valid faces or behind a tab, so the check has to cover the whole
    // text and not just its start. The polygon with lone CR line ends has to be recognised as a
    // long face as well.
    ExpectRefused(
        LoadObjFromBytes,
        {
            {"face refers to vertex 10 of 8", cube + "f 1 2 3\nf 1 2 10\n",
             "OBJ face references an out-of-range vertex index."},
            {"no vertices", "# nothing\n", "OBJ mesh contains no vertices."},
            {"no faces", cube + "l 1 2\n", "OBJ mesh contains no faces."},
            {"coordinate beyond float range", "v 0 0 1e39\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
             "OBJ mesh contains a non-finite coordinate."},
            // The library would read these words as 0.
            {"coordinate NaN", "v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n", "OBJ mesh contains a non-finite coordinate."},
            {"coordinate -inf, after the faces", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n\tv 0 -inf 0\r\n",
             "OBJ mesh contains a non-finite coordinate."},
            {"coordinate +Infinity", "v 0 0 +Infinity\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
             "OBJ mesh contains a non-finite coordinate."},
            // Words that are no number: the library reads each as 0, or as far as a number starts it.
            {"coordinate abc", "v abc 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
             "OBJ mesh holds a coordinate that is not a number."},
            {"coordinate 0x1p200, a hexadecimal float", "v 0x1p200 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
             "OBJ mesh holds a coordinate that is not a number."},
            {"coordinate 1.5m", "v 0 0 0\nv 1.5m 0 0\nv 0 1 0\nf 1 2 3\n",
             "OBJ mesh holds a coordinate that is not a number."},
            {"coordinate 1e", "v 0 0 0\nv 1 0 0\nv 0 1e 0\nf 1 2 3\n",
             "OBJ mesh holds a coordinate that is not a number."},
            {"coordinate of a point alone", "v 0 0 0\nv 1 0 0\nv 0 1 .\nf 1 2 3\n",
             "OBJ mesh holds a coordinate that is not a number."},
            {"coordinate 1,5", "v 0 0 0\nv 1,5 0 0\nv 0 1 0\nf 1 2 3\n",
             "OBJ mesh holds a coordinate that is not a number."},
            {"index zero", cube + "f 0 1 2\n", "Failed to parse OBJ data."},
            {"polygon of 256 corners", Polygon(256, "\n"), "OBJ face has more than 255 vertices."},
            {"polygon of 256 corners, CR line ends", Polygon(256, "\r"), "OBJ face has more than 255 vertices."},
            // The library would complete such vertices with zeros.
            {"vertex of two coordinates", "v 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
             "OBJ vertex has fewer than three coordinates."},
            {"vertex without coordinates, after the faces", cube + "f 1 2 3\n\tv\r\n",
             "OBJ vertex has fewer than three coordinates."},
        },
        false);
    ModelData model;
    Error error;
    // The largest face that is accepted. This model and this Error serve the loads that follow
    // too, and since readers keep an earlier failure, the first one that fails would show in all
    // later checks.
    LoadObjFromBytes(model, Bytes(Polygon(255, "\r\n")), error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    // A polygon of n corners splits into n - 2 triangles.
    EXPECT_EQ(model.mesh->connectivity.size(), 253u * 3) << "255 corners make 253 triangles";
    // Texture coordinates have two values; only vertices need three.
    LoadObjFromBytes(model, Bytes(cube + "vt 0 0\nvn 0 0 1\nv  1 1 1\nf 1 2 3\n"), error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    // The eight cube corners and the added vertex, which repeats the corner 1 1 1 and still
    // counts. The two spaces after its v must not be taken for an empty coordinate.
    EXPECT_EQ(model.mesh->coordinates.size(), 9u * 3);
    // Only the three coordinates of a vertex count: a colour or weight after them is not read.
    LoadObjFromBytes(model, Bytes(cube + "vn nan 0 1\nv 1 1 1 nan\nf 1 2 3\n"), error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    // The search is called directly here: NaN has to be recognised with a sign and in mixed case,
    // and on a later line than the first.
    EXPECT_EQ(FindObjTextProblem(Bytes("v 1 2 3\nv -NaN 0 0\n")), ObjTextProblem::NonFiniteCoordinate);
    // The numbers the library reads whole are taken: signs, points at either end, exponents.
    LoadObjFromBytes(model, Bytes("v -1 +2 .5\nv 1. -.25 1e2\nv 2.5E-1 0e0 -3E+1\nf 1 2 3\n"), error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    // For example, 1. gives 1, -.25 keeps its value, 1e2 gives 100, 2.5E-1 gives 0.25 and -3E+1
    // gives -30.
    EXPECT_EQ(model.mesh->coordinates, (DynamicArray<float>{-1, 2, 0.5f, 1, -0.25f, 100, 0.25f, 0, -30}));
    // Filled by the search with the place and the text of the offending word.
    size_t line = 0;
    std::string word;
    EXPECT_EQ(FindObjTextProblem(Bytes(cube + "\nv 0 abc 1\n"), &line, &word), ObjTextProblem::NotANumber);
    EXPECT_EQ(line, 10u) << "the vertex line of the word, counted from 1";
    EXPECT_EQ(word, "abc");
    // Neither the normal's nan nor the fourth value inf is one of a vertex's three coordinates,
    // and 1e5 is a whole number in exponent form.
    EXPECT_EQ(FindObjTextProblem(Bytes(cube + "vn nan 0 1\nv 1 1 1 inf\nv 1 1e5 1\n")), ObjTextProblem::None);
    // The long face stands before the nan line, and it is the problem reported.
    EXPECT_EQ(FindObjTextProblem(Bytes(Polygon(256, "\n") + "v nan 0 0\n")), ObjTextProblem::OversizedFace);
}

// Files, writers and the error convention -----------------------------------------------------

enum class Format { Obj, Stl, Ply, Off };

// One way of writing a mesh: the format picks the functions, the encoding is passed on where the
// writer takes one.
struct FileForm {
    // Also becomes part of the file name in the read-back test, which keeps the text and binary
    // files of one format apart.
    const char* name;
    Format format;
    MeshFileEncoding encoding;
    const char* extension;
};

// STL and PLY appear twice because their writers take an encoding. The writers for OBJ and OFF
// take none, so the value in their rows is not used.
constexpr FileForm kFileForms[] = {
    {"OBJ", Format::Obj, MeshFileEncoding::Ascii, ".obj"},
    {"STL text", Format::Stl, MeshFileEncoding::Ascii, ".stl"},
    {"STL binary", Format::Stl, MeshFileEncoding::Binary, ".stl"},
    {"PLY text", Format::Ply, MeshFileEncoding::Ascii, ".ply"},
    {"PLY binary", Format::Ply, MeshFileEncoding::Binary, ".ply"},
    {"OFF", Format::Off, MeshFileEncoding::Ascii, ".off"},
};

// The view is made from the caller's mesh and used within this call, so the mesh needs to live no
// longer than that.
void SaveToFile(const FileForm& form, const MeshData& mesh, const std::string& path, Error& error) {
    const MeshDataView view = MakeMeshDataView(mesh);
    switch (form.format) {
    case Format::Obj:
        return SaveObjToFile(view, path, error);
    case Format::Stl:
        return SaveStlToFile(view, path, form.encoding, error);
    case Format::Ply:
        return SavePlyToFile(view, path, form.encoding, error);
    case Format::Off:
        return SaveOffToFile(view, path, error);
    }
}

// Takes no encoding, unlike SaveToFile: the readers work out from the data whether a file is text
// or binary.
void LoadFromFile(Format format, ModelData& model, const std::string& path, Error& error) {
    switch (format) {
    case Format::Obj:
        return LoadObjFromFile(model, path, error);
    case Format::Stl:
        return LoadStlFromFile(model, path, error);
    case Format::Ply:
        return LoadPlyFromFile(model, path, error);
    case Format::Off:
        return LoadOffFromFile(model, path, error);
    }
}

// Distinct nodes spread over the whole float range (tiny, subnormal, huge, both signs, values
// with long decimal forms), joined into triangles. 0x15ae43fd is the one float magnitude whose
// shortest text, read as a double and rounded to float, lands on the neighbouring float.
MeshData AwkwardMesh() {
    // The seed is fixed and the sequence of mt19937 is laid down by the standard, so a failing
    // value comes up again in the next run.
    std::mt19937 random(7);
    const float doubleRounded = std::bit_cast<float>(uint32_t(0x15ae43fd));
    // These twelve values make four nodes. They include the largest float, the smallest subnormal,
    // the smallest normal value and a negative zero.
    MeshData mesh = Mesh({0.1f, -1e-7f, 3.4028235e38f, 1e-45f, -0.0f, 123456.789f, doubleRounded, -doubleRounded,
                          1.17549435e-38f, 7.0f, -2.5f, 1.0f},
                         {});
    for (int i = 0; i < 3000; ++i) {
        float v;
        do {
            // Uses the random bits as a float directly, which spreads the values over all
            // exponents. Patterns that are NaN or infinity are drawn again, because the writers
            // refuse them.
            v = std::bit_cast<float>(uint32_t(random()));
        } while (!std::isfinite(v));
        // The twelve values above are whole nodes, so i % 3 == 0 falls on x. The x values 0, 3, 6
        // and so on differ from one another and from the x of the first four nodes, so no two
        // nodes share a position and welding cannot merge them.
        mesh.coordinates.push_back(i % 3 == 0 ? float(i) : v);
    }
    const int32_t nodeCount = int32_t(mesh.coordinates.size() / 3);
    // The triangles are (0, 1, 2), (1, 2, 3) and so on, 1002 of them over 1004 nodes. Each node is
    // thus first met in the order of its number, and a reader that numbers nodes by first
    // appearance returns the same connectivity.
    for (int32_t i = 0; i + 2 < nodeCount; ++i) {
        for (const int32_t k : {i, i + 1, i + 2}) {
            mesh.connectivity.push_back(k);
        }
    }
    return mesh;
}

TEST_F(MeshFileTest, WrittenFilesReadBackBitForBit) {
    Error dirError;
    const TempDirCleanup dir = CreateTempDirectory("meshio_test", dirError);
    ASSERT_TRUE(dirError.IsOK());
    const MeshData mesh = AwkwardMesh();
    for (const FileForm& form : kFileForms) {
        SCOPED_TRACE(form.name);
        const std::string path = (dir.GetPath() / (std::string("mesh_") + form.name + form.extension)).string();
        Error error;
        SaveToFile(form, mesh, path, error);
        ModelData model;
        model.sphere.emplace();
        // Gets the same Error as the save, so a failed save is not hidden: the reader leaves it in
        // place and the next line reports it.
        LoadFromFile(form.format, model, path, error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        EXPECT_FALSE(model.sphere);
        if (form.format == Format::Stl) {
            // STL keeps the corners of each triangle; the shared nodes come back from welding.
            EXPECT_EQ(model.mesh->coordinates.size(), mesh.coordinates.size());
            EXPECT_EQ(model.mesh->connectivity, mesh.connectivity);
            const std::vector<Corners> written = TriangleCorners(mesh);
            const std::vector<Corners> read = TriangleCorners(*model.mesh);
            // Corners are plain floats without gaps, so comparing bytes is exact and also notices
            // a changed sign of zero.
            EXPECT_EQ(std::memcmp(written.data(), read.data(), written.size() * sizeof(Corners)), 0);
        } else {
            EXPECT_TRUE(BitEqual(model.mesh->coordinates, mesh.coordinates));
            EXPECT_EQ(model.mesh->connectivity, mesh.connectivity);
        }
    }
}

TEST_F(MeshFileTest, WritersRefuseInconsistentMeshesAndWriteNothing) {
    Error dirError;
    const TempDirCleanup dir = CreateTempDirectory("meshio_test", dirError);
    ASSERT_TRUE(dirError.IsOK());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The counterpart of BadInput for the writers, with a mesh in place of the bytes.
    struct BadMesh {
        const char* name;
        MeshData mesh;
        const char* message;
    };
    // Each mesh breaks one rule and keeps the others. The tetrahedron has four nodes and four
    // valid indices, so only its element size is wrong; the partial node comes from 8 floats, the
    // partial triangle from 4 indices; and index 3 is the first one past three nodes.
    const std::vector<BadMesh> cases = {
        {"tetrahedra", Mesh({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3}, 4),
         "Only triangle meshes can be written to mesh files."},
        {"partial node", Mesh({0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2}),
         "Mesh coordinates or connectivity are not whole triangles and nodes."},
        {"partial triangle", Mesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 0}),
         "Mesh coordinates or connectivity are not whole triangles and nodes."},
        {"index past the nodes", Mesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 3}),
         "Mesh connectivity references an out-of-range node index."},
        {"negative index", Mesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, -1, 2}),
         "Mesh connectivity references an out-of-range node index."},
        {"NaN", Mesh({0, 0, 0, nan, 0, 0, 0, 1, 0}, {0, 1, 2}), "Mesh contains a non-finite coordinate."},
        {"infinity", Mesh({0, 0, 0, 1, 0, 0, 0, -inf, 0}, {0, 1, 2}), "Mesh contains a non-finite coordinate."},
    };
    for (const FileForm& form : kFileForms) {
        for (const BadMesh& bad : cases) {
            SCOPED_TRACE(std::string(form.name) + ", " + bad.name);
            // The name is the same for all bad meshes of a form, as no file should come of them.
            const std::filesystem::path path = dir.GetPath() / (std::string("bad") + form.extension);
            Error error;
            SaveToFile(form, bad.mesh, path.string(), error);
            EXPECT_STREQ(error.GetMessage(), bad.message);
            // The mesh has to be checked before the file is created, as otherwise an empty or
            // half-written file would remain.
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

TEST_F(MeshFileTest, ReadersKeepAnEarlierFailureAndTouchNothing) {
    // These bytes are a valid STL file, so a reader for STL that ignored the earlier failure would
    // succeed and replace the sphere; the others would put their own message in its place.
    const std::string stl = BinaryStl(CubeTriangles());
    using Reader = void (*)(ModelData&, Span<const char>, Error&);
    using FileReader = void (*)(ModelData&, std::string_view, Error&);
    for (const Reader reader :
         {Reader(LoadObjFromBytes), Reader(LoadStlFromBytes), Reader(LoadPlyFromBytes), Reader(LoadOffFromBytes)}) {
        ModelData model;
        model.sphere.emplace();
        Error error;
        // Sets the failure before the call, as a previous step in a chain of calls would.
        TARVO_SET_ERROR(error, "earlier");
        reader(model, Bytes(stl), error);
        EXPECT_STREQ(error.GetMessage(), "earlier");
        EXPECT_TRUE(model.sphere && !model.mesh);
    }
    for (const FileReader reader : {FileReader(LoadObjFromFile), FileReader(LoadStlFromFile),
                                    FileReader(LoadPlyFromFile), FileReader(LoadOffFromFile)}) {
        ModelData model;
        model.sphere.emplace();
        Error error;
        TARVO_SET_ERROR(error, "earlier");
        // The path does not exist, so an attempt to open it would show as a different message or
        // as a warning in the log.
        reader(model, "/nonexistent/mesh", error);
        EXPECT_STREQ(error.GetMessage(), "earlier");
        EXPECT_TRUE(model.sphere && !model.mesh);
    }
    // Covers all eight calls above: a skipped read must not log anything either.
    EXPECT_TRUE(Messages().empty());
}

// OBJ and PLY answer with a message that names the format, STL and OFF with the general one for a
// missing file, so callers cannot expect one text for the four readers. The path has no extension,
// since the format follows from the function called.
TEST_F(MeshFileTest, MissingFiles) {
    const struct {
        Format format;
        const char* message;
    } cases[] = {
        {Format::Obj, "Failed to read OBJ file."},
        {Format::Stl, "File not found"},
        {Format::Ply, "Failed to read PLY file."},
        {Format::Off, "File not found"},
    };
    for (const auto& c : cases) {
        ModelData model;
        Error error;
        LoadFromFile(c.format, model, "/nonexistent/folder/mesh", error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_FALSE(model.mesh);
    }
}

} // namespace
} // namespace tarvo::model
