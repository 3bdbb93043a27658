#pragma once

#include <exception>
#include <string>

namespace vyn {

// Root of every failure the runtime raises itself. The text is complete, prefix included.
class VYNException : public std::exception {
public:
    explicit VYNException(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }
    // The whole text, embedded NUL bytes included, which what() cannot convey.
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Failures while reading a model file.
class LoaderException : public VYNException {
public:
    explicit LoaderException(const std::string& message) : VYNException("Loader Error: " + message) {}
};

// Failures of the inference engine.
class EngineException : public VYNException {
public:
    explicit EngineException(const std::string& message) : VYNException("Engine Error: " + message) {}
};

}  // namespace vyn
