# Shared by the scripts: installs missing Debian packages, configures and builds.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Everything the program, its tests and its benchmarks need.
RER_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libnotify-dev portaudio19-dev libpulse-dev libjack-jackd2-dev libsndfile1-dev libasound2-dev
  libfftw3-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils x11-apps imagemagick
  pulseaudio pulseaudio-utils jackd2 libasound2-plugins alsa-utils sox libsox-fmt-all libsoxr-dev
  libebur128-dev ffmpeg libflac-dev flac sndfile-programs mediainfo libxml2-utils time
  desktop-file-utils appstream lintian man-db openbox
  locales
  pipewire pipewire-bin pipewire-pulse pipewire-jack wireplumber dbus
  systemd
)

# The tests write files under a German locale (a decimal comma) to check that numbers keep their
# decimal point: the locale has to be generated.
rer_ensure_locales() {
  locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8' && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Generating the de_DE.UTF-8 locale"
  "${sudo[@]}" sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo[@]}" locale-gen >/dev/null
}

rer_install_packages() {
  rer_install_missing_packages
  rer_ensure_locales
}

rer_install_missing_packages() {
  local missing=()
  local p
  for p in "${RER_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  # jackd2 asks whether to enable real-time scheduling; answer no without a prompt.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | "${sudo[@]}" debconf-set-selections 2>/dev/null || true
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Parallel jobs for builds and unit tests: RER_JOBS when set (to share the machine), else every core.
rer_jobs() {
  if [ -n "${RER_JOBS:-}" ]; then echo "$RER_JOBS"; else nproc 2>/dev/null || echo 2; fi
}

# rer_build DIR [cmake args...]
rer_build() {
  local dir="$1"
  shift
  # Ninja schedules the whole tree at once; a folder configured earlier for another generator
  # is configured anew.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  # The package's maintainer: RER_PACKAGE_MAINTAINER when set, else the identity this checkout
  # commits with, else the author of its last commit; without any, the build's placeholder
  # stays (and lintian rejects it).
  local maintainer="${RER_PACKAGE_MAINTAINER:-}"
  if [ -z "$maintainer" ]; then
    local name email
    name="$(git -C "$ROOT" config user.name 2>/dev/null || true)"
    email="$(git -C "$ROOT" config user.email 2>/dev/null || true)"
    [ -n "$name" ] && [ -n "$email" ] && maintainer="$name <$email>"
  fi
  # A clone with no identity of its own (CI): the author of the commit it was made from.
  [ -z "$maintainer" ] && maintainer="$(git -C "$ROOT" log -1 --format='%an <%ae>' 2>/dev/null || true)"
  local maintainer_arg=()
  [ -n "$maintainer" ] && maintainer_arg=("-DRER_PACKAGE_MAINTAINER=$maintainer")
  cmake -G Ninja -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${maintainer_arg[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$(rer_jobs)"
}
