// Display tests run against a real GTK on the X server that xvfb-run provides.

#include "app/Styles.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (!gtk_init_check()) {
        fprintf(stderr, "no display: run the display tests under xvfb-run\n");
        return 1;
    }
    quillmar::installAppearance();
    return RUN_ALL_TESTS();
}
