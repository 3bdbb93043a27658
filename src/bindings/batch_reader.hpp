#pragma once

#include <Python.h>

#include "base/checkpoint.hpp"
#include "bindings/numeric_array.hpp"
#include "core/batch.hpp"

namespace vyn::bindings {

// A batch as one call holds it: packed, or, for a float32 array laid out as the engine reads it,
// left where it lies and lent to the runs, the array held open until the call returns.
class Batch {
public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    PackedBatch packed;

    // What runs of the batch call between blocks of rows: the signal handlers, then, for a lent
    // array, its check, since a handler may have freed or relabelled the memory the run reads.
    const vyn::Checkpoint& checkpoint() const;

private:
    friend bool read_batch(PyObject* batch, bool convert, Batch& out);
    void check_lender() const;

    NumericArray lender_;
    vyn::Checkpoint lender_checkpoint_;
};

// Python batch -> Batch, for every batch the library's generic std::vector<std::vector<float>>
// conversion takes, with the same values, and for iterators of any kind (iter(list), reversed(...),
// itertools), which it refused and which are read as it reads a generator; what it refuses
// otherwise is refused, as TypeError, and so are unordered batches and rows (sets), which it took
// in hash order. Each level is read the quickest way that gives the same: lists and tuples (and
// subclasses that keep their iteration) by index, exact floats and small exact ints directly,
// numpy arrays of numbers (2-D as the batch, 1-D as a row) from their buffers by dtype, a float32
// one not at all but lent, arrays of objects item by item in place; every other sequence by
// iteration, and every iterator or dict view used up first, as the generic conversion does. Items
// are converted as the library's float conversion does, except that an exception other than a
// refusal propagates and __float__ runs once. Signal handlers run as the work goes on, within
// rows too.
//
// True when `batch` is read into `out`; false when it is not a batch or holds a value no
// conversion takes, for the caller to refuse the argument with the library's text. A refused
// batch too large to quote throws BatchRefusal instead; a Python error (KeyboardInterrupt,
// MemoryError, an item's own exception) throws error_already_set.
bool read_batch(PyObject* batch, bool convert, Batch& out);

}  // namespace vyn::bindings
