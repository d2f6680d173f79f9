"""Starting and stopping the real service for end-to-end tests written in Python: the
translator simulator, server instances, and helper processes, all on loopback."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

SERVER_BIN = os.environ["TARNWHEEL_SERVER_BIN"]
SIM_BIN = os.environ["TRANSLATOR_SIM_BIN"]
TAIL_BIN = os.environ.get("TARNWHEEL_TAIL_BIN", "")
SOURCE_DIR = os.environ["TARNWHEEL_SOURCE_DIR"]
BUILT_WITH_DICTIONARY = os.environ.get("TARNWHEEL_WITH_DICTIONARY") == "1"

# ctest reports a test that exits with this status as skipped (SKIP_RETURN_CODE).
SKIP_STATUS = 77


def skip_whole_test(reason):
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP_STATUS)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, context=None, timeout=5):
    """(status, body) of a GET; OSError when nothing answers."""
    try:
        with urllib.request.urlopen(url, timeout=timeout, context=context) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if condition():
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def stop(process, sig=signal.SIGINT, timeout=10):
    """Stops one process that this test started, by its PID."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Instance:
    """One server with its own simulated translator link, on free loopback ports."""

    def __init__(self, directory, name, rate=200, sim_args=(), server_settings=""):
        self.directory = directory
        self.name = name
        self.socket_path = os.path.join(directory, f"{name}.sock")
        self.ws_port = free_port()
        self.rate = rate
        self.sim_args = list(sim_args)
        self.config = os.path.join(directory, f"{name}.toml")
        with open(self.config, "w") as f:
            f.write(f'[server]\nipc_socket_path = "{self.socket_path}"\nws_bind = "127.0.0.1:{self.ws_port}"\n'
                    f'{server_settings}[server.metrics]\nbind = "127.0.0.1:0"\n')
        self.sim = None
        self.server = None

    @property
    def address(self):
        return f"127.0.0.1:{self.ws_port}"

    @property
    def base(self):
        return f"http://{self.address}"

    def start_translator(self):
        self.sim = subprocess.Popen([SIM_BIN, "serve", "--socket", self.socket_path, "--rate", str(self.rate),
                                     *self.sim_args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_translator(self):
        stop(self.sim, signal.SIGTERM)

    def start_server(self):
        log = open(os.path.join(self.directory, f"{self.name}.log"), "a")
        self.server = subprocess.Popen([SERVER_BIN, "--config", self.config], stdout=log, stderr=subprocess.STDOUT,
                                       env={**os.environ, "NO_COLOR": "1"})
        log.close()

    def stop_server(self):
        stop(self.server)

    def start(self):
        self.start_translator()
        self.start_server()
        wait_for(self.healthy, 20, f"{self.name} to report a connected translator")
        return self

    def stop(self):
        if self.server:
            self.stop_server()
        if self.sim:
            self.stop_translator()

    def healthy(self):
        return http_get(self.base + "/health", timeout=2)[0] == 200

    def metric(self, sample):
        """The value of one sample of the instance's metrics, 0 when absent."""
        body = http_get(self.base + "/metrics")[1]
        for line in body.splitlines():
            if line.startswith(sample + " "):
                return float(line.split()[-1])
        return 0

    def subscribers(self):
        return int(self.metric("tarnwheel_server_subscribers_connected"))


def start_haproxy(config, directory, env):
    """HAProxy in the foreground with `config`, its "${NAME}" references taken from `env`."""
    log = open(os.path.join(directory, "haproxy.log"), "a")
    process = subprocess.Popen(["haproxy", "-db", "-f", config], stdout=log, stderr=subprocess.STDOUT,
                               env={**os.environ, **env})
    log.close()
    return process


def running(process, name):
    """True while `process` runs; an AssertionError naming it once it has exited."""
    if process.poll() is not None:
        raise AssertionError(f"{name} exited with status {process.returncode}")
    return True


def require(program, package):
    if not shutil.which(program):
        skip_whole_test(f"{program} is not installed (Debian package {package}; scripts/bootstrap.sh installs it)")


def open_subscription(address, path="/subscribe", source="127.0.0.1"):
    """A WebSocket opening handshake to HOST:PORT from the local address `source`: (the status
    code of the answer, 101 when admitted; the connected socket, for the caller to close)."""
    host, _, port = address.rpartition(":")
    s = socket.create_connection((host, int(port)), timeout=5, source_address=(source, 0))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {address}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    return int(head.split(b" ", 2)[1]), s


def handshake_status(address, path="/subscribe"):
    """The status code of a WebSocket opening handshake (101 when admitted); the connection
    is closed at once."""
    status, s = open_subscription(address, path)
    s.close()
    return status


def start_prometheus(directory, scrape_interval, rule_files, targets):
    """A real Prometheus on a free loopback port, its storage in `directory`, scraping the
    HOST:PORT `targets` (job "tarnwheel") and evaluating `rule_files` every scrape_interval
    (such as "1s"). Returns (process, base URL)."""
    port = free_port()
    config = os.path.join(directory, "prometheus.yml")
    with open(config, "w") as f:
        f.write(f"global:\n  scrape_interval: {scrape_interval}\n  evaluation_interval: {scrape_interval}\n"
                f"rule_files: [{', '.join(repr(r) for r in rule_files)}]\n"
                f"scrape_configs:\n  - job_name: tarnwheel\n"
                f"    static_configs:\n      - targets: [{', '.join(repr(t) for t in targets)}]\n")
    log = open(os.path.join(directory, "prometheus.log"), "a")
    process = subprocess.Popen(["prometheus", f"--config.file={config}", f"--web.listen-address=127.0.0.1:{port}",
                                f"--storage.tsdb.path={os.path.join(directory, 'tsdb')}"],
                               stdout=log, stderr=subprocess.STDOUT)
    log.close()
    base = f"http://127.0.0.1:{port}"
    wait_for(lambda: running(process, "prometheus") and http_get(base + "/-/ready", timeout=2)[0] == 200, 30,
             "Prometheus to be ready")
    return process, base
