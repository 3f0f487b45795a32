#include "plant.h"

#include "float_rules.h"

// The program's plant, its update compiled here under the floating-point guards.
template class LinearPlant<ProgramPlantTables>;
