// Reading fuzzer bytes as numbers, and a scratch file per process.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

namespace lumo::fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}

    size_t remaining() const { return size - offset; }

    uint8_t byte() { return offset < size ? data[offset++] : 0; }

    // Any float, with NaN, infinities and huge values made likely.
    float number() {
        switch (byte() % 8) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return std::numeric_limits<float>::infinity();
            case 2: return -std::numeric_limits<float>::infinity();
            case 3: return static_cast<float>(static_cast<int8_t>(byte())) * 1e30f;
            default: {
                float value = 0.0f;
                uint8_t bytes[4] = {byte(), byte(), byte(), byte()};
                std::memcpy(&value, bytes, sizeof(value));
                return value;
            }
        }
    }

    // A value in a small range, for coordinates that should mostly be sensible.
    float coordinate() {
        return byte() % 4 == 0 ? number() : static_cast<float>(byte()) - 32.0f;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t offset = 0;
};

inline std::string scratch_file(const char* name, const uint8_t* data, size_t size) {
    const std::string path = "/tmp/lumo_fuzz_" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace lumo::fuzz
