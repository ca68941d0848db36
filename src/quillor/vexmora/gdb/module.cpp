// quillor.vexmora.gdb: the module frame and the GeoFileDatabase class.
#include "../core/binding/module_frame.hpp"
#include "../core/binding/parallel_runner.hpp"
#include "../core/gdal/exception_mode.hpp"
#include "../core/gdal/shared_methods.hpp"
#include "geodatabase.hpp"

namespace vexmora::gdb {
namespace {

const FunctionSpec set_threads_spec{
    .name = "set_vexmora_threads",
    .params = set_threads_params,
    .return_annotation = "None",
    .doc = "Description : Configure global thread count for vexmora operations.\n"
           "\n"
           "The setting is applied by GeoFileDatabase._run_parallel at the start of\n"
           "each parallel run and is process-wide for this module; the tab and shp\n"
           "modules keep their own. Values lower than 1 are clamped to 1.\n"
           "\n"
           "Args:\n"
           "    n (int): Number of worker threads.\n"
           "\n"
           "Returns:\n"
           "    None\n",
    .body = set_threads_body,
};

// The kind decides what a call binds first: the instance, the class, or nothing for a static
// method. Flavour::geodatabase picks this module's variant of the shared specs. For the specs
// declared in geodatabase.hpp only addresses are taken, so it does not matter whether their files
// are initialised yet.
const Member members[] = {
    {&init_spec, MethodKind::instance},
    {&open_gdb_spec, MethodKind::instance},
    {&pg_connection_string_spec(Flavour::geodatabase), MethodKind::class_method},
    {&list_layers_spec(Flavour::geodatabase), MethodKind::class_method},
    {&gdb2pg_spec, MethodKind::instance},
    {&pg2gdb_spec, MethodKind::instance},
    {&pg2gdbf_spec, MethodKind::instance},
    {&gdb2shape_spec, MethodKind::instance},
    {&run_parallel_spec(Flavour::geodatabase), MethodKind::static_method},
    {&get_layers_from_db_spec, MethodKind::instance},
};

constexpr const char* class_doc =
    "Description : GeoFileDatabase interface using GDAL/OGR bindings.\n"
    "\n"
    "Stands for one File Geodatabase directory. Each worker task opens its own\n"
    "source dataset handle, so no handle is shared between threads.\n"
    "\n"
    "Args:\n"
    "    gdb_path (PathLike): Path of the .gdb directory.\n"
    "    mode (str): \"open\" tests that the path exists; \"create\" leaves its\n"
    "        creation to the export methods.\n"
    "\n"
    "Returns:\n"
    "    GeoFileDatabase\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: mode is \"open\" and the path does not exist.\n"
    "    RuntimeError: GDAL has no OpenFileGDB driver.\n";

// Fills the module's namespace. Functions look names up there when they are called, through
// fn.global, as GeodatabaseLayers::open does with Path and LookupOff with gdal, so a name dropped
// here breaks calls and not the import.
void init(ModuleFrame& m) {
    m.import_module("shutil");
    m.import_from("pathlib", {"Path"});
    // These names occur in the specs' annotation texts, such as "Dict[str, Iterable[str]]".
    m.import_from("typing", {"Dict", "Iterable", "Literal", "Optional", "Union", "Any", "List"});
    m.import_from("concurrent.futures", {"ThreadPoolExecutor", "as_completed"});
    m.import_module("threading");
    m.import_from("osgeo", {"ogr", "gdal"});
    m.bind_path_like();
    use_gdal_exceptions(m);
    m.bind_initial_thread_count();
    m.add_function(set_threads_spec);
    m.add_class("GeoFileDatabase", class_doc, members);
}

// Not const, as PyModuleDef_Init takes a pointer to a mutable definition, and of static storage,
// as the interpreter goes on using it after PyInit_gdb has returned.
PyModuleDef module_def = module_definition<init>(
    "quillor.vexmora.gdb",
    "Description : GeoFileDatabase operations using GDAL Python bindings.\n"
    "\n"
    "Connects File Geodatabases with PostgreSQL/PostGIS and ESRI Shapefiles.\n"
    "\n"
    "Notes:\n"
    "    - GDAL's Python bindings are used directly; no external process runs.\n"
    "    - Layers are processed in parallel on a thread pool.\n"
    "    - GDAL failures surface as exceptions: GDAL's exception mode is\n"
    "      switched on at import.\n");

}  // namespace
}  // namespace vexmora::gdb

// The name must be PyInit_ and the last part of the module's dotted name. Returning the definition
// instead of a module selects multi-phase initialisation: the interpreter creates the module and
// runs its slots afterwards.
PyMODINIT_FUNC PyInit_gdb() { return PyModuleDef_Init(&vexmora::gdb::module_def); }
