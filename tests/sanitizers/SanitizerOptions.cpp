// The sanitizers' settings for the test programs of the checked build, built in so that they
// hold however the tests are started; ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS in the
// environment still override them.

#include <sanitizer/lsan_interface.h>

// intercept_tls_get_addr=0: the runtime's own record of dynamic TLS blocks (those of libraries
// loaded at run time) sometimes holds a bogus range, and the leak check then dies reading it
// ("Tracer caught signal 11" after a passed test). Without the record the blocks are still found
// as ordinary allocations, through glibc's per-thread tables.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=1:check_initialization_order=1:strict_init_order=1:intercept_tls_get_addr=0";
}

extern "C" const char* __lsan_default_options()
{
    return "suppressions=" QUILLMAR_TESTS_DIR "/sanitizers/lsan.supp:print_suppressions=0";
}

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1:suppressions=" QUILLMAR_TESTS_DIR "/sanitizers/ubsan.supp";
}

// What the libraries allocate while they are loaded, before any code of ours runs, they keep for
// the life of the process. GLib, for one, drops its first table of quarks without freeing it once
// a program has made more than 2048 of them (readers may still hold the old table). The record of
// such an allocation ends in GLib, which keeps no frame pointers, so no suppression can name it.
// Leak recording is off from before the libraries' constructors run until the program's first.
namespace {

void pauseLeakRecording()
{
    __lsan_disable();
}

__attribute__((constructor(101))) void resumeLeakRecording()
{
    __lsan_enable();
}

} // namespace

__attribute__((section(".preinit_array"), used)) static void (*const pauseLeakRecordingFirst)() = pauseLeakRecording;
