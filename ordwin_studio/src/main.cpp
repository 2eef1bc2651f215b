#include <cstdio>
#include <exception>

#include "app/app.h"

int main() {
    try {
        ordwin::studio::OrdwinStudio studio;
        studio.Run();
        return studio.GetExitCode();
    } catch (const std::exception& error) {
        // No X display (GLFW cannot start) or a failure while building the window: say so and
        // end with a failure status.
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
