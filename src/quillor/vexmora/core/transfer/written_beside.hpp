// A file dataset written beside its place and then put in place, so that a
// dataset of the name is, at every moment, the earlier one or the new one
// whole, and a write that fails or is stopped leaves the directory as it was.
//
// The new dataset is written into a hidden directory of its own inside the
// output directory (same file system, files under their final names):
//
//     <output dir>/.vexmora-write-XXXXXX/            locked (flock) while in use
//         roads.shp, roads.shx, ...                  the new dataset
//         set-aside/  roads.shp, ...                 the earlier one, being moved out
//         replaced/                                  set-aside/ once it is all out
//
// Putting it in place: the earlier dataset's files are moved into set-aside/
// (its main file first, so that a reader finds no dataset rather than a
// mix), set-aside/ is renamed replaced/, the new files are moved in (the
// main file last), and the directory is removed with what it holds. A
// process killed on the way leaves its directory unlocked; the next write
// into that output directory finishes it: with set-aside/, the earlier files
// go back; with replaced/, the rest of the new files go in; then it goes.
#pragma once

#include "file_formats.hpp"

#include <string>
#include <vector>

namespace vexmora {

class WrittenBeside {
public:
    // Makes the locked directory for the output at `out` (a path object in
    // the output directory); OSError when it cannot be made.
    explicit WrittenBeside(PyObject* out);
    // Removes the directory and what it holds, unless it still holds files
    // of the earlier dataset that could not be put back (it is then left,
    // unlocked, for the next write to put back).
    ~WrittenBeside();
    WrittenBeside(const WrittenBeside&) = delete;
    WrittenBeside& operator=(const WrittenBeside&) = delete;

    // Where the new dataset is written: the directory / out.name.
    PyObject* path() const { return path_.get(); }

    // Calls cleanup() (the store's _cleanup_sidecar of the output path) with
    // the files that it would remove from the output directory taken as the
    // earlier dataset instead: they are set aside by put_in_place.
    template <class Cleanup>
    void take_cleanup(Cleanup&& cleanup) {
        Collecting collecting(*this);
        cleanup();
    }

    // Takes as the earlier dataset the regular files of the output
    // directory named the output's stem and a suffix of `files.belonging`
    // (any ASCII case): what a reader of the new dataset would take for its
    // own.
    void take_files_of(const DatasetFiles& files);

    // Moves the earlier dataset out and the new one in. With
    // `replacing` false, a file of the new dataset whose name has appeared
    // in the output directory meanwhile is not replaced: FileExistsError.
    // On any failure every move made is undone and the error raised.
    void put_in_place(bool replacing);

    // For _cleanup_sidecar: whether a take_cleanup running on this thread
    // takes `entry` (a path object) as a file of the earlier dataset.
    static bool takes_on_this_thread(PyObject* entry);

private:
    class Collecting {
    public:
        explicit Collecting(WrittenBeside& beside);
        ~Collecting();
        Collecting(const Collecting&) = delete;
        Collecting& operator=(const Collecting&) = delete;

    private:
        WrittenBeside* previous_;
    };

    struct Move {
        std::string from;
        std::string to;
    };

    void take(std::string name);
    void move(const std::string& from, const std::string& to, bool replacing);
    void undo() noexcept;

    Ref parent_;             // the output directory, a path object
    std::string directory_;  // the same, as the file system names it
    std::string main_;       // the output's main file name
    std::string stem_;       // the output's stem
    std::string beside_;     // directory_ / .vexmora-write-XXXXXX
    Ref path_;
    int fd_ = -1;                      // beside_, open and locked
    std::vector<std::string> earlier_;  // names of the earlier dataset's files
    std::vector<Move> done_;            // the moves made by put_in_place, in order
    bool keep_ = false;                 // beside_ holds files that could not be put back
};

// Finishes and removes the directories of writes into `output_dir` (a path
// object) whose process has gone: those no lock is held on. Runs on the
// calling thread before a call's tasks; a directory whose files cannot be
// put back without replacing a file that has appeared since is left alone.
void finish_stale_writes(PyObject* output_dir);

}  // namespace vexmora
