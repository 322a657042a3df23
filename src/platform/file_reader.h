// Sequential reading of an image file, byte by byte, through a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class FileReader {
public:
    static constexpr int end_of_file = -1;
    static constexpr int read_failed = -2;

    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens an existing file for reading; where the system offers that, other readers may share
    // it and writers may not.
    bool open(const char* path);
    void close();
    // The file's size when it was opened (0 if unknown): a hint, the reading goes to its end.
    std::uint64_t size() const { return size_; }
    // The next byte (0..255), end_of_file, or read_failed.
    int next_byte() {
        if (pos_ < fill_) return buffer_[pos_++];
        return refill();
    }

private:
    int refill();

    static constexpr std::size_t capacity = 64 * 1024;
    unsigned char buffer_[capacity];
    std::size_t pos_ = 0;
    std::size_t fill_ = 0;
    bool failed_ = false;
    std::uint64_t size_ = 0;
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace platform
