#include "format/regular_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__unix__) || defined(__APPLE__)
#define VYN_POSIX_FILES 1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#else
#include <filesystem>
#include <fstream>
#include <system_error>
#endif

namespace vyn {

namespace {

#if VYN_POSIX_FILES

// Reads one open descriptor by absolute offsets. Block reads go straight into the caller's
// buffer; the small buffer serves only single characters.
class DescriptorBuffer : public std::streambuf {
public:
    // The regular file at `path`, or null. The descriptor is checked, not the name: the name can
    // be swapped for a FIFO or a directory between a check of it and an open.
    static std::unique_ptr<DescriptorBuffer> open(const std::string& path) {
        if (path.find('\0') != std::string::npos) {
            return nullptr;  // c_str() would cut the name short
        }
        auto file = std::make_unique<DescriptorBuffer>();
        // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, with the interpreter
        // lock held. O_NOCTTY: a terminal opened here does not become the controlling one.
        file->fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat status;
        if (file->fd_ < 0 || ::fstat(file->fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
            return nullptr;
        }
        return file;
    }

    DescriptorBuffer() = default;
    DescriptorBuffer(const DescriptorBuffer&) = delete;
    DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
    ~DescriptorBuffer() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

protected:
    int_type underflow() override {
        if (gptr() == egptr()) {
            const std::streamsize n = read_at(next_, chars_, sizeof(chars_));
            setg(chars_, chars_, chars_ + n);
            next_ += n;
        }
        return gptr() == egptr() ? traits_type::eof() : traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* s, std::streamsize count) override {
        const std::streamsize buffered = std::min<std::streamsize>(count, egptr() - gptr());
        std::memcpy(s, gptr(), static_cast<std::size_t>(buffered));
        gbump(static_cast<int>(buffered));
        const std::streamsize direct = read_at(next_, s + buffered, count - buffered);
        next_ += direct;
        return buffered + direct;
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        off_type base = 0;
        if (dir == std::ios_base::cur) {
            base = next_ - (egptr() - gptr());
        } else if (dir == std::ios_base::end) {
            struct stat status;
            if (::fstat(fd_, &status) != 0) {
                return pos_type(off_type(-1));
            }
            base = status.st_size;
        }
        if (offset > std::numeric_limits<off_type>::max() - base) {
            return pos_type(off_type(-1));
        }
        return seekpos(pos_type(base + offset), which);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in) || off_type(position) < 0) {
            return pos_type(off_type(-1));
        }
        next_ = off_type(position);
        setg(chars_, chars_, chars_);
        return position;
    }

private:
    // Up to `count` bytes from `offset` on, fewer only at the end of the file or on an error.
    std::streamsize read_at(off_type offset, char* s, std::streamsize count) {
        std::streamsize done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, s + done, static_cast<std::size_t>(count - done),
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += n;
        }
        return done;
    }

    int fd_ = -1;
    off_type next_ = 0;  // file offset of the byte after the buffered ones
    char chars_[256];
};

std::unique_ptr<std::streambuf> open_regular_file(const std::string& path) {
    return DescriptorBuffer::open(path);
}

#else

// Without a way to open a file without blocking, the name is checked first, then opened.
std::unique_ptr<std::streambuf> open_regular_file(const std::string& path) {
    std::error_code ec;
    auto file = std::make_unique<std::filebuf>();
    if (!std::filesystem::is_regular_file(std::filesystem::path(path), ec) ||
        file->open(path, std::ios::in | std::ios::binary) == nullptr) {
        return nullptr;
    }
    return file;
}

#endif

}  // namespace

RegularFileStream::RegularFileStream(const std::string& path) : std::istream(nullptr), file_(open_regular_file(path)) {
    // Without a buffer the stream stays in the failed state it started in.
    if (file_) {
        rdbuf(file_.get());
    }
}

}  // namespace vyn
