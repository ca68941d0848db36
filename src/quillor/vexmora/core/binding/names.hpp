// Names of the host's own objects that the modules look up or call,
// interned once per module.
#pragma once

#include "call.hpp"

namespace vexmora::names {

// Module namespace entries.
inline const Name Path{"Path"};
inline const Name shutil{"shutil"};
inline const Name VEXMORA_THREADS{"VEXMORA_THREADS"};

// Methods and attributes of path objects and exceptions.
inline const Name exists{"exists"};
inline const Name is_file{"is_file"};
inline const Name is_dir{"is_dir"};
inline const Name mkdir{"mkdir"};
inline const Name parent{"parent"};
inline const Name stem{"stem"};
inline const Name glob{"glob"};
inline const Name unlink{"unlink"};
inline const Name rmtree{"rmtree"};
inline const Name parents{"parents"};
inline const Name exist_ok{"exist_ok"};
inline const Name add_note{"add_note"};

}  // namespace vexmora::names
