#pragma once

struct GLFWwindow;

namespace ImGuios {

// When the X server saw each mouse button press of the window's display. The window system hands
// a press over only when the frame loop polls, so a frame's presses would all seem to come at
// once, and two presses a slow frame apart would seem that far apart: the server's own time of
// each press is read as Xlib takes it off the connection, in the order the presses came.
// Watching does nothing off X11; one display is watched at a time.
void WatchX11ButtonPresses(GLFWwindow* window);
void StopWatchingX11ButtonPresses();
// For the press of the window system's button just reported: the server's time of it in
// seconds, negative when it is not known.
double TakeX11PressTime(int button);

} // namespace ImGuios
