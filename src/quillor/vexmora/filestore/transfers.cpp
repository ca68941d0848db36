// The store's copies, each a source composed with a destination
// (core/transfer): tab2pg / shp2pg, pg2tab / pg2shp, tab2shp / shp2tab.
#include "../core/gdal/names.hpp"
#include "../core/transfer/from_files.hpp"
#include "../core/transfer/from_postgres.hpp"
#include "../core/transfer/to_files.hpp"
#include "../core/transfer/to_postgres.hpp"
#include "file_store.hpp"

namespace vexmora::filestore {

// The first layer of every source file into a PostgreSQL schema.
Ref import_body(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema,
                Arg<"overwrite"> overwrite, Arg<"tables"> tables) {
    const FileStoreSpecs& specs = specs_of(fn);
    return run_transfer(
        fn, self, FileSources{.self = self, .discovery = specs.discovery_method, .tables = tables},
        PostgresTables{.self = self, .connection = connection, .schema = schema, .overwrite = overwrite},
        specs.import_worker);
}

// The layers of a PostgreSQL schema into files of the store's format, in
// the store's directory (FileOutputs::store_directory).
Ref export_body(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema,
                Arg<"tables"> tables, Arg<"overwrite"> overwrite) {
    const FileStoreSpecs& specs = specs_of(fn);
    Ref store = getattr(self, specs.path_attribute);
    Ref output_dir = FileOutputs::store_directory(store, specs.format.own);
    return run_transfer(fn, self,
                        SchemaLayers{.self = self,
                                     .connection = connection,
                                     .schema = schema,
                                     .tables = tables,
                                     .open_failure = "Failed to open PostgreSQL source"},
                        FileOutputs{.self = self,
                                    .output_dir = std::move(output_dir),
                                    .overwrite = overwrite,
                                    .output = specs.format.own},
                        specs.export_worker);
}

// Every source file into a dataset of the twin's format.
Ref convert_body(Function& fn, Arg<"self"> self, Arg<"output_dir"> output_dir, Arg<"tables"> tables,
                 Arg<"overwrite"> overwrite) {
    const FileStoreSpecs& specs = specs_of(fn);
    return run_transfer(fn, self, FileSources{.self = self, .discovery = specs.discovery_method, .tables = tables},
                        FileOutputs{.self = self,
                                    .output_dir = call(fn.global(names::Path), output_dir),
                                    .overwrite = overwrite,
                                    .output = specs.format.other},
                        specs.convert_worker);
}

}  // namespace vexmora::filestore
