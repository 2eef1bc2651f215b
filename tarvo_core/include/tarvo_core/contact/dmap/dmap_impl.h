#pragma once

#include <vector>

#include "tarvo_core/contact/contact_jac.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::dmap {

// The input points an outer map asks its inner map for (named remap at the call sites).
struct InputDofs {
    // The input points, in the order in which the inner map must produce their blocks; without a
    // list of its own a map passes the output samples through.
    Span<int const> indsX;
    std::vector<int> _indsStorage;
    std::vector<int> _nodeSlots;
};

// A discretization map: turns the degrees of freedom of an actor into the Jacobian blocks of
// contact points, written into a slice of the entry's ContactJac records. Maps either produce the
// blocks of their points themselves (ComputeJacobianBlocks) or, as outer maps of a chain, combine
// the blocks an inner map made for their input points (GetInputDofs, ComputeJacobian).
class DMapImpl {
public:
    virtual ~DMapImpl() = default;

    // Writes the blocks of the points indsX into this map's slice of outJacsY. Default: nothing.
    virtual void ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) {
        (void)indsX;
        (void)outJacsY;
    }
    // The input points the samples indsY depend on. Default: the samples themselves, not copied.
    virtual void GetInputDofs(Span<int const> indsY, InputDofs& remap) const { remap.indsX = indsY; }
    // Given the inner blocks jacX of remap.indsX, writes the blocks of indsY into jacY. Default:
    // nothing.
    virtual void ComputeJacobian(const InputDofs& remap, Span<int const> indsY, const ContactJac& jacX,
                                 ContactJac& jacY) const {
        (void)remap;
        (void)indsY;
        (void)jacX;
        (void)jacY;
    }
};

} // namespace tarvo::dmap
