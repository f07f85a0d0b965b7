# Sourced by the scripts beside it: the built server against a database of its own (the
# migrations, db/seed.sql and 10,000 hobby names), and the bare Beast server. Expects `here`,
# `root`, `build` and `threads`; sets `page`, `ui` and `bare` (base addresses) and `work` (a
# temporary folder, with the server's log in $work/server.log). Everything ends on exit.
: "${MEETWISP_PG_PORT:?start the services first: scripts/services start; eval \"\$(scripts/services env)\"}"
me=$(basename "$0")
for tool in wrk curl "$build/server/meetwisp"; do
  command -v "$tool" >/dev/null || { echo "$me: $tool is missing (scripts/setup; scripts/build release)" >&2; exit 1; }
done
[ -f "$root/target/site/pkg/vorlan.js" ] || { echo "$me: target/site is not built (scripts/build release)" >&2; exit 1; }

# With enough cores the servers (ours and the bare one, in turn) get the first `threads` of the
# cores this script may use and the load generators the rest, so that neither takes the other's
# time; SERVER_CPUS and CLIENT_CPUS (taskset lists) choose them by hand.
allowed_cpus() {
  local list part out=()
  list=$(taskset -pc $$ | sed 's/.*: //')
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
read -ra cpus <<<"$(allowed_cpus)"
if [ -z "${SERVER_CPUS:-}" ] && [ "${#cpus[@]}" -ge $((2 * threads)) ]; then
  SERVER_CPUS=$(IFS=,; echo "${cpus[*]:0:threads}")
  CLIENT_CPUS=${CLIENT_CPUS:-$(IFS=,; echo "${cpus[*]:threads}")}
fi
# Command prefixes (taskset execs the program, so process ids stay those of the servers).
on_server_cpus=(); [ -z "${SERVER_CPUS:-}" ] || on_server_cpus=(taskset -c "$SERVER_CPUS")
on_client_cpus=(); [ -z "${CLIENT_CPUS:-}" ] || on_client_cpus=(taskset -c "$CLIENT_CPUS")

work=$(mktemp -d /tmp/meetwisp-bench-XXXXXX)
db=mw_bench_$$
server_pid=""
bare_pid=""

psql_app() {
  PGPASSWORD=$MEETWISP_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$MEETWISP_PG_HOST" -p "$MEETWISP_PG_PORT" \
    -U "$MEETWISP_PG_USER" "$@"
}

nginx_pid=""

cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$bare_pid" ]; then kill "$bare_pid" 2>/dev/null || true; wait "$bare_pid" 2>/dev/null || true; fi
  psql_app -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  for _ in $(seq 1 200); do
    # Below the kernel's ephemeral range (32768 on), where an outgoing connection could take it
    # between this check and the bind.
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "$me: no free port" >&2; exit 1
}

start_bare_server() {
  [ -x "$build/bench/bare/bare_beast" ] || { echo "$me: $build/bench/bare/bare_beast is missing (scripts/build release)" >&2; exit 1; }
  coproc BARE { exec "${on_server_cpus[@]}" "$build/bench/bare/bare_beast" "$threads"; }
  bare_pid=$BARE_PID
  local port
  read -r port <&"${BARE[0]}"
  bare="http://127.0.0.1:$port"
}

start_server() {
  psql_app -d postgres -c "CREATE DATABASE $db"
  for f in "$root"/db/migrations/*.sql "$root/db/seed.sql" "$here/hobbies.sql"; do psql_app -d "$db" -f "$f" >/dev/null; done
  mkdir -p "$work/config"
  sed "s|^\(  nats_nodes:\).*|\1 [$MEETWISP_NATS_URL]|" "$root/config/app.yml" >"$work/config/app.yml"
  cp "$root/config/dev-clerk-public.pem" "$work/config/"
  local page_port ui_port
  page_port=$(free_port)
  ui_port=$(free_port)
  (
    cd "$work"
    export VORLAN__SERVER_CONFIG__PORT=$page_port VORLAN__DATABASE_CONFIG__PORT=$MEETWISP_PG_PORT \
      VORLAN__DATABASE_CONFIG__DB_NAME=$db VORLAN__DATABASE_CONFIG__USER=$MEETWISP_PG_USER \
      VORLAN__DATABASE_CONFIG__PASSWORD=$MEETWISP_PG_PASSWORD VORLAN__S3_CONFIG__ENDPOINT=$MEETWISP_S3_ENDPOINT \
      VORLAN__MAPSCO_CONFIG__BASE_URL=$MEETWISP_STANDIN_URL/mapsco \
      VORLAN__IP2LOC_DB_PATH=$root/data/ip2location-dev.bin MEETWISP_UI_SITE_ADDR=127.0.0.1:$ui_port \
      MEETWISP_UI_SITE_ROOT=$root/target/site MEETWISP_UI_ENV=prod MEETWISP_CDN_BASE= MEETWISP_CLERK_FRONTEND=/stub \
      MEETWISP_UI_HASH_FILES=${HASH_FILES:-false} \
      MEETWISP_WORKER_THREADS=$threads \
      MEETWISP_GEOCODER_CALLS_PER_SECOND=100000 MEETWISP_GEOCODER_CALLS_IN_FLIGHT=1024 \
      VORLAN__SERVER_CONFIG__CONNECTIONS_PER_CLIENT=0
    exec "${on_server_cpus[@]}" "$build/server/meetwisp" </dev/null 2>"$work/server.log"
  ) &
  server_pid=$!
  for _ in $(seq 1 600); do
    grep -q "App server waiting for shutdown signal" "$work/server.log" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; echo "$me: the server ended" >&2; exit 1; }
    sleep 0.1
  done
  grep -q "App server waiting for shutdown signal" "$work/server.log" || { echo "$me: the server did not start" >&2; exit 1; }
  page="http://127.0.0.1:$page_port"
  ui="http://127.0.0.1:$ui_port"
}

# nginx (Debian's package) serving the site root with `threads` workers, sendfile on and the
# build's .gz variants (gzip_static); sets `nginx`.
start_nginx() {
  # The peer of the files case; a benchmark installs nothing itself.
  command -v nginx >/dev/null || { echo "$me: nginx is missing: scripts/setup installs it (scripts/apt-packages.txt)" >&2; exit 1; }
  local port; port=$(free_port)
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
user $(id -un);
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/javascript js; text/css css; text/html html; application/json json map; image/svg+xml svg; }
  default_type application/octet-stream;
  gzip_static on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $root/target/site; }
}
CONF
  "${on_server_cpus[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/pkg/vorlan.js" && break
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx/error.log" >&2; echo "$me: nginx ended" >&2; exit 1; }
    sleep 0.1
  done
  nginx="http://127.0.0.1:$port"
}
