#pragma once

// The name of the GL renderer the display would give this process (GL_RENDERER), asked
// through EGL on the display server GTK is going to use, before GTK starts.

#include <optional>
#include <string>

namespace quillmar {

class GlRendererQuery {
public:
    // Nothing when there is no display to ask or no GL context could be made on it.
    static std::optional<std::string> ask();
};

} // namespace quillmar
