#include "platform/file_reader.h"

#include <windows.h>

FileReader::~FileReader() { close(); }

bool FileReader::open(const char* path) {
    close();
    if (!path) return false;
    // Other readers may share the file (several hosts flashing one image at once); a writer may
    // not, so the image cannot change while it is read.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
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
