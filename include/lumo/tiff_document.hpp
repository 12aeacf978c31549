// TiffDocument: the frames (pages) of a TIFF file as images, decoded one at a time.
//
//   lumo::TiffDocument tiff("fax.tiff", engine_max_pixels);
//   for (int i = 0; i < tiff.page_count(); ++i)
//       engine.recognize(tiff.read(i), "en");
//
// Reads with libtiff. `read` looks up the frame's directory, refuses a frame
// of more than max_pixels pixels from its width and height before decoding
// it, and decodes it into a new 8-bit, three-channel image in blue-green-red
// order: grey, colour, palette, bilevel (fax) frames of any bit depth through
// libtiff's RGBA reader, floating-point ones (0..1) line by line; alpha is
// composited onto white. Nothing of a frame is kept between calls. One
// document may be read from several threads: reads take turns.
//
// Throws ImageDecodeError "Cannot read image: <path>" (missing, not a TIFF
// or damaged before its first frame); `read` throws std::out_of_range for a
// page index outside the document, ImageTooLarge "Image too large: ..." for a
// frame over max_pixels and ImageDecodeError "Cannot read page <n> of <path>:
// <libtiff's message>" (n counted from 1) for a frame that libtiff reports damaged, so a
// damaged frame never comes back blank. libtiff's messages end up in these
// errors, not on stderr.
#pragma once

#include "lumo/errors.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

struct tiff;

namespace lumo {

struct MemoryFile;

class TiffDocument {
public:
    // The engine's own image limit; pass the engine's so that a page read is never refused later.
    static constexpr int64_t default_max_pixels = 100'000'000;

    explicit TiffDocument(const std::string& path, int64_t max_pixels = default_max_pixels);
    // The bytes of a TIFF file, which must outlive the document; `name` stands for them in messages.
    TiffDocument(const unsigned char* data, size_t size, const std::string& name,
                 int64_t max_pixels = default_max_pixels);
    ~TiffDocument();
    TiffDocument(const TiffDocument&) = delete;
    TiffDocument& operator=(const TiffDocument&) = delete;

    int page_count() const;
    cv::Mat read(int page_index);

    // What libtiff reports through the callbacks it is opened with.
    struct Reports {
        std::string error;    // the latest error
        std::string warning;  // the latest warning
    };

private:
    cv::Mat decode(const std::string& page_name, int rows, int cols);
    ImageDecodeError failure(const std::string& page_name, const std::string& why) const;

    Reports reports;

    std::string path;
    int64_t max_pixels;
    std::unique_ptr<MemoryFile> memory;  // the bytes read, when not a file
    struct tiff* file = nullptr;
    int pages = 0;
    std::mutex read_mutex;
};

}  // namespace lumo
