// Win32 performance counter and the cryptographic provider behind the
// platform contract.
#include "platform/platform.h"

#include <wincrypt.h>

int64_t perfCounter(void) {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return count.QuadPart;
}

int64_t perfFrequency(void) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

static HCRYPTPROV provider = 0;  // verify-context provider between randomOpen and randomClose

uint32_t randomOpen(void) {
    // Verify-context mode: random bytes only, no key container is opened.
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        provider = 0;
        DWORD code = GetLastError();
        return code != 0 ? code : 1;
    }
    return 0;
}

bool randomBytes(void* bytes, int32_t count) {
    if (provider == 0) return false;
    return CryptGenRandom(provider, static_cast<DWORD>(count), static_cast<BYTE*>(bytes)) != 0;
}

void randomClose(void) {
    if (provider != 0) CryptReleaseContext(provider, 0);
    provider = 0;
}
