// Preloaded into a test process: every reading of the wall clock is an hour earlier than the
// one before, as if the user kept setting the clock back. Clocks the user cannot set
// (monotonic, boot time) are untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <time.h>

int clock_gettime(clockid_t clock, struct timespec* now)
{
    static int (*real)(clockid_t, struct timespec*);
    static atomic_long readings;
    if (!real)
        real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        now->tv_sec -= 3600 * atomic_fetch_add(&readings, 1);
    return result;
}
