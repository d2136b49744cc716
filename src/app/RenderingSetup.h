#pragma once

// Carries out the rendering choice for this process: GTK's renderer (through GSK_RENDERER,
// which must be set before the first window gets its renderer) and the page's acceleration.

#include "platform/system/RenderingChoice.h"

namespace quillmar {

class RenderingSetup {
public:
    // Chooses, before GTK starts, and sets what must be set before it does.
    static void chooseBeforeToolkit();
    // Whether the page may use WebKit's hardware acceleration.
    static bool pageAccelerated();
    // Once the first window has its renderer (GTK keeps the one it chose for the process): the
    // variable set for it goes, so that programs started from here choose their own.
    static void windowHasRenderer();
};

} // namespace quillmar
