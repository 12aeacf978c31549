// The one way every model class talks to ONNX Runtime.
//
// Each model object owns an Ort::Env and its Ort::Session(s) by value; these
// helpers open sessions with default options, read input names and shapes,
// wrap caller-owned buffers as tensors without copying, and give checked,
// in-place access to float outputs. Runtime failures surface as Ort::Exception;
// outputs that do not have the shape a model class needs surface as
// std::runtime_error naming the model.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::runtime {

// A session on `model_path` with the runtime's default options on the CPU;
// `threads` > 0 sets the number of threads one run uses (0: the runtime's
// default, one per physical core).
Ort::Session open_session(const Ort::Env& env, const std::string& model_path, int threads = 0);

// A private copy of the name of input `index`, as the session reports it.
std::string input_name(const Ort::Session& session, size_t index);

// The declared shape of input `index`; negative entries are dimensions the model leaves free.
std::vector<int64_t> input_shape(const Ort::Session& session, size_t index);

// The shape a session declares for its output `name`; empty when it has none
// of that name or it is not a tensor (running it will say so).
std::vector<int64_t> declared_output_shape(const Ort::Session& session, const char* name);

// The model's custom metadata under `key`, if it declares one.
std::optional<std::string> metadata_value(const Ort::Session& session, const char* key);

// Memory description for tensors over CPU buffers owned by the caller.
Ort::MemoryInfo cpu_memory();

// Tensors over `buffer`: the buffer must outlive the tensor and its run.
Ort::Value tensor_over(const Ort::MemoryInfo& memory, std::vector<float>& buffer,
                       const std::vector<int64_t>& shape);
Ort::Value tensor_over(const Ort::MemoryInfo& memory, std::vector<int64_t>& buffer,
                       const std::vector<int64_t>& shape);

// Runs `session` with default run options on the named inputs (names and
// values in the same order) and returns the outputs asked for, in that order.
// A session may run on several threads at once: everything a run needs lives
// in the caller's buffers and the returned values.
std::vector<Ort::Value> run(Ort::Session& session, const std::vector<const char*>& input_names,
                            const std::vector<Ort::Value>& inputs, const std::vector<const char*>& output_names);

// The same for one input and one output.
Ort::Value run(Ort::Session& session, const std::string& input_name, Ort::Value& input,
               const char* output_name);

// A float output read in place: `data` points into the runtime's buffer and is
// valid while the Ort::Value it came from lives.
struct FloatOutput {
    float* data = nullptr;
    std::vector<int64_t> shape;
    size_t count = 0;  // number of elements the runtime holds
};

// A tensor over another run's float output, which must outlive it.
Ort::Value tensor_over(const Ort::MemoryInfo& memory, const FloatOutput& output);

// Checks that `value` is a float tensor and returns its data and shape.
// `model` names the model in the error message.
FloatOutput float_output(Ort::Value& value, const std::string& model, const char* output_name);

// "[1, 3, 48, 320]"
std::string shape_string(const std::vector<int64_t>& shape);

// Throws std::runtime_error: "<model> model: expected output "<name>" <expected>, got shape <shape>".
[[noreturn]] void throw_bad_output(const std::string& model, const char* output_name,
                                   const std::string& expected, const std::vector<int64_t>& shape);

}  // namespace lumo::runtime
