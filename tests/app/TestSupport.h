#pragma once

#include "platform/foundation/testing/FileTesting.h"
#include "platform/foundation/testing/TaskTesting.h"
#include "platform/foundation/testing/TemporaryFolder.h"

// The shared test helpers under the names the application's tests use.
namespace quorvane::test {

using platform::testing::permissions;
using platform::testing::readFile;
using platform::testing::runTask;
using platform::testing::TemporaryFolder;
using platform::testing::writeFile;

}  // namespace quorvane::test
