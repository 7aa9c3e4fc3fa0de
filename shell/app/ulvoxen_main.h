// The ulvoxen process: the Qt application, its one window, the platform
// channels answered by the Linux handlers, and the bootstrap that starts
// the application in that window. main() only tunes the heap and calls
// runUlvoxen.
#pragma once

#include <functional>

namespace ulvox {

class ShellWindow;

// What a caller may watch of the running process (its own test driver).
struct ShellHooks {
    // Called once the window exists, before the bootstrap starts.
    std::function<void(ShellWindow&)> windowCreated;
};

// Runs the application until its window is closed; answers the exit code.
int runUlvoxen(int argc, char** argv, const ShellHooks& hooks = {});

}  // namespace ulvox
