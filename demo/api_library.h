// The board library, loaded at run time by its file name. One source per
// system implements it (api_library_posix.cpp, api_library_win32.cpp).
#ifndef VQ9_DEMO_API_LIBRARY_H
#define VQ9_DEMO_API_LIBRARY_H

namespace apilib {

// The file name the library is loaded by, as the demo's messages show it.
extern const char kFileName[];

// Loads the library with the system's search order. False when it cannot be
// loaded.
bool Load();

// The address of the export `name`, or null when the library has none (or
// is not loaded).
void* Entry(const char* name);

// Unloads the library; nothing when it is not loaded.
void Free();

}  // namespace apilib

#endif
