#include "support/history_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/paths.h"

namespace zanu::test {

std::string historyFolder(const std::string& agent) {
  const char* home = std::getenv("HOME");
  std::string dir = std::string(home ? home : "") + "/zanu-ai/workers/" + agent + "/.zanu/history";
  std::filesystem::create_directories(dir);
  return dir;
}

void writeHistoryFile(const std::string& agent, const std::string& name, const std::string& text) {
  std::ofstream out(historyFolder(agent) + "/" + name, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string historyFixture(const std::string& name) {
  std::ifstream in(std::string(sourceRootPath()) + "/tests/fixtures/history/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zanu::test
