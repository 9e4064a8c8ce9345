#include "agent/lite_custom_tools.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "agent/zanu_tools.h"
#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace zanu {

namespace {

const std::vector<std::string> kLiteToolEnvAllow = {"PATH", "HOME",   "USER",        "LANG", "LC_ALL", "TERM",
                                                    "TMPDIR", "SystemRoot", "USERPROFILE", "TEMP", "TMP"};

int64_t liteJsonInt(const Json& j, std::string_view key) {
  const Json* v = getMember(j, key);
  if (v == nullptr || !v->is_number()) return 0;
  double d = v->get<double>();
  if (!std::isfinite(d)) return 0;
  return static_cast<int64_t>(std::clamp(d, -1e15, 1e15));
}

std::vector<std::string> liteJsonStrings(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = getMember(j, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The name of a whole-element placeholder "{name}", else "".
std::string litePlaceholderName(const std::string& element) {
  static const RE2 re(R"(^\{([a-zA-Z_][a-zA-Z0-9_]*)\}$)");
  std::string name;
  if (RE2::FullMatch(element, re, &name)) return name;
  return "";
}

std::string liteQuotedList(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  q.reserve(items.size());
  for (const auto& s : items) q.push_back(quoteQ(s));
  return "[" + joinStrings(q, " ") + "]";
}

}  // namespace

liteCustomTool parseLiteCustomTool(const Json& j) {
  liteCustomTool t;
  if (!j.is_object()) return t;
  t.Description = getString(j, "description");
  t.Risk = getString(j, "risk");
  t.Argv = liteJsonStrings(j, "argv");
  t.TimeoutSec = liteJsonInt(j, "timeout_sec");
  t.MaxOutputKB = liteJsonInt(j, "max_output_kb");
  if (const Json* ps = getMember(j, "params"); ps != nullptr && ps->is_object()) {
    for (auto it = ps->begin(); it != ps->end(); ++it) {
      liteToolParam p;
      const Json& pj = it.value();
      if (pj.is_object()) {
        p.Type = getString(pj, "type");
        p.Pattern = getString(pj, "pattern");
        p.Enum = liteJsonStrings(pj, "enum");
        p.MaxLen = liteJsonInt(pj, "maxLen");
        const Json* req = getMember(pj, "required");
        p.Required = req != nullptr && req->is_boolean() && req->get<bool>();
      }
      t.Params[it.key()] = std::move(p);
    }
  }
  return t;
}

int liteToolTimeoutSec(int64_t configured) {
  if (configured <= 0) return 30;
  return static_cast<int>(std::min<int64_t>(configured, 300));
}

size_t liteToolOutputCap(int64_t configuredKB) {
  if (configuredKB <= 0) configuredKB = 16;
  return static_cast<size_t>(std::min<int64_t>(configuredKB, 1 << 20)) * 1024;
}

Json liteCustomToolDefs(const liteResolved& lite) {
  Json defs = Json::array();
  for (const auto& [name, raw] : lite.CustomTools) {
    liteCustomTool t = parseLiteCustomTool(raw);
    Json props = Json::object();
    Json required = Json::array();
    for (const auto& [pname, p] : t.Params) {
      std::string desc = "value for {" + pname + "}";
      if (!p.Enum.empty()) desc += " (one of: " + joinStrings(p.Enum, ", ") + ")";
      props[pname] = Json{{"type", "string"}, {"description", desc}};
      if (p.Required) required.push_back(pname);
    }
    Json schema = {{"type", "object"}, {"properties", props}};
    if (!required.empty()) schema["required"] = required;
    defs.push_back(Json{{"name", name}, {"description", t.Description}, {"input_schema", schema}});
  }
  return defs;
}

std::pair<std::string, std::string> validateLiteParam(std::string_view name, const Json& input, const liteToolParam& p) {
  std::string n(name);
  std::string v;
  if (const Json* e = getMember(input, name); e != nullptr && e->is_string()) v = trimSpace(e->get<std::string>());
  if (v.empty()) {
    if (p.Required) return {"", "missing required param " + n};
    return {"", ""};
  }
  int64_t limit = p.MaxLen <= 0 ? 4096 : p.MaxLen;
  if (static_cast<int64_t>(v.size()) > limit) {
    return {"", "param " + n + " too long (" + std::to_string(v.size()) + " > " + std::to_string(limit) + ")"};
  }
  if (!p.Enum.empty() && std::find(p.Enum.begin(), p.Enum.end(), v) == p.Enum.end()) {
    return {"", "param " + n + " must be one of [" + joinStrings(p.Enum, " ") + "]"};
  }
  if (!p.Pattern.empty()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re("^(?:" + p.Pattern + ")$", opts);
    if (!re.ok()) return {"", "param " + n + " has invalid pattern in config"};
    if (!RE2::FullMatch(v, re)) return {"", "param " + n + " does not match required pattern"};
  } else if (p.Enum.empty() && v.starts_with("-")) {
    // Model input can be steered by chat and platform messages: a free value must never
    // turn into an option of the program.
    return {"", "param " + n + " must not start with '-'"};
  }
  return {v, ""};
}

std::vector<std::string> liteToolSafeEnv() {
  std::vector<std::string> env;
  for (const auto& name : kLiteToolEnvAllow) {
    std::string v = trimSpace(getEnv(name).value_or(""));
    if (!v.empty()) env.push_back(name + "=" + v);
  }
  return env;
}

std::string runLiteCustomTool(const liteResolved& lite, std::string_view agent, std::string_view name, const Json& input) {
  std::string n(name);
  if (lite.External) return "error: external profile may not run custom tools";
  auto found = lite.CustomTools.find(n);
  if (found == lite.CustomTools.end() || !lite.Enabled.contains(n)) {
    return "error: tool " + n + " is not enabled for this agent";
  }
  liteCustomTool t = parseLiteCustomTool(found->second);
  if (t.Argv.empty()) return "error: tool " + n + " has no argv template";

  Json in = input.is_object() ? input : Json::object();
  std::vector<std::string> argv;
  for (const std::string& el : t.Argv) {
    std::string ph = litePlaceholderName(el);
    if (ph.empty()) {
      argv.push_back(el);
      continue;
    }
    auto p = t.Params.find(ph);
    if (p == t.Params.end()) return "error: argv references undeclared param {" + ph + "}";
    auto [value, err] = validateLiteParam(ph, in, p->second);
    if (!err.empty()) return "error: " + err;
    argv.push_back(value);
  }

  int limit = liteToolTimeoutSec(t.TimeoutSec);
  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(limit);
  opts.mergeStderr = true;
  if (!trimSpace(lite.Workspace).empty()) opts.cwd = lite.Workspace;
  // Exactly the allow-list: every other inherited variable is dropped.
  std::vector<std::string> safe = liteToolSafeEnv();
  for (const auto& kv : safe) {
    size_t eq = kv.find('=');
    opts.env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  withEnvReadLock([&] {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string key(kv.substr(0, kv.find('=')));
      if (!opts.env.contains(key)) opts.dropEnv.push_back(std::move(key));
    }
  });
  ProcessResult res = runProcess(argv, opts);

  std::string out = trimSpace(res.out);
  size_t cap = liteToolOutputCap(t.MaxOutputKB);
  if (out.size() > cap) out = zanuCutUTF8(out, cap) + "…";

  std::string result;
  int code = 0;
  if (res.timedOut) {
    result = "error: tool " + n + " timed out after " + std::to_string(limit) + "s\n" + out;
    code = -2;
  } else if (res.error.empty() && res.exitCode == 0) {
    result = out;
  } else if (res.error.empty() && res.exitCode > 0) {
    result = out;
    code = res.exitCode;
  } else {
    result = "error: " + (res.error.empty() ? std::string("program was killed") : res.error);
    code = -1;
  }
  logf("[lite-tool] agent={} tool={} argv={} exit={}", agent, n, quoteQ(zanuLogPreview(liteQuotedList(argv))), code);
  if (isBlank(result)) result = "(tool " + n + " exited " + std::to_string(code) + ", no output)";
  return result;
}

}  // namespace zanu
