/*
 * Implements the Python object type behind the bound functions: an instance pairs a FunctionSpec
 * with its names, defaults, globals and closure. make_function fills an instance; a call then
 * enters function_vectorcall, which binds the arguments to parameters, converts them and hands a
 * flat array of borrowed pointers to the spec's body. A failure in the body gains a traceback
 * entry, while a failure in binding or conversion does not. Annotations, signature and the
 * traceback's code object are built on first need and cached on the instance. ready_function_type
 * has to succeed before the first function is made.
 */
#include "function.hpp"

#include "call.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <array>
#include <cstring>

namespace vexmora {
namespace {

// These constants hold C text at first and become str objects on first use, so initialising them
// needs no running interpreter. The KeywordNames below store the addresses of these Names, and the
// order given there is the order in which call_kw's callers must lay out the values.
const Name n_inspect{"inspect"};
const Name n_Parameter{"Parameter"};
const Name n_Signature{"Signature"};
const Name n_empty{"empty"};
const Name n_POSITIONAL_OR_KEYWORD{"POSITIONAL_OR_KEYWORD"};
const Name n_KEYWORD_ONLY{"KEYWORD_ONLY"};
const Name n_default{"default"};
const Name n_annotation{"annotation"};
const Name n_return_annotation{"return_annotation"};
const Name n_return{"return"};
const KeywordNames kw_parameter{n_default, n_annotation};
const KeywordNames kw_signature{n_return_annotation};

// Binding and conversion report a failure by returning false with the
// Python exception set, not by throwing: a wrong argument is a common,
// cheap failure in Python, and unwinding a C++ exception costs several
// times the whole call.

// "f() takes exactly 2 positional arguments (1 given)" and its variants.
bool arity_error(const Function& fn, Py_ssize_t given) {
    // With 1 required of 3 positional parameters, 0 given reads "at least 1 positional argument"
    // and 4 given reads "at most 3 positional arguments".
    const Py_ssize_t most = fn.n_positional;
    const Py_ssize_t least = fn.n_positional_required;
    Py_ssize_t expected;
    const char* bound;
    if (given < least) {
        expected = least;
        bound = "at least";
    } else {
        expected = most;
        bound = "at most";
    }
    // When the two limits agree, expected is the same number in both branches, so just the wording
    // changes.
    if (least == most) bound = "exactly";
    PyErr_Format(PyExc_TypeError, "%U() takes %.8s %zd positional argument%.1s (%zd given)", fn.name, bound,
                 expected, expected == 1 ? "" : "s", given);
    return false;
}

bool argument_type_error(const char* arg_name, const char* expected, PyObject* given) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg_name,
                 expected, Py_TYPE(given)->tp_name);
    return false;
}

// The index of the parameter named key, -1 when none is, -2 on error.
Py_ssize_t find_param(const Function& fn, PyObject* key) {
    // Parameter names are interned, and so are keywords written out in Python source, so comparing
    // pointers usually finds the match without reading any text.
    const Py_ssize_t n = PyTuple_GET_SIZE(fn.param_names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(fn.param_names, i) == key) return i;
    }
    // A keyword built at run time may be an equal str at another address, so a miss above still
    // needs a comparison by text.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int eq = PyUnicode_Compare(PyTuple_GET_ITEM(fn.param_names, i), key);
        if (eq == 0) return i;
        // PyUnicode_Compare gives -1 both for "less than" and for failure; the pending exception
        // tells the two apart.
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// Binds args/kwnames into bound[0..n) (borrowed references).
bool bind(const Function& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound) {
    const std::span<const Param> params = fn.spec->params;
    const Py_ssize_t n = static_cast<Py_ssize_t>(params.size());
    // Refusing surplus arguments first keeps the copy below within the positional parameters, so a
    // keyword-only parameter cannot be filled by position.
    if (nargs > fn.n_positional) return arity_error(fn, nargs);
    // A null entry means "not given yet"; the duplicate check and the filling in of defaults both
    // rely on it.
    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = i < nargs ? args[i] : nullptr;

    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // This comes before find_param because the text comparison there and the %U in the
            // messages need a str.
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return false;
            }
            const Py_ssize_t i = find_param(fn, key);
            if (i == -2) return false;
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", fn.name, key);
                return false;
            }
            // Catches a parameter given both by position and by keyword, as well as a keyword that
            // appears twice.
            if (bound[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'", fn.name, key);
                return false;
            }
            // Vectorcall puts keyword values straight after the positional ones: for f(1, c=3),
            // nargs is 1 and the value of c is args[1].
            bound[i] = args[nargs + k];
        }
    }

    // The defaults tuple covers the last positional parameters. With 3 positional parameters and 1
    // default, first_default is 2, so parameter 2 takes defaults[0] and a gap at 0 or 1 is an
    // error.
    const Py_ssize_t first_default = fn.n_positional - (fn.defaults ? PyTuple_GET_SIZE(fn.defaults) : 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (bound[i] != nullptr) continue;
        if (i < fn.n_positional) {
            // The count reported is the index of the first gap, not the number of arguments
            // passed: f(b=2) with a missing reports 0 given.
            if (i < first_default) return arity_error(fn, i);
            bound[i] = PyTuple_GET_ITEM(fn.defaults, i - first_default);
        } else {
            PyObject* name = PyTuple_GET_ITEM(fn.param_names, i);
            // The lookup returns null both for a missing key and for an error, hence the
            // PyErr_Occurred test below. The value is borrowed from the dict.
            PyObject* value = fn.kwdefaults ? PyDict_GetItemWithError(fn.kwdefaults, name) : nullptr;
            if (value == nullptr) {
                if (PyErr_Occurred()) return false;
                PyErr_Format(PyExc_TypeError, "%U() needs keyword-only argument %U", fn.name, name);
                return false;
            }
            bound[i] = value;
        }
    }
    return true;
}

// Applies the conversions by annotation; converted values are owned by keep.
bool convert(const Function& fn, PyObject** bound, std::array<Ref, max_params>& keep) {
    // Runs after bind, so no entry is null here and defaults are converted like passed arguments.
    // The exact checks refuse subclasses, and None as well.
    const std::span<const Param> params = fn.spec->params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        PyObject* value = bound[i];
        switch (params[i].conversion) {
        case Conversion::none:
            break;
        case Conversion::exact_str:
            if (!PyUnicode_CheckExact(value)) return argument_type_error(params[i].name, "str", value);
            break;
        case Conversion::exact_dict:
            if (!PyDict_CheckExact(value)) return argument_type_error(params[i].name, "dict", value);
            break;
        case Conversion::truth: {
            // The result is -1 when the object's own truth test raises. The True and False
            // singletons need no owner in keep.
            const int truth = PyObject_IsTrue(value);
            if (truth < 0) return false;
            bound[i] = truth ? Py_True : Py_False;
            break;
        }
        case Conversion::integer:
            // An exact int passes through untouched. A bool is not an exact int, so True becomes
            // 1.
            if (PyLong_CheckExact(value)) break;
            // PyNumber_Long would also parse text, so this check is what refuses the str "5"; a
            // float passes it and is truncated, 3.7 giving 3.
            if (!PyNumber_Check(value)) return argument_type_error(params[i].name, "int", value);
            keep[i] = Ref::steal(PyNumber_Long(value));
            if (!keep[i]) return false;
            bound[i] = keep[i].get();
            break;
        }
    }
    return true;
}

// The code object of f's traceback entries: "<module>" for its file and its
// qualified name, made at the first failure and kept (as Cython keeps its
// own), so that a failing call costs little more than its exception.
PyCodeObject* traceback_code(Function& fn) {
    if (fn.code == nullptr) {
        Ref filename = Ref::steal(PyUnicode_FromFormat("<%S>", fn.module));
        // Both char pointers point into text cached by their str objects, so filename has to live
        // until the code object is made. On failure fn.code stays null, the exception is left for
        // the caller to clear, and the next failing call tries again.
        const char* file = filename ? PyUnicode_AsUTF8(filename) : nullptr;
        const char* qualname = file != nullptr ? PyUnicode_AsUTF8(fn.qualname) : nullptr;
        if (qualname != nullptr) fn.code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, qualname, 1));
    }
    return reinterpret_cast<PyCodeObject*>(fn.code);
}

// Adds a traceback entry for fn to the exception being raised, so that a
// failure inside the body shows where it happened.
void add_traceback_entry(Function& fn) {
    // The exception is set aside because the calls that build the code object and the frame should
    // not run with one pending. This takes ownership of it, and PyErr_SetRaisedException gives
    // that back.
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return;
    PyCodeObject* code = traceback_code(fn);
    PyFrameObject* frame = code != nullptr ? PyFrame_New(PyThreadState_Get(), code, fn.globals, nullptr) : nullptr;
    PyErr_Clear();  // a failure to make the entry must not replace the real error
    PyErr_SetRaisedException(exc);
    // PyTraceBack_Here extends the traceback of the current exception, so it has to follow the
    // restore.
    if (frame != nullptr) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
}

// What a body gave, checked as the interpreter checks what a C function
// returns: NULL must come with an exception and a result without one;
// anything else is a fault of the body and becomes SystemError, so that it
// neither crashes the traceback code nor leaves an exception pending behind
// a success.
PyObject* checked_result(Function& fn, PyObject* result) {
    if (result == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", &fn);
        }
        return nullptr;
    }
    if (!PyErr_Occurred()) return result;
    // Taken out before the result is released, since dropping the last reference can run a
    // destructor, which should not start with an exception pending.
    PyObject* pending = PyErr_GetRaisedException();
    Py_DECREF(result);
    PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", &fn);
    PyObject* error = PyErr_GetRaisedException();
    // Both setters steal a reference: the cause gets a new one and the context gets the one held
    // in pending.
    PyException_SetCause(error, Py_NewRef(pending));
    PyException_SetContext(error, pending);
    PyErr_SetRaisedException(error);
    return nullptr;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    Function& fn = *reinterpret_cast<Function*>(callable);
    // Both arrays have a fixed size of max_params, which make_function enforces, so a call
    // allocates nothing for them. keep owns converted values until this function returns; a body
    // that stores an argument for longer must take its own reference.
    std::array<PyObject*, max_params> bound{};
    std::array<Ref, max_params> keep;
    // A wrong call is the caller's fault and, as for the interpreter's own
    // functions, its TypeError points at the caller; a failure inside the
    // body gets an entry of its own.
    if (!bind(fn, args, PyVectorcall_NARGS(nargsf), kwnames, bound.data()) || !convert(fn, bound.data(), keep)) {
        return nullptr;
    }
    PyObject* result = checked_result(fn, boundary([&] { return fn.spec->body(fn, bound.data()); }));
    if (result == nullptr) add_traceback_entry(fn);
    return result;
}

// An empty Ref means the parameter is required, which differs from a default of None, where the
// Ref holds Py_None.
Ref default_object(const Default& d) {
    switch (d.kind) {
    case Default::Kind::none:
        return Ref::borrow(Py_None);
    case Default::Kind::true_value:
        return Ref::borrow(Py_True);
    case Default::Kind::false_value:
        return Ref::borrow(Py_False);
    case Default::Kind::text:
        return own(PyUnicode_InternFromString(d.text));
    case Default::Kind::required:
        break;
    }
    return {};
}

// The annotation stays a str and is not evaluated, as under "from __future__ import annotations".
Ref annotation_object(const char* text) { return own(PyUnicode_FromString(text)); }

Ref build_annotations(const Function& fn) {
    Ref d = own(PyDict_New());
    const std::span<const Param> params = fn.spec->params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].annotation == nullptr) continue;
        // PyDict_SetItem takes its own reference, so the temporary annotation may go at the end of
        // the statement.
        check(PyDict_SetItem(d, PyTuple_GET_ITEM(fn.param_names, static_cast<Py_ssize_t>(i)),
                             annotation_object(params[i].annotation)));
    }
    if (fn.spec->return_annotation != nullptr)
        check(PyDict_SetItem(d, n_return, annotation_object(fn.spec->return_annotation)));
    return d;
}

Ref build_signature(const Function& fn) {
    Ref inspect = own(PyImport_Import(n_inspect));
    Ref parameter_type = getattr(inspect, n_Parameter);
    Ref signature_type = getattr(inspect, n_Signature);
    // inspect's marker for "nothing given"; it stands in below for a missing default, a missing
    // annotation and a missing return annotation.
    Ref empty = getattr(parameter_type, n_empty);
    Ref pos_or_kw = getattr(parameter_type, n_POSITIONAL_OR_KEYWORD);
    Ref kw_only = getattr(parameter_type, n_KEYWORD_ONLY);

    const std::span<const Param> params = fn.spec->params;
    Ref list = own(PyList_New(0));
    // The same right alignment of defaults as in bind; the two must stay in step, or the signature
    // shown would differ from how calls bind.
    const Py_ssize_t first_default = fn.n_positional - (fn.defaults ? PyTuple_GET_SIZE(fn.defaults) : 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Py_ssize_t idx = static_cast<Py_ssize_t>(i);
        PyObject* name = PyTuple_GET_ITEM(fn.param_names, idx);
        PyObject* def = empty;
        if (idx < fn.n_positional) {
            if (idx >= first_default) def = PyTuple_GET_ITEM(fn.defaults, idx - first_default);
        } else if (fn.kwdefaults != nullptr) {
            PyObject* v = PyDict_GetItemWithError(fn.kwdefaults, name);
            if (v == nullptr && PyErr_Occurred()) throw_python_error();
            if (v != nullptr) def = v;
        }
        Ref annotation = params[i].annotation ? annotation_object(params[i].annotation) : Ref::borrow(empty);
        PyObject* kind = params[i].kind == ParamKind::keyword_only ? kw_only.get() : pos_or_kw.get();
        // Calls Parameter(name, kind, default=def, annotation=annotation): the first two values
        // are positional, and the rest follow the order of kw_parameter.
        Ref p = call_kw(parameter_type, 2, std::array<PyObject*, 4>{name, kind, def, annotation}, kw_parameter);
        check(PyList_Append(list, p));
    }
    Ref ret = fn.spec->return_annotation ? annotation_object(fn.spec->return_annotation) : Ref::borrow(empty);
    return call_kw(signature_type, 1, std::array<PyObject*, 2>{list, ret}, kw_signature);
}

// --- the type -------------------------------------------------------------

// Every object the function holds, as the interpreter's own function type
// visits its members: __module__ may be set to anything, a container that
// holds the function included.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // An owned member added to Function needs a visit here and a release in function_clear or
    // function_dealloc. weakreflist is absent because the function does not own its weak
    // references. Py_VISIT skips null members.
    Function* fn = reinterpret_cast<Function*>(self);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->param_names);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->signature);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->code);
    return 0;
}

// Breaks reference cycles. The names stay (the repr and the traceback entry
// read them); __module__ goes back to None, as when it is deleted.
int function_clear(PyObject* self) {
    Function* fn = reinterpret_cast<Function*>(self);
    // None rather than null, because get_module and traceback_code use the module without a null
    // test. It is null here just when make_function failed before setting it.
    if (fn->module != nullptr && fn->module != Py_None) Py_SETREF(fn->module, Py_NewRef(Py_None));
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->signature);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->code);
    return 0;
}

void function_dealloc(PyObject* self) {
    Function* fn = reinterpret_cast<Function*>(self);
    // Untracked first, so that the collector cannot visit a half-released object, and weak
    // references are cleared while the members still exist. This also runs for an instance that
    // make_function gave up on, which is why the releases below must accept null members.
    PyObject_GC_UnTrack(self);
    if (fn->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->param_names);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    Function* fn = reinterpret_cast<Function*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// Instance-method binding, as for the interpreter's own functions.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class gives the plain function; access through an instance gives a method
    // that passes the instance as the first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<Function*>(self)->defaults;
    return Py_NewRef(v ? v : Py_None);
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    // Hands out the dict itself, not a copy, and bind reads that same dict, so a change made to it
    // from Python affects later calls.
    PyObject* v = reinterpret_cast<Function*>(self)->kwdefaults;
    return Py_NewRef(v ? v : Py_None);
}

// A value of fn made on first access. Building it can let another thread in
// (the signature calls into inspect, which may release the interpreter
// lock), and that thread may build and store its own meanwhile: the first
// one stored is kept and returned to both, the later one dropped.
template <class Build>
PyObject* made_once(Function* fn, PyObject* Function::*slot, Build build) {
    // If build fails the slot stays null, so the next access tries again.
    return boundary([&] {
        if (fn->*slot == nullptr) {
            Ref built = build(*fn);
            if (fn->*slot == nullptr) fn->*slot = built.release();
        }
        return Ref::borrow(fn->*slot);
    });
}

PyObject* get_annotations(PyObject* self, void*) {
    return made_once(reinterpret_cast<Function*>(self), &Function::annotations, build_annotations);
}

PyObject* get_signature(PyObject* self, void*) {
    return made_once(reinterpret_cast<Function*>(self), &Function::signature, build_signature);
}

PyObject* get_text(PyObject* self, void* which) {
    Function* fn = reinterpret_cast<Function*>(self);
    // which comes from the getset table: null for __name__, non-null for __qualname__.
    PyObject* v = which == nullptr ? fn->name : fn->qualname;
    return Py_NewRef(v);
}

PyObject* get_doc(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<Function*>(self)->doc;
    return Py_NewRef(v ? v : Py_None);
}

PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->globals); }

PyObject* get_closure(PyObject* self, void*) {
    // This is the object given to make_function, a plain tuple of values when pack_closure made it
    // from a flat struct, not a tuple of cells as on a Python function.
    PyObject* v = reinterpret_cast<Function*>(self)->closure;
    return Py_NewRef(v ? v : Py_None);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    Function* fn = reinterpret_cast<Function*>(self);
    // Setting None and deleting the attribute both store null, which get_doc reports as None.
    Py_XSETREF(fn->doc, Py_XNewRef(value == Py_None ? nullptr : value));
    return 0;
}

int set_module(PyObject* self, PyObject* value, void*) {
    Function* fn = reinterpret_cast<Function*>(self);
    // Deleting the attribute arrives as a null value; storing None keeps the module non-null for
    // its readers.
    if (value == nullptr) value = Py_None;
    Py_SETREF(fn->module, Py_NewRef(value));
    Py_CLEAR(fn->code);  // its file name is made of the module's name
    return 0;
}

PyObject* get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->module); }

// An entry without a setter is read-only from Python. inspect.signature() picks up __signature__,
// and __dict__ works through tp_dictoffset below.
PyGetSetDef function_getset[] = {
    {"__name__", get_text, nullptr, nullptr, nullptr},
    {"__qualname__", get_text, nullptr, nullptr, reinterpret_cast<void*>(1)},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The struct starts zeroed, so its reference count is set by hand; PyType_Ready fills in the type
// pointer and the inherited slots later. With no tp_new and no base-type flag, Python code can
// neither instantiate nor subclass it.
PyTypeObject function_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "quillor.vexmora.function";
    t.tp_basicsize = sizeof(Function);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_repr = function_repr;
    // Calls made with a tuple and a dict are unpacked and sent to the instance's vectorcall
    // pointer, so both ways of calling share one path.
    t.tp_call = PyVectorcall_Call;
    // METHOD_DESCRIPTOR lets the interpreter run obj.f(x) as f(obj, x) without creating a method
    // object, which holds as long as function_descr_get binds in that way.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "Function of quillor.vexmora.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(Function, weakreflist);
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(Function, dict);
    return t;
}();

}  // namespace

// Looks a name up as Python code does, in the module's globals and then in the builtins, at the
// time of the call, so a name replaced in the module is seen by the next lookup. The caller gets a
// strong reference, which stays valid if the name is rebound meanwhile.
Ref Function::global(PyObject* key) const {
    PyObject* value = nullptr;
    if (check(PyDict_GetItemRef(globals, key, &value)) == 1) return Ref::steal(value);
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr && check(PyDict_GetItemRef(builtins, key, &value)) == 1) return Ref::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw_python_error();
}

void ready_function_type() { check(PyType_Ready(&function_type)); }


Ref make_function(const FunctionSpec& spec, PyObject* qualname, PyObject* module_name, PyObject* globals,
                  PyObject* closure) {
    // function_vectorcall's arrays hold max_params entries and are indexed without a further
    // check.
    if (spec.params.size() > max_params) {
        PyErr_SetString(PyExc_SystemError, "quillor.vexmora: too many parameters");
        throw_python_error();
    }
    Function* fn = PyObject_GC_New(Function, &function_type);
    if (fn == nullptr) throw_python_error();
    fn->vectorcall = function_vectorcall;
    // Kept by address, not copied, so the spec, its parameter table and its data must outlive the
    // function.
    fn->spec = &spec;
    // PyObject_GC_New leaves these fields uninitialised. They have to be null before owner takes
    // over, since a failure from then on runs function_dealloc on whatever has been set.
    fn->name = fn->qualname = fn->module = fn->doc = nullptr;
    fn->param_names = fn->defaults = fn->kwdefaults = fn->annotations = fn->signature = nullptr;
    fn->globals = fn->closure = fn->dict = fn->weakreflist = fn->code = nullptr;
    fn->n_positional = fn->n_positional_required = 0;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(fn));  // frees fn on any failure below

    fn->name = own(PyUnicode_InternFromString(spec.name)).release();
    fn->qualname = Py_NewRef(qualname);
    fn->module = Py_NewRef(module_name);
    if (spec.doc != nullptr) fn->doc = own(PyUnicode_FromString(spec.doc)).release();
    fn->globals = Py_NewRef(globals);
    fn->closure = Py_XNewRef(closure);

    const Py_ssize_t n = static_cast<Py_ssize_t>(spec.params.size());
    Ref names = own(PyTuple_New(n));
    Ref positional_defaults = own(PyList_New(0));
    Ref kwdefaults;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Binding goes by index, so the table must list positional parameters before keyword-only
        // ones, and required positional ones before those with defaults.
        const Param& p = spec.params[static_cast<std::size_t>(i)];
        // The tuple takes over this reference; name remains usable below because the tuple holds
        // it.
        PyObject* name = own(PyUnicode_InternFromString(p.name)).release();
        PyTuple_SET_ITEM(names.get(), i, name);
        Ref def = default_object(p.default_value);
        if (p.kind == ParamKind::positional_or_keyword) {
            ++fn->n_positional;
            if (def) {
                check(PyList_Append(positional_defaults, def));
            } else {
                ++fn->n_positional_required;
            }
        } else if (def) {
            // Made on the first keyword-only default, so without one kwdefaults stays null and
            // __kwdefaults__ reads None.
            if (!kwdefaults) kwdefaults = own(PyDict_New());
            check(PyDict_SetItem(kwdefaults, name, def));
        }
    }
    fn->param_names = names.release();
    if (PyList_GET_SIZE(positional_defaults.get()) > 0)
        fn->defaults = own(PyList_AsTuple(positional_defaults)).release();
    fn->kwdefaults = kwdefaults.release();
    // Tracking comes last, so that the collector does not see the function until its members are
    // in place.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(fn));
    return owner;
}

Ref make_nested_function(const Function& parent, const FunctionSpec& spec, Ref closure) {
    // A spec named "run" under a parent "export" gets the qualified name "export.<locals>.run", as
    // Python names nested functions. make_function takes its own references to this name and to
    // the closure, so both Refs may go on return.
    Ref qualname = own(PyUnicode_FromFormat("%U.<locals>.%s", parent.qualname, spec.name));
    return make_function(spec, qualname, parent.module, parent.globals, closure);
}

}  // namespace vexmora
