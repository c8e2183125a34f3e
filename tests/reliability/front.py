"""nginx in front of the stand-in, as a deployment puts a reverse proxy in
front of the panel: its own configuration, logs and temporary files in a
folder of the run, never the system's."""

import os
import shutil
import socket
import subprocess

from harness import wait_for


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Front:
    def __init__(self, folder, upstream_port, read_timeout=None, listen_host="127.0.0.1"):
        self.folder = os.path.join(folder, "nginx")
        os.makedirs(self.folder, exist_ok=True)
        self.host = listen_host
        self.port = free_port(listen_host)
        self.url = f"http://{listen_host}:{self.port}"
        self.access_log = os.path.join(self.folder, "access.log")
        self.proc = None
        timeout = f"proxy_read_timeout {int(read_timeout * 1000)}ms;" if read_timeout else ""
        f = self.folder
        conf = f"""
user root;
worker_processes 1;
pid {f}/nginx.pid;
error_log {f}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log {self.access_log};
    client_body_temp_path {f}/body;
    proxy_temp_path {f}/proxy;
    fastcgi_temp_path {f}/fastcgi;
    uwsgi_temp_path {f}/uwsgi;
    scgi_temp_path {f}/scgi;
    client_max_body_size 16m;
    upstream panel {{ server 127.0.0.1:{upstream_port}; keepalive 8; }}
    server {{
        listen {listen_host}:{self.port};
        location / {{
            proxy_pass http://panel;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            {timeout}
        }}
    }}
}}
"""
        self.conf = os.path.join(f, "nginx.conf")
        with open(self.conf, "w") as out:
            out.write(conf)

    def start(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx):
            raise SystemExit("nginx is not installed (scripts/install-deps)")
        self.proc = subprocess.Popen([nginx, "-p", self.folder, "-e", os.path.join(self.folder, "error.log"),
                                      "-c", self.conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)

        def listening():
            try:
                with socket.create_connection((self.host, self.port), timeout=1):
                    return True
            except OSError:
                return False

        if not wait_for(listening, 10, 0.1):
            raise SystemExit("nginx did not start: " + open(os.path.join(self.folder, "error.log")).read()[-2000:])

    def statuses(self):
        """How often each status was answered on the agent's polls."""
        out = {}
        if not os.path.exists(self.access_log):
            return out
        with open(self.access_log, errors="replace") as f:
            for line in f:
                if "/print-agent/poll" not in line:
                    continue
                parts = line.split('"')
                if len(parts) > 2:
                    code = parts[2].split()[0]
                    out[code] = out.get(code, 0) + 1
        return out

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
