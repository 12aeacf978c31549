/*
 * Tells a file's format from its leading bytes. sniff_format tries the fixed signatures first,
 * then the formats whose mark is not one plain prefix (WebP, the Netpbm family, ISO media brands),
 * and last searches the head for an SVG root element; the first match wins. format_name and
 * undecodable_image then work on the resulting value alone.
 */
#include "engine/file_format.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace lumo {

namespace {

struct Signature {
    // A view with its own length, because some signatures contain zero bytes: "II*\0"sv has 4
    // bytes, where a C string would end after 3.
    std::string_view bytes;
    FileFormat format;
};

using namespace std::string_view_literals;

// Each at the start of the file.
constexpr Signature signatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, FileFormat::png},
    {"\xFF\xD8"sv, FileFormat::jpeg},
    {"BM"sv, FileFormat::bmp},
    {"II*\0"sv, FileFormat::tiff},
    {"MM\0*"sv, FileFormat::tiff},
    {"%PDF-"sv, FileFormat::pdf},
    {"GIF87a"sv, FileFormat::gif},
    {"GIF89a"sv, FileFormat::gif},
    {"8BPS"sv, FileFormat::psd},
    {"\0\0\1\0"sv, FileFormat::ico},
    {"v/1\x01"sv, FileFormat::openexr},
    {"\xFF\x0A"sv, FileFormat::jpeg_xl},
    {"\0\0\0\x0cJXL \r\n\x87\n"sv, FileFormat::jpeg_xl},
};

// ISO media files ("ftyp" box at byte 4) by their major brand at byte 8.
constexpr Signature brands[] = {
    {"heic"sv, FileFormat::heic},
    {"heix"sv, FileFormat::heic},
    {"mif1"sv, FileFormat::heif},
    {"avif"sv, FileFormat::avif},
};

// How far into the file an SVG's root element is looked for.
constexpr size_t svg_window = 256;

// The length is tested before the bytes are touched, so input too short for a signature simply
// does not match.
bool has_at(const unsigned char* data, size_t size, size_t at, std::string_view bytes) {
    return size >= at + bytes.size() && std::memcmp(data + at, bytes.data(), bytes.size()) == 0;
}

}  // namespace

FileFormat sniff_format(const unsigned char* data, size_t size) {
    for (const Signature& signature : signatures) {
        if (has_at(data, size, 0, signature.bytes)) {
            return signature.format;
        }
    }
    // Bytes 4 to 7 hold the RIFF chunk's length, which differs from file to file, so they are
    // skipped.
    if (has_at(data, size, 0, "RIFF"sv) && has_at(data, size, 8, "WEBP"sv)) {
        return FileFormat::webp;
    }
    // Netpbm (P1-P6), float maps (PF, Pf) and PAM (P7).
    if (size >= 3 && data[0] == 'P' && data[1] != 0 && std::strchr("1234567Ff", data[1])) {
        return FileFormat::pnm;
    }
    if (has_at(data, size, 4, "ftyp"sv)) {
        // A brand outside the table, such as "mp42", does not return here; it falls through to the
        // SVG search.
        for (const Signature& brand : brands) {
            if (has_at(data, size, 8, brand.bytes)) {
                return brand.format;
            }
        }
    }
    // Searched rather than matched at the start, since an XML declaration or comments may come
    // before the root element. Shorter input is searched whole.
    const std::string_view head(reinterpret_cast<const char*>(data), std::min(size, svg_window));
    if (head.find("<svg") != std::string_view::npos) {
        return FileFormat::svg;
    }
    return FileFormat::unknown;
}

// Without a default case, a compiler can warn when a new format has no name; the last return
// covers values outside the enumeration.
std::string format_name(FileFormat format) {
    switch (format) {
    case FileFormat::unknown: return "";
    case FileFormat::png: return "PNG";
    case FileFormat::jpeg: return "JPEG";
    case FileFormat::bmp: return "BMP";
    case FileFormat::tiff: return "TIFF";
    case FileFormat::webp: return "WebP";
    case FileFormat::pnm: return "PNM";
    case FileFormat::pdf: return "PDF";
    case FileFormat::gif: return "GIF";
    case FileFormat::psd: return "PSD";
    case FileFormat::ico: return "ICO";
    case FileFormat::openexr: return "OpenEXR";
    case FileFormat::jpeg_xl: return "JPEG XL";
    case FileFormat::heic: return "HEIC";
    case FileFormat::heif: return "HEIF";
    case FileFormat::avif: return "AVIF";
    case FileFormat::svg: return "SVG";
    }
    return "";
}

bool undecodable_image(FileFormat format) {
    // Rests on the order of FileFormat, where gif is the first of the formats that the decoder
    // cannot read. A new decodable format must be placed before gif, an undecodable one after it.
    return format >= FileFormat::gif;
}

}  // namespace lumo
