// The built-in prediction table's rows, in table order (row 1 first).
#pragma once

#include "runtime.h"

namespace skorvin {

struct PredictionRow {
    long uid;
    long label;
};

extern const PredictionRow prediction_rows[prediction_row_count];

} // namespace skorvin
