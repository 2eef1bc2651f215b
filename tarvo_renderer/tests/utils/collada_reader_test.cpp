/*
 * Feeds small COLLADA documents to ReadColladaFromFile and compares the returned sections and the
 * logged warnings with exact expectations. Dae wraps text fragments into a whole document, while
 * Geometry, Node and Scene build the fragments, so a reference such as "#g-vtx" inside a primitive
 * has to match the id given to Geometry. The tests write each document to disk through the
 * fixture, because the reader takes a path. Warnings add up during a test, so where several files
 * are read the count is taken before the read and compared afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mesh_file_test_util.h"
#include "tarvo_renderer/utils/collada_reader.h"

namespace tarvo_renderer {
namespace {

using testing::ExpectNear;

// A COLLADA document with the given parts.
std::string Dae(const std::string& geometries, const std::string& scenes = "", const std::string& upAxis = "",
                const std::string& effects = "", const std::string& materials = "") {
    // An empty upAxis leaves the up_axis element out altogether, while the other empty parts still
    // leave their library element in place, only without content.
    return R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset>)" + (upAxis.empty() ? std::string() : "<up_axis>" + upAxis + "</up_axis>") +
           R"(</asset>
  <library_effects>)" + effects + R"(</library_effects>
  <library_materials>)" + materials + R"(</library_materials>
  <library_geometries>)" + geometries + R"(</library_geometries>
  <library_visual_scenes>)" + scenes + R"(</library_visual_scenes>
</COLLADA>)";
}

// One geometry "g" with a position source, a normal source and one primitive element.
std::string Geometry(const std::string& primitive, const std::string& positions = "0 0 0 1 0 0 0 1 0 1 1 0",
                     const std::string& id = "g") {
    // The ids of the sources and of the vertices element start with the geometry's id, but the
    // float_array ids "pa" and "na" do not, so a document with two geometries repeats them and
    // each accessor has to find the array of its own source. By default vertices 0 to 3 are (0, 0,
    // 0), (1, 0, 0), (0, 1, 0) and (1, 1, 0). Other positions must again be 12 numbers, since the
    // counts are fixed. The single normal has length 2, which shows whether a reader renormalised
    // it.
    return R"(<geometry id=")" + id + R"("><mesh>
      <source id=")" + id + R"(-pos"><float_array id="pa" count="12">)" + positions + R"(</float_array>
        <technique_common><accessor source="#pa" count="4" stride="3"/></technique_common></source>
      <source id=")" + id + R"(-nrm"><float_array id="na" count="3">0 0 2</float_array>
        <technique_common><accessor source="#na" count="1" stride="3"/></technique_common></source>
      <vertices id=")" + id + R"(-vtx"><input semantic="POSITION" source="#)" + id + R"(-pos"/>
        <input semantic="NORMAL" source="#)" + id + R"(-nrm"/></vertices>
      )" + primitive + R"(
    </mesh></geometry>)";
}

// The children come after the instance and inside the node element, so passing the result of
// another Node call builds a hierarchy in which the child inherits this node's transforms.
std::string Node(const std::string& transforms, const std::string& geometry = "#g", const std::string& children = "") {
    return "<node>" + transforms + R"(<instance_geometry url=")" + geometry + R"("/>)" + children + "</node>";
}

std::string Scene(const std::string& nodes) {
    return R"(<visual_scene id="s">)" + nodes + "</visual_scene>";
}


using ColladaReaderTest = testing::MeshFileTest;

// Reads one triangle under each up axis. The scene holds no node here, and the geometry must still
// come out once, turned by nothing but the axis change.
TEST_F(ColladaReaderTest, UpAxesBecomeYUp) {
    const std::string triangle = R"(<triangles count="1"><input semantic="VERTEX" source="#g-vtx" offset="0"/>
        <p>0 1 2</p></triangles>)";
    struct Case {
        std::string upAxis;
        std::vector<float> positions;
    };
    // Z_UP maps (x, y, z) to (x, z, -y), so the third corner (0, 1, 0) becomes (0, 0, -1). X_UP
    // maps it to (-y, x, z): (1, 0, 0) becomes (0, 1, 0) and (0, 1, 0) becomes (-1, 0, 0). A
    // document without up_axis reads like Y_UP.
    const Case cases[] = {
        {"", {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"Y_UP", {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"Z_UP", {0, 0, 0, 1, 0, 0, 0, 0, -1}},
        {"X_UP", {0, 0, 0, 0, 1, 0, -1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.upAxis);
        const std::vector<MeshSection> sections =
            ReadColladaFromFile(Write("up.dae", Dae(Geometry(triangle), "", c.upAxis)).c_str());
        ASSERT_EQ(sections.size(), 1u);
        // Exact comparison is enough here: the axis change only swaps and negates components, and
        // a negated zero still compares equal to 0.
        EXPECT_EQ(sections[0].positions, c.positions);
        EXPECT_EQ(sections[0].indices, (std::vector<int>{0, 1, 2}));
        EXPECT_FALSE(sections[0].hasNormals); // a NORMAL of "vertices" is not read
        EXPECT_EQ(sections[0].baseColor, (std::array<float, 4>{0.6f, 0.6f, 0.6f, 1.0f}));
        EXPECT_EQ(sections[0].metallic, 0.0f);
        // The default roughness is what a shininess of 20 gives, sqrt(2 / (20 + 2)), the same
        // number as for the "red" effect in the material test.
        EXPECT_EQ(sections[0].roughness, 0.30151135f);
    }
}

// A geometry "lonely" with the same primitive over other positions.
std::string Lonely(std::string primitive) {
    // Turns "#g-vtx" into "#lonely-vtx"; substr(3) cuts off "#g-". Only the first occurrence is
    // replaced, and a reference that is not there makes replace throw std::out_of_range, so the
    // primitive must name both sources, once each.
    for (const std::string from : {"#g-vtx", "#g-nrm"}) {
        primitive.replace(primitive.find(from), from.size(), "#lonely-" + from.substr(3));
    }
    // With all four vertices at (7, 7, 7) the section can be recognised whichever corners the
    // primitive picks.
    return Geometry(primitive, "7 7 7 7 7 7 7 7 7 7 7 7", "lonely");
}

// Sections come in document order with a parent before its child, and a geometry that no node
// instances follows at the end without a transform. The node that points to the unknown "#other"
// adds nothing, which leaves four sections.
TEST_F(ColladaReaderTest, InstancesAndNodeTransforms) {
    // The two inputs interleave their indices, so the list reads as three pairs of vertex 1 and
    // normal 0.
    const std::string triangle = R"(<triangles count="1"><input semantic="VERTEX" source="#g-vtx" offset="0"/>
        <input semantic="NORMAL" source="#g-nrm" offset="1"/><p>1 0 1 0 1 0</p></triangles>)";
    // Rotation first, then translation; a child composes with its parent; a node without
    // instance of "g" and a geometry no node instances.
    const std::string scenes = Scene(
        Node(R"(<translate>1 0 0</translate><rotate>0 0 1 90</rotate>)", "#g",
             Node(R"(<scale>2 2 2</scale>)", "#g")) +
        Node(R"(<matrix>1 0 0 0  0 1 0 5  0 0 1 0  0 0 0 1</matrix>)", "#other") + Node("<lookat>1 2 3</lookat>"));
    const std::vector<MeshSection> sections =
        ReadColladaFromFile(Write("nodes.dae", Dae(Geometry(triangle) + Lonely(triangle), scenes)).c_str());
    ASSERT_EQ(sections.size(), 4u);
    // Corners are the vertices 1, 1, 1: (1, 0, 0) each. The first node turns it to (0, 1, 0) and
    // moves it to (1, 1, 0).
    ExpectNear(sections[0].positions, {1, 1, 0, 1, 1, 0, 1, 1, 0});
    // The child scales after its parent's transform: (2, 0, 0) turned and moved.
    ExpectNear(sections[1].positions, {1, 2, 0, 1, 2, 0, 1, 2, 0});
    // The node with lookat has no transform of its own.
    ExpectNear(sections[2].positions, {1, 0, 0, 1, 0, 0, 1, 0, 0});
    EXPECT_EQ(sections[3].positions, (std::vector<float>{7, 7, 7, 7, 7, 7, 7, 7, 7}));
    for (const MeshSection& s : sections) {
        ASSERT_TRUE(s.hasNormals);
    }
    // Normals go through the 3x3 block and are renormalised; untransformed they stay as stored.
    ExpectNear(sections[0].normals, {0, 0, 1, 0, 0, 1, 0, 0, 1});
    // Length 2 is kept because no node transform touches this section; only transformed normals
    // are brought back to unit length.
    EXPECT_EQ(sections[3].normals, (std::vector<float>{0, 0, 2, 0, 0, 2, 0, 0, 2}));
    // Neither the unknown geometry reference nor the lookat element is worth a message.
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(ColladaReaderTest, PolylistsPolygonsAndStrides) {
    // The quad is split as a fan around its first corner: 0 1 2 3 gives the triangles 0 1 2 and 0
    // 2 3. The second polygon adds 0 1 3, so nine corners are expected below.
    const std::string polylist = R"(<polylist count="2"><input semantic="VERTEX" source="#g-vtx" offset="0"/>
        <vcount>4 3</vcount><p>0 1 2 3 0 1 3</p></polylist>)";
    // The quad gives two triangles and 3 2 1 gives one. The ph element is skipped together with
    // the p inside it, and the two-corner p gives nothing, so three triangles of nine floats
    // remain.
    const std::string polygons = R"(<polygons count="2"><input semantic="VERTEX" source="#g-vtx" offset="0"/>
        <p>0 1 2 3</p><ph><p>0 1 2</p><h>3</h></ph><p>3 2 1</p><p>0 1</p></polygons>)";
    // Inputs at offsets 0 and 1: a stride of 2; 7 indices hold 3 corners.
    const std::string strided = R"(<triangles count="1"><input semantic="VERTEX" source="#g-vtx" offset="0"/>
        <input semantic="TEXCOORD" source="#t" offset="1"/><p>0 9 1 9 3 9 2</p></triangles>)";
    // Fewer than three corners advance the polylist without a triangle.
    const std::string shortPolygon = R"(<polylist count="2"><input semantic="VERTEX" source="#g-vtx" offset="0"/>
        <vcount>2 3</vcount><p>0 1 1 2 3</p></polylist>)";
    const std::vector<MeshSection> sections = ReadColladaFromFile(
        Write("polys.dae", Dae(Geometry(polylist + polygons + strided + shortPolygon + "<lines><p>0 1</p></lines>")))
            .c_str());
    // One section for each of the four polygon elements; the lines element makes none.
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].positions,
              (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0}));
    // Corners are not merged: each one gets a vertex of its own, so the indices simply count up
    // even where polygons share a vertex.
    EXPECT_EQ(sections[0].indices, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(sections[1].positions.size(), 3u * 9u); // a quad and a triangle; the hole and the line are ignored
    // Every second index belongs to TEXCOORD, so the corners are 0, 1 and 3 and the lone 2 at the
    // end is left over. The texture index 9 and its unknown source "#t" do no harm.
    EXPECT_EQ(sections[2].positions, (std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0}));
    // The two indices of the short polygon must be consumed first; otherwise the triangle would
    // start at 0 1 1 instead of 1 2 3.
    EXPECT_EQ(sections[3].positions, (std::vector<float>{1, 0, 0, 0, 1, 0, 1, 1, 0}));
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(ColladaReaderTest, MaterialsThroughBindingsAndEffects) {
    const auto effect = [](const std::string& id, const std::string& shading) {
        return R"(<effect id=")" + id + R"("><profile_COMMON><technique sid="c">)" + shading +
               "</technique></profile_COMMON></effect>";
    };
    // Each effect covers one case of the colour lookup: four components with an alpha of 0.5,
    // three components whose alpha falls back to 1, a texture instead of a colour, and a list that
    // ends after two components.
    const std::string effects =
        effect("red", "<phong><diffuse><color>1 0 0 0.5</color></diffuse><shininess><float>20</float></shininess></phong>") +
        effect("zero", "<blinn><diffuse><color>0 0 1</color></diffuse><shininess><float>0</float></shininess></blinn>") +
        effect("textured", R"(<lambert><diffuse><texture texture="t"/></diffuse></lambert>)") +
        effect("two", "<lambert><diffuse><color>0.1 0.2</color></diffuse></lambert>");
    const std::string materials = R"(<material id="m-red"><instance_effect url="#red"/></material>)"
                                  R"(<material id="m-zero"><instance_effect url="#zero"/></material>)";
    const std::string scenes =
        Scene(R"(<node><instance_geometry url="#g"><bind_material><technique_common>)"
              R"(<instance_material symbol="sym" target="#m-red"/></technique_common></bind_material>)"
              R"(</instance_geometry></node>)");
    const auto triangles = [](const std::string& material) {
        return R"(<triangles count="1")" + (material.empty() ? std::string() : R"( material=")" + material + R"(")") +
               R"(><input semantic="VERTEX" source="#g-vtx" offset="0"/><p>0 1 2</p></triangles>)";
    };
    // The order of these six elements is the order of the sections checked below. "sym" is known
    // only through the node's binding, "unknown" matches nothing, and the last element has no
    // material attribute at all.
    const std::string geometry = Geometry(triangles("sym") + triangles("m-zero") + triangles("textured") +
                                          triangles("two") + triangles("unknown") + triangles(""));
    const std::vector<MeshSection> sections =
        ReadColladaFromFile(Write("materials.dae", Dae(geometry, scenes, "", effects, materials)).c_str());
    ASSERT_EQ(sections.size(), 6u);
    // Bound symbol -> material -> effect, both references written with "#".
    EXPECT_EQ(sections[0].baseColor, (std::array<float, 4>{1, 0, 0, 0.5f}));
    EXPECT_EQ(sections[0].roughness, 0.30151135f); // shininess 20 gives sqrt(2 / 22)
    // A material id used directly; shininess 0 gives 1.
    EXPECT_EQ(sections[1].baseColor, (std::array<float, 4>{0, 0, 1, 1}));
    EXPECT_EQ(sections[1].roughness, 1.0f);
    // An effect id used directly; a texture is no colour.
    EXPECT_EQ(sections[2].baseColor, (std::array<float, 4>{0.6f, 0.6f, 0.6f, 1}));
    // The components that are present are used and the others keep their defaults: 0.6 for blue
    // and 1 for alpha.
    EXPECT_EQ(sections[3].baseColor, (std::array<float, 4>{0.1f, 0.2f, 0.6f, 1}));
    for (size_t i = 4; i < 6; ++i) {
        EXPECT_EQ(sections[i].baseColor, (std::array<float, 4>{0.6f, 0.6f, 0.6f, 1}));
        EXPECT_EQ(sections[i].roughness, 0.30151135f);
    }
    for (const MeshSection& s : sections) {
        EXPECT_EQ(s.metallic, 0.0f);
    }
}

// The four elements go wrong in different ways, yet the file is still read and produces a single
// message.
TEST_F(ColladaReaderTest, IndicesOutsideTheirDataDropTrianglesWithOneWarning) {
    // A position index beyond the source, a polylist whose counts run past its list, a normal index
    // beyond its source (a zero normal, not a dropped triangle) and an unknown position source.
    const std::string elements =
        R"(<triangles count="2"><input semantic="VERTEX" source="#g-vtx" offset="0"/><p>0 1 2 0 1 9</p></triangles>)"
        R"(<polylist count="2"><input semantic="VERTEX" source="#g-vtx" offset="0"/>)"
        R"(<vcount>3 2000000000</vcount><p>0 1 2 1 2</p></polylist>)"
        R"(<triangles count="1"><input semantic="VERTEX" source="#g-vtx" offset="0"/>)"
        R"(<input semantic="NORMAL" source="#g-nrm" offset="1"/><p>0 0 1 5 2 0</p></triangles>)"
        R"(<triangles count="1"><input semantic="VERTEX" source="#nothing" offset="0"/><p>0 1 2</p></triangles>)";
    const std::string path = Write("bad.dae", Dae(Geometry(elements)));
    const std::vector<MeshSection> sections = ReadColladaFromFile(path.c_str());
    // The element with the unknown source has no triangle left and so gives no section. The
    // polylist keeps its first triangle; its second count asks for two billion corners where two
    // indices remain.
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].indices, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sections[1].indices, (std::vector<int>{0, 1, 2}));
    // The index pairs are 0/0, 1/5 and 2/0. Normal 5 does not exist, so only the middle corner
    // gets a zero normal.
    EXPECT_EQ(sections[2].normals, (std::vector<float>{0, 0, 2, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(Warnings(), std::vector<std::string>{"ReadColladaFromFile: '" + path +
                                                   "' has triangles whose indices lie outside their lists or "
                                                   "sources; they were dropped."});
}

TEST_F(ColladaReaderTest, UnreadableFilesAndEmptyDocuments) {
    for (const std::string& name : {std::string("not_xml.dae"), std::string("empty.dae")}) {
        const std::string path = Write(name, name == "empty.dae" ? "" : "this is <not xml");
        // Taken anew in each round, because warnings from earlier rounds stay in the list.
        const size_t before = Warnings().size();
        EXPECT_TRUE(ReadColladaFromFile(path.c_str()).empty());
        ASSERT_EQ(Warnings().size(), before + 1);
        EXPECT_EQ(Warnings().back(), "ReadColladaFromFile: failed to read '" + path + "'.");
    }
    const std::string missing = PathOf("missing.dae");
    EXPECT_TRUE(ReadColladaFromFile(missing.c_str()).empty());
    EXPECT_EQ(Warnings().back(), "ReadColladaFromFile: failed to read '" + missing + "'.");

    // XML without any geometry: nothing, and no message.
    const size_t before = Warnings().size();
    // Well-formed XML counts as readable even when its root is not COLLADA, and a null path is
    // treated as nothing to read, so these three calls stay silent.
    EXPECT_TRUE(ReadColladaFromFile(Write("plain.dae", "<COLLADA><asset/></COLLADA>").c_str()).empty());
    EXPECT_TRUE(ReadColladaFromFile(Write("other.xml", "<root><child>text</child></root>").c_str()).empty());
    EXPECT_TRUE(ReadColladaFromFile(nullptr).empty());
    EXPECT_EQ(Warnings().size(), before);
}

} // namespace
} // namespace tarvo_renderer
