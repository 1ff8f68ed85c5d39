#!/usr/bin/env bash
# Builds the package and runs the main job: an example that builds bodies with
# parameters, combines them and writes an X3D document into out/, and one that
# keeps those bodies, a variable and an array in a session project, and one
# that walks the project's entity tree and the bodies' settings.
set -euo pipefail
cd -- "$(dirname -- "$0")/.."
bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestro-ccache}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKESTRO_SANITIZE=OFF -DKESTRO_FUZZ=OFF -DKESTRO_BENCH=ON >/dev/null
cmake --build build/release -j "$(nproc)"
python=$(sed -n "s/^KESTRO_PYTHON_EXE:[A-Z]*=//p" build/release/CMakeCache.txt)
export PYTHONPATH="$PWD/build/release/python"
"$python" examples/geometry_x3d.py "${1:-out}"
"$python" examples/project_session.py
exec "$python" examples/project_walks.py
