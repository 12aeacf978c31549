// What a file is, told by its first bytes: names may lie, and bytes in memory
// or on standard input have none. The one table of signatures: the engine's
// header reader, its errors and the Python package all ask it.
#pragma once

#include <cstddef>
#include <string>

namespace lumo {

enum class FileFormat {
    unknown,
    // Decoded by the engine.
    png, jpeg, bmp, tiff, webp, pnm,
    // Read page by page as a document, not by the image decoder.
    pdf,
    // Images the engine's decoder cannot read.
    gif, psd, ico, openexr, jpeg_xl, heic, heif, avif, svg,
};

// The format that `data` (a file's first bytes, 256 are enough) starts; unknown when none.
FileFormat sniff_format(const unsigned char* data, size_t size);

// Its usual name ("PNG", "PDF", "GIF", ...); empty for unknown.
std::string format_name(FileFormat format);

// Whether it is an image format that the engine's decoder cannot read.
bool undecodable_image(FileFormat format);

}  // namespace lumo
