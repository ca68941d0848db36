/*
 * Exposes a one-entry parameter table through a span, which views the static array without copying
 * it.
 */
#include "method_params.hpp"

namespace vexmora {
namespace {
const Param layer_task_param_table[] = {
    {.name = "layer_name", .annotation = "str", .conversion = Conversion::exact_str},
};
}  // namespace

const std::span<const Param> layer_task_params{layer_task_param_table};

}  // namespace vexmora
