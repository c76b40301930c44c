#!/usr/bin/env bash
# Fails when a C or C++ source of the tree differs from what clang-format 14
# makes of it under .clang-format, and names those files and the command that
# formats them. The version is pinned: other versions format some constructs
# differently. Checked are the files git tracks and the new ones it does not
# ignore, except what lies in a build folder (build/, or any folder holding a
# CMakeCache.txt: CMake writes sources of its own there); fuzz corpora and
# regression inputs are data, whatever their names.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=clang-format-14
command -v "$formatter" >/dev/null ||
  { echo "format: $formatter not found (scripts/deps.sh test)" >&2; exit 2; }
case "$("$formatter" --version)" in
  *" version 14."*) ;;
  *) echo "format: $formatter is not clang-format 14: $("$formatter" --version)" >&2; exit 2 ;;
esac

list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- \
      '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.hxx' '*.inl'
  else
    find . -path ./build -prune -o -path ./out -prune -o -type f \
      \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.h' \
         -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' -o -name '*.inl' \) -print0 |
      sed -z 's|^\./||'
  fi
}

# Build folders outside build/ (cmake -B elsewhere), found by their cache;
# an in-source build's own folder is the tree itself and stays checked.
build_dirs=()
while IFS= read -r -d '' cache; do
  [ "$cache" = CMakeCache.txt ] || build_dirs+=("$(dirname "$cache")/")
done < <(git ls-files -z --others --exclude-standard -- '*CMakeCache.txt' 2>/dev/null || true)

in_build_dir() {
  local dir
  for dir in ${build_dirs[@]+"${build_dirs[@]}"}; do
    [[ $1 == "$dir"* ]] && return 0
  done
  return 1
}

differ=()
checked=0
while IFS= read -r -d '' file; do
  case "$file" in
    build/* | */build/* | CMakeFiles/* | */CMakeFiles/* | out/* | fuzz/corpus/* | tests/regressions/*)
      continue ;;
  esac
  in_build_dir "$file" && continue
  # A file git lists but the working tree no longer has (deleted, not yet staged).
  [ -f "$file" ] || continue
  checked=$((checked + 1))
  "$formatter" --style=file "$file" | cmp -s - "$file" || differ+=("$file")
done < <(list_sources)

if [ ${#differ[@]} -ne 0 ]; then
  echo "format: ${#differ[@]} of $checked C/C++ files differ from what $formatter makes of them:" >&2
  printf '  %s\n' "${differ[@]}" >&2
  echo "format them with:" >&2
  { printf '  %s -i' "$formatter"; printf ' %q' "${differ[@]}"; echo; } >&2
  exit 1
fi
echo "format: $checked C/C++ files formatted as $formatter formats them" >&2
