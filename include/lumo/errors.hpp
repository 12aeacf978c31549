// The errors the engine throws for what a caller can act on, each a
// std::runtime_error so that code catching that keeps working. The Python
// module raises each as an exception class of its own.
//
//   ImageDecodeError   the bytes are no image the engine decodes (damaged, or
//                      not an image at all); UnsupportedFormat when they are
//                      an image of a format it cannot decode, named by format()
//   ImageTooLarge      more pixels than the engine's max_pixels
//   UnknownLanguage    a language code outside the engine's table
//   ModelError         a model that cannot be loaded or run, or whose output
//                      is not what its contract says
#pragma once

#include <stdexcept>
#include <string>

namespace lumo {

class ImageDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UnsupportedFormat : public ImageDecodeError {
public:
    UnsupportedFormat(const std::string& format, const std::string& message)
        : ImageDecodeError(message), format_name(format) {}
    const std::string& format() const { return format_name; }

private:
    std::string format_name;
};

class ImageTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UnknownLanguage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace lumo
