#include "fake_bin.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"

namespace zanu::test {

FakeBin::FakeBin(const std::string& dir, const std::string& rest) : dir_(dir) {
  savedPath_ = getEnv("PATH").value_or("");
  EXPECT_TRUE(mkdirAll(dir_, 0755).has_value());
  setEnv("PATH", dir_ + ":" + rest);
}

FakeBin::~FakeBin() { setEnv("PATH", savedPath_); }

void FakeBin::add(const std::string& name, const std::string& body) { addAt(path(name), name, body); }

void FakeBin::addAt(const std::string& fullPath, const std::string& name, const std::string& body) {
  std::string script = "#!/bin/sh\necho \"" + name + " $*\" >> " + shellQuote(dir_ + "/calls.log") + "\n" + body + "\n";
  ASSERT_TRUE(mkdirAll(pathDir(fullPath), 0755).has_value());
  ASSERT_TRUE(writeFileAtomic(fullPath, script, 0755).has_value());
}

std::vector<std::string> FakeBin::calls() const {
  std::vector<std::string> out;
  for (auto& l : splitString(readFile(dir_ + "/calls.log").value_or(""), "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

bool writeIn(const std::string& path, std::string_view data, mode_t mode) {
  return mkdirAll(pathDir(path), 0755).has_value() && writeFileAtomic(path, data, mode).has_value();
}

}  // namespace zanu::test
