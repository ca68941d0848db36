// Reading a PostgreSQL table into memory, so that it can be read in
// parallel with other tables and written into a geodatabase afterwards.
//
// GDAL's Memory driver keeps the features, field definitions, coordinate
// system, FID column and layer metadata as the source gives them, so that a
// translation from it writes what a translation from PostgreSQL writes.
// (A temporary geodatabase would not: a 64-bit integer read back from one
// arrives as its bit pattern.)
#pragma once

#include "../core/binding/function.hpp"

#include <cstdint>
#include <optional>

namespace vexmora::gdb {

// An estimate of the bytes that `table` (a layer name as GDAL's PostgreSQL
// driver takes it) takes in the Memory driver, from the server's size and
// row count of the relation and the length its text and binary values take
// once read (the server may hold them compressed): nullopt when there is none to make (not text,
// not a table or materialised view, not found, or the query fails), and the
// table is then not staged. `src` is the task's own open source.
std::optional<std::uint64_t> staged_size(PyObject* src, PyObject* table);

// The table that `selection` (a layers option) names, translated from `src`
// into a new Memory dataset, with vector_translate's failure handling.
Ref stage_table(const Function& fn, PyObject* src, PyObject* selection, PyObject* table);

// Drops a staged dataset and returns the memory it held to the system:
// malloc keeps what a thread frees in that thread's arena, where a table
// read on another thread would not find it, and the process would grow past
// the budget.
void free_staged(Ref staged);

}  // namespace vexmora::gdb
