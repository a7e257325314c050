/*
 * Holds the shared objects that start-up fills and the routines that look up globals, make calls,
 * reach attributes and add traceback entries. A call is dispatched by the callee's kind; the paths
 * that enter a C function or slot directly run between enter_call and leave_call. Failures travel
 * as NULL with an exception set. add_traceback works on that pending exception, building a code
 * object, then a frame, then the entry. The shared slots and the code cache have no lock of their
 * own and rely on the GIL.
 */
#include "runtime.h"

#include <code.h>
#include <frameobject.h>

namespace skorvin {

// Static storage starts these out as null pointers, which traceback_code relies on when it tests
// lit.source_file.
Names names;
Literals lit;
Constants consts;
PyObject *builtins_module;

PyObject *module_global(PyObject *globals, PyObject *name)
{
    // The name must already carry its hash, since the dictionary uses the given value without
    // computing one. The result is borrowed, hence the added reference below.
    PyObject *value = _PyDict_GetItem_KnownHash(globals, name, stored_hash(name));
    if (value) {
        Py_INCREF(value);
        return value;
    }
    // NULL alone can mean a missing key or a failed key comparison; only a missing key may go on
    // to builtins.
    if (PyErr_Occurred())
        return nullptr;
    value = get_attr(builtins_module, name);
    if (value)
        return value;
    // Replaces the exception that the failed attribute lookup left behind.
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

static PyObject *check_result(PyObject *result)
{
    if (!result && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return result;
}

static bool enter_call() { return Py_EnterRecursiveCall(" while calling a Python object") == 0; }

// The argument is evaluated first, so the callee has finished before the recursion count drops.
// Use it only after enter_call succeeded.
static PyObject *leave_call(PyObject *result)
{
    Py_LeaveRecursiveCall();
    return check_result(result);
}

PyObject *guarded_call(PyObject *callee, PyObject *args, PyObject *kwargs)
{
    ternaryfunc call = Py_TYPE(callee)->tp_call;
    // A type without a call slot goes to PyObject_Call, which raises the usual TypeError.
    if (!call)
        return PyObject_Call(callee, args, kwargs);
    if (!enter_call())
        return nullptr;
    return leave_call(call(callee, args, kwargs));
}

static PyObject *call_function(PyObject *callee, PyObject **args, Py_ssize_t nargs)
{
    if (!enter_call())
        return nullptr;
    return leave_call(_PyFunction_FastCallDict(callee, args, nargs, nullptr));
}

// A built-in function's own C entry, METH_O or METH_FASTCALL.
static PyObject *call_builtin(PyObject *callee, PyObject **args, Py_ssize_t nargs, int flags)
{
    PyCFunction meth = PyCFunction_GET_FUNCTION(callee);
    PyObject *self = PyCFunction_GET_SELF(callee);
    if (!enter_call())
        return nullptr;
    if (flags == METH_O)
        return leave_call(meth(self, args[0]));
    auto fast = reinterpret_cast<_PyCFunctionFast>(reinterpret_cast<void (*)()>(meth));
    return leave_call(fast(self, args, nargs, nullptr));
}

PyObject *call_with(PyObject *callee, PyObject **args, Py_ssize_t nargs)
{
    if (PyFunction_Check(callee))
        return call_function(callee, args, nargs);
    if (PyCFunction_Check(callee)) {
        // Binding flags do not change the C signature, so METH_O | METH_STATIC counts as METH_O.
        // With two arguments, a METH_O function takes the tuple path instead, where its own call
        // slot reports the wrong count.
        int flags = PyCFunction_GET_FLAGS(callee) & ~(METH_CLASS | METH_STATIC | METH_COEXIST);
        if ((flags == METH_O && nargs == 1) || flags == METH_FASTCALL)
            return call_builtin(callee, args, nargs, flags);
    }
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++) {
        // The tuple takes over a reference to each item, while the caller keeps its own.
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    return guarded_call(callee, tuple.get(), nullptr);
}

PyObject *get_attr(PyObject *obj, PyObject *name)
{
    // Going straight to the slot skips PyObject_GetAttr's check that the name is a string, so
    // callers must pass one.
    getattrofunc getattro = Py_TYPE(obj)->tp_getattro;
    if (getattro)
        return getattro(obj, name);
    return PyObject_GetAttr(obj, name);
}

int set_attr(PyObject *obj, PyObject *name, PyObject *value)
{
    setattrofunc setattro = Py_TYPE(obj)->tp_setattro;
    if (setattro)
        return setattro(obj, name, value);
    return PyObject_SetAttr(obj, name, value);
}

PyObject *list_of(PyObject *item)
{
    PyObject *list = PyList_New(1);
    if (!list)
        return nullptr;
    Py_INCREF(item);
    PyList_SET_ITEM(list, 0, item);
    return list;
}

// The empty code object that names a traceback entry. Failures repeat at
// the same few lines, so each (function, line) keeps its code object and a
// later failure there only makes a frame.
static PyObject *traceback_code(const char *function, int line)
{
    struct Entry {
        const char *function;
        int line;
        PyObject *code;
    };
    static Entry cache[64];
    static std::size_t used;
    // Names are compared by address, so callers should pass string literals or other text that
    // outlives the cache.
    for (std::size_t i = 0; i < used; i++)
        if (cache[i].function == function && cache[i].line == line) {
            Py_INCREF(cache[i].code);
            return cache[i].code;
        }
    Ref name = Ref::steal(PyUnicode_FromString(function));
    if (!name)
        return nullptr;
    // Start-up can fail before it has made the file name's literal.
    Ref file = Ref::borrow(lit.source_file);
    if (!file)
        file = Ref::steal(PyUnicode_FromString("skorvin"));
    if (!file)
        return nullptr;
    // The line table is empty, so any lookup through this code object gives its first line; that
    // is why each line needs its own. Start-up makes the empty constants before the module, and so
    // before it can add an entry.
    PyObject *code = reinterpret_cast<PyObject *>(PyCode_New(
        0, 0, 0, 0, 0, consts.empty_bytes, consts.empty_tuple, consts.empty_tuple,
        consts.empty_tuple, consts.empty_tuple, consts.empty_tuple, file.get(), name.get(), line,
        consts.empty_bytes));
    // Once 64 pairs are stored, further code objects go to the caller uncached.
    if (code && used < sizeof cache / sizeof cache[0]) {
        Py_INCREF(code);
        cache[used++] = {function, line, code};
    }
    return code;
}

static PyObject *traceback_frame(PyObject *globals, const char *function, int line)
{
    Ref code = Ref::steal(traceback_code(function, line));
    if (!code)
        return nullptr;
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(),
                                       reinterpret_cast<PyCodeObject *>(code.get()), globals,
                                       nullptr);
    if (!frame)
        return nullptr;
    frame->f_lineno = line;
    return reinterpret_cast<PyObject *>(frame);
}

// The entry must never cost the exception it is for. PyTraceBack_Here takes
// the exception from the indicator and leaves a MemoryError there when it
// cannot make its record, so the exception is also kept apart: it comes back
// whenever a part of the entry could not be made.
void add_traceback(PyObject *globals, const char *function, int line)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref frame = Ref::steal(traceback_frame(globals, function, line));
    if (frame) {
        // PyErr_Restore consumes one set of references; this second set serves the fallback below,
        // or is dropped on success.
        Py_XINCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(traceback);
        PyErr_Restore(type, value, traceback);
        if (PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get())) == 0) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            return;
        }
    }
    PyErr_Restore(type, value, traceback);
}

} // namespace skorvin
