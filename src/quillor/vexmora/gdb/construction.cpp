// GeoFileDatabase construction and opening of its geodatabase.
#include "../core/binding/bodies.hpp"
#include "../core/binding/call.hpp"
#include "../core/gdal/method_params.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/text_checks.hpp"
#include "geodatabase.hpp"

namespace vexmora::gdb {
namespace {

const Name n_driver{"_driver"};
const Name n_GetDriver{"GetDriver"};

Ref init(Function& fn, Arg<"self"> self, Arg<"gdb_path"> gdb_path, Arg<"mode"> mode) {
    Ref path = call(fn.global(names::Path), gdb_path);
    check(PyObject_SetAttr(self, n_gdb_path, path));
    if (PyUnicode_EqualToUTF8(mode, "open") && !check(PyObject_IsTrue(call_method(path, names::exists)))) {
        PyErr_SetObject(PyExc_FileNotFoundError, path);
        throw_python_error();
    }
    Ref driver = call_method(fn.global(names::ogr), names::GetDriverByName, names::OpenFileGDB);
    check(PyObject_SetAttr(self, n_driver, driver));
    if (driver.get() == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "GDAL OpenFileGDB driver not available");
        throw_python_error();
    }
    return Ref::borrow(Py_None);
}

// GDAL opens whatever it recognises at the path: a directory of Shapefiles
// named x.gdb opens with the Shapefile driver, and its files would be copied
// as if they were the geodatabase's layers. Anything but OpenFileGDB's
// dataset fails as an open that found no geodatabase, with a note saying what
// GDAL took it for. (A handle without GetDriver is taken as it is.)
void refuse_other_driver(PyObject* ds, PyObject* path_text) {
    PyObject* get_driver = nullptr;
    if (check(PyObject_GetOptionalAttr(ds, n_GetDriver, &get_driver)) == 0) return;
    Ref getter = Ref::steal(get_driver);
    Ref driver_name = call_method(call(getter), names::GetName);
    if (PyUnicode_Check(driver_name) && PyUnicode_EqualToUTF8(driver_name, "OpenFileGDB")) return;
    Ref note = own(PyUnicode_FromFormat("%U is not a File Geodatabase: GDAL opened it with its %S driver",
                                        path_text, driver_name.get()));
    PyErr_SetString(PyExc_RuntimeError, "Failed to open GDB");
    PythonError error;
    error.add_note("%U", note);
    throw error;
}

Ref open_gdb(Function& fn, Arg<"self"> self, Arg<"update"> update) {
    Ref path_text = str_of(getattr(self, n_gdb_path));
    refuse_nul(path_text, "Geodatabase path");
    Ref ds;
    try {
        ds = call_method(fn.global(names::ogr), names::OpenShared, path_text, update);
    } catch (PythonError& error) {
        // GDAL's message on a damaged geodatabase need not name it ("No
        // GDB_Items nor GDB_FeatureClasses table").
        error.add_note("while opening geodatabase %U", path_text);
        throw;
    }
    if (ds.get() == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to open GDB");
        throw_python_error();
    }
    refuse_other_driver(ds, path_text);
    return ds;
}

constexpr Param init_params[] = {
    self_param,
    {.name = "gdb_path", .annotation = "PathLike"},
    {.name = "mode", .annotation = "str", .default_value = Default::str("open"), .conversion = Conversion::exact_str},
};

constexpr Param open_gdb_params[] = {
    self_param,
    {.name = "update", .annotation = "bool", .default_value = Default::boolean(false),
     .conversion = Conversion::truth},
};

}  // namespace

const FunctionSpec init_spec{
    .name = "__init__",
    .params = init_params,
    .return_annotation = "None",
    .doc = "Description : Initialize a GeoFileDatabase instance.\n"
           "\n"
           "Args:\n"
           "    gdb_path (PathLike): Path of the File Geodatabase directory.\n"
           "    mode (str): \"open\" (default) requires the path to exist; any other\n"
           "        value, documented as \"create\", leaves creation to the export\n"
           "        methods and touches nothing on disk.\n"
           "\n"
           "Returns:\n"
           "    None\n"
           "\n"
           "Raises:\n"
           "    FileNotFoundError: mode is \"open\" and gdb_path does not exist.\n"
           "    RuntimeError: GDAL has no OpenFileGDB driver.\n",
    .body = body<init>(init_params),
};

const FunctionSpec open_gdb_spec{
    .name = "_open_gdb",
    .params = open_gdb_params,
    .return_annotation = nullptr,
    .doc = "Description : Open the configured geodatabase path.\n"
           "\n"
           "Args:\n"
           "    update (bool): Open for update when true, read-only otherwise.\n"
           "\n"
           "Returns:\n"
           "    The GDAL dataset handle from ogr.OpenShared; the caller owns it.\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: \"Failed to open GDB\" when GDAL returns no dataset, or\n"
           "        GDAL's own error.\n",
    .body = body<open_gdb>(open_gdb_params),
};

}  // namespace vexmora::gdb
