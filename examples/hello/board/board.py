"""Depends on the greeter: "/" shows what the greeter says right now, "/health" is up when the
greeter answers."""
import json
import sys
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 8612
GREETER = sys.argv[2] if len(sys.argv) > 2 else "http://127.0.0.1:8611/"


def ask_greeter():
    with urllib.request.urlopen(GREETER, timeout=2) as answer:
        return json.load(answer)


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        try:
            greeting = ask_greeter()
        except OSError as error:
            return self.answer(503, f"<p>The greeter does not answer: {error}</p>")
        if self.path == "/health":
            return self.answer(200, "ok")
        if self.path != "/":
            return self.answer(404, "not found")
        self.answer(200, f"<h1>Board</h1><p>The greeter says: <b>{greeting['message']}</b></p>")

    def answer(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    print(f"board listening on http://127.0.0.1:{PORT}/ (greeter: {GREETER})", flush=True)
    server.serve_forever()
