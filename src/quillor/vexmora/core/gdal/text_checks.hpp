// Text that GDAL's bindings or its option parser would read otherwise than
// as given, refused where it comes in.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// GDAL's bindings take text up to its first NUL character: a path, schema or
// name holding one would silently stand for a shorter one ("a.gdb\0x" opens
// a.gdb). Such text (a str) is refused with ValueError naming `what`.
void refuse_nul(PyObject* text, const char* what);

// Text given to GDAL's option parser as an option's value or as a layer name
// is read as a switch when it begins with '-' ("-append" turns a copy of one
// layer into an append of every layer), and the parser has no way to quote
// it: such text (a str) is refused with ValueError naming `what`.
void refuse_switch_like(PyObject* text, const char* what);

}  // namespace vexmora
