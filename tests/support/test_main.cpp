// The entry point of every test program.
#include <cstdio>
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
  return RUN_ALL_TESTS();
}
