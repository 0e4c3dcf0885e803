#!/usr/bin/python3
"""Checks the deployment files in deploy/ against the relay they deploy.

  usage: check_deploy.py RELAY_BINARY DEPLOY_DIR

The systemd unit is run through `systemd-analyze verify` (in a scratch root
holding the system's units, the unit and the relay at its ExecStart path),
and a broken copy must fail the same check. The Kubernetes manifests are
parsed and their ports, probes, secret and drain compared with the relay's
own options (`zeq-relay --help`). Prints one line per check and closes with
"deploy: N passed, M failed".
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import yaml

results = []


def check(name, ok, detail=""):
    results.append(ok)
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok or not detail else ": " + detail))


def relay_options(relay):
    """The settings zeq-relay knows, with their defaults where it prints one."""
    out = subprocess.run([relay, "--help"], capture_output=True, text=True, timeout=10).stdout
    options = {}
    for line in out.splitlines():
        m = re.match(r"\s+(--[a-z-]+)(?:\s+\S+)?\s+.*?(?:\(([^()]*)\))?$", line)
        if m:
            options[m.group(1)] = m.group(2)
    return options


def args_of(words):
    """--name value pairs of a command line (every relay setting takes one)."""
    pairs = {}
    i = 0
    while i < len(words):
        if words[i].startswith("--") and i + 1 < len(words):
            pairs[words[i]] = words[i + 1]
            i += 2
        else:
            i += 1
    return pairs


def port_of(listen):
    return int(listen.rsplit(":", 1)[1])


def systemd_verify(relay, unit_path, exec_path):
    root = tempfile.mkdtemp(prefix="zeq-deploy-")
    try:
        shutil.copytree("/lib/systemd/system", os.path.join(root, "lib/systemd/system"), symlinks=True)
        os.makedirs(os.path.join(root, "etc/systemd/system"))
        shutil.copy(unit_path, os.path.join(root, "etc/systemd/system/zeq-relay.service"))
        if exec_path:
            target = os.path.join(root, exec_path.lstrip("/"))
            os.makedirs(os.path.dirname(target))
            shutil.copy(relay, target)
        run = subprocess.run(["systemd-analyze", "verify", "--root=" + root,
                              "/etc/systemd/system/zeq-relay.service"],
                             capture_output=True, text=True, timeout=60)
        return run.returncode, run.stderr
    finally:
        shutil.rmtree(root, ignore_errors=True)


def check_systemd(relay, deploy, options):
    unit_path = os.path.join(deploy, "systemd/zeq-relay.service")
    text = open(unit_path).read()
    logical = re.sub(r"\\\n\s*", " ", text)
    settings = {}
    for line in logical.splitlines():
        if "=" in line and not line.startswith("#") and not line.startswith("["):
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    exec_words = shlex.split(settings["ExecStart"][0])
    exec_path = exec_words[0]

    code, err = systemd_verify(relay, unit_path, exec_path)
    check("systemd-analyze verify passes", code == 0, err)
    broken = tempfile.NamedTemporaryFile("w", suffix=".service", delete=False)
    broken.write(text.replace("[Service]", "[Service]\nExecStartPre=/nonexistent/zeq-relay-check"))
    broken.close()
    code, _ = systemd_verify(relay, broken.name, exec_path)
    os.unlink(broken.name)
    check("systemd-analyze verify fails a unit with a missing program", code != 0)

    for key, value in [("DynamicUser", "yes"), ("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                       ("ProtectHome", "yes"), ("PrivateTmp", "yes"), ("KillSignal", "SIGTERM")]:
        check("unit sets %s=%s" % (key, value), settings.get(key) == [value], str(settings.get(key)))
    args = args_of(exec_words[1:])
    unknown = [name for name in args if name not in options]
    check("unit uses only options the relay knows", not unknown, str(unknown))
    credential = settings.get("LoadCredential", [""])[0].split(":", 1)[0]
    check("secret comes from a credential file",
          bool(credential) and args.get("--secret-file") == "%d/" + credential, str(args.get("--secret-file")))
    check("no secret in the environment or on the command line",
          "ZEQ_RELAY_SECRET" not in text and "Environment" not in settings)
    stop = int(settings.get("TimeoutStopSec", ["0"])[0])
    check("stop timeout is longer than the drain", stop > int(args.get("--drain-seconds", options["--drain-seconds"])),
          str(stop))


def check_kubernetes(deploy, options):
    docs = list(yaml.safe_load_all(open(os.path.join(deploy, "kubernetes/zeq-relay.yaml"))))
    kinds = {doc["kind"]: doc for doc in docs if doc}
    check("manifests hold a Deployment and a Service", set(kinds) >= {"Deployment", "Service"}, str(list(kinds)))
    deployment, service = kinds["Deployment"], kinds["Service"]
    pod = deployment["spec"]["template"]
    check("Deployment selects its own pods",
          deployment["spec"]["selector"]["matchLabels"].items() <= pod["metadata"]["labels"].items())
    check("Service selects the Deployment's pods", service["spec"]["selector"].items() <= pod["metadata"]["labels"].items())
    container = pod["spec"]["containers"][0]
    args = args_of(container["args"])
    unknown = [name for name in args if name not in options]
    check("container uses only options the relay knows", not unknown, str(unknown))
    tcp = int(args.get("--tcp-port", options["--tcp-port"]))
    udp = int(args.get("--udp-port", options["--udp-port"]))
    metrics = port_of(args["--metrics-listen"]) if "--metrics-listen" in args else None
    ports = {p["name"]: p for p in container["ports"]}
    check("container TCP port is the relay's --tcp-port",
          ports.get("relay-tcp", {}).get("containerPort") == tcp and ports["relay-tcp"].get("protocol") == "TCP")
    check("container UDP port is the relay's --udp-port",
          ports.get("relay-udp", {}).get("containerPort") == udp and ports["relay-udp"].get("protocol") == "UDP")
    check("container metrics port is the relay's --metrics-listen",
          metrics is not None and ports.get("metrics", {}).get("containerPort") == metrics)
    service_ports = {p["name"]: p for p in service["spec"]["ports"]}
    for name in ("relay-tcp", "relay-udp", "metrics"):
        sp = service_ports.get(name, {})
        target = sp.get("targetPort")
        check("Service port %s reaches the container's" % name,
              (target == name or target == ports[name]["containerPort"]) and
              sp.get("protocol") == ports[name]["protocol"] and sp.get("port") == ports[name]["containerPort"])
    for probe, path in (("livenessProbe", "/healthz"), ("readinessProbe", "/readyz")):
        get = container.get(probe, {}).get("httpGet", {})
        port = get.get("port")
        check("%s asks %s on the metrics port" % (probe, path),
              get.get("path") == path and (port == "metrics" or port == metrics), str(get))
    secret_arg = args.get("--secret-file", "")
    mounts = {m["name"]: m for m in container.get("volumeMounts", [])}
    volumes = {v["name"]: v for v in pod["spec"].get("volumes", [])}
    from_secret = [name for name, v in volumes.items() if "secret" in v and name in mounts and
                   secret_arg.startswith(mounts[name]["mountPath"].rstrip("/") + "/")]
    check("--secret-file lies in a mounted Secret", bool(from_secret), secret_arg)
    env_text = yaml.safe_dump(container.get("env", []))
    check("no secret in the environment or the arguments",
          "ZEQ_RELAY_SECRET" not in env_text and all("secret" not in a.lower() or a.startswith("/") or a == "--secret-file"
                                                      for a in container["args"]))
    pre_stop = " ".join(container.get("lifecycle", {}).get("preStop", {}).get("exec", {}).get("command", []))
    check("preStop starts the drain and waits for the relay", "kill -TERM 1" in pre_stop and "kill -0 1" in pre_stop,
          pre_stop)
    drain = int(args.get("--drain-seconds", options["--drain-seconds"]))
    grace = pod["spec"].get("terminationGracePeriodSeconds", 30)
    check("termination grace period is longer than the drain", grace > drain, "%s <= %s" % (grace, drain))
    security = container.get("securityContext", {})
    check("container cannot gain privileges and has a read-only root",
          security.get("allowPrivilegeEscalation") is False and security.get("readOnlyRootFilesystem") is True)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    relay, deploy = sys.argv[1], sys.argv[2]
    options = relay_options(relay)
    check("relay --help lists its settings", {"--tcp-port", "--udp-port", "--metrics-listen",
                                              "--drain-seconds", "--secret-file"} <= set(options), str(options))
    for part in (check_systemd, check_kubernetes):
        try:
            part(relay, deploy, options) if part is check_systemd else part(deploy, options)
        except Exception as error:  # a file that cannot be read or lacks a part fails, not crashes
            check(part.__name__ + " could read the files", False, repr(error))
    passed = sum(1 for ok in results if ok)
    print("deploy: %d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
