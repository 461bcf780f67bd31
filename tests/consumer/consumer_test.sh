#!/usr/bin/env bash
# Installs the build into a folder of its own and uses it from outside the
# source tree: the libraries resolve inside the prefix by their RUNPATH, a
# CMake project finds the package (find_package(valtra CONFIG)) and builds
# the README's example program and a source including every installed header,
# and the example is built once more from the pkg-config files alone. Both
# builds of the example run.
#   consumer_test.sh BUILD_DIR SOURCE_DIR CXX
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) cxx=$3
work=$build/consumer_test
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
unset LD_LIBRARY_PATH
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

# Every library needs nothing from the build tree: the package's own libraries
# are found beside it, the others where the system keeps them.
libdir=$(dirname "$(find "$prefix" -name 'libvaltra.so' | head -1)")
for lib in "$libdir"/lib*.so; do
  out=$(ldd "$lib")
  if grep -q 'not found' <<<"$out"; then
    echo "$lib: a library is not found" >&2; echo "$out" >&2; exit 1
  fi
  for dep in ryxrt ryxapi ryxcl ryx_blas ryx_flash_attention ryx_dnn valtra dmt_blocks; do
    line=$(grep -E "^\s*lib$dep\.so" <<<"$out" || true)
    if [ -n "$line" ] && ! grep -q "=> $libdir/" <<<"$line"; then
      echo "$lib: lib$dep resolves outside the prefix: $line" >&2; exit 1
    fi
  done
  if readelf -d "$lib" | grep -E 'RPATH|RUNPATH' | grep -q "$build"; then
    echo "$lib: its run path names the build folder" >&2; exit 1
  fi
done

# The README's example: the first C++ block under "## Use from your project".
example=$work/example.cpp
awk '/^## Use from your project/ {in_section = 1; next}
     in_section && /^## / {exit}
     in_section && /^```cpp$/ {in_code = 1; next}
     in_code && /^```$/ {exit}
     in_code {print}' "$src/README.md" > "$example"
if [ ! -s "$example" ]; then echo "README.md: no example program" >&2; exit 1; fi

# One source with every installed header.
headers=$work/all_headers.cpp
(cd "$prefix/include" && find . -name '*.h' | sort | sed 's|^\./|#include "|; s|$|"|') > "$headers"

cmake -S "$src/tests/consumer/project" -B "$work/cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE_SOURCE="$example" -DALL_HEADERS_SOURCE="$headers" \
  > "$work/configure.log"
cmake --build "$work/cmake" > "$work/build.log"
"$work/cmake/example"

# The same program through pkg-config, with nothing else on its paths.
export PKG_CONFIG_PATH=$libdir/pkgconfig
"$cxx" -std=c++20 "$example" -o "$work/example_pc" $(pkg-config --cflags --libs valtra dmt_blocks) \
  -Wl,-rpath,"$libdir"
"$work/example_pc"
