// The GDAL calls that every conversion makes, with the namespace's own
// `ogr`/`gdal`/`Path` looked up at the moment of use.
#pragma once

#include "function.hpp"
#include "names.hpp"


namespace vexmora {

// GDAL's bindings take text up to its first NUL character: a path, schema or
// name holding one would silently stand for a shorter one ("a.gdb\0x" opens
// a.gdb). Such text (a str) is refused with ValueError naming `what`.
void refuse_nul(PyObject* text, const char* what);

// Adds a note, `format` with its one object, to the error being raised
// (PEP 678 notes: shown with its traceback; its type, message and identity
// stay as they are).
void note_on_error(const char* format, PyObject* object);

// ogr.Open(target): read-only. When GDAL gives no dataset, RuntimeError with
// `failure`, a format whose one %U, if any, is the target.
Ref ogr_open(const Function& fn, PyObject* target, const char* failure);

// driver.Open(connection, update=1): a database opened for writing, as GDAL
// returns it.
Ref open_for_update(PyObject* driver, PyObject* connection);

// The one parameter of every task that copies a layer by name:
// layer_name, annotated "str", exactly a str.
extern const std::span<const Param> layer_task_params;

// mkdir(parents=True, exist_ok=True) on a path object.
void make_directory(PyObject* path);

// [item] as a new list.
Ref list_of(PyObject* item);

// Text given to GDAL's option parser as an option's value or as a layer name
// is read as a switch when it begins with '-' ("-append" turns a copy of one
// layer into an append of every layer), and the parser has no way to quote
// it: such text (a str) is refused with ValueError naming `what`.
void refuse_switch_like(PyObject* text, const char* what);

// The `layers` option that selects `layer_name`: [layer_name], refused by
// refuse_switch_like.
Ref layer_selection(PyObject* layer_name);

// gdal.VectorTranslateOptions(format=driver, layers=layers): a copy of one
// layer into a file of the driver's format. `layers` is a layer_selection, or
// None for a source whose only layer is copied without being named.
Ref file_copy_options(const Function& fn, PyObject* driver, PyObject* layers);

// The options of a copy of one layer into a PostgreSQL schema: geometries
// promoted to multi types, "SCHEMA=<schema>" and "OVERWRITE=YES|NO"; without
// overwriting also the access mode "update", so that an existing table fails
// the copy instead of being appended to. `layers` as for file_copy_options.
Ref pg_import_options(const Function& fn, PyObject* layer_name, PyObject* layers, PyObject* schema, bool overwrite);

// Whether an import names its target table "<schema>.<layer>": always, but
// for a schema name holding a dot, which GDAL would split there. The table
// is then the whole laundered layer name; otherwise GDAL takes a part of the
// layer name before its first dot for a schema and drops it.
bool target_named_with_schema(PyObject* schema);

// output_dir / (layer_name + suffix). A layer name is outside input (it comes
// from a database or a source file), so one that would lead the path out of
// the directory, through a separator ('/', or '\\' as GDAL reads paths), is
// refused with ValueError.
Ref output_path(PyObject* output_dir, PyObject* layer_name, PyObject* suffix);

// gdal.VectorTranslate(destination, source, options=options). A None result
// without an exception is a failed translation and raises RuntimeError naming
// the layer; the returned dataset is closed at once. A failure that GDAL
// reports during the translation or the close only as a message, while the
// call itself succeeds, raises RuntimeError with GDAL's messages; a field
// that the output driver refuses, and the translation goes on without, is
// a warning. Warnings go to the task's own report (task_reports.hpp), which
// names them after `layer_name`.
void vector_translate(const Function& fn, PyObject* destination, PyObject* source, PyObject* options,
                      PyObject* layer_name);

// vector_translate into a dataset of GDAL's Memory driver (the options name
// the format), returned open: the destination is "", what GDAL reports as
// failed raises as there.
Ref translate_into_memory(const Function& fn, PyObject* source, PyObject* options, PyObject* layer_name);

// ogr.Open(str(path)) of a dataset just written, and the last feature of its
// first layer read back; when GDAL cannot do either, RuntimeError saying that
// the output was not written completely, with GDAL's error as its cause.
void confirm_readable(const Function& fn, PyObject* path);

}  // namespace vexmora
