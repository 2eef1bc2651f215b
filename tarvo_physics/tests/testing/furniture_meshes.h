#pragma once

#include <array>
#include <string>
#include <vector>

#include "utils/box_surface_mesh.h"

// Furniture as a new user builds it: one triangle mesh of closed boxes per piece (a table's top on
// its legs, a bookshelf's sides and shelves, a cup's bottom and walls), standing on z = 0, with
// the bodies dropped on its thin parts and the heights they rest at.
namespace tarvo::testing {

struct FurnitureMesh {
    std::vector<float> coordinates;
    std::vector<int> triangles;

    // Appends the closed surface of the box [lo, hi].
    void AddBox(const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
        const BoxSurfaceMesh box = MakeBoxSurfaceMesh(lo, hi);
        const int first = int(coordinates.size() / 3);
        coordinates.insert(coordinates.end(), box.coordinates.begin(), box.coordinates.end());
        for (const int i : box.triangles) {
            triangles.push_back(first + i);
        }
    }
};

// A box dropped on a part: its centre starts at `start` and rests at height `rest`, on a part
// whose top is at `top`.
struct DroppedBox {
    std::array<float, 3> start{};
    std::array<float, 3> size{};
    float mass = 0.0f;
    float top = 0.0f;
    float rest = 0.0f;
};

struct Furniture {
    std::string name;
    FurnitureMesh mesh;
    std::vector<DroppedBox> boxes;
};

// A box of the given size whose bottom starts `drop` above the part's top.
inline DroppedBox DropOn(float x, float y, float top, float drop, const std::array<float, 3>& size, float mass) {
    return {{x, y, top + drop + 0.5f * size[2]}, size, mass, top, top + 0.5f * size[2]};
}

// A 1 x 0.6 m top 2 cm thick on four 4 cm legs, 0.75 m high; a 1 kg and a 20 kg box of 0.2 x 0.2
// x 0.1 m dropped 5 cm onto it.
inline Furniture Table() {
    Furniture f{"table", {}, {}};
    f.mesh.AddBox({-0.5f, -0.3f, 0.73f}, {0.5f, 0.3f, 0.75f});
    for (const float x : {-0.46f, 0.42f}) {
        for (const float y : {-0.26f, 0.22f}) {
            f.mesh.AddBox({x, y, 0.0f}, {x + 0.04f, y + 0.04f, 0.73f});
        }
    }
    f.boxes = {DropOn(-0.25f, 0.0f, 0.75f, 0.05f, {0.2f, 0.2f, 0.1f}, 1.0f),
               DropOn(0.25f, 0.0f, 0.75f, 0.05f, {0.2f, 0.2f, 0.1f}, 20.0f)};
    return f;
}

// Two 2 cm sides 1 m high and three 2 cm shelves of 0.8 x 0.3 m; a 2 kg box of 0.15 x 0.15 x 0.1 m
// dropped 3 cm onto each shelf.
inline Furniture Bookshelf() {
    Furniture f{"bookshelf", {}, {}};
    f.mesh.AddBox({-0.42f, -0.15f, 0.0f}, {-0.4f, 0.15f, 1.0f});
    f.mesh.AddBox({0.4f, -0.15f, 0.0f}, {0.42f, 0.15f, 1.0f});
    for (const float z : {0.1f, 0.5f, 0.98f}) {
        f.mesh.AddBox({-0.4f, -0.15f, z}, {0.4f, 0.15f, z + 0.02f});
        f.boxes.push_back(DropOn(0.0f, 0.0f, z + 0.02f, 0.03f, {0.15f, 0.15f, 0.1f}, 2.0f));
    }
    return f;
}

// An open box of outer size `outer` (x, y) and height `height`, its bottom `floor` thick and its
// walls `wall` thick.
inline void AddOpenBox(FurnitureMesh& mesh, float halfX, float halfY, float height, float floor, float wall) {
    mesh.AddBox({-halfX, -halfY, 0.0f}, {halfX, halfY, floor});
    mesh.AddBox({-halfX, -halfY, floor}, {-halfX + wall, halfY, height});
    mesh.AddBox({halfX - wall, -halfY, floor}, {halfX, halfY, height});
    mesh.AddBox({-halfX + wall, -halfY, floor}, {halfX - wall, -halfY + wall, height});
    mesh.AddBox({-halfX + wall, halfY - wall, floor}, {halfX - wall, halfY, height});
}

// An 8 x 8 x 10 cm cup, its bottom 5 mm and its walls 3 mm thick; a 3 cm 50 g cube dropped in
// from 6 cm above its bottom.
inline Furniture Cup() {
    Furniture f{"cup", {}, {}};
    AddOpenBox(f.mesh, 0.04f, 0.04f, 0.1f, 0.005f, 0.003f);
    f.boxes = {DropOn(0.0f, 0.0f, 0.005f, 0.06f, {0.03f, 0.03f, 0.03f}, 0.05f)};
    return f;
}

// A 1 x 0.6 m tray, its floor 5 mm thick, its rims 5 mm thick and 2 cm high; a 1 kg box of 0.2 x
// 0.2 x 0.1 m dropped 5 cm into it.
inline Furniture Tray() {
    Furniture f{"tray", {}, {}};
    AddOpenBox(f.mesh, 0.5f, 0.3f, 0.025f, 0.005f, 0.005f);
    f.boxes = {DropOn(0.1f, 0.05f, 0.005f, 0.05f, {0.2f, 0.2f, 0.1f}, 1.0f)};
    return f;
}

// A 0.3 m box open at its top, its walls and bottom 5 mm thick; a 0.1 m 1 kg cube dropped in
// through the top, 10 cm above the bottom.
inline Furniture HollowBox() {
    Furniture f{"hollow box", {}, {}};
    AddOpenBox(f.mesh, 0.15f, 0.15f, 0.3f, 0.005f, 0.005f);
    f.boxes = {DropOn(0.0f, 0.0f, 0.005f, 0.1f, {0.1f, 0.1f, 0.1f}, 1.0f)};
    return f;
}

} // namespace tarvo::testing
