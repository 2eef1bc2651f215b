#pragma once

namespace tarvo {

// A transmission of an articulated actor (a linear transmission or a spatial tendon), owned by
// the actor; its index in the actor's list is the one the operations that add it return. The
// kinds derive from it and add their terms to the actor's reduced system.
class Transmission {
public:
    Transmission() = default;
    Transmission(const Transmission&) = delete;
    Transmission& operator=(const Transmission&) = delete;
    virtual ~Transmission() = default;
};

} // namespace tarvo
