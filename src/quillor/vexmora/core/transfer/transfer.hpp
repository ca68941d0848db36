// One copy of layers from a source into a destination, the call body that
// every conversion method is made of.
//
// A source lists the work items on the calling thread and, in a task, opens
// the layer of one item and names it. A destination prepares on the calling
// thread what its tasks write into (a connection that fails early, an output
// directory, a geodatabase and its locks), says under which key a layer lands
// (two layers of one key would overwrite each other: one check refuses them
// for every pair of source and destination, before any task runs), and in a
// task writes one opened layer. run_transfer composes the two:
//
//     calling thread: source.open and destination.prepare (in the order the
//                     destination asks for), source.items (with a warning
//                     naming the names of its `tables` that selected nothing),
//                     the landing check, destination.settle, the tasks,
//                     destination.finish with how they ended
//     each task:      destination.write(item, open), where open() is the
//                     source's open_layer of the item
//
// A source type S provides:
//     struct Captures;                                  what its tasks capture (closure.hpp)
//     static constexpr ParamName item_name;             the task's parameter
//     static constexpr bool items_are_names;            whether an item is its layer's name
//     static constexpr bool opened_first;               opened before any destination is prepared
//     void open(const Function&);                       the calling thread's handle
//     Ref items(const Function&);                       the work list, a new list
//     PyObject* tables;                                 optional: the allow-list that items() reads
//     Ref landing_name(const Function&, PyObject* item); its layer's name, or null (left to the task)
//     Captures captures() const;
//     static OpenedLayer open_layer(const Function&, const TaskData&, const Captures&, PyObject* item);
// A destination type D provides:
//     struct Captures;
//     void prepare(const Function&);
//     static constexpr bool prepared_before_source;
//     Landing landing(PyObject* name) const;
//     static Ref clash_text(const LandingClash&, bool items_are_names);
//     static const char* refusal(bool items_are_names); ValueError format, %U the joined clashes
//     void settle(const Function&, PyObject* items);    after the check, before the tasks
//     void finish(const Function&, TasksEnded);         once the runner has returned or raised
//     Captures captures() const;
//     static void write(const Function&, const TaskData&, const Captures&, PyObject* item, LayerOpener open);
#pragma once

#include "../binding/bodies.hpp"
#include "../binding/call.hpp"
#include "../gdal/task_reports.hpp"
#include "../gdal/unmatched_names.hpp"
#include "file_formats.hpp"

#include <utility>

namespace vexmora {

// What is fixed for one method's tasks beyond their
// parameters: the task function spec's `data`, read by its source and its
// destination.
struct TaskData {
    const char* open_failure;              // RuntimeError when a task's source does not open; %U its target
    const FormatTraits* input = nullptr;   // the format of file sources
    const FormatTraits* output = nullptr;  // the format of file outputs
};

inline const TaskData& task_data(const Function& fn) { return *static_cast<const TaskData*>(fn.spec->data); }

// How the tasks of a call ended, for the destination's finish: all done;
// the runner raised an Exception (a task failed); or it raised a
// BaseException that is no Exception (KeyboardInterrupt: the call was
// stopped).
enum class TasksEnded { done, failed, stopped };

// One layer as a task opened it from its source.
struct OpenedLayer {
    Ref dataset{};                  // the task's own source handle, held until the task ends
    Ref name{};                     // the layer's name, after which its output is named
    Ref selection{};                // the `layers` option that copies it (translate_options.hpp)
    PyObject* source_file = nullptr;  // the item, when the source is a file of a file store
    Ref feature_dataset{};          // the feature dataset it goes into, or null
};

// The source's open of one item, handed to the destination's write, which
// calls it where its own order of steps has it.
class LayerOpener {
public:
    template <class F>
    explicit LayerOpener(F& open) : object_(&open), call_([](void* o) { return (*static_cast<F*>(o))(); }) {}
    OpenedLayer operator()() const { return call_(object_); }

private:
    void* object_;
    OpenedLayer (*call_)(void*);
};

// The keys under which a layer lands: the name under which a writer finds an
// existing output, and the one under which it creates a new one. Two layers
// collide when one finds what the other creates.
struct Landing {
    Ref found_as;
    Ref created_as;
};

// Two items whose layers land under one key.
struct LandingClash {
    PyObject* first_item;
    PyObject* first_name;
    PyObject* item;
    PyObject* name;
    PyObject* key;
};

// The one landing check: fed every item with its layer's name and keys, in
// work-list order, then refuse() raises ValueError naming every clash.
class LandingCheck {
public:
    using ClashText = Ref (*)(const LandingClash&, bool items_are_names);
    LandingCheck(ClashText text, bool items_are_names);
    void add(PyObject* item, PyObject* name, const Landing& keys);
    void refuse(const char* refusal) const;

private:
    ClashText text_;
    bool items_are_names_;
    Ref found_;    // found_as -> (item, name)
    Ref created_;  // created_as -> (item, name)
    Ref clashes_;
};

// The captured values of a transfer's task: its source's, its destination's
// and the call's report collector.
template <class S, class D>
struct TransferClosure {
    typename S::Captures source;
    typename D::Captures destination;
    PyObject* reports;  // CallReports::collector
};

template <class S, class D>
struct ClosureCodec<TransferClosure<S, D>> {
    static Ref pack(const TransferClosure<S, D>& c) {
        Ref source = pack_closure(c.source);
        Ref destination = pack_closure(c.destination);
        return own(PyTuple_Pack(3, source.get(), destination.get(), c.reports));
    }
    static TransferClosure<S, D> read(PyObject* tuple) {
        return {ClosureCodec<typename S::Captures>::read(PyTuple_GET_ITEM(tuple, 0)),
                ClosureCodec<typename D::Captures>::read(PyTuple_GET_ITEM(tuple, 1)), PyTuple_GET_ITEM(tuple, 2)};
    }
};

// The body of every transfer's task function.
template <class S, class D>
Ref transfer_task(Function& fn, const TransferClosure<S, D>& task, Arg<S::item_name> item) {
    TaskReport report(fn, task.reports, item);
    return report.run([&] {
        const TaskData& data = task_data(fn);
        auto open = [&] { return S::open_layer(fn, data, task.source, item); };
        D::write(fn, data, task.destination, item, LayerOpener(open));
        return Ref::borrow(Py_None);
    });
}

template <class S, class D>
using TransferTaskSpec = TaskFunctionSpec<TransferClosure<S, D>>;

// The task function spec of a transfer from S into D: `params` as the task
// shows them (the source's item parameter, named as the method names it),
// `data` what the method fixes for its tasks.
template <class S, class D, const auto& Params>
TransferTaskSpec<S, D> transfer_task_spec(std::span<const Param> params, const char* return_annotation,
                                          const TaskData& data) {
    return task_function_spec<transfer_task<S, D>, Params>("worker", params, return_annotation, &data);
}

// The call body of a transfer: see the top of this file. `self` is the
// instance whose _run_parallel runs the tasks. Returns None.
template <class S, class D>
Ref run_transfer(Function& fn, PyObject* self, S source, D destination, const TransferTaskSpec<S, D>& task) {
    CallReports reports(fn);  // first: it collects the GDAL warnings of the whole call
    // A database source is connected to before anything is made; an output
    // directory is made before a source on disk is looked at.
    constexpr bool destination_first = D::prepared_before_source && !S::opened_first;
    if constexpr (destination_first) destination.prepare(fn);
    source.open(fn);
    if constexpr (!destination_first) destination.prepare(fn);
    // A source that takes an allow-list (`tables`) names what of it selected
    // nothing.
    constexpr bool has_allow_list = requires { source.tables; };
    const AllowList allow_list([&]() -> PyObject* {
        if constexpr (has_allow_list) return source.tables;
        return nullptr;
    }());
    if constexpr (has_allow_list) source.tables = allow_list.for_listing();
    Ref items = source.items(fn);
    if constexpr (has_allow_list) allow_list.warn_unmatched(items, S::items_are_names);
    LandingCheck landings(&D::clash_text, S::items_are_names);
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (Ref name = source.landing_name(fn, item)) landings.add(item, name, destination.landing(name));
    }
    landings.refuse(D::refusal(S::items_are_names));
    destination.settle(fn, items);
    Ref worker = make_task_function(
        fn, task,
        TransferClosure<S, D>{.source = source.captures(), .destination = destination.captures(),
                              .reports = reports.collector()});
    try {
        reports.run(self, items, worker);
    } catch (PythonError& error) {
        const bool failed = error.matches(PyExc_Exception);
        try {
            destination.finish(fn, failed ? TasksEnded::failed : TasksEnded::stopped);
            // A destination that undoes a stopped call's writes says so
            // beside the note of what was copied.
            if constexpr (requires { destination.stop_note(); }) {
                if (!failed) {
                    if (Ref note = destination.stop_note()) error.add_note("%U", note.get());
                }
            }
        } catch (PythonError& finishing) {
            error.add_note("and the destination was not finished: %S", finishing.value());
        }
        throw;
    }
    destination.finish(fn, TasksEnded::done);
    return Ref::borrow(Py_None);
}

}  // namespace vexmora
