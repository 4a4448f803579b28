// Shared by the cleaner's tests: a fake machine per test and the package caches reset around it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/cleaner/guardrail.h"
#include "internal/cleaner/scan.h"
#include "testing/fake_machine.h"

namespace veltrane::cleaner {

// The fake user's profile folders the tests write into.
inline const std::string kLocal = R"(C:\Users\u\AppData\Local)";
inline const std::string kTemp = kLocal + R"(\Temp)";

class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    invalidate();
    resetProtectedForTest();
  }
  void TearDown() override {
    invalidate();
    resetProtectedForTest();
  }

  // A sparse file of the given size: the scan reads sizes, never contents.
  void writeSized(std::string_view winPath, int64_t bytes) {
    m.Write(winPath);
    std::filesystem::resize_file(m.Host(winPath), static_cast<uintmax_t>(bytes));
  }

  testing::FakeMachine m;
};

}  // namespace veltrane::cleaner
