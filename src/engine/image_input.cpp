#include "engine/image_input.hpp"

#include "engine/file_format.hpp"
#include "lumo/tiff_document.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace lumo {

std::vector<unsigned char> read_file(const std::string& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        return {};
    }
    std::vector<unsigned char> data;
    unsigned char chunk[1 << 16];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) {
        data.insert(data.end(), chunk, chunk + got);
    }
    // A directory opens but cannot be read: that is no image either.
    return std::ferror(file.get()) ? std::vector<unsigned char>() : data;
}

namespace {

uint32_t be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
uint32_t le16(const unsigned char* p) { return (uint32_t(p[1]) << 8) | p[0]; }
uint32_t le32(const unsigned char* p) { return (le16(p + 2) << 16) | le16(p); }
uint32_t le24(const unsigned char* p) { return (uint32_t(p[2]) << 16) | le16(p); }

std::optional<ImageHeader> png_header(const unsigned char* data, size_t size) {
    if (size < 33 || std::memcmp(data + 12, "IHDR", 4) != 0) {
        return std::nullopt;
    }
    const int colour_type = data[25];
    ImageHeader header{be32(data + 16), be32(data + 20), colour_type == 4 || colour_type == 6};
    // A palette or colour image may carry its transparency in a tRNS chunk before the pixels.
    for (size_t at = 8; !header.has_alpha && at + 8 <= size;) {
        const size_t length = be32(data + at);
        if (std::memcmp(data + at + 4, "IDAT", 4) == 0) {
            break;
        }
        header.has_alpha = std::memcmp(data + at + 4, "tRNS", 4) == 0 && colour_type != 0;
        if (length > size - at - 8) {
            break;
        }
        at += 12 + length;
    }
    return header;
}

std::optional<ImageHeader> jpeg_header(const unsigned char* data, size_t size) {
    size_t at = 2;
    while (at + 4 <= size) {
        if (data[at] != 0xFF) {
            return std::nullopt;
        }
        const unsigned char marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length follows
            at += 2;
            continue;
        }
        const size_t length = be16(data + at + 2);
        // Start of frame: every kind except DHT (C4), JPG (C8) and DAC (CC).
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 9 > size) {
                return std::nullopt;
            }
            const uint32_t height = be16(data + at + 5);
            const uint32_t width = be16(data + at + 7);
            // A height of 0 is given later (DNL): leave the size to the decoder.
            return height > 0 ? std::optional<ImageHeader>(ImageHeader{width, height, false}) : std::nullopt;
        }
        if (marker == 0xDA || length < 2) {  // pixels before any frame header
            return std::nullopt;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<ImageHeader> bmp_header(const unsigned char* data, size_t size) {
    if (size < 26) {
        return std::nullopt;
    }
    if (le32(data + 14) == 12) {  // OS/2 core header: 16-bit sides
        return ImageHeader{le16(data + 18), le16(data + 20), false};
    }
    // The height is negative for rows stored top down. A 32-bit image's fourth
    // byte is read as colour, as the decoder does: many writers leave it 0.
    const int32_t height = static_cast<int32_t>(le32(data + 22));
    const uint32_t rows = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
    return ImageHeader{le32(data + 18), rows, false};
}

std::optional<ImageHeader> tiff_header(const unsigned char* data, size_t size) {
    if (size < 8) {
        return std::nullopt;
    }
    const bool little = data[0] == 'I';
    auto u16 = [&](size_t at) { return little ? le16(data + at) : be16(data + at); };
    auto u32 = [&](size_t at) { return little ? le32(data + at) : be32(data + at); };
    const size_t ifd = u32(4);
    if (ifd > size || size - ifd < 2) {
        return std::nullopt;
    }
    const size_t entries = u16(ifd);
    ImageHeader header{0, 0, false};
    uint32_t photometric = 2;
    uint32_t samples = 1;
    for (size_t i = 0; i < entries; ++i) {
        const size_t at = ifd + 2 + 12 * i;
        if (at + 12 > size) {
            return std::nullopt;
        }
        const uint32_t tag = u16(at);
        const uint32_t type = u16(at + 2);
        const uint32_t value = type == 3 ? u16(at + 8) : u32(at + 8);  // SHORT or LONG
        if (tag == 256) {
            header.width = value;
        } else if (tag == 257) {
            header.height = value;
        } else if (tag == 262) {
            photometric = value;
        } else if (tag == 277) {
            samples = value;
        }
    }
    // A sample beyond gray (photometric 0, 1) or colour (2) is alpha to the decoder.
    header.has_alpha = (photometric <= 1 && samples >= 2) || (photometric == 2 && samples >= 4);
    return header.width > 0 && header.height > 0 ? std::optional<ImageHeader>(header) : std::nullopt;
}

std::optional<ImageHeader> webp_header(const unsigned char* data, size_t size) {
    if (size < 30) {
        return std::nullopt;
    }
    const unsigned char* chunk = data + 12;
    if (std::memcmp(chunk, "VP8X", 4) == 0) {
        return ImageHeader{le24(data + 24) + 1, le24(data + 27) + 1, (data[20] & 0x10) != 0};
    }
    if (std::memcmp(chunk, "VP8L", 4) == 0 && data[20] == 0x2F) {
        const uint32_t bits = le32(data + 21);
        return ImageHeader{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, ((bits >> 28) & 1) != 0};
    }
    if (std::memcmp(chunk, "VP8 ", 4) == 0 && data[23] == 0x9D && data[24] == 0x01 && data[25] == 0x2A) {
        return ImageHeader{le16(data + 26) & 0x3FFF, le16(data + 28) & 0x3FFF, false};
    }
    return std::nullopt;
}

// Netpbm (P1-P6), float maps (PF, Pf) and PAM (P7, with WIDTH and HEIGHT lines).
std::optional<ImageHeader> pnm_header(const unsigned char* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 512));
    std::istringstream stream(text.substr(2));
    std::vector<std::string> tokens;
    for (std::string line; std::getline(stream, line) && tokens.size() < 4;) {
        std::istringstream words(line.substr(0, line.find('#')));
        for (std::string word; words >> word;) {
            tokens.push_back(word);
        }
    }
    uint64_t width = 0;
    uint64_t height = 0;
    if (data[1] == '7') {
        // Not all PAM fields are needed: the first WIDTH and HEIGHT.
        std::istringstream lines(text);
        for (std::string key; lines >> key;) {
            if (key == "ENDHDR") {
                break;
            }
            if (key == "WIDTH" && !width) {
                lines >> width;
            } else if (key == "HEIGHT" && !height) {
                lines >> height;
            }
        }
    } else if (tokens.size() >= 2) {
        width = std::strtoull(tokens[0].c_str(), nullptr, 10);
        height = std::strtoull(tokens[1].c_str(), nullptr, 10);
    }
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) {
        return std::nullopt;
    }
    return ImageHeader{static_cast<uint32_t>(width), static_cast<uint32_t>(height), false};
}

}  // namespace

std::optional<ImageHeader> read_image_header(const unsigned char* data, size_t size) {
    switch (sniff_format(data, size)) {
    case FileFormat::png: return png_header(data, size);
    case FileFormat::jpeg: return jpeg_header(data, size);
    case FileFormat::bmp: return bmp_header(data, size);
    case FileFormat::tiff: return tiff_header(data, size);
    case FileFormat::webp: return webp_header(data, size);
    case FileFormat::pnm: return pnm_header(data, size);
    default: return std::nullopt;
    }
}

cv::Mat decode_image(const unsigned char* data, size_t size, int64_t max_pixels, const std::string& source) {
    if (size == 0 || size > static_cast<size_t>(INT_MAX)) {
        return {};
    }
    const std::optional<ImageHeader> header = read_image_header(data, size);
    if (header) {
        check_pixel_limit(header->width, header->height, max_pixels, source);
    }
    // libtiff, unlike OpenCV's reader, reports a damaged frame rather than
    // giving it back blank, and reads floating-point grey.
    if (sniff_format(data, size) == FileFormat::tiff) {
        return TiffDocument(data, size, source.empty() ? std::to_string(size) + " bytes" : source, max_pixels).read(0);
    }
    // Only an image with alpha is read unchanged: that flag would also skip
    // the turn that a JPEG's orientation tag asks for. Any depth is kept, to
    // be scaled to 8 bits rather than cut.
    const int flags = header && header->has_alpha ? cv::IMREAD_UNCHANGED : cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH;
    const cv::Mat encoded(1, static_cast<int>(size), CV_8U, const_cast<unsigned char*>(data));
    cv::Mat image = cv::imdecode(encoded, flags);
    if (!image.empty()) {
        // Formats without a header reader here are checked once decoded.
        check_pixel_limit(image.cols, image.rows, max_pixels, source);
    }
    return image;
}

}  // namespace lumo
