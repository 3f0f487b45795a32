// The study of the loop, by concern: one scenario run to its end (run.h), the long run of every
// controller (settle.h), the margin to losing the loop (margin.h) and the map of initial states
// that are kept (map.h).
#pragma once

#include "count_log.h"
#include "cycle.h"
#include "judge.h"
#include "map.h"
#include "margin.h"
#include "progress.h"
#include "run.h"
#include "scenario.h"
#include "settle.h"
