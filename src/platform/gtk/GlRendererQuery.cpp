/*
 * Asks EGL for the renderer name by building a throwaway GLES 2 context on the display server
 * chosen from the environment. Each step depends on the one before; a failure leaves the answer
 * empty, and whatever was set up by then is undone in reverse order at the end.
 */
#include "platform/gtk/GlRendererQuery.h"

#include <cstdlib>
#include <cstring>

#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace quillmar {

namespace {

constexpr unsigned glRendererName = 0x1F01; // GL_RENDERER
using GetString = const unsigned char* (*)(unsigned);

// A variable that is present but empty counts as unset.
bool set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// The platform GDK picks first: Wayland where a compositor is named (unless GDK_BACKEND says
// x11), else X11.
std::optional<EGLenum> displayPlatform()
{
    const char* backend = std::getenv("GDK_BACKEND");
    // Only the start of the list is compared: "x11,wayland" gives X11 even with WAYLAND_DISPLAY
    // set, while "wayland,x11" doesn't rule Wayland out.
    bool x11Only = backend && std::strncmp(backend, "x11", 3) == 0;
    if (set("WAYLAND_DISPLAY") && !x11Only)
        return EGL_PLATFORM_WAYLAND_KHR;
    if (set("DISPLAY"))
        return EGL_PLATFORM_X11_KHR;
    return std::nullopt;
}

} // namespace

std::optional<std::string> GlRendererQuery::ask()
{
    auto platform = displayPlatform();
    if (!platform)
        return std::nullopt;
    // This is an extension entry point, so it is looked up at run time, and a null result ends the
    // query.
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay)
        return std::nullopt;
    // A connection of EGL's own to the display server, closed again below.
    EGLDisplay display = getPlatformDisplay(*platform, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
        return std::nullopt;

    std::optional<std::string> renderer;
    const EGLint configAttributes[] = { EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE };
    const EGLint contextAttributes[] = { EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE };
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // eglChooseConfig also succeeds when nothing matches, so the count has to be checked before
    // `config` is used. The API is bound first because eglCreateContext makes a context for
    // whichever API is current.
    if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(display, configAttributes, &config, 1, &configs) && configs == 1) {
        EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
        // No surface: the name is all that is wanted (EGL_KHR_surfaceless_context).
        if (context != EGL_NO_CONTEXT && eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
            auto getString = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
            // The name belongs to the GL implementation, so it is copied into the string while the
            // context is still current. A null name leaves the result empty.
            if (const unsigned char* name = getString ? getString(glRendererName) : nullptr)
                renderer = reinterpret_cast<const char*>(name);
            // Unbound first, since EGL puts off destroying a context for as long as it is current.
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        if (context != EGL_NO_CONTEXT)
            eglDestroyContext(display, context);
    }
    eglTerminate(display);
    // Also drops EGL's per-thread state, including the API bound above.
    eglReleaseThread();
    return renderer;
}

} // namespace quillmar
