"""A small client of chromedriver's HTTP interface (the W3C WebDriver
protocol) over the standard library: enough to load a page, run a script,
click an element and take a screenshot with Debian's headless Chromium."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
CHROMIUM_ARGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1400,1900",
]


class WebDriverError(Exception):
    pass


def find_browser():
    """(chromium, chromedriver) paths, or None where either is missing."""
    chromium = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    return (chromium, driver) if chromium and driver else None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    def __init__(self, chromium, chromedriver, log_path):
        self._profile = tempfile.mkdtemp(prefix="vq9-panel-chromium-")
        self._port = _free_port()
        self._log = open(log_path, "w")
        self._driver = subprocess.Popen(
            [chromedriver, "--port=%d" % self._port],
            stdout=self._log, stderr=subprocess.STDOUT)
        self._base = "http://127.0.0.1:%d" % self._port
        self.session = None
        try:
            self._wait_ready()
            options = {"binary": chromium,
                       "args": CHROMIUM_ARGS + ["--user-data-dir=" + self._profile]}
            answer = self._send("POST", "/session", {"capabilities": {"alwaysMatch": {
                "browserName": "chrome", "goog:chromeOptions": options}}}, timeout=90)
            self.session = "/session/" + answer["sessionId"]
        except BaseException:
            self.quit()
            raise

    def _wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._driver.poll() is not None:
                raise WebDriverError("chromedriver ended at start")
            try:
                if self._send("GET", "/status", timeout=2).get("ready"):
                    return
            except (OSError, WebDriverError):
                pass
            time.sleep(0.2)
        raise WebDriverError("chromedriver not ready within %d s" % timeout)

    def _send(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self._base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise WebDriverError("%s %s: %s" % (method, path, error.read().decode()[:500]))

    def get(self, url):
        self._send("POST", self.session + "/url", {"url": url}, timeout=60)

    def run(self, script, *args):
        """Runs a script body in the page; its `return` value comes back."""
        return self._send("POST", self.session + "/execute/sync",
                          {"script": script, "args": list(args)})

    def click(self, css):
        element = self._send("POST", self.session + "/element",
                             {"using": "css selector", "value": css})[ELEMENT_KEY]
        self._send("POST", "%s/element/%s/click" % (self.session, element), {})

    def set_window_size(self, width, height):
        self._send("POST", self.session + "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        png = base64.b64decode(self._send("GET", self.session + "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)

    def quit(self):
        try:
            if self.session:
                self._send("DELETE", self.session, timeout=20)
        except (OSError, WebDriverError):
            pass
        finally:
            self._driver.terminate()
            try:
                self._driver.wait(20)
            except subprocess.TimeoutExpired:
                self._driver.kill()
                self._driver.wait()
            self._log.close()
            shutil.rmtree(self._profile, ignore_errors=True)


def artifact_dir():
    path = os.environ.get("VQ9_PANEL_ARTIFACTS") or tempfile.gettempdir()
    os.makedirs(path, exist_ok=True)
    return path
