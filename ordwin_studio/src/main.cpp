#include <cstdio>
#include <exception>

#include "app/app.h"
#include "app/main_window_size.h"

int main(int argc, char** argv) {
    const ordwin::studio::StudioArguments arguments = ordwin::studio::ParseStudioArguments(argc, argv);
    if (!arguments.error.empty()) {
        std::fprintf(stderr, "ordwin_studio: %s\n%s", arguments.error.c_str(), ordwin::studio::StudioUsage());
        return 2;
    }
    if (arguments.help) {
        std::fputs(ordwin::studio::StudioUsage(), stdout);
        return 0;
    }
    try {
        ordwin::studio::OrdwinStudio studio(arguments.size);
        studio.Run();
        return studio.GetExitCode();
    } catch (const std::exception& error) {
        // No X display (GLFW cannot start) or a failure while building the window: say so and
        // end with a failure status.
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
