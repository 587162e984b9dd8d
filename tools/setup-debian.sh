#!/bin/sh
# Installs what building and testing Vilkkula needs on Debian, skipping the
# package manager entirely when everything is already present.
#
#   tools/setup-debian.sh          the build, the tests and the fuzz targets
#   tools/setup-debian.sh bench    also what the command-line benchmark runs
set -eu

# fonts-liberation: metric-compatible faces for the window's Times New Roman.
# qt6-translations-l10n: Qt's own texts in Finnish, as the window shows them.
# qt6-l10n-tools: lupdate and lrelease, which make vilkkula-cli's Finnish.
# libssl-dev: SHA-256 through libcrypto and TLS 1.3 through libssl.
# libsodium-dev: CPace over ristretto255 for private connections.
# lintian: checks the Debian package.
# libavahi-client-dev and pkgconf: finding senders through Avahi; avahi-daemon,
# dbus and iproute2: the discovery test's computers in network namespaces.
packages="cmake make g++ pkgconf qt6-base-dev qt6-l10n-tools libssl-dev libsodium-dev libavahi-client-dev fonts-liberation qt6-translations-l10n clang libclang-rt-14-dev lintian avahi-daemon dbus iproute2"
if [ "${1:-}" = bench ]; then
  packages="$packages time netcat-openbsd openssl"
fi

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done

if [ -n "$missing" ]; then
  echo "Installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Run as root to install the missing packages." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # The daemons are for the tests, which start their own in namespaces: the
  # packages must not start them on this machine's network as they install.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends $missing
fi

# avahi-daemon will not start without its system user, which its package
# normally makes.
if ! getent passwd avahi >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Run as root to add the system user avahi." >&2
    exit 1
  fi
  useradd --system --no-create-home --home-dir /run/avahi-daemon --shell /usr/sbin/nologin avahi
fi
