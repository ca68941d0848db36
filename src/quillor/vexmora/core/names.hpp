// Names that the modules look up or call, interned once per module.
#pragma once

#include "call.hpp"

namespace vexmora::names {

// Module namespace entries.
inline const Name ogr{"ogr"};
// Each lookup goes by the quoted string, so the C++ identifier can be renamed freely while a
// changed string asks for a different attribute.
inline const Name gdal{"gdal"};
inline const Name Path{"Path"};
inline const Name shutil{"shutil"};
inline const Name VEXMORA_THREADS{"VEXMORA_THREADS"};

// Methods and attributes of host and GDAL objects.
inline const Name exists{"exists"};
inline const Name is_file{"is_file"};
inline const Name is_dir{"is_dir"};
inline const Name mkdir{"mkdir"};
inline const Name parent{"parent"};
// On a path object this cuts only the last suffix: roads.v2.tab has the stem roads.v2, and an
// allow-list for a file store has to give that whole text.
inline const Name stem{"stem"};
inline const Name glob{"glob"};
inline const Name unlink{"unlink"};
inline const Name rmtree{"rmtree"};
// Keyword of mkdir, together with exist_ok, and not the sequence of ancestors that a path object
// also calls parents.
inline const Name parents{"parents"};
inline const Name exist_ok{"exist_ok"};
inline const Name Open{"Open"};
inline const Name OpenShared{"OpenShared"};
inline const Name GetDriverByName{"GetDriverByName"};
inline const Name CreateDataSource{"CreateDataSource"};
inline const Name GetLayerByIndex{"GetLayerByIndex"};
inline const Name GetName{"GetName"};
inline const Name GetFileList{"GetFileList"};
inline const Name VectorTranslate{"VectorTranslate"};
inline const Name VectorTranslateOptions{"VectorTranslateOptions"};
// Given as the value of accessMode when an import must not overwrite; with overwriting, None is
// passed in its place.
inline const Name update{"update"};
inline const Name options{"options"};
inline const Name PushErrorHandler{"PushErrorHandler"};
inline const Name PopErrorHandler{"PopErrorHandler"};
inline const Name add_note{"add_note"};

// GDAL driver names.
inline const Name PostgreSQL{"PostgreSQL"};
inline const Name OpenFileGDB{"OpenFileGDB"};

// Keywords of VectorTranslateOptions.
inline const Name format{"format"};
inline const Name layers{"layers"};
inline const Name accessMode{"accessMode"};
inline const Name geometryType{"geometryType"};
inline const Name layerCreationOptions{"layerCreationOptions"};
inline const Name datasetCreationOptions{"datasetCreationOptions"};

// Methods that the classes call on themselves.
inline const Name open_gdb{"_open_gdb"};
// The string keeps the leading underscore that the C++ name lacks, as do the three names after it.
inline const Name pg_connection_string{"_pg_connection_string"};
inline const Name list_layers{"_list_layers"};
inline const Name run_parallel{"_run_parallel"};
inline const Name cleanup_sidecar{"_cleanup_sidecar"};
// A keyword rather than a method: the connection string is asked for with schema=schema.
inline const Name schema{"schema"};

}  // namespace vexmora::names
