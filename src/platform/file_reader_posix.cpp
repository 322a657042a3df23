#include "platform/file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FileReader::~FileReader() { close(); }

bool FileReader::open(const char* path) {
    close();
    if (!path) return false;
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    pos_ = fill_ = 0;
    failed_ = false;
    return fd_ >= 0;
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
