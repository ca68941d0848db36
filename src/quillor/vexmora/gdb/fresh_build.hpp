// A geodatabase made beside the path that it is meant for, and moved there
// whole at the end of the call that made it.
//
// A call that makes the geodatabase (a replacement, or the first write at a
// path) builds it in a directory of its own beside the path, on the same
// file system: ".<name>.vexmora-new<suffix>", hidden, keeping the path's
// suffix (GDAL makes a geodatabase only in a directory named ".gdb").
// Moved in, it takes the path in one step: an existing geodatabase is
// exchanged with it (renameat2 RENAME_EXCHANGE) and then removed; where
// nothing (or an empty directory) is, it is renamed there. So no process
// that is killed, and no call that is stopped, leaves a half-built
// geodatabase at the path, or a path without one where there was one.
//
// A file system that cannot exchange two entries (EINVAL, as NFS answers)
// gets the old geodatabase renamed aside (".<name>.vexmora-old<suffix>")
// and the new one renamed in: a process killed between the two renames
// leaves the old one whole under that name, and nothing at the path.
//
// Everything here happens under the path's call lock (write_lock.hpp).
#pragma once

#include "../core/binding/function.hpp"

#include <string>

namespace vexmora::gdb {

class FreshBuild {
public:
    // The build for the geodatabase at `path` (a path object). A build left
    // there by a call that was killed is removed first.
    explicit FreshBuild(PyObject* path);
    // Removes the build unless it was moved in.
    ~FreshBuild();
    FreshBuild(const FreshBuild&) = delete;
    FreshBuild& operator=(const FreshBuild&) = delete;

    // The build's path, as text for GDAL.
    PyObject* text() const noexcept { return text_.get(); }

    // Moves the build in at the path: `replacing`, an existing geodatabase
    // is there, which is then removed with `fn`'s shutil.rmtree. A build that
    // GDAL did not make (nothing at its path) moves nothing.
    void move_in(const Function& fn, bool replacing);

private:
    std::string target_;
    std::string build_;
    std::string aside_;
    Ref text_;
    bool moved_ = false;
};

}  // namespace vexmora::gdb
