// The tables that GDAL's PostgreSQL driver creates for the layers it imports.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// The part of `layer_name` that the table imported into `schema` is named
// after: all of it when the target is named with its schema
// (target_named_with_schema), else what follows its first dot (GDAL takes a
// part before the first dot for a schema and drops it).
Ref table_part_of(PyObject* layer_name, PyObject* schema);

// `name` as the driver launders a table name: ASCII letters in lower case,
// ', - and # as _. The same number of UTF-8 bytes as `name`. (A name longer
// than PostgreSQL's 63 bytes the driver also cuts short and ends with a hash
// of the name as given.)
Ref laundered_table_name(PyObject* name);

// The table that GDAL's PostgreSQL driver creates for a layer name imported
// into `schema`: laundered, ASCII letters to lower case and ', - and # to _,
// so that "Roads" and "roads" land in one table; when the target is not
// named with its schema, a part before the first dot is dropped too, so that
// "a.old" and "b.old" do. A name longer than PostgreSQL's 63 bytes GDAL cuts
// short and ends with a hash of the name as given, so that long names land
// apart unless they are equal: such a name is its own key (no shorter key
// can equal it).
Ref table_name_of(PyObject* layer_name, PyObject* schema);

}  // namespace vexmora
