/*
 * Declares static, stateless queries that take a model file's path and return a verdict or string
 * map.
 */
#pragma once

#include <map>
#include <string>

namespace vyn {

class ModelLoader {
public:
    static bool validate_file(const std::string& path);
    static std::map<std::string, std::string> get_file_info(const std::string& path);
    static std::map<std::string, std::string> inspect_model(const std::string& path);
};

}  // namespace vyn
