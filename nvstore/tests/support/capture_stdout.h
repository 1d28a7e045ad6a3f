#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

// Everything `action` prints on standard output.
template <typename Action>
std::string capture_stdout(Action action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

}  // namespace test_support
