/*
 * Builds STL files in memory from lists of Triangle, in binary or text form, writes them to disk
 * and checks what ReadStlFromFile makes of them. BinaryStl and AsciiStl encode the same triangles,
 * so one expectation serves both formats, and the two Corners overloads turn a read section and
 * its source list into comparable coordinates. Vertex order is checked too, since the reader welds
 * equal corners and sorts them. Malformed input must give an empty list and one warning, while
 * input that merely holds no usable triangle gives an empty list in silence.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mesh_file_test_util.h"
#include "tarvo_renderer/utils/stl_reader.h"

namespace tarvo_renderer {
namespace {

using Triangle = std::array<std::array<float, 3>, 3>;

// The twelve triangles of the unit cube, outward.
std::vector<Triangle> Cube() {
    const float c[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    // The winding gives the outward side: for {0, 2, 1} the edges (1, 1, 0) and (1, 0, 0) have the
    // cross product (0, 0, -1), pointing down from the bottom face.
    const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                              {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    std::vector<Triangle> triangles;
    for (const auto& f : faces) {
        Triangle t;
        for (int k = 0; k < 3; ++k) {
            t[k] = {c[f[k]][0], c[f[k]][1], c[f[k]][2]};
        }
        triangles.push_back(t);
    }
    return triangles;
}

// Lays out 80 header bytes, a 4-byte count, then 50 bytes per triangle. storedCount lets a test
// store a count that disagrees with the triangles; UINT32_MAX means the real count and so cannot
// itself be stored.
std::string BinaryStl(const std::vector<Triangle>& triangles, const std::string& header = "binary",
                      uint32_t storedCount = UINT32_MAX) {
    std::string bytes = header;
    // Pads a short header and cuts a long one, so the count starts at byte 80 either way.
    bytes.resize(80, ' ');
    const uint32_t count = storedCount == UINT32_MAX ? static_cast<uint32_t>(triangles.size()) : storedCount;
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    for (const Triangle& t : triangles) {
        // The same +Z normal is stored whichever way a triangle faces; the cube test expects the
        // section to come back without normals.
        const float normal[3] = {0, 0, 1};
        bytes.append(reinterpret_cast<const char*>(normal), 12);
        for (const auto& v : t) {
            bytes.append(reinterpret_cast<const char*>(v.data()), 12);
        }
        // The attribute field closes the record: 12 + 36 + 2 = 50 bytes.
        bytes.append(2, '\0');
    }
    return bytes;
}

// Leaves out the solid lines, so a test can put its own text between facets. std::to_string prints
// six decimals, enough for the cube's zeros and ones.
std::string AsciiFacet(const Triangle& t) {
    std::string text = " facet normal 0 0 1\n  outer loop\n";
    for (const auto& v : t) {
        text += "   vertex " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + "\n";
    }
    return text + "  endloop\n endfacet\n";
}

std::string AsciiStl(const std::vector<Triangle>& triangles, const std::string& name = "cube") {
    std::string text = "solid " + name + "\n";
    for (const Triangle& t : triangles) {
        text += AsciiFacet(t);
    }
    return text + "endsolid " + name + "\n";
}

using StlReaderTest = testing::MeshFileTest;

// Corner positions of every triangle, read through the indices.
std::vector<float> Corners(const MeshSection& s) {
    // Going through the indices makes the result independent of how vertices were welded or
    // sorted; index i covers the three floats from 3 * i.
    std::vector<float> corners;
    for (const int i : s.indices) {
        corners.insert(corners.end(), s.positions.begin() + 3 * i, s.positions.begin() + 3 * i + 3);
    }
    return corners;
}

std::vector<float> Corners(const std::vector<Triangle>& triangles) {
    std::vector<float> corners;
    for (const Triangle& t : triangles) {
        for (const auto& v : t) {
            corners.insert(corners.end(), v.begin(), v.end());
        }
    }
    return corners;
}

TEST_F(StlReaderTest, CubesWeldToEightSortedVertices) {
    const std::vector<Triangle> cube = Cube();
    // A binary header that starts with "solid" is still binary: no line feed, facet or normal.
    for (const std::string& bytes :
         {BinaryStl(cube), BinaryStl(cube, "solid exported by a tool"), AsciiStl(cube),
          // Blank lines, carriage returns and tabs change nothing.
          "\n\r\n" + std::string("solid cube\r\n\n") + AsciiFacet(cube[0]) + "\n\n" + AsciiFacet(cube[1]) + "\t\n" +
              [&] {
                  // The first two facets are written above with blank lines after them; this adds
                  // the other ten.
                  std::string rest;
                  for (size_t i = 2; i < cube.size(); ++i) {
                      rest += AsciiFacet(cube[i]);
                  }
                  return rest;
              }() + "endsolid cube\r\n\n\n"}) {
        const std::vector<MeshSection> sections = ReadStlFromFile(Write("cube.stl", bytes).c_str());
        ASSERT_EQ(sections.size(), 1u);
        const MeshSection& s = sections[0];
        // In all four encodings the 36 corners weld to 8 vertices sorted by x, then y, then z.
        EXPECT_EQ(s.positions, (std::vector<float>{0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1,
                                                   1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1}));
        ASSERT_EQ(s.indices.size(), 36u);
        // Vertices are renumbered, but the order of triangles and of corners within them must
        // survive, or the winding could flip.
        EXPECT_EQ(Corners(s), Corners(cube));
        EXPECT_FALSE(s.hasNormals);
        EXPECT_TRUE(s.normals.empty());
        EXPECT_EQ(s.baseColor, MeshSection().baseColor);
        EXPECT_EQ(s.roughness, 0.5f);
    }
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(StlReaderTest, SortingWeldingAndCollapsedTriangles) {
    const std::vector<MeshSection> single =
        ReadStlFromFile(Write("one.stl", BinaryStl({Triangle{{{1, 0, 0}, {0, 0, 0}, {0, 1, 0}}}})).c_str());
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].positions, (std::vector<float>{0, 0, 0, 0, 1, 0, 1, 0, 0}));
    // The file's first corner (1, 0, 0) sorts last and becomes index 2; (0, 0, 0) and (0, 1, 0)
    // become 0 and 1.
    EXPECT_EQ(single[0].indices, (std::vector<int>{2, 0, 1}));

    // Both signs of zero weld; the triangle with two equal corners goes, its corners stay.
    const std::vector<MeshSection> welded = ReadStlFromFile(
        Write("welded.stl", BinaryStl({Triangle{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}},
                                       Triangle{{{-0.0f, 0, 0}, {0, 0, 0}, {5, 5, 5}}}}))
            .c_str());
    ASSERT_EQ(welded.size(), 1u);
    EXPECT_EQ(welded[0].positions, (std::vector<float>{0, 0, 0, 0, 1, 0, 1, 0, 0, 5, 5, 5}));
    // The second triangle becomes 0, 0, 3 after welding and is dropped, so no index refers to
    // vertex 3, (5, 5, 5).
    EXPECT_EQ(welded[0].indices, (std::vector<int>{0, 2, 1}));

    // Only collapsed triangles, and a stored count of zero: an empty list without a message.
    EXPECT_TRUE(ReadStlFromFile(Write("flat.stl", BinaryStl({Triangle{{{1, 1, 1}, {1, 1, 1}, {2, 2, 2}}}})).c_str())
                    .empty());
    EXPECT_TRUE(ReadStlFromFile(Write("zero.stl", BinaryStl({}, "header", 0)).c_str()).empty());
    // Keywords in upper case are detected as ASCII but are not keywords: nothing to read.
    std::string upper = AsciiStl(Cube());
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(ReadStlFromFile(Write("upper.stl", upper).c_str()).empty());
    EXPECT_TRUE(Warnings().empty());
    EXPECT_TRUE(ReadStlFromFile(nullptr).empty());
}

// A coordinate that is not finite, binary or spelt in text, fails the read; so does one only a
// triangle that collapses under welding holds.
TEST_F(StlReaderTest, NonFiniteCoordinatesAreRefused) {
    // NaN compares false under < and ==, even with itself, so it could be neither sorted nor
    // welded like other coordinates.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"nan.stl", BinaryStl({Triangle{{{nan, 0, 0}, {nan, 0, 0}, {0, 1, 0}}},
                               Triangle{{{0, 0, 0}, {1, 0, 0}, {nan, nan, nan}}}})},
        {"inf.stl", BinaryStl({Triangle{{{0, 0, 0}, {1, 0, 0}, {0, -inf, 0}}}})},
        {"text_nan.stl", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 nan 0\n"
                         "endloop\nendfacet\nendsolid s\n"},
        {"text_inf.stl", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 inf\n"
                         "endloop\nendfacet\nendsolid s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Warnings().size();
        EXPECT_TRUE(ReadStlFromFile(Write(c.name, c.bytes).c_str()).empty());
        // One warning per file, however many bad values it has: nan.stl holds five.
        ASSERT_EQ(Warnings().size(), before + 1);
        EXPECT_EQ(Warnings().back(), "ReadStlFromFile: failed to read '" + PathOf(c.name) +
                                         "': STL mesh contains a non-finite coordinate.");
    }
}

TEST_F(StlReaderTest, SolidsOneWithTrianglesIsAccepted) {
    const std::vector<Triangle> cube = Cube();
    // A second solid without triangles at the end of the file is accepted.
    const std::string trailing = AsciiStl(cube) + "solid empty\nendsolid empty\n";
    EXPECT_EQ(ReadStlFromFile(Write("trailing.stl", trailing).c_str()).size(), 1u);
    EXPECT_TRUE(Warnings().empty());

    // Here both solids hold triangles, two and one, so the read is refused instead of merging them
    // or returning the first.
    const std::string two = AsciiStl({cube[0], cube[1]}, "a") + AsciiStl({cube[2]}, "b");
    const std::string path = Write("two.stl", two);
    EXPECT_TRUE(ReadStlFromFile(path.c_str()).empty());
    EXPECT_EQ(Warnings(), std::vector<std::string>{"ReadStlFromFile: '" + path + "' has multiple solids; unsupported."});
    EXPECT_EQ(WarningFile(), "tarvo_renderer/src/utils/stl_reader");
}

TEST_F(StlReaderTest, MalformedFilesAreOneWarning) {
    const std::vector<Triangle> cube = Cube();
    const std::string facet = AsciiFacet(cube[0]);
    // 84 + 2 * 50 = 184 bytes, cut short twice below: at 154, 20 bytes into the second triangle,
    // and at 183, between its two attribute bytes.
    const std::string binary = BinaryStl({cube[0], cube[1]});
    struct Case {
        std::string name;
        std::string bytes;
        // Empty for the binary cases, which take their text from binaryReasons.
        std::string reason; // after "<path>"
    };
    const Case cases[] = {
        {"four.stl",
         "solid x\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n   vertex 0 1 0\n"
         "   vertex 1 1 0\n  endloop\n endfacet\nendsolid x\n",
         ": bad number of vertices specified for face in line 9"},
        {"vertex.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0\n", ": vertex not specified correctly in line 4"},
        {"facet.stl", "solid x\nfacet normal 0 0\n", ": triangle not specified correctly in line 2"},
        {"normal.stl", "solid x\nfacet normals 0 0 1\n", ": Missing normal specifier in line 2"},
        {"loop.stl", "solid x\nfacet normal 0 0 1\nouter\n", ": expecting outer loop in line 3"},
        {"header.stl", std::string(40, 'x'), ""},
        {"count.stl", std::string(82, 'x'), ""},
        {"triangle.stl", binary.substr(0, 84 + 50 + 20), ""},
        {"attribute.stl", binary.substr(0, 84 + 50 + 48 + 1), ""},
        // A stored count larger than the file fails at the first missing triangle.
        {"overcount.stl", BinaryStl({cube[0]}, "big", 1000000000), ""},
    };
    // Matched by position to the cases with an empty reason, so both lists must keep the same
    // order. The last entry repeats the third: overcount.stl claims 1000000000 triangles and
    // reading stops at the second, which is absent. The texts are compared to the letter, spelling
    // included.
    const std::string binaryReasons[] = {
        "Error while parsing binary stl header in file ",
        "Couldnt determine number of triangles in binary stl file ",
        "Error while parsing trianlge in binary stl file ",
        "Error while parsing additional triangle data in binary stl file ",
        "Error while parsing trianlge in binary stl file ",
    };
    size_t binaryCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.name, c.bytes);
        const size_t before = Warnings().size();
        EXPECT_TRUE(ReadStlFromFile(path.c_str()).empty());
        const std::vector<std::string> warnings = Warnings();
        ASSERT_EQ(warnings.size(), before + 1);
        // Binary messages end with the path, text ones have it in the middle. The index moves on
        // only when a binary case takes its entry.
        const std::string reason = c.reason.empty() ? binaryReasons[binaryCase++] + path
                                                    : "ERROR while reading from " + path + c.reason;
        EXPECT_EQ(warnings.back(), "ReadStlFromFile: failed to read '" + path + "': " + reason);
    }
    // A path that cannot be opened does warn, unlike a null one.
    const std::string missing = PathOf("missing.stl");
    EXPECT_TRUE(ReadStlFromFile(missing.c_str()).empty());
    EXPECT_EQ(Warnings().back(), "ReadStlFromFile: failed to read '" + missing + "': Couldnt open file " + missing);
}

} // namespace
} // namespace tarvo_renderer
