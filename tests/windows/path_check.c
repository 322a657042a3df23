/* Image paths with a non-ASCII letter: a folder "Jürgen" (made here, under a given ASCII folder)
 * holds copies of the sample images; start_update gets their paths in the ANSI code page
 * (windows-1252 under Wine) and in UTF-8. Both must open (the update then goes on to the port,
 * whose far end never answers: "A" not echoed, result -4); a missing file is the file error (-1).
 *   path_check.exe <dll> <folder> <loader image> <firmware image> <com number>
 * Then the same past MAX_PATH, and in the \\?\ form.
 * Prints "paths: ANSI, UTF-8 and long paths open (NN-bit)" when they did. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

typedef int(__cdecl *void_fn)(void);
typedef int(__cdecl *int_fn)(int);
typedef int(__cdecl *update_fn)(const char *, const char *);

static int failures = 0;

static int wait_result(void_fn update_state, void_fn error) {
    int state = update_state();
    for (int waited = 0; state > 0 && state < 5 && waited < 20000; waited += 20) {
        Sleep(20);
        state = update_state();
    }
    return error();
}

static void expect_result(HMODULE m, const char *what, const char *loader, const char *firmware, int expected) {
    update_fn start_update = (update_fn)GetProcAddress(m, "start_update");
    void_fn update_state = (void_fn)GetProcAddress(m, "update_state");
    void_fn error = (void_fn)GetProcAddress(m, "error");
    int started = start_update(loader, firmware);
    int result = started == 0 ? wait_result(update_state, error) : 99;
    printf("%s: start %d, result %d\n", what, started, result);
    if (started != 0 || result != expected) {
        printf("FAILED: %s: result %d expected\n", what, expected);
        ++failures;
    }
}

/* A folder nest under "Jürgen" that takes the images' paths past MAX_PATH (260), made and
 * filled through the \\?\ form; the host then hands the library the plain long paths and the
 * \\?\ form itself. */
#define NEST L"\\a_folder_name_of_forty_characters_long_0"
static const wchar_t *const long_names[2] = {L"J\u00fcrgen" NEST NEST NEST NEST NEST NEST NEST L"\\loader.hex",
                                             L"J\u00fcrgen" NEST NEST NEST NEST NEST NEST NEST L"\\firmware.hex"};

/* folder\name as UTF-16. */
static void joined(wchar_t *out, const char *folder, const wchar_t *name) {
    MultiByteToWideChar(CP_ACP, 0, folder, -1, out, MAX_PATH);
    wcscat(out, L"\\");
    wcscat(out, name);
}

int main(int argc, char **argv) {
    if (argc != 6) {
        printf("usage: path_check <dll> <folder> <loader image> <firmware image> <com>\n");
        return 2;
    }
    const char *folder = argv[2];
    wchar_t dir[MAX_PATH], file[MAX_PATH], source[MAX_PATH];
    static wchar_t long_file[2][1024], long_dir[1024];
    joined(dir, folder, L"J\u00fcrgen");
    CreateDirectoryW(dir, NULL);
    const char *sources[2] = {argv[3], argv[4]};
    const wchar_t *names[2] = {L"J\u00fcrgen\\loader.hex", L"J\u00fcrgen\\firmware.hex"};
    for (int i = 0; i < 2; ++i) {
        MultiByteToWideChar(CP_ACP, 0, sources[i], -1, source, MAX_PATH);
        joined(file, folder, names[i]);
        if (!CopyFileW(source, file, FALSE)) {
            printf("FAILED: the image could not be copied into the folder (error %lu)\n", GetLastError());
            return 1;
        }
    }
    for (int i = 0; i < 2; ++i) {
        wcscpy(long_file[i], L"\\\\?\\");
        MultiByteToWideChar(CP_ACP, 0, folder, -1, long_file[i] + 4, 900);
        wcscat(long_file[i], L"\\");
        wcscat(long_file[i], long_names[i]);
    }
    /* every folder of the nest, outermost first */
    for (wchar_t *slash = wcschr(long_file[0] + wcslen(L"\\\\?\\") + wcslen(dir) - wcslen(L"J\u00fcrgen"), L'\\');
         slash; slash = wcschr(slash + 1, L'\\')) {
        wcsncpy(long_dir, long_file[0], (size_t)(slash - long_file[0]));
        long_dir[slash - long_file[0]] = 0;
        CreateDirectoryW(long_dir, NULL);
    }
    for (int i = 0; i < 2; ++i) {
        MultiByteToWideChar(CP_ACP, 0, sources[i], -1, source, MAX_PATH);
        if (!CopyFileW(source, long_file[i], FALSE)) {
            printf("FAILED: the image could not be copied into the long folder (error %lu)\n", GetLastError());
            return 1;
        }
    }
    static char long_ansi[2][2048], long_utf8[2][3072], extended[2][2048];
    for (int i = 0; i < 2; ++i) {
        WideCharToMultiByte(CP_ACP, 0, long_file[i], -1, extended[i], sizeof extended[i], NULL, NULL);
        strcpy(long_ansi[i], extended[i] + 4); /* without \\?\ */
        WideCharToMultiByte(CP_UTF8, 0, long_file[i] + 4, -1, long_utf8[i], sizeof long_utf8[i], NULL, NULL);
        if (strlen(long_ansi[i]) <= MAX_PATH) {
            printf("FAILED: the long path has only %u characters\n", (unsigned)strlen(long_ansi[i]));
            return 1;
        }
    }
    char ansi[2][MAX_PATH * 2], utf8[2][MAX_PATH * 3];
    for (int i = 0; i < 2; ++i) {
        joined(file, folder, names[i]);
        BOOL lossy = FALSE;
        WideCharToMultiByte(CP_ACP, 0, file, -1, ansi[i], sizeof ansi[i], NULL, &lossy);
        WideCharToMultiByte(CP_UTF8, 0, file, -1, utf8[i], sizeof utf8[i], NULL, NULL);
        if (lossy || strcmp(ansi[i], utf8[i]) == 0) {
            printf("FAILED: the ANSI code page (%u) cannot tell the two readings apart\n", GetACP());
            return 1;
        }
    }
    HMODULE m = LoadLibraryA(argv[1]);
    if (!m) {
        printf("FAILED: LoadLibrary\n");
        return 1;
    }
    int_fn open_comx = (int_fn)GetProcAddress(m, "open_comx");
    if (open_comx(atoi(argv[5])) != 0) {
        printf("FAILED: open_comx\n");
        return 1;
    }
    expect_result(m, "ANSI paths", ansi[0], ansi[1], -4);
    expect_result(m, "UTF-8 paths", utf8[0], utf8[1], -4);
    expect_result(m, "long ANSI paths", long_ansi[0], long_ansi[1], -4);
    expect_result(m, "long UTF-8 paths", long_utf8[0], long_utf8[1], -4);
    expect_result(m, "\\\\?\\ paths", extended[0], extended[1], -4);
    strcat(utf8[0], ".missing");
    expect_result(m, "a missing UTF-8 path", utf8[0], utf8[1], -1);
    FreeLibrary(m);
    if (failures) return 1;
    printf("paths: ANSI, UTF-8 and long paths open (%d-bit)\n", (int)(sizeof(void *) * 8));
    return 0;
}
