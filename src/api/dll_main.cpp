// Entry point of Sorvane.dll, called by the Windows loader on process and
// thread attach and detach.
//
// The mingw runtime's startup code (DllMainCRTStartup) runs before and after
// this function: on process attach it initialises the statically linked C
// and C++ runtime (heap, static constructors, thread-local storage) before
// calling here, and on process detach it runs the destructors after this
// function returns. The library keeps no global state of its own and starts
// nothing, so every notification is simply acknowledged. In particular no
// threads are created, no libraries are loaded and no locks are taken, which
// keeps the entry point safe under the loader lock.
//
// Thread notifications are left enabled (no DisableThreadLibraryCalls): the
// statically linked runtime relies on them to release per-thread data.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    (void)module;
    (void)reserved;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
    case DLL_THREAD_ATTACH:
    case DLL_THREAD_DETACH:
    case DLL_PROCESS_DETACH:
    default:
        break;
    }
    return TRUE;
}
