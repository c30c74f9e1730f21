#!/usr/bin/env bash
# Finds or builds a free-threaded CPython 3.14 and prints the path of its
# interpreter on stdout. Everything else goes to stderr.
#
#   $PYTHON if set; else python3.14t on PATH; else a cached build keyed by the
#   source tarball's checksum; else a fresh build from $CPYTHON_TARBALL.
#
#   MORVATA_PYTHON_VARIANT picks the kind of interpreter (default release):
#     tsan   debug build with ThreadSanitizer (--with-pydebug --with-thread-sanitizer)
#     asan   build with AddressSanitizer (--with-address-sanitizer)
#   Sanitizer variants are never taken from $PYTHON or PATH: they are always
#   the cached build of the pinned tarball.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
variant="${MORVATA_PYTHON_VARIANT:-release}"
# A debug build's interpreter carries the "d" ABI flag in its name.
case "$variant" in
  release) variant_flags=(); exe=python3.14t ;;
  tsan)    variant_flags=(--with-pydebug --with-thread-sanitizer); exe=python3.14td ;;
  asan)    variant_flags=(--with-address-sanitizer); exe=python3.14t ;;
  *) echo "error: unknown MORVATA_PYTHON_VARIANT '$variant' (release, tsan or asan)" >&2; exit 1 ;;
esac

tarball="${CPYTHON_TARBALL:-$here/../shared/toolchain/python3.14_3.14.7.orig.tar.xz}"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/morvata"

log() { echo "python.sh: $*" >&2; }

# Refuses anything but a free-threaded 3.14, with a one-line hint.
check_interpreter() {
  local py="$1" out
  if ! out="$("$py" -c 'import sys, sysconfig; print(sys.version_info[:2] == (3, 14), sysconfig.get_config_var("Py_GIL_DISABLED"))' 2>/dev/null)"; then
    echo "error: $py does not run; set PYTHON to a free-threaded CPython 3.14 (python3.14t) or unset it to build one" >&2
    return 1
  fi
  if [ "$out" != "True 1" ]; then
    echo "error: $py is not a free-threaded CPython 3.14 (version check, Py_GIL_DISABLED: $out); set PYTHON to a python3.14t or unset it to build one" >&2
    return 1
  fi
}

if [ "$variant" = release ] && [ -n "${PYTHON:-}" ]; then
  check_interpreter "$PYTHON" || exit 1
  echo "$PYTHON"; exit 0
fi
if [ "$variant" = release ] && command -v python3.14t >/dev/null 2>&1; then
  py="$(command -v python3.14t)"
  check_interpreter "$py" || exit 1
  echo "$py"; exit 0
fi

if [ ! -f "$tarball" ]; then
  echo "error: no free-threaded CPython 3.14 found and no source tarball at $tarball; set PYTHON or CPYTHON_TARBALL" >&2
  exit 1
fi
sums="$(dirname "$tarball")/SHA256SUMS"
actual="$(sha256sum "$tarball" | cut -d' ' -f1)"
if [ -f "$sums" ]; then
  expected="$(awk -v f="$(basename "$tarball")" '$2 == f || $2 == "*" f { print $1 }' "$sums")"
  if [ -z "$expected" ] || [ "$expected" != "$actual" ]; then
    echo "error: $tarball does not match its SHA-256 in $sums; fetch the pinned tarball again" >&2
    exit 1
  fi
fi

prefix="$cache_root/cpython-${actual:0:16}-$variant"
marker="$prefix/.morvata-complete"
if [ -f "$marker" ] && [ -x "$prefix/bin/$exe" ]; then
  echo "$prefix/bin/$exe"; exit 0
fi

# A prefix without the marker is a build that was interrupted: start over.
rm -rf "$prefix"

missing=()
for pkg in build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev \
           libsqlite3-dev libreadline-dev uuid-dev libzstd-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    log "installing build dependencies: ${missing[*]}"
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
  else
    echo "error: missing build dependencies: ${missing[*]} (install them, e.g. sudo apt-get install ${missing[*]})" >&2
    exit 1
  fi
fi

configure_flags=(--disable-gil "--prefix=$prefix" "${variant_flags[@]}")
install_flags=()
if [ "$variant" = release ]; then
  configure_flags+=(--with-ensurepip=install)
else
  # Instrumented, the new interpreter runs many times slower: installing skips
  # its two Python steps, the byte-compilation of the standard library (done
  # lazily on import instead) and pip (tools/venv.sh installs the tools into a
  # sanitizer venv with the release interpreter's pip).
  configure_flags+=(--with-ensurepip=no)
  install_flags+=(PYTHON_FOR_BUILD=true)
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/morvata-cpython.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log "building CPython ($variant) into $prefix; this takes a few minutes"
tar -xf "$tarball" -C "$work"
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)"
# The build runs the new interpreter (ensurepip, generated files): CPython's own
# known races are suppressed, and its leaks at exit are not ours to report.
export TSAN_OPTIONS="suppressions=$src/Tools/tsan/suppressions_free_threading.txt"
export ASAN_OPTIONS="detect_leaks=0"
(
  cd "$src"
  ./configure "${configure_flags[@]}" >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
  make -j"$(nproc)" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
  make install "${install_flags[@]}" >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log" >&2; exit 1; }
)
check_interpreter "$prefix/bin/$exe"
# Sanitizer runs need CPython's suppression files after the source is gone.
mkdir -p "$prefix/share/morvata"
cp "$src"/Tools/tsan/*.txt "$prefix/share/morvata/"
touch "$marker"
log "done: $prefix/bin/$exe"
echo "$prefix/bin/$exe"
