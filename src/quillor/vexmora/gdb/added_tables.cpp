/*
 * Undoes what a failed write left in a geodatabase directory, going by the table numbers in its
 * file names. The constructor scans the directory before the write and keeps the highest number.
 * After a failure, remove looks up the catalog names of higher-numbered tables, deletes those
 * layers through GDAL, then unlinks the numbered files still there. Every higher number counts as
 * the write's own, so no other writer may add tables in between.
 */
#include "added_tables.hpp"

#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vexmora::gdb {
namespace {

const Name n_GetLayerCount{"GetLayerCount"};
const Name n_GetNextFeature{"GetNextFeature"};
const Name n_GetFID{"GetFID"};
const Name n_GetField{"GetField"};
const Name n_DeleteLayer{"DeleteLayer"};
const Name n_Name{"Name"};
const Name n_system_catalog{"/a00000001.gdbtable"};

std::string fs_bytes(PyObject* text) {
    Ref bytes = own(PyUnicode_EncodeFSDefault(text));
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// The table number of a file of a geodatabase: "a" and eight hexadecimal
// digits, then a dot; 0 for any other file.
long table_number(const char* file) {
    if (file[0] != 'a') return 0;
    // A shorter name ends the loop at its terminating zero, which is no hexadecimal digit, so
    // file[9] is read only after eight digits. "a0000000c.gdbtable" gives 12; capital digits give
    // 0.
    for (int i = 1; i <= 8; ++i) {
        const char c = file[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    if (file[9] != '.') return 0;
    return std::strtol(std::string(file + 1, 8).c_str(), nullptr, 16);
}

// The files of `directory` whose table number is above `above`.
std::vector<std::string> files_above(const std::string& directory, long above, long* highest = nullptr) {
    std::vector<std::string> found;
    DIR* dir = opendir(directory.c_str());
    // A directory that cannot be opened leaves *highest untouched, so AddedTables keeps 0 and
    // counts every table made later as added.
    if (dir == nullptr) return found;
    while (const dirent* entry = readdir(dir)) {
        const long number = table_number(entry->d_name);
        if (highest != nullptr && number > *highest) *highest = number;
        if (number > above) found.push_back(entry->d_name);
    }
    closedir(dir);
    return found;
}

// The names that the catalog of `target` gives its tables numbered above
// `above`.
Ref catalog_names_above(const Function& fn, PyObject* target, long above) {
    Ref catalog_path = own(PyUnicode_Concat(target, n_system_catalog));
    Ref catalog = call_method(fn.global(names::ogr), names::Open, catalog_path);
    Ref names_found = own(PyList_New(0));
    if (catalog.get() == Py_None) return names_found;
    Ref zero = own(PyLong_FromLong(0));
    Ref rows = call_method(catalog, names::GetLayerByIndex, zero);
    for (;;) {
        Ref row = call_method(rows, n_GetNextFeature);
        if (row.get() == Py_None) break;
        // The row's FID is the table number, which ties a catalog name to files on disk.
        // PyLong_AsLong also returns -1 on error, hence the check for a pending exception.
        const long number = PyLong_AsLong(call_method(row, n_GetFID));
        if (number == -1 && PyErr_Occurred()) throw_python_error();
        if (number > above) check(PyList_Append(names_found, call_method(row, n_GetField, n_Name)));
    }
    return names_found;
}

void remove_layers(const Function& fn, PyObject* target, PyObject* doomed) {
    if (PyList_GET_SIZE(doomed) == 0) return;
    Ref ds = call_method(fn.global(names::ogr), names::Open, target, Py_True);
    if (ds.get() == Py_None) return;
    const long count = PyLong_AsLong(call_method(ds, n_GetLayerCount));
    if (count == -1 && PyErr_Occurred()) throw_python_error();
    // From the last index down: a removal renumbers the layers after it.
    for (long i = count - 1; i >= 0; --i) {
        Ref index = own(PyLong_FromLong(i));
        Ref name = call_method(call_method(ds, names::GetLayerByIndex, index), names::GetName);
        if (check(PySequence_Contains(doomed, name))) call_method(ds, n_DeleteLayer, index);
    }
}

}  // namespace

AddedTables::AddedTables(PyObject* target) : target_(Ref::borrow(target)) {
    // No number exceeds LONG_MAX, so no names are collected; the scan only raises highest_.
    files_above(fs_bytes(target), LONG_MAX, &highest_);
}

void AddedTables::remove(const Function& fn, PythonError& error, PyObject* layer_name) const noexcept {
    try {
        const std::string directory = fs_bytes(target_);
        if (files_above(directory, highest_).empty()) return;
        // The names are read before DeleteLayer drops their catalog rows. If either step throws a
        // PythonError, the unlinking below is skipped.
        remove_layers(fn, target_, catalog_names_above(fn, target_, highest_));
        // Listed anew, because DeleteLayer may have removed files since the first listing. With
        // highest_ at 12, what remains of a0000000d (13) is unlinked here, and a failed unlink is
        // ignored.
        for (const std::string& file : files_above(directory, highest_)) {
            (void)unlink((directory + "/" + file).c_str());
        }
    } catch (PythonError& failure) {
        // (A note that cannot be made leaves the task's error as it is.)
        Ref text = own(PyUnicode_FromFormat("layer %R may be left half written in the geodatabase: its removal failed: %S",
                                             layer_name, failure.value()));
        // The note alone reports the failed removal; the error indicator is cleared afterwards, so
        // the caller carries on with `error`.
        error.add_note("%U", text);
        failure.restore();
        PyErr_Clear();
    }
}

}  // namespace vexmora::gdb
