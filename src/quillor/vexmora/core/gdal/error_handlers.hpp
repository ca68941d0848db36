// GDAL's error-handler stack: the one place that pushes a handler on it and
// pops it again.
//
// Handlers go on the `gdal` that the module namespace binds, the same object
// whose calls they watch: a stand-in bound there as `gdal` receives the
// handlers together with the translations. GDAL keeps one stack per thread;
// a handler is popped on the thread that pushed it, innermost first, which a
// scoped object gives.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

class PushedErrorHandler {
public:
    // What becomes of GDAL's debug messages while the handler is on top.
    enum class Debug {
        passed_on,  // to the handler below (CPL_DEBUG keeps printing)
        caught,     // to this handler, as GDAL's default has it
    };

    // gdal.PushErrorHandler(handler): a callable (err_class, err_no,
    // message) or the name of one of GDAL's own ("CPLQuietErrorHandler");
    // with Debug::passed_on, then gdal.SetCurrentErrorHandlerCatchDebug(False).
    // When that fails, the handler is popped before the error leaves.
    PushedErrorHandler(const Function& fn, PyObject* handler, Debug debug);
    ~PushedErrorHandler() { pop(); }
    PushedErrorHandler(const PushedErrorHandler&) = delete;
    PushedErrorHandler& operator=(const PushedErrorHandler&) = delete;

    // gdal.PopErrorHandler(), once; later calls do nothing. The one rule for
    // a pop that fails, wherever it happens (a scope left by an error, or
    // not): it is reported to sys.unraisablehook and not tried again, and an
    // exception being raised meanwhile stays the one raised.
    void pop() noexcept;

    // The `gdal` the handler was pushed on, for passing messages on to the
    // handler below it (gdal.Error) once it is popped.
    PyObject* gdal() const noexcept { return gdal_.get(); }

private:
    Ref gdal_;
    bool pushed_ = false;
};

}  // namespace vexmora
