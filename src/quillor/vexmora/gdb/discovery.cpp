// The layer names that a PostgreSQL schema shows through GDAL.
#include "../core/binding/bodies.hpp"
#include "../core/gdal/method_params.hpp"
#include "../core/gdal/schema_scope.hpp"
#include "../core/transfer/from_postgres.hpp"
#include "geodatabase.hpp"

namespace vexmora::gdb {
namespace {

Ref get_layers_from_db(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema) {
    // One connection serves both steps below: `db` lives until the return, so the schema check and
    // the listing work on the same open source.
    const PostgresConnection db = open_postgres(fn, self, connection, schema);
    // An absent schema is a warning, not a failure: the caller still gets a list, an empty one,
    // and the warning tells a mistyped name from a schema without layers.
    warn_absent_schema(connection, db.ds, schema);
    return schema_layers(db, self, connection, schema, nullptr);
}

// The entries follow the order of get_layers_from_db's arguments; change both together. A call
// that gives only a connection takes "public" as its schema.
constexpr Param params[] = {
    self_param,
    connection_param,
    {.name = "schema", .annotation = "str", .default_value = Default::str("public"),
     .conversion = Conversion::exact_str},
};

}  // namespace

// With no return annotation here, the docstring alone tells callers that a list of names comes
// back.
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
           "    List[str]: The layer names, in GDAL's order; empty, with a\n"
           "        RuntimeWarning naming it, for a schema that does not exist\n"
           "        exactly as written.\n"
           "\n"
           "Raises:\n"
           "    KeyError: A required key is missing from a connection mapping.\n"
           "    RuntimeError: GDAL's error when the database cannot be opened.\n",
    .body = body<get_layers_from_db>(params),
};

}  // namespace vexmora::gdb
