// The library loaded at run time by file name, as an application that binds
// its exports by name uses it.
#ifndef VQ9_TESTS_LOADED_LIBRARY_H
#define VQ9_TESTS_LOADED_LIBRARY_H

#include <dlfcn.h>

#include <string>

class LoadedLibrary {
  public:
    explicit LoadedLibrary(std::string path)
        : path_(std::move(path)), handle_(::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedLibrary() { Unload(); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool Loaded() const { return handle_ != nullptr; }

    // The export `name` as a pointer of function type Fn; null if missing.
    template <typename Fn>
    Fn* Bind(const char* name) {
        return reinterpret_cast<Fn*>(::dlsym(handle_, name));
    }

    // Drops this process's reference; true when dlclose succeeded.
    bool Unload() {
        if (!handle_) return true;
        const bool ok = ::dlclose(handle_) == 0;
        handle_ = nullptr;
        return ok;
    }

    // Whether the library is still mapped into the process.
    bool Resident() const {
        void* h = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h) ::dlclose(h);
        return h != nullptr;
    }

  private:
    std::string path_;
    void* handle_;
};

// Binds the export of the header's declaration `name` without linking it.
#define VQ9_BIND(library, name) (library).Bind<decltype(name)>(#name)

#endif
