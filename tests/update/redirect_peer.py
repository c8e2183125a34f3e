#!/usr/bin/env python3
"""Runs a command beside an https server whose certificate the command trusts,
to show that the update files never follow a redirect from https down to http.

The server answers every GET under /down/ with a redirect to the same path on
a plain http server, and every GET under /side/ with a redirect to /real/ on
itself, where it serves a manifest and an executable: the control case that
proves the client trusts it and follows redirects over https. The plain server
writes one line per request to the file named in VELMORA_TEST_PLAIN_HITS.

The trust: natively, the certificate is made here and bound over the system's
CA bundle in a private mount namespace (needs root and unshare), which libcurl
reads; without that, the command runs without VELMORA_TEST_REDIRECT_URL and its
cases skip. Under Wine (the command is scripts/wine-run) the test adds the
certificate, named in VELMORA_TEST_REDIRECT_CERT, to the user's root store for
its own run and removes it afterwards. The command's exit status
is returned."""
import http.server
import os
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading

BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
EXE = b"MZ velmora redirect"
MANIFEST = b'{"version":"0.3.1","sha256":"x","size":19,"signature":"x"}'


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def handler(secure_port, plain_port, hits):
    class H(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body=b"", location=None):
            self.send_response(status)
            if location:
                self.send_header("Location", location)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if plain_port is None:  # the plain server: nothing may ever get here
                with open(hits, "a") as f:
                    f.write(self.path + "\n")
                self.answer(200, EXE if self.path.endswith(".exe") else MANIFEST)
            elif self.path.startswith("/down/"):
                self.answer(302, location="http://127.0.0.1:%d%s" % (plain_port, self.path))
            elif self.path.startswith("/side/"):
                self.answer(302, location="https://127.0.0.1:%d/real/%s" % (secure_port, self.path[6:]))
            elif self.path.startswith("/real/"):
                self.answer(200, EXE if self.path.endswith(".exe") else MANIFEST)
            else:
                self.answer(404)

    return H


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: redirect_peer.py command [args...]")
    with tempfile.TemporaryDirectory() as tmp:
        key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
        hits = os.path.join(tmp, "plain-hits")
        open(hits, "w").close()
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        plain = Server(("127.0.0.1", 0), handler(None, None, hits))
        secure = Server(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
        port = secure.server_address[1]
        secure.RequestHandlerClass = handler(port, plain.server_address[1], hits)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
        for s in (plain, secure):
            threading.Thread(target=s.serve_forever, daemon=True).start()

        env = dict(os.environ, VELMORA_TEST_PLAIN_HITS=hits)
        cmd = sys.argv[1:]
        if os.path.basename(cmd[0]) == "wine-run":
            # Under Wine the test adds the certificate to the user's root store itself.
            env["VELMORA_TEST_REDIRECT_URL"] = "https://127.0.0.1:%d" % port
            env["VELMORA_TEST_REDIRECT_CERT"] = "Z:" + cert.replace("/", "\\")
        elif os.geteuid() == 0 and shutil.which("unshare") and os.path.exists(BUNDLE):
            env["VELMORA_TEST_REDIRECT_URL"] = "https://127.0.0.1:%d" % port
            cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" ' + BUNDLE + ' && exec "$@"', cert, *cmd]
        else:
            print("redirect_peer: no private trust store here (needs root and unshare); the cases skip",
                  flush=True)
        code = subprocess.run(cmd, env=env).returncode
        for s in (plain, secure):
            s.shutdown()
    sys.exit(code)


if __name__ == "__main__":
    main()
