#include "bindings/batch_reader.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pacing.hpp"
#include "base/inline.hpp"
#include "bindings/batch_refusal.hpp"
#include "bindings/signals.hpp"

namespace vyn::bindings {

namespace {

using pybind11::error_already_set;
using pybind11::object;
using pybind11::reinterpret_borrow;
using pybind11::reinterpret_steal;
using pybind11::type_error;
using pybind11::detail::object_is_convertible_to_std_vector;

// The place in a row of a refusal that names the row itself.
constexpr std::uint64_t kWholeRow = UINT64_MAX;

// Where reading stopped short: the first value, or the first row, that no conversion takes.
struct Refusal {
    object refused;                   // the value or the row, held
    std::uint64_t row = 0;
    std::uint64_t value = kWholeRow;  // its place in the row
    object reason;                    // for a number, what its conversion raised
    Py_ssize_t counted = -1;          // rows plus values of a batch read otherwise than by index
};

// What reading a row, a sequence or a batch gives back: nothing when all of it was read, else its
// refusal. One pointer, so that a row read whole costs no more than a test of it.
using Refused = std::unique_ptr<Refusal>;

Refused refuse(object refused, std::uint64_t row = 0, std::uint64_t value = kWholeRow, object reason = object()) {
    return Refused(new Refusal{std::move(refused), row, value, std::move(reason)});
}

// What converting one item gave: its value, or, refused, what a number's conversion raised.
struct Conversion {
    bool taken;
    float value;
    object reason;
    // Whether the conversion may have run Python code, or C code of any length.
    bool slow;
};

// Lists and tuples, and subclasses that keep their iteration and length: iterating them reads
// their items in place, which reading by index does too.
bool indexable(PyObject* o) {
    const PyTypeObject* type = Py_TYPE(o);
    if (type == &PyList_Type || type == &PyTuple_Type) {
        return true;
    }
    const PyTypeObject* base = PyList_Check(o) ? &PyList_Type : PyTuple_Check(o) ? &PyTuple_Type : nullptr;
    return base != nullptr && type->tp_iter == base->tp_iter &&
           type->tp_as_sequence->sq_length == base->tp_as_sequence->sq_length;
}

// Python code may run from here on (a conversion, a signal handler) and drop a borrowed container:
// it is held, as an iterator would hold it.
void hold(object& keep, PyObject* container) {
    if (!keep) {
        keep = reinterpret_borrow<object>(container);
    }
}

// A refusal (TypeError, ValueError, OverflowError) is cleared, for the caller to report the
// arguments as incompatible, as the standard conversion does; what a number raised is returned
// for the message that names it (10**400, a __float__ that raised): a non-number says nothing
// more. Any other exception (KeyboardInterrupt, SystemExit, MemoryError, ...) propagates.
object clear_refusal(PyObject* item) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) == 0 && PyErr_ExceptionMatches(PyExc_ValueError) == 0 &&
        PyErr_ExceptionMatches(PyExc_OverflowError) == 0) {
        throw error_already_set();
    }
    if (PyNumber_Check(item) == 0) {
        PyErr_Clear();
        return object();
    }
    PyObject *type, *raised, *traceback;
    PyErr_Fetch(&type, &raised, &traceback);
    PyErr_NormalizeException(&type, &raised, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return reinterpret_steal<object>(raised);
}

// One item that is not an exact float, held by the caller, converted as the standard float
// conversion does: PyFloat_AsDouble, and after a failure one more try through PyNumber_Float. That
// conversion clears whatever the item raised, though, which swallowed a KeyboardInterrupt raised
// inside a slow __float__ and called __float__ again; here only a refusal is cleared. Anything but
// a float, an exact int or a bool may run Python code, or C code of any length (a Decimal of a
// million digits).
Conversion convert_item(PyObject* item, bool convert) {
    const bool slow = !PyFloat_Check(item) && !PyLong_CheckExact(item) && !PyBool_Check(item);
    if (!convert && !PyFloat_Check(item) && !PyLong_Check(item)) {
        return {false, 0.0f, object(), false};
    }
    double v = PyFloat_AsDouble(item);
    if (PyErr_Occurred() != nullptr) {
        object reason = clear_refusal(item);
        if (!convert || PyNumber_Check(item) == 0) {
            return {false, 0.0f, std::move(reason), slow};
        }
        const object number = reinterpret_steal<object>(PyNumber_Float(item));
        if (!number) {
            return {false, 0.0f, clear_refusal(item), slow};
        }
        v = PyFloat_AS_DOUBLE(number.ptr());  // PyNumber_Float returns floats only
    }
    return {true, static_cast<float>(v), object(), slow};
}

// The values an element holds, as the budget counts them: those of a list or tuple.
std::uint64_t values_held(PyObject* element) {
    return PyList_Check(element) || PyTuple_Check(element) ? static_cast<std::uint64_t>(PySequence_Fast_GET_SIZE(element))
                                                           : 0;
}

// Exact floats, narrowed as the standard float conversion narrows them: double to float, nearest.
struct ExactFloat {
    static bool takes(PyObject* item) { return PyFloat_CheckExact(item); }
    static float read(PyObject* item) { return static_cast<float>(PyFloat_AS_DOUBLE(item)); }
};

// Exact ints that a double holds exactly, |n| <= 2^53: the double float() gives, without the
// float object it makes, and the same under any rounding mode.
struct SmallInt {
    static constexpr long long kLimit = 1LL << 53;
    static bool takes(PyObject* item) {
        if (!PyLong_CheckExact(item)) {
            return false;
        }
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(item, &overflow);
        return overflow == 0 && n <= kLimit && n >= -kLimit;  // an exact int raises nothing here
    }
    static float read(PyObject* item) {
        int overflow = 0;
        return static_cast<float>(static_cast<double>(PyLong_AsLongLongAndOverflow(item, &overflow)));
    }
};

// The items of a run read through Kind. Random access so that insert counts them by subtraction
// and copies them in one pass; every operation of the category is here, since standard libraries
// differ in which ones they use.
template <typename Kind>
struct Narrowed {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = float;
    using difference_type = std::ptrdiff_t;
    using pointer = const float*;
    using reference = float;
    PyObject* const* at;
    float operator*() const { return Kind::read(*at); }
    float operator[](difference_type n) const { return Kind::read(at[n]); }
    Narrowed& operator++() {
        ++at;
        return *this;
    }
    Narrowed operator++(int) { return Narrowed{at++}; }
    Narrowed& operator--() {
        --at;
        return *this;
    }
    Narrowed operator--(int) { return Narrowed{at--}; }
    Narrowed& operator+=(difference_type n) {
        at += n;
        return *this;
    }
    Narrowed& operator-=(difference_type n) {
        at -= n;
        return *this;
    }
    friend Narrowed operator+(Narrowed it, difference_type n) { return Narrowed{it.at + n}; }
    friend Narrowed operator+(difference_type n, Narrowed it) { return Narrowed{it.at + n}; }
    friend Narrowed operator-(Narrowed it, difference_type n) { return Narrowed{it.at - n}; }
    difference_type operator-(const Narrowed& other) const { return at - other.at; }
    bool operator==(const Narrowed& other) const { return at == other.at; }
    bool operator!=(const Narrowed& other) const { return at != other.at; }
    bool operator<(const Narrowed& other) const { return at < other.at; }
    bool operator>(const Narrowed& other) const { return at > other.at; }
    bool operator<=(const Narrowed& other) const { return at <= other.at; }
    bool operator>=(const Narrowed& other) const { return at >= other.at; }
};

// Appends the items from j on, up to stop, while Kind takes them (a run of exact floats, or of
// small ints), and returns where the run ended. Counted first, then appended by one insert: a
// push_back per value is what the compiler may leave as a call in a function this large. Runs no
// Python code. Inlined: a call of its own makes the conversion of list rows dearer
// (benchmarks/call_instructions.py --conversion).
template <typename Kind>
VYN_ALWAYS_INLINE Py_ssize_t append_run(std::vector<float>& data, PyObject* row, Py_ssize_t j, Py_ssize_t stop) {
    PyObject* const* items = PySequence_Fast_ITEMS(row);
    Py_ssize_t end = j;
    while (end < stop && Kind::takes(items[end])) {
        ++end;
    }
    if (end != j) {
        data.insert(data.end(), Narrowed<Kind>{items + j}, Narrowed<Kind>{items + end});
    }
    return end;
}

// Room for n more values, taken at once so that too many fail before any is read, and grown as
// push_back grows it, so that many rows are not each given an allocation of their own.
void make_room(std::vector<float>& data, std::size_t n) {
    if (n > data.max_size() - data.size()) {
        throw std::length_error("more values than a vector holds");
    }
    if (data.size() + n > data.capacity()) {
        data.reserve(std::max(data.size() + n, std::min(data.max_size(), 2 * data.capacity())));
    }
}

// Adds the lengths of the rows a sequence's iteration still gives, at most `left` of them, while
// the count stays small.
void count_rest(PyObject* iterator, Py_ssize_t left, Py_ssize_t& count) {
    for (; left > 0 && count <= kQuotedUnits; --left) {
        const object row = reinterpret_steal<object>(PyIter_Next(iterator));
        if (!row) {
            if (PyErr_Occurred() != nullptr) {
                clear_message_error();
            }
            return;
        }
        count += quoted_length(row.ptr());
    }
}

// The count of an iterable that was used up into `elements`: its length, if it has one (a dict
// view), plus its rows' lengths; an iterator has no length, and is not small.
Py_ssize_t count_used_up(PyObject* iterable, PyObject* elements) {
    const Py_ssize_t length = PyObject_Length(iterable);
    if (length < 0) {
        clear_message_error();
        return kQuotedUnits + 1;
    }
    Py_ssize_t count = length;
    for (Py_ssize_t i = 0; i < length && i < PyList_GET_SIZE(elements) && count <= kQuotedUnits; ++i) {
        const object row = reinterpret_borrow<object>(PyList_GET_ITEM(elements, i));
        count += quoted_length(row.ptr());
    }
    return count;
}

// Whether a refused batch is small enough for the binding library's text, which quotes it
// whole: at most kQuotedUnits rows plus values, counted by length. An array is counted too,
// though numpy summarises its repr, and an iterator is not small, though its repr names it only:
// either way, the refused value is named. A batch read by index is counted here, by index; any
// other was counted as it was read: the batch is not iterated again.
bool quoted_whole(PyObject* batch, const Refusal& refusal) {
    if (!indexable(batch)) {
        return refusal.counted <= kQuotedUnits;
    }
    Py_ssize_t count = PySequence_Fast_GET_SIZE(batch);
    for (Py_ssize_t i = 0; count <= kQuotedUnits && i < PySequence_Fast_GET_SIZE(batch); ++i) {
        const object row = reinterpret_borrow<object>(PySequence_Fast_GET_ITEM(batch, i));  // __len__ may drop it
        count += quoted_length(row.ptr());
    }
    return count <= kQuotedUnits;
}

// The line that names the refused value or row: "row 54321, value 3: None (NoneType) is not a
// float", with what a number's conversion raised after it. Runs reprs, bounded.
std::string refusal_line(const Refusal& r) {
    PyObject* refused = r.refused.ptr();
    std::string line = "row " + std::to_string(r.row);
    if (r.value != kWholeRow) {
        line += ", value " + std::to_string(r.value);
    }
    line += ": " + bounded_repr(refused) + " (" + quoted_name(Py_TYPE(refused)->tp_name) + ") " +
            (r.value != kWholeRow ? "is not a float" : "is not a sequence of floats");
    if (r.reason) {
        const object text = reinterpret_steal<object>(PyObject_Str(r.reason.ptr()));
        if (!text) {
            clear_message_error();
        } else {
            line += ": " + quoted_name(Py_TYPE(r.reason.ptr())->tp_name) + ": " + bounded_text(text.ptr(), 200);
        }
    }
    return line;
}

// How an object is read as a sequence of rows or of values.
enum class Elements {
    kNone,      // neither: a dict, a plain iterable, a number
    kSequence,  // asked its length, then iterated
    kIterator,  // used up into a list first (an iterator, a generator, a dict view)
};

// Reads one batch into a Batch. Work is counted against one budget; when it is spent, checkpoint()
// runs the signal handlers and re-checks the array being read, if any. Python code runs only
// there, in an item's conversion, and in the iteration of sequences that are not lists, tuples or
// arrays; after each, whatever the reader borrowed is held or read again.
class BatchReader {
public:
    // Reads into `packed`; a 2-D array batch is opened as `batch_array`, which stays open when its
    // values are lent.
    BatchReader(PackedBatch& packed, NumericArray& batch_array, bool convert)
        : packed_(packed), data_(packed.tensor.data), sizes_(packed.row_sizes), batch_array_(batch_array),
          convert_(convert) {}

    bool read(PyObject* batch) {
        Refused refused;
        try {
            refused = indexable(batch) ? read_rows_by_index(batch) : read_other_batch(batch);
        } catch (const std::length_error&) {
            // More values or rows than a vector can hold (an array broadcast to 2^62 rows): out of
            // memory, as any larger allocation is, rather than the library's "vector::reserve".
            PyErr_NoMemory();
            throw error_already_set();
        }
        if (!refused) {
            return true;
        }
        const bool not_a_batch = refused->value == kWholeRow && refused->refused.ptr() == batch;
        if (!not_a_batch && !quoted_whole(batch, *refused)) {
            throw BatchRefusal(refusal_line(*refused));
        }
        return false;
    }

private:
    // Counts work done; true when the budget is spent and a checkpoint is due.
    bool spend(std::uint64_t units) {
        spent_ += units;
        return spent_ >= kUnitsPerSignalCheck;
    }

    // The units left before the next checkpoint.
    Py_ssize_t budget_left() const { return static_cast<Py_ssize_t>(kUnitsPerSignalCheck - spent_); }

    // The one place where signal handlers run, and the array being read, if any, is compared with
    // what it was: a handler may have freed or relabelled its memory. List sizes are read again by
    // the loops themselves. Call it only where nothing borrowed can be dropped meanwhile.
    void checkpoint() {
        spent_ = 0;
        check_signals();
        if (watched_ != nullptr) {
            watched_->check_unchanged();
        }
    }

    // The array that checkpoint() re-checks while it is read, if it is watched, and the one
    // before it after. One that is not watched is read whole before the budget runs out.
    class Watching {
    public:
        Watching(BatchReader& reader, const NumericArray* array) : reader_(reader), before_(reader.watched_) {
            reader.watched_ = array;
        }
        Watching(const Watching&) = delete;
        Watching& operator=(const Watching&) = delete;
        ~Watching() { reader_.watched_ = before_; }

    private:
        BatchReader& reader_;
        const NumericArray* before_;
    };

    Refused read_rows_by_index(PyObject* batch) {
        sizes_.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(batch)));
        reserve_hint(batch);
        // The batch's size is read again on every step, as list iteration does: converting an
        // item that is not a float, or a checkpoint, runs Python code, which may change it.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(batch); ++i) {
            // Borrowed: reading exact floats runs no Python code, so nothing can drop the row
            // meanwhile, and leaving its count alone spares a write to every row of the batch.
            // Rows of other kinds are held while they are read.
            if (Refused refused = read_row(PySequence_Fast_GET_ITEM(batch, i))) {
                return refused;
            }
        }
        packed_.finish();
        return nullptr;
    }

    // Inlined into read, its one caller: a call of its own is a measurable part of a one-row
    // batch's conversion (benchmarks/call_instructions.py, 1 row), and the compiler may leave one.
    VYN_ALWAYS_INLINE Refused read_other_batch(PyObject* batch) {
        if (open_array(batch_array_, batch, 2)) {
            return read_array_batch(batch_array_);
        }
        Refused refused = for_each_element(batch, "a batch must be an ordered sequence of rows", true,
                                           [&](PyObject* row) { return read_row(row); });
        if (!refused) {
            packed_.finish();
        }
        return refused;
    }

    // Opens obj, if it is an array of `ndim` dimensions, to be read from its buffer. It is watched
    // whenever Python code may run while it is read (a checkpoint, an item's conversion), or, a
    // float32 batch the runs read in place, while they run. False for anything else, and for an
    // array that cannot be watched, which is then read as any other sequence.
    bool open_array(NumericArray& array, PyObject* obj, int ndim) {
        if (!convert_ || !array.open(obj, ndim)) {
            return false;
        }
        const std::uint64_t left = kUnitsPerSignalCheck - spent_;
        const std::uint64_t values = array.values();
        const auto lines = static_cast<std::uint64_t>(array.lines().lines);
        const bool watched = array.holds_objects() || values >= left || lines >= left - values ||
                             (ndim == 2 && array.as_float32_rows() != nullptr);
        if (watched && !array.watch()) {
            array.close();
            return false;
        }
        return true;
    }

    // Every row as wide as the array: the values lent where the engine can read them in place,
    // else copied into room made before the first is read, so that a batch too large for memory
    // fails at once. No row lengths are written.
    Refused read_array_batch(NumericArray& array) {
        const auto rows = static_cast<std::uint64_t>(array.extent(0));
        const auto cols = static_cast<std::uint64_t>(array.extent(1));
        if (rows > sizes_.max_size()) {
            throw std::length_error("more rows than a batch holds");
        }
        if (const float* values = array.as_float32_rows()) {
            packed_.rows_of(rows, cols, values);  // the array stays open, and watched, until the call returns
            return nullptr;
        }
        Refused refused = read_array(array, 0);
        array.close();
        if (refused) {
            // Placed by the array's rows; counted as quoted_whole counts a batch.
            refused->row = cols != 0 ? refused->value / cols : 0;
            refused->value = cols != 0 ? refused->value % cols : 0;
            const auto quoted = static_cast<std::uint64_t>(kQuotedUnits);
            refused->counted = rows > quoted || cols > quoted ? kQuotedUnits + 1 : static_cast<Py_ssize_t>(rows * (cols + 1));
            return refused;
        }
        packed_.rows_of(rows, cols);
        return nullptr;
    }

    // Appends the values of an open array, 2-D row after row or 1-D, narrowed to float32. A
    // refused value is placed by its index from the first value of the row being read.
    Refused read_array(const NumericArray& array, std::size_t row_start) {
        make_room(data_, array.values());
        const NumericArray::Lines l = array.lines();
        const Watching watching(*this, array.watched() ? &array : nullptr);
        for (Py_ssize_t line = 0; line < l.lines; ++line) {
            const char* p = l.first + line * l.line_stride;
            if (!array.holds_objects()) {
                read_numbers(array, p, l.count, l.stride);
            } else if (Refused refused = read_objects(p, l.count, l.stride, row_start)) {
                return refused;
            }
            if (l.lines > 1 && spend(1)) {
                checkpoint();
            }
        }
        return nullptr;
    }

    // n numbers from p, `stride` bytes apart, in pieces that end where the budget does, each
    // written while it is in the cache.
    void read_numbers(const NumericArray& array, const char* p, Py_ssize_t n, Py_ssize_t stride) {
        for (Py_ssize_t left = n; left > 0;) {
            const Py_ssize_t piece = std::min(left, budget_left());
            const std::size_t at = data_.size();
            data_.resize(at + static_cast<std::size_t>(piece));
            array.narrow(data_.data() + at, p, piece, stride);
            left -= piece;
            p += piece * stride;
            if (spend(static_cast<std::uint64_t>(piece))) {
                checkpoint();
            }
        }
    }

    // n items of an array of objects from p, `stride` bytes apart, borrowed from the array, in
    // pieces that end where the budget does, each piece's values written where the vector's room
    // is (a push_back per value is what the compiler may leave as a call, which makes an object
    // array far dearer to convert, benchmarks/call_instructions.py --conversion). A slow
    // item spends the whole budget, and a checkpoint follows it.
    Refused read_objects(const char* p, Py_ssize_t n, Py_ssize_t stride, std::size_t row_start) {
        for (Py_ssize_t left = n; left > 0;) {
            const Py_ssize_t piece = std::min(left, budget_left());
            const std::size_t at = data_.size();
            data_.resize(at + static_cast<std::size_t>(piece));  // each written below, or cut at a refusal
            float* const to = data_.data() + at;
            for (Py_ssize_t i = 0; i < piece; ++i, p += stride) {
                PyObject* item = NumericArray::object_at(p);
                if (PyFloat_CheckExact(item)) {
                    to[i] = static_cast<float>(PyFloat_AS_DOUBLE(item));
                    continue;
                }
                object held = reinterpret_borrow<object>(item);  // its conversion may drop it from the array
                Conversion c = convert_item(item, convert_);
                if (!c.taken) {
                    data_.resize(at + static_cast<std::size_t>(i));
                    return refuse(std::move(held), sizes_.size(), data_.size() - row_start, std::move(c.reason));
                }
                to[i] = c.value;
                if (c.slow && spend(kUnitsPerSignalCheck)) {
                    checkpoint();  // which compares the array: p is still where its items are
                }
            }
            left -= piece;
            if (spend(static_cast<std::uint64_t>(piece))) {
                checkpoint();
            }
        }
        return nullptr;
    }

    // Room for the values the direct rows hold now, counted rather than guessed from the first
    // row: rows x first width asked a ragged batch (one wide row, many empty ones) for terabytes,
    // which the allocator may refuse or, under AddressSanitizer, report as a fatal error. The
    // count never exceeds the items Python already holds. Only a hint: converting an item may run
    // Python code that changes the rows.
    void reserve_hint(PyObject* batch) {
        std::size_t total = 0;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(batch); ++i) {
            PyObject* row = PySequence_Fast_GET_ITEM(batch, i);
            if (indexable(row)) {
                total += static_cast<std::size_t>(PySequence_Fast_GET_SIZE(row));
            }
        }
        try {
            data_.reserve(total);
        } catch (const std::bad_alloc&) {
        }
    }

    // One row, borrowed from the batch, appended with its length. The row's work is spent as it is
    // read, the row itself with its last values, so that a checkpoint may follow it. A call of its
    // own, into which a list row's loop, its runs and their inserts are inlined: inlined into its
    // callers, it leaves those as calls, which makes list rows dearer to convert
    // (benchmarks/call_instructions.py --conversion).
    PYBIND11_NOINLINE Refused read_row(PyObject* row) {
        const std::size_t row_start = data_.size();
        Refused refused = indexable(row) ? read_items_by_index(row, row_start) : read_other_row(row, row_start);
        if (refused) {
            if (refused->value == kWholeRow) {
                refused->row = sizes_.size();  // the row itself is no sequence of floats
            }
            return refused;
        }
        sizes_.push_back(data_.size() - row_start);
        return nullptr;
    }

    // A row that is not a list or tuple: a 1-D array, or any other sequence or iterator. Out of
    // line, so that the list rows' loop stays small.
    PYBIND11_NOINLINE Refused read_other_row(PyObject* row, std::size_t row_start) {
        const object keep_row = reinterpret_borrow<object>(row);  // Python code may run from here on
        NumericArray array;
        Refused refused = open_array(array, row, 1)
                              ? read_array(array, row_start)
                              : for_each_element(row, "a row must be an ordered sequence", false,
                                                 [&](PyObject* item) { return read_value(item, row_start, nullptr); });
        if (!refused && spend(1)) {
            checkpoint();  // the row read, nothing of it is needed
        }
        return refused;
    }

    // Inlined into read_row, its one caller, with the rest of a list row's loop (see read_row).
    VYN_ALWAYS_INLINE Refused read_items_by_index(PyObject* row, std::size_t row_start) {
        object keep_row;
        Py_ssize_t unspent = 0;  // the values of the last piece, spent with the row
        // The row's size is read again after anything that may run Python code, which may resize it.
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(row);) {
            // In pieces that end where the budget does, so that one long row is checked too.
            const Py_ssize_t stop = std::min(PySequence_Fast_GET_SIZE(row), j + budget_left());
            Py_ssize_t end = append_run<ExactFloat>(data_, row, j, stop);
            end = append_run<SmallInt>(data_, row, end, stop);
            if (end == PySequence_Fast_GET_SIZE(row)) {
                unspent = end - j;
                break;
            }
            bool due = spend(static_cast<std::uint64_t>(end - j));
            if (end != stop) {
                // An item of another kind: its conversion may run Python code, which may drop the row.
                hold(keep_row, row);
                if (Refused refused = read_value(PySequence_Fast_GET_ITEM(row, end), row_start, &due)) {
                    return refused;
                }
                ++end;
            }
            if (due) {
                hold(keep_row, row);
                checkpoint();
            }
            j = end;
        }
        if (spend(1 + static_cast<std::uint64_t>(unspent))) {
            checkpoint();  // the row read, nothing of it is needed
        }
        return nullptr;
    }

    // One item appended, converted as the float conversion does, and its work counted: a
    // checkpoint follows a slow one. With `due`, a checkpoint due is left to the caller, which
    // holds the item's container first.
    Refused read_value(PyObject* item, std::size_t row_start, bool* due) {
        bool spent;
        if (PyFloat_CheckExact(item)) {
            data_.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
            spent = spend(1);
        } else {
            object held = reinterpret_borrow<object>(item);  // its conversion may drop it from its container
            Conversion c = convert_item(item, convert_);
            if (!c.taken) {
                return refuse(std::move(held), sizes_.size(), data_.size() - row_start, std::move(c.reason));
            }
            data_.push_back(c.value);
            spent = spend(c.slow ? kUnitsPerSignalCheck : 1);
        }
        if (due != nullptr) {
            *due = *due || spent;
        } else if (spent) {
            checkpoint();
        }
        return nullptr;
    }

    // How seq is read as a sequence of elements. A set or frozenset is refused with a TypeError:
    // its order is its hash order, which nobody chose.
    Elements elements_of(PyObject* seq, const char* unordered_message) const {
        if (!object_is_convertible_to_std_vector(seq) && PyIter_Check(seq) == 0) {
            return Elements::kNone;
        }
        if (PyAnySet_Check(seq)) {
            throw type_error(unordered_message + (", not " + quoted_name(Py_TYPE(seq)->tp_name)));
        }
        if (PySequence_Check(seq)) {
            return Elements::kSequence;
        }
        return convert_ ? Elements::kIterator : Elements::kNone;
    }

    // Calls take(element) on each element of a sequence or iterator, in order, up to its first
    // refusal: a sequence other than str and bytes is asked its length, then iterated, as the
    // generic conversion does; an iterator (generator, map, zip, iter(list), ...) or a dict view is
    // first used up into a list, as the generic conversion makes a tuple of it, and only when
    // converting. Neither (a dict, a plain iterable) is refused whole. The elements of a batch
    // (`rows`) are counted for quoted_whole, as far as it has to go: once take refuses an element,
    // a sequence's own iteration goes on up to its length, and never further.
    template <typename Take>
    Refused for_each_element(PyObject* seq, const char* unordered_message, bool rows, Take&& take) {
        switch (elements_of(seq, unordered_message)) {
            case Elements::kNone:
                return refuse(reinterpret_borrow<object>(seq));
            case Elements::kSequence:
                return for_each_of_sequence(seq, rows, take);
            case Elements::kIterator:
                break;
        }
        object elements = used_up(seq);
        if (rows) {
            // All at hand: room for them at once, so that no growth of the values copies them all
            // in one stretch.
            sizes_.reserve(static_cast<std::size_t>(PyList_GET_SIZE(elements.ptr())));
            reserve_hint(elements.ptr());
        }
        Refused refused;
        // Sizes read again on every step: a handler can reach the list through the collector.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.ptr()); ++i) {
            const object element = reinterpret_borrow<object>(PyList_GET_ITEM(elements.ptr(), i));
            refused = take(element.ptr());
            if (refused) {
                if (rows) {
                    refused->counted = count_used_up(seq, elements.ptr());
                }
                break;
            }
        }
        release_paced(elements);
        return refused;
    }

    template <typename Take>
    Refused for_each_of_sequence(PyObject* seq, bool rows, Take& take) {
        const Py_ssize_t length = PySequence_Size(seq);
        if (length < 0) {
            throw error_already_set();
        }
        const object iterator = reinterpret_steal<object>(PyObject_GetIter(seq));
        if (!iterator) {
            throw error_already_set();
        }
        Py_ssize_t taken = 0;
        Py_ssize_t counted = length;
        while (PyObject* next = PyIter_Next(iterator.ptr())) {
            const object element = reinterpret_steal<object>(next);
            if (rows && taken < length && counted <= kQuotedUnits) {
                counted += quoted_length(element.ptr());
            }
            ++taken;
            if (Refused refused = take(element.ptr())) {
                if (rows) {
                    count_rest(iterator.ptr(), length - taken, counted);
                    refused->counted = counted;
                }
                return refused;
            }
        }
        if (PyErr_Occurred() != nullptr) {
            throw error_already_set();
        }
        return nullptr;
    }

    // Lets go of the elements an iterator was used up into, from the end, as many of them and
    // their values as the budget covers at a time: freeing millions of rows takes as long as
    // making them.
    void release_paced(object& elements) {
        PyObject* list = elements.ptr();
        while (PyList_GET_SIZE(list) > 0) {
            Py_ssize_t start = PyList_GET_SIZE(list);
            std::uint64_t units = 0;
            for (const auto left = static_cast<std::uint64_t>(budget_left()); start > 0 && units < left; --start) {
                units += 1 + values_held(PyList_GET_ITEM(list, start - 1));
            }
            if (PyList_SetSlice(list, start, PyList_GET_SIZE(list), nullptr) != 0) {
                throw error_already_set();
            }
            if (spend(units)) {
                checkpoint();
            }
        }
        elements = object();
    }

    // The elements of an iterator, or of an iterable that is no sequence, in a new list: the
    // iterator is used up before any element is converted, so that a refusal leaves no iterator
    // half read. Each element made counts as one plus the values it holds if it is a list or
    // tuple: a zip or map of C iterators runs no bytecode where the interpreter would run the
    // handlers, and each of its elements may be a whole row.
    object used_up(PyObject* iterable) {
        const object iterator = reinterpret_steal<object>(PyObject_GetIter(iterable));
        const object elements = reinterpret_steal<object>(PyList_New(0));
        if (!iterator || !elements) {
            throw error_already_set();
        }
        for (;;) {
            const object next = reinterpret_steal<object>(PyIter_Next(iterator.ptr()));
            if (!next) {
                break;
            }
            if (PyList_Append(elements.ptr(), next.ptr()) != 0) {
                throw error_already_set();
            }
            if (spend(1 + values_held(next.ptr()))) {
                checkpoint();
            }
        }
        if (PyErr_Occurred() != nullptr) {
            throw error_already_set();
        }
        return elements;
    }

    PackedBatch& packed_;
    std::vector<float>& data_;
    std::vector<std::uint64_t>& sizes_;
    NumericArray& batch_array_;
    const bool convert_;
    std::uint64_t spent_ = 0;                  // units since the last checkpoint
    const NumericArray* watched_ = nullptr;    // the array being read, when it is watched
};

}  // namespace

const vyn::Checkpoint& Batch::checkpoint() const {
    return lender_.is_open() ? lender_checkpoint_ : signal_checkpoint;
}

void Batch::check_lender() const {
    check_signals();
    lender_.check_unchanged();
}

bool read_batch(PyObject* batch, bool convert, Batch& out) {
    if (out.lender_.is_open()) {
        out.lender_.close();
    }
    out.packed.tensor.data.clear();
    out.packed.row_sizes.clear();
    bool read;
    try {
        read = BatchReader(out.packed, out.lender_, convert).read(batch);
    } catch (...) {
        out.lender_.close();
        throw;
    }
    if (read && out.packed.lent()) {
        out.lender_checkpoint_ = [&out] { out.check_lender(); };
    } else if (out.lender_.is_open()) {
        out.lender_.close();
    }
    return read;
}

}  // namespace vyn::bindings
