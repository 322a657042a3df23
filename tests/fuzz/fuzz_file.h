// The fuzz input as a file the library opens by path: a memfd, named through /proc/self/fd.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class FuzzFile {
public:
    FuzzFile() {
        fd_ = memfd_create("ostrana-fuzz-image", 0);
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    // Replaces the content; the library's own opens start at offset 0.
    const char* hold(const unsigned char* data, std::size_t size) {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
        return path_.c_str();
    }

private:
    int fd_ = -1;
    std::string path_;
};

#define FUZZ_CHECK(cond, ...)                                  \
    do {                                                       \
        if (!(cond)) {                                         \
            std::fprintf(stderr, "check failed: %s: ", #cond); \
            std::fprintf(stderr, __VA_ARGS__);                 \
            std::fprintf(stderr, "\n");                        \
            std::abort();                                      \
        }                                                      \
    } while (0)
