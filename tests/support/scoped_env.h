#pragma once
#include <optional>
#include <string>

#include "base/env.h"

namespace zanu::test {

// Sets (or, with nullopt, unsets) a variable for the scope's life, then puts back what was
// there. Goes through setEnv/unsetEnv, so children started meanwhile see a whole table.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)), old_(getEnv(name_)) {
    value ? setEnv(name_, *value) : unsetEnv(name_);
  }
  ~ScopedEnv() { old_ ? setEnv(name_, *old_) : unsetEnv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zanu::test
