#pragma once

// Kept for the tests that include it by this path; new code includes the shared header.
#include "platform/foundation/testing/TemporaryFolder.h"
