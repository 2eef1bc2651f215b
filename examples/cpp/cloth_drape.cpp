// cloth_drape: a 1 m square cloth of 41 x 41 nodes released flat 0.1 m above a 0.5 m box, stepped
// for 2 s. Prints every 0.25 s the lowest node's height and the middle's sag (how far the middle has
// come down from where it was released): the middle stops on the box's top while the four corners
// fall past its edges and hang.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "box_mesh.h"

int main() {
    tarvo::Context* context = tarvo::CreateContext(-1);
    tarvo::Scene* scene = context->CreateScene("cloth");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;

    // The static box [-0.25, 0.25] x [-0.25, 0.25] x [0, 0.5], its collider the exact box.
    const BoxMesh surface = MakeBoxMesh({-0.25f, -0.25f, 0.0f}, {0.25f, 0.25f, 0.5f});
    tarvo::RigidActorParams box;
    box.isStatic = true;
    box.shape = context->CreateTriMeshShape(surface.corners, surface.triangles, error);
    box.colliderType = tarvo::ColliderType::Box;
    scene->CreateRigidActor(box, error);

    // The cloth: n x n nodes on a square grid at z = 0.6, two triangles per cell.
    const int n = 41;
    const float side = 1.0f, start = 0.6f;
    std::vector<float> nodes;
    std::vector<int> triangles;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            nodes.insert(nodes.end(), {side * (float(i) / (n - 1) - 0.5f), side * (float(j) / (n - 1) - 0.5f), start});
            if (i + 1 < n && j + 1 < n) {
                const int k = j * n + i;
                triangles.insert(triangles.end(), {k, k + 1, k + n + 1, k, k + n + 1, k + n});
            }
        }
    }
    // A shell: membrane stretching and plate bending, with the constants of a 1 mm sheet cut from
    // a material of Young's modulus 1 MPa, Poisson's ratio 0.3 and density 200 kg/m^3 (0.2 kg in
    // all). Mass damping lets it settle; its contact samples are three points per triangle.
    tarvo::experimental::ShellActorParams cloth;
    cloth.shape = context->CreateTriMeshShape(nodes, triangles, error);
    cloth.material = tarvo::experimental::ShellMaterialParamsFrom3dIsotropic(1e6f, 0.3f, 200.0f, 0.001f, error);
    cloth.material.massDampingCoefficient = 3.0f;
    cloth.hasGravity = true;
    cloth.boundaryElementType = tarvo::ActorBoundaryElementType::P1Q3;
    tarvo::Actor* sheet = tarvo::experimental::CreateShellActor(scene, cloth, error);
    // Results an actor reports are queries: registered once, filled by every step.
    if (sheet != nullptr) {
        sheet->RegisterQuery(tarvo::QueryType::NodePositions, error);
    }

    const int middle = (n / 2) * n + n / 2;
    for (int step = 1; step <= 480 && error.IsOK(); ++step) {
        scene->Step(1.0 / 240.0);
        if (step % 60 == 0) {
            const tarvo::Span<const float> x = sheet->GetNodePositions(error); // x, y, z per node
            if (!error.IsOK()) {
                break;
            }
            float lowest = x[2];
            for (size_t i = 2; i < x.size(); i += 3) {
                lowest = std::min(lowest, x[i]);
            }
            std::printf("t = %.2f s  lowest node z = %.4f m  middle sag = %.4f m\n", step / 240.0, lowest,
                        start - x[3 * middle + 2]);
        }
    }
    if (!error.IsOK()) {
        std::fprintf(stderr, "cloth_drape: %s\n", error.GetMessage());
    }
    tarvo::DestroyContext(context);
    return error.IsOK() ? 0 : 1;
}
