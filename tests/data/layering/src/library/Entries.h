#pragma once

#include "shell/Reaching.h"
