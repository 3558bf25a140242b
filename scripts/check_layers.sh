#!/usr/bin/env bash
# Each folder of src/ includes only itself and the folders below it, and only
# src/platform includes the operating system's headers. Exit 1 naming every
# include that breaks this.
set -euo pipefail
src="$(cd "$(dirname "$0")/../src" && pwd)"

# From the bottom up; folders on one line are side by side and never include
# each other.
layers=(
  "platform"
  "memory"
  "image symbols"
  "interp/actions"
  "interp"
  "controller"
  "link web fieldio sparkplug"
  "shell"
)
rank_of() {
  local i
  for i in "${!layers[@]}"; do
    for f in ${layers[$i]}; do [ "$f" = "$1" ] && { echo "$i"; return; }; done
  done
  echo -1
}
# The folder a file or an included path belongs to: interp/actions before interp.
folder_of() {
  case "$1" in
    interp/actions/*) echo "interp/actions" ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}
os_headers='<(unistd|fcntl|poll|termios|pty|signal|netdb|pthread)\.h>|<sys/|<netinet/|<arpa/'

failed=0
while IFS= read -r file; do
  rel="${file#"$src"/}"
  own="$(folder_of "$rel")"
  [ -n "$own" ] || continue
  own_rank="$(rank_of "$own")"
  if [ "$own_rank" -lt 0 ]; then
    echo "check_layers: $rel is in a folder no layer names"
    failed=1
    continue
  fi
  while IFS= read -r line; do
    inc="$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$line")"
    target="$(folder_of "$inc")"
    [ -n "$target" ] || continue
    [ "$target" = "$own" ] && continue
    target_rank="$(rank_of "$target")"
    [ "$target_rank" -lt 0 ] && continue  # generated headers, not a folder of src/
    if [ "$target_rank" -ge "$own_rank" ]; then
      echo "check_layers: $rel includes $inc, which is not below $own"
      failed=1
    fi
  done < <(grep -E '^#include "' "$file" || true)
  if [ "$own" != "platform" ] && grep -En "^#include $os_headers" "$file" >/dev/null; then
    grep -En "^#include $os_headers" "$file" | sed "s|^|check_layers: $rel:|; s|$| (only platform includes the system's headers)|"
    failed=1
  fi
done < <(find "$src" -name '*.cpp' -o -name '*.hpp' | sort)
[ "$failed" -eq 0 ] && echo "check_layers: every folder includes only the folders below it"
exit "$failed"
