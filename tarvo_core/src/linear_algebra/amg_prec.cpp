#include "tarvo_core/linear_algebra/krylov/amg/amg_prec.h"

#include <atomic>

namespace tarvo::krylov {

namespace {
std::atomic<const AMGHierarchySteps<float>*> g_hierarchySteps{nullptr};
} // namespace

const AMGHierarchySteps<float>* GetAMGHierarchySteps() {
    return g_hierarchySteps.load(std::memory_order_acquire);
}

void SetAMGHierarchySteps(const AMGHierarchySteps<float>* steps) {
    g_hierarchySteps.store(steps, std::memory_order_release);
}

} // namespace tarvo::krylov
