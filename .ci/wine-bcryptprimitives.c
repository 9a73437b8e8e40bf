// bcryptprimitives.dll for Debian's Wine 8.0, which lacks it: the one function Rust's standard
// library imports from it (ProcessPrng, Windows 10 and newer), over BCryptGenRandom. The Windows
// test interpreter under Wine gets it beside python.exe, so that pyca/cryptography's Rust
// extension loads; it never goes into a wheel.
#include <windows.h>

// After windows.h, which defines the types it uses.
#include <bcrypt.h>

BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        ULONG chunk = size > 0x40000000 ? 0x40000000 : (ULONG)size;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
        data += chunk;
        size -= chunk;
    }
    return TRUE;
}
