import re, sys

path = sys.argv[1]
text = open(path, encoding="utf-8").read()

clone_fn = r'''
zanu_clone_hermes() {
    # Source archive instead of git: checked against its digest before it is unpacked.
    local branch="$1" dest="$2" tmp sum
    tmp="$(mktemp -d "${TMPDIR:-/tmp}/hermes-src-XXXXXX")" || return 1
    case "$ZANU_HERMES_SOURCE_URL" in https://*) ;; *) echo "source address is not HTTPS"; rm -rf "$tmp"; return 1 ;; esac
    curl -fL --proto '=https' --retry 3 --retry-delay 1 "$ZANU_HERMES_SOURCE_URL" -o "$tmp/src.tar.gz" || { rm -rf "$tmp"; return 1; }
    sum="$(sha256sum "$tmp/src.tar.gz" | awk '{print $1}')"
    if [ -z "$ZANU_HERMES_SOURCE_SHA256" ] || [ "$sum" != "$ZANU_HERMES_SOURCE_SHA256" ]; then
        echo "source archive checksum mismatch (branch $branch)"; rm -rf "$tmp"; return 1
    fi
    mkdir -p "$tmp/x" && tar -xzf "$tmp/src.tar.gz" -C "$tmp/x" || { rm -rf "$tmp"; return 1; }
    set -- "$tmp"/x/*
    [ "$#" -eq 1 ] && [ -d "$1" ] || { rm -rf "$tmp"; return 1; }
    mkdir -p "$(dirname "$dest")" && mv "$1" "$dest"
    local status=$?
    rm -rf "$tmp"
    return $status
}
'''

if "zanu_clone_hermes()" not in text:
    m = re.search(r"^.*Helper functions.*$\n(?:^#.*$\n)?", text, re.M)
    if m:
        text = text[:m.end()] + clone_fn + text[m.end():]
    else:
        text = re.sub(r"^(#!.*\n)", lambda g: g.group(1) + clone_fn, text, count=1)

text = re.sub(r'git clone[^\n]*--branch[= ]+"?(\$?\{?[A-Za-z_]*\}?|[\w.-]+)"?[^\n]*?("?\$\{?INSTALL_DIR\}?"?)',
              lambda g: 'zanu_clone_hermes "%s" %s' % (g.group(1), g.group(2)), text)
open(path, "w", encoding="utf-8").write(text)
