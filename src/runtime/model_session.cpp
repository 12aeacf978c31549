/*
 * Wraps ONNX Runtime for the model classes: a session is opened, its declared inputs, outputs and
 * metadata are queried, buffers become tensors, and run hands them to the session. A returned
 * value goes through float_output, whose result can be read in place or wrapped again by
 * tensor_over to feed another run. Nothing is kept between calls, so the caller holds the session,
 * the buffers and the returned values while views of them are in use.
 */
#include "runtime/model_session.hpp"

#include <sstream>
#include <stdexcept>

namespace lumo::runtime {

Ort::Session open_session(const Ort::Env& env, const std::string& model_path, int threads) {
    Ort::SessionOptions options;
    if (threads > 0) {
        options.SetIntraOpNumThreads(threads);
    }
    return Ort::Session(env, model_path.c_str(), options);
}

std::string input_name(const Ort::Session& session, size_t index) {
    Ort::AllocatorWithDefaultOptions allocator;
    // The name is freed through the allocator when this pointer goes out of scope, so the text is
    // copied into the returned string.
    Ort::AllocatedStringPtr name = session.GetInputNameAllocated(index, allocator);
    return std::string(name.get());
}

std::vector<int64_t> input_shape(const Ort::Session& session, size_t index) {
    // Kept in a variable because the tensor info taken from it is a view into it.
    Ort::TypeInfo info = session.GetInputTypeInfo(index);
    return info.GetTensorTypeAndShapeInfo().GetShape();
}

std::vector<int64_t> declared_output_shape(const Ort::Session& session, const char* name) {
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < session.GetOutputCount(); ++i) {
        if (std::string(session.GetOutputNameAllocated(i, allocator).get()) != name) {
            continue;
        }
        const Ort::TypeInfo info = session.GetOutputTypeInfo(i);
        // A sequence or map has no tensor shape to give. A scalar output declares an empty shape
        // too, so the result alone does not tell these cases apart.
        if (info.GetONNXType() != ONNX_TYPE_TENSOR) {
            return {};
        }
        return info.GetTensorTypeAndShapeInfo().GetShape();
    }
    return {};
}

std::optional<std::string> metadata_value(const Ort::Session& session, const char* key) {
    Ort::AllocatorWithDefaultOptions allocator;
    const Ort::AllocatedStringPtr value = session.GetModelMetadata().LookupCustomMetadataMapAllocated(key, allocator);
    // Null means the key is absent and must not reach the string constructor; a key with an empty
    // value gives an empty string, not nullopt.
    if (!value) {
        return std::nullopt;
    }
    return std::string(value.get());
}

Ort::MemoryInfo cpu_memory() {
    return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
}

Ort::Value tensor_over(const Ort::MemoryInfo& memory, std::vector<float>& buffer,
                       const std::vector<int64_t>& shape) {
    // The size is in elements, not bytes. The tensor keeps this data pointer, so a reallocation of
    // the buffer before the run would leave it dangling.
    return Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), shape.data(),
                                           shape.size());
}

Ort::Value tensor_over(const Ort::MemoryInfo& memory, std::vector<int64_t>& buffer,
                       const std::vector<int64_t>& shape) {
    return Ort::Value::CreateTensor<int64_t>(memory, buffer.data(), buffer.size(), shape.data(),
                                             shape.size());
}

Ort::Value tensor_over(const Ort::MemoryInfo& memory, const FloatOutput& output) {
    return Ort::Value::CreateTensor<float>(memory, output.data, output.count, output.shape.data(),
                                           output.shape.size());
}

std::vector<Ort::Value> run(Ort::Session& session, const std::vector<const char*>& input_names,
                            const std::vector<Ort::Value>& inputs, const std::vector<const char*>& output_names) {
    // Run takes one count for both arrays: with 2 names and 3 inputs it would read a third name
    // past the end.
    if (input_names.size() != inputs.size()) {
        throw std::invalid_argument("runtime::run: " + std::to_string(input_names.size()) + " input names for " +
                                    std::to_string(inputs.size()) + " inputs");
    }
    return session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                       output_names.data(), output_names.size());
}

Ort::Value run(Ort::Session& session, const std::string& input_name, Ort::Value& input,
               const char* output_name) {
    const char* input_names[] = {input_name.c_str()};
    const char* output_names[] = {output_name};
    std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
    // Ort::Value can be moved but not copied, so the element is moved out of the vector.
    return std::move(outputs.at(0));
}

FloatOutput float_output(Ort::Value& value, const std::string& model, const char* output_name) {
    if (!value.IsTensor()) {
        throw std::runtime_error(model + " model: output \"" + output_name + "\" is not a tensor");
    }
    Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    FloatOutput out;
    out.shape = info.GetShape();
    // The shape is read before this check so that the message can report it.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw std::runtime_error(model + " model: expected output \"" + output_name +
                                 "\" of type float32, got element type " +
                                 std::to_string(static_cast<int>(info.GetElementType())) +
                                 " with shape " + shape_string(out.shape));
    }
    out.count = info.GetElementCount();
    // A shape such as [0, 5] holds no elements; data is then null, so count has to be checked
    // before reading.
    out.data = out.count > 0 ? value.GetTensorMutableData<float>() : nullptr;
    return out;
}

std::string shape_string(const std::vector<int64_t>& shape) {
    std::ostringstream text;
    text << '[';
    for (size_t i = 0; i < shape.size(); ++i) {
        text << (i ? ", " : "") << shape[i];
    }
    text << ']';
    return text.str();
}

void throw_bad_output(const std::string& model, const char* output_name,
                      const std::string& expected, const std::vector<int64_t>& shape) {
    throw std::runtime_error(model + " model: expected output \"" + output_name + "\" " + expected +
                             ", got shape " + shape_string(shape));
}

}  // namespace lumo::runtime
