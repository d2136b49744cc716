#pragma once

// The whole application in this process, on the virtual display: the delegate, its window
// and Shell, with the bundled relay driving the simulated printer and its page shown.

#include "GuiTestSupport.h"

#include "app/AppDelegate.h"
#include "relay/Relay.h"
#include "shell/Shell.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

namespace quillmar::testing {

struct InProcessApplication : ::testing::Test {
    GtkApplication* application = nullptr;
    std::shared_ptr<AppDelegate> delegate;
    pid_t relayPid = 0;

    void SetUp() override
    {
        temporaryHome();
        setenv("QUILLMAR_PORT", std::to_string(unusedPort()).c_str(), 1);
        setenv("QUILLMAR_FAKE_PORT", "Simulated printer", 1);
        application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
        delegate = AppDelegate::create(application);
        ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
        g_application_activate(G_APPLICATION(application));
        ASSERT_TRUE(runUntil([&] { return std::holds_alternative<Running>(delegate->shell()->phase()); }, std::chrono::seconds(30)))
            << "the bundled relay did not come up";
        relayPid = *delegate->shell()->relay()->processId();
    }

    void TearDown() override
    {
        delegate->shell()->stopOwnRelay();
        delegate.reset();
        g_object_unref(application);
    }

    bool terminated() const { return delegate->window() == nullptr; }
};

} // namespace quillmar::testing
