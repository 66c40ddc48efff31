#pragma once

// Entry files: the container of formula, coloring, transformation, gradient and
// parameter files (CompEntryCollection.h), the file manager that caches them
// (CompFileManager.h) and the stream over one entry's body (CompEntryStream.h),
// gathered for code that uses all three.

#include "library/CompEntryCollection.h"
#include "library/CompEntryStream.h"
#include "library/CompFileManager.h"
