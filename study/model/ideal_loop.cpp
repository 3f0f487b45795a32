#include "ideal_loop.h"

#include "float_rules.h"

namespace study {

// The program's ideal controller, its update compiled here under the floating-point guards.
template class LinearIdealController<ProgramRealGains>;

}  // namespace study
