#include "function_type.h"

#include <structmember.h>

#include <cstddef>

namespace skorvin {
namespace {

// The fields of CPython's own function object, in its order, then the call
// target and the defaults record with its getter.
struct FunctionObject {
    PyObject_HEAD
    PyObject *func_code;
    PyObject *func_globals;
    PyObject *func_defaults;   // cached by the first read, or assigned
    PyObject *func_kwdefaults; // likewise
    PyObject *func_doc;
    PyObject *func_name; // made on first read
    PyObject *func_dict;
    PyObject *func_weakreflist;
    PyObject *func_module;
    PyObject *func_annotations; // made on first read
    PyObject *func_qualname;
    PyMethodDef *func_def;      // the call target
    PyObject **func_record;     // the defaults record, PyObject_Malloc'd
    Py_ssize_t func_record_size;
    DefaultsGetter func_defaults_getter;
};

FunctionObject *as_function(PyObject *op) { return reinterpret_cast<FunctionObject *>(op); }

PyObject *func_call(PyObject *self, PyObject *args, PyObject *kwargs)
{
    auto target = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(as_function(self)->func_def->ml_meth));
    return target(self, args, kwargs);
}

// Through an instance it binds as a method; through the class, or with None,
// it is the function itself.
PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *)
{
    if (obj == Py_None || obj == nullptr) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *func_repr(PyObject *self)
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->func_qualname, self);
}

int func_traverse(PyObject *self, visitproc visit, void *arg)
{
    FunctionObject *f = as_function(self);
    Py_VISIT(f->func_code);
    Py_VISIT(f->func_globals);
    Py_VISIT(f->func_defaults);
    Py_VISIT(f->func_kwdefaults);
    Py_VISIT(f->func_doc);
    Py_VISIT(f->func_name);
    Py_VISIT(f->func_dict);
    Py_VISIT(f->func_module);
    Py_VISIT(f->func_annotations);
    Py_VISIT(f->func_qualname);
    for (Py_ssize_t i = 0; i < f->func_record_size; i++)
        Py_VISIT(f->func_record[i]);
    return 0;
}

// As CPython 3.6's own function type, it has no tp_clear: the collector
// breaks cycles through the dictionaries in them (the globals, for one).
void func_dealloc(PyObject *self)
{
    FunctionObject *f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->func_weakreflist)
        PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->func_code);
    Py_CLEAR(f->func_globals);
    Py_CLEAR(f->func_defaults);
    Py_CLEAR(f->func_kwdefaults);
    Py_CLEAR(f->func_doc);
    Py_CLEAR(f->func_name);
    Py_CLEAR(f->func_dict);
    Py_CLEAR(f->func_module);
    Py_CLEAR(f->func_annotations);
    Py_CLEAR(f->func_qualname);
    if (f->func_record) {
        for (Py_ssize_t i = 0; i < f->func_record_size; i++)
            Py_CLEAR(f->func_record[i]);
        PyObject_Free(f->func_record);
    }
    PyObject_GC_Del(self);
}

// Made from the call target's name on the first read.
PyObject *get_name(PyObject *self, void *)
{
    FunctionObject *f = as_function(self);
    if (!f->func_name) {
        f->func_name = PyUnicode_InternFromString(f->func_def->ml_name);
        if (!f->func_name)
            return nullptr;
    }
    Py_INCREF(f->func_name);
    return f->func_name;
}

// Pickling refers to the function by module and name.
PyObject *func_reduce(PyObject *self, PyObject *) { return get_name(self, nullptr); }

// Only a str; it cannot be deleted.
int set_name(PyObject *self, PyObject *value, void *)
{
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(as_function(self)->func_name, value);
    return 0;
}

PyObject *get_qualname(PyObject *self, void *)
{
    PyObject *qualname = as_function(self)->func_qualname;
    Py_INCREF(qualname);
    return qualname;
}

// Only a str; it cannot be deleted.
int set_qualname(PyObject *self, PyObject *value, void *)
{
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(as_function(self)->func_qualname, value);
    return 0;
}

// Runs the getter; its pair fills whichever cached value is still empty, so
// an assigned value of the other attribute stays. Kept out of line: reads
// after the first never come here.
[[gnu::cold, gnu::noinline]] int load_defaults(FunctionObject *f)
{
    Ref pair = Ref::steal(f->func_defaults_getter(reinterpret_cast<PyObject *>(f)));
    if (!pair)
        return -1;
    if (!f->func_defaults) {
        f->func_defaults = PyTuple_GET_ITEM(pair.get(), 0);
        Py_INCREF(f->func_defaults);
    }
    if (!f->func_kwdefaults) {
        f->func_kwdefaults = PyTuple_GET_ITEM(pair.get(), 1);
        Py_INCREF(f->func_kwdefaults);
    }
    return 0;
}

PyObject *get_defaults(PyObject *self, void *)
{
    FunctionObject *f = as_function(self);
    if (!f->func_defaults && load_defaults(f) < 0)
        return nullptr;
    Py_INCREF(f->func_defaults);
    return f->func_defaults;
}

// A tuple or None; del stores None.
int set_defaults(PyObject *self, PyObject *value, void *)
{
    if (!value)
        value = Py_None;
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(as_function(self)->func_defaults, value);
    return 0;
}

PyObject *get_kwdefaults(PyObject *self, void *)
{
    FunctionObject *f = as_function(self);
    if (!f->func_kwdefaults && load_defaults(f) < 0)
        return nullptr;
    Py_INCREF(f->func_kwdefaults);
    return f->func_kwdefaults;
}

// A dict or None; del stores None.
int set_kwdefaults(PyObject *self, PyObject *value, void *)
{
    if (!value)
        value = Py_None;
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(as_function(self)->func_kwdefaults, value);
    return 0;
}

// A new empty dict on the first read.
PyObject *get_annotations(PyObject *self, void *)
{
    FunctionObject *f = as_function(self);
    if (!f->func_annotations) {
        f->func_annotations = PyDict_New();
        if (!f->func_annotations)
            return nullptr;
    }
    Py_INCREF(f->func_annotations);
    return f->func_annotations;
}

// A dict; None or del empties it, and the next read makes a new one.
int set_annotations(PyObject *self, PyObject *value, void *)
{
    if (value == Py_None)
        value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->func_annotations, value);
    return 0;
}

// No closure and no owning object: both read None, neither can be set.
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyMethodDef func_methods[] = {
    {c_name("__reduce__"), func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef func_members[] = {
    {c_name("__module__"), T_OBJECT, offsetof(FunctionObject, func_module), 0, nullptr},
    {c_name("__doc__"), T_OBJECT, offsetof(FunctionObject, func_doc), 0, nullptr},
    {c_name("__globals__"), T_OBJECT, offsetof(FunctionObject, func_globals), READONLY, nullptr},
    {c_name("__code__"), T_OBJECT, offsetof(FunctionObject, func_code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef func_getset[] = {
    {c_name("__name__"), get_name, set_name, nullptr, nullptr},
    {c_name("__qualname__"), get_qualname, set_qualname, nullptr, nullptr},
    {c_name("__defaults__"), get_defaults, set_defaults, nullptr, nullptr},
    {c_name("func_defaults"), get_defaults, set_defaults, nullptr, nullptr},
    {c_name("__kwdefaults__"), get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {c_name("__annotations__"), get_annotations, set_annotations, nullptr, nullptr},
    {c_name("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {c_name("__closure__"), get_none, nullptr, nullptr, nullptr},
    {c_name("__self__"), get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

PyTypeObject FunctionType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "skorvin.function",                       /* tp_name */
    sizeof(FunctionObject),                   /* tp_basicsize */
    0,                                        /* tp_itemsize */
    func_dealloc,                             /* tp_dealloc */
    nullptr,                                  /* tp_print */
    nullptr,                                  /* tp_getattr */
    nullptr,                                  /* tp_setattr */
    nullptr,                                  /* tp_as_async */
    func_repr,                                /* tp_repr */
    nullptr,                                  /* tp_as_number */
    nullptr,                                  /* tp_as_sequence */
    nullptr,                                  /* tp_as_mapping */
    nullptr,                                  /* tp_hash */
    func_call,                                /* tp_call */
    nullptr,                                  /* tp_str */
    PyObject_GenericGetAttr,                  /* tp_getattro */
    PyObject_GenericSetAttr,                  /* tp_setattro */
    nullptr,                                  /* tp_as_buffer */
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,  /* tp_flags */
    nullptr,                                  /* tp_doc */
    func_traverse,                            /* tp_traverse */
    nullptr,                                  /* tp_clear */
    nullptr,                                  /* tp_richcompare */
    offsetof(FunctionObject, func_weakreflist), /* tp_weaklistoffset */
    nullptr,                                  /* tp_iter */
    nullptr,                                  /* tp_iternext */
    func_methods,                             /* tp_methods */
    func_members,                             /* tp_members */
    func_getset,                              /* tp_getset */
    nullptr,                                  /* tp_base */
    nullptr,                                  /* tp_dict */
    func_descr_get,                           /* tp_descr_get */
    nullptr,                                  /* tp_descr_set */
    offsetof(FunctionObject, func_dict),      /* tp_dictoffset */
    nullptr,                                  /* tp_init */
    nullptr,                                  /* tp_alloc */
    nullptr,                                  /* tp_new */
    nullptr,                                  /* tp_free */
    nullptr,                                  /* tp_is_gc */
    nullptr,                                  /* tp_bases */
    nullptr,                                  /* tp_mro */
    nullptr,                                  /* tp_cache */
    nullptr,                                  /* tp_subclasses */
    nullptr,                                  /* tp_weaklist */
    nullptr,                                  /* tp_del */
    0,                                        /* tp_version_tag */
    nullptr,                                  /* tp_finalize */
};

PyObject *function_new(PyMethodDef *def, PyObject *qualname, PyObject *module,
                       PyObject *globals, PyObject *code)
{
    FunctionObject *f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f)
        return nullptr;
    Py_INCREF(code);
    f->func_code = code;
    Py_INCREF(globals);
    f->func_globals = globals;
    f->func_defaults = nullptr;
    f->func_kwdefaults = nullptr;
    f->func_doc = nullptr;
    f->func_name = nullptr;
    f->func_dict = nullptr;
    f->func_weakreflist = nullptr;
    Py_INCREF(module);
    f->func_module = module;
    f->func_annotations = nullptr;
    Py_INCREF(qualname);
    f->func_qualname = qualname;
    f->func_def = def;
    f->func_record = nullptr;
    f->func_record_size = 0;
    f->func_defaults_getter = nullptr;
    return reinterpret_cast<PyObject *>(f);
}

PyObject **function_attach_record(PyObject *function, Py_ssize_t size)
{
    FunctionObject *f = as_function(function);
    void *block = PyObject_Malloc(size * sizeof(PyObject *));
    if (!block) {
        PyErr_NoMemory();
        return nullptr;
    }
    f->func_record = static_cast<PyObject **>(block);
    for (Py_ssize_t i = 0; i < size; i++)
        f->func_record[i] = nullptr;
    f->func_record_size = size;
    return f->func_record;
}

PyObject **function_record(PyObject *function) { return as_function(function)->func_record; }

PyObject *function_globals(PyObject *function) { return as_function(function)->func_globals; }

void function_publish(PyObject *function, DefaultsGetter getter)
{
    as_function(function)->func_defaults_getter = getter;
    PyObject_GC_Track(function);
}

} // namespace skorvin
