#!/usr/bin/python3
"""A small llama-server for tests: its command line, `--help`, `/health` and
`/v1/chat/completions` (with the CORS answers the real server gives), without a model.
Like the real one it listens first and loads its model afterwards: until then every
request is answered 503 "Loading model".

Copied as `llama-server` into a `bin-vulkan` or `bin-x86` folder, it reads its
behaviour from `fake_llama.json` in its working folder (the program starts each
build with its own folder as working folder, so the two builds can differ) and
records what happened there: `argv.jsonl` (one line per server start, with the
mode and owner of its key file) and
`chat.jsonl` (one request body per line). Keys of `fake_llama.json`:

  help            "budget" | "reasoning" | "both" | "none" | "eol-stdout" |
                  "eol-stderr" | "hang" (sleeps 30 s)          default "budget"
                  ("budget" is an older build: Jinja off unless --jinja; the
                  builds that know --reasoning have Jinja on by default)
  accept_reasoning false: an older build that refuses `--reasoning`
  listen_delay_ms  connections are refused this long
  load_ms          after it listens, every request is answered 503 "Loading model"
                   this long (default 200)
  never_ready      /health answers 503 for ever
  ready_file       /health answers 503 until this file (in the working folder) exists
  check_model      false: do not fail on a missing or empty model file
  health_status    status of a ready /health (default 200)
  lines            [{"stream": "out"|"err", "text": ..., "hex": ..., "after_ms": n}]
                   written after the start (fatal lines, CRLF, invalid UTF-8, ...)
  flood            number of lines written to both streams right at the start
  exit_after_ms, exit_code   end by itself
  exit_file        end by itself (exit_code) once this file exists
  chat             {"status", "error", "content", "reasoning_content", "finish_reason",
                    "raw_body", "omit_choices", "delay_ms"}
                   ("error": the error object of a reply whose status is not 200)

Without a `content`, a chat reply is the user message with the Japanese words of a
small word list put into English; quoted placeholders and "<...>" tags pass through
unchanged. While the model thinks (thinking is on unless `--reasoning off`, or Jinja
renders the request's `chat_template_kwargs` {"enable_thinking": false}), the thoughts
come first: in `reasoning_content` under Jinja, as a "<think>" block in `content`
without it.

Run by hand with `--port N` (and `--host`), it serves with the same behaviour
read from the current folder.

With `--api-key-file F` (read at start-up, one key a line, "#" lines skipped) or
`--api-key K`, every request but OPTIONS and the public `/health` and `/v1/models`
needs `Authorization: Bearer <key>` (or `X-Api-Key`), as the real server asks; a
server still loading answers 503 first, as the real one does.
"""

import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HELP_COMMON = """----- common params -----

--jinja, --no-jinja                     use jinja template for chat (default: {jinja})
-h,    --help, --usage                  print usage and exit
-t,    --threads N                      number of threads to use during generation
-c,    --ctx-size N                     size of the prompt context
-m,    --model FNAME                    model path
--temp N                                temperature (default: 0.8)
--host HOST                             ip address to listen (default: 127.0.0.1)
--port PORT                             port to listen (default: 8080)
--reasoning-format FORMAT               controls whether thought tags are allowed
--api-key KEY                           API key to use for authentication (default: none)
--api-key-file FNAME                    path to file containing API keys, one per line (default: none)
"""
HELP_BUDGET = "--reasoning-budget N                    controls the amount of thinking allowed (default: -1)\n"
HELP_REASONING = "-rea,  --reasoning [on|off|auto]        use reasoning/thinking in the chat (default: auto)\n"

WORDS = [
    ("桜の木の下で", "under a cherry tree"), ("少女", "a girl"), ("猫", "a cat"), ("犬", "a dog"),
    ("が", " "), ("と", " and "), ("歩いている", " is walking"), ("言う", " says"), ("笑顔で", " smiling"),
    ("、", ", "), ("。", ". "),
]

START = time.monotonic()
LISTENING = None  # when it began to listen
CONFIG = {}
OPTS = {}
KEYS = []
PUBLIC_PATHS = ("/health", "/v1/health", "/models", "/v1/models", "/api/tags")


def load_config():
    try:
        with open("fake_llama.json", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(name, value):
    with open(name, "a", encoding="utf-8") as f:
        f.write(json.dumps(value, ensure_ascii=False) + "\n")


def write(stream, data):
    target = sys.stdout.buffer if stream == "out" else sys.stderr.buffer
    try:
        target.write(data)
        target.flush()
    except (BrokenPipeError, OSError):
        pass


def print_help(kind):
    if kind == "hang":
        time.sleep(30)
    text = HELP_COMMON.format(jinja="enabled" if jinja_by_default(kind) else "disabled")
    if kind in ("budget", "both"):
        text += HELP_BUDGET
    if kind in ("reasoning", "both"):
        text += HELP_REASONING
    if kind == "eol-stdout":
        write("out", (text + "-rea,  --reasoning").encode())
        return
    write("out", text.encode())
    if kind == "eol-stderr":
        write("err", b"load_backend: loaded CPU backend\n-rea,  --reasoning")


def jinja_by_default(kind):
    return kind in ("reasoning", "both", "eol-stdout", "eol-stderr")


def parse_args(argv):
    """The real server's flags; anything else ends it as the real one does."""
    valued = {"-m", "--model", "--ctx-size", "-c", "--port", "--host", "--temp", "--threads", "-t",
              "--reasoning-budget", "--api-key", "--api-key-file", "--alias"}
    opts = {}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--jinja", "--no-jinja"):
            opts["jinja"] = a == "--jinja"
            i += 1
            continue
        if a == "--reasoning" or a == "-rea":
            if CONFIG.get("accept_reasoning", True) is False or i + 1 >= len(argv):
                fail("error: invalid argument: " + a)
            if argv[i + 1] not in ("on", "off", "auto"):
                fail("error: invalid value for --reasoning: " + argv[i + 1])
            opts["--reasoning"] = argv[i + 1]
            i += 2
            continue
        if a not in valued or i + 1 >= len(argv):
            fail("error: invalid argument: " + a)
        opts[a] = argv[i + 1]
        i += 2
    return opts


def read_keys(opts):
    keys = [k for k in opts.get("--api-key", "").split(",") if k]
    if "--api-key-file" in opts:
        try:
            with open(opts["--api-key-file"], encoding="utf-8") as f:
                keys += [ln.strip() for ln in f if ln.strip() and not ln.startswith("#")]
        except OSError:
            fail("error: failed to open file '%s'" % opts["--api-key-file"])
    return keys


def fail(line, code=1):
    write("err", (line + "\n").encode())
    sys.exit(code)


def translate(text):
    out = text
    for ja, en in WORDS:
        out = out.replace(ja, en)
    return " ".join(out.split())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def cors(self):
        # The real server echoes the origin (an empty value without one).
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "")

    def reply(self, status, body, content_type="application/json; charset=utf-8"):
        data = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode()
        self.send_response(status)
        self.cors()
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def loading(self):
        loaded_at = LISTENING + CONFIG.get("load_ms", 200) / 1000
        if CONFIG.get("never_ready") or time.monotonic() < loaded_at:
            return True
        return "ready_file" in CONFIG and not os.path.exists(CONFIG["ready_file"])

    def refused(self):
        """True (after answering 401) when a key is asked for and this request lacks it."""
        if not KEYS or self.path in PUBLIC_PATHS:
            return False
        auth = self.headers.get("Authorization") or ""
        given = auth[len("Bearer "):] if auth.startswith("Bearer ") else self.headers.get("X-Api-Key")
        if given in KEYS:
            return False
        self.reply(401, {"error": {"code": 401, "message": "Invalid API Key", "type": "authentication_error"}})
        return True

    def unavailable(self):
        self.reply(503, {"error": {"code": 503, "message": "Loading model", "type": "unavailable_error"}})

    def do_OPTIONS(self):
        self.send_response(200)
        self.cors()
        self.send_header("Access-Control-Allow-Credentials", "true")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "*")
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        if self.loading():
            return self.unavailable()
        if self.refused():
            return
        if self.path != "/health":
            return self.reply(404, {"error": {"code": 404, "message": "File Not Found", "type": "not_found_error"}})
        status = CONFIG.get("health_status", 200)
        if status == 204:
            self.send_response(204)
            self.cors()
            self.end_headers()
            return
        self.reply(status, {"status": "ok"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        if self.loading():
            return self.unavailable()
        if self.refused():
            return
        if self.path != "/v1/chat/completions":
            return self.reply(404, {"error": {"code": 404, "message": "File Not Found", "type": "not_found_error"}})
        try:
            body = json.loads(raw.decode("utf-8"))
        except ValueError as e:
            return self.reply(500, {"error": {"code": 500, "message": "[json.exception.parse_error.101] " + str(e),
                                              "type": "server_error"}})
        record("chat.jsonl", body)
        chat = CONFIG.get("chat", {})
        time.sleep(chat.get("delay_ms", 0) / 1000)
        if "raw_body" in chat:
            return self.reply(chat.get("status", 200), chat["raw_body"].encode(), "text/plain")
        status = chat.get("status", 200)
        if status != 200:
            error = chat.get("error", {"code": status, "message": "scripted failure", "type": "server_error"})
            return self.reply(status, {"error": error})
        message = {"role": "assistant"}
        if "content" in chat:
            message["content"] = chat["content"]
            if "reasoning_content" in chat:
                message["reasoning_content"] = chat["reasoning_content"]
        else:
            user = [m.get("content", "") for m in body.get("messages", []) if m.get("role") == "user"]
            message["content"] = translate(user[-1] if user else "")
            if thinking(body):
                if jinja():
                    message["reasoning_content"] = "The user wants English."
                else:
                    message["content"] = "<think>\nThe user wants English.\n</think>\n\n" + message["content"]
        answer = {"id": "chatcmpl-fake", "object": "chat.completion", "created": int(time.time()),
                  "model": "Qwen3-4B-Q4_K_M.gguf",
                  "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
        if not chat.get("omit_choices"):
            answer["choices"] = [{"index": 0, "finish_reason": chat.get("finish_reason", "stop"), "message": message}]
        self.reply(200, answer)


def jinja():
    return OPTS.get("jinja", jinja_by_default(CONFIG.get("help", "budget")))


def thinking(body):
    """Whether the chat template asks the model to think for this request."""
    kwargs = body.get("chat_template_kwargs") if jinja() else None
    if isinstance(kwargs, dict) and "enable_thinking" in kwargs:
        return kwargs["enable_thinking"] is not False
    return OPTS.get("--reasoning") != "off"


def emit_lines():
    for line in CONFIG.get("lines", []):
        delay = line.get("after_ms", 0) / 1000 - (time.monotonic() - START)
        if delay > 0:
            time.sleep(delay)
        data = bytes.fromhex(line["hex"]) if "hex" in line else line.get("text", "").encode()
        write(line.get("stream", "err"), data)


def main():
    global CONFIG, OPTS, LISTENING, KEYS
    CONFIG = load_config()
    argv = sys.argv[1:]
    if argv and argv[0] in ("--help", "-h", "--usage"):
        print_help(CONFIG.get("help", "budget"))
        return 0
    opts = OPTS = parse_args(argv)
    KEYS = read_keys(opts)
    start = {"pid": os.getpid(), "cwd": os.getcwd(), "argv": argv}
    if "--api-key-file" in opts:
        st = os.lstat(opts["--api-key-file"])
        start["key_file"] = {"mode": oct(st.st_mode & 0o7777), "uid": st.st_uid}
    record("argv.jsonl", start)
    model = opts.get("-m") or opts.get("--model")
    if model is not None and CONFIG.get("check_model", True):
        try:
            size = os.path.getsize(model)
        except OSError:
            size = 0
        if size == 0:
            write("err", ("llama_model_load: error loading model: failed to open " + model + "\n").encode())
            write("err", b"llama_init_from_model: failed to load model\n")
            return 1
    for i in range(CONFIG.get("flood", 0)):
        write("out", ("flood out %d\n" % i).encode())
        write("err", ("flood err %d\n" % i).encode())
    threading.Thread(target=emit_lines, daemon=True).start()
    if "exit_after_ms" in CONFIG:
        def ender():
            time.sleep(CONFIG["exit_after_ms"] / 1000)
            os._exit(CONFIG.get("exit_code", 1))
        threading.Thread(target=ender, daemon=True).start()
    if "exit_file" in CONFIG:
        def watcher():
            while not os.path.exists(CONFIG["exit_file"]):
                time.sleep(0.02)
            os._exit(CONFIG.get("exit_code", 1))
        threading.Thread(target=watcher, daemon=True).start()
    time.sleep(CONFIG.get("listen_delay_ms", 0) / 1000)
    host = opts.get("--host", "127.0.0.1")
    port = int(opts.get("--port", "8080"))
    server = ThreadingHTTPServer((host, port), Handler)
    server.daemon_threads = True
    LISTENING = time.monotonic()
    write("err", ("main: server is listening on http://%s:%d - starting the main loop\n" % (host, port)).encode())
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
