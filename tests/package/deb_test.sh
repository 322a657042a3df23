#!/usr/bin/env bash
# Builds the Debian package in its own tree (prefix /usr), checks it with lintian, unpacks it into
# a temporary root and flashes the simulator with the unpacked CLI and the unpacked Python package.
#   deb_test.sh SOURCE_DIR PACKAGE_TREE
set -euo pipefail
source_dir=$1
tree=$2
version=$(sed -n 's/^project(ostrana VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

cmake -S "$source_dir" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DOSTRANA_BUILD_TESTS=OFF >/dev/null
cmake --build "$tree" -j 4 >/dev/null
rm -f "$tree"/ostrana_*.deb
(cd "$tree" && cpack -G DEB >/dev/null)
deb="$tree/ostrana_${version}_${arch}.deb"
test -f "$deb" || { echo "no $deb"; ls "$tree"/*.deb; exit 1; }

# lintian: no error and no warning but those kept with their reasons in cmake/lintian-overrides;
# an override that no longer matches (unused-override) fails too, so none outlives its tag.
command -v lintian >/dev/null || { echo "lintian is missing: bash scripts/install-deps.sh installs it"; exit 1; }
if ! findings=$(lintian --fail-on error,warning --display-info "$deb" 2>&1); then
  echo "lintian found what the package does not explain:"; echo "$findings"; exit 1
fi
if grep -E '^[EWI]: ostrana: (unused-override|mismatched-override|malformed-override)' <<<"$findings"; then
  echo "cmake/lintian-overrides holds an override that matches nothing:"; echo "$findings"; exit 1
fi

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in "usr/lib/$multiarch/libostrana.so.${version}" "usr/lib/$multiarch/libostrana.so.1" \
    usr/include/ostrana.h "usr/lib/$multiarch/pkgconfig/ostrana.pc" "usr/lib/$multiarch/cmake/ostrana/ostranaConfig.cmake" \
    usr/bin/ostrana usr/bin/ostrana-sim usr/bin/ostrana_image.py \
    usr/lib/python3/dist-packages/ostrana/__init__.py usr/share/doc/ostrana/copyright \
    usr/lib/python3/dist-packages/ostrana/station/__init__.py \
    usr/lib/python3/dist-packages/ostrana/station/static/{index.html,station.css,station.js}; do
  grep -qx "./$path" <<<"$contents" || { echo "the package lacks /$path"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libstdc++6 python3; do
  grep -q "$dep" <<<"$depends" || { echo "Depends lacks $dep: $depends"; exit 1; }
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for dep in python3-intelhex python3-aiohttp; do
  grep -qw "$dep" <<<"$recommends" || { echo "Recommends lacks $dep: $recommends"; exit 1; }
done
for page in ostrana.1.gz ostrana-sim.1.gz ostrana_image.py.1.gz; do
  grep -qx "./usr/share/man/man1/$page" <<<"$contents" || { echo "the package lacks the man page $page"; exit 1; }
done

root=$(mktemp -d /tmp/ostrana-deb-XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root/fs"
usr=$root/fs/usr
# every override the package carries has its reason, a comment right above it
awk '/^#/ { reason = 1; next } /^ostrana:/ { if (!reason) { print "no reason for: " $0; bad = 1 } reason = 0; next }
     { reason = 0 } END { exit bad }' "$usr/share/lintian/overrides/ostrana"
grep -q '^ostrana:' "$usr/share/lintian/overrides/ostrana"
# the linker cache is the ldconfig trigger's: no maintainer script runs ldconfig
dpkg-deb -e "$deb" "$root/control"
grep -qx "activate-noawait ldconfig" "$root/control/triggers"
for script in preinst postinst prerm postrm; do
  test ! -e "$root/control/$script" || { echo "the package has a $script:"; cat "$root/control/$script"; exit 1; }
done
test "$(readlink "$usr/lib/$multiarch/libostrana.so.1")" = "libostrana.so.${version}"
"$usr/bin/ostrana" --version | grep -qx "ostrana $version"
"$usr/bin/ostrana-sim" --version | grep -qx "ostrana-sim $version"
"$usr/bin/ostrana_image.py" dump "$usr/share/ostrana/samples/firmware.hex" >/dev/null
# the licence is LICENSE's
grep -qx "License: Expat" "$usr/share/doc/ostrana/copyright"
grep -q "MIT License" "$usr/share/doc/ostrana/copyright"
# a HEX file's hint names the installed image tool
printf ':00000001FF\n' >"$root/app.hex"
hint=$("$usr/bin/ostrana" check "$usr/share/ostrana/samples/loader.hex" "$root/app.hex" || true)
grep -qF "make an image of it with $usr/bin/ostrana_image.py from-intel-hex" <<<"$hint" || { echo "hint: $hint"; exit 1; }

# pkg-config from the unpacked tree: its folders are the tree's, and a C host builds and runs with them
pc_dir=$usr/lib/$multiarch/pkgconfig
test "$(realpath "$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir ostrana)")" = "$usr/lib/$multiarch"
test "$(realpath "$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=includedir ostrana)")" = "$usr/include"
cc -o "$root/consumer" "$source_dir/tests/install/consumer/main.c" $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs ostrana)
LD_LIBRARY_PATH=$usr/lib/$multiarch "$root/consumer" | grep -qx "consumer: ok"

mkdir "$root/com"
export OSTRANA_COM_DIR=$root/com OSTRANA_LIBRARY=$usr/lib/$multiarch/libostrana.so.1
start_sim() {
  rm -f "$root/flash.txt"
  "$usr/bin/ostrana-sim" --link "$root/com/COM1" --flash-out "$root/flash.txt" >"$root/sim.out" &
  sim_pid=$!
  for _ in $(seq 100); do grep -q '^ready ' "$root/sim.out" && break; sleep 0.1; done
  slave=$(sed -n 's/^ready //p' "$root/sim.out")
  test -n "$slave"
}
stop_sim() { kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=; }

start_sim
"$usr/bin/ostrana" flash --port 1 "$usr/share/ostrana/samples/loader.hex" "$usr/share/ostrana/samples/firmware.hex" >/dev/null
stop_sim
test -s "$root/flash.txt"

start_sim
PYTHONPATH=$usr/lib/python3/dist-packages python3 - "$usr" "$slave" <<'PY'
import sys, ostrana
usr, device = sys.argv[1:]
assert ostrana.__file__.startswith(usr), ostrana.__file__
with ostrana.Library() as lib:
    lib.flash(device, usr + "/share/ostrana/samples/loader.hex", usr + "/share/ostrana/samples/firmware.hex")
PY
stop_sim
test -s "$root/flash.txt"

# the station from the package, run by Debian's python3 (with python3-aiohttp), serves its page and the
# package's sample images
PYTHONPATH=$usr/lib/python3/dist-packages python3 - "$usr" "$root" <<'PY'
import os, subprocess, sys, urllib.request
usr, root = sys.argv[1:]
station = subprocess.Popen(["/usr/bin/python3", "-m", "ostrana", "station", "--images", usr + "/share/ostrana/samples",
                            "--http-port", "0", "--record", root + "/station.sqlite", "--cli", usr + "/bin/ostrana"],
                           stdout=subprocess.PIPE, env=dict(os.environ, PYTHONPATH=usr + "/lib/python3/dist-packages"))
try:
    url = station.stdout.readline().decode().split(" ", 1)[1].strip()
    page = urllib.request.urlopen(url, timeout=10).read().decode()
    assert 'data-testid="start-all"' in page, page[:200]
    with urllib.request.urlopen(url + "static/station.js", timeout=10) as script:
        assert b"EventSource" in script.read()
    state = urllib.request.urlopen(url + "api/state", timeout=10).read().decode()
    assert '"loader.hex"' in state, state[:300]
finally:
    station.terminate()
    station.wait(timeout=30)
PY
echo "the package installs and flashes"
