// The layer names that a PostgreSQL schema shows through GDAL.
#include "../core/binding/bodies.hpp"
#include "../core/gdal/method_params.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/schema_scope.hpp"
#include "../core/gdal/shared_methods.hpp"
#include "geodatabase.hpp"

namespace vexmora::gdb {
namespace {

Ref get_layers_from_db(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema) {
    Ref pg_conn = call_connection_string(self, connection, schema, SchemaUse::selects_tables);
    Ref ds = call_method(fn.global(names::ogr), names::Open, pg_conn);
    return own_schema_layers(connection, ds, call_method(self, names::list_layers, ds), schema);
}

constexpr Param params[] = {
    self_param,
    connection_param,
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
    .body = body<get_layers_from_db>(params),
};

}  // namespace vexmora::gdb
