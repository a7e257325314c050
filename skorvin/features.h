// FE_skorvin: its argument binding and body, and its defaults getter.
#pragma once

#include "runtime.h"

namespace skorvin {

// The call target of the function object FE_skorvin.
extern PyMethodDef fe_skorvin_def;

// The (defaults tuple, keyword defaults) pair read from the defaults record.
PyObject *fe_skorvin_defaults(PyObject *function);

} // namespace skorvin
