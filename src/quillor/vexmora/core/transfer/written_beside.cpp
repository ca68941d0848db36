/*
 * Swaps a file dataset into its directory by renames alone, and can reverse them, or complete them
 * later from what is left on disk. The constructor makes and locks a hidden directory; the new
 * dataset is written at path(), the earlier files are named through take_cleanup or take_files_of,
 * and put_in_place comes last. Names gather in earlier_ and completed renames in done_, which undo
 * walks backwards. finish_stale_writes uses the flock to tell a running write from an abandoned
 * one, and the subdirectory present to choose between rolling back and going on.
 */
#include "written_beside.hpp"

#include "ascii_case.hpp"

#include "../binding/call.hpp"
#include "../binding/signal_waits.hpp"
#include "../gdal/names.hpp"
#include "spared_sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vexmora {
namespace {

constexpr std::string_view prefix = ".vexmora-write-";
constexpr const char* name_template = ".vexmora-write-XXXXXX";
constexpr const char* set_aside = "/set-aside";
constexpr const char* replaced = "/replaced";

// The object whose take_cleanup is running on this thread, null outside one. As it is
// thread_local, parallel tasks do not take files for each other.
thread_local WrittenBeside* collecting_here = nullptr;

const Name n_name{"name"};

std::string fs_bytes(PyObject* text) {
    Ref encoded = own(PyUnicode_EncodeFSDefault(text));
    return {PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))};
}

Ref fs_text(const std::string& bytes) {
    return own(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

[[noreturn]] void raise_os_error(int error, const std::string& file, const std::string* other = nullptr) {
    // These conversions may change errno, so the code comes in as an argument and is stored just
    // before the call that reads it. That call picks the OSError subclass: ENOENT gives
    // FileNotFoundError.
    Ref first = fs_text(file);
    Ref second = other != nullptr ? fs_text(*other) : Ref{};
    errno = error;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, first, second.get());
    throw_python_error();
}

bool is_regular(const std::string& path, bool follow) {
    struct stat status {};
    const int result = follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
    return result == 0 && S_ISREG(status.st_mode);
}

// Whether the open descriptor `fd` is what `path` names now: a directory
// removed and made again under its name meanwhile is another one.
bool still_at(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// The regular files directly inside `directory` (no link is followed),
// `last` among them put at the end.
std::vector<std::string> files_in(const std::string& directory, const std::string& last) {
    std::vector<std::string> found;
    bool has_last = false;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return found;
    while (const dirent* entry = readdir(listing)) {
        const std::string name{entry->d_name};
        if (name == "." || name == "..") continue;
        // Skipping directories also keeps set-aside/ and replaced/ out of the list when
        // `directory` is the hidden one.
        if (!is_regular(directory + "/" + name, false)) continue;
        if (name == last) {
            has_last = true;
        } else {
            found.push_back(name);
        }
    }
    closedir(listing);
    if (has_last) found.push_back(last);
    return found;
}

// rename(2) that never replaces what is at `to` (EEXIST instead).
int rename_no_replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two codes mean that the flag or the call is not supported here. Another error, EEXIST
    // among them, is the answer itself and goes back with errno intact.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: the check and the rename are two steps.
    struct stat status {};
    if (lstat(to.c_str(), &status) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from.c_str(), to.c_str());
}

// Moves every regular file of `from` into `to`, never over a file there;
// false when one cannot be moved.
bool move_all(const std::string& from, const std::string& to) {
    for (const std::string& name : files_in(from, "")) {
        if (rename_no_replace(from + "/" + name, to + "/" + name) != 0) return false;
    }
    return true;
}

void remove_tree(const std::string& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Finishes the write that left `beside` behind in `directory`: see the top
// of written_beside.hpp. False when a file cannot be moved; the directory
// then stays.
bool finish(const std::string& directory, const std::string& beside) {
    struct stat status {};
    // set-aside/ under this name means the swap had not reached its turning point, so the earlier
    // files go back: set-aside/roads.shp becomes roads.shp again. The new files stay in `beside`
    // and are deleted with it.
    if (lstat((beside + set_aside).c_str(), &status) == 0) return move_all(beside + set_aside, directory);
    // replaced/ means that the earlier files are all out, so only going on gives a whole dataset.
    // New files already in place have left `beside`, so just the rest move. With neither
    // subdirectory no file had been moved, and true lets the caller delete the directory.
    if (lstat((beside + replaced).c_str(), &status) == 0) return move_all(beside, directory);
    return true;
}

}  // namespace

WrittenBeside::WrittenBeside(PyObject* out) {
    Ref parent = getattr(out, names::parent);
    Ref name = getattr(out, n_name);
    directory_ = fs_bytes(str_of(parent));
    parent_ = Ref::borrow(parent.get());
    main_ = fs_bytes(name);
    stem_ = fs_bytes(format_empty(getattr(out, names::stem)));
    // Another call's finish_stale_writes may take the directory for a
    // leftover between its creation and its lock, and remove it: then it is
    // made again.
    for (int attempt = 0; fd_ < 0; ++attempt) {
        std::string made = directory_ + "/" + name_template;
        if (mkdtemp(made.data()) == nullptr) raise_os_error(errno, directory_);
        const int fd = open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        // The identity test comes after the lock: once the lock is held on the directory that
        // still has this name, finish_stale_writes cannot lock it and leaves it alone.
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && still_at(fd, made)) {
            fd_ = fd;
            beside_ = std::move(made);
        } else {
            // Read before close, which may change errno. A mismatch found by still_at sets no
            // errno, so zero becomes EAGAIN to give the exception a code. The 21st failure in a
            // row (attempt 20) is raised.
            const int error = errno == 0 ? EAGAIN : errno;
            if (fd >= 0) close(fd);
            if (attempt == 20) raise_os_error(error, made);
        }
    }
    try {
        Ref beside_name = fs_text(beside_.substr(directory_.size() + 1));
        Ref inside = own(PyNumber_TrueDivide(parent, beside_name));
        path_ = own(PyNumber_TrueDivide(inside, name));
    } catch (const PythonError&) {
        // A constructor that throws gets no destructor call, so the directory and the descriptor
        // are released by hand.
        remove_tree(beside_);
        close(fd_);
        throw;
    }
}

WrittenBeside::~WrittenBeside() {
    if (!keep_) without_interpreter_lock([&] { remove_tree(beside_); });
    // Closing the descriptor releases the lock.
    close(fd_);
}

WrittenBeside::Collecting::Collecting(WrittenBeside& beside) : previous_(collecting_here) { collecting_here = &beside; }

WrittenBeside::Collecting::~Collecting() { collecting_here = previous_; }

void WrittenBeside::take(std::string name) {
    // Both take_cleanup and take_files_of may name the same file. A second entry would make
    // put_in_place move a file that is already gone, and fail.
    for (const std::string& taken : earlier_) {
        if (taken == name) return;
    }
    earlier_.push_back(std::move(name));
}

bool WrittenBeside::takes_on_this_thread(PyObject* entry) {
    WrittenBeside* beside = collecting_here;
    if (beside == nullptr) return false;
    // Compared as file system bytes, so path objects of different types still match. An entry of
    // another directory is refused, and cleanup_body then unlinks it as usual.
    if (fs_bytes(str_of(getattr(entry, names::parent))) != beside->directory_) return false;
    beside->take(fs_bytes(getattr(entry, n_name)));
    return true;
}

void WrittenBeside::take_files_of(const DatasetFiles& files) {
    std::vector<std::string> found;
    DIR* listing = opendir(directory_.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name{entry->d_name};
        // The name must be longer than the stem: with stem "roads", "roads.SHP" leaves ".SHP" to
        // compare with the suffixes, while "roads" alone is passed over.
        if (name.size() <= stem_.size() || name.substr(0, stem_.size()) != stem_) continue;
        for (const char* suffix : files.belonging) {
            if (equal_but_for_case(name.substr(stem_.size()), suffix)) {
                found.emplace_back(name);
                break;
            }
        }
    }
    closedir(listing);
    // The Python calls wait until the listing is closed, since they may throw and would leave it
    // open.
    for (std::string& name : found) {
        if (!is_regular(directory_ + "/" + name, true)) continue;
        Ref entry = own(PyNumber_TrueDivide(parent_, fs_text(name)));
        // Files of a source being converted stay where they are, as in cleanup_body, even if their
        // stem is the output's.
        if (spared_on_this_thread(entry)) continue;
        take(std::move(name));
    }
}

void WrittenBeside::move(const std::string& from, const std::string& to, bool replacing) {
    const int result = replacing ? rename(from.c_str(), to.c_str()) : rename_no_replace(from, to);
    if (result != 0) {
        const int error = errno;
        if (error == EEXIST && !replacing) {
            Ref args = own(Py_BuildValue("(isN)", EEXIST,
                                         "Output file exists and overwrite is False; it is left as it is",
                                         fs_text(to).release()));
            PyErr_SetObject(PyExc_FileExistsError, args);
            throw_python_error();
        }
        raise_os_error(error, from, &to);
    }
    // Recorded only after the rename succeeded, so undo never tries to reverse a move that did not
    // happen.
    done_.push_back({from, to});
}

void WrittenBeside::undo() noexcept {
    for (auto move = done_.rbegin(); move != done_.rend(); ++move) {
        // Reverse order matters: new files leave first, then replaced/ becomes set-aside/ again,
        // and only then do the paths recorded for the earlier files exist. A file that has
        // appeared at the old place is not overwritten.
        if (rename_no_replace(move->to, move->from) != 0) {
            // What could not be put back stays in the directory, which the
            // next write into the output directory finishes.
            keep_ = true;
            return;
        }
    }
    done_.clear();
}

void WrittenBeside::put_in_place(bool replacing) {
    const std::string aside = beside_ + set_aside;
    try {
        if (mkdir(aside.c_str(), 0700) != 0) raise_os_error(errno, aside);
        // The main file first: a reader then finds no dataset, never a mix.
        std::vector<std::string> order;
        // Two passes put the main file first whatever its case: with main_ "roads.shp", the names
        // roads.dbf, ROADS.SHP, roads.shx are moved as ROADS.SHP, roads.dbf, roads.shx.
        for (const std::string& name : earlier_) {
            if (equal_but_for_case(name, main_)) order.push_back(name);
        }
        for (const std::string& name : earlier_) {
            if (!equal_but_for_case(name, main_)) order.push_back(name);
        }
        for (const std::string& name : order) move(directory_ + "/" + name, aside + "/" + name, false);
        // The turning point, made by one rename: a process killed before it has its write rolled
        // back by finish, one killed after it has its write completed.
        move(aside, beside_ + replaced, false);
        for (const std::string& name : files_in(beside_, main_)) {
            move(beside_ + "/" + name, directory_ + "/" + name, replacing);
        }
    } catch (const PythonError&) {
        undo();
        throw;
    }
}

void finish_stale_writes(PyObject* output_dir) {
    const std::string directory = fs_bytes(str_of(output_dir));
    without_interpreter_lock([&] {
        std::vector<std::string> candidates;
        DIR* listing = opendir(directory.c_str());
        if (listing == nullptr) return;
        while (const dirent* entry = readdir(listing)) {
            const std::string_view name{entry->d_name};
            // Exactly 21 characters, the 15 of the prefix and the 6 that mkdtemp fills in. Longer
            // or shorter names with the prefix are not touched.
            if (name.size() == std::strlen(name_template) && name.substr(0, prefix.size()) == prefix) {
                candidates.emplace_back(name);
            }
        }
        closedir(listing);
        // Worked through after the listing is closed, because finish and remove_tree change the
        // directory being listed.
        for (const std::string& name : candidates) {
            const std::string beside = directory + "/" + name;
            const int fd = open(beside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            // Held by a running write (of any process): not a leftover.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && still_at(fd, beside) && finish(directory, beside)) {
                // Done while the lock is still held, so no other process can be finishing the same
                // directory.
                remove_tree(beside);
            }
            close(fd);
        }
    });
}

}  // namespace vexmora
