#!/usr/bin/env python3
"""Runs a command beside a TLS server on 127.0.0.1 whose certificate is
self-signed (made here with openssl), so that a client under test can be shown
to refuse it. The server's address is given to the command in
VELMORA_TEST_TLS_URL; the command's exit status is returned."""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading


def serve(listener, ctx):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        try:
            with ctx.wrap_socket(conn, server_side=True) as tls:
                # Only a client that wrongly trusted us gets this far.
                tls.recv(65536)
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
        except (ssl.SSLError, OSError):
            conn.close()


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: tls_peer.py command [args...]")
    with tempfile.TemporaryDirectory() as tmp:
        key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        threading.Thread(target=serve, args=(listener, ctx), daemon=True).start()
        env = dict(os.environ, VELMORA_TEST_TLS_URL="https://127.0.0.1:%d" % listener.getsockname()[1])
        code = subprocess.run(sys.argv[1:], env=env).returncode
        listener.close()
    sys.exit(code)


if __name__ == "__main__":
    main()
