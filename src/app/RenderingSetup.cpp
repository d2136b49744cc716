/*
 * Keeps one process-wide rendering choice, made at start-up and read later for the page; a read
 * before the choosing gets the defaults.
 */
#include "app/RenderingSetup.h"

#include "platform/gtk/GlRendererQuery.h"

#include <cstdlib>

namespace quillmar {

namespace {

RenderingChoice& current()
{
    // GL until chosen otherwise: what GTK and WebKit do on their own.
    static RenderingChoice choice;
    return choice;
}

// True while GSK_RENDERER holds the value set here, so an inherited one is not unset.
bool setGskRenderer = false;

} // namespace

void RenderingSetup::chooseBeforeToolkit()
{
    RenderingEvidence evidence = RenderingChoice::evidenceOfThisProcess();
    // Passed as a function: the GL query runs only when called.
    evidence.glRenderer = [] { return GlRendererQuery::ask(); };
    current() = RenderingChoice::choose(evidence);
    if (current().cairoWindow) {
        setenv("GSK_RENDERER", "cairo", 1);
        setGskRenderer = true;
    }
}

bool RenderingSetup::pageAccelerated() { return !current().pageWithoutAcceleration; }

void RenderingSetup::windowHasRenderer()
{
    if (setGskRenderer) {
        unsetenv("GSK_RENDERER");
        setGskRenderer = false;
    }
}

} // namespace quillmar
