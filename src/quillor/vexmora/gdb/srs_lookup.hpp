// GDAL's lookup of coordinate systems in PROJ's database, switched off for
// one thread.
//
// Opening a File Geodatabase looks every layer coordinate system that comes
// without an EPSG code up in PROJ's database, for an EPSG equivalent
// (GDAL's USE_OSR_FIND_MATCHES); that database is one SQLite connection
// shared by every thread of the process. A geodatabase with such layers (an
// unknown datum, as commercial GIS write them) takes about 0.1 s to open,
// and opens on several threads wait for each other.
#pragma once

#include "../core/binding/function.hpp"

namespace vexmora::gdb {

// USE_OSR_FIND_MATCHES=NO for the calling thread while it lives, through
// the namespace's gdal; the thread's earlier value comes back after. Not
// active (nothing set) when that gdal, a stand-in, cannot set a thread's
// option.
class LookupOff {
public:
    explicit LookupOff(const Function& fn);
    ~LookupOff();
    LookupOff(const LookupOff&) = delete;
    LookupOff& operator=(const LookupOff&) = delete;

    bool active() const noexcept { return static_cast<bool>(set_); }

private:
    Ref set_;
    Ref previous_;
};

}  // namespace vexmora::gdb
