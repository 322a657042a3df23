#include "platform/file_reader.h"

#include <windows.h>

#include <exception>
#include <string>

namespace platform {

namespace {

// Other readers may share the file (several hosts flashing one image at once); a writer may not,
// so the image cannot change while it is read.
HANDLE open_ansi(const char* path) {
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}
HANDLE open_plain(const wchar_t* path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// text in code page `page` as UTF-16 ("" when it is not valid there).
std::wstring wide_of(const char* text, UINT page) {
    const DWORD flags = page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    int length = MultiByteToWideChar(page, flags, text, -1, nullptr, 0);
    if (length <= 1) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(page, flags, text, -1, &wide[0], length) != length) return std::wstring();
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

// The extended-length form of a path (\\?\C:\..., \\?\UNC\server\share\...), which the wide
// calls open past MAX_PATH whatever the system's long-path setting; "" for a path already in a
// device form (\\?\, \\.\) or one without a drive or share.
std::wstring extended_form(const std::wstring& path) {
    if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0) return std::wstring();
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);  // made absolute, / as \, no . or ..
    if (length == 0) return std::wstring();
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
    if (length == 0 || length >= full.size()) return std::wstring();
    full.resize(length);
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return std::wstring();
}

// The path as given, then in its extended-length form (a path past MAX_PATH fails the plain way).
HANDLE open_wide(const std::wstring& path) {
    if (path.empty()) return INVALID_HANDLE_VALUE;
    HANDLE h = open_plain(path.c_str());
    if (h != INVALID_HANDLE_VALUE) return h;
    std::wstring extended = extended_form(path);
    return extended.empty() ? INVALID_HANDLE_VALUE : open_plain(extended.c_str());
}

// The path read as UTF-8, for hosts with a UTF-8 code page or that pass UTF-8 whatever theirs is:
// only bytes that are valid UTF-8 and not all ASCII (an ASCII path reads the same both ways).
HANDLE open_utf8(const char* path) {
    bool ascii = true;
    for (const char* c = path; *c; ++c)
        if (static_cast<unsigned char>(*c) >= 0x80) ascii = false;
    if (ascii) return INVALID_HANDLE_VALUE;
    return open_wide(wide_of(path, CP_UTF8));
}

}  // namespace

FileReader::~FileReader() { close(); }

bool FileReader::open(const char* path) {
    close();
    if (!path) return false;
    // The ANSI code page first, as the hosts' own calls read their paths; CreateFileA stops at
    // MAX_PATH and takes no long \\?\ path, so the same reading goes to the wide call next. The
    // strings may throw bad_alloc.
    HANDLE h = open_ansi(path);
    try {
        if (h == INVALID_HANDLE_VALUE) h = open_wide(wide_of(path, AreFileApisANSI() ? CP_ACP : CP_OEMCP));
        if (h == INVALID_HANDLE_VALUE) h = open_utf8(path);
    } catch (const std::exception&) {
        return false;
    }
    pos_ = fill_ = 0;
    failed_ = false;
    size_ = 0;
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
    // Only a file on a disk is an image: a pipe or a device could block or never end.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return false;
    }
    handle_ = h;
    LARGE_INTEGER size;
    size_ = GetFileSizeEx(h, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    return true;
}

void FileReader::close() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    pos_ = fill_ = 0;
}

int FileReader::refill() {
    if (!handle_ || failed_) return read_failed;
    DWORD got = 0;
    if (!ReadFile(static_cast<HANDLE>(handle_), buffer_, static_cast<DWORD>(capacity), &got, nullptr)) {
        failed_ = true;  // a vanished device or network file: never retried
        return read_failed;
    }
    if (got == 0) return end_of_file;
    pos_ = 1;
    fill_ = static_cast<std::size_t>(got);
    return buffer_[0];
}

}  // namespace platform
