#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: packages already present are left alone; nothing is fetched
# when everything is installed. Run as root, or as an ordinary user with sudo
# (used only when a package is missing). apt's output goes to standard error.
set -euo pipefail

# Build and run time libraries.
BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libtorrent-rasterbar-dev libboost-dev
  libtag1-dev libmagic-dev libmagic-mgc libmediainfo-dev libmediainfo0v5
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libgdk-pixbuf-2.0-dev libminizip-dev zlib1g-dev libssl-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libcurl4-gnutls-dev
  libxml2-dev libglib2.0-dev libglib2.0-bin shared-mime-info libseccomp-dev libsoup-3.0-dev
  glib-networking librsvg2-bin
)
# Test-only tools.
TEST_PKGS=(
  googletest libgtest-dev libgmock-dev
  xvfb xauth x11-utils dbus imagemagick ffmpeg chromium
  python3 unzip iproute2 openssl
  desktop-file-utils appstream
  transmission-daemon transmission-cli aria2
)
# The package's checks (scripts/package, and the package test).
PACKAGE_PKGS=(
  lintian
)
# The fuzz targets only (scripts/fuzz): clang with libFuzzer.
FUZZ_PKGS=(
  clang
)
# The benchmarks that compare with another client only (bench/).
BENCH_PKGS=(
  qbittorrent-nox
)

want=("${BUILD_PKGS[@]}")
if [ "${1:-}" = "--fuzz" ]; then
  want+=("${FUZZ_PKGS[@]}")
fi
if [ "${1:-}" = "--bench" ]; then
  want+=("${BENCH_PKGS[@]}")
fi
if [ "${1:-}" = "--package" ]; then
  want+=("${PACKAGE_PKGS[@]}")
fi
if [ "${1:-}" = "--test" ]; then
  want+=("${TEST_PKGS[@]}" "${PACKAGE_PKGS[@]}")
  # The page tests need node and npm; a machine that already has them (for
  # example from another vendor's nodejs package) keeps its own.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    want+=(nodejs npm)
  fi
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Root runs apt-get itself; anyone else through sudo.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  if [ "${#as_root[@]}" -gt 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "deps.sh: these packages are missing and installing them needs root: run" \
        "'apt-get install ${missing[*]}' as root, or install sudo" >&2
      exit 1
    fi
    echo "deps.sh: installing them through sudo" >&2
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# The tests start transmission-daemon themselves, on loopback only; the
# package's own system service (DHT on, public port) is not wanted.
if [ "${1:-}" = "--test" ] && command -v systemctl >/dev/null &&
  systemctl is-enabled --quiet transmission-daemon 2>/dev/null; then
  "${as_root[@]}" systemctl disable --now transmission-daemon >/dev/null 2>&1 || true
fi
