# Sourced by the scripts: installs the Debian packages the build and tests need,
# only those that are missing. Works as root, or through sudo where there is one.
galyx_install_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
            echo "missing packages (run as root to install): ${missing[*]}" >&2; return 1
        fi
    fi
    echo "installing: ${missing[*]}"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building and running the Linux program needs.
GALYX_BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config zlib1g-dev qt6-base-dev libgl-dev
    libusb-1.0-0-dev libhidapi-dev libudev-dev nlohmann-json3-dev)
# What the tests need besides: GoogleTest, umockdev, the archivers and HEX tools the
# tests compare against, Xvfb for window tests, the package checkers (desktop-file-utils,
# dpkg-dev, lintian, appstream), dbus-daemon for the private bus the shutdown-inhibitor tests
# run, man-db for the manual pages' warnings, bash-completion for the console updater's completion.
GALYX_TEST_PACKAGES=(googletest libgtest-dev libgmock-dev libbenchmark-dev umockdev libumockdev-dev
    zip unzip p7zip-full libarchive-tools python3 srecord python3-intelhex xvfb xauth e2fsprogs
    desktop-file-utils dpkg-dev lintian dbus-daemon appstream man-db bash-completion)
