#include "write_lock.hpp"

#include "../core/binding/call.hpp"
#include "../core/binding/capsule.hpp"
#include "../core/binding/signal_waits.hpp"
#include "sibling_names.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vexmora::gdb {
namespace {

const Name n_resolve{"resolve"};
const Name n_parent{"parent"};
const Name n_name{"name"};
constexpr const char* capsule_name = "quillor.vexmora.gdb.WriteLock";

std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw_python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

[[noreturn]] void raise_os_error(int error, const std::string& file) {
    Ref name = own(PyUnicode_DecodeFSDefaultAndSize(file.data(), static_cast<Py_ssize_t>(file.size())));
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    throw_python_error();
}

// Opens what the call lock is taken on: the lock file, made when missing,
// else opened read-only (flock needs no write access); else the directory.
// -1 when the directory does not exist or cannot be reached.
int open_lock_target(const std::string& directory, const std::string& lock_file) {
    int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 && (errno == ENOENT || errno == EACCES || errno == EPERM)) {
            fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return -1;
            return fd;
        }
    }
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return -1;
        // A symbolic link or another foreign object planted under the lock
        // file's name is not followed.
        raise_os_error(errno, lock_file);
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        raise_os_error(EINVAL, lock_file);
    }
    return fd;
}

}  // namespace

CallLock::CallLock(PyObject* path, LockUse use) {
    Ref resolved = call_method(path, n_resolve);
    const std::string directory = utf8_of(str_of(getattr(resolved, n_parent)));
    const std::string name = utf8_of(getattr(resolved, n_name));
    const std::string lock_file = (directory == "/" ? "" : directory) + "/" + sibling_name(name, ".vexmora-lock");
    const int operation = use == LockUse::read ? LOCK_SH : LOCK_EX;
    lock_file_ = lock_file;
    fd_ = open_lock_target(directory, lock_file);
    if (fd_ < 0) return;
    try {
        poll_answering_signals(
            [&] {
                if (flock(fd_, operation | LOCK_NB) == 0) return true;
                if (errno != EWOULDBLOCK && errno != EINTR) raise_os_error(errno, lock_file);
                return false;
            },
            std::chrono::milliseconds(2), wait_slice);
    } catch (const PythonError&) {
        // A constructor that throws gets no destructor call.
        close(fd_);
        fd_ = -1;
        throw;
    }
}

// Closing the last descriptor of the open file releases the lock.
CallLock::~CallLock() {
    if (fd_ < 0) return;
    // The write ended (returned or raised, its caller told of what failed):
    // its mark goes, unless it only added to a geodatabase that an earlier,
    // unfinished write had left marked.
    if (marked_ && !found_marked_) {
        if (ftruncate(fd_, 0) != 0) {
            // The mark stays: readers refuse the geodatabase until it is written again.
        }
    }
    close(fd_);
}

bool CallLock::can_mark() const { return fd_ >= 0 && (fcntl(fd_, F_GETFL) & O_ACCMODE) == O_RDWR; }

bool CallLock::left_unfinished() const {
    struct stat status {};
    return fd_ >= 0 && fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

void CallLock::lift_mark() noexcept {
    if (!can_mark()) return;
    if (ftruncate(fd_, 0) != 0) {
        // The mark stays: readers refuse the geodatabase until it is written again.
    }
    marked_ = false;
}

void CallLock::mark_write() {
    if (!can_mark()) return;
    found_marked_ = left_unfinished();
    static constexpr char mark[] = "a write of this geodatabase began and has not ended\n";
    if (pwrite(fd_, mark, sizeof mark - 1, 0) != static_cast<ssize_t>(sizeof mark - 1) || fsync(fd_) != 0) {
        const int error = errno;
        raise_os_error(error == 0 ? EIO : error, lock_file_);
    }
    marked_ = true;
}

CallLock read_lock(PyObject* path) {
    CallLock lock(path, LockUse::read);
    if (lock.left_unfinished()) {
        Ref text = str_of(path);
        PyErr_Format(PyExc_RuntimeError,
                     "File Geodatabase %U was left unfinished by a write that ended half way (its process was "
                     "stopped); it may lack layers or hold partial ones, so it is not read. Write it again.",
                     text.get());
        throw_python_error();
    }
    return lock;
}

Ref new_write_lock() { return make_capsule<std::timed_mutex>(capsule_name); }

std::timed_mutex& write_lock_of(PyObject* capsule) { return capsule_object<std::timed_mutex>(capsule, capsule_name); }

}  // namespace vexmora::gdb
