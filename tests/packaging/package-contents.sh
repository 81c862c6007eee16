#!/usr/bin/env bash
# Builds the "ombrel" .deb from an already built tree with CPack, unpacks it with dpkg -x into a
# throwaway root and checks it as an installed system would use it: the desktop entries' programs
# and icon, the scheme handler, the user unit's program, no path into the build tree, and a
# Depends that names the package of every library the programs link. Usage:
# package-contents.sh BUILD_DIR
set -uo pipefail
build=$1

work=$(mktemp -d /tmp/ombrel-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# gzip rather than the release's xz: the contents are the same and the test stays quick.
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip -D CPACK_COMPONENTS_ALL=host >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
debs=("$work"/out/ombrel_*.deb)
[[ -f "${debs[0]}" ]] || { ls -R "$work/out" >&2; echo "FAIL: no ombrel .deb" >&2; exit 1; }
deb=${debs[0]}
root=$work/root
dpkg-deb -x "$deb" "$root"
depends=$(dpkg-deb -f "$deb" Depends)

# A key of a desktop entry's main group.
entry() { sed -n "/^\[Desktop Entry\]/,/^\[/s/^$2=//p" "$1" | head -n1; }
# The program a command line runs, as the installed system finds it.
program_path() {
  local program=${1%% *}
  [[ $program == /* ]] && echo "$root$program" || echo "$root/usr/bin/$program"
}

apps=$root/usr/share/applications
launcher=$apps/ombrel.desktop
handler=$apps/ombrel-url-handler.desktop
for file in "$launcher" "$handler"; do
  [[ -f $file ]] || { fail "missing ${file#"$root"}"; continue; }
  exec=$(entry "$file" Exec)
  [[ -x $(program_path "$exec") ]] || fail "${file##*/}: Exec=$exec runs nothing in the package"
  icon=$(entry "$file" Icon)
  compgen -G "$root/usr/share/icons/hicolor/*/apps/$icon.*" >/dev/null ||
    fail "${file##*/}: Icon=$icon is not in the hicolor theme"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$file" >&2 || fail "${file##*/} is not a valid desktop entry"
  fi
done
[[ $(entry "$launcher" NoDisplay) != true ]] || fail "the launcher is hidden from the menu"
entry "$handler" MimeType | grep -q '\(^\|;\)x-scheme-handler/ombrel-mac;' ||
  fail "the handler does not claim the ombrel-mac scheme"
[[ $(entry "$handler" Exec) == "ombrel open-url %u" ]] ||
  fail "the handler does not pass the URL to ombrel open-url: $(entry "$handler" Exec)"

unit=$root/usr/lib/systemd/user/ombrel-headless.service
if [[ -f $unit ]]; then
  start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ -x $(program_path "$start") ]] || fail "the unit's ExecStart=$start runs nothing in the package"
  [[ $start == *" --headless" ]] || fail "the unit does not start the headless host: $start"
  grep -q '^WantedBy=' "$unit" || fail "the unit has no [Install] target for enable"
else
  fail "missing the user unit ombrel-headless.service"
fi

# The packaged programs run from the package alone: no search path into the build tree, every
# library found on this system, and `ombrel open-url` (the handler's command) answers as a
# program that looked for a running host rather than one that could not start.
for program in "$root"/usr/bin/*; do
  name=${program##*/}
  if readelf -d "$program" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "$name searches the build tree for libraries"
  fi
  missing=$(ldd "$program" | grep 'not found')
  [[ -z $missing ]] || fail "$name links libraries this system lacks: $missing"
  # Each library it links directly comes from a Debian package that Depends names.
  while read -r library; do
    path=$(ldd "$program" | awk -v lib="$library" '$1 == lib { print $3 }')
    [[ -n $path ]] || continue
    owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n1 | cut -d: -f1)
    [[ -n $owner ]] || owner=$(dpkg -S "$path" 2>/dev/null | head -n1 | cut -d: -f1)
    [[ -n $owner ]] || { fail "$name: no Debian package owns $path"; continue; }
    echo ", $depends," | grep -q "[ ,|]$owner[ ,(]" ||
      fail "$name links $library of $owner, which Depends does not name: $depends"
  done < <(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

runtime=$work/runtime
mkdir -m 700 "$runtime"
XDG_RUNTIME_DIR=$runtime "$root/usr/bin/ombrel" open-url 'ombrel-mac://auth?code=x' \
  >"$work/open-url.out" 2>&1
status=$?
[[ $status == 2 ]] && grep -q "no Ombrel host is running" "$work/open-url.out" ||
  fail "the packaged ombrel open-url without a host exited $status: $(cat "$work/open-url.out")"

if ((failures > 0)); then
  echo "--- Depends: $depends" >&2
  (cd "$root" && find . -type f | sort) >&2
  exit 1
fi
echo "package: all checks passed ($(basename "$deb"))"
