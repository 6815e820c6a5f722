#!/usr/bin/env bash
# Checks that every C++ source and header is formatted by the repository's .clang-format and every
# JavaScript file under js_roots by prettier (pinned in package.json, settings there too), and names
# each file that is not, with the command that fixes it. Exits non-zero when any is off.
set -euo pipefail
cd "$(dirname "$0")/.."
# Folders whose JavaScript is checked; Tests/ joins once its files are formatted.
js_roots=(helpers Benchmarks Tests)

mapfile -t files < <(find Sources Tests Benchmarks -name '*.cpp' -o -name '*.h' | sort)
unformatted=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
status=0
if ((${#unformatted[@]})); then
  echo "not formatted with .clang-format (fix with clang-format -i):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  status=1
fi

# prettier comes from package-lock.json; a fresh checkout installs it first.
prettier=node_modules/.bin/prettier
[[ -x "$prettier" ]] || npm ci --no-audit --no-fund --loglevel=error >/dev/null
mapfile -t js_files < <(find "${js_roots[@]}" -name node_modules -prune -o -name '*.js' -print |
  sort)
# --list-different names each file prettier would change and exits 1 then; 2 on a failure of its
# own (a file it cannot parse), which it reports itself.
js_status=0
js_listed=$("$prettier" --list-different "${js_files[@]}") || js_status=$?
((js_status <= 1)) || exit 1
mapfile -t js_unformatted < <(printf '%s' "$js_listed" | sed '/^$/d')
if ((${#js_unformatted[@]})); then
  echo "not formatted with prettier (fix with npx prettier --write):" >&2
  printf '  %s\n' "${js_unformatted[@]}" >&2
  status=1
fi
((status == 0)) || exit 1
echo "formatting: ${#files[@]} C++ and ${#js_files[@]} JavaScript files, all formatted"
