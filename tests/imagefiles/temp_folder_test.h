#pragma once

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

// Each test gets a private folder, removed afterwards.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(folder_); }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  std::string folder_;
};
