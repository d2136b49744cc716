#pragma once

// Lets the window tests put a Shell into a given phase without running its start sequence.

#include "shell/Shell.h"

namespace quillmar {

struct ShellTestAccess {
    static void setPhase(Shell& shell, Phase phase) { shell.setPhase(std::move(phase)); }
};

} // namespace quillmar
