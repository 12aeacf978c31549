/*
 * Draws numbered, labelled boxes on a copy of an image and stores that copy as a file.
 * check_annotated_target can refuse a target before any work is done, by its extension or because
 * it is the input itself. write_annotated encodes in memory, writes the bytes to a temporary file
 * beside the target and renames that over it, removing the temporary file when a write, the close
 * or the rename fails.
 */
#include "engine/annotation.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace lumo {

cv::Mat annotated_image(const cv::Mat& image, const std::vector<OcrResult>& records) {
    cv::Mat annotated = image.clone();
    // All outlines first: a label may run over a neighbouring box's outline, never the reverse.
    for (const OcrResult& record : records) {
        cv::polylines(annotated, record.box, true, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
    }
    for (size_t i = 0; i < records.size(); ++i) {
        const OcrResult& record = records[i];
        const cv::Rect bounds = cv::boundingRect(record.box);
        // The label's baseline: a box whose top is at row 50 gets 48, one at row 1 gets 0 rather
        // than -1.
        const cv::Point origin(bounds.x, std::max(bounds.y - 2, 0));
        const std::string label = std::to_string(i + 1) + " " + record.text;
        cv::putText(annotated, label, origin, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(200, 200, 0), 1,
                    cv::LINE_AA, false);
    }
    return annotated;
}

// Only the last extension goes: "scans/page.1.jpg" becomes "scans/page.1_annotated.png".
std::string derived_annotated_path(const std::string& filepath) {
    const std::filesystem::path input(filepath);
    return (input.parent_path() / (input.stem().string() + "_annotated.png")).string();
}

namespace {

[[noreturn]] void cannot_write(const std::string& path, const std::string& reason) {
    throw std::runtime_error("Cannot write annotated image: " + path + ": " + reason);
}

// The file name's last extension with its dot, as the image library reads
// it: ".png" for "out.png" and for ".png".
std::string image_extension(const std::string& path) {
    // Cut to the file name first, so that a dot in a folder is not taken for an extension:
    // "out.d/page" has none.
    const std::string name = std::filesystem::path(path).filename().string();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

void check_annotated_target(const std::string& path, const std::string& input) {
    const std::string extension = image_extension(path);
    if (extension.empty() || !cv::haveImageWriter(extension)) {
        cannot_write(path, "no image format for its extension");
    }
    std::error_code error;
    // With the error argument, a target that does not exist yet compares as false instead of
    // throwing. A link to the input counts as the input.
    if (!input.empty() && std::filesystem::equivalent(path, input, error)) {
        cannot_write(path, "it is the input image");
    }
}

void write_annotated(const cv::Mat& annotated, const std::string& path) {
    std::vector<uchar> encoded;
    // Encoding comes before any file is created, so a failure here leaves nothing on disk.
    if (!cv::imencode(image_extension(path), annotated, encoded)) {
        cannot_write(path, "the image library could not encode it");
    }
    // A name of our own in the same folder: a rename stays on one file system.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path target(path);
    // The process id tells processes apart, the counter calls within one: "out/a.png" in process
    // 42 first gives "out/.a.png.42-0.tmp".
    const std::string temporary =
        (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++) + ".tmp"))
            .string();
    // O_EXCL fails on a name that already exists instead of writing into another file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        cannot_write(path, std::strerror(errno));
    }
    size_t written = 0;
    while (written < encoded.size()) {
        const ssize_t n = ::write(fd, encoded.data() + written, encoded.size() - written);
        // A signal interrupted the call before any byte was written; the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved because close and unlink may change errno. A write that returns 0 sets no
            // errno, hence EIO below.
            const int saved = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            cannot_write(path, std::strerror(n < 0 ? saved : EIO));
        }
        // A write may take fewer bytes than asked; the loop goes on from there.
        written += static_cast<size_t>(n);
    }
    // close can report a write error that was delayed, so it is checked first, and on failure the
    // target is never replaced.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        cannot_write(path, std::strerror(saved));
    }
}

}  // namespace lumo
