set -e
# Installs Node.js 24 into ~/.local from the first download index that answers.
# NODE_INDEXES holds the candidate index addresses, one per line.
ARCH="$(uname -m)"
case "$ARCH" in
  x86_64) ARCH=x64 ;;
  aarch64|arm64) ARCH=arm64 ;;
  *) echo "unsupported arch: $ARCH" >&2; exit 1 ;;
esac
INDEX=""
while IFS= read -r candidate; do
  [ -n "$candidate" ] || continue
  if curl -fsI --max-time 5 "$candidate" >/dev/null 2>&1; then INDEX="$candidate"; break; fi
done <<NODE_INDEXES_END
$NODE_INDEXES
NODE_INDEXES_END
if [ -z "$INDEX" ]; then echo "no reachable node index" >&2; exit 1; fi
VERSION="$(curl -fsS --max-time 15 "$INDEX" | grep -o '"v24\.[0-9]*\.[0-9]*"' | head -n 1 | tr -d '"' || true)"
[ -n "$VERSION" ] || VERSION="v24.0.0"
BASE="${INDEX%/*}"
TARBALL="node-$VERSION-linux-$ARCH.tar.xz"
TMP="$(mktemp)"
trap 'rm -f "$TMP"' EXIT
echo "  → fetching $TARBALL"
curl -fsSL --max-time 300 -o "$TMP" "$BASE/$VERSION/$TARBALL"
mkdir -p "$HOME/.local/bin"
tar -xJf "$TMP" -C "$HOME/.local"
ln -sfn "$HOME/.local/node-$VERSION-linux-$ARCH" "$HOME/.local/node"
for p in node npm npx; do ln -sfn "$HOME/.local/node/bin/$p" "$HOME/.local/bin/$p"; done
echo "  → installed $("$HOME/.local/bin/node" --version)"
