// Names of GDAL's bindings and of the classes' own methods that the modules
// look up or call, interned once per module (the host's: binding/names.hpp).
#pragma once

#include "../binding/names.hpp"

namespace vexmora::names {

// Module namespace entries.
inline const Name ogr{"ogr"};
inline const Name gdal{"gdal"};

// Methods and attributes of GDAL objects.
inline const Name Open{"Open"};
inline const Name OpenShared{"OpenShared"};
inline const Name GetDriverByName{"GetDriverByName"};
inline const Name CreateDataSource{"CreateDataSource"};
inline const Name GetLayerByIndex{"GetLayerByIndex"};
inline const Name GetName{"GetName"};
inline const Name GetFileList{"GetFileList"};
inline const Name VectorTranslate{"VectorTranslate"};
inline const Name VectorTranslateOptions{"VectorTranslateOptions"};
inline const Name update{"update"};
inline const Name options{"options"};
inline const Name PushErrorHandler{"PushErrorHandler"};
inline const Name PopErrorHandler{"PopErrorHandler"};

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
inline const Name pg_connection_string{"_pg_connection_string"};
inline const Name list_layers{"_list_layers"};
inline const Name run_parallel{"_run_parallel"};
inline const Name cleanup_sidecar{"_cleanup_sidecar"};
inline const Name schema{"schema"};

}  // namespace vexmora::names
