// The module's own function type, of which FE_skorvin is the one instance.
#pragma once

#include "runtime.h"

namespace skorvin {

// Builds the (defaults tuple, keyword defaults) pair for a first read.
using DefaultsGetter = PyObject *(*)(PyObject *function);

extern PyTypeObject FunctionType;

// A new function object, not yet visible to the garbage collector; its
// defaults record and getter come next, then function_publish.
PyObject *function_new(PyMethodDef *def, PyObject *qualname, PyObject *module,
                       PyObject *globals, PyObject *code);

// Gives the function a record of `size` empty object slots; NULL with
// MemoryError when it cannot be allocated.
PyObject **function_attach_record(PyObject *function, Py_ssize_t size);

// The record's slots (borrowed).
PyObject **function_record(PyObject *function);

// The globals dictionary that the function was made with (borrowed).
PyObject *function_globals(PyObject *function);

// Installs the defaults getter and hands the object to the garbage collector.
void function_publish(PyObject *function, DefaultsGetter getter);

} // namespace skorvin
