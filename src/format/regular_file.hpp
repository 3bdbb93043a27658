#pragma once

#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace vyn {

// `path` opened for binary reading when it names a regular file (after links), with every read
// going to the file that was checked, whatever the name points at by then. Anything else (a
// directory, a FIFO, a device, a name that cannot be opened) leaves the stream closed and failed,
// so that its first read reports the failure. Opening never blocks.
class RegularFileStream : public std::istream {
public:
    explicit RegularFileStream(const std::string& path);
    bool is_open() const { return file_ != nullptr; }

private:
    std::unique_ptr<std::streambuf> file_;
};

}  // namespace vyn
