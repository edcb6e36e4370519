"""The Kubernetes example (deploy/kubernetes): a structural check of every
manifest against the fields it uses and the restricted Pod Security level,
yamllint, and the Deployment with a Secret from make-secret started by
podman kube play: both instances read the Secret as nobody, relay, and the
apply sidecar opens the port table's second port.

podman kube play (4.3) cannot take the manifests exactly as written:
container ports need a bridge network (CNI with iptables) to be mapped, so
they are left out and each pod gets a private namespace with loopback
alone (--network none); it writes a Secret's data values to the files
without decoding them, so the Secret goes to its secret store decoded
(podman secret create); it applies neither defaultMode nor
fsGroup (its files are 0644), so the mode the kubelet gives is checked by
test_image.py's run of the image (0440, group 65534); and it runs neither
probes over HTTP nor the disruption budget nor the Services, which only
the structural check covers."""

import base64
import copy
import json
import re
import subprocess
import time
from pathlib import Path

import pytest
import yaml

from conftest import REPO, RUNTIME, limits, podman, probe

KUBE = REPO / "deploy" / "kubernetes"
IMAGE = "registry.example/ostrel-server:1.2.2"


def manifests():
    docs = []
    for f in sorted(KUBE.glob("*.yaml")):
        docs += [d for d in yaml.safe_load_all(f.read_text()) if d]
    return docs


def make_secret():
    out = subprocess.run([str(KUBE / "make-secret")], capture_output=True, text=True, check=True).stdout
    return yaml.safe_load(out)


def of_kind(docs, kind):
    return [d for d in docs if d["kind"] == kind]


def test_yamllint():
    r = subprocess.run(["yamllint", "-d", "{extends: relaxed, rules: {line-length: {max: 120}}}",
                        "-s", str(KUBE)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_secret_is_generated_with_random_passwords():
    a, b = make_secret(), make_secret()
    assert (a["apiVersion"], a["kind"], a["metadata"]["name"]) == ("v1", "Secret", "ostrel-config")
    files = {k: json.loads(base64.b64decode(v)) for k, v in a["data"].items()}
    other = {k: json.loads(base64.b64decode(v)) for k, v in b["data"].items()}
    assert set(files) == {"config.json", "ports.json"}
    first = files["config.json"]["port_password"]["8388"]
    assert len(base64.b64decode(first)) == 24
    assert files["ports.json"]["port_password"]["8388"] == first
    assert first != other["config.json"]["port_password"]["8388"]
    assert not list(KUBE.glob("secret*.yaml")), "no Secret with a fixed password in the tree"


def test_manifests_are_well_formed_and_restricted():
    docs = manifests()
    assert {(d["apiVersion"], d["kind"]) for d in docs} == {
        ("apps/v1", "Deployment"), ("v1", "Service"), ("policy/v1", "PodDisruptionBudget")}
    for d in docs:
        assert re.fullmatch(r"[a-z0-9]([-a-z0-9]*[a-z0-9])?", d["metadata"]["name"])
    (dep,) = of_kind(docs, "Deployment")
    labels = dep["spec"]["template"]["metadata"]["labels"]
    assert dep["spec"]["selector"]["matchLabels"].items() <= labels.items()
    pod = dep["spec"]["template"]["spec"]
    sc = pod["securityContext"]
    # Restricted: non-root, a seccomp profile, and per container no
    # escalation and no capabilities; the Secret readable through fsGroup.
    assert sc["runAsNonRoot"] is True and sc["runAsUser"] != 0
    assert sc["seccompProfile"] == {"type": "RuntimeDefault"}
    assert sc["fsGroup"] == sc["runAsGroup"]
    (vol,) = pod["volumes"]
    assert vol["secret"]["secretName"] == make_secret()["metadata"]["name"]
    assert vol["secret"]["defaultMode"] & 0o040 and not vol["secret"]["defaultMode"] & 0o007
    assert not any(k in pod for k in ("hostNetwork", "hostPID", "hostIPC"))
    names = {c["name"] for c in pod["containers"]}
    assert names == {"server", "metrics", "apply", "reloader"}
    ports = {}
    for c in pod["containers"]:
        csc = c["securityContext"]
        assert csc["allowPrivilegeEscalation"] is False
        assert csc["readOnlyRootFilesystem"] is True
        assert csc["capabilities"] == {"drop": ["ALL"]}
        for side in ("requests", "limits"):
            assert {"cpu", "memory"} <= c["resources"][side].keys(), (c["name"], side)
        assert c["image"] == IMAGE and c["imagePullPolicy"] == "IfNotPresent"
        for p in c.get("ports", []):
            assert len(p["name"]) <= 15 and p["protocol"] in ("TCP", "UDP")
            assert p["name"] not in ports
            ports[p["name"]] = (p["containerPort"], p["protocol"])
    server = next(c for c in pod["containers"] if c["name"] == "server")
    # UDP beside TCP on every relay port.
    relay = {n: v for n, v in ports.items() if v[0] in (8388, 8389)}
    assert sorted(relay.values()) == [(8388, "TCP"), (8388, "UDP"), (8389, "TCP"), (8389, "UDP")]
    assert "-u" in server["args"]
    assert "-core" not in server["args"], "the worker count follows the CPU limit"
    metrics_port = int(server["args"][server["args"].index("-metrics-address") + 1].rsplit(":", 1)[1])
    for probe_name, path in (("livenessProbe", "/-/healthy"), ("readinessProbe", "/-/ready")):
        get = server[probe_name]["httpGet"]
        assert get["path"] == path
        assert ports[get["port"]] == (metrics_port, "TCP")
    stop = server["lifecycle"]["preStop"]["exec"]["command"]
    assert stop[:2] == ["/bin/busybox", "sleep"]
    assert pod["terminationGracePeriodSeconds"] > int(stop[2]) + 30
    # The Services name ports the pod has, with the same protocol.
    for svc in of_kind(docs, "Service"):
        assert svc["spec"]["selector"].items() <= labels.items()
        for p in svc["spec"]["ports"]:
            assert ports[p["targetPort"]][1] == p.get("protocol", "TCP"), p
    (pdb,) = of_kind(docs, "PodDisruptionBudget")
    assert pdb["spec"]["selector"]["matchLabels"].items() <= labels.items()
    assert 0 < pdb["spec"]["minAvailable"] < dep["spec"]["replicas"]


@pytest.fixture(scope="module")
def played(image, tmp_path_factory):
    work = tmp_path_factory.mktemp("kube")
    secret = make_secret()
    secret["data"] = {k: base64.b64decode(v).decode() for k, v in secret["data"].items()}
    dep = copy.deepcopy(of_kind(manifests(), "Deployment")[0])
    for c in dep["spec"]["template"]["spec"]["containers"]:
        c.pop("ports", None)
    play = work / "play.yaml"
    play.write_text(yaml.safe_dump(dep))
    # The Secret as kube play's own secret store holds one (its data
    # values are written to the files as they stand).
    secret_file = work / "secret.yaml"
    secret_file.write_text(yaml.safe_dump(secret))
    # The same limits as test_image.py's, for every container kube play makes.
    nofile, nproc = (a.split("=", 1)[1] for a in limits()[1::2])
    conf = work / "containers.conf"
    conf.write_text(f'[containers]\ndefault_ulimits = ["nofile={nofile}", "nproc={nproc}"]\n')
    env_run = lambda *a, **kw: subprocess.run(["podman", "--runtime", RUNTIME, *a], capture_output=True,
                                              text=True, timeout=120, env={"CONTAINERS_CONF": str(conf),
                                                                           "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    podman("tag", image, IMAGE)
    env_run("kube", "down", str(play))
    podman("secret", "rm", "ostrel-config", check=False)
    podman("secret", "create", "ostrel-config", str(secret_file))
    r = env_run("kube", "play", "--network", "none", str(play))
    try:
        assert r.returncode == 0, r.stdout + r.stderr
        yield secret
    finally:
        env_run("kube", "down", str(play))
        podman("secret", "rm", "ostrel-config", check=False)
        podman("rmi", IMAGE, check=False)


def wait_for(what, check, timeout=30):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.2)


def test_kube_play_starts_both_instances_which_relay(played):
    config = json.loads(played["data"]["config.json"])
    table = json.loads(played["data"]["ports.json"])["port_password"]
    pods = [f"ostrel-server-pod-{i}" for i in range(2)]
    for pod in pods:
        server = f"{pod}-server"
        wait_for(f"{server} listening",
                 lambda: "server listening port 8388" in podman("logs", server, check=False).stderr
                 + podman("logs", server, check=False).stdout)
        infra = json.loads(podman("pod", "inspect", pod).stdout)["InfraContainerID"]
        pid = json.loads(podman("inspect", infra).stdout)[0]["State"]["Pid"]
        enter = ["nsenter", "-t", str(pid), "-n", "--"]
        password = config["port_password"]["8388"]
        assert probe(enter, "tcp", 8388, "chacha20-ietf", password) == "relayed"
        assert probe(enter, "udp", 8388, "chacha20-ietf", password) == "relayed"
        # The apply sidecar brings the table's second port within a round.
        wait_for(f"{pod}: 8389 from the apply sidecar",
                 lambda: probe(enter, "tcp", 8389, "chacha20-ietf", table["8389"]) == "relayed")
        spid = json.loads(podman("inspect", server).stdout)[0]["State"]["Pid"]
        status = Path(f"/proc/{spid}/status").read_text().splitlines()
        ids = [line.split()[1:] for line in status if line.startswith(("Uid:", "Gid:"))]
        assert ids == [["65534"] * 4] * 2, ids
