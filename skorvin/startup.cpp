// The entry point PyInit_skorvin: preparation, the module's statements in
// source order, and the one failure path of start-up.
#include "features.h"
#include "function_type.h"
#include "prediction_table.h"
#include "runtime.h"

#include <code.h>

#include <cstring>

namespace skorvin {
namespace {

// The module that start-up made. Once start-up has succeeded it owns one
// reference, so that a later call of the entry point never meets a destroyed
// module; during start-up the reference of module creation stands for it.
// Only the run that made a module sets or clears the pointer.
PyObject *module_ptr;

// The module that start-up published, with a new reference for the caller.
PyObject *published_module()
{
    Py_INCREF(module_ptr);
    return module_ptr;
}

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "skorvin",      /* m_name */
    nullptr,        /* m_doc */
    -1,             /* m_size */
    module_methods, /* m_methods */
    nullptr,        /* m_slots */
    nullptr,        /* m_traverse */
    nullptr,        /* m_clear */
    nullptr,        /* m_free */
};

struct NameEntry {
    PyObject **slot;
    const char *text;
};

const NameEntry name_table[] = {
    {&names.pandas, "pandas"}, {&names.pd, "pd"}, {&names.sys, "sys"},
    {&names.path, "path"}, {&names.append, "append"}, {&names.uid, "uid"},
    {&names.predict_df, "predict_df"}, {&names.DataFrame, "DataFrame"},
    {&names.columns, "columns"}, {&names.predict, "predict"},
    {&names.FE_skorvin, "FE_skorvin"}, {&names.skorvin, "skorvin"},
    {&names.train, "train"}, {&names.test, "test"}, {&names.keys, "keys"},
    {&names.col, "col"}, {&names.val, "val"}, {&names.op, "op"},
    {&names.cols_sel, "cols_sel"}, {&names.df, "df"}, {&names.c, "c"},
    {&names.sum, "sum"}, {&names.print, "print"}, {&names.concat, "concat"},
    {&names.reset_index, "reset_index"}, {&names.pivot_table, "pivot_table"},
    {&names.merge, "merge"}, {&names.drop, "drop"}, {&names.axis, "axis"},
    {&names.index, "index"}, {&names.values, "values"}, {&names.aggfunc, "aggfunc"},
    {&names.fill_value, "fill_value"}, {&names.inplace, "inplace"}, {&names.on, "on"},
    {&names.how, "how"}, {&names.left, "left"}, {&names.underscore, "_"},
};

const NameEntry literal_table[] = {
    {&lit.parent_dir, "../"},
    {&lit.uid_text, "用户标识"},
    {&lit.selector, "星期几-行为类型"},
    {&lit.override_column, "星期几-行为类型_values_5-6_sum"},
    {&lit.source_file, "skorvin"},
};

// Every run makes the shared objects anew, and a slot takes the new object
// only once it is complete: a failed run leaves the slot as it was, because a
// function object of an earlier run may still be reading it.
bool keep(PyObject **slot, PyObject *object)
{
    if (!object)
        return false;
    *slot = object;
    return true;
}

// Like keep, for a text whose hash is computed first.
bool keep_hashed(PyObject **slot, PyObject *text)
{
    Ref owned = Ref::steal(text);
    return owned && PyObject_Hash(text) != -1 && keep(slot, owned.release());
}

class Startup {
public:
    PyObject *run();

private:
    Ref module_;  // the reference of module creation
    Ref globals_; // this run's own reference to the module's dictionary
    int line_ = 0;
    bool made_entry_ = false;

    bool fail(int line)
    {
        line_ = line;
        return false;
    }

    PyObject *global(PyObject *name) { return module_global(globals_.get(), name); }

    bool check_version();
    bool prepare_type_constants();
    bool create_module();
    bool take_globals();
    bool set_builtins();
    bool make_shared_constants();
    bool enter_module_table();
    bool make_function_constants();

    bool import_as(PyObject *module_name, PyObject *global, int line);
    bool append_parent_dir();
    bool bind_uid();
    bool build_rows();
    bool make_data_frame();
    bool label_columns();
    bool define_function();

    void forget_entry();
    PyObject *fail_path();
};

bool Startup::check_version()
{
    char built_for[4];
    char running[4];
    PyOS_snprintf(built_for, sizeof built_for, "%d.%d", 3, 6);
    std::strncpy(running, Py_GetVersion(), 3);
    running[3] = '\0';
    if (built_for[0] == running[0] && built_for[2] == running[2])
        return true;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built_for, "skorvin", running);
    return PyErr_WarnEx(nullptr, message, 1) == 0 || fail(1);
}

bool Startup::prepare_type_constants()
{
    if (!keep(&consts.empty_tuple, PyTuple_New(0)) ||
        !keep(&consts.empty_bytes, PyBytes_FromStringAndSize("", 0)))
        return fail(1);
    return PyType_Ready(&FunctionType) == 0 || fail(1);
}

bool Startup::create_module()
{
    module_ = Ref::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
    return module_ || fail(1);
}

bool Startup::take_globals()
{
    globals_ = Ref::borrow(PyModule_GetDict(module_.get()));
    return globals_ || fail(1);
}

// The module table lends the builtins module, and the caller may replace and
// drop it at any time, so the slot holds a reference of its own. One that a
// later run replaces is never released: a call may be reading it.
bool Startup::set_builtins()
{
    PyObject *builtins = PyImport_AddModule("builtins");
    if (!builtins)
        return fail(1);
    if (builtins != builtins_module) {
        Py_INCREF(builtins);
        builtins_module = builtins;
    }
    return PyObject_SetAttrString(module_.get(), "__builtins__", builtins_module) == 0 || fail(1);
}

bool Startup::make_shared_constants()
{
    for (const NameEntry &entry : name_table)
        if (!keep_hashed(entry.slot, PyUnicode_InternFromString(entry.text)))
            return fail(1);
    for (const NameEntry &entry : literal_table)
        if (!keep_hashed(entry.slot, PyUnicode_FromStringAndSize(entry.text, std::strlen(entry.text))))
            return fail(1);
    if (!keep(&consts.zero, PyLong_FromLong(0)) || !keep(&consts.one, PyLong_FromLong(1)))
        return fail(1);
    for (std::size_t k = 0; k < prediction_row_count; k++)
        if (!keep(&consts.row_uids[k], PyLong_FromLong(prediction_rows[k].uid)))
            return fail(1);
    return true;
}

bool Startup::enter_module_table()
{
    PyObject *modules = PyImport_GetModuleDict();
    if (!modules)
        return fail(1);
    if (PyDict_GetItemWithError(modules, names.skorvin))
        return true;
    if (PyErr_Occurred())
        return fail(1);
    if (PyDict_SetItem(modules, names.skorvin, module_.get()) < 0)
        return fail(1);
    made_entry_ = true;
    return true;
}

bool Startup::make_function_constants()
{
    if (!keep(&consts.drop_args, PyTuple_Pack(1, names.predict)))
        return fail(1);
    Ref varnames = Ref::steal(PyTuple_Pack(10, names.train, names.test, names.keys, names.col,
                                           names.val, names.op, names.predict_df, names.cols_sel,
                                           names.df, names.c));
    if (!varnames)
        return fail(1);
    PyCodeObject *code = PyCode_New(
        7, 0, 10, 0, CO_OPTIMIZED | CO_NEWLOCALS, consts.empty_bytes, consts.empty_tuple,
        consts.empty_tuple, varnames.get(), consts.empty_tuple, consts.empty_tuple,
        lit.source_file, names.FE_skorvin, definition_line, consts.empty_bytes);
    return keep(&consts.code, reinterpret_cast<PyObject *>(code)) || fail(1);
}

// Lines 1 and 2: an absolute import, bound under `global` only.
bool Startup::import_as(PyObject *module_name, PyObject *global, int line)
{
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist)
        return fail(line);
    PyObject *globals = PyModule_GetDict(module_.get());
    Ref locals = Ref::steal(PyDict_New());
    if (!locals)
        return fail(line);
    Ref module = Ref::steal(
        PyImport_ImportModuleLevelObject(module_name, globals, locals.get(), fromlist.get(), 0));
    fromlist.reset();
    locals.reset();
    if (!module)
        return fail(line);
    return PyDict_SetItem(globals_.get(), global, module.get()) == 0 || fail(line);
}

// Appends to an exact list the way the list's own append does, straight into
// a free slot while the list is between half and fully used.
bool list_append(PyObject *list, PyObject *item)
{
    auto *l = reinterpret_cast<PyListObject *>(list);
    Py_ssize_t length = Py_SIZE(l);
    if (l->allocated > length && length > (l->allocated >> 1)) {
        Py_INCREF(item);
        PyList_SET_ITEM(list, length, item);
        Py_SIZE(l) = length + 1;
        return true;
    }
    return PyList_Append(list, item) == 0;
}

// Calls path.append("../"); a bound method's function is called directly
// with its object, as the bound method itself would.
bool call_append(PyObject *path)
{
    Ref append = Ref::steal(get_attr(path, names.append));
    if (!append)
        return false;
    Ref result;
    if (PyMethod_Check(append.get())) {
        PyObject *args[2] = {PyMethod_GET_SELF(append.get()), lit.parent_dir};
        result = Ref::steal(call_with(PyMethod_GET_FUNCTION(append.get()), args, 2));
    } else {
        PyObject *arg = lit.parent_dir;
        result = Ref::steal(call_with(append.get(), &arg, 1));
    }
    return bool(result);
}

// Line 3: sys.path.append("../")
bool Startup::append_parent_dir()
{
    Ref sys = Ref::steal(global(names.sys));
    if (!sys)
        return fail(3);
    Ref path = Ref::steal(get_attr(sys.get(), names.path));
    if (!path)
        return fail(3);
    sys.reset();
    bool appended = PyList_CheckExact(path.get()) ? list_append(path.get(), lit.parent_dir)
                                                  : call_append(path.get());
    return appended || fail(3);
}

// Line 5: uid = "用户标识"
bool Startup::bind_uid()
{
    return PyDict_SetItem(globals_.get(), names.uid, lit.uid_text) == 0 || fail(5);
}

// Lines 6 to 2206: predict_df = [[uid, label], ...], row k on line 6 + k.
bool Startup::build_rows()
{
    Ref rows[prediction_row_count];
    for (std::size_t k = 0; k < prediction_row_count; k++) {
        PyObject *row = PyList_New(2);
        if (!row)
            return fail(7 + static_cast<int>(k));
        rows[k] = Ref::steal(row);
        PyObject *uid = consts.row_uids[k];
        PyObject *label = prediction_rows[k].label ? consts.one : consts.zero;
        Py_INCREF(uid);
        PyList_SET_ITEM(row, 0, uid);
        Py_INCREF(label);
        PyList_SET_ITEM(row, 1, label);
    }
    Ref outer = Ref::steal(PyList_New(prediction_row_count));
    if (!outer)
        return fail(6);
    for (std::size_t k = 0; k < prediction_row_count; k++)
        PyList_SET_ITEM(outer.get(), k, rows[k].release());
    return PyDict_SetItem(globals_.get(), names.predict_df, outer.get()) == 0 || fail(6);
}

// Line 2208: predict_df = pd.DataFrame(predict_df)
bool Startup::make_data_frame()
{
    Ref pd = Ref::steal(global(names.pd));
    if (!pd)
        return fail(2208);
    Ref data_frame = Ref::steal(get_attr(pd.get(), names.DataFrame));
    if (!data_frame)
        return fail(2208);
    pd.reset();
    Ref rows = Ref::steal(global(names.predict_df));
    if (!rows)
        return fail(2208);
    PyObject *arg = rows.get();
    Ref frame = Ref::steal(call_with(data_frame.get(), &arg, 1));
    data_frame.reset();
    rows.reset();
    if (!frame)
        return fail(2208);
    return PyDict_SetItem(globals_.get(), names.predict_df, frame.get()) == 0 || fail(2208);
}

// Line 2209: predict_df.columns = [uid, "predict"]
bool Startup::label_columns()
{
    Ref uid = Ref::steal(global(names.uid));
    if (!uid)
        return fail(2209);
    Ref labels = Ref::steal(PyList_New(2));
    if (!labels)
        return fail(2209);
    PyList_SET_ITEM(labels.get(), 0, uid.release());
    Py_INCREF(names.predict);
    PyList_SET_ITEM(labels.get(), 1, names.predict);
    Ref frame = Ref::steal(global(names.predict_df));
    if (!frame)
        return fail(2209);
    if (set_attr(frame.get(), names.columns, labels.get()) < 0)
        return fail(2209);
    labels.reset();
    return true;
}

// Line 2211: def FE_skorvin(train, test, keys, col, val=None, op="sum", predict_df=predict_df)
bool Startup::define_function()
{
    Ref function = Ref::steal(function_new(&fe_skorvin_def, names.FE_skorvin, names.skorvin,
                                           globals_.get(), consts.code));
    if (!function)
        return fail(2211);
    PyObject **record = function_attach_record(function.get(), 1);
    if (!record)
        return fail(2211);
    record[0] = global(names.predict_df);
    if (!record[0])
        return fail(2211);
    function_publish(function.get(), fe_skorvin_defaults);
    return PyDict_SetItem(globals_.get(), names.FE_skorvin, function.get()) == 0 || fail(2211);
}

// A failed start-up must not stay importable: the module-table entry that
// this run made goes, unless something else has replaced it meanwhile. A
// lookup that fails leaves the entry; either way the exception that start-up
// fails with stands.
void Startup::forget_entry()
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *modules = PyImport_GetModuleDict();
    if (PyDict_GetItemWithError(modules, names.skorvin) == module_.get())
        PyDict_DelItem(modules, names.skorvin);
    PyErr_Restore(type, value, traceback);
}

// Working references are already gone with their holders; what is left is
// the traceback entry and the half-made module.
PyObject *Startup::fail_path()
{
    if (!module_) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "init skorvin");
        return nullptr;
    }
    if (globals_)
        add_traceback(globals_.get(), "init skorvin", line_);
    if (made_entry_)
        forget_entry();
    // A nested import that was handed this module left the import system a
    // copy of its dictionary, from which a later import would make the module
    // without calling the entry point. Any copy is of this module: no start-up
    // has succeeded while this one ran, and every nested call of the entry
    // point got this module. It is let go only once the pointer is cleared,
    // so that code run by its release meets no half-made module.
    Ref copy = Ref::steal(module_def.m_base.m_copy);
    module_def.m_base.m_copy = nullptr;
    // Cleared first: the module's destructor may run code that calls the
    // entry point again, and that start-up's module then stands.
    module_ptr = nullptr;
    copy.reset();
    module_.reset();
    // What this run bound lives on only with the dictionary's other holders:
    // the traceback's frame, for one.
    globals_.reset();
    return nullptr;
}

PyObject *Startup::run()
{
    if (!(check_version() && prepare_type_constants() && create_module()))
        return fail_path();
    // Code that these steps ran (the version warning's hook, a collection)
    // may have called the entry point, whose nested start-up then published
    // its module: that module is the one, and this run's goes unused.
    if (module_ptr)
        return published_module();
    module_ptr = module_.get();
    bool done = take_globals() && set_builtins() && make_shared_constants() &&
                enter_module_table() && make_function_constants() &&
                import_as(names.pandas, names.pd, 1) && import_as(names.sys, names.sys, 2) &&
                append_parent_dir() && bind_uid() && build_rows() && make_data_frame() &&
                label_columns() && define_function();
    if (!done)
        return fail_path();
    // One reference stays with the module pointer, the other goes to the host.
    Py_INCREF(module_ptr);
    return module_.release();
}

} // namespace
} // namespace skorvin

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_skorvin(void)
{
    if (skorvin::module_ptr)
        return skorvin::published_module();
    return skorvin::Startup().run();
}
