// The MapInfo TAB file store.
#include "file_format.hpp"

namespace vexmora::filestore {

const FileFormat tab_format{
    .module_name = "quillor.vexmora.tab",
    .class_name = "TabFileDatabase",
    .driver = "MapInfo File",
    .other_driver = "ESRI Shapefile",
    .suffix = ".tab",
    .other_suffix = ".shp",
    .pattern = "*.tab",
    .path_attribute = "tab_path",
    .discovery_method = "_iter_tabfiles",
    .import_method = "tab2pg",
    .export_method = "pg2tab",
    .convert_method = "tab2shp",
    .source_argument = "tab_file",
    .open_failure_prefix = "Failed to open TAB file: ",
    .import_worker = "TabFileDatabase.tab2pg.<locals>.worker",
    .export_worker = "TabFileDatabase.pg2tab.<locals>.worker",
    .convert_worker = "TabFileDatabase.tab2shp.<locals>.worker",
    .doc = {
        .module =
            "Description : MapInfo TAB operations using GDAL/OGR Python bindings.\n"
            "\n"
            "Connects MapInfo TAB datasets with PostgreSQL/PostGIS and ESRI Shapefiles.\n"
            "\n"
            "Notes:\n"
            "    - GDAL's Python bindings are used directly; no external process runs.\n"
            "    - Datasets are processed in parallel on a thread pool.\n"
            "    - GDAL failures surface as exceptions: GDAL's exception mode is\n"
            "      switched on at import.\n",
        .cls =
            "Description : MapInfo TAB interface using GDAL/OGR bindings.\n"
            "\n"
            "Stands for one .tab file or a directory of them. Each worker task opens\n"
            "its own dataset handle.\n"
            "\n"
            "Args:\n"
            "    tab_path (PathLike): A .tab file or a directory holding .tab files.\n"
            "    mode (str): \"open\" tests that the path exists; \"create\" does not.\n"
            "\n"
            "Returns:\n"
            "    TabFileDatabase\n"
            "\n"
            "Raises:\n"
            "    FileNotFoundError: mode is \"open\" and the path does not exist.\n"
            "    RuntimeError: GDAL lacks the MapInfo File or ESRI Shapefile driver.\n",
        .set_threads =
            "Description : Configure global thread count for TAB operations.\n"
            "\n"
            "Process-wide for this module; values lower than 1 are clamped to 1.\n"
            "\n"
            "Args:\n"
            "    n (int): Number of worker threads.\n"
            "\n"
            "Returns:\n"
            "    None\n",
        .init =
            "Description : Initialize a TabFileDatabase instance.\n"
            "\n"
            "Args:\n"
            "    tab_path (PathLike): A .tab file or a directory holding .tab files.\n"
            "    mode (str): \"open\" (default) requires the path to exist; any other\n"
            "        value, documented as \"create\", skips that test.\n"
            "\n"
            "Returns:\n"
            "    None\n"
            "\n"
            "Raises:\n"
            "    FileNotFoundError: mode is \"open\" and tab_path does not exist.\n"
            "    RuntimeError: GDAL lacks the MapInfo File or ESRI Shapefile driver.\n",
        .cleanup =
            "Description : Remove existing dataset files with the same stem.\n"
            "\n"
            "Removes the files of the output's directory named the stem, a dot and\n"
            "one suffix (optionally followed by \".xml\"); other datasets,\n"
            "directories and the files of a source being converted stay.\n"
            "\n"
            "Args:\n"
            "    path (Path): Main output file about to be written (`.tab` or `.shp`).\n"
            "\n"
            "Returns:\n"
            "    None\n"
            "\n"
            "Raises:\n"
            "    OSError: A file cannot be removed.\n",
        .discovery =
            "Description : Resolve source TAB files for processing.\n"
            "\n"
            "Args:\n"
            "    tables (Optional[Iterable[str]]): File stems to keep; None or an empty\n"
            "        collection keeps every file.\n"
            "\n"
            "Returns:\n"
            "    List[Path]: The store file itself, or the directory's *.tab files\n"
            "        in sorted order.\n",
        .import_to_pg =
            "Description : Import TAB datasets into PostgreSQL/PostGIS.\n"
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
            "Description : Export PostgreSQL/PostGIS layers to TAB datasets.\n"
            "\n"
            "Each selected layer is written to <directory>/<layer>.tab, the store\n"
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
            "Description : Convert TAB datasets to ESRI Shapefile format.\n"
            "\n"
            "The first layer of each source is written to <output_dir>/<layer>.shp.\n"
            "\n"
            "Args:\n"
            "    output_dir (PathLike): Directory that receives the Shapefiles.\n"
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
