// Helpers shared by the benchmark programs: timing, medians, command-line
// options, the weights folder to use and the machine's load.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Uses a monotonic clock, so a change of the system time during a run can't distort the result.
// The double period keeps fractions: 1500 microseconds come back as 1.5.
inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds taken by one call of `fn`.
template <typename Fn>
double time_ms(Fn&& fn) {
    const Clock::time_point start = Clock::now();
    fn();
    return ms_since(start);
}

// `warmup` untimed calls, then `reps` timed ones.
template <typename Fn>
std::vector<double> samples_ms(int reps, int warmup, Fn&& fn) {
    for (int i = 0; i < warmup; ++i) {
        fn();
    }
    std::vector<double> samples;
    samples.reserve(reps);
    for (int i = 0; i < reps; ++i) {
        // `fn` is passed as an lvalue, not forwarded, because the same callable has to serve every
        // repetition.
        samples.push_back(time_ms(fn));
    }
    return samples;
}

// Round-robin timing: each repetition calls every function once, in turn, so
// that a change of load during the run affects all of them alike.
// Returns one list of samples per function.
inline std::vector<std::vector<double>> interleaved_ms(int reps, int warmup,
                                                       const std::vector<std::function<void()>>& fns) {
    std::vector<std::vector<double>> samples(fns.size());
    // Negative rounds are the warm-up: with `warmup` 2 and `reps` 15, `rep` runs from -2 to 14,
    // which makes 17 rounds of which 15 are kept. Warm-up calls are timed too and their figures
    // dropped.
    for (int rep = -warmup; rep < reps; ++rep) {
        for (size_t i = 0; i < fns.size(); ++i) {
            const double ms = time_ms(fns[i]);
            if (rep >= 0) {
                samples[i].push_back(ms);
            }
        }
    }
    return samples;
}

inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

inline double minimum(const std::vector<double>& values) {
    // The empty case must come first: min_element would return end(), which can't be dereferenced.
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// Command line: "--name value" pairs.
struct Options {
    std::vector<std::string> args;

    // Skips the program name in argv[0]. The help flag is recognised at any position, even where a
    // value is expected.
    Options(int argc, char** argv) : args(argv + 1, argv + argc) {
        for (const std::string& arg : args) {
            if (arg == "-h" || arg == "--help") {
                help = true;
            }
        }
    }

    std::string get(const std::string& name, const std::string& fallback) const {
        // The first match wins. The bound leaves out the last argument, so a name with no value
        // after it yields the fallback.
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == name) {
                return args[i + 1];
            }
        }
        return fallback;
    }

    int get_int(const std::string& name, int fallback) const {
        const std::string value = get(name, "");
        // An empty value counts as absent. Text that doesn't start with a number makes stoi throw.
        return value.empty() ? fallback : std::stoi(value);
    }

    std::vector<int> get_ints(const std::string& name, const std::vector<int>& fallback) const {
        const std::string value = get(name, "");
        if (value.empty()) {
            return fallback;
        }
        std::vector<int> out;
        std::stringstream stream(value);
        std::string item;
        // "1,2,3" gives {1, 2, 3}, and a trailing comma adds nothing. An empty item between two
        // commas reaches stoi, which throws.
        while (std::getline(stream, item, ',')) {
            out.push_back(std::stoi(item));
        }
        return out;
    }

    bool help = false;
};

inline bool file_exists(const std::string& path) {
    struct stat info;
    // Directories count as existing too, and a path that can't be examined for whatever reason
    // counts as missing.
    return ::stat(path.c_str(), &info) == 0;
}

inline bool has_files(const std::string& dir, std::initializer_list<const char*> files) {
    for (const char* file : files) {
        if (!file_exists(dir + "/" + file)) {
            return false;
        }
    }
    return true;
}

inline void run_or_throw(const std::string& command) {
    // endl flushes, so this line appears before anything the command itself prints.
    std::cout << "running: " << command << std::endl;
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

struct Weights {
    std::string dir;
    std::string kind;
    bool real = false;
};

// The folder given with --weights; else the repository's weights/ when it
// holds `files`; else (or with "--weights contract") the tiny contract models,
// written into the build folder the first time. Prints the choice.
inline Weights choose_weights(const Options& options, std::initializer_list<const char*> files) {
    Weights weights;
    const std::string given = options.get("--weights", "");
    const std::string repository = std::string(LUMO_SOURCE_DIR) + "/weights";
    // A given folder is accepted without looking for the files in it. The word "contract" fails
    // both this test and the next, and so reaches the last branch.
    if (!given.empty() && given != "contract") {
        weights = {given, "given folder", true};
    } else if (given.empty() && has_files(repository, files)) {
        weights = {repository, "real weights (PP-OCR based)", true};
    } else {
        const std::string contract = std::string(LUMO_BENCH_BINARY_DIR) + "/contract_models";
        // Models already in the build folder are reused as they are; after a change to the script
        // they must be deleted to be written again. Only the script's standard output is
        // discarded, so its error messages still show.
        if (!has_files(contract, files)) {
            run_or_throw(std::string(LUMO_BENCH_PYTHON) + " " + LUMO_SOURCE_DIR +
                         "/tests/models/contract_models.py " + contract + " > /dev/null");
        }
        weights = {contract, "contract models (tiny stand-ins: network times are not those of real models)",
                   false};
    }
    std::cout << "models: " << weights.kind << " in " << weights.dir << '\n';
    return weights;
}

// One line on the machine: cores and load average, which matter for every figure.
inline std::string machine_line() {
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    // Where /proc/loadavg can't be read, the three strings stay empty and the line is still
    // produced.
    loadavg >> one >> five >> fifteen;
    std::ostringstream text;
    text << "machine: " << std::thread::hardware_concurrency() << " hardware threads, load average " << one
         << ' ' << five << ' ' << fifteen;
    return text.str();
}

inline std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
    return buffer;
}

// Left-aligned first column, right-aligned others.
class Table {
public:
    // The header is stored as row 0, which print() relies on to place the rule under it.
    explicit Table(std::vector<std::string> header) { rows.push_back(std::move(header)); }

    void add(std::vector<std::string> row) { rows.push_back(std::move(row)); }

    void print(std::ostream& out) const {
        std::vector<size_t> widths;
        for (const auto& row : rows) {
            // Rows may differ in length: the widths grow to the longest row, and a shorter row
            // just ends early.
            widths.resize(std::max(widths.size(), row.size()), 0);
            for (size_t c = 0; c < row.size(); ++c) {
                widths[c] = std::max(widths[c], display_width(row[c]));
            }
        }
        for (size_t r = 0; r < rows.size(); ++r) {
            for (size_t c = 0; c < rows[r].size(); ++c) {
                const std::string& cell = rows[r][c];
                // Padding is built by hand because stream widths count bytes, not characters. The
                // subtraction can't go below zero, as the width is the maximum over the column,
                // this cell included.
                const std::string pad(widths[c] - display_width(cell), ' ');
                out << (c ? "  " : "") << (c == 0 ? cell + pad : pad + cell);
            }
            out << '\n';
            if (r == 0) {
                size_t total = 0;
                for (size_t w : widths) {
                    total += w + 2;
                }
                // The last column has no separator after it, hence the 2 taken off: widths 4 and 9
                // give 6 + 11 - 2 = 15, the same as 4 + 2 + 9. The table needs at least one
                // column, since `total` is unsigned.
                out << std::string(total - 2, '-') << '\n';
            }
        }
    }

private:
    static size_t display_width(const std::string& text) {
        size_t count = 0;
        for (unsigned char c : text) {
            // Counts UTF-8 code points by leaving out continuation bytes, whose top two bits are
            // 10. A two-byte letter such as C3 A9 counts once.
            count += (c & 0xC0) != 0x80;
        }
        return count;
    }

    std::vector<std::vector<std::string>> rows;
};

}  // namespace bench
