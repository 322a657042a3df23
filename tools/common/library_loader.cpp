/*
 * Opens the shared library at run time and fills one typed pointer for each exported function.
 * load() picks the file, opens it and binds the names; if one is missing it closes the module
 * again, so true means that every slot was filled. unload() clears only the module handle, so the
 * slots must not be called after it.
 */
#include "library_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
void* open_module(const std::string& path, std::string& why) {
    HMODULE m = LoadLibraryA(path.c_str());
    if (!m) why = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(m);
}
void* find_symbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void close_module(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
std::string program_dir() {
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    std::string p(buf, n);
    size_t cut = p.find_last_of("\\/");
    // The separator is kept, so a file name can be appended directly.
    return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}
#else
void* open_module(const std::string& path, std::string& why) {
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded later.
    void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m) why = dlerror();
    return m;
}
void* find_symbol(void* module, const char* name) { return dlsym(module, name); }
void close_module(void* module) { dlclose(module); }
std::string program_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0) return {};
    // readlink() adds no terminating null, so the length must come from n.
    std::string p(buf, static_cast<size_t>(n));
    size_t cut = p.find_last_of('/');
    return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}
#endif

// F is deduced from the slot, so each symbol is cast to the type of its own pointer.
template <typename F>
bool bind(void* module, const char* name, F& slot, std::string& why) {
    void* sym = find_symbol(module, name);
    if (!sym) {
        why = std::string("the library lacks the function ") + name;
        return false;
    }
    slot = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

const char* default_library_name() {
#if defined(_WIN32)
    return "ostrana.dll";
#else
    return "libostrana.so";
#endif
}

bool OstranaLibrary::load(const std::string& path) {
    error_text.clear();
    if (path.empty()) {
        std::string beside = program_dir() + default_library_name();
        // A miss beside the program is expected, so only the system search reports its reason.
        std::string ignored;
        module = open_module(beside, ignored);
        if (!module) module = open_module(default_library_name(), error_text);
    } else {
        module = open_module(path, error_text);
    }
    if (!module) return false;
#define OSTRANA_BIND(name) &&bind(module, #name, name, error_text)
    // Expands to true && bind(...) && bind(...), so binding stops at the first missing name and
    // error_text names that one.
    bool ok = true OSTRANA_EXPORTS(OSTRANA_BIND);
#undef OSTRANA_BIND
    if (!ok) {
        unload();
        return false;
    }
    return true;
}

void OstranaLibrary::unload() {
    if (module) close_module(module);
    module = nullptr;
}
