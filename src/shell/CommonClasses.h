#pragma once

// Small base classes every subsystem builds on, gathered for code that uses many of
// them; code that needs one module includes its own header.

#include "shell/CommonFiles.h"
#include "shell/CommonLocks.h"
#include "shell/CommonLog.h"
#include "shell/CommonNotification.h"
#include "shell/CommonStreams.h"
#include "shell/CommonText.h"
#include "shell/CommonThreads.h"
#include "shell/CommonVersion.h"
