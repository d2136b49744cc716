/*
 * Pins down how collected RenderingEvidence is turned into a RenderingChoice. One table covers the
 * matching of renderer names and another the whole decision; the two remaining tests cover when GL
 * is queried and how the user's own toolkit settings limit the result. No GL context or GPU is
 * needed, because the device flag is set directly and the renderer query is a lambda inside the
 * evidence.
 */
#include "platform/system/RenderingChoice.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(RenderingChoiceTest, SoftwareRendererNames)
{
    struct Case {
        const char* renderer;
        bool software;
    };
    // Matching ignores case and can't rest on "LLVM" alone: the Radeon row names LLVM 15.0.6 and
    // is still hardware. A layered driver counts as what it runs on, so zink over llvmpipe is
    // software and virgl over a Radeon is not.
    const Case cases[] = {
        { "llvmpipe (LLVM 15.0.6, 256 bits)", true },
        { "softpipe", true },
        { "Software Rasterizer", true },
        { "Mesa DRI swrast", true },
        { "Google SwiftShader", true },
        { "zink (llvmpipe (LLVM 15.0.6, 256 bits))", true },
        { "Microsoft Basic Render Driver", true },
        { "LLVMPIPE", true },
        { "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false },
        { "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false },
        { "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false },
        { "virgl (AMD Radeon RX 6600)", false },
        { "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(RenderingChoice::isSoftwareRenderer(c.renderer), c.software) << c.renderer;
}

TEST(RenderingChoiceTest, ChoiceByEvidence)
{
    using Renderer = std::optional<std::string>;
    struct Case {
        const char* what;
        std::optional<std::string> setting;
        std::optional<std::string> alwaysSoftware;
        bool hasGpuDevice;
        Renderer renderer;
        bool software;
    };
    // The rows fix the precedence. An explicit "gl" or "software" wins, so " GL " gives hardware
    // even with alwaysSoftware "1" and llvmpipe. Otherwise alwaysSoftware "1" or a missing GPU
    // device gives software, and after that the renderer name decides, with nullopt counting as
    // hardware.
    const Case cases[] = {
        { "software GL", std::nullopt, std::nullopt, true, "llvmpipe (LLVM 15.0.6, 256 bits)", true },
        { "hardware GL", std::nullopt, std::nullopt, true, "Mesa Intel(R) UHD Graphics 620", false },
        { "no GPU device node", std::nullopt, std::nullopt, false, "Mesa Intel(R) UHD Graphics 620", true },
        { "Mesa told to render in software", std::nullopt, "1", true, "Mesa Intel(R) UHD Graphics 620", true },
        { "Mesa told not to", std::nullopt, "0", true, "Mesa Intel(R) UHD Graphics 620", false },
        { "GL that cannot be asked", std::nullopt, std::nullopt, true, std::nullopt, false },
        { "auto spelled out", "auto", std::nullopt, true, "llvmpipe", true },
        { "unknown setting is auto", "fast", std::nullopt, true, "llvmpipe", true },
        { "user asks for GL on software GL", "gl", std::nullopt, false, "llvmpipe", false },
        { "user asks for GL, any case and spaces", " GL ", "1", true, "llvmpipe", false },
        { "user asks for software on a GPU", "software", std::nullopt, true, "NVIDIA GeForce GTX 1060", true },
    };
    for (const Case& c : cases) {
        RenderingEvidence evidence;
        evidence.setting = c.setting;
        evidence.alwaysSoftware = c.alwaysSoftware;
        evidence.hasGpuDevice = c.hasGpuDevice;
        evidence.glRenderer = [&c] { return c.renderer; };
        RenderingChoice choice = RenderingChoice::choose(evidence);
        EXPECT_EQ(choice.software, c.software) << c.what;
        // The evidence carries no toolkit setting of the user here, so both window and page follow
        // the software flag.
        EXPECT_EQ(choice.cairoWindow, c.software) << c.what;
        EXPECT_EQ(choice.pageWithoutAcceleration, c.software) << c.what;
        EXPECT_FALSE(choice.reason.empty()) << c.what;
    }
}

TEST(RenderingChoiceTest, GlIsAskedOnlyWhenTheRestLeavesItOpen)
{
    int asked = 0;
    RenderingEvidence evidence;
    // The query would name a software renderer, so the hardware result under "gl" below can't have
    // come from it.
    evidence.glRenderer = [&asked] { ++asked; return std::optional<std::string>("llvmpipe"); };
    evidence.hasGpuDevice = false;
    EXPECT_TRUE(RenderingChoice::choose(evidence).software);
    evidence.hasGpuDevice = true;
    evidence.setting = "gl";
    EXPECT_FALSE(RenderingChoice::choose(evidence).software);
    EXPECT_EQ(asked, 0);
    // With a GPU device and no setting, nothing but the renderer name is left to decide, so this
    // choice makes the first and single query.
    evidence.setting.reset();
    EXPECT_TRUE(RenderingChoice::choose(evidence).software);
    EXPECT_EQ(asked, 1);
}

TEST(RenderingChoiceTest, TheUsersOwnToolkitSettingsStay)
{
    RenderingEvidence evidence;
    evidence.hasGpuDevice = false;
    evidence.userSetGskRenderer = true;
    RenderingChoice choice = RenderingChoice::choose(evidence);
    EXPECT_TRUE(choice.software);
    // A GSK renderer set by the user holds back the window part only; software and the page part
    // stay on. The second half checks the reverse.
    EXPECT_FALSE(choice.cairoWindow);
    EXPECT_TRUE(choice.pageWithoutAcceleration);

    evidence.userSetGskRenderer = false;
    evidence.userSetWebKitCompositing = true;
    choice = RenderingChoice::choose(evidence);
    EXPECT_TRUE(choice.cairoWindow);
    EXPECT_FALSE(choice.pageWithoutAcceleration);
}

} // namespace
} // namespace quillmar
