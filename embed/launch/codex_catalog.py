import copy, glob, json, os, sys


def find_codex_binary():
    patterns = [
        os.path.expanduser("~/.npm-global/lib/node_modules/@openai/codex/node_modules/@openai/codex-*/vendor/*/bin/codex"),
        "/home/zanu/.npm-global/lib/node_modules/@openai/codex/node_modules/@openai/codex-*/vendor/*/bin/codex",
    ]
    for pattern in patterns:
        matches = sorted(glob.glob(pattern))
        if matches:
            return matches[0]
    raise RuntimeError("codex binary not found")


def builtin_models(data):
    marker = data.find(b'"models": [')
    if marker < 0:
        raise RuntimeError("no model catalog in codex binary")
    start = data.rfind(b"{", 0, marker)
    if start < 0:
        raise RuntimeError("no model catalog in codex binary")
    depth, in_str, esc = 0, False, False
    for i in range(start, len(data)):
        c = data[i:i + 1]
        if in_str:
            if esc:
                esc = False
            elif c == b"\\":
                esc = True
            elif c == b'"':
                in_str = False
            continue
        if c == b'"':
            in_str = True
        elif c == b"{":
            depth += 1
        elif c == b"}":
            depth -= 1
            if depth == 0:
                return json.loads(data[start:i + 1].decode("utf-8"))["models"]
    raise RuntimeError("unterminated model catalog in codex binary")


def main():
    out = sys.argv[1]
    wanted = json.loads(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else []
    with open(find_codex_binary(), "rb") as f:
        models = builtin_models(f.read())
    by_slug = {m.get("slug"): m for m in models if isinstance(m, dict)}
    template = by_slug.get("gpt-5.5") or models[0]
    entries, seen = [], set()
    for name in wanted:
        name = str(name).strip()
        if not name or name in seen:
            continue
        seen.add(name)
        if name in by_slug:
            entries.append(by_slug[name])
            continue
        e = copy.deepcopy(template)
        e["slug"] = name
        e["display_name"] = name
        window = 2097152 if name == "deepseek-v4-pro" else 131072
        e["context_window"] = window
        e["max_context_window"] = window
        e["input_modalities"] = ["text"]
        e["visibility"] = "list"
        e["default_reasoning_level"] = "low" if "flash" in name else "medium"
        for key, value in (("minimal_client_version", "0.0.0"), ("supports_search_tool", False),
                           ("supports_reasoning_summaries", False), ("support_verbosity", False)):
            if key in template:
                e[key] = value
        entries.append(e)
    if not entries:
        return
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"models": entries}, f)
    os.replace(tmp, out)


try:
    main()
except Exception as err:
    sys.stderr.write("[zanu] codex model catalog skipped: %s\n" % err)
    sys.exit(0)
