#include "to_postgres.hpp"

#include "../gdal/database_turns.hpp"
#include "../gdal/names.hpp"
#include "../gdal/opens.hpp"
#include "../gdal/schema_scope.hpp"
#include "../gdal/shared_methods.hpp"
#include "../gdal/srs_registry.hpp"
#include "../gdal/table_names.hpp"
#include "../gdal/text_checks.hpp"
#include "../gdal/translate_options.hpp"
#include "../gdal/translation.hpp"

namespace vexmora {

void PostgresTables::prepare(const Function& fn) {
    // The connection shows the target schema: GDAL looks a layer's table up
    // by its bare name in the schemas that the connection shows, and would
    // otherwise replace or append to a table of that name in another schema.
    pg_conn = call_connection_string(self, connection, schema, SchemaUse::import_target);
    refuse_nul(schema, "Schema");
    pg_conn = import_connection_string(connection, pg_conn, schema);
    // Also the connection through which the tasks' coordinate systems are
    // registered.
    dst = open_postgres_for_update(fn, pg_conn);
    refuse_absent_import_schema(dst, schema);
    refuse_import_outside_schema(fn, pg_conn, schema);
    registry = make_srs_registry(pg_conn, dst);
}

Landing PostgresTables::landing(PyObject* name) const {
    Ref table = table_name_of(name, schema);
    return {Ref::borrow(table.get()), std::move(table)};
}

Ref PostgresTables::clash_text(const LandingClash& clash, bool items_are_names) {
    if (items_are_names) return own(PyUnicode_FromFormat("%R and %R both load table %R", clash.first_item, clash.item, clash.key));
    return own(PyUnicode_FromFormat("%S and %S both load table %R", str_of(clash.first_item).get(),
                                    str_of(clash.item).get(), clash.key));
}

void PostgresTables::write(const Function& fn, const TaskData&, const Captures& c, PyObject*, LayerOpener open) {
    OpenedLayer layer = open();
    register_srs(fn, c.registry, layer.dataset, layer.name);
    prepare_metadata_table(fn, c.registry, layer.dataset, layer.name);
    const PgImportOptions options =
        pg_import_options(fn, layer.name, layer.selection, c.schema, c.overwrite == Py_True);
    const TableCreationTurn turn(fn, c.pg_conn, layer.name, c.schema);
    vector_translate(fn, c.pg_conn, layer.dataset, options, layer.name);
}

}  // namespace vexmora
