#include "bindings/batch_reader.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/checkpoint.hpp"
#include "bindings/batch_refusal.hpp"
#include "bindings/numeric_array.hpp"
#include "bindings/signals.hpp"

namespace vyn::bindings {

namespace {

using pybind11::error_already_set;
using pybind11::object;
using pybind11::reinterpret_borrow;
using pybind11::reinterpret_steal;
using pybind11::type_error;
using pybind11::detail::object_is_convertible_to_std_vector;

class BatchReader {
public:
    explicit BatchReader(vyn::PackedBatch& out) : value(out) {}

    bool load(PyObject* batch, bool convert) {
        value.tensor.data.clear();
        value.row_sizes.clear();
        checked_at_ = 0;
        charged_ = 0;
        row_start_ = 0;
        array_cols_ = 0;
        counted_ = kQuotedUnits + 1;
        refused_.clear();
        bool loaded;
        try {
            loaded = indexable(batch) ? load_rows_by_index(batch, convert) : load_other_batch(batch, convert);
        } catch (const std::length_error&) {
            // More values or rows than a vector can hold (an array broadcast to 2^62 rows): out of
            // memory, as any larger allocation is, rather than the library's "vector::reserve".
            PyErr_NoMemory();
            throw error_already_set();
        }
        if (loaded) {
            value.finish();
        } else if (!refused_.empty() && !quoted_whole(batch)) {
            throw vyn::bindings::BatchRefusal(refused_);
        }
        return loaded;
    }

private:
    vyn::PackedBatch& value;  // what is read, row after row

    static constexpr auto kUnitsPerSignalCheck = static_cast<std::uint64_t>(vyn::bindings::kUnitsPerSignalCheck);
    static constexpr Py_ssize_t kQuotedUnits = vyn::bindings::kQuotedUnits;

    // Lists and tuples, and subclasses that keep their iteration and length: iterating them reads
    // their items in place, which reading by index does too.
    static bool indexable(PyObject* o) {
        const PyTypeObject* type = Py_TYPE(o);
        if (type == &PyList_Type || type == &PyTuple_Type) {
            return true;
        }
        const PyTypeObject* base = PyList_Check(o) ? &PyList_Type : PyTuple_Check(o) ? &PyTuple_Type : nullptr;
        return base != nullptr && type->tp_iter == base->tp_iter &&
               type->tp_as_sequence->sq_length == base->tp_as_sequence->sq_length;
    }

    // Runs the signal handlers once rows plus values converted since they last ran reach
    // kUnitsPerSignalCheck. Handlers run Python code: call this only where nothing borrowed can be
    // dropped meanwhile.
    void check_signals_now_and_then() {
        if (units() - checked_at_ >= kUnitsPerSignalCheck) {
            checked_at_ = units();
            vyn::bindings::check_signals();
        }
    }

    std::uint64_t units() const { return value.tensor.data.size() + value.row_sizes.size() + charged_; }

    bool load_rows_by_index(PyObject* batch, bool convert) {
        std::vector<std::uint64_t>& sizes = value.row_sizes;
        sizes.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(batch)));
        reserve_hint(batch);
        // Sizes are read again on every step, as list iteration does: converting an item that is
        // not a float, or a signal handler, runs Python code, which may change the batch or the row.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(batch); ++i) {
            // Borrowed: reading exact floats runs no Python code, so nothing can drop the row
            // meanwhile, and leaving its count alone spares a write to every row of the batch.
            // Rows of other kinds are held while they are read (load_row).
            if (!load_row(PySequence_Fast_GET_ITEM(batch, i), convert)) {
                return false;
            }
        }
        return true;
    }

    // Inlined into load, its one caller: a call of its own is a measurable part of a one-row
    // batch's conversion, and the compiler may leave one.
    PYBIND11_ALWAYS_INLINE bool load_other_batch(PyObject* batch, bool convert) {
        vyn::bindings::NumericArray array;
        if (convert && array.open(batch, 2)) {
            return load_array(array, convert);
        }
        return for_each_element(
            batch, convert, "a batch must be an ordered sequence of rows",
            [&](PyObject* row) { return load_row(row, convert); }, &counted_);
    }

    // Every row as wide as the array: one allocation for the values, one for the row lengths, both
    // made before the first value is read, so that a batch too large for memory fails at once.
    bool load_array(const vyn::bindings::NumericArray& array, bool convert) {
        const auto rows = static_cast<std::size_t>(array.extent(0));
        const auto cols = static_cast<std::uint64_t>(array.extent(1));
        value.row_sizes.reserve(rows);
        array_cols_ = cols;
        counted_ = rows > kQuotedUnits || cols > kQuotedUnits ? kQuotedUnits + 1
                                                              : static_cast<Py_ssize_t>(rows * (cols + 1));
        if (!append_array(array, convert)) {
            return false;
        }
        // In blocks, with a check for signals between them: 2^28 rows of no values are 2 GiB of
        // lengths to write. The array is read by then, and nothing borrowed is held.
        std::vector<std::uint64_t>& sizes = value.row_sizes;
        std::size_t done = std::min<std::size_t>(rows, kUnitsPerSignalCheck);
        sizes.assign(done, cols);
        while (done < rows) {
            vyn::bindings::check_signals();
            const std::size_t block = std::min<std::size_t>(rows - done, kUnitsPerSignalCheck);
            sizes.insert(sizes.end(), block, cols);
            done += block;
        }
        return true;
    }

    bool append_array(const vyn::bindings::NumericArray& array, bool convert) {
        std::vector<float>& data = value.tensor.data;
        make_room(data, array.values());
        if (!array.holds_objects()) {
            array.append_to(data, vyn::bindings::signal_checkpoint);
            return true;
        }
        return array.for_each_object(vyn::bindings::signal_checkpoint, [&](PyObject* item) {
            if (PyFloat_CheckExact(item)) {
                data.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
                return true;
            }
            // Exact ints and bools convert without Python code; anything else may run some,
            // which may have changed the array.
            const bool runs_code = !PyLong_CheckExact(item) && !PyBool_Check(item);
            if (!load_value(item, convert)) {
                return false;
            }
            if (runs_code) {  // and may have taken long: a checkpoint follows
                vyn::bindings::check_signals();
                array.check_unchanged();
            }
            return true;
        });
    }

    // Room for n more values, taken at once so that too many fail before any is read, and grown
    // as push_back grows it, so that many rows are not each given an allocation of their own.
    static void make_room(std::vector<float>& data, std::size_t n) {
        if (n > data.max_size() - data.size()) {
            throw std::length_error("more values than a vector holds");
        }
        if (data.size() + n > data.capacity()) {
            data.reserve(std::max(data.size() + n, std::min(data.max_size(), 2 * data.capacity())));
        }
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
            value.tensor.data.reserve(total);
        } catch (const std::bad_alloc&) {
        }
    }

    // One row, borrowed from the batch, appended with its length.
    bool load_row(PyObject* row, bool convert) {
        const std::size_t before = value.tensor.data.size();
        row_start_ = before;
        bool loaded;
        if (indexable(row)) {
            loaded = load_items_by_index(row, convert);
        } else {
            loaded = load_other_row(row, convert);
        }
        if (!loaded) {
            if (refused_.empty()) {
                note_refusal(row, false);
            }
            return false;
        }
        value.row_sizes.push_back(value.tensor.data.size() - before);
        // Between rows nothing borrowed is held: the batch belongs to the call's arguments.
        check_signals_now_and_then();
        return true;
    }

    // A row that is not a list or tuple: a 1-D array, or any other sequence or iterator. Out of
    // line, so that the list rows' loop stays small.
    PYBIND11_NOINLINE bool load_other_row(PyObject* row, bool convert) {
        const object keep_row = reinterpret_borrow<object>(row);  // Python code may run from here on
        vyn::bindings::NumericArray array;
        if (convert && array.open(row, 1)) {
            return append_array(array, convert);
        }
        return for_each_element(row, convert, "a row must be an ordered sequence",
                                [&](PyObject* item) { return load_value(item, convert); });
    }

    // Inlined into load_row, its one caller, for the same reason: once per list row.
    PYBIND11_ALWAYS_INLINE bool load_items_by_index(PyObject* row, bool convert) {
        std::vector<float>& data = value.tensor.data;
        object keep_row;
        // In chunks, with a check for signals between them, so that one long row is checked too.
        for (Py_ssize_t start = 0; start < PySequence_Fast_GET_SIZE(row); start += kUnitsPerSignalCheck) {
            if (start != 0) {
                hold(keep_row, row);
                vyn::bindings::check_signals();
            }
            Py_ssize_t stop = chunk_stop(row, start);
            for (Py_ssize_t j = start; j < stop;) {
                j = append_run<ExactFloat>(data, row, j, stop);
                j = append_run<SmallInt>(data, row, j, stop);
                if (j == stop) {
                    break;
                }
                hold(keep_row, row);
                if (!load_value(PySequence_Fast_GET_ITEM(row, j), convert)) {
                    return false;
                }
                check_signals_now_and_then();  // a slow item spends the whole budget
                ++j;
                stop = chunk_stop(row, start);  // the conversion ran Python code, which may resize the row
            }
        }
        return true;
    }

    // Appends the items from j on, up to stop, while Kind takes them (a run of exact floats, or
    // of small ints), and returns where the run ended. Counted first, then appended by one
    // insert: a push_back per value is what the compiler may leave as a call in a function this
    // large, which made list batches several percent slower. Runs no Python code.
    template <typename Kind>
    static Py_ssize_t append_run(std::vector<float>& data, PyObject* row, Py_ssize_t j, Py_ssize_t stop) {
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

    // The items of a run read through Kind. Random access so that insert counts them by
    // subtraction and copies them in one pass; every operation of the category is here, since
    // standard libraries differ in which ones they use.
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

    static Py_ssize_t chunk_stop(PyObject* row, Py_ssize_t start) {
        return std::min(PySequence_Fast_GET_SIZE(row), start + static_cast<Py_ssize_t>(kUnitsPerSignalCheck));
    }

    // Python code may run from here on (a conversion, a signal handler) and drop the row: it is
    // held, as an iterator would hold it.
    static void hold(object& keep, PyObject* row) {
        if (!keep) {
            keep = reinterpret_borrow<object>(row);
        }
    }

    // Calls take(element) on each element of a sequence or iterator, in order: a sequence other
    // than str and bytes is asked its length, then iterated, as the generic conversion does; an
    // iterator (generator, map, zip, iter(list), ...) or a dict view is first used up into a list,
    // as the generic conversion makes a tuple of it, and only when converting. False when neither
    // takes the object (a dict, a plain iterable), or when take refuses an element. A set or
    // frozenset is refused with a TypeError: its order is its hash order, which nobody chose.
    // Given `counted`, counts the object for quoted_whole as far as it has to: once take refuses
    // an element, a sequence's own iteration goes on up to its length, and never further.
    template <typename Take>
    bool for_each_element(PyObject* seq, bool convert, const char* unordered_message, Take&& take,
                          Py_ssize_t* counted = nullptr) {
        if (!object_is_convertible_to_std_vector(seq) && PyIter_Check(seq) == 0) {
            return false;
        }
        if (PyAnySet_Check(seq)) {
            throw type_error(std::string(unordered_message) + ", not " + Py_TYPE(seq)->tp_name);
        }
        if (PySequence_Check(seq)) {
            const Py_ssize_t length = PySequence_Size(seq);
            if (length < 0) {
                throw error_already_set();
            }
            const object iterator = reinterpret_steal<object>(PyObject_GetIter(seq));
            if (!iterator) {
                throw error_already_set();
            }
            Py_ssize_t taken = 0;
            if (counted != nullptr) {
                *counted = length;
            }
            while (PyObject* next = PyIter_Next(iterator.ptr())) {
                const object element = reinterpret_steal<object>(next);
                if (counted != nullptr && taken < length && *counted <= kQuotedUnits) {
                    *counted += vyn::bindings::quoted_length(element.ptr());
                }
                ++taken;
                if (!take(element.ptr())) {
                    if (counted != nullptr) {
                        count_rest(iterator.ptr(), length - taken, *counted);
                    }
                    return false;
                }
                check_signals_now_and_then();  // the element is held, the sequence by the caller
            }
            if (PyErr_Occurred() != nullptr) {
                throw error_already_set();
            }
            return true;
        }
        if (!convert) {
            return false;
        }
        object elements = used_up(seq);
        if (counted != nullptr) {
            // The batch's rows, all at hand: room for them at once, so that no growth of the
            // values copies them all in one stretch.
            value.row_sizes.reserve(static_cast<std::size_t>(PyList_GET_SIZE(elements.ptr())));
            reserve_hint(elements.ptr());
        }
        bool taken = true;
        // Sizes read again on every step: a handler can reach the list through the collector.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.ptr()); ++i) {
            const object element = reinterpret_borrow<object>(PyList_GET_ITEM(elements.ptr(), i));
            if (!take(element.ptr())) {
                if (counted != nullptr) {
                    *counted = count_used_up(seq, elements.ptr());
                }
                taken = false;
                break;
            }
            check_signals_now_and_then();
        }
        release_paced(elements);
        return taken;
    }

    // Lets go of the elements an iterator was used up into, from the end, a budget's worth of
    // them and their values at a time, with a check for signals between: freeing millions of
    // rows takes as long as making them.
    static void release_paced(object& elements) {
        PyObject* list = elements.ptr();
        while (PyList_GET_SIZE(list) > 0) {
            Py_ssize_t start = PyList_GET_SIZE(list);
            for (std::uint64_t spent = 0; start > 0 && spent < kUnitsPerSignalCheck; --start) {
                spent += 1 + values_held(PyList_GET_ITEM(list, start - 1));
            }
            if (PyList_SetSlice(list, start, PyList_GET_SIZE(list), nullptr) != 0) {
                throw error_already_set();
            }
            if (start > 0) {
                vyn::bindings::check_signals();
            }
        }
        elements = object();
    }

    // The values an element holds, as the budget counts them: those of a list or tuple.
    static std::uint64_t values_held(PyObject* element) {
        return PyList_Check(element) || PyTuple_Check(element)
                   ? static_cast<std::uint64_t>(PySequence_Fast_GET_SIZE(element))
                   : 0;
    }

    // Whether a refused batch is small enough for the binding library's text, which quotes it
    // whole: at most kQuotedUnits rows plus values, counted by length. An array is counted too,
    // though numpy summarises its repr, and an iterator is not small, though its repr names it
    // only: either way, the refused value is named. Counted from what the reader already holds or
    // has counted (counted_): the batch is not iterated again.
    bool quoted_whole(PyObject* batch) const {
        if (!indexable(batch)) {
            return counted_ <= kQuotedUnits;
        }
        Py_ssize_t count = PySequence_Fast_GET_SIZE(batch);
        for (Py_ssize_t i = 0; count <= kQuotedUnits && i < PySequence_Fast_GET_SIZE(batch); ++i) {
            const object row = reinterpret_borrow<object>(PySequence_Fast_GET_ITEM(batch, i));  // __len__ may drop it
            count += vyn::bindings::quoted_length(row.ptr());
        }
        return count <= kQuotedUnits;
    }

    // Adds the lengths of the rows a sequence's iteration still gives, at most `left` of them,
    // while the count stays small.
    static void count_rest(PyObject* iterator, Py_ssize_t left, Py_ssize_t& count) {
        for (; left > 0 && count <= kQuotedUnits; --left) {
            const object row = reinterpret_steal<object>(PyIter_Next(iterator));
            if (!row) {
                if (PyErr_Occurred() != nullptr) {
                    vyn::bindings::clear_message_error();
                }
                return;
            }
            count += vyn::bindings::quoted_length(row.ptr());
        }
    }

    // The count of an iterable that was used up into `elements`: its length, if it has one (a
    // dict view), plus its rows' lengths; an iterator has no length, and is not small.
    static Py_ssize_t count_used_up(PyObject* iterable, PyObject* elements) {
        const Py_ssize_t length = PyObject_Length(iterable);
        if (length < 0) {
            vyn::bindings::clear_message_error();
            return kQuotedUnits + 1;
        }
        Py_ssize_t count = length;
        for (Py_ssize_t i = 0; i < length && i < PyList_GET_SIZE(elements) && count <= kQuotedUnits; ++i) {
            const object row = reinterpret_borrow<object>(PyList_GET_ITEM(elements, i));
            count += vyn::bindings::quoted_length(row.ptr());
        }
        return count;
    }

    // The elements of an iterator, or of an iterable that is no sequence, in a new list: the
    // iterator is used up before any element is converted, so that a refusal leaves no iterator
    // half read. Signal handlers run whenever the elements made reach the budget, each counted as
    // one plus the values it holds if it is a list or tuple: a zip or map of C iterators runs no
    // bytecode where the interpreter would run them, and each of its elements may be a whole row.
    static object used_up(PyObject* iterable) {
        const object iterator = reinterpret_steal<object>(PyObject_GetIter(iterable));
        const object elements = reinterpret_steal<object>(PyList_New(0));
        if (!iterator || !elements) {
            throw error_already_set();
        }
        std::uint64_t spent = 0;
        for (;;) {
            const object next = reinterpret_steal<object>(PyIter_Next(iterator.ptr()));
            if (!next) {
                break;
            }
            if (PyList_Append(elements.ptr(), next.ptr()) != 0) {
                throw error_already_set();
            }
            spent += 1 + values_held(next.ptr());
            if (spent >= kUnitsPerSignalCheck) {
                spent = 0;
                vyn::bindings::check_signals();
            }
        }
        if (PyErr_Occurred() != nullptr) {
            throw error_already_set();
        }
        return elements;
    }

    // One item appended, converted as the float conversion does.
    bool load_value(PyObject* item, bool convert) {
        if (PyFloat_CheckExact(item)) {
            value.tensor.data.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
            return true;
        }
        const object keep = reinterpret_borrow<object>(item);  // its conversion may drop it from its container
        float converted_item;
        if (!load_item(item, convert, converted_item)) {
            note_refusal(item, true);
            return false;
        }
        value.tensor.data.push_back(converted_item);
        // Anything but a float or an exact int runs Python code or C code of any length (a
        // Decimal of a million digits): it spends the whole budget, so that a check follows it.
        if (!PyFloat_Check(item) && !PyLong_CheckExact(item) && !PyBool_Check(item)) {
            charged_ += kUnitsPerSignalCheck;
        }
        return true;
    }

    // An item that is not an exact float, converted as the standard float conversion does:
    // PyFloat_AsDouble, and after a failure one more try through PyNumber_Float. That conversion
    // clears whatever the item raised, though, which swallowed a KeyboardInterrupt raised inside
    // a slow __float__ and called __float__ again; here only a refusal is cleared.
    bool load_item(PyObject* item, bool convert, float& out) {
        if (!convert && !PyFloat_Check(item) && !PyLong_Check(item)) {
            return false;
        }
        double v = PyFloat_AsDouble(item);
        if (PyErr_Occurred() != nullptr) {
            clear_refusal(item);
            if (!convert || PyNumber_Check(item) == 0) {
                return false;
            }
            const object number = reinterpret_steal<object>(PyNumber_Float(item));
            if (!number) {
                clear_refusal(item);
                return false;
            }
            v = PyFloat_AS_DOUBLE(number.ptr());  // PyNumber_Float returns floats only
        }
        out = static_cast<float>(v);
        return true;
    }

    // A refusal (TypeError, ValueError, OverflowError) is cleared, for the caller to report the
    // arguments as incompatible, as the standard conversion does; any other exception
    // (KeyboardInterrupt, SystemExit, MemoryError, ...) propagates as it is.
    // What the refusal said is kept for the message that names the value, when the item is a
    // number that failed (10**400, a __float__ that raised): a non-number says nothing more.
    void clear_refusal(PyObject* item) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) == 0 && PyErr_ExceptionMatches(PyExc_ValueError) == 0 &&
            PyErr_ExceptionMatches(PyExc_OverflowError) == 0) {
            throw error_already_set();
        }
        refusal_reason_.clear();
        if (PyNumber_Check(item) != 0) {
            keep_refusal_reason();
        }
        PyErr_Clear();
    }

    // The refusal's type and text, as the end of the message that names the value. Out of line:
    // the conversion of every item that is not an exact float passes clear_refusal's way.
    PYBIND11_NOINLINE void keep_refusal_reason() {
        PyObject *type, *raised, *traceback;
        PyErr_Fetch(&type, &raised, &traceback);
        PyErr_NormalizeException(&type, &raised, &traceback);
        const object held[] = {reinterpret_steal<object>(type), reinterpret_steal<object>(raised),
                               reinterpret_steal<object>(traceback)};
        const object text = reinterpret_steal<object>(raised != nullptr ? PyObject_Str(raised) : nullptr);
        if (!text && PyErr_Occurred() != nullptr) {
            vyn::bindings::clear_message_error();
        }
        if (text) {
            refusal_reason_ = std::string(": ") + Py_TYPE(raised)->tp_name + ": " +
                              vyn::bindings::bounded_text(text.ptr(), 200);
        }
    }

    // Keeps where the first refused value is, and what it is, for a batch too large to quote:
    // "row 54321, value 3: None (NoneType) is not a float". Runs the value's repr.
    PYBIND11_NOINLINE void note_refusal(PyObject* refused, bool item) {
        const object keep = reinterpret_borrow<object>(refused);  // its repr may drop it from the batch
        const std::size_t at = value.tensor.data.size();
        std::string where;
        if (array_cols_ != 0) {
            where = "row " + std::to_string(at / array_cols_) + ", value " + std::to_string(at % array_cols_);
        } else if (item) {
            where = "row " + std::to_string(value.row_sizes.size()) + ", value " + std::to_string(at - row_start_);
        } else {
            where = "row " + std::to_string(value.row_sizes.size());
        }
        refused_ = where + ": " + vyn::bindings::bounded_repr(refused) + " (" + Py_TYPE(refused)->tp_name + ") " +
                   (item ? "is not a float" : "is not a sequence of floats") + refusal_reason_;
        refusal_reason_.clear();
    }

    std::uint64_t checked_at_ = 0;  // units() when signals were last checked
    std::uint64_t charged_ = 0;     // the budget spent by slow items, on top of rows and values
    std::size_t row_start_ = 0;                     // where the row being read begins in the values
    std::uint64_t array_cols_ = 0;                  // the width of a 2-D array batch, else 0
    Py_ssize_t counted_ = 0;  // rows plus values of a batch that is not indexable, as quoted_whole counts them
    std::string refused_;                           // the first refused value, where and what
    std::string refusal_reason_;                    // what its conversion said, if it is a number
};

}  // namespace

bool read_batch(PyObject* batch, bool convert, vyn::PackedBatch& out) {
    return BatchReader(out).load(batch, convert);
}

}  // namespace vyn::bindings
