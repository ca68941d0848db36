// The layer names that a PostgreSQL schema shows through GDAL.
#include "../core/gdal/names.hpp"
#include "../core/gdal/schema_scope.hpp"
#include "geodatabase.hpp"

namespace vexmora::gdb {
namespace {

const KeywordNames kw_schema{names::schema};

Ref get_layers_from_db(Function& fn, PyObject* const* a) {
    PyObject* self = a[0];
    Ref pg_conn = call_kw(getattr(self, names::pg_connection_string), 1, std::array<PyObject*, 2>{a[1], a[2]},
                          kw_schema);
    Ref ds = call_method(fn.global(names::ogr), names::Open, pg_conn);
    return own_schema_layers(a[1], ds, call_method(self, names::list_layers, ds), a[2]);
}

const Param params[] = {
    {.name = "self"},
    {.name = "connection", .annotation = "Union[str, Dict[str, Any]]"},
    {.name = "schema", .annotation = "str", .default_value = Default::str("public"),
     .conversion = Conversion::exact_str},
};

}  // namespace

const FunctionSpec get_layers_from_db_spec{
    .name = "get_layers_from_db",
    .params = params,
    .return_annotation = nullptr,
    .doc = "Description : List layer names from a PostgreSQL/PostGIS source.\n"
           "\n"
           "Args:\n"
           "    connection (Union[str, Dict[str, Any]]): GDAL connection string or\n"
           "        mapping (see _pg_connection_string).\n"
           "    schema (str): Schema to list for a mapping input. Defaults to\n"
           "        \"public\".\n"
           "\n"
           "Returns:\n"
           "    List[str]: The layer names, in GDAL's order.\n"
           "\n"
           "Raises:\n"
           "    KeyError: A required key is missing from a connection mapping.\n"
           "    RuntimeError: GDAL's error when the database cannot be opened.\n",
    .body = get_layers_from_db,
};

}  // namespace vexmora::gdb
