#include "scene/tarvo_ecs_init.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "actor/tarvo_compound.h"
#include "system/tarvo_constraint.h"
#include "articulated/tarvo_pose_controller.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "shape/tarvo_shape.h"
#include "debug/tarvo_debug_draw_systems.h"
#include "actor/tarvo_discretization.h"
#include "system/tarvo_diff_components.h"
#include "ecs/tarvo_ecs_registry.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "rom/tarvo_soft_rom_components.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "scene/tarvo_actor.h"
#include "ecs/tarvo_capture.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_scene_recorder.h"
#include "shell/tarvo_shell.h"
#include "shell/tarvo_shell_assembly.h"
#include "skinning/tarvo_blended.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"
#include "soft/tarvo_soft_init.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::ecs {

// The engine's module order: actor, articulated, blended, capture, common_components, compound,
// constraint, contact, contact_filter, controller, debug_draw_systems, differentiable,
// discretization, group, island, the soft and shell material parameters (registered here),
// query, rigid, rom::hyper, rom, rom::jacobian, scene_recorder, shape, simulation, skinned, snle,
// soft, shell, point_cloud_contact, rod, then what the soft and shell element passes last
// evaluated. The order fixes the order in which the registry makes its storages (and so the order
// in which it visits them when an entity is destroyed); the component table itself is sorted by
// name when it is sealed. Each module's registration is called at its place in this order.
void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    actor::InitializeOnce(registry);
    articulated::InitializeOnce(registry);
    blended::InitializeOnce(registry);
    capture::InitializeOnce(registry);
    common_components::InitializeOnce(registry);
    compound::InitializeOnce(registry);
    constraint::InitializeOnce(registry);
    contact::InitializeOnce(registry);
    contact_filter::InitializeOnce(registry);
    controller::InitializeOnce(registry);
    debug_draw_systems::InitializeOnce(registry);
    differentiable::InitializeOnce(registry);
    discretization::InitializeOnce(registry);
    group::InitializeOnce(registry);
    island::InitializeOnce(registry);
    // Material parameters are set through the actor operations, never captured: no description.
    RegisterComponent<CSoftMaterialParams>(registry);
    RegisterComponent<CShellMaterialParams>(registry);
    query::InitializeOnce(registry);
    rigid::InitializeOnce(registry);
    rom::hyper::InitializeOnce(registry);
    rom::InitializeOnce(registry);
    rom::jacobian::InitializeOnce(registry);
    scene_recorder::InitializeOnce(registry);
    shape::InitializeOnce(registry);
    simulation::InitializeOnce(registry);
    skinned::InitializeOnce(registry);
    snle::InitializeOnce(registry);
    soft::InitializeOnce(registry);
    shell::InitializeOnce(registry);
    point_cloud_contact::InitializeOnce(registry);
    rod::InitializeOnce(registry);
    // What the soft and shell element passes last evaluated.
    RegisterComponent<soft::CSoftElementResults>(registry);
    RegisterComponent<shell::CShellElementResults>(registry);
}

} // namespace tarvo::ecs
