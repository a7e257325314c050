/* skorvin_testing: stand-ins written against the interpreter's C interface,
 * for faults that Python code cannot produce. Test use only. */
#include <Python.h>

/* A callable whose call slot returns NULL and sets no exception. Its type is
 * used rather than a built-in function because the interpreter's own call of
 * a built-in function turns such a result into an error before the caller
 * sees it. */
typedef struct {
    PyObject_HEAD
} NullResultObject;

static PyObject *
null_result_call(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    (void)args;
    (void)kwargs;
    return NULL;
}

static PyTypeObject NullResult_Type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "skorvin_testing.NullResult",
    .tp_basicsize = sizeof(NullResultObject),
    .tp_call = null_result_call,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Returns NULL without an exception when called.",
};

/* Functions of the module; further test hooks join this table. */
static PyMethodDef testing_methods[] = {
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef testing_module = {
    PyModuleDef_HEAD_INIT,
    "skorvin_testing",
    "Test-only stand-ins for the skorvin test suite.",
    -1,
    testing_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC
PyInit_skorvin_testing(void)
{
    PyObject *module;
    PyObject *null_result;

    NullResult_Type.tp_new = PyType_GenericNew;
    if (PyType_Ready(&NullResult_Type) < 0)
        return NULL;
    module = PyModule_Create(&testing_module);
    if (module == NULL)
        return NULL;
    null_result = PyObject_CallObject((PyObject *)&NullResult_Type, NULL);
    if (null_result == NULL || PyModule_AddObject(module, "null_result", null_result) < 0) {
        Py_XDECREF(null_result);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
