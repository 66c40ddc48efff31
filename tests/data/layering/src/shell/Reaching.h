#pragma once

// Stands for a header of a low layer that reaches up: the layering check must name it.
#include "library/Entries.h"
