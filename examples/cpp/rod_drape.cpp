// rod_drape: a 1 m rod of 51 nodes dropped across the 0.2 m wide top of a box 1 m high, stepped
// for 3 s. Prints every 0.5 s the height of the rod's middle against its two ends: the middle stays
// on the top, bowed up a little between the edges by the weight of the ends, which bend down over
// the edges and hang.

#include <cstdio>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "box_mesh.h"

int main() {
    tarvo::Context* context = tarvo::CreateContext(-1);
    tarvo::Scene* scene = context->CreateScene("rod");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;

    // The static box [-0.1, 0.1] x [-0.5, 0.5] x [0, 1], its collider the exact box.
    const float top = 1.0f;
    const BoxMesh surface = MakeBoxMesh({-0.1f, -0.5f, 0.0f}, {0.1f, 0.5f, top});
    tarvo::RigidActorParams box;
    box.isStatic = true;
    box.shape = context->CreateTriMeshShape(surface.corners, surface.triangles, error);
    box.colliderType = tarvo::ColliderType::Box;
    scene->CreateRigidActor(box, error);

    // The rod's centre line along x, 5 cm above the top. A rod is a polyline of nodes with a
    // material frame per segment: it stretches, bends and twists (a discrete elastic rod).
    const int n = 51;
    std::vector<tarvo::NdArray<float, 3>> line;
    for (int i = 0; i < n; ++i) {
        line.push_back({-0.5f + float(i) / (n - 1), 0.0f, top + 0.05f});
    }
    // Its material, per unit length: 0.1 kg/m, bending stiffness EI = 0.01 N m^2 about both frame
    // axes, twisting stiffness GJ = 0.01 N m^2 and a stretching stiffness EA = 1e4 N that keeps its
    // length; mass damping lets it settle.
    tarvo::experimental::RodActorParams rod;
    rod.shape = tarvo::experimental::CreatePolylineShape(context, line, {}, false, error); // frames made for us
    rod.material.linearDensity = 0.1f;
    rod.material.rotationalInertia = 1e-5f; // kg m, of the frame's twist
    rod.material.flexuralStiffness = {0.01f, 0.01f};
    rod.material.torsionalStiffness = 0.01f;
    rod.material.axialStiffness = 1e4f;
    rod.material.massDampingCoefficient = 4.0f;
    rod.segmentElementType = tarvo::SegmentElementType::P1Q2; // two contact points per segment
    rod.hasGravity = true;
    tarvo::Actor* actor = tarvo::experimental::CreateRodActor(scene, rod, error);

    for (int step = 1; step <= 600 && error.IsOK(); ++step) {
        scene->Step(0.005);
        if (step % 100 == 0) {
            // Four values per node: its displacement from the start, then the twist of the segment
            // that starts at it.
            const tarvo::Span<const float> u = actor->GetDisplacements(error);
            if (!error.IsOK()) {
                break;
            }
            const auto z = [&](int i) { return line[i][2] + u[4 * i + 2]; };
            std::printf("t = %.1f s  middle z = %.4f m  ends z = %.4f m and %.4f m\n", step * 0.005, z(n / 2), z(0),
                        z(n - 1));
        }
    }
    if (!error.IsOK()) {
        std::fprintf(stderr, "rod_drape: %s\n", error.GetMessage());
    }
    tarvo::DestroyContext(context);
    return error.IsOK() ? 0 : 1;
}
