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

}  // namespace vexmora
