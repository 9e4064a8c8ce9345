#pragma once
// Where the mihomo proxy program is reached: its controller and the wrapper command.
#include <chrono>
#include <string>
#include <vector>

namespace zanu {

// $ZANU_MIHOMO_CONTROLLER without trailing "/", else "http://127.0.0.1:19001".
std::string mihomoController();
// True as soon as the controller answers GET /version with 200; false once `wait` has passed.
// At least one try (each up to 1.5 s) is made; tries are 300 ms apart.
bool mihomoControllerAlive(std::chrono::milliseconds wait);
// The mixed port (HTTP and SOCKS5): $ZANU_MIHOMO_HOST or 127.0.0.1, ":", $ZANU_MIHOMO_PORT or
// 9001, both trimmed and joined as they are.
std::string mihomoMixedAddr();
// node.exe under the MSYS2 root, else "node" on the search path, else "".
std::string findBundledNode();
// The argv that runs the wrapper program with the arguments (through node when one is found).
std::vector<std::string> mihomoWrapperCmd(const std::string& program, const std::vector<std::string>& args);

}  // namespace zanu
