// Digital filters: the framework and every kind of filter, for code that
// works with filters in general (configuration, the shell, devices).
#pragma once

#include "filters/digitalfilter.h"
#include "filters/filtertuning.h"
#include "filters/helpfilter.h"
#include "filters/iirfilter.h"
#include "filters/medianfilter.h"
#include "filters/movingaverage.h"
#include "filters/pidfilter.h"
