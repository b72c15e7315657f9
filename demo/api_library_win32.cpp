#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "api_library.h"

namespace apilib {

const char kFileName[] = "vq9drv.DLL";

namespace {
const wchar_t kWideFileName[] = L"vq9drv.DLL";
HMODULE g_library = nullptr;
}  // namespace

bool Load() {
    if (!g_library) g_library = ::LoadLibraryW(kWideFileName);
    return g_library != nullptr;
}

void* Entry(const char* name) {
    if (!g_library) return nullptr;
    // GetProcAddress hands every export out as the one generic function type.
    return reinterpret_cast<void*>(::GetProcAddress(g_library, name));
}

void Free() {
    if (!g_library) return;
    ::FreeLibrary(g_library);
    g_library = nullptr;
}

}  // namespace apilib
