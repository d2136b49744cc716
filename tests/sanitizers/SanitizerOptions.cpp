// The sanitizers' settings for the test programs of the checked build, built in so that they
// hold however the tests are started; ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS in the
// environment still override them.

extern "C" const char* __asan_default_options()
{
    return "detect_leaks=1:check_initialization_order=1:strict_init_order=1";
}

extern "C" const char* __lsan_default_options()
{
    return "suppressions=" QUILLMAR_TESTS_DIR "/sanitizers/lsan.supp:print_suppressions=0";
}

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1:suppressions=" QUILLMAR_TESTS_DIR "/sanitizers/ubsan.supp";
}
