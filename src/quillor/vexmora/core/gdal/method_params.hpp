// Parameters that several methods and tasks share.
#pragma once

#include "../binding/function.hpp"

#include <span>

namespace vexmora {

// The one parameter of every task that copies a layer by name:
// layer_name, annotated "str", exactly a str.
extern const std::span<const Param> layer_task_params;

}  // namespace vexmora
