#include <ace/DLL.h>

#include "api_library.h"

namespace apilib {

const char kFileName[] = VQ9_LIBRARY_FILE;

namespace {
ACE_DLL* g_library = nullptr;
}

bool Load() {
    if (g_library) return true;
    g_library = new ACE_DLL;
    // Every entry bound now, and none of its names visible to later loads.
    if (g_library->open(ACE_TEXT_CHAR_TO_TCHAR(kFileName), RTLD_NOW | RTLD_LOCAL) != 0) {
        delete g_library;
        g_library = nullptr;
        return false;
    }
    return true;
}

void* Entry(const char* name) {
    return g_library ? g_library->symbol(ACE_TEXT_CHAR_TO_TCHAR(name)) : nullptr;
}

void Free() {
    if (!g_library) return;
    g_library->close();
    delete g_library;
    g_library = nullptr;
}

}  // namespace apilib
