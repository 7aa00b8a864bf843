# Installs the Debian packages the project needs, only those missing.
# Sourced by ./run, ./test and .ci/run.

kdx_install_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What a build and the test suite need.
KDX_BUILD_PACKAGES=(build-essential cmake pkg-config binutils ccache libgtest-dev libgmock-dev googletest
                    libbenchmark-dev qt6-base-dev libgl-dev fonts-dejavu-core
                    desktop-file-utils man-db libeigen3-dev
                    libcgal-dev         # exact minimum-zone form of fitted features
                    nlohmann-json3-dev  # the calibration file, the length test's and kordavex-inspect's JSON
                    libfast-float-dev   # the measurement file's numbers, read fast and correctly rounded
                    libssl-dev          # SHA-256: the calibration file names its record and measurements
                    libocct-data-exchange-dev libocct-foundation-dev  # STEP and IGES models (Open CASCADE)
                    libocct-modeling-algorithms-dev libocct-modeling-data-dev
                    libtbb-dev          # named by Open CASCADE's CMake targets
                    fonts-liberation2   # the windows' designed metrics (Arial's)
                    locales             # de_DE sources for the comma-locale tests' localedef
                    libxcb1-dev)        # the X event the setup window watches for

# What scripts/package-check.sh needs besides: the Debian package and lintian.
KDX_PACKAGE_PACKAGES=(dpkg-dev file lintian)

# What view/tools/live-shots.sh and calibration-shots.sh need for their
# pictures under Xvfb (xdotool presses "Apply" in the view).
KDX_SHOT_PACKAGES=(xvfb openbox imagemagick xdotool)
