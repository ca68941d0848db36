// The tables that one write adds to a geodatabase, removed when the write
// fails, so that no layer of a failed or stopped write is left half written.
//
// GDAL's OpenFileGDB writer numbers a new table above every number that its
// catalog has given out (a0000000c.gdbtable for table 12) and never reuses
// one, so the tables that a write made are those numbered above the highest
// number present before it. A failed translation leaves its table with the
// features written so far (files .gdbtable, .gdbtablx, .gdbindexes, and a
// row in the catalog); its removal goes through GDAL (DeleteLayer), which
// drops the files and the catalog row, and files of such a number that GDAL
// does not know as a layer are unlinked.
#pragma once

#include "../core/binding/function.hpp"

namespace vexmora::gdb {

class AddedTables {
public:
    // Notes the tables in the geodatabase directory `target` (text); taken
    // under the write lock, before the write.
    explicit AddedTables(PyObject* target);

    // After the write failed with `error`, with the write lock still held:
    // removes every table numbered above those noted, through `fn`'s ogr.
    // A removal that fails adds a note to `error` saying that the layer
    // `layer_name` may be left half written.
    void remove(const Function& fn, PythonError& error, PyObject* layer_name) const noexcept;

private:
    Ref target_;
    long highest_ = 0;
};

}  // namespace vexmora::gdb
