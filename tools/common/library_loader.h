// Loads the Ostrana library the way a host does (dlopen / LoadLibrary) and looks up its
// 21 exported functions by name.
#pragma once

#include <string>

#include "ostrana.h"

struct OstranaLibrary {
    int (OSTRANA_CALL* close_comx)(void) = nullptr;
    int (OSTRANA_CALL* error)(void) = nullptr;
    int (OSTRANA_CALL* flush)(void) = nullptr;
    int (OSTRANA_CALL* init_dll)(void) = nullptr;
    int (OSTRANA_CALL* open_comx)(int) = nullptr;
    int (OSTRANA_CALL* portscan)(int) = nullptr;
    int (OSTRANA_CALL* readarray)(unsigned char*, int) = nullptr;
    int (OSTRANA_CALL* readbyte)(void) = nullptr;
    int (OSTRANA_CALL* readstring)(unsigned char*, int) = nullptr;
    int (OSTRANA_CALL* sendarray)(const unsigned char*, int) = nullptr;
    int (OSTRANA_CALL* sendbyte)(int) = nullptr;
    int (OSTRANA_CALL* sendstring)(const char*) = nullptr;
    int (OSTRANA_CALL* set_adr)(int) = nullptr;
    int (OSTRANA_CALL* set_baudrate)(const char*) = nullptr;
    int (OSTRANA_CALL* start_test)(void) = nullptr;
    int (OSTRANA_CALL* start_update)(const char*, const char*) = nullptr;
    int (OSTRANA_CALL* stop_all)(void) = nullptr;
    int (OSTRANA_CALL* stop_test)(void) = nullptr;
    int (OSTRANA_CALL* stop_update)(void) = nullptr;
    int (OSTRANA_CALL* update_progress)(void) = nullptr;
    int (OSTRANA_CALL* update_state)(void) = nullptr;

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
