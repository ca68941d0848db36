// One translation of a layer, gdal.VectorTranslate, with what GDAL reports
// while it runs and while its output closes.
#pragma once

#include "../binding/function.hpp"
#include "translate_options.hpp"

namespace vexmora {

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

// vector_translate of a copy into a PostgreSQL database (pg_conn, a
// connection string): the database opened for writing as
// open_postgres_for_update opens it (opens.hpp), the table turn taken on
// that dataset's session, the translation into the dataset, and its close
// after its metadata turn (database_turns.hpp), on error paths too; the close
// ends the table turn. A copy that overwrites first
// drops the table that it replaces, with GDAL's own statement, in the
// metadata turn; without that statement (a name that GDAL shortens) the
// translation, which then drops the table, runs in the turn.
void vector_translate(const Function& fn, PyObject* pg_conn, PyObject* source, const PgImportOptions& import,
                      PyObject* layer_name);

// vector_translate into a dataset of GDAL's Memory driver (the options name
// the format), returned open: the destination is "", what GDAL reports as
// failed raises as there.
Ref translate_into_memory(const Function& fn, PyObject* source, PyObject* options, PyObject* layer_name);

// vector_translate into `dataset`, a dataset already open (a Memory dataset
// being filled), which stays open: gdal.VectorTranslate then returns whether
// it succeeded, and a failure raises RuntimeError naming the layer.
void translate_into_open(const Function& fn, PyObject* dataset, PyObject* source, PyObject* options,
                         PyObject* layer_name);

// A translation into a new Memory dataset that reports nothing: for a part of
// a table that a task reads for another task's layer, which the task does
// not name, and whose warnings would be issued once per part. GDAL's
// messages are collected instead of passed on. The dataset, or null when the
// translation failed (an Exception) or GDAL reported a warning or failure:
// the layer is then read again whole, and that read reports what is wrong.
// A translation that the stop of the task ended raises, as does any
// BaseException that is not an Exception.
Ref translate_quietly_into_memory(const Function& fn, PyObject* source, PyObject* options);

}  // namespace vexmora
