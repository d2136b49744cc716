#include "platform/system/RenderingChoice.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quillmar {

namespace {

std::string lowered(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

std::string trimmedLowered(const std::optional<std::string>& value)
{
    if (!value)
        return {};
    std::string text = lowered(*value);
    auto first = text.find_first_not_of(" \t\n");
    auto last = text.find_last_not_of(" \t\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Mesa reads the variable as a boolean: 1, true, yes, y.
bool mesaTrue(const std::optional<std::string>& value)
{
    std::string text = trimmedLowered(value);
    return text == "1" || text == "true" || text == "yes" || text == "y";
}

RenderingChoice softwareBecause(const RenderingEvidence& evidence, std::string reason)
{
    RenderingChoice choice;
    choice.software = true;
    choice.cairoWindow = !evidence.userSetGskRenderer;
    choice.pageWithoutAcceleration = !evidence.userSetWebKitCompositing;
    choice.reason = std::move(reason);
    return choice;
}

RenderingChoice glBecause(std::string reason)
{
    RenderingChoice choice;
    choice.reason = std::move(reason);
    return choice;
}

std::optional<std::string> variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Hardware GL needs a device node of a GPU driver: DRM (/dev/dri) or NVIDIA's own.
bool hasGpuDevice()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("card") || name.starts_with("renderD"))
            return true;
    }
    return std::filesystem::exists("/dev/nvidiactl", error);
}

} // namespace

RenderingEvidence RenderingChoice::evidenceOfThisProcess()
{
    RenderingEvidence evidence;
    evidence.setting = variable("QUILLMAR_RENDERER");
    evidence.alwaysSoftware = variable("LIBGL_ALWAYS_SOFTWARE");
    evidence.hasGpuDevice = hasGpuDevice();
    auto gsk = variable("GSK_RENDERER");
    evidence.userSetGskRenderer = gsk && !gsk->empty();
    // WebKit reads any value, "0" included, as the user's word on compositing.
    evidence.userSetWebKitCompositing = variable("WEBKIT_DISABLE_COMPOSITING_MODE").has_value();
    return evidence;
}

bool RenderingChoice::isSoftwareRenderer(std::string_view glRenderer)
{
    // Mesa's rasterisers (zink over lavapipe names llvmpipe too), Google's SwiftShader, and
    // the software renderers other systems report through remote sessions.
    static constexpr std::array names { "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader",
        "lavapipe", "microsoft basic render", "gdi generic" };
    std::string text = lowered(glRenderer);
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return text.find(name) != std::string::npos; });
}

RenderingChoice RenderingChoice::choose(const RenderingEvidence& evidence)
{
    std::string setting = trimmedLowered(evidence.setting);
    if (setting == "gl")
        return glBecause("QUILLMAR_RENDERER=gl");
    if (setting == "software")
        return softwareBecause(evidence, "QUILLMAR_RENDERER=software");
    // Anything else is the automatic choice.
    if (mesaTrue(evidence.alwaysSoftware))
        return softwareBecause(evidence, "LIBGL_ALWAYS_SOFTWARE");
    if (!evidence.hasGpuDevice)
        return softwareBecause(evidence, "no GPU device");
    std::optional<std::string> renderer = evidence.glRenderer ? evidence.glRenderer() : std::nullopt;
    if (!renderer)
        // Whatever GTK and WebKit find on their own; they fall back themselves where GL fails.
        return glBecause("GL renderer unknown");
    if (isSoftwareRenderer(*renderer))
        return softwareBecause(evidence, "software GL: " + *renderer);
    return glBecause("GL: " + *renderer);
}

} // namespace quillmar
