/*
 * Reads the frames of a TIFF through libtiff, from a path or from bytes in memory, and returns
 * each as a matrix. Both constructors open the file with handlers that store libtiff's messages in
 * reports, then count the frames. The open handle has one current directory, and reports is shared
 * too, so read holds read_mutex while it selects a frame, checks its size and calls decode. There,
 * floating-point frames are read line by line and the others through libtiff's RGBA reader; a
 * frame that fails raises an ImageDecodeError worded from the reports.
 */
#include "lumo/tiff_document.hpp"

#include "imaging/pixels.hpp"

#include <opencv2/imgproc.hpp>
#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace lumo {

// libtiff's file procedures over bytes in memory, which it maps rather than copies.
struct MemoryFile {
    // Borrowed, not copied: the caller's bytes must outlive the document that reads them.
    const unsigned char* data;
    size_t size;
    // The read position. It stays within 0 to size, which memory_read needs for its subtraction
    // not to wrap.
    size_t at;
};

namespace {

// Text beyond 511 characters is cut off; the module prefix is left out when null or empty.
std::string message_of(const char* module, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, arguments);
    return (module && *module ? std::string(module) + ": " : std::string()) + text;
}

// user_data is the Reports given to open_options. A later error replaces an earlier one, and
// returning 1 keeps libtiff from calling its global handler as well.
int keep_error(TIFF*, void* user_data, const char* module, const char* format, va_list arguments) {
    static_cast<TiffDocument::Reports*>(user_data)->error = message_of(module, format, arguments);
    return 1;
}

// A warning (an unknown tag, a count one off) leaves the pixels whole; it only
// explains a failure that follows it without an error of its own.
int keep_warning(TIFF*, void* user_data, const char* module, const char* format, va_list arguments) {
    static_cast<TiffDocument::Reports*>(user_data)->warning = message_of(module, format, arguments);
    return 1;
}

// The caller frees the options once the file is open. libtiff keeps the reports pointer for as
// long as the handle lives, so the Reports must stay at the same address until TIFFClose.
TIFFOpenOptions* open_options(TiffDocument::Reports* reports) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, reports);
    TIFFOpenOptionsSetWarningHandlerExtR(options, keep_warning, reports);
    return options;
}

// Gives fewer bytes near the end: with size 100 and at 90, a request for 20 returns 10, and the
// next one 0.
tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t count) {
    auto* file = static_cast<MemoryFile*>(handle);
    const size_t got = std::min(static_cast<size_t>(count), file->size - file->at);
    std::memcpy(buffer, file->data + file->at, got);
    file->at += got;
    return static_cast<tmsize_t>(got);
}

// Files are opened with "r", so there is nothing to write, but libtiff wants the procedure to be
// present.
tmsize_t memory_write(thandle_t, void*, tmsize_t) {
    return 0;
}

// toff_t is unsigned, so a step backwards arrives as a huge number and the sum wraps to the right
// place: from 100, an offset of -8 gives 92. A position past the end becomes size.
toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    const toff_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->size : 0;
    file->at = static_cast<size_t>(std::min<toff_t>(base + offset, file->size));
    return file->at;
}

// The bytes belong to the caller and the MemoryFile to the document, so closing frees neither.
int memory_close(thandle_t) {
    return 0;
}

toff_t memory_size(thandle_t handle) {
    return static_cast<MemoryFile*>(handle)->size;
}

// Hands out the caller's buffer itself; 1 tells libtiff that the mapping succeeded. The const is
// cast away only to fit the signature.
int memory_map(thandle_t handle, void** base, toff_t* size) {
    auto* file = static_cast<MemoryFile*>(handle);
    *base = const_cast<unsigned char*>(file->data);
    *size = file->size;
    return 1;
}

void memory_unmap(thandle_t, void*, toff_t) {}

}  // namespace

TiffDocument::TiffDocument(const std::string& path, int64_t max_pixels) : path(path), max_pixels(max_pixels) {
    TIFFOpenOptions* options = open_options(&reports);
    file = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!file) {
        throw ImageDecodeError("Cannot read image: " + path);
    }
    // Counted once here, so that page_count and the range check in read need neither the handle
    // nor the lock.
    pages = TIFFNumberOfDirectories(file);
}

TiffDocument::TiffDocument(const unsigned char* data, size_t size, const std::string& name, int64_t max_pixels)
    : path(name), max_pixels(max_pixels), memory(std::make_unique<MemoryFile>(MemoryFile{data, size, 0})) {
    TIFFOpenOptions* options = open_options(&reports);
    // memory.get() is the handle passed back to each procedure. The MemoryFile lives on the heap
    // and is owned by the document, so the pointer holds until the file is closed; name serves
    // only for messages.
    file = TIFFClientOpenExt(name.c_str(), "r", memory.get(), memory_read, memory_write, memory_seek, memory_close,
                             memory_size, memory_map, memory_unmap, options);
    TIFFOpenOptionsFree(options);
    if (!file) {
        throw ImageDecodeError("Cannot read image: " + name);
    }
    pages = TIFFNumberOfDirectories(file);
}

TiffDocument::~TiffDocument() {
    if (file) {
        // Runs before the members are destroyed, so the MemoryFile and reports that libtiff points
        // to are still alive.
        TIFFClose(file);
    }
}

int TiffDocument::page_count() const {
    return pages;
}

cv::Mat TiffDocument::read(int page_index) {
    if (page_index < 0 || page_index >= pages) {
        throw std::out_of_range("Page index " + std::to_string(page_index) + " out of range for " + path +
                                ", which has " + std::to_string(pages) + " pages");
    }
    const std::string page_name = "page " + std::to_string(page_index + 1) + " of " + path;
    const std::lock_guard<std::mutex> lock(read_mutex);
    // Must follow the lock. Without the reset, an error kept from an earlier frame would make
    // decode reject this one.
    reports = {};
    if (!TIFFSetDirectory(file, static_cast<tdir_t>(page_index))) {
        throw failure(page_name, reports.error);
    }
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(file, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(file, TIFFTAG_IMAGELENGTH, &height);
    // From the directory alone: a frame of absurd size would otherwise be allocated whole.
    check_pixel_limit(width, height, max_pixels, page_name);
    // OpenCV takes its sides as int. A missing size tag leaves its 0 from above and ends here too.
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
        throw failure(page_name, std::to_string(width) + " x " + std::to_string(height) + " pixels");
    }
    return decode(page_name, static_cast<int>(height), static_cast<int>(width));
}

// Prefers the given reason, then the last warning, then a fixed phrase.
ImageDecodeError TiffDocument::failure(const std::string& page_name, const std::string& why) const {
    return ImageDecodeError("Cannot read " + page_name + ": " +
                            (!why.empty() ? why : !reports.warning.empty() ? reports.warning : "damaged pixels"));
}

cv::Mat TiffDocument::decode(const std::string& page_name, int rows, int cols) {
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    uint16_t bits = 1;
    uint16_t samples = 1;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t extra = 0;
    uint16_t* extra_kinds = nullptr;
    TIFFGetFieldDefaulted(file, TIFFTAG_SAMPLEFORMAT, &sample_format);
    TIFFGetFieldDefaulted(file, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(file, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(file, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(file, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds);

    // libtiff's RGBA reader takes no floating-point samples: such frames are read line by line.
    if (sample_format == SAMPLEFORMAT_IEEEFP) {
        if (!(bits == 32 || bits == 64) || samples < 1 || samples > 4 || planar != PLANARCONFIG_CONTIG ||
            TIFFIsTiled(file)) {
            throw failure(page_name,
                          "floating-point frames are read with 32 or 64 bits, 1 to 4 samples interleaved, in strips");
        }
        cv::Mat pixels(rows, cols, CV_MAKETYPE(bits == 32 ? CV_32F : CV_64F, samples));
        // Each line is decoded straight into a matrix row, so the two sizes must agree or the
        // write would run past the row. For 100 columns of three 32-bit samples both are 1200
        // bytes.
        if (TIFFScanlineSize64(file) != static_cast<uint64_t>(pixels.step[0])) {
            throw failure(page_name, "unexpected line size");
        }
        for (int row = 0; row < rows; ++row) {
            // A report counts as failure even when the call itself returns success.
            if (TIFFReadScanline(file, pixels.ptr(row), static_cast<uint32_t>(row), 0) < 0 ||
                !reports.error.empty()) {
                throw failure(page_name, reports.error);
            }
        }
        return to_bgr(pixels, ChannelOrder::rgb);
    }
    char why[1024] = "";
    if (!TIFFRGBAImageOK(file, why)) {
        throw failure(page_name, why);
    }
    // Bytes red, green, blue, alpha in memory on a little-endian machine.
    cv::Mat rgba(rows, cols, CV_8UC4);
    // The orientation is named because the plain reader puts the first row at the bottom. The
    // final 1 makes libtiff stop at the first error instead of carrying on with the rest of the
    // frame.
    const bool read = TIFFReadRGBAImageOriented(file, static_cast<uint32_t>(cols), static_cast<uint32_t>(rows),
                                                rgba.ptr<uint32_t>(), ORIENTATION_TOPLEFT, 1);
    if (!read || !reports.error.empty()) {
        throw failure(page_name, reports.error);
    }
    // Extra samples may hold alpha, so all four channels go to to_bgr. Without them the fourth
    // channel is only libtiff's opaque filling and can be dropped.
    if (extra > 0) {
        return to_bgr(rgba, ChannelOrder::rgb);
    }
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    return bgr;
}

}  // namespace lumo
