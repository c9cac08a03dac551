/*
 * Links against the installed header and library, and exits 0 only if pc_latency gives 7680.
 */
#include <sorvane.h>
#include <stdio.h>

int main(void)
{
    PcInstance* p = pc_create(48000, 2);
    int ok = p && pc_latency(p) == 7680;
    pc_destroy(p);
    printf("%s (version %s)\n", ok ? "installed library works" : "installed library FAILED", SORVANE_VERSION_STRING);
    return ok ? 0 : 1;
}
