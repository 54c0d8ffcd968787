#!/usr/bin/env bash
# Installs the build as `cmake --install` does for daily use, into staging folders, checks the
# files that land there and verifies the systemd user unit with systemd-analyze.
#   install_test.sh <build folder> <ON|OFF: the desktop program was built>
set -euo pipefail
build=$1
with_ui=$2
stage=$(mktemp -d /tmp/velatra-install.XXXXXX)
trap 'rm -rf "$stage"' EXIT

fail() {
  echo "install test: $*" >&2
  exit 1
}
has_line() { grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"; }
executable() { [ -x "$1" ] && [ -f "$1" ] || fail "missing program $1"; }

# The unit as the user's service manager would load it (it needs a runtime folder of its own).
verify_unit() {
  local unit=$1 out
  mkdir -p -m 700 "$stage/runtime"
  out=$(XDG_RUNTIME_DIR=$stage/runtime systemd-analyze --user verify "$unit" 2>&1) ||
    fail "systemd-analyze verify $unit: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $unit warns: $out"
}

# A desktop entry that names `exec` and the icon; desktop-file-validate judges the rest.
check_entry() {
  local entry=$1 exec=$2
  [ -f "$entry" ] || fail "missing desktop entry $entry"
  has_line "$entry" "Exec=$exec"
  has_line "$entry" "Icon=velatra"
  has_line "$entry" "Type=Application"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
  fi
}

# A program's path as the unit and the entries write it: quoted when it holds a space.
exec_of() {
  if [[ $1 == *" "* ]]; then printf '"%s"' "$1"; else printf '%s' "$1"; fi
}

# Everything under one prefix: `cmake --install build --prefix <prefix>` with the autostart
# folder given, or its default.
check_install() {
  local prefix=$1 root=$2 autostart=$3
  local staged=$root$prefix
  executable "$staged/bin/velatrad"
  executable "$staged/bin/velatra-remote"
  local unit=$staged/share/systemd/user/velatrad.service
  [ -f "$unit" ] || fail "missing unit $unit"
  has_line "$unit" "ExecStart=$(exec_of "$prefix/bin/velatrad")"
  has_line "$unit" "Restart=on-failure"
  has_line "$unit" "WantedBy=default.target"
  if [ "$with_ui" = ON ]; then
    executable "$staged/bin/velatra-ui"
    grep -q "<svg" "$staged/share/icons/hicolor/scalable/apps/velatra.svg" || fail "missing icon"
    check_entry "$staged/share/applications/velatra.desktop" "$(exec_of "$prefix/bin/velatra-ui")"
    check_entry "$root$autostart/velatra.desktop" "$(exec_of "$prefix/bin/velatra-ui")"
  else
    [ ! -e "$staged/share/applications/velatra.desktop" ] || fail "a menu entry without the desktop program"
  fi
}

# 1. A prefix of its own: the unit names the staged service, so it can be verified whole.
prefix=$stage/prefix
cmake --install "$build" --prefix "$prefix" >"$stage/install.log"
check_install "$prefix" "" "$prefix/etc/xdg/autostart"
verify_unit "$prefix/share/systemd/user/velatrad.service"

# 2. The usual system prefix, staged with DESTDIR: the autostart entry goes where the desktop
#    looks for it, /etc/xdg/autostart.
DESTDIR=$stage/root cmake --install "$build" --prefix /usr/local >>"$stage/install.log"
check_install /usr/local "$stage/root" /etc/xdg/autostart

# 3. A per-user install under ~/.local: the autostart entry goes to the user's own folder.
home=$stage/home
mkdir -p "$home"
HOME=$home XDG_CONFIG_HOME= cmake --install "$build" --prefix "$home/.local" >>"$stage/install.log"
check_install "$home/.local" "" "$home/.config/autostart"

# 4. A prefix with a space: the paths in the unit and the entries are quoted, and still verify.
spaced="$stage/mi prefijo"
cmake --install "$build" --prefix "$spaced" >>"$stage/install.log"
check_install "$spaced" "" "$spaced/etc/xdg/autostart"
verify_unit "$spaced/share/systemd/user/velatrad.service"
echo "install test: ok"
