// The entry point of every test program.
#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Panes started by a test run "<this program> zanu-repl ..." (the server's own path): a test
  // program asked for a command must end at once, not run the suite again in every pane.
  if (argc > 1 && argv[1][0] != '-') {
    std::fprintf(stderr, "%s: a test program, not zanu-code (asked for %s)\n", argv[0], argv[1]);
    return 127;
  }
  testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // End as the server does: background tasks of the code under test (samplers, pollers,
  // handler threads) may still run, and destroying the process-wide objects under them
  // would corrupt the heap after every test has passed.
  std::fflush(nullptr);
  std::_Exit(rc);
}
