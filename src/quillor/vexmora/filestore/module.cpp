// The module of a file-store format: its specs and its import steps.
#include "../core/binding/call.hpp"
#include "../core/binding/module_frame.hpp"
#include "../core/binding/parallel_runner.hpp"
#include "../core/gdal/exception_mode.hpp"
#include "../core/gdal/method_params.hpp"
#include "../core/gdal/shared_methods.hpp"
#include "file_store.hpp"


namespace vexmora::filestore {
namespace {

constexpr const char* connection_annotation = "Union[str, Dict[str, Any]]";
constexpr const char* tables_annotation = "Optional[Iterable[str]]";

constexpr Param keyword(const char* name, const char* annotation, Default def,
                        Conversion conversion = Conversion::none) {
    return {.name = name, .kind = ParamKind::keyword_only, .annotation = annotation, .default_value = def,
            .conversion = conversion};
}

const Param schema_param = keyword("schema", "str", Default::str("public"), Conversion::exact_str);
const Param tables_param = keyword("tables", tables_annotation, Default::none_value());

Param overwrite_param(bool default_value) {
    return keyword("overwrite", "bool", Default::boolean(default_value), Conversion::truth);
}

}  // namespace

FileStoreSpecs::FileStoreSpecs(const FileFormat& f)
    : format(f),
      docs(compose_docs(f)),
      path_attribute(f.path_attribute),
      discovery_method(f.discovery_method),
      init_params{{
          {.name = "self"},
          {.name = f.path_attribute, .annotation = "PathLike"},
          {.name = "mode", .annotation = "str", .default_value = Default::str("open"),
           .conversion = Conversion::exact_str},
      }},
      cleanup_params{{{.name = "path", .annotation = "Path"}}},
      discovery_params{{
          {.name = "self"},
          {.name = "tables", .annotation = tables_annotation, .default_value = Default::none_value()},
      }},
      import_params{{
          {.name = "self"},
          {.name = "connection", .annotation = connection_annotation},
          schema_param,
          overwrite_param(false),
          tables_param,
      }},
      export_params{{
          {.name = "self"},
          {.name = "connection", .annotation = connection_annotation},
          schema_param,
          tables_param,
          overwrite_param(true),
      }},
      convert_params{{
          {.name = "self"},
          {.name = "output_dir", .annotation = "PathLike"},
          tables_param,
          overwrite_param(true),
      }},
      source_worker_params{{{.name = f.source_argument, .annotation = "Path"}}},
      set_threads{"set_vexmora_threads", set_threads_params, "None", docs.set_threads.c_str(), set_threads_body, this},
      init{"__init__", init_params, "None", docs.init.c_str(), init_body, this},
      cleanup{"_cleanup_sidecar", cleanup_params, "None", docs.cleanup.c_str(), cleanup_body, this},
      discovery{f.discovery_method, discovery_params, "List[Path]", docs.discovery.c_str(), discovery_body, this},
      import_to_pg{f.import_method, import_params, "None", docs.import_to_pg.c_str(), import_body, this},
      export_from_pg{f.export_method, export_params, "None", docs.export_from_pg.c_str(), export_body, this},
      convert{f.convert_method, convert_params, "None", docs.convert.c_str(), convert_body, this},
      import_worker{"worker", source_worker_params, "None", nullptr, import_worker_body, this},
      export_worker{"worker", layer_task_params, "None", nullptr, export_worker_body, this},
      convert_worker{"worker", source_worker_params, "None", nullptr, convert_worker_body, this} {}

PyObject* build_module(const FileFormat& format) noexcept {
    // One format per extension module, so one set of specs and one module
    // definition per process image of it.
    static const FileStoreSpecs specs(format);
    static PyModuleDef module_def{
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = format.module_name,
        .m_doc = specs.docs.module.c_str(),
        .m_size = -1,
        .m_methods = nullptr,
        .m_slots = nullptr,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
    return vexmora::build_module(module_def, [](ModuleFrame& m) {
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
        m.import_from("pathlib", {"Path"});
        m.import_module("threading");
        m.import_from("typing", {"Any", "Dict", "Iterable", "List", "Optional", "Union"});
        m.import_from("osgeo", {"gdal", "ogr"});
        m.bind_path_like();
        use_gdal_exceptions(m);
        m.bind_initial_thread_count();
        m.add_function(specs.set_threads);
        m.add_class(specs.format.class_name, specs.docs.cls.c_str(), members);
    });
}

}  // namespace vexmora::filestore
