#pragma once

#include <Python.h>

#include "core/batch.hpp"

namespace vyn::bindings {

// Python batch -> PackedBatch, for every batch the library's generic std::vector<std::vector<float>>
// conversion takes, with the same result, value for value, and for iterators of any kind
// (iter(list), reversed(...), itertools), which it refused and which are read as it reads a
// generator; what it refuses otherwise is refused, as TypeError, and so are unordered batches and
// rows (sets), which it took in hash order. Each level is read the quickest way that gives the
// same: lists and tuples (and subclasses that keep their iteration) by index, exact floats and
// small exact ints directly, numpy arrays of numbers (2-D as the batch, 1-D as a row) from their
// buffers by dtype, arrays of objects item by item in place; every other sequence by iteration,
// and every iterator or dict view used up first, as the generic conversion does. Items are
// converted as the library's float conversion does, except that an exception other than a
// refusal propagates and __float__ runs once (load_item). Signal handlers run every so many rows
// and values, within rows too. A large batch with a refused value is refused with a short text
// that names it (BatchRefusal).
//
// Reads `batch` into `out`: true when it is read; false when it is not a batch, for the caller to
// refuse the argument. A refused batch too large to quote throws BatchRefusal; a Python error
// (KeyboardInterrupt, MemoryError, an item's own exception) throws error_already_set.
bool read_batch(PyObject* batch, bool convert, vyn::PackedBatch& out);

}  // namespace vyn::bindings
