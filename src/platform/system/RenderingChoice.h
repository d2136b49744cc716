#pragma once

// Which way the window and the page are drawn. Where GL is rendered in software (a virtual
// machine, a remote session, a machine without a GPU driver), GTK's GL renderer and WebKit's
// accelerated compositing only add memory and work on the processor: cairo and WebKit's
// non-composited mode draw the same for much less. Where a GPU does the work, GL stays.
//
// QUILLMAR_RENDERER=gl|software|auto (unset: auto) overrides the detection; the user's own
// GSK_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE are never overridden.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

struct RenderingEvidence {
    // QUILLMAR_RENDERER as found.
    std::optional<std::string> setting;
    // LIBGL_ALWAYS_SOFTWARE as found: Mesa renders in software when it is set to a true value.
    std::optional<std::string> alwaysSoftware;
    // Whether the machine has a GPU device node (/dev/dri/*, /dev/nvidia*) at all.
    bool hasGpuDevice = true;
    // The GL renderer's name; asked only when the rest leaves the answer open (it costs a GL
    // start). Empty result: no GL could be asked.
    std::function<std::optional<std::string>()> glRenderer;
    // The user's own choices, which stay as they are.
    bool userSetGskRenderer = false;
    bool userSetWebKitCompositing = false;
};

struct RenderingChoice {
    bool software = false;
    // Set GSK_RENDERER=cairo for the window.
    bool cairoWindow = false;
    // Turn WebKit's hardware acceleration (accelerated compositing) off for the page.
    bool pageWithoutAcceleration = false;
    // Why, in a few words.
    std::string reason;

    static RenderingChoice choose(const RenderingEvidence& evidence);
    // The evidence this process's environment and machine give, without `glRenderer`.
    static RenderingEvidence evidenceOfThisProcess();
    // Whether a GL renderer name is one of the software rasterisers.
    static bool isSoftwareRenderer(std::string_view glRenderer);
};

} // namespace quillmar
