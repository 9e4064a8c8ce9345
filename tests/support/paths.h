#pragma once
namespace zanu::test {
const char* zanuBinaryPath();  // the built zanu-code executable
const char* sourceRootPath();  // the repository root
}
