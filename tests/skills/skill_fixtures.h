#pragma once
// Small file helpers shared by the skill tests.
#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>

#include "base/files.h"

namespace zanu::skillcmd::testing {

inline void putFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(mkdirAll(pathDir(path)));
  ASSERT_TRUE(writeFileAtomic(path, text, mode));
}

}  // namespace zanu::skillcmd::testing
