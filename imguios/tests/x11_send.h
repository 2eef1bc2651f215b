#pragma once

namespace imguios_testing {

// Sends the X window a press or release of the left button stamped with the server time given
// (milliseconds), as the X server would deliver one, through a connection of the sender's own.
// False when no X display opens.
bool SendLeftButton(void* x11Window, bool press, unsigned long serverTime);

} // namespace imguios_testing
