// Writes the OpenClaw profile's configuration so its model requests reach the zanu gateway.
const fs = require("fs"), crypto = require("crypto");
const file = process.env.OPENCLAW_CONFIG_PATH;
const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
let cfg = null, raw = null;
if (fs.existsSync(file)) {
  raw = fs.readFileSync(file, "utf8");
  cfg = JSON.parse(raw); // not JSON (an empty file too): the step fails
}
const original = cfg;
if (!isObj(cfg) || Object.keys(cfg).length === 0) {
  let origins = [];
  try { origins = JSON.parse(process.env.ZANU_OPENCLAW_ALLOWED_ORIGINS || "[]"); } catch (e) { origins = []; }
  cfg = {
    gateway: {
      mode: "local",
      auth: { mode: "token", token: crypto.randomBytes(24).toString("hex") },
      controlUi: {
        allowInsecureAuth: true,
        dangerouslyDisableDeviceAuth: true,
        dangerouslyAllowHostHeaderOriginFallback: true,
        allowedOrigins: origins,
      },
    },
    models: { providers: { zanu: { models: [] } } },
    agents: { defaults: {} },
    plugins: { enabled: false, entries: {}, allow: [], deny: [], installs: {}, slots: { memory: "none" } },
    channels: {},
  };
}
let model = (process.env.ZANU_OPENCLAW_MODEL || "").trim().toLowerCase();
if (model === "" || model === "gpt5.5") model = "gpt-5.5";
else if (model === "gpt5.4") model = "gpt-5.4";
else {
  if (model.startsWith("zanuai/")) model = model.slice("zanuai/".length);
  if (model.startsWith("tellux/")) model = model.slice("tellux/".length);
}
const api = model.startsWith("claude-") ? "anthropic-messages" : "openai-completions";

const plugins = isObj(cfg.plugins) ? cfg.plugins : {};
plugins.enabled = plugins.enabled === true;
for (const k of ["allow", "deny"]) if (!Array.isArray(plugins[k])) plugins[k] = [];
for (const k of ["entries", "installs", "slots"]) if (!isObj(plugins[k])) plugins[k] = {};
if (!("memory" in plugins.slots)) plugins.slots.memory = "none";
cfg.plugins = plugins;

if (!isObj(cfg.agents)) cfg.agents = {};
if (!isObj(cfg.agents.defaults)) cfg.agents.defaults = {};
cfg.agents.defaults.contextTokens = api === "anthropic-messages" ? 200000 : 272000;
if (!isObj(cfg.agents.defaults.model)) cfg.agents.defaults.model = {};
cfg.agents.defaults.model.primary = "zanu/" + model;

if (!isObj(cfg.models)) cfg.models = {};
if (!isObj(cfg.models.providers)) cfg.models.providers = {};
if (!isObj(cfg.models.providers.zanu)) cfg.models.providers.zanu = {};
const p = cfg.models.providers.zanu;
p.baseUrl = api === "anthropic-messages" ? process.env.ANTHROPIC_BASE_URL : process.env.OPENAI_BASE_URL;
p.apiKey = process.env.OPENAI_API_KEY;
p.api = api;
if (!Array.isArray(p.models)) p.models = [{ id: model, name: model, api: api }];
for (const m of p.models) {
  if (!isObj(m)) continue;
  m.api = api;
  delete m.contextTokens;
  if (api === "openai-completions" && (m.id === "gpt-5.4" || m.id === "gpt-5.3-codex")) {
    m.contextWindow = Math.max(Number(m.contextWindow) || 0, 272000);
  }
}

// The WeChat channel as it was read wins over anything set above.
if (isObj(original) && isObj(original.channels) && isObj(original.channels["openclaw-weixin"])) {
  if (!isObj(cfg.channels)) cfg.channels = {};
  const before = original.channels["openclaw-weixin"];
  const now = isObj(cfg.channels["openclaw-weixin"]) ? cfg.channels["openclaw-weixin"] : {};
  const accounts = Object.assign({}, isObj(now.accounts) ? now.accounts : {}, isObj(before.accounts) ? before.accounts : {});
  cfg.channels["openclaw-weixin"] = Object.assign({}, now, before);
  if (isObj(now.accounts) || isObj(before.accounts)) cfg.channels["openclaw-weixin"].accounts = accounts;
}
const tmp = file + ".tmp";
fs.writeFileSync(tmp, JSON.stringify(cfg, null, 2) + "\n");
fs.renameSync(tmp, file);
