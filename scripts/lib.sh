# Shared by the scripts in this folder: installing what is missing and building.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
die() { printf '\033[31merror:\033[0m %s\n' "$*" >&2; exit 1; }

# Debian packages the build, the tests and the demo need.
APT_PACKAGES=(
  build-essential cmake pkg-config gfortran clang libclang-rt-14-dev
  libgtest-dev libbenchmark-dev
  libmicrohttpd-dev libgnutls28-dev libcpp-httplib-dev nlohmann-json3-dev
  libcli11-dev libcairo2-dev openssl
  libnetcdf-dev netcdf-bin zlib1g-dev python3-numpy python3-xarray python3-netcdf4
  libhdf5-dev
  chromium curl
)

ensure_packages() {
  local missing=() p
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Some packages are missing. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  say "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || die "apt-get update failed"
  apt-get install -y -qq "${missing[@]}" >/dev/null || die "apt-get install ${missing[*]} failed"
}

# Installs the viewer's pinned packages and bundles the page into viewer/dist.
build_viewer() {
  [ -f "$ROOT/viewer/package.json" ] || return 0
  say "Building the viewer"
  (
    cd "$ROOT/viewer" || exit 1
    if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
      npm ci --no-audit --no-fund --loglevel=error || exit 1
    fi
    npm run --silent build
  ) || die "building the viewer failed"
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null || die "cmake configure of $dir failed"
  cmake --build "$dir" -j "$(nproc)" || die "build of $dir failed"
}
