// The module of a file-store format: its specs and its import steps.
#include "../core/binding/call.hpp"
#include "../core/binding/module_frame.hpp"
#include "../core/binding/parallel_runner.hpp"
#include "../core/gdal/exception_mode.hpp"
#include "../core/gdal/method_params.hpp"
#include "../core/gdal/shared_methods.hpp"
#include "file_store.hpp"

#include <array>
#include <new>
#include <string_view>

namespace vexmora::filestore {
namespace {

// The tables of the class's callables. The parameters that the format names
// are declared under the role names that the bodies take, and each format's
// specs give them their own names (named_by_format).
constexpr const char* store_path_role = "store_path";
constexpr const char* source_file_role = "source_file";

// FileStoreSpecs has a member of the same name, a copy of this table with store_path renamed, so
// the constructor writes filestore::init_params where it means this one. Both are needed: the spec
// shows the format's own name, while body<init_body> is built from the role names in init_body's
// Arg types.
constexpr Param init_params[] = {
    self_param,
    {.name = store_path_role, .annotation = "PathLike"},
    {.name = "mode", .annotation = "str", .default_value = Default::str("open"), .conversion = Conversion::exact_str},
};
// There is no self entry, so init() has to register the cleanup spec as a static method.
constexpr Param cleanup_params[] = {{.name = "path", .annotation = "Path"}};
constexpr Param discovery_params[] = {
    self_param,
    {.name = "tables", .annotation = tables_annotation, .default_value = Default::none_value()},
};
// Import takes overwrite before tables and export the other way round, matching import_body and
// export_body, so neither table can stand in for the other. The overwrite_param arguments differ
// too: false here, true for export and convert.
constexpr Param import_params[] = {self_param, connection_param, schema_param, overwrite_param(false), tables_param};
constexpr Param export_params[] = {self_param, connection_param, schema_param, tables_param, overwrite_param(true)};
constexpr Param convert_params[] = {
    self_param,
    {.name = "output_dir", .annotation = "PathLike"},
    tables_param,
    overwrite_param(true),
};
constexpr Param source_worker_params[] = {{.name = source_file_role, .annotation = "Path"}};

// `table` with the parameter of role `role` named `name`.
template <std::size_t N>
std::array<Param, N> named_by_format(const Param (&table)[N], const char* role, const char* name) {
    // Entries are copied whole and then only the name is replaced, so annotation, default and
    // conversion stay as declared. For init_params with "store_path" and "tab_path" the result is
    // self, tab_path, mode. Just the pointer to the new name is kept, so that string must outlive
    // the array. A role that no entry carries gives an unchanged copy.
    std::array<Param, N> named;
    for (std::size_t i = 0; i < N; ++i) {
        named[i] = table[i];
        // Compared by content, since equal literals need not share an address.
        if (std::string_view(table[i].name) == role) named[i].name = name;
    }
    return named;
}

}  // namespace

// Members are initialised in the order the struct declares them, and later ones lean on earlier
// ones: docs before its c_str() pointers are taken, the renamed arrays before the specs built on
// them, the task data before the worker specs. The specs point back into this object, to docs and,
// through `this`, as the data that specs_of casts back, so it must stay at one address while any
// spec is in use.
FileStoreSpecs::FileStoreSpecs(const FileFormat& f)
    : format(f),
      docs(compose_docs(f)),
      path_attribute(f.path_attribute),
      discovery_method(f.discovery_method),
      init_params(named_by_format(filestore::init_params, store_path_role, f.path_attribute)),
      source_worker_params(named_by_format(filestore::source_worker_params, source_file_role, f.source_argument)),
      set_threads{"set_vexmora_threads", set_threads_params, "None", docs.set_threads.c_str(), set_threads_body, this},
      init{"__init__", init_params, "None", docs.init.c_str(), body<init_body>(filestore::init_params), this},
      cleanup{"_cleanup_sidecar", cleanup_params, "None", docs.cleanup.c_str(), body<cleanup_body>(cleanup_params),
              this},
      discovery{f.discovery_method, discovery_params, "List[Path]", docs.discovery.c_str(),
                body<discovery_body>(discovery_params), this},
      import_to_pg{f.import_method, import_params, "None", docs.import_to_pg.c_str(), body<import_body>(import_params),
                   this},
      export_from_pg{f.export_method, export_params, "None", docs.export_from_pg.c_str(),
                     body<export_body>(export_params), this},
      convert{f.convert_method, convert_params, "None", docs.convert.c_str(), body<convert_body>(convert_params), this},
      import_task{.open_failure = f.open_failure, .input = &f.own},
      export_task{.open_failure = "Worker failed to open PostgreSQL source", .output = &f.own},
      convert_task{.open_failure = f.open_failure, .input = &f.own, .output = &f.other},
      import_worker(transfer_task_spec<FileSources, PostgresTables, filestore::source_worker_params>(
          source_worker_params, "None", import_task)),
      export_worker(transfer_task_spec<SchemaLayers, FileOutputs, layer_task_params>(layer_task_params, "None",
                                                                                    export_task)),
      convert_worker(transfer_task_spec<FileSources, FileOutputs, filestore::source_worker_params>(
          source_worker_params, "None", convert_task)) {}

namespace {

// The specs of this extension module's one format, made by its init function.
const FileStoreSpecs* module_specs = nullptr;

// Runs when the interpreter executes the module, after build_module has returned. It receives
// nothing but the frame, so the specs reach it through module_specs.
void init(ModuleFrame& m) {
    const FileStoreSpecs& specs = *module_specs;
    const Member members[] = {
        {&specs.init, MethodKind::instance},
        {&pg_connection_string_spec(Flavour::file_store), MethodKind::static_method},
        {&list_layers_spec(Flavour::file_store), MethodKind::static_method},
        {&run_parallel_spec(Flavour::file_store), MethodKind::static_method},
        {&specs.cleanup, MethodKind::static_method},
        {&specs.discovery, MethodKind::instance},
        {&specs.import_to_pg, MethodKind::instance},
        {&specs.export_from_pg, MethodKind::instance},
        {&specs.convert, MethodKind::instance},
    };
    m.import_from("concurrent.futures", {"ThreadPoolExecutor", "as_completed"});
    // convert_body fetches Path through fn.global, so this import is needed although nothing in
    // this function uses the name.
    m.import_from("pathlib", {"Path"});
    m.import_module("threading");
    m.import_from("typing", {"Any", "Dict", "Iterable", "List", "Optional", "Union"});
    m.import_from("osgeo", {"gdal", "ogr"});
    m.bind_path_like();
    use_gdal_exceptions(m);
    m.bind_initial_thread_count();
    m.add_function(specs.set_threads);
    m.add_class(specs.format.class_name, specs.docs.cls.c_str(), members);
}

}  // namespace

PyObject* build_module(const FileFormat& format) noexcept {
    // One format per extension module, so one set of specs and one module
    // definition per process image of it.
    try {
        // Built on the first call and kept for the life of the process, so a later call gets the
        // same definition whatever format it passes. specs comes first because module_def is given
        // a pointer into its docs. If construction throws, the static stays unbuilt and the next
        // call tries again.
        static const FileStoreSpecs specs(format);
        static PyModuleDef module_def = module_definition<init>(format.module_name, specs.docs.module.c_str());
        // Must be set before returning: PyModuleDef_Init only prepares the definition, and init()
        // reads this pointer later.
        module_specs = &specs;
        return PyModuleDef_Init(&module_def);
    } catch (const std::bad_alloc&) {
        // A C++ exception must not reach the interpreter's C code, so running out of memory
        // becomes a MemoryError and a null return.
        return PyErr_NoMemory();
    }
}

}  // namespace vexmora::filestore
