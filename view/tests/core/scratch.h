// The view's tests use the shared temporary folder (kdxtest/scratch.h)
// under their own namespace.
#pragma once

#include "kdxtest/scratch.h"

namespace kdx::view::test {

using kdx::test::read_text;
using kdx::test::Scratch;
using kdx::test::write_text;

} // namespace kdx::view::test
