// The two shapes in which a method shared by every class comes: the
// geodatabase class's (class methods, membership-tested allow-list, "Raises:"
// sections) and the file stores' (static methods, set-based allow-list,
// annotated runner).
#pragma once

namespace vexmora {

enum class Flavour { geodatabase, file_store };

}  // namespace vexmora
