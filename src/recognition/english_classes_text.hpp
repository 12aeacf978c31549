// The built-in English class table as the JSON text of english_classes.json,
// compiled in so that the engine needs no file besides its models.
#pragma once

namespace lumo::detail {

extern const char* const english_classes_json;

}  // namespace lumo::detail
