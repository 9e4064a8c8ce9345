#include "history/tool_display.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace zanu {

namespace {

// A member that is a JSON text; "" for any other type.
std::string toolArgText(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string toolArgCommand(std::string v) {
  v = replaceAll(v, "\n", " ");
  if (codePointCount(v) > 200) return firstCodePoints(v, 200) + "...";
  return v;
}

std::string toolArgGeneric(const Json& a) {
  if (auto v = toolArgText(a, "path"); !v.empty()) return v;
  if (auto v = toolArgText(a, "file_path"); !v.empty()) return v;
  auto ops = a.find("operations");
  if (ops != a.end() && ops->is_array() && !ops->empty() && ops->front().is_object()) {
    const Json& first = ops->front();
    if (auto path = toolArgText(first, "path"); !path.empty()) {
      auto s = first.find("start_line");
      auto e = first.find("end_line");
      if (s != first.end() && e != first.end() && s->is_number() && e->is_number() &&
          s->get<double>() > 0 && e->get<double>() > 0) {
        return fmt::format("{} {}-{}", path, static_cast<int64_t>(s->get<double>()),
                           static_cast<int64_t>(e->get<double>()));
      }
      return path;
    }
  }
  if (auto v = toolArgText(a, "command"); !v.empty()) return toolArgCommand(v);
  if (auto v = toolArgText(a, "cmd"); !v.empty()) return toolArgCommand(v);
  for (const char* key : {"pattern", "query", "url", "symbol_name"}) {
    if (auto v = toolArgText(a, key); !v.empty()) return v;
  }
  return "";
}

}  // namespace

std::string extractArg(const Json& a, std::string_view toolName) {
  if (!a.is_object()) return "";
  std::string name = trimSpace(toolName);
  if (name == "TaskCreate") {
    for (const char* key : {"subject", "activeForm", "description"}) {
      if (auto v = trimSpace(toolArgText(a, key)); !v.empty()) return v;
    }
  } else if (name == "TaskUpdate") {
    std::string id = trimSpace(toolArgText(a, "taskId"));
    std::string status = trimSpace(toolArgText(a, "status"));
    if (!id.empty() && !status.empty()) return fmt::format("task #{} -> {}", id, status);
    if (!id.empty()) return "task #" + id;
    if (!status.empty()) return status;
  } else if (name == "update_plan") {
    auto plan = a.find("plan");
    if (plan != a.end() && plan->is_array() && !plan->empty()) {
      int completed = 0, pending = 0;
      std::string current;
      for (const auto& entry : *plan) {
        if (!entry.is_object()) continue;
        std::string status = trimSpace(toolArgText(entry, "status"));
        if (status == "completed") ++completed;
        if (status == "pending") ++pending;
        if (status == "in_progress" && current.empty()) current = trimSpace(toolArgText(entry, "step"));
      }
      if (!current.empty()) return current;
      if (completed > 0 || pending > 0) return fmt::format("{} completed, {} pending", completed, pending);
    }
  }
  return toolArgGeneric(a);
}

std::string agentInspectorFormatToolOutput(std::string_view name, std::string_view output) {
  std::string out = trimSpace(output);
  if (out.empty()) return "";
  // Trimming took the line feed after an empty "Output:" section; it still has one.
  if (out.ends_with("\nOutput:")) out += '\n';
  if (auto pos = out.find("\nOutput:\n"); pos != std::string::npos) {
    std::string rest = trimSpace(std::string_view(out).substr(pos + 9));
    if (!rest.empty()) return rest;
    if (containsStr(out, "Process exited with code 0")) return "";
  }
  if (trimSpace(name) == "exec_command" && containsStr(out, "Process exited with code 0")) return "";
  return trimSpace(out);
}

Json agentInspectorBuildToolDisplay(std::string_view nameIn, std::string_view inputIn, std::string_view outputIn,
                                    int64_t /*index*/) {
  std::string name = trimSpace(nameIn), input = trimSpace(inputIn), output = trimSpace(outputIn);
  Json d = Json::object();
  d["name"] = name;
  std::string arg = input;
  if (!input.empty()) {
    if (auto parsed = parseJSON(input); parsed && parsed->is_object() && !parsed->empty()) {
      if (std::string summary = trimSpace(extractArg(*parsed, name)); !summary.empty()) arg = summary;
    }
  }
  if (!arg.empty()) {
    d["arg"] = arg;
  } else if (!name.empty()) {
    d["arg"] = name;
  }
  if (output.empty()) return d;
  std::string text = agentInspectorFormatToolOutput(name, output);
  if (auto pos = text.find("\n---\n"); pos != std::string::npos) {
    d["diff"] = Json{{"old", trimSpace(std::string_view(text).substr(0, pos))},
                     {"new", trimSpace(std::string_view(text).substr(pos + 5))}};
  } else if (containsStr(text, "@@ ") || text.starts_with("--- ") || text.starts_with("+++ ")) {
    d["diff"] = Json{{"new", text}};
  } else {
    d["result"] = text;
  }
  return d;
}

}  // namespace zanu
