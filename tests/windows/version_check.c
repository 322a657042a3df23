/* Reads the version resource of each file as Windows shows it (GetFileVersionInfo): the fixed
 * numbers and the string table's ProductVersion and FileVersion must be the expected version,
 * OriginalFilename the file's own name, FileType a DLL or a program as the name says.
 *   version_check.exe VERSION FILE...   last line: "version resource: VERSION in N files (B-bit)" */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Checks the version resource of each file named on the command line against one expected version.
   main() runs check_file() once per file, and check_file() reports each mismatch through fail(),
   which prints it and adds to this counter. A mismatch does not stop the run, so one run lists the
   problems of all files. The counter alone decides the exit code: it counts failed checks, not
   files. */
static int failures = 0;

static void fail(const char *file, const char *what) {
    printf("FAIL: %s: %s\n", file, what);
    failures++;
}

/* Gives a string of the one table this key names, or "" when it is absent or empty, so callers can
   pass the result straight to strcmp. The pointer leads into info and is good only until info is
   freed. */
static const char *text_value(void *info, const char *name) {
    char key[96];
    char *value = NULL;
    UINT length = 0;
    snprintf(key, sizeof key, "\\StringFileInfo\\040904B0\\%s", name);
    return VerQueryValueA(info, key, (void **)&value, &length) && length ? value : "";
}

static void check_file(const char *version, const char *file) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(file, &ignored);
    if (size == 0) {
        fail(file, "no version resource");
        return;
    }
    void *info = malloc(size);
    if (!info || !GetFileVersionInfoA(file, 0, size, info)) {
        fail(file, "GetFileVersionInfo failed");
        /* free() takes the null of a failed malloc as well, so both failures share this path. */
        free(info);
        return;
    }
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    unsigned major = 0, minor = 0, patch = 0;
    /* Parts missing from the text stay 0, while the string checks below still want the text
       exactly as given. */
    sscanf(version, "%u.%u.%u", &major, &minor, &patch);
    if (!VerQueryValueA(info, "\\", (void **)&fixed, &length) || length < sizeof *fixed) {
        fail(file, "no fixed file information");
    } else {
        /* Each 32-bit field holds two 16-bit parts. For 1.2.3, MS must be 65538 (1 * 65536 + 2)
           and LS 196608 (3 * 65536), so the fourth part has to be 0. The product numbers are
           compared with the file numbers, which ties them to the version too. */
        if (fixed->dwFileVersionMS != ((major << 16) | minor) || fixed->dwFileVersionLS != (patch << 16) ||
            fixed->dwProductVersionMS != fixed->dwFileVersionMS || fixed->dwProductVersionLS != fixed->dwFileVersionLS)
            fail(file, "the fixed version numbers are not the version");
        const char *dot = strrchr(file, '.');
        DWORD want = dot && _stricmp(dot, ".dll") == 0 ? VFT_DLL : VFT_APP;
        if (fixed->dwFileType != want) fail(file, "the file type is not that of its name");
    }
    if (strcmp(text_value(info, "ProductVersion"), version) != 0) fail(file, "ProductVersion differs");
    if (strcmp(text_value(info, "FileVersion"), version) != 0) fail(file, "FileVersion differs");
    const char *base = strrchr(file, '\\');
    /* For "out\a.dll" the base is "a.dll"; a name without a backslash is used whole. */
    base = base ? base + 1 : file;
    if (_stricmp(text_value(info, "OriginalFilename"), base) != 0) fail(file, "OriginalFilename differs");
    printf("%s: %s, %s\n", base, text_value(info, "FileDescription"), text_value(info, "ProductVersion"));
    free(info);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        printf("usage: version_check.exe VERSION FILE...\n");
        return 2;
    }
    for (int i = 2; i < argc; i++) check_file(argv[1], argv[i]);
    if (failures) {
        printf("version resource: %d check(s) failed\n", failures);
        return 1;
    }
    /* The bit count is the pointer size of this program, not something read from the files. */
    printf("version resource: %s in %d files (%d-bit)\n", argv[1], argc - 2, (int)(sizeof(void *) * 8));
    return 0;
}
