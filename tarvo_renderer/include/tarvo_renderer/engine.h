#pragma once

#include <filament/Engine.h>

#include "tarvo_renderer/export.h"

namespace tarvo_renderer {

// Whether an X display can be opened now: DISPLAY is set and its server answers.
TARVO_RENDERER_API bool IsDisplayAvailable();

// Creates a Filament engine on the given back-end (Filament's Engine::create with no platform).
// Filament's OpenGL back-end works through GLX and ends the process when no X display can be
// opened, so for OPENGL and DEFAULT (which resolves to OpenGL here) the display is checked first:
// without one this logs an Error and returns null. NOOP needs no display (tests without a GPU).
// sharedGLContext, when not null, is a GL context of the caller that shares objects with the
// engine's. The engine belongs to the caller (filament::Engine::destroy).
TARVO_RENDERER_API filament::Engine* CreateFilamentEngine(filament::Engine::Backend backend,
                                                          void* sharedGLContext = nullptr);

} // namespace tarvo_renderer
