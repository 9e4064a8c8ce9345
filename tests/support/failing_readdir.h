#pragma once
#include <string>

namespace zanu::test {

// While one lives, reading the folder at dir fails with an I/O error after its entries, as a
// failing disk would mid-listing. One at a time per process.
class FailingReaddir {
 public:
  explicit FailingReaddir(const std::string& dir);
  ~FailingReaddir();
  FailingReaddir(const FailingReaddir&) = delete;
  FailingReaddir& operator=(const FailingReaddir&) = delete;

 private:
  std::string dir_;
};

}  // namespace zanu::test
