#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

FileReader::~FileReader() { close(); }

bool FileReader::open(const char* path) {
    close();
    if (!path) return false;
    pos_ = fill_ = 0;
    failed_ = false;
    size_ = 0;
    // Non-blocking, so a named pipe cannot hold the open; only a regular file is an image
    // (a pipe, a device or a directory could block or never end).
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return false;
    struct stat info;
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        close();
        return false;
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
    return true;
}

void FileReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pos_ = fill_ = 0;
}

int FileReader::refill() {
    if (fd_ < 0 || failed_) return read_failed;
    ssize_t got;
    do {
        got = ::read(fd_, buffer_, capacity);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        failed_ = true;  // a directory, a vanished device: never retried
        return read_failed;
    }
    if (got == 0) return end_of_file;
    pos_ = 1;
    fill_ = static_cast<std::size_t>(got);
    return buffer_[0];
}

}  // namespace platform
