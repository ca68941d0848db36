// _run_parallel(items, func): one task per item on a thread pool made for
// the call, a method that every class carries in its own copy.
#pragma once

#include "class_flavour.hpp"
#include "function.hpp"

namespace vexmora {

const FunctionSpec& run_parallel_spec(Flavour flavour);

}  // namespace vexmora
