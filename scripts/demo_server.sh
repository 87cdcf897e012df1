# Sourced by the demos: starts nginx on a free loopback port as the resources server of one
# product, serving "$demo/www". Before calling, set demo (the demo's folder), sku, package_name
# (served from "$demo/www/downloads/"), size and md5; an optional argument adds nginx directives to
# the server block. Sets port and nginx_pid (empty when no port could be had after eight tries).
# Needs scripts/lib.sh.
start_demo_server() {
  local extra=${1:-}
  mkdir -p "$demo/www/downloads" "$demo/www/api/resources/soft/$sku/mac" "$demo/nginx/logs"
  nginx_pid=
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 20000))
    cat >"$demo/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
user root;
error_log $demo/nginx/logs/error.log;
pid $demo/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $demo/nginx/body;
  proxy_temp_path $demo/nginx/proxy;
  fastcgi_temp_path $demo/nginx/fastcgi;
  uwsgi_temp_path $demo/nginx/uwsgi;
  scgi_temp_path $demo/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $demo/www;
    location /api/ { default_type application/json; }
    $extra
  }
}
CONF
    cat >"$demo/www/api/resources/soft/$sku/mac/latest" <<JSON
{"resources": [{"product_sku": "$sku", "name": "Zandrel Demo", "version": "2.1.0",
  "permalink": "http://127.0.0.1:$port/downloads/$package_name",
  "resources_site_link": "http://127.0.0.1:$port/", "size": $size, "checksum": "$md5"}]}
JSON
    nginx -p "$demo/nginx" -c "$demo/nginx/nginx.conf" &
    nginx_pid=$!
    for _ in $(seq 50); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_process "$nginx_pid"
    nginx_pid=
  done
}
