"""A small Kubernetes API server on loopback that speaks the custom-objects paths.

It keeps custom resources in memory and answers the real ``kubernetes`` client:

- GET / PATCH / PUT / DELETE  /apis/{group}/{version}/namespaces/{ns}/{plural}/{name}
- GET / PATCH / PUT           /apis/{group}/{version}/namespaces/{ns}/{plural}/{name}/scale
- GET / POST                  /apis/{group}/{version}/namespaces/{ns}/{plural}

Tests seed resources with ``put``, script failures with ``fail_next`` and read
the requests that arrived in ``requests``. ``on_scale`` lets a test react to a
scale patch (for instance, publish endpoints a few polls later).
``scale_field`` names the field of the resource's spec that the scale subresource maps to, as a
custom resource definition's ``specReplicasPath`` does (default ``replicas``).
"""
import copy
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_PATH = re.compile(
    r"^/apis/(?P<group>[^/]+)/(?P<version>[^/]+)/namespaces/(?P<ns>[^/]+)/(?P<plural>[^/]+)"
    r"(?:/(?P<name>[^/]+))?(?:/(?P<sub>scale|status))?/?$"
)


def _merge(target, patch):
    """JSON merge patch (RFC 7386)."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    if not isinstance(target, dict):
        target = {}
    for k, v in patch.items():
        if v is None:
            target.pop(k, None)
        else:
            target[k] = _merge(target.get(k), v)
    return target


class KubeApiServer:
    def __init__(self):
        self.objects = {}  # (group, version, ns, plural, name) -> dict
        self.requests = []  # (method, path, body)
        self.failures = []  # [(method or None, path regex or None, status, count)]
        self.on_scale = None  # callable(key, obj, replicas)
        self.on_get = None  # callable(key, obj) before a GET answers
        self.scale_field = "replicas"  # spec.<scale_field> is the scale subresource's replica count
        self.lock = threading.RLock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _body(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if n else b""
                return json.loads(raw) if raw else None

            def _send(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _handle(self, method):
                body = self._body() if method in ("PATCH", "PUT", "POST") else None
                path = self.path.split("?", 1)[0]
                with server.lock:
                    server.requests.append((method, path, body, dict(self.headers)))
                    status = server._take_failure(method, path)
                if status:
                    return self._send(status, {"kind": "Status", "apiVersion": "v1", "status": "Failure",
                                               "message": f"scripted failure {status}", "code": status})
                m = _PATH.match(path)
                if not m:
                    return self._send(404, {"kind": "Status", "code": 404, "message": "unknown path"})
                return self._send(*server._dispatch(method, m, body))

            def do_GET(self):
                self._handle("GET")

            def do_PATCH(self):
                self._handle("PATCH")

            def do_PUT(self):
                self._handle("PUT")

            def do_POST(self):
                self._handle("POST")

            def do_DELETE(self):
                self._handle("DELETE")

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    # -- control -----------------------------------------------------------
    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def reset(self):
        with self.lock:
            self.objects.clear()
            self.requests.clear()
            self.failures.clear()
            self.on_scale = None
            self.on_get = None
            self.scale_field = "replicas"

    def put(self, group, version, ns, plural, name, obj):
        obj = copy.deepcopy(obj)
        obj.setdefault("metadata", {}).setdefault("name", name)
        obj["metadata"].setdefault("namespace", ns)
        with self.lock:
            self.objects[(group, version, ns, plural, name)] = obj
        return obj

    def get(self, group, version, ns, plural, name):
        with self.lock:
            return copy.deepcopy(self.objects.get((group, version, ns, plural, name)))

    def fail_next(self, status, method=None, path=None, count=1):
        """The next `count` requests matching method/path regex answer `status`."""
        with self.lock:
            self.failures.append([method, re.compile(path) if path else None, status, count])

    def write_kubeconfig(self, path, namespace="default"):
        cfg = {
            "apiVersion": "v1",
            "kind": "Config",
            "clusters": [{"name": "local", "cluster": {"server": self.url}}],
            "users": [{"name": "tester", "user": {"token": "local-test-token"}}],
            "contexts": [{"name": "local", "context": {"cluster": "local", "user": "tester", "namespace": namespace}}],
            "current-context": "local",
        }
        with open(path, "w") as f:
            json.dump(cfg, f)
        return str(path)

    # -- internals ---------------------------------------------------------
    def _take_failure(self, method, path):
        for f in self.failures:
            fm, fp, status, count = f
            if (fm is None or fm == method) and (fp is None or fp.search(path)):
                f[3] -= 1
                if f[3] <= 0:
                    self.failures.remove(f)
                return status
        return None

    def _dispatch(self, method, m, body):
        g, v, ns, plural, name, sub = (m.group(k) for k in ("group", "version", "ns", "plural", "name", "sub"))
        not_found = (404, {"kind": "Status", "apiVersion": "v1", "status": "Failure", "reason": "NotFound",
                           "message": f'{plural}.{g} "{name}" not found', "code": 404})
        with self.lock:
            if name is None:
                if method == "GET":
                    items = [copy.deepcopy(o) for (gg, vv, nn, pp, _), o in self.objects.items()
                             if (gg, vv, nn, pp) == (g, v, ns, plural)]
                    return 200, {"apiVersion": f"{g}/{v}", "kind": "List", "items": items}
                if method == "POST":
                    nm = body["metadata"]["name"]
                    if (g, v, ns, plural, nm) in self.objects:
                        return 409, {"kind": "Status", "code": 409, "reason": "AlreadyExists"}
                    return 201, self.put(g, v, ns, plural, nm, body)
                return 405, {"kind": "Status", "code": 405}
            key = (g, v, ns, plural, name)
            obj = self.objects.get(key)
            if obj is None:
                return not_found
            if method == "GET" and self.on_get:
                self.on_get(key, obj)
            if sub == "scale":
                if method == "GET":
                    return 200, self._scale_view(obj)
                patch = body or {}
                replicas = (patch.get("spec") or {}).get("replicas")
                if replicas is not None:
                    obj.setdefault("spec", {})[self.scale_field] = replicas
                    if self.on_scale:
                        self.on_scale(key, obj, replicas)
                return 200, self._scale_view(obj)
            if method == "GET":
                return 200, copy.deepcopy(obj)
            if method in ("PATCH", "PUT"):
                if method == "PUT":
                    self.objects[key] = copy.deepcopy(body)
                else:
                    _merge(obj, body or {})
                return 200, copy.deepcopy(self.objects[key])
            if method == "DELETE":
                del self.objects[key]
                return 200, {"kind": "Status", "status": "Success"}
            return 405, {"kind": "Status", "code": 405}

    def _scale_view(self, obj):
        spec = obj.get("spec") or {}
        status = obj.get("status") or {}
        return {
            "apiVersion": "autoscaling/v1",
            "kind": "Scale",
            "metadata": {"name": obj["metadata"]["name"], "namespace": obj["metadata"].get("namespace")},
            "spec": {"replicas": spec.get(self.scale_field, 0)},
            "status": {"replicas": status.get("replicas", spec.get(self.scale_field, 0))},
        }
