#pragma once
// The two built-in providers seeded into global.json at start-up, and the environment that
// points them at another gateway address or key.

namespace zanu {

// Seeds the "providers" section (two built-in items and the per-agent-type defaults) when it
// has no items.
void ensureDefaultProviders();
// Copies ZANU_AI_GATEWAY_LLM_ENDPOINT and ZANU_AI_GATEWAY_LLM_API_KEY into the two built-in
// items; writes the file only on a change. The key is never logged.
void applyGatewayEnvToDefaultProviders();

}  // namespace zanu
