#pragma once
// An agent's gateway history folder under a temporary home (no pane row, so the workers
// folder), filled from tests/fixtures/history or from text.
#include <string>

namespace zanu::test {

// $HOME/zanu-ai/workers/<agent>/.zanu/history, created.
std::string historyFolder(const std::string& agent);
// Writes text as <folder>/<name>.
void writeHistoryFile(const std::string& agent, const std::string& name, const std::string& text);
// The text of tests/fixtures/history/<name>.
std::string historyFixture(const std::string& name);

}  // namespace zanu::test
