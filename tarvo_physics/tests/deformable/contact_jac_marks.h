#pragma once

#include <algorithm>

#include "tarvo_core/contact/contact_jac.h"

// Jacobian slices with recognisable contents, to show that a map or set-up left them alone.
namespace tarvo::testing {

// Two blocks of one entry and one index, every value and index `mark`.
inline ContactJac Marked(float mark) {
    ContactJac jac;
    jac.Resize(false, false, 1, 1, 2);
    std::fill(jac.values.begin(), jac.values.end(), mark);
    std::fill(jac.indices.begin(), jac.indices.end(), int(mark));
    return jac;
}

inline bool IsMarked(const ContactJac& jac, float mark) {
    return jac.nContacts == 2 && jac.values.size() == 6 && jac.values[0] == mark && jac.indices[0] == int(mark);
}

} // namespace tarvo::testing
