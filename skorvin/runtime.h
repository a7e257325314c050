// Shared pieces of the skorvin extension: reference ownership, the constant
// objects made at start-up, and the call-time mechanisms every unit uses.
#pragma once

#include <Python.h>

#include <cstddef>

namespace skorvin {

// Ownership rules:
//  - A Ref owns exactly one reference, or none; it is released when the Ref goes.
//  - Ref::steal takes over a new reference; Ref::borrow adds one of its own.
//  - release() hands the reference on; reset() swaps first, then drops the old one.
//  - Raw PyObject* values are borrowed, unless a comment says otherwise.
//  - Fields of interpreter objects stay raw and follow CPython's own conventions.
class Ref {
public:
    Ref() = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : ptr_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    static Ref steal(PyObject *p)
    {
        Ref r;
        r.ptr_ = p;
        return r;
    }
    static Ref borrow(PyObject *p)
    {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject *get() const { return ptr_; }
    PyObject *release()
    {
        PyObject *p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    // Like Py_XSETREF: the holder is updated before the old object's
    // destructor can run Python code.
    void reset(PyObject *p = nullptr)
    {
        PyObject *old = ptr_;
        ptr_ = p;
        Py_XDECREF(old);
    }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    PyObject *ptr_ = nullptr;
};

// The 3.6 headers take non-const names in their definition tables.
inline char *c_name(const char *s) { return const_cast<char *>(s); }

// Interned names, made with their hashes at start-up and never released.
struct Names {
    PyObject *pandas, *pd, *sys, *path, *append, *uid, *predict_df;
    PyObject *DataFrame, *columns, *predict, *FE_skorvin, *skorvin;
    PyObject *train, *test, *keys, *col, *val, *op, *cols_sel, *df, *c;
    PyObject *sum, *print, *concat, *reset_index, *pivot_table, *merge, *drop;
    PyObject *axis, *index, *values, *aggfunc, *fill_value, *inplace, *on, *how;
    PyObject *left, *underscore;
};

// Plain (not interned) texts, made from their UTF-8 bytes with their hashes.
struct Literals {
    PyObject *parent_dir;      // "../"
    PyObject *uid_text;        // "用户标识"
    PyObject *selector;        // "星期几-行为类型"
    PyObject *override_column; // "星期几-行为类型_values_5-6_sum"
    PyObject *source_file;     // "skorvin"
};

constexpr std::size_t prediction_row_count = 2200;

// Other shared objects: made at start-up, never released.
struct Constants {
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    PyObject *zero, *one;
    PyObject *row_uids[prediction_row_count];
    PyObject *drop_args; // ("predict",)
    PyObject *code;      // the code object of FE_skorvin
};

extern Names names;
extern Literals lit;
extern Constants consts;

// The builtins module that start-up found in the module table, with a
// reference of its own that is never released.
extern PyObject *builtins_module;

// The hash that every name and literal got at start-up.
inline Py_hash_t stored_hash(PyObject *text) { return reinterpret_cast<PyASCIIObject *>(text)->hash; }

// Source line of the definition of FE_skorvin. Traceback lines of file "skorvin"
// are those of bench/peer_skorvin.py, which lists the module's statements.
constexpr int definition_line = 2211;

// No globals dictionary is process-wide: a run of start-up passes its own
// module's, a call of FE_skorvin (and its defaults read) the one its function
// object holds. A start-up that fails, or one that runs inside another, can
// then leave no function with a missing or foreign dictionary. What is
// process-wide (the shared objects above, the builtins module, the print
// cache) only ever holds a complete object once its slot is filled.

// A global by name: `globals` first, by the name's stored hash, then the
// builtins module; NameError when neither has it. New reference or NULL.
PyObject *module_global(PyObject *globals, PyObject *name);

// A call through the callee's call slot under the recursion guard.
PyObject *guarded_call(PyObject *callee, PyObject *args, PyObject *kwargs);

// A call with positional arguments only: plain Python functions and built-in
// functions taking one object or an argument vector get the arguments
// directly, anything else a new argument tuple and the guarded call.
PyObject *call_with(PyObject *callee, PyObject **args, Py_ssize_t nargs);

// Attribute access through the type's slots.
PyObject *get_attr(PyObject *obj, PyObject *name);
int set_attr(PyObject *obj, PyObject *name, PyObject *value);

// A new list holding one new reference to item.
PyObject *list_of(PyObject *item);

// Adds a traceback entry for file "skorvin", its frame on `globals`, to the
// pending exception; when the entry cannot be made, the exception stands
// without it.
void add_traceback(PyObject *globals, const char *function, int line);

} // namespace skorvin
