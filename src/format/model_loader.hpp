#pragma once

#include <fstream>
#include <map>
#include <string>

namespace vyn {

// `path` opened for binary reading if it names a regular file; otherwise (a directory, a FIFO,
// a device) a closed stream, whose first read reports the failure.
std::ifstream open_model_stream(const std::string& path);

class ModelLoader {
public:
    static bool validate_file(const std::string& path);
    static std::map<std::string, std::string> get_file_info(const std::string& path);
    static std::map<std::string, std::string> inspect_model(const std::string& path);
};

}  // namespace vyn
