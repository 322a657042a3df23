// Loads the Ostrana library the way a host does (dlopen / LoadLibrary) and looks up its
// exported functions by name.
#pragma once

#include <string>

#include "ostrana.h"
#include "ostrana_exports.h"

struct OstranaLibrary {
    // One pointer for each exported function, typed as ostrana.h declares it.
#define OSTRANA_SLOT(name) decltype(&::name) name = nullptr;
    OSTRANA_EXPORTS(OSTRANA_SLOT)
#undef OSTRANA_SLOT

    // Loads the library at path (empty: the default name beside the program, then the
    // system's search). On failure, returns false and leaves a message in error_text.
    bool load(const std::string& path);
    void unload();
    ~OstranaLibrary() = default;  // the library stays loaded until unload() or exit

    std::string error_text;
    void* module = nullptr;
};

// "libostrana.so" or "ostrana.dll".
const char* default_library_name();
