// Outputs opened again, read back and compared with their sources.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// How the outputs of one file format are read back: values of the format's
// description (transfer/file_formats.hpp).
struct ReadBackRule {
    // The FID of a layer's first feature as the format's reader numbers
    // them (MapInfo's from 1, the Shapefile reader's from 0).
    long first_feature_id;
    // GDAL's writer of the format leaves out EMPTY geometries without a word
    // (MapInfo's: the .tab still states the full count, and a reader stops
    // at the first feature left out), so a loss is put down to them when the
    // source has some.
    bool drops_empty_geometries;
};

// After a translation of the layer `layer_name` of `source` into the file
// dataset at `path`: the dataset opened again (ogr.Open(str(path))), the
// features of its first layer counted and compared with the source layer's
// count, and its last feature read. RuntimeError "Output <shown> was not
// written completely" when any of it fails (`shown`: the path that the
// dataset is written for): with GDAL's error as its cause
// when the output cannot be opened or read, or saying how many features
// read back of how many, and why where the rule knows (`writer` names the
// format's GDAL driver).
void confirm_complete(const Function& fn, PyObject* path, PyObject* shown, PyObject* source, PyObject* layer_name,
                      const ReadBackRule& rule, const char* writer);

}  // namespace vexmora
