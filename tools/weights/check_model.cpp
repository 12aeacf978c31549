// check_model: loads an ONNX model with ONNX Runtime, prints its declared
// inputs and outputs, and optionally runs it on one float32 input.
//
//   check_model MODEL
//   check_model MODEL INPUT.f32 D0 D1 D2 D3 OUTPUT.f32
//
// INPUT.f32 holds D0*D1*D2*D3 raw native float32 values fed to input 0. The
// first output must be float32; its values go raw to OUTPUT.f32 and its name
// and shape are printed as "ran <name> [d0, d1, ...]".
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Joins the dimensions with a separator placed before every element but the first, so {1, 3, 224}
// gives "[1, 3, 224]" and an empty shape, a scalar, gives "[]".
std::string shape_text(const std::vector<int64_t>& shape) {
    std::ostringstream out;
    out << '[';
    for (size_t i = 0; i < shape.size(); ++i) {
        out << (i ? ", " : "") << shape[i];
    }
    out << ']';
    return out.str();
}

// Prints the declared signature, not the shapes of a run: a dimension the model leaves dynamic
// shows up as -1, and the element type is printed as its numeric ONNX enum value.
void print_signature(Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < session.GetInputCount(); ++i) {
        // Keep the TypeInfo in a named variable: info is a view into it and must not outlive it.
        const Ort::TypeInfo type = session.GetInputTypeInfo(i);
        const auto info = type.GetTensorTypeAndShapeInfo();
        std::cout << "input " << session.GetInputNameAllocated(i, allocator).get() << ' '
                  << shape_text(info.GetShape()) << " type " << info.GetElementType() << '\n';
    }
    for (size_t i = 0; i < session.GetOutputCount(); ++i) {
        const Ort::TypeInfo type = session.GetOutputTypeInfo(i);
        const auto info = type.GetTensorTypeAndShapeInfo();
        std::cout << "output " << session.GetOutputNameAllocated(i, allocator).get() << ' '
                  << shape_text(info.GetShape()) << " type " << info.GetElementType() << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    // argc counts the program name, so 2 means MODEL alone and 8 means all seven arguments. Usage
    // errors exit with 2, later failures with 1.
    if (argc != 2 && argc != 8) {
        std::cerr << "usage: check_model MODEL [INPUT.f32 D0 D1 D2 D3 OUTPUT.f32]\n";
        return 2;
    }
    try {
        Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "check_model");
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(1);
        // Loading is itself part of the check: a model that ONNX Runtime rejects throws here and
        // ends in the catch block below.
        Ort::Session session(env, argv[1], options);
        print_signature(session);
        if (argc == 2) {
            return 0;
        }

        std::vector<int64_t> shape;
        size_t count = 1;
        // argv[3] to argv[6] are the dimensions. For 1 3 224 224, count becomes 150528, so the
        // read below asks for 602112 bytes.
        for (int i = 3; i < 7; ++i) {
            shape.push_back(std::strtoll(argv[i], nullptr, 10));
            count *= static_cast<size_t>(shape.back());
        }
        std::vector<float> input(count);
        std::ifstream in(argv[2], std::ios::binary);
        in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(count * sizeof(float)));
        // A short file sets the fail state during read, while a longer one still has a byte to
        // peek at, so both are refused.
        if (!in || in.peek() != std::char_traits<char>::eof()) {
            std::cerr << "input file does not hold exactly " << count << " float32 values\n";
            return 1;
        }

        Ort::AllocatorWithDefaultOptions allocator;
        // The allocated name is freed at the end of this statement, hence the copy into a string
        // that outlives Run.
        const std::string input_name = session.GetInputNameAllocated(0, allocator).get();
        const std::string output_name = session.GetOutputNameAllocated(0, allocator).get();
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        // The tensor wraps the input buffer without copying it, so the vector must stay alive and
        // unresized until Run returns.
        Ort::Value tensor =
            Ort::Value::CreateTensor<float>(memory, input.data(), count, shape.data(), shape.size());
        const char* input_names[] = {input_name.c_str()};
        const char* output_names[] = {output_name.c_str()};
        auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);

        auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
        // This test must precede GetTensorData<float>, which does not convert elements of another
        // type.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            std::cerr << "output " << output_name << " is not float32\n";
            return 1;
        }
        std::cout << "ran " << output_name << ' ' << shape_text(info.GetShape()) << '\n';
        std::ofstream out(argv[7], std::ios::binary);
        // The size comes from the shape the run produced, so dynamic dimensions are resolved here:
        // [1, 1000] writes 4000 bytes.
        out.write(reinterpret_cast<const char*>(outputs.at(0).GetTensorData<float>()),
                  static_cast<std::streamsize>(info.GetElementCount() * sizeof(float)));
        return out ? 0 : 1;
    } catch (const Ort::Exception& e) {
        std::cerr << "ONNX Runtime: " << e.what() << '\n';
        return 1;
    }
}
