// PostgreSQL's session advisory locks, the one way the package takes them:
// turns that hold across the threads, the modules and the processes (on any
// machine) that work on one database.
#pragma once

#include "../binding/function.hpp"

#include <cstdint>

namespace vexmora {

// A lock by its two keys: `space` tells the package's kinds of turn apart
// (advisory_lock_spaces below), `key` the turns of one kind. A shared lock is
// held by many sessions at once, but not beside an exclusive one.
struct AdvisoryLock {
    enum class Sharing { exclusive, shared };
    std::int32_t space;
    std::int32_t key;
    Sharing sharing = Sharing::exclusive;
};

namespace advisory_lock_spaces {
inline constexpr std::int32_t table_creation = 0x56584d01;
inline constexpr std::int32_t metadata_schema = 0x56584d02;
inline constexpr std::int32_t srs_registration = 0x56584d03;
inline constexpr std::int32_t table = 0x56584d04;
}  // namespace advisory_lock_spaces

// Takes `lock` in the session of `ds`, a GDAL PostgreSQL dataset, waiting for
// as long as another session holds it: pg_try_advisory_lock at growing
// intervals (1 ms, doubling up to 20 ms), paused without the interpreter
// lock, answering signals and the task's stop between tries (Ctrl-C raises
// KeyboardInterrupt from the wait, signal_waits.hpp). A try never fails a statement and sets nothing in the
// session, so it leaves alone a transaction that GDAL keeps open on `ds`,
// and GDAL's own statements on it after the wait.
void take_advisory_lock(PyObject* ds, AdvisoryLock lock);

// pg_advisory_unlock; a failure raises (the lock then goes with the session).
void release_advisory_lock(PyObject* ds, AdvisoryLock lock);

// `lock` taken on `ds` for as long as this lives. Released at the end; a
// release that fails is left at that: the lock goes with the session.
class HeldAdvisoryLock {
public:
    HeldAdvisoryLock(PyObject* ds, AdvisoryLock lock);
    ~HeldAdvisoryLock();
    HeldAdvisoryLock(const HeldAdvisoryLock&) = delete;
    HeldAdvisoryLock& operator=(const HeldAdvisoryLock&) = delete;

private:
    Ref ds_;
    AdvisoryLock lock_;
};

}  // namespace vexmora
