// Parameters that several methods and tasks share, declared once.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

inline constexpr const char* connection_annotation = "Union[str, Dict[str, Any]]";
inline constexpr const char* tables_annotation = "Optional[Iterable[str]]";

inline constexpr Param self_param{.name = "self"};
// A GDAL connection string or a mapping of connection keys.
inline constexpr Param connection_param{.name = "connection", .annotation = connection_annotation};
// schema: str = "public", keyword-only, exactly a str.
inline constexpr Param schema_param = keyword("schema", "str", Default::str("public"), Conversion::exact_str);
// tables: Optional[Iterable[str]] = None, keyword-only: an allow-list of layer names.
inline constexpr Param tables_param = keyword("tables", tables_annotation, Default::none_value());

// overwrite: bool, keyword-only, replaced by its truth value.
constexpr Param overwrite_param(bool default_value) {
    return keyword("overwrite", "bool", Default::boolean(default_value), Conversion::truth);
}

// The one parameter of every task that copies a layer by name:
// layer_name, annotated "str", exactly a str.
inline constexpr Param layer_task_params[] = {
    {.name = "layer_name", .annotation = "str", .conversion = Conversion::exact_str},
};

}  // namespace vexmora
