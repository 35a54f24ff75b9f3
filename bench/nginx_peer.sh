# Shared by the benchmark scripts that measure against nginx (sourced, not run).

# write_nginx_conf DIR WORKERS PORT ROOT [EXTRA]: an nginx.conf in DIR for nginx at its best
# for static answers (sendfile, no access log, unlimited keep-alive requests), serving ROOT on
# 127.0.0.1:PORT; EXTRA holds further directives of the http block.
write_nginx_conf() {
  local dir=$1 workers=$2 port=$3 root=$4 extra=${5:-}
  cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
$extra
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
EOF
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
