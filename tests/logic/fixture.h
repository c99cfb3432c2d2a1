// A test fixture that starts every logic test from the state at process
// start: the fake platform and every module forgotten.
#pragma once

#include <gtest/gtest.h>

#include "fake/fake_platform.h"
#include "keying/keying_testing.h"
#include "settings/settings_testing.h"
#include "window/window_testing.h"

class LogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    window::ResetForTesting();
    settings::ResetForTesting();
    keying::ResetForTesting();
  }
};
