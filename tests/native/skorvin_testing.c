/* skorvin_testing: stand-ins written against the interpreter's C interface,
 * for faults that Python code cannot produce. Test use only. */
#include <Python.h>
#include <frameobject.h>

#include <dlfcn.h>
#include <execinfo.h>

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

/* Allocation-failure injection for the tests: wraps the raw, mem and object
 * allocators and fails the Nth allocation of an armed call.
 *
 * Allocations count while the thread's current Python frame is still the one
 * that armed the call: Python code that the module calls (pandas, a callable
 * op) pushes frames of its own, so its allocations neither count nor fail.
 * The allocation that is failed must also be one that the target asked for
 * (see near_target); when the Nth is not (a Python function's locals torn
 * down on return, say), the next one that is fails instead. */

#define FRAMES 16

static PyMemAllocatorEx original[3];
static int installed;
static PyThreadState *armed_thread;
static PyFrameObject *armed_frame;
static long countdown; /* counted allocations until the one that fails */
static long seen;      /* allocations counted while armed */
static int fired;
static void *target_base; /* load address of the target shared object */
static int inspecting;    /* guards against re-entry from the unwinder */

/* Whether the allocation was asked for by the target itself, directly or
 * through the interpreter: the innermost frames reach the target passing
 * only through the interpreter and this module. Allocations that another
 * extension makes, such as numpy's in a destructor the module triggered,
 * never fail. */
static int near_target(void)
{
    if (inspecting)
        return 0;
    inspecting = 1;
    Dl_info info;
    dladdr((void *)PyObject_Malloc, &info);
    void *interpreter = info.dli_fbase;
    dladdr((void *)near_target, &info);
    void *self = info.dli_fbase;
    void *frames[FRAMES];
    int n = backtrace(frames, FRAMES);
    int found = 0;
    for (int i = 0; i < n; i++) {
        if (!dladdr(frames[i], &info))
            break;
        if (info.dli_fbase == target_base) {
            found = 1;
            break;
        }
        if (info.dli_fbase != interpreter && info.dli_fbase != self)
            break;
    }
    inspecting = 0;
    return found;
}

static int should_fail(void)
{
    if (!armed_thread)
        return 0;
    PyThreadState *tstate = _PyThreadState_UncheckedGet();
    if (tstate != armed_thread || tstate->frame != armed_frame)
        return 0;
    seen++;
    if (countdown > 1) {
        countdown--;
        return 0;
    }
    if (countdown < 1 || !near_target())
        return 0;
    countdown = 0;
    fired = 1;
    return 1;
}

static void *hook_malloc(void *ctx, size_t size)
{
    PyMemAllocatorEx *a = ctx;
    return should_fail() ? NULL : a->malloc(a->ctx, size);
}

static void *hook_calloc(void *ctx, size_t nelem, size_t elsize)
{
    PyMemAllocatorEx *a = ctx;
    return should_fail() ? NULL : a->calloc(a->ctx, nelem, elsize);
}

static void *hook_realloc(void *ctx, void *ptr, size_t size)
{
    PyMemAllocatorEx *a = ctx;
    return should_fail() ? NULL : a->realloc(a->ctx, ptr, size);
}

static void hook_free(void *ctx, void *ptr)
{
    PyMemAllocatorEx *a = ctx;
    a->free(a->ctx, ptr);
}

static void install(void)
{
    static const PyMemAllocatorDomain domains[3] = {
        PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
    for (int i = 0; i < 3; i++) {
        PyMem_GetAllocator(domains[i], &original[i]);
        PyMemAllocatorEx hook = {&original[i], hook_malloc, hook_calloc, hook_realloc, hook_free};
        PyMem_SetAllocator(domains[i], &hook);
    }
    installed = 1;
}

/* Arms for the shared object that holds `entry`. */
static void arm(void *entry, long n)
{
    Dl_info info;
    dladdr(entry, &info);
    target_base = info.dli_fbase;
    if (!installed)
        install();
    seen = 0;
    fired = 0;
    countdown = n;
    armed_thread = PyThreadState_Get();
    armed_frame = armed_thread->frame;
}

static void disarm(void)
{
    armed_thread = NULL;
    armed_frame = NULL;
}

/* PyInit_skorvin of the shared object at path, already loaded. */
static void *loaded_entry_point(const char *path)
{
    void *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    void *init = handle ? dlsym(handle, "PyInit_skorvin") : NULL;
    if (handle)
        dlclose(handle);
    if (!init)
        PyErr_Format(PyExc_ValueError, "%s is not a loaded skorvin", path);
    return init;
}

/* init_armed(path, n): calls PyInit_skorvin of the loaded shared object at
 * `path`, failing its nth allocation (n <= 0: none). */
static PyObject *
init_armed(PyObject *self, PyObject *args)
{
    (void)self;
    const char *path;
    long n;
    if (!PyArg_ParseTuple(args, "sl", &path, &n))
        return NULL;
    void *init = loaded_entry_point(path);
    if (!init)
        return NULL;
    arm(init, n);
    PyObject *result = ((PyObject * (*)(void)) init)();
    disarm();
    return result;
}

/* call_armed(path, n, callable, args, kwargs=None): the call, failing its
 * nth allocation (n <= 0: none) made on behalf of the skorvin at path. */
static PyObject *
call_armed(PyObject *self, PyObject *args)
{
    (void)self;
    const char *path;
    long n;
    PyObject *callable, *call_args, *call_kwargs = NULL;
    if (!PyArg_ParseTuple(args, "slOO!|O!", &path, &n, &callable, &PyTuple_Type, &call_args,
                          &PyDict_Type, &call_kwargs))
        return NULL;
    void *init = loaded_entry_point(path);
    if (!init)
        return NULL;
    arm(init, n);
    PyObject *result = PyObject_Call(callable, call_args, call_kwargs);
    disarm();
    return result;
}

/* fail_later(n): fails the nth allocation that the armed call counts from
 * now on; for a stand-in that the call runs, to fail what comes after it. */
static PyObject *
fail_later(PyObject *self, PyObject *args)
{
    (void)self;
    long n;
    if (!PyArg_ParseTuple(args, "l", &n))
        return NULL;
    countdown = n;
    Py_RETURN_NONE;
}

/* last_armed() -> (allocations counted, whether one was failed) by the last armed call */
static PyObject *
last_armed(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    return Py_BuildValue("(lO)", seen, fired ? Py_True : Py_False);
}

/* Functions of the module; further test hooks join this table. */
static PyMethodDef testing_methods[] = {
    {"init_armed", init_armed, METH_VARARGS, NULL},
    {"call_armed", call_armed, METH_VARARGS, NULL},
    {"last_armed", last_armed, METH_NOARGS, NULL},
    {"fail_later", fail_later, METH_VARARGS, NULL},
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

    void *frames[FRAMES];
    backtrace(frames, FRAMES); /* its first call loads libgcc, which allocates */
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
