#include "fresh_build.hpp"

#include "../core/binding/call.hpp"
#include "../core/binding/signal_waits.hpp"
#include "../core/gdal/names.hpp"
#include "sibling_names.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace vexmora::gdb {
namespace {

const Name n_resolve{"resolve"};
const Name n_parent{"parent"};
const Name n_name{"name"};
const Name n_suffix{"suffix"};

// A path's text as the file system's bytes.
std::string fs_bytes(PyObject* text) {
    Ref bytes = own(PyUnicode_EncodeFSDefault(text));
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

Ref fs_text(const std::string& bytes) {
    return own(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

[[noreturn]] void raise_os_error(int error, const std::string& file) {
    Ref name = fs_text(file);
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    throw_python_error();
}

// The build could not be moved in: it is kept, with what the tasks wrote,
// until the next replacement at the path.
[[noreturn]] void raise_kept(int error, const std::string& target, PyObject* build) {
    try {
        raise_os_error(error, target);
    } catch (PythonError& raised) {
        raised.add_note("the geodatabase that the call wrote is left at %U", build);
        throw;
    }
}

bool exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Removes a tree of the package's own making, without following links.
std::error_code remove_tree(const std::string& path) {
    std::error_code error;
    without_interpreter_lock([&] { std::filesystem::remove_all(path, error); });
    return error;
}

}  // namespace

FreshBuild::FreshBuild(PyObject* path) {
    Ref resolved = call_method(path, n_resolve);
    const std::string directory = fs_bytes(str_of(getattr(resolved, n_parent)));
    const std::string name = fs_bytes(getattr(resolved, n_name));
    const std::string suffix = fs_bytes(getattr(resolved, n_suffix));
    const std::string prefix = directory == "/" ? "" : directory;
    target_ = prefix + "/" + name;
    build_ = prefix + "/" + sibling_name(name, ".vexmora-new" + suffix);
    aside_ = prefix + "/" + sibling_name(name, ".vexmora-old" + suffix);
    text_ = fs_text(build_);
    if (exists(build_)) {
        if (std::error_code error = remove_tree(build_)) raise_os_error(error.value(), build_);
    }
}

FreshBuild::~FreshBuild() {
    if (moved_) return;
    // A stopped call leaves what was at the path as it was; the next
    // replacement removes what cannot be removed now.
    (void)remove_tree(build_);
}

void FreshBuild::move_in(const Function& fn, bool replacing) {
    if (!exists(build_)) {
        moved_ = true;
        return;
    }
    if (!replacing) {
        // Over an empty directory too, which rename(2) replaces.
        moved_ = true;
        if (rename(build_.c_str(), target_.c_str()) != 0) raise_kept(errno, target_, text_);
        return;
    }
    moved_ = true;
    std::string old = build_;
    if (renameat2(AT_FDCWD, build_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) raise_kept(errno, target_, text_);
        if (rename(target_.c_str(), aside_.c_str()) != 0) raise_kept(errno, target_, text_);
        if (rename(build_.c_str(), target_.c_str()) != 0) {
            const int error = errno;
            (void)rename(aside_.c_str(), target_.c_str());
            raise_kept(error, target_, text_);
        }
        old = aside_;
    }
    try {
        call_method(fn.global(names::shutil), names::rmtree, fs_text(old));
    } catch (PythonError& error) {
        Ref old_text = fs_text(old);
        error.add_note("the new geodatabase is in place; the one it replaced is left at %U", old_text);
        throw;
    }
}

}  // namespace vexmora::gdb
