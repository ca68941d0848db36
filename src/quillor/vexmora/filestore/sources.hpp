// Source files of a file store as the tasks and the calling thread read them.
#pragma once

#include "file_store.hpp"

namespace vexmora::filestore {

// ogr.Open(str(path)), read-only; RuntimeError with the format's prefix and
// the path when GDAL gives no dataset.
Ref open_source(const Function& fn, PyObject* path);

// GetName() of the dataset's first layer.
Ref first_layer_name(PyObject* ds);

// The `layers` option that copies the first layer of a source, named
// `layer_name`: a layer_selection; or None (no layer named) when the name
// begins with '-', which GDAL cannot be given, and the source holds that
// layer alone, so that copying every layer copies just it.
Ref source_layer_selection(PyObject* ds, PyObject* layer_name);

// `name` with its ASCII letters in lower case, as case-blind writers match
// file names.
Ref ascii_folded(PyObject* name);

// Where the first layer of a source lands: the output file of a conversion,
// named after the layer (matched without regard to ASCII case by a writer
// that reuses an existing file of another case, as GDAL's MapInfo writer
// does), or the table of an import, named as GDAL's PostgreSQL driver makes
// tables of layer names.
enum class Landing { file, case_blind_file, table };

// Refuses, before any task runs, a call two of whose sources land in the
// same place: their tasks would write the same table or output file in no
// fixed order, one silently replacing the other. Sources that do not open are
// left to their own tasks to report.
// `schema` is the import's target schema (Landing::table only).
void refuse_colliding_sources(const Function& fn, PyObject* files, Landing landing, PyObject* schema = nullptr);

// The same for the layers of an export whose writer is case-blind: two
// layers whose names differ only in ASCII case would write one dataset.
void refuse_colliding_layers(PyObject* layers);

}  // namespace vexmora::filestore
