/*
 * Builds the docstrings of a file store module from templates shared by the formats, so that one
 * text serves both directions of a format pair. compose_docs takes a FileFormat and passes each
 * body through fill, which puts the format's values in place of the keys in braces. doc sets the
 * format's own first line above a filled body; the cleanup text carries its first line itself and
 * goes through fill alone. A new key needs an entry in fill's table, or it shows up unchanged in
 * the docstring.
 */
#include "docstrings.hpp"

#include <string_view>
#include <utility>

namespace vexmora::filestore {
namespace {

// The raw string opens with a line break, and doc adds another after the first line, which
// together make the blank line between summary and body. The other bodies given to doc begin the
// same way.
constexpr std::string_view module_body = R"(
Connects {datasets} with PostgreSQL/PostGIS and {other_datasets}.

Notes:
    - GDAL's Python bindings are used directly; no external process runs.
    - Datasets are processed in parallel on a thread pool.
    - GDAL failures surface as exceptions: GDAL's exception mode is
      switched on at import.
)";

// The mode rule and the two errors are told again in init_body, so a change in the constructor's
// checks has to be made in both texts.
constexpr std::string_view class_body = R"(
Stands for one {suffix} file or a directory of them. Each worker task opens
its own dataset handle.

Args:
    {path} (PathLike): A {suffix} file or a directory holding {suffix} files.
    mode (str): "open" tests that the path exists; "create" does not.

Returns:
    {class}

Raises:
    FileNotFoundError: mode is "open" and the path does not exist.
    RuntimeError: GDAL lacks the {driver} or {other_driver} driver.
)";

// Holds no key, so it comes out of fill unchanged and reads the same for each format.
constexpr std::string_view set_threads_body = R"(
Process-wide for this module; values lower than 1 are clamped to 1.

Args:
    n (int): Number of worker threads.

Returns:
    None
)";

constexpr std::string_view init_body = R"(
Args:
    {path} (PathLike): A {suffix} file or a directory holding {suffix} files.
    mode (str): "open" (default) requires the path to exist; any other
        value, documented as "create", skips that test.

Returns:
    None

Raises:
    FileNotFoundError: mode is "open" and {path} does not exist.
    RuntimeError: GDAL lacks the {driver} or {other_driver} driver.
)";

// Starts with its text right after the opening parenthesis, since no first line is put above it.
// It names both suffixes because convert_worker_body calls the cleanup with an output of the other
// format.
constexpr std::string_view cleanup_doc = R"(Description : Remove existing dataset files with the same stem.

Removes the files of the output's directory named the stem, a dot and one
suffix (optionally followed by ".xml"); other datasets, directories and the
files of a source being converted (every file of its stem that belongs to
its dataset) stay. The exports call it as they put a new dataset in place:
the files that it names are then moved aside, and removed once the new
dataset is there.

Args:
    path (Path): Main output file about to be written (`{suffix}` or `{other_suffix}`).

Returns:
    None

Raises:
    OSError: A file cannot be removed.
)";

// An empty collection is documented like None because the discovery tests `tables` for truth, not
// for None.
constexpr std::string_view discovery_body = R"(
Args:
    tables (Optional[Iterable[str]]): File stems to keep; None or an empty
        collection keeps every file.

Returns:
    List[Path]: The store file itself, or the directory's {pattern} files
        in sorted order.
)";

constexpr std::string_view import_body = R"(
The first layer of each source becomes one table, geometries promoted to
multi types.

Args:
    connection (Union[str, Dict[str, Any]]): GDAL connection string or
        mapping.
    schema (str): Target schema. Defaults to "public".
    overwrite (bool): Replace existing tables. Defaults to False.
    tables (Optional[Iterable[str]]): File stems to import.

Returns:
    None

Raises:
    ValueError: Two sources hold layers of the same name; in its task, a
        source of several layers whose first layer's name begins with "-"
        (GDAL would read it as an option).
    RuntimeError: A source does not open, or GDAL's error from a task; the
        first task failure is raised after every task ended.
)";

// Angle brackets mark parts that vary with the call and reach the reader as they are; braces are
// kept for values fixed by the format.
constexpr std::string_view export_body = R"(
Each selected layer is written to <directory>/<layer>{suffix}, the directory
being the store path itself when it is a directory, or when it does not
exist and does not name a {suffix} file (it is then made with its missing
parents); the store path's parent otherwise. Each output is written beside
its place, read back and its features counted against the layer's, then
put in place of the earlier dataset of its name.

Args:
    connection (Union[str, Dict[str, Any]]): GDAL connection string or
        mapping.
    schema (str): Schema to export. Defaults to "public".
    tables (Optional[Iterable[str]]): Layer names to export.
    overwrite (bool): Replace the earlier files of each output stem.
        Defaults to True. When False, an output that exists fails its task
        and is left as it is.

Returns:
    None

Raises:
    ValueError: In its task, a layer name that would lead outside the output
        directory or that begins with "-" (GDAL would read it as an option),
        or an output that its writer would write into a file of another
        dataset whose name differs only in case.
    FileExistsError: In its task, without overwrite, an output file that
        exists (named), before anything is written.
    RuntimeError: The database does not open, or GDAL's error from a task,
        or an output that reads back fewer features than its layer ("Output
        ... was not written completely: N of M features read back"); the
        first task failure is raised after every task ended. A failed task
        leaves an earlier dataset of its name as it was and nothing of its
        own.
)";

// Errors marked "in its task" come from the worker, one source at a time. Two sources with the
// same layer name are refused by convert_body before a task starts, so a check moved between the
// two changes this text as well.
constexpr std::string_view convert_body = R"(
The first layer of each source is written to <output_dir>/<layer>{other_suffix}:
beside it first, read back and its features counted against the source's,
then put in place of the earlier dataset of its name.

Args:
    output_dir (PathLike): Directory that receives the {other_datasets}.
    tables (Optional[Iterable[str]]): File stems to convert.
    overwrite (bool): Replace the earlier files of each output stem.
        Defaults to True. When False, an output that exists fails its task
        and is left as it is.

Returns:
    None

Raises:
    ValueError: Two sources hold layers of the same name; in its task, an
        output that would write a file of its own source, or that its writer
        would write into a file of another dataset whose name differs only
        in case, or a source of several layers whose first layer's name
        begins with "-" (GDAL would read it as an option).
    FileExistsError: In its task, without overwrite, an output file that
        exists (named), before anything is written.
    RuntimeError: A source does not open, or GDAL's error from a task, or
        an output that reads back fewer features than its source ("Output
        ... was not written completely: N of M features read back"); the
        first task failure is raised after every task ended. A failed task
        leaves an earlier dataset of its name as it was and nothing of its
        own.
)";

// The template with every "{key}" replaced by the format's value.
std::string fill(std::string_view text, const FileFormat& f) {
    // Each key includes its closing brace, so none is the beginning of another and the order of
    // the entries does not matter. "own" is the format of the store, "other" the one that it
    // converts to.
    const std::pair<std::string_view, std::string_view> values[] = {
        {"{datasets}", f.own.datasets},   {"{other_datasets}", f.other.datasets},
        {"{suffix}", f.own.suffix},       {"{other_suffix}", f.other.suffix},
        {"{path}", f.path_attribute},     {"{class}", f.class_name},
        {"{driver}", f.own.driver},       {"{other_driver}", f.other.driver},
        {"{pattern}", f.own.pattern},
    };
    std::string out;
    // One pass from left to right, where each round either consumes a whole key or copies one
    // character. Inserted values go straight to `out` and are not searched for keys again.
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '{') {
            for (const auto& [key, value] : values) {
                // Near the end of the text substr returns fewer characters than the key has, so a
                // cut-off key simply does not match. With the suffix ".shp", "one {suffix} file"
                // becomes "one .shp file".
                if (text.substr(i, key.size()) == key) {
                    out += value;
                    i += key.size();
                    replaced = true;
                    break;
                }
            }
        }
        // Also reached for a brace that opens no known key: it is copied, and the text after it
        // follows character by character.
        if (!replaced) out += text[i++];
    }
    return out;
}

std::string doc(const char* first_line, std::string_view body, const FileFormat& f) {
    // Only the body is filled; a key written in a format's first line would stay as it is.
    return std::string(first_line) + "\n" + fill(body, f);
}

}  // namespace

FileStoreDocs compose_docs(const FileFormat& f) {
    const FirstLines& first = f.first_lines;
    // Designated initialisers have to follow the order in which FileStoreDocs declares its
    // members, so a new docstring goes at the matching place in both.
    return {
        .module = doc(first.module, module_body, f),
        .cls = doc(first.cls, class_body, f),
        .set_threads = doc(first.set_threads, set_threads_body, f),
        .init = doc(first.init, init_body, f),
        .cleanup = fill(cleanup_doc, f),
        .discovery = doc(first.discovery, discovery_body, f),
        .import_to_pg = doc(first.import_to_pg, import_body, f),
        .export_from_pg = doc(first.export_from_pg, export_body, f),
        .convert = doc(first.convert, convert_body, f),
    };
}

}  // namespace vexmora::filestore
