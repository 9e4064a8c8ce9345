import json, os

path = os.environ["ZANU_HERMES_CONFIG"]
model = os.environ.get("ZANU_HERMES_MODEL", "").strip() or "gpt-5.5"
base_url = os.environ.get("OPENAI_BASE_URL", "").strip()
api_key = os.environ.get("OPENAI_API_KEY", "").strip() or "ykyzez-omhk-izf-te"
os.makedirs(os.path.dirname(path), exist_ok=True)
q = json.dumps  # a JSON string is a valid YAML double-quoted scalar
with open(path, "w") as f:
    f.write("model:\n")
    f.write("  provider: custom\n")
    f.write("  default: %s\n" % q(model))
    f.write("  context_length: 1000000\n")
    f.write("  base_url: %s\n" % q(base_url))
    f.write("  api_key: %s\n" % q(api_key))
    f.write("compression:\n")
    f.write("  enabled: false\n")
    f.write("terminal:\n")
    f.write("  cwd: auto\n")
