// FE_skorvin(train, test, keys, col, val=None, op="sum", predict_df=<table>):
// the argument binding, the body statements of lines 2212 to 2233, and the
// defaults getter.
#include "features.h"

#include "function_type.h"

#include <cstring>

namespace skorvin {
namespace {

constexpr const char *function_name = "FE_skorvin";
constexpr const char *traceback_name = "skorvin.FE_skorvin";
constexpr Py_ssize_t required_count = 4;
constexpr Py_ssize_t parameter_count = 7;

// The builtins print: the object of the first lookup that succeeds, never
// replaced or cleared.
PyObject *print_cache;

// Parameter names in positional order.
PyObject *parameter(Py_ssize_t i)
{
    static PyObject *const *const table[parameter_count] = {
        &names.train, &names.test, &names.keys, &names.col, &names.val, &names.op, &names.predict_df};
    return *table[i];
}

bool put(PyObject *dict, PyObject *key, PyObject *value)
{
    return PyDict_SetItem(dict, key, value) == 0;
}

PyObject *dict_with(PyObject *key, PyObject *value)
{
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !put(dict.get(), key, value))
        return nullptr;
    return dict.release();
}

// Python's obj[key]: the mapping slot, else the sequence slot with the key
// converted to an index.
PyObject *subscript(PyObject *obj, PyObject *key)
{
    PyMappingMethods *mapping = Py_TYPE(obj)->tp_as_mapping;
    if (mapping && mapping->mp_subscript)
        return mapping->mp_subscript(obj, key);
    PySequenceMethods *sequence = Py_TYPE(obj)->tp_as_sequence;
    if (!sequence || !sequence->sq_item) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    Py_ssize_t index;
    if (PyLong_CheckExact(key)) {
        index = PyLong_AsSsize_t(key);
    } else {
        Ref number = Ref::steal(PyNumber_Index(key));
        if (!number)
            return nullptr;
        index = PyLong_AsSsize_t(number.get());
    }
    if (index == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_IndexError, "cannot fit '%.200s' into an index-sized integer",
                         Py_TYPE(key)->tp_name);
        }
        return nullptr;
    }
    if (index < 0 && sequence->sq_length) {
        Py_ssize_t length = sequence->sq_length(obj);
        if (length >= 0)
            index += length;
        else if (PyErr_ExceptionMatches(PyExc_OverflowError))
            PyErr_Clear();
        else
            return nullptr;
    }
    return sequence->sq_item(obj, index);
}

// Item 0 or 1 of a column label.
PyObject *label_item(PyObject *label, Py_ssize_t i)
{
    bool exact = PyList_CheckExact(label) || PyTuple_CheckExact(label);
    if (exact && PySequence_Fast_GET_SIZE(label) > i) {
        PyObject *item = PySequence_Fast_GET_ITEM(label, i);
        Py_INCREF(item);
        return item;
    }
    PySequenceMethods *sequence = Py_TYPE(label)->tp_as_sequence;
    if (!exact && sequence && sequence->sq_item)
        return sequence->sq_item(label, i);
    return PyObject_GetItem(label, i == 0 ? consts.zero : consts.one);
}

// str(obj), by one guarded call of the str type itself.
PyObject *str_of(PyObject *obj)
{
    Ref args = Ref::steal(PyTuple_Pack(1, obj));
    if (!args)
        return nullptr;
    return guarded_call(reinterpret_cast<PyObject *>(&PyUnicode_Type), args.get(), nullptr);
}

PyObject *str_of_item(PyObject *label, Py_ssize_t i)
{
    Ref item = Ref::steal(label_item(label, i));
    if (!item)
        return nullptr;
    return str_of(item.get());
}

// name = name + part, part borrowed.
bool add(Ref &name, PyObject *part)
{
    PyObject *sum = PyNumber_Add(name.get(), part);
    if (!sum)
        return false;
    name.reset(sum);
    return true;
}

// name = name + part, part a new reference (or NULL after a failure).
bool add_new(Ref &name, PyObject *part)
{
    Ref owned = Ref::steal(part);
    return owned && add(name, owned.get());
}

// col == "星期几-行为类型", taken as a truth value: 1, 0, or -1 on failure.
int is_selector(PyObject *col)
{
    if (PyUnicode_CheckExact(col)) {
        if (PyUnicode_READY(col) < 0)
            return -1;
        PyObject *selector = lit.selector;
        Py_ssize_t length = PyUnicode_GET_LENGTH(col);
        return length == PyUnicode_GET_LENGTH(selector) &&
               PyUnicode_KIND(col) == PyUnicode_KIND(selector) &&
               std::memcmp(PyUnicode_DATA(col), PyUnicode_DATA(selector),
                           length * PyUnicode_KIND(col)) == 0;
    }
    if (col == Py_None)
        return 0;
    Ref result = Ref::steal(PyObject_RichCompare(col, lit.selector, Py_EQ));
    if (!result)
        return -1;
    if (result.get() == Py_True)
        return 1;
    if (result.get() == Py_False || result.get() == Py_None)
        return 0;
    return PyObject_IsTrue(result.get());
}

// df["predict"]; an exact dict without the key raises KeyError("predict").
PyObject *predict_column(PyObject *df)
{
    if (!PyDict_CheckExact(df))
        return PyObject_GetItem(df, names.predict);
    PyObject *column = PyDict_GetItemWithError(df, names.predict);
    if (column) {
        Py_INCREF(column);
        return column;
    }
    if (!PyErr_Occurred())
        PyErr_SetObject(PyExc_KeyError, names.predict);
    return nullptr;
}

// The body: one frame of seven parameters and three locals. Each statement
// reports its own line through fail(); the members' destructors are the
// shared exit.
// The explicit reset() calls let each statement release its temporaries as
// soon as they are consumed, in that order: releasing a pandas object can run
// Python code (destructors, weakref callbacks) whose effects and order a
// caller can observe.
class Body {
public:
    // `globals` is the function object's, which the call holds.
    Body(PyObject *globals, PyObject *const *args)
        : globals_(globals), train_(Ref::borrow(args[0])), test_(Ref::borrow(args[1])),
          keys_(Ref::borrow(args[2])), col_(Ref::borrow(args[3])), val_(Ref::borrow(args[4])),
          op_(Ref::borrow(args[5])), predict_df_(Ref::borrow(args[6]))
    {
    }

    PyObject *run();

private:
    PyObject *globals_;
    Ref train_, test_, keys_, col_, val_, op_, predict_df_;
    Ref cols_sel_, df_, c_;

    bool fail(int line)
    {
        add_traceback(globals_, traceback_name, line);
        return false;
    }

    PyObject *global(PyObject *name) { return module_global(globals_, name); }

    bool echo();
    bool select_columns();
    bool add_val_column();
    bool stack();
    bool add_ones();
    bool cross_tabulate();
    bool name_columns();
    bool name_label(PyObject *name_list);
    bool index_to_columns();
    bool override_predictions();
};

// Line 2212: print((keys, col, val, op))
bool Body::echo()
{
    Ref echo = Ref::steal(PyTuple_New(4));
    if (!echo)
        return fail(2212);
    PyObject *items[4] = {keys_.get(), col_.get(), val_.get(), op_.get()};
    for (Py_ssize_t i = 0; i < 4; i++) {
        Py_INCREF(items[i]);
        PyTuple_SET_ITEM(echo.get(), i, items[i]);
    }
    Ref args = Ref::steal(PyTuple_Pack(1, echo.get()));
    if (!args)
        return fail(2212);
    if (!print_cache) {
        // The lookup can run Python code that calls FE_skorvin and fills the
        // cache first: then the object cached first stays.
        Ref print = Ref::steal(PyObject_GetAttr(builtins_module, names.print));
        if (!print)
            return fail(2212);
        if (!print_cache)
            print_cache = print.release();
    }
    Ref result = Ref::steal(PyObject_Call(print_cache, args.get(), nullptr));
    return result || fail(2212);
}

// Line 2213: cols_sel = keys if col in keys else keys + [col]
bool Body::select_columns()
{
    int found = PySequence_Contains(keys_.get(), col_.get());
    if (found < 0)
        return fail(2213);
    if (found) {
        cols_sel_ = Ref::borrow(keys_.get());
        return true;
    }
    Ref one = Ref::steal(list_of(col_.get()));
    if (!one)
        return fail(2213);
    cols_sel_ = Ref::steal(PyNumber_Add(keys_.get(), one.get()));
    return cols_sel_ || fail(2213);
}

// Line 2214: if val is not None: cols_sel = cols_sel + [val]
bool Body::add_val_column()
{
    if (val_.get() == Py_None)
        return true;
    Ref one = Ref::steal(list_of(val_.get()));
    if (!one)
        return fail(2214);
    Ref extended = Ref::steal(PyNumber_Add(cols_sel_.get(), one.get()));
    if (!extended)
        return fail(2214);
    one.reset();
    cols_sel_ = std::move(extended);
    return true;
}

// Line 2215: df = pd.concat([train[cols_sel], test[cols_sel]], axis=0).reset_index(drop=True)
bool Body::stack()
{
    Ref pd = Ref::steal(global(names.pd));
    if (!pd)
        return fail(2215);
    Ref concat = Ref::steal(get_attr(pd.get(), names.concat));
    if (!concat)
        return fail(2215);
    pd.reset();
    Ref from_train = Ref::steal(subscript(train_.get(), cols_sel_.get()));
    if (!from_train)
        return fail(2215);
    Ref from_test = Ref::steal(subscript(test_.get(), cols_sel_.get()));
    if (!from_test)
        return fail(2215);
    Ref frames = Ref::steal(PyList_New(2));
    if (!frames)
        return fail(2215);
    PyList_SET_ITEM(frames.get(), 0, from_train.release());
    PyList_SET_ITEM(frames.get(), 1, from_test.release());
    Ref args = Ref::steal(PyTuple_New(1));
    if (!args)
        return fail(2215);
    PyTuple_SET_ITEM(args.get(), 0, frames.release());
    Ref kwargs = Ref::steal(dict_with(names.axis, consts.zero));
    if (!kwargs)
        return fail(2215);
    Ref stacked = Ref::steal(guarded_call(concat.get(), args.get(), kwargs.get()));
    concat.reset();
    args.reset();
    kwargs.reset();
    if (!stacked)
        return fail(2215);
    Ref reset_index = Ref::steal(get_attr(stacked.get(), names.reset_index));
    stacked.reset();
    if (!reset_index)
        return fail(2215);
    Ref drop = Ref::steal(dict_with(names.drop, Py_True));
    if (!drop)
        return fail(2215);
    Ref frame = Ref::steal(guarded_call(reset_index.get(), consts.empty_tuple, drop.get()));
    if (!frame)
        return fail(2215);
    reset_index.reset();
    drop.reset();
    df_ = std::move(frame);
    return true;
}

// Line 2217: df["values"] = 1
bool Body::add_ones()
{
    return PyObject_SetItem(df_.get(), names.values, consts.one) == 0 || fail(2217);
}

// Lines 2218 to 2222:
//   df = pd.pivot_table(df, index=keys,
//                       values=[val if val is not None else "values"],
//                       columns=[col], aggfunc=op, fill_value=0)
bool Body::cross_tabulate()
{
    Ref pd = Ref::steal(global(names.pd));
    if (!pd)
        return fail(2218);
    Ref pivot_table = Ref::steal(get_attr(pd.get(), names.pivot_table));
    if (!pivot_table)
        return fail(2218);
    pd.reset();
    Ref args = Ref::steal(PyTuple_Pack(1, df_.get()));
    if (!args)
        return fail(2218);
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs)
        return fail(2219);
    if (!put(kwargs.get(), names.index, keys_.get()))
        return fail(2219);
    Ref values = Ref::steal(list_of(val_.get() == Py_None ? names.values : val_.get()));
    if (!values)
        return fail(2220);
    if (!put(kwargs.get(), names.values, values.get()))
        return fail(2219);
    values.reset();
    Ref columns = Ref::steal(list_of(col_.get()));
    if (!columns)
        return fail(2222);
    if (!put(kwargs.get(), names.columns, columns.get()))
        return fail(2219);
    columns.reset();
    if (!put(kwargs.get(), names.aggfunc, op_.get()) ||
        !put(kwargs.get(), names.fill_value, consts.zero))
        return fail(2219);
    Ref table = Ref::steal(guarded_call(pivot_table.get(), args.get(), kwargs.get()));
    if (!table)
        return fail(2218);
    pivot_table.reset();
    args.reset();
    kwargs.reset();
    df_ = std::move(table);
    return true;
}

// One label's new name, str(col) + "_" + str(c[0]) + "_" + str(c[1]) + "_" + str(op),
// appended to the name list.
bool Body::name_label(PyObject *name_list)
{
    PyObject *label = c_.get();
    Ref name = Ref::steal(str_of(col_.get()));
    return name && add(name, names.underscore) && add_new(name, str_of_item(label, 0)) &&
           add(name, names.underscore) && add_new(name, str_of_item(label, 1)) &&
           add(name, names.underscore) && add_new(name, str_of(op_.get())) &&
           PyList_Append(name_list, name.get()) == 0;
}

// Line 2225: df.columns = [... for c in df]
bool Body::name_columns()
{
    Ref name_list = Ref::steal(PyList_New(0));
    if (!name_list)
        return fail(2225);
    PyObject *frame = df_.get();
    if (PyList_CheckExact(frame) || PyTuple_CheckExact(frame)) {
        Ref sequence = Ref::borrow(frame);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); i++) {
            c_ = Ref::borrow(PySequence_Fast_GET_ITEM(sequence.get(), i));
            if (!name_label(name_list.get()))
                return fail(2225);
        }
    } else {
        Ref iterator = Ref::steal(PyObject_GetIter(frame));
        if (!iterator)
            return fail(2225);
        iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
        while (PyObject *label = next(iterator.get())) {
            c_ = Ref::steal(label);
            if (!name_label(name_list.get()))
                return fail(2225);
        }
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration))
                return fail(2225);
            PyErr_Clear();
        }
    }
    if (set_attr(df_.get(), names.columns, name_list.get()) < 0)
        return fail(2225);
    return true;
}

// Line 2226: df.reset_index(inplace=True)
bool Body::index_to_columns()
{
    Ref reset_index = Ref::steal(get_attr(df_.get(), names.reset_index));
    if (!reset_index)
        return fail(2226);
    Ref inplace = Ref::steal(dict_with(names.inplace, Py_True));
    if (!inplace)
        return fail(2226);
    Ref result = Ref::steal(guarded_call(reset_index.get(), consts.empty_tuple, inplace.get()));
    if (!result)
        return fail(2226);
    reset_index.reset();
    inplace.reset();
    return true;
}

// Lines 2228 to 2232:
//   if col == "星期几-行为类型":
//       df = pd.merge(df, predict_df, on=uid, how="left")
//       df["星期几-行为类型_values_5-6_sum"] = df["predict"]
//       df = df.drop(*drop_args, axis=1)
bool Body::override_predictions()
{
    int selected = is_selector(col_.get());
    if (selected < 0)
        return fail(2228);
    if (!selected)
        return true;

    Ref pd = Ref::steal(global(names.pd));
    if (!pd)
        return fail(2230);
    Ref merge = Ref::steal(get_attr(pd.get(), names.merge));
    if (!merge)
        return fail(2230);
    pd.reset();
    Ref args = Ref::steal(PyTuple_Pack(2, df_.get(), predict_df_.get()));
    if (!args)
        return fail(2230);
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs)
        return fail(2230);
    Ref uid = Ref::steal(global(names.uid));
    if (!uid)
        return fail(2230);
    if (!put(kwargs.get(), names.on, uid.get()))
        return fail(2230);
    uid.reset();
    if (!put(kwargs.get(), names.how, names.left))
        return fail(2230);
    Ref merged = Ref::steal(guarded_call(merge.get(), args.get(), kwargs.get()));
    if (!merged)
        return fail(2230);
    merge.reset();
    args.reset();
    kwargs.reset();
    df_ = std::move(merged);

    Ref predictions = Ref::steal(predict_column(df_.get()));
    if (!predictions)
        return fail(2231);
    if (PyObject_SetItem(df_.get(), lit.override_column, predictions.get()) < 0)
        return fail(2231);
    predictions.reset();

    Ref drop = Ref::steal(get_attr(df_.get(), names.drop));
    if (!drop)
        return fail(2232);
    Ref axis = Ref::steal(dict_with(names.axis, consts.one));
    if (!axis)
        return fail(2232);
    Ref dropped = Ref::steal(guarded_call(drop.get(), consts.drop_args, axis.get()));
    if (!dropped)
        return fail(2232);
    drop.reset();
    axis.reset();
    df_ = std::move(dropped);
    return true;
}

PyObject *Body::run()
{
    bool done = echo() && select_columns() && add_val_column() && stack() && add_ones() &&
                cross_tabulate() && name_columns() && index_to_columns() &&
                override_predictions();
    if (!done)
        return nullptr;
    return Ref::borrow(df_.get()).release();
}

bool binding_failed(PyObject *globals)
{
    add_traceback(globals, traceback_name, definition_line);
    return false;
}

PyObject *count_error(PyObject *globals, bool too_few, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, too_few ? "at least" : "at most",
                 too_few ? required_count : parameter_count, "s", given);
    binding_failed(globals);
    return nullptr;
}

// The first name from `first` on that is the key itself, or -1.
Py_ssize_t same_name(PyObject *key, Py_ssize_t first)
{
    for (Py_ssize_t i = first; i < parameter_count; i++)
        if (parameter(i) == key)
            return i;
    return -1;
}

// The first name in [first, end) whose text is the key's: its position, -1
// for none, -2 when a comparison fails.
Py_ssize_t text_match(PyObject *key, Py_ssize_t first, Py_ssize_t end)
{
    if (PyUnicode_READY(key) < 0)
        return -2;
    for (Py_ssize_t i = first; i < end; i++) {
        PyObject *name = parameter(i);
        if (name == key)
            return i;
        if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(key))
            continue;
        int order = PyUnicode_Compare(name, key);
        if (order == 0)
            return i;
        if (order == -1 && PyErr_Occurred())
            return -2;
    }
    return -1;
}

// Binds the keyword arguments of a call with n positional ones. The values
// are held with references of their own: a key's __eq__ run by a named
// lookup may empty the caller's dictionary.
class KeywordBinding {
public:
    KeywordBinding(PyObject *globals, PyObject *kwargs, Py_ssize_t n, PyObject **slots)
        : globals_(globals), kwargs_(kwargs), n_(n), slots_(slots)
    {
    }

    bool bind();

private:
    PyObject *globals_;
    PyObject *kwargs_;
    Py_ssize_t n_;
    PyObject **slots_;
    Ref held_[parameter_count];

    void take(Py_ssize_t i, PyObject *value)
    {
        held_[i] = Ref::borrow(value);
        slots_[i] = value;
    }
    PyObject *lookup(Py_ssize_t i)
    {
        PyObject *name = parameter(i);
        return _PyDict_GetItem_KnownHash(kwargs_, name, stored_hash(name));
    }
    bool scan();
};

bool KeywordBinding::bind()
{
    Py_ssize_t left = PyDict_Size(kwargs_);
    for (Py_ssize_t i = n_; i < required_count; i++) {
        PyObject *value = lookup(i);
        if (!value) {
            count_error(globals_, true, i);
            return false;
        }
        take(i, value);
        left--;
    }
    for (Py_ssize_t i = n_ > required_count ? n_ : required_count; i < parameter_count && left > 0;
         i++) {
        PyObject *value = lookup(i);
        if (value) {
            take(i, value);
            left--;
        } else if (PyErr_Occurred()) {
            // A key's own __eq__ raised: that error is the call's.
            return binding_failed(globals_);
        }
    }
    return left <= 0 || scan();
}

bool KeywordBinding::scan()
{
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs_, &pos, &key, &value)) {
        Py_ssize_t i = same_name(key, n_);
        if (i < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
                return binding_failed(globals_);
            }
            i = text_match(key, n_, parameter_count);
            if (i == -2)
                return binding_failed(globals_);
        }
        if (i < 0) {
            Py_ssize_t given = text_match(key, 0, n_);
            if (given == -2)
                return binding_failed(globals_);
            if (given >= 0)
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             function_name, key);
            else
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             function_name, key);
            return binding_failed(globals_);
        }
        take(i, value);
    }
    return true;
}

// The call target: binds the arguments, then runs the body. The call holds
// the function to its end: a caller may hold it only borrowed (as
// functools.partial does), and Python code that the call runs can drop the
// last other reference, which would free the default table and the globals.
PyObject *bind_and_run(PyObject *function, PyObject *args, PyObject *kwargs)
{
    Ref held = Ref::borrow(function);
    PyObject *globals = function_globals(function);
    PyObject *slots[parameter_count] = {nullptr, nullptr, nullptr, nullptr,
                                        Py_None, names.sum, function_record(function)[0]};
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n > parameter_count || (!kwargs && n < required_count))
        return count_error(globals, n < required_count, n);
    for (Py_ssize_t i = 0; i < n; i++)
        slots[i] = PyTuple_GET_ITEM(args, i);
    if (!kwargs)
        return Body(globals, slots).run();
    KeywordBinding binding(globals, kwargs, n, slots);
    if (!binding.bind())
        return nullptr;
    return Body(globals, slots).run();
}

PyObject *defaults_failed(PyObject *function)
{
    add_traceback(function_globals(function), "skorvin.__defaults__", definition_line);
    return nullptr;
}

} // namespace

PyMethodDef fe_skorvin_def = {
    "FE_skorvin",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_and_run)),
    METH_VARARGS | METH_KEYWORDS,
    nullptr,
};

PyObject *fe_skorvin_defaults(PyObject *function)
{
    Ref defaults = Ref::steal(PyTuple_New(3));
    if (!defaults)
        return defaults_failed(function);
    PyObject *table = function_record(function)[0];
    Py_INCREF(Py_None);
    PyTuple_SET_ITEM(defaults.get(), 0, Py_None);
    Py_INCREF(names.sum);
    PyTuple_SET_ITEM(defaults.get(), 1, names.sum);
    Py_INCREF(table);
    PyTuple_SET_ITEM(defaults.get(), 2, table);
    Ref pair = Ref::steal(PyTuple_New(2));
    if (!pair)
        return defaults_failed(function);
    PyTuple_SET_ITEM(pair.get(), 0, defaults.release());
    Py_INCREF(Py_None);
    PyTuple_SET_ITEM(pair.get(), 1, Py_None);
    return pair.release();
}

} // namespace skorvin
