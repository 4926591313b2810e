# Sourced by the web tests (run-browser-tests, run-client-tests): the built server on a free
# loopback port with a schema of its own, and the clean-up of everything they start.
#   test_server_init BUILD_DIR OUT_DIR NAME  checks the tools, makes $work and $schema (with the
#                                            platform's users table), and traps the clean-up
#   test_server_start                        starts $build/qznn on $server_port, reaching the
#                                            database at $WEB_DB_ADDR; its config is $work/conf/config.yaml
#   test_server_wait                         until it answers /check/ping
# Background processes go in test_pids; logs written as $work/*.log land in OUT_DIR.
# Needs the WEB_DB_* settings and QZNN_DB_SOCKET of a running test MariaDB and Redis (scripts/run-tests
# or scripts/devstack), node 18 or later and npm.

test_pids=()
sql() { mariadb --no-defaults --socket="$QZNN_DB_SOCKET" -uroot "$@"; }
free_port() { "$here/scripts/free-port"; }

test_server_cleanup() {
  local pid i
  for ((i = ${#test_pids[@]} - 1; i >= 0; i--)); do
    pid=${test_pids[i]}
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  mkdir -p "$out"
  cp "$work"/*.log "$out/" 2>/dev/null || true
  sql -e "DROP DATABASE IF EXISTS \`$schema\`" 2>/dev/null || true
  rm -rf "$work"
}

test_server_init() {
  build=$(cd "${1:?usage: test_server_init BUILD_DIR OUT_DIR NAME}" && pwd)
  out=$2
  local name=$3 tool v
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  for tool in node npm mariadb curl; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing" >&2; exit 1; }
  done
  # The web tools and the client library are chosen to run on Debian 12's nodejs (18).
  if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 18 ]; then
    echo "$name: node $(node --version) is older than 18, which the web tools need" >&2
    exit 1
  fi
  for v in WEB_DB_ADDR WEB_DB_USERNAME WEB_DB_PASSWORD WEB_RDB_ADDR QZNN_DB_SOCKET; do
    [ -n "${!v:-}" ] || { echo "$name: $v is not set; run under scripts/run-tests or source a devstack env" >&2; exit 1; }
  done
  [ -x "$build/qznn" ] || { echo "$name: $build/qznn is not built" >&2; exit 1; }
  work=$(mktemp -d "/tmp/qznn-$name.XXXXXX")
  schema="qznn_web_$$_$RANDOM"
  trap test_server_cleanup EXIT
  rm -rf "$out"
  mkdir -p "$out"
  sql -e "CREATE DATABASE \`$schema\` CHARACTER SET utf8mb4"
  sql "$schema" < "$here/sql/users.sql"
}

test_server_start() {
  server_port=$(free_port)
  cat > "$work/env" <<ENV
WEB_DB_ADDR=$WEB_DB_ADDR
WEB_DB_USERNAME=$WEB_DB_USERNAME
WEB_DB_PASSWORD=$WEB_DB_PASSWORD
WEB_DB_NAME=$schema
WEB_RDB_ADDR=$WEB_RDB_ADDR
WEB_RDB_PASSWORD=${WEB_RDB_PASSWORD:-}
ENV
  "$here/scripts/make-config" "$work/conf/config.yaml" "$work/env" "127.0.0.1:$server_port" >/dev/null
  # The server runs on UTC+8, where every record period is the plain local day, week or month.
  (
    cd "$work"
    export WEB_DB_NAME="$schema" TZ=Asia/Shanghai
    exec "$build/qznn" >"$work/server.log" 2>&1
  ) &
  server_pid=$!
  test_pids+=("$server_pid")
}

test_server_wait() {
  for _ in $(seq 1 300); do
    curl -sf "http://127.0.0.1:$server_port/check/ping" >/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || { echo "the server ended; its log:" >&2; cat "$work/server.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "the server did not come up" >&2
  exit 1
}
