#pragma once
// The one way tests wait: poll a condition until it holds or a generous limit passes.
#include <chrono>
#include <functional>

namespace zanu::test {

// True as soon as cond() holds; false when it still does not after `limit`. The limit only
// bounds a failing test; a passing one returns as soon as the condition is met.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds pause = std::chrono::milliseconds(20));

}  // namespace zanu::test
