#include "zel_stats_priv.h"
