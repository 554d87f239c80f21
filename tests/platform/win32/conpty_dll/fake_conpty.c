/* A stand-in conpty.dll for the tests of the console layer's library choice. It passes every
 * call on to kernel32's pseudo console and marks the process's environment
 * (TARNWICK_FAKE_CONPTY=used) so that a test can tell which library served. Built without
 * ResizePseudoConsole when FAKE_CONPTY_PARTIAL is defined. Built for a system version whose
 * headers do not declare the three functions themselves (they would be dllimport there). */
#include <windows.h>

typedef void* HPCON;

typedef HRESULT(WINAPI* create_fn)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
typedef HRESULT(WINAPI* resize_fn)(HPCON, COORD);
typedef void(WINAPI* close_fn)(HPCON);

static FARPROC system_function(const char* name) {
    return GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name);
}

static void mark_used(void) {
    SetEnvironmentVariableW(L"TARNWICK_FAKE_CONPTY", L"used");
}

__declspec(dllexport) HRESULT WINAPI CreatePseudoConsole(COORD size, HANDLE input, HANDLE output,
                                                         DWORD flags, HPCON* console) {
    mark_used();
    return ((create_fn)(void*)system_function("CreatePseudoConsole"))(size, input, output, flags,
                                                                      console);
}

#ifndef FAKE_CONPTY_PARTIAL
__declspec(dllexport) HRESULT WINAPI ResizePseudoConsole(HPCON console, COORD size) {
    mark_used();
    return ((resize_fn)(void*)system_function("ResizePseudoConsole"))(console, size);
}
#endif

__declspec(dllexport) void WINAPI ClosePseudoConsole(HPCON console) {
    ((close_fn)(void*)system_function("ClosePseudoConsole"))(console);
}
