#include "platform/file_reader.h"

#include <windows.h>

#include <new>

namespace {

// Other readers may share the file (several hosts flashing one image at once); a writer may not,
// so the image cannot change while it is read.
HANDLE open_ansi(const char* path) {
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The path read as UTF-8, for hosts with a UTF-8 code page or that pass UTF-8 whatever theirs is:
// only bytes that are valid UTF-8 and not all ASCII (an ASCII path reads the same both ways).
HANDLE open_utf8(const char* path) {
    bool ascii = true;
    for (const char* c = path; *c; ++c)
        if (static_cast<unsigned char>(*c) >= 0x80) ascii = false;
    if (ascii) return INVALID_HANDLE_VALUE;
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (length <= 0) return INVALID_HANDLE_VALUE;
    wchar_t* wide = new (std::nothrow) wchar_t[static_cast<std::size_t>(length)];
    if (!wide) return INVALID_HANDLE_VALUE;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, length) == length)
        h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    delete[] wide;
    return h;
}

}  // namespace

FileReader::~FileReader() { close(); }

bool FileReader::open(const char* path) {
    close();
    if (!path) return false;
    // The ANSI code page first, as the hosts' own calls read their paths.
    HANDLE h = open_ansi(path);
    if (h == INVALID_HANDLE_VALUE) h = open_utf8(path);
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
