/*
 * Writes small OBJ and MTL texts to disk, reads them with ReadObjFromFile and compares the
 * resulting sections, then writes sections with WriteObjToFile and compares the bytes. Both
 * fixtures are the same MeshFileTest, which supplies the paths and the logged messages. The reader
 * tests check silence as well as warnings: input without faces is silently empty, while an
 * unreadable file is empty with one warning. Expected messages contain the path, so it is kept in
 * a variable where the text is compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "mesh_file_test_util.h"
#include "tarvo_renderer/utils/obj_io.h"

namespace tarvo_renderer {
namespace {

namespace fs = std::filesystem;
using testing::Section;

const char* const kCubeVertices = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n";
// Six quads split into two triangles apiece, so the cube reads as 6 * 2 * 3 = 36 corners.
const char* const kCubeFaces = "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";

using ObjReaderTest = testing::MeshFileTest;

TEST_F(ObjReaderTest, CubeOfQuadsWithoutMaterial) {
    const std::vector<MeshSection> sections =
        ReadObjFromFile(Write("cube.obj", std::string(kCubeVertices) + kCubeFaces).c_str());
    ASSERT_EQ(sections.size(), 1u);
    const MeshSection& s = sections[0];
    // Faces do not share corners: 36 positions come back for 8 vertices in the file, which is why
    // the indices simply count up.
    EXPECT_EQ(s.positions.size(), 36u * 3u);
    ASSERT_EQ(s.indices.size(), 36u);
    for (int i = 0; i < 36; ++i) {
        EXPECT_EQ(s.indices[size_t(i)], i);
    }
    // The first quad (1 4 3 2) splits along a diagonal: its six corners are cube corners in z = 0.
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(s.positions[3 * i + 2], 0.0f);
    }
    EXPECT_FALSE(s.hasNormals);
    EXPECT_EQ(s.baseColor, (std::array<float, 4>{0.5f, 0.5f, 0.5f, 1.0f}));
    EXPECT_EQ(s.roughness, 0.5f);
    EXPECT_EQ(s.metallic, 0.0f);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(ObjReaderTest, SectionsPerMaterialInOrderOfFirstUse) {
    // The library sits beside the OBJ file in a folder whose name has a space and a colon, so the
    // bare name after mtllib must be resolved against that folder. B's d of 0.25 becomes its
    // alpha; A has no d and gets 1.
    Write("folder with: colon/materials.mtl", "newmtl A\nKd 1 0 0\nNs 98\n"
                                              "newmtl B\nKd 0 0 1\nd 0.25\nNs 0\n");
    const std::string obj = "mtllib materials.mtl\n" + std::string(kCubeVertices) +
                            "o first\nusemtl B\nf 1 2 3\nusemtl A\nf 1 3 4\n"
                            "o second\nusemtl B\nf 5 6 7\nusemtl Missing\nf 5 7 8\n";
    const std::vector<MeshSection> sections = ReadObjFromFile(Write("folder with: colon/two.obj", obj).c_str());
    ASSERT_EQ(sections.size(), 3u);
    // B first: its faces from both objects gather in one section.
    EXPECT_EQ(sections[0].baseColor, (std::array<float, 4>{0, 0, 1, 0.25f}));
    // Both roughness values fit sqrt(2 / (Ns + 2)): B's Ns 0 gives sqrt(2 / 2) = 1, A's Ns 98
    // gives sqrt(2 / 100).
    EXPECT_EQ(sections[0].roughness, 1.0f);
    EXPECT_EQ(sections[0].indices, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(sections[0].positions, (std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1}));
    EXPECT_EQ(sections[1].baseColor, (std::array<float, 4>{1, 0, 0, 1}));
    EXPECT_EQ(sections[1].roughness, std::sqrt(2.0f / 100.0f));
    EXPECT_NEAR(sections[1].roughness, 0.1414f, 1e-4f);
    // A material the library does not define: the defaults, and no material of its own.
    EXPECT_EQ(sections[2].baseColor, (std::array<float, 4>{0.5f, 0.5f, 0.5f, 1.0f}));
    EXPECT_EQ(sections[2].roughness, 0.5f);
    EXPECT_TRUE(sections[0].hasMaterial && sections[1].hasMaterial);
    EXPECT_FALSE(sections[2].hasMaterial);
    for (const MeshSection& s : sections) {
        EXPECT_EQ(s.metallic, 0.0f);
    }
    // A usemtl name absent from a library that did load is no reason to warn, unlike a library
    // that cannot be loaded.
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(ObjReaderTest, NormalsKeptPerSectionOnlyWhenEveryCornerHasOne) {
    Write("m.mtl", "newmtl A\nKd 1 1 1\nnewmtl B\nKd 0 0 0\n");
    // Section A has a normal at all three corners. Section B falls short twice: the last corner of
    // its first face names no normal, and 3//9 names one beyond the two that exist.
    const std::string obj = std::string("mtllib m.mtl\n") + kCubeVertices + "vn 0 0 1\nvn 0 1 0\n" +
                            "usemtl A\nf 1//1 2//1 3//1\nusemtl B\nf 1//2 2//2 3\nf 1//2 3//9 4//2\n";
    const std::vector<MeshSection> sections = ReadObjFromFile(Write("normals.obj", obj).c_str());
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_TRUE(sections[0].hasNormals);
    EXPECT_EQ(sections[0].normals, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
    EXPECT_FALSE(sections[1].hasNormals);
    EXPECT_TRUE(sections[1].normals.empty());
    // Losing the normals costs no geometry: both B faces remain.
    EXPECT_EQ(sections[1].indices.size(), 6u);
}

TEST_F(ObjReaderTest, MissingMaterialLibraryWarnsOnceAndKeepsTheGeometry) {
    const std::string path =
        Write("lost.obj", "mtllib nowhere.mtl\n" + std::string(kCubeVertices) + "usemtl A\nf 1 2 3\nf 1 3 4\n");
    const std::vector<MeshSection> sections = ReadObjFromFile(path.c_str());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].baseColor, (std::array<float, 4>{0.5f, 0.5f, 0.5f, 1.0f}));
    EXPECT_EQ(sections[0].indices.size(), 6u);
    const std::vector<std::string> warnings = Warnings();
    // Two faces use the unloaded material, but the missing library is reported once.
    ASSERT_EQ(warnings.size(), 1u);
    const std::string start = "ReadObjFromFile: '" + path +
                              "' names a material library that could not be loaded; its geometry will use default "
                              "colors. Material file [ nowhere.mtl ]";
    // Just the start is compared, so detail after the library's name may change without failing
    // the test.
    EXPECT_EQ(warnings[0].substr(0, start.size()), start);
    EXPECT_EQ(WarningFile(), "tarvo_renderer/src/utils/obj_io");
}

TEST_F(ObjReaderTest, FacesNamingMissingVerticesAreDroppedWithOneWarning) {
    const std::string path =
        Write("holes.obj", std::string(kCubeVertices) + "f 1 2 3\nf 1 2 99\nf 4 5 6\nf 7 8 42\nf -1 -2 -3\n");
    const std::vector<MeshSection> sections = ReadObjFromFile(path.c_str());
    ASSERT_EQ(sections.size(), 1u);
    // The faces naming 99 and 42 go, the other three stay: 3 * 3 = 9 indices.
    EXPECT_EQ(sections[0].indices.size(), 9u);
    // Negative indices count back from the latest vertex: with eight read, -1 is 8, -2 is 7 and -3
    // is 6.
    EXPECT_EQ((std::vector<float>(sections[0].positions.end() - 9, sections[0].positions.end())),
              (std::vector<float>{0, 1, 1, 1, 1, 1, 1, 0, 1})); // "f -1 -2 -3": the last three vertices
    const std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "ReadObjFromFile: '" + path + "' has faces whose vertex indices lie outside its vertices; they were dropped.");
}

TEST_F(ObjReaderTest, FailuresAndFilesWithoutFaces) {
    // A face of 300 corners, over the limit of 255. Most of its indices also lie beyond the eight
    // vertices, yet a failed read is expected rather than a dropped face, so the corner limit
    // takes precedence.
    std::string huge = "f";
    for (int i = 1; i <= 300; ++i) {
        huge += ' ';
        huge += std::to_string(i);
    }
    const struct {
        std::string name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"zero.obj", std::string(kCubeVertices) + "f 0 1 2\n", "Failed parse `f' line(e.g. zero value for face index. line 9.)"},
        {"huge.obj", std::string(kCubeVertices) + huge + "\n", "a face has more than 255 corners"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.name, c.text);
        // Warnings accumulate over the whole test, so each case checks the growth, not the total.
        const size_t before = Warnings().size();
        EXPECT_TRUE(ReadObjFromFile(path.c_str()).empty());
        ASSERT_EQ(Warnings().size(), before + 1);
        const std::string start = "ReadObjFromFile: failed to read '" + path + "': ";
        EXPECT_EQ(Warnings().back().substr(0, start.size()), start);
        EXPECT_EQ(Warnings().back(), start + c.reason);
    }
    const std::string missing = PathOf("missing.obj");
    EXPECT_TRUE(ReadObjFromFile(missing.c_str()).empty());
    EXPECT_EQ(Warnings().back(), "ReadObjFromFile: failed to read '" + missing + "': Cannot open file [" + missing + "]");

    // Lines and points alone, an empty file and a null path all give an empty list without a
    // warning.
    const size_t before = Warnings().size();
    EXPECT_TRUE(ReadObjFromFile(Write("points.obj", std::string(kCubeVertices) + "l 1 2\np 3\n").c_str()).empty());
    EXPECT_TRUE(ReadObjFromFile(Write("empty.obj", "").c_str()).empty());
    EXPECT_TRUE(ReadObjFromFile(nullptr).empty());
    EXPECT_EQ(Warnings().size(), before);
}

using ObjWriterTest = testing::MeshFileTest;

// OBJ numbers vertices over the whole file, so the second section's 0 1 2 becomes 4 5 6 after the
// first section's three vertices. Its tenth position value and fourth index are leftovers and are
// not written; nor are the first section's normals.
TEST_F(ObjWriterTest, WritesVerticesAndFacesNumberedAcrossSections) {
    const std::vector<MeshSection> sections = {
        Section({0, 0.5f, 1, 1e-07f, -2.25f, 123456789.0f, 1.0f / 3.0f, 0, 0}, {0, 1, 2}, {0, 0, 1, 0, 0, 1, 0, 0, 1}),
        Section({0, 0, 0, 1, 0, 0, 0, 1, 0, 9}, {0, 1, 2, 2}),
        // No whole triangle: its vertices only.
        Section({5, 5, 5, 6, 6, 6, 7, 7, 7}, {0, 1}),
    };
    const std::string path = PathOf("out.obj");
    ASSERT_TRUE(WriteObjToFile(path.c_str(), sections));
    // Numbers carry six significant digits, so 123456789 becomes 1.23457e+08 and the values read
    // back are the rounded ones.
    EXPECT_EQ(ReadBytes(path), "# Exported by Ordwin\n"
                               "v 0 0.5 1\nv 1e-07 -2.25 1.23457e+08\nv 0.333333 0 0\nf 1 2 3\n"
                               "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 4 5 6\n"
                               "v 5 5 5\nv 6 6 6\nv 7 7 7\n");
    // What is written reads back.
    const std::vector<MeshSection> back = ReadObjFromFile(path.c_str());
    // No material separates the written faces, so they return as one section of 6 corners; the
    // third section's vertices belong to no face and are gone.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].positions, (std::vector<float>{0, 0.5f, 1, 1e-07f, -2.25f, 123457000.0f, 0.333333f, 0, 0,
                                                     0, 0, 0, 1, 0, 0, 0, 1, 0}));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ObjWriterTest, FailuresLeaveTheFileAsItWas) {
    // The parent folder does not exist, and the writer must fail rather than create it.
    EXPECT_FALSE(WriteObjToFile(PathOf("missing/out.obj").c_str(), {Section({0, 0, 0}, {0, 0, 0})}));
    EXPECT_FALSE(fs::exists(_folder / "missing"));
    EXPECT_FALSE(WriteObjToFile(_folder.c_str(), {}));
    EXPECT_FALSE(WriteObjToFile(nullptr, {}));
    const std::string path = Write("kept.obj", std::string("v 1 2 3\n"));
    // An empty section list is a success: the old content is replaced by the header line alone.
    ASSERT_TRUE(WriteObjToFile(path.c_str(), {}));
    EXPECT_EQ(ReadBytes(path), "# Exported by Ordwin\n");
    EXPECT_TRUE(Messages().empty());
}

} // namespace
} // namespace tarvo_renderer
