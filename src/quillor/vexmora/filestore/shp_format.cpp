// The ESRI Shapefile file store.
#include "file_format.hpp"

namespace vexmora::filestore {

const FileFormat shp_format{
    .module_name = "quillor.vexmora.shp",
    .class_name = "ShapefileDatabase",
    .driver = "ESRI Shapefile",
    .other_driver = "MapInfo File",
    .suffix = ".shp",
    .other_suffix = ".tab",
    .pattern = "*.shp",
    .path_attribute = "shp_path",
    .discovery_method = "_iter_shapefiles",
    .import_method = "shp2pg",
    .export_method = "pg2shp",
    .convert_method = "shp2tab",
    .source_argument = "shp_file",
    .open_failure_prefix = "Failed to open shapefile: ",
    .import_worker = "ShapefileDatabase.shp2pg.<locals>.worker",
    .export_worker = "ShapefileDatabase.pg2shp.<locals>.worker",
    .convert_worker = "ShapefileDatabase.shp2tab.<locals>.worker",
    .doc = {
        .module =
            "Description : Shapefile operations using GDAL/OGR Python bindings.\n"
            "\n"
            "Connects ESRI Shapefiles with PostgreSQL/PostGIS and MapInfo TAB datasets.\n"
            "\n"
            "Notes:\n"
            "    - GDAL's Python bindings are used directly; no external process runs.\n"
            "    - Datasets are processed in parallel on a thread pool.\n"
            "    - GDAL failures surface as exceptions: GDAL's exception mode is\n"
            "      switched on at import.\n",
        .cls =
            "Description : Shapefile interface using GDAL/OGR bindings.\n"
            "\n"
            "Stands for one .shp file or a directory of them. Each worker task opens\n"
            "its own dataset handle.\n"
            "\n"
            "Args:\n"
            "    shp_path (PathLike): A .shp file or a directory holding .shp files.\n"
            "    mode (str): \"open\" tests that the path exists; \"create\" does not.\n"
            "\n"
            "Returns:\n"
            "    ShapefileDatabase\n"
            "\n"
            "Raises:\n"
            "    FileNotFoundError: mode is \"open\" and the path does not exist.\n"
            "    RuntimeError: GDAL lacks the ESRI Shapefile or MapInfo File driver.\n",
        .set_threads =
            "Description : Configure global thread count for shapefile operations.\n"
            "\n"
            "Process-wide for this module; values lower than 1 are clamped to 1.\n"
            "\n"
            "Args:\n"
            "    n (int): Number of worker threads.\n"
            "\n"
            "Returns:\n"
            "    None\n",
        .init =
            "Description : Initialize a ShapefileDatabase instance.\n"
            "\n"
            "Args:\n"
            "    shp_path (PathLike): A .shp file or a directory holding .shp files.\n"
            "    mode (str): \"open\" (default) requires the path to exist; any other\n"
            "        value, documented as \"create\", skips that test.\n"
            "\n"
            "Returns:\n"
            "    None\n"
            "\n"
            "Raises:\n"
            "    FileNotFoundError: mode is \"open\" and shp_path does not exist.\n"
            "    RuntimeError: GDAL lacks the ESRI Shapefile or MapInfo File driver.\n",
        .cleanup =
            "Description : Remove existing dataset files with the same stem.\n"
            "\n"
            "Removes the files of the output's directory named the stem, a dot and\n"
            "one suffix (optionally followed by \".xml\"); other datasets,\n"
            "directories and the files of a source being converted stay.\n"
            "\n"
            "Args:\n"
            "    path (Path): Main output file about to be written (`.shp` or `.tab`).\n"
            "\n"
            "Returns:\n"
            "    None\n"
            "\n"
            "Raises:\n"
            "    OSError: A file cannot be removed.\n",
        .discovery =
            "Description : Resolve source shapefiles for processing.\n"
            "\n"
            "Args:\n"
            "    tables (Optional[Iterable[str]]): File stems to keep; None or an empty\n"
            "        collection keeps every file.\n"
            "\n"
            "Returns:\n"
            "    List[Path]: The store file itself, or the directory's *.shp files\n"
            "        in sorted order.\n",
        .import_to_pg =
            "Description : Import shapefiles into PostgreSQL/PostGIS.\n"
            "\n"
            "The first layer of each source becomes one table, geometries promoted\n"
            "to multi types.\n"
            "\n"
            "Args:\n"
            "    connection (Union[str, Dict[str, Any]]): GDAL connection string or\n"
            "        mapping.\n"
            "    schema (str): Target schema. Defaults to \"public\".\n"
            "    overwrite (bool): Replace existing tables. Defaults to False.\n"
            "    tables (Optional[Iterable[str]]): File stems to import.\n"
            "\n"
            "Returns:\n"
            "    None\n"
            "\n"
            "Raises:\n"
            "    ValueError: Two sources hold layers of the same name.\n"
            "    RuntimeError: A source does not open, or GDAL's error from a task;\n"
            "        the first task failure is raised after every task ended.\n",
        .export_from_pg =
            "Description : Export PostgreSQL/PostGIS layers to shapefiles.\n"
            "\n"
            "Each selected layer is written to <directory>/<layer>.shp, the store\n"
            "path itself when it is a directory, its parent otherwise.\n"
            "\n"
            "Args:\n"
            "    connection (Union[str, Dict[str, Any]]): GDAL connection string or\n"
            "        mapping.\n"
            "    schema (str): Schema to export. Defaults to \"public\".\n"
            "    tables (Optional[Iterable[str]]): Layer names to export.\n"
            "    overwrite (bool): Remove earlier files of each output stem first.\n"
            "        Defaults to True.\n"
            "\n"
            "Returns:\n"
            "    None\n"
            "\n"
            "Raises:\n"
            "    ValueError: A layer name would lead outside the output directory.\n"
            "    RuntimeError: The database does not open, or GDAL's error from a\n"
            "        task; the first task failure is raised after every task ended.\n",
        .convert =
            "Description : Convert shapefiles to MapInfo TAB datasets.\n"
            "\n"
            "The first layer of each source is written to <output_dir>/<layer>.tab.\n"
            "\n"
            "Args:\n"
            "    output_dir (PathLike): Directory that receives the TAB datasets.\n"
            "    tables (Optional[Iterable[str]]): File stems to convert.\n"
            "    overwrite (bool): Remove earlier files of each output stem first.\n"
            "        Defaults to True.\n"
            "\n"
            "Returns:\n"
            "    None\n"
            "\n"
            "Raises:\n"
            "    ValueError: Two sources hold layers of the same name.\n"
            "    RuntimeError: A source does not open, or GDAL's error from a task;\n"
            "        the first task failure is raised after every task ended.\n",
    },
};

}  // namespace vexmora::filestore
