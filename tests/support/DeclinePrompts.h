// A prompt handler that declines every question: tests and fuzz targets never
// wait for an answer, and a missing volume or disk is simply not supplied.
#pragma once

#include "platform/Prompt.h"

namespace kest::test {

using DeclineEverything = platform::DecliningPrompts;

} // namespace kest::test
