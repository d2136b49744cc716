// Display tests run against a real GTK on the X server that xvfb-run provides.

#include "app/Styles.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define QUILLMAR_LEAK_CHECKED 1
#endif
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // Opening the display prepares GL, and Mesa's driver keeps what it allocates once (under a
    // pthread_once) for the life of the process. The record of that allocation ends in the
    // driver, which keeps no frame pointers, so no suppression can name it: the checked build
    // does not record leaks while the display opens.
#ifdef QUILLMAR_LEAK_CHECKED
    __lsan_disable();
#endif
    bool opened = gtk_init_check();
#ifdef QUILLMAR_LEAK_CHECKED
    __lsan_enable();
#endif
    if (!opened) {
        fprintf(stderr, "no display: run the display tests under xvfb-run\n");
        return 1;
    }
    quillmar::installAppearance();
    return RUN_ALL_TESTS();
}
