#!/usr/bin/env python3
"""The main job on a local device, step by step, as a person meets it.

Makes a fresh device (not a Pocket PC, so desktop entries are made), a test
CA in the device's ROOT store, the gateway stand-in with its echo service,
and the test portal over HTTPS with a sample set of published applications;
seeds the agent key as a provisioned device has it; then runs the agent:
logon through the device screen, the entries and file types it makes, a
Start Menu tap, a desktop starter copy, a document of a registered type,
"Korvel.lnk", a changed application set and a refresh, logoff and "-clean".

Each step checks what it shows (device tree, registry, the engine
stand-in's record, the echo service's bytes, the portal's request log) and
prints how long it took. Exit codes: 0 every step passed, 1 a step failed,
3 a step needs a piece of the system that is not built yet, 2 wrong use.

  main_job.py --source <repo> --build <build tree> --device <device folder>
              [--configure <preset>] [--batch]

--configure builds the tree with that CMake preset first. --batch answers
the logon dialog itself; otherwise, on a terminal, the person at the
terminal types the answer. The device folder is made afresh (an existing
device there is removed first).
"""

import argparse
import getpass
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# What a step waits for at most, in seconds (generous: machines under load).
BOUND = 120

USER = "alice"
PASSWORD = "Sample-Pass-1"
DOMAIN = "KORVEL"
ECHO_TEXT = "hello through the gateway"
GATEWAY_NAME = "gateway.korvel.test"
PLATFORM = "handheld"  # any platform type but "pocketpc"

AGENT_KEY = r"Software\Korvel\Program Quadrel Agent"
PROGRAM_FOLDER = "\\Program Files\\Korvel\\"
LOGON_TITLE = "   Enter Account Info   "
LOGON_USER, LOGON_PASSWORD, LOGON_DOMAIN, LOGON_OK = 1003, 1004, 1005, 1
SHEET_TITLE = "Program Quadrel Agent Properties"
SHEET_TABS, REFRESH_POLL_BOX, REFRESH_HOURS_EDIT = 0x3020, 114, 115
REFRESH_HOURS = 3

# A file type the device has before the agent comes: an application of the
# sample set takes ".txt" over, and logoff and "-clean" must give it back.
DEVICE_TXT_CLASS = "txtfile"
DEVICE_TXT_COMMAND = '"\\Windows\\pword.exe" "%1"'


class Failed(Exception):
    """A step did not show what it should."""


class Waiting(Exception):
    """A step needs a piece of the system that is not built yet."""


# --- The sample set -------------------------------------------------------------

def icon_text(seed):
    """A 32 x 32 icon as the portal sends it: 256 mask letters, 1024 colour letters."""
    mask = "A" * 256
    colours = "".join(chr(ord("A") + ((x + y + seed) % 16)) for y in range(32) for x in range(32))
    return mask + colours


def remote_app(name, folder, desktop, file_types=(), icon=0):
    types = "".join(
        '<FileType name="%s">%s</FileType>' % (
            type_name, "".join("<FileExtension>%s</FileExtension>" % e for e in extensions))
        for type_name, extensions in file_types)
    return (
        "<AppData><InName>%s</InName><FName>%s</FName><ClientType>vex30</ClientType>"
        '<Details><Settings appisdisabled="false"><Folder>%s</Folder>'
        "<Description>%s on the farm</Description>"
        '<AppInStartmenu value="true" root="programs">Korvel</AppInStartmenu>'
        '<AppOnDesktop value="%s"/><PublisherName>Farm1</PublisherName></Settings>'
        "%s<Icon>%s</Icon></Details></AppData>\n" % (
            name, name, folder, name, "true" if desktop else "false", types, icon_text(icon)))


def content_app(name, address):
    return (
        "<AppData><InName>%s</InName><FName>%s</FName><ClientType>content</ClientType>"
        '<Details><ContentSettings appisdisabled="false"><Folder>%s</Folder>'
        "<Description>%s</Description><ContentAddress>%s</ContentAddress>"
        '<AppInStartmenu value="true" root="programs">Korvel</AppInStartmenu>'
        '<AppOnDesktop value="false"/></ContentSettings>'
        "<Icon>%s</Icon></Details></AppData>\n" % (
            name, name, APPS[name]["folder"], name, address, icon_text(9)))


def application_set(apps):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<TarnelProtocol version="4.1"><ResponseAppData><AppDataSet>\n'
            + "".join(apps) + "</AppDataSet></ResponseAppData></TarnelProtocol>\n")


# The sample set: each application's folder, whether it asks for a desktop
# entry, and its file types (content applications have none).
APPS = {
    "Notepad": {"folder": "Office", "desktop": True, "types": [("TextDocument", [".txt"])]},
    "Report Viewer": {"folder": "Office", "desktop": False,
                      "types": [("KorvelReport", [".kvr", ".kvq"])]},
    "Calculator": {"folder": "Tools", "desktop": True, "types": []},
    "Handbook": {"folder": "Documents", "desktop": False, "content": True},
}


def sample_apps(portal_url):
    apps = {}
    for number, (name, app) in enumerate(APPS.items()):
        if app.get("content"):
            apps[name] = content_app(name, portal_url + "/handbook.html")
        else:
            apps[name] = remote_app(name, app["folder"], app["desktop"], app["types"], number)
    return apps


def configuration(portal_url):
    return """<?xml version="1.0" encoding="UTF-8"?>
<QDAgent_Configuration>
  <FolderDisplay>
    <StartMenuDisplay><Enabled>true</Enabled><RootFolder root="programs">Korvel</RootFolder></StartMenuDisplay>
    <DesktopDisplay><Enabled>true</Enabled><Icon><Name>Korvel Apps</Name></Icon></DesktopDisplay>
  </FolderDisplay>
  <ConfigurationFile>
    <Location>%(url)s/Korvel/QDAgent/config.xml</Location>
    <Refresh><Poll><Enabled>false</Enabled><Period>12</Period></Poll></Refresh>
  </ConfigurationFile>
  <Request>
    <Enumeration><Location>%(url)s/Korvel/enum</Location>
      <Refresh><OnApplicationStart>true</OnApplicationStart>
        <OnResourceRequest>false</OnResourceRequest></Refresh></Enumeration>
    <Resource><Location>%(url)s/Korvel/launch</Location></Resource>
    <Reconnect><Location>%(url)s/Korvel/reconnect</Location></Reconnect>
  </Request>
  <Logon><LogonMethod>prompt</LogonMethod><EnableSavePassword>false</EnableSavePassword></Logon>
  <UserInterface><ServerSettings>true</ServerSettings><RefreshSettings>true</RefreshSettings></UserInterface>
  <FileCleanup><Logoff>true</Logoff><Exit>false</Exit></FileCleanup>
</QDAgent_Configuration>
""" % {"url": portal_url}


def connection_file(gateway_port, echo_port):
    # Every launch gets its own engine: a running session refuses to share.
    return ("[ApplicationServers]\r\nSession=\r\n\r\n[Session]\r\nAddress=10.0.0.5\r\n"
            "Username=%s\r\nDomain=%s\r\nStandInShare=refuse\r\n"
            "StandInGatewayPort=%d\r\nStandInGatewayName=%s\r\n"
            "StandInEchoPort=%d\r\nStandInEchoText=%s\r\n" % (
                USER, DOMAIN, gateway_port, GATEWAY_NAME, echo_port, ECHO_TEXT))


# --- Helpers ----------------------------------------------------------------------

def host_processes():
    """(pid, program) of every host process whose program can be read."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            yield int(name), os.readlink(os.path.join("/proc", name, "exe"))
        except OSError:
            continue


def say(text=""):
    print(text, flush=True)


def wait_for(condition, what, bound=BOUND):
    """Polls until condition() gives a true value, which it returns."""
    deadline = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failed("%s did not happen within %d s" % (what, bound))
        time.sleep(0.05)


def parse_registry(text):
    """The "device reg dump" text as {key: {value name: text}}."""
    keys = {}
    current = None
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1], {})
        elif current is not None and " = " in line:
            name, value = line.split(" = ", 1)
            # "@" is the key's default value.
            current["" if name == "@" else name.strip('"')] = value
    return keys


def leaf(device_path):
    """The last part of a device path."""
    return device_path.rsplit("\\", 1)[-1]


def value_text(value):
    """The text of a REG_SZ value as the dump shows it (None for other types)."""
    match = re.match(r'REG_SZ "(.*)"$', value or "")
    return match.group(1) if match else None


class Scenario:
    def __init__(self, args):
        self.source = os.path.abspath(args.source)
        self.build = os.path.abspath(args.build)
        self.device = os.path.abspath(args.device)
        self.configure = args.configure
        self.interactive = not args.batch and sys.stdin.isatty()
        self.work = os.path.join(self.device, "mainjob")
        self.tool_path = os.path.join(self.build, "standins", "device", "device")
        self.env = dict(os.environ, KORVEL_DEVICE_ROOT=self.device)
        self.children = []  # host processes this run started (portal, gateway)
        self.portal_url = None
        self.gateway_port = self.echo_port = 0
        self.engines_seen = set()
        self.echo_count = 0
        self.file_types_before = None
        self.launches = 0

    # --- the device ---

    def host(self, device_path):
        """The host path of a device path (folders as the device tool made them)."""
        return os.path.join(self.device, "fs", *[p for p in device_path.split("\\") if p])

    def find_host(self, device_path):
        """The host path of an existing device path, matched without case; None when absent."""
        here = os.path.join(self.device, "fs")
        for part in [p for p in device_path.split("\\") if p]:
            try:
                names = os.listdir(here)
            except OSError:
                return None
            match = [n for n in names if n.lower() == part.lower()]
            if not match:
                return None
            here = os.path.join(here, match[0])
        return here

    def tool(self, *words, check=True, bound=BOUND):
        """Runs the device tool; its output. Its output goes to a file, not a
        pipe, so programs it starts do not hold this run up."""
        with tempfile.TemporaryFile(mode="w+") as out:
            try:
                done = subprocess.run([self.tool_path, *words], env=self.env, stdout=out,
                                      stderr=subprocess.STDOUT, timeout=bound)
            except subprocess.TimeoutExpired:
                raise Failed("device %s took more than %d s" % (" ".join(words), bound))
            out.seek(0)
            text = out.read()
        if check and done.returncode != 0:
            raise Failed("device %s failed (%d): %s" % (" ".join(words), done.returncode,
                                                        text.strip()))
        return text

    def registry(self, root):
        return parse_registry(self.tool("reg", "dump", root))

    def device_files(self, device_folder):
        """Every file below a device folder, as device paths."""
        top = self.find_host(device_folder)
        found = []
        if top is None:
            return found
        fs_root = os.path.join(self.device, "fs")
        for folder, _, names in os.walk(top):
            for name in names:
                found.append("\\" + os.path.relpath(os.path.join(folder, name), fs_root)
                             .replace("/", "\\"))
        return sorted(found)

    def program(self, name):
        return self.find_host(PROGRAM_FOLDER + name)

    def needs_program(self, name, area):
        if self.program(name) is None:
            raise Waiting("%s is not built yet: it waits for %s to land on main" % (name, area))

    # --- records ---

    def engine_records(self):
        folder = os.path.join(self.device, "standins")
        records = {}
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if name.startswith("gvvexce-") and name.endswith(".log"):
                    with open(os.path.join(folder, name), encoding="utf-8",
                              errors="replace") as f:
                        records[name] = f.read().splitlines()
        return records

    def portal_requests(self):
        folder = os.path.join(self.work, "portal-control", "requests")
        requests = []
        if os.path.isdir(folder):
            for name in sorted(n for n in os.listdir(folder) if not n.startswith(".")):
                entry = {"number": name}
                for part in ("method", "target", "body", "xml"):
                    path = os.path.join(folder, name, part)
                    if os.path.exists(path):
                        with open(path, "rb") as f:
                            entry[part] = f.read().decode("utf-8", "replace")
                # The document: a form's decoded "xmlDocument", or the body itself.
                entry.setdefault("xml", entry.get("body", ""))
                requests.append(entry)
        return requests

    def echo_bytes(self):
        path = os.path.join(self.work, "echo.log")
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    # --- host processes ---

    def start_child(self, words, log, ready):
        """Starts a host process with its output in `log`; waits for the
        line beginning `ready` and returns it."""
        out = open(log, "w+")
        child = subprocess.Popen(words, env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        self.children.append(child)

        def line():
            if child.poll() is not None:
                raise Failed("%s ended at once: %s" % (words[0], open(log).read().strip()))
            for text in open(log).read().splitlines():
                if text.startswith(ready):
                    return text
            return None
        return wait_for(line, "%s's %s line" % (os.path.basename(words[0]), ready))

    def stop_children(self):
        for child in self.children:
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        self.children = []

    def device_processes(self):
        """Host processes running a program of this device's file system."""
        fs_root = os.path.realpath(os.path.join(self.device, "fs")) + os.sep
        return [(pid, os.path.basename(exe)) for pid, exe in host_processes()
                if exe.startswith(fs_root)]

    def device_kernels(self):
        """The device kernels serving this run's device."""
        device = os.path.realpath(self.device)
        found = []
        for pid, exe in host_processes():
            if os.path.basename(exe) != "device-kernel":
                continue
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    words = f.read().split(b"\0")
                cwd = os.readlink("/proc/%d/cwd" % pid)
            except OSError:
                continue
            for at, word in enumerate(words[:-1]):
                named = os.path.join(cwd, os.fsdecode(words[at + 1]))
                if word == b"--device" and os.path.realpath(named) == device:
                    found.append((pid, "device kernel"))
                    break
        return found

    def end_device_processes(self):
        """Ends what this run's device still runs (engines, seslaunch, the agent),
        then its kernel: a kernel left to end by itself once its last client went
        may still write its lock file into a device folder being removed."""
        for find in (self.device_processes, self.device_kernels):
            for _ in range(50):
                running = find()
                if not running:
                    break
                for pid, _ in running:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.1)

    # --- the steps -----------------------------------------------------------------

    def step_build(self):
        if not self.configure:
            say("    using the build in %s" % self.build)
            return
        subprocess.run(["cmake", "--preset", self.configure], cwd=self.source, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", self.configure], cwd=self.source,
                       check=True)

    def step_device(self):
        if os.path.exists(self.device):
            if not os.path.exists(os.path.join(self.device, "profile")):
                raise Failed("%s exists and is no device: not removing it" % self.device)
            self.end_device_processes()
            shutil.rmtree(self.device)
        self.tool("create")
        self.tool("profile", "platform=" + PLATFORM)
        self.tool("install", self.build)
        os.makedirs(self.work)
        # The device's own association for ".txt", which an application takes over.
        self.tool("reg", "set", "HKCR", ".txt", "", "REG_SZ", DEVICE_TXT_CLASS)
        self.tool("reg", "set", "HKCR", DEVICE_TXT_CLASS + r"\Shell\Open\Command", "", "REG_SZ",
                  DEVICE_TXT_COMMAND)
        say("    device at %s, platform \"%s\" (not a Pocket PC)" % (self.device, PLATFORM))
        for path in self.device_files(PROGRAM_FOLDER):
            say("      " + path)
        say("    HKCR\\.txt opens with %s" % DEVICE_TXT_COMMAND)

    def openssl(self, *words):
        done = subprocess.run(["openssl", *words], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise Failed("openssl %s failed: %s" % (words[0], done.stdout.strip()))

    def server_certificate(self, folder, stem, name, extensions):
        key = os.path.join(folder, stem + ".key")
        request = os.path.join(folder, stem + ".csr")
        certificate = os.path.join(folder, stem + ".pem")
        ext = os.path.join(folder, stem + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n"
                    "keyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE\n" % extensions)
        self.openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=" + name)
        self.openssl("x509", "-req", "-in", request, "-CA", os.path.join(folder, "ca.pem"),
                     "-CAkey", os.path.join(folder, "ca.key"), "-CAcreateserial", "-out",
                     certificate, "-days", "30", "-extfile", ext)
        return certificate, key

    def step_certificates(self):
        folder = os.path.join(self.work, "certificates")
        os.makedirs(folder)
        self.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", os.path.join(folder, "ca.key"), "-out",
                     os.path.join(folder, "ca.pem"), "-days", "30", "-subj",
                     "/CN=Korvel Sample Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.portal_certificate = self.server_certificate(folder, "portal", "localhost",
                                                          "DNS:localhost,IP:127.0.0.1")
        gateway = self.server_certificate(folder, "gateway", GATEWAY_NAME, "DNS:" + GATEWAY_NAME)
        root_store = self.host(r"\Windows\Certificates\CurrentUser\ROOT")
        my_store = self.host(r"\Windows\Certificates\LocalMachine\MY")
        os.makedirs(root_store)
        os.makedirs(my_store)
        shutil.copy(os.path.join(folder, "ca.pem"), os.path.join(root_store, "sample-ca.pem"))
        self.gateway_certificate = os.path.join(my_store, "gateway.pem")
        with open(self.gateway_certificate, "w") as out:
            for part in gateway:
                out.write(open(part).read())
        say("    test CA \"Korvel Sample Test CA\" in the device's ROOT store")
        say("    certificates for the portal (localhost) and the gateway (%s)" % GATEWAY_NAME)

    def step_gateway(self):
        program = os.path.join(self.build, "standins", "gateway", "gateway")
        ready = self.start_child(
            [program, "--certificate", self.gateway_certificate, "--echo-log",
             os.path.join(self.work, "echo.log")],
            os.path.join(self.work, "gateway.out"), "READY ")
        ports = dict(word.split("=") for word in ready.split()[1:])
        self.gateway_port, self.echo_port = int(ports["gateway"]), int(ports["echo"])
        say("    gateway on 127.0.0.1:%d over TLS, echo service on 127.0.0.1:%d" % (
            self.gateway_port, self.echo_port))

    def write_portal_set(self, names):
        apps = sample_apps(self.portal_url)
        with open(os.path.join(self.work, "portal", "appdata.xml"), "w") as f:
            f.write(application_set(apps[n] for n in names))

    def step_portal(self):
        fixtures = os.path.join(self.work, "portal")
        os.makedirs(os.path.join(fixtures, "Korvel", "QDAgent"))
        script = os.path.join(self.source, "standins", "portal", "portal.py")
        certificate, key = self.portal_certificate
        ready = self.start_child(
            [sys.executable, script, "--root", fixtures, "--control",
             os.path.join(self.work, "portal-control"), "--https", "0", "--cert", certificate,
             "--key", key],
            os.path.join(self.work, "portal.out"), "READY ")
        port = int(ready.split("https=")[1].split()[0])
        self.portal_url = "https://localhost:%d" % port
        with open(os.path.join(fixtures, "Korvel", "QDAgent", "config.xml"), "w") as f:
            f.write(configuration(self.portal_url))
        with open(os.path.join(fixtures, "launch.vex"), "w", newline="") as f:
            f.write(connection_file(self.gateway_port, self.echo_port))
        with open(os.path.join(fixtures, "handbook.html"), "w") as f:
            f.write("<html><body>The handbook</body></html>\n")
        self.write_portal_set(["Notepad", "Report Viewer", "Calculator", "Handbook"])
        with open(os.path.join(fixtures, "protocol.json"), "w") as f:
            json.dump({"users": {USER: {"password": PASSWORD, "domain": DOMAIN}},
                       "appdata": "appdata.xml", "resource": "launch.vex"}, f)
        say("    portal at %s" % self.portal_url)
        say("    published: Notepad (.txt), Report Viewer (.kvr .kvq), Calculator, Handbook "
            "(content); desktop folder \"Korvel Apps\"")
        say("    connection files name the gateway %s:%d and the echo service" % (
            GATEWAY_NAME, self.gateway_port))

    def step_seed(self):
        self.tool("reg", "set", "HKCU", AGENT_KEY, "Config URL", "REG_SZ",
                  self.portal_url + "/Korvel/QDAgent/config.xml")
        self.tool("reg", "set", "HKCU", AGENT_KEY, "QDAgent Enabled", "REG_DWORD", "1")
        for name, value in self.registry("HKCU").get("HKCU\\" + AGENT_KEY, {}).items():
            say("    HKCU\\%s \"%s\" = %s" % (AGENT_KEY, name, value))
        self.file_types_before = self.registry("HKCR")

    def step_start_agent(self):
        self.needs_program("hubagent.exe", "the agent program (agent/shell)")
        out = open(os.path.join(self.work, "agent.out"), "w")
        subprocess.Popen([self.tool_path, "run", PROGRAM_FOLDER + "hubagent.exe", "-nodelay"],
                         env=self.env, stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: "KorvelDockvaneSystemTray" in self.tool("screen", "list"),
                 "the agent's controller window")
        say("    hubagent runs (controller window \"KorvelDockvaneSystemTray\")")

        def config_fetched():
            return any(r.get("target", "").endswith("/config.xml") for r in self.portal_requests())
        wait_for(config_fetched, "the agent's configuration download")
        say("    configuration downloaded from the portal")

    def answer_logon(self, show=True):
        """Answers the agent's logon dialog; the user name given."""
        wait_for(lambda: LOGON_TITLE in self.tool("screen", "list"), "the logon dialog")
        if show:
            say(self.indent(self.tool("screen", "show", LOGON_TITLE)))
        user, password, domain = USER, PASSWORD, DOMAIN
        if self.interactive:
            say("    Answer the device's logon dialog (the sample portal knows %s / %s / %s)."
                % (USER, PASSWORD, DOMAIN))
            user = input("    Username [%s]: " % USER) or USER
            password = getpass.getpass("    Password: ") or PASSWORD
            domain = input("    Domain [%s]: " % DOMAIN) or DOMAIN
        else:
            say("    answering the logon dialog as %s in %s" % (user, domain))
        self.tool("screen", "set", LOGON_TITLE, str(LOGON_USER), user)
        self.tool("screen", "set", LOGON_TITLE, str(LOGON_PASSWORD), password)
        self.tool("screen", "set", LOGON_TITLE, str(LOGON_DOMAIN), domain)
        self.tool("screen", "press", LOGON_TITLE, str(LOGON_OK))
        return user

    def app_set_requests(self):
        return [r for r in self.portal_requests() if "RequestAppData" in r.get("xml", "")]

    def step_logon(self):
        user = self.answer_logon()
        request = wait_for(lambda: (self.app_set_requests() or [None])[0],
                           "an application-set request (the agent's enumeration)")
        xml = request["xml"]
        if "<UserName>%s</UserName>" % user not in xml or 'encoding="kvl1"' not in xml:
            raise Failed("the application-set request carries no kvl1 credentials of %s" % user)
        if PASSWORD in xml:
            raise Failed("the password travelled in clear")
        say("    the portal got the application-set request as %s (password kvl1-encoded)" % user)

    def indent(self, text):
        return "\n".join("      " + line for line in text.rstrip().splitlines())

    def markers(self):
        return [p for p in self.device_files("\\") if ".qdaapp" in p.lower()]

    def agent_file_types(self):
        """HKCR keys whose open command calls the agent with /launch."""
        found = {}
        for key, values in self.registry("HKCR").items():
            command = value_text(values.get(""))
            if key.lower().endswith("\\shell\\open\\command") and command and "/launch" in command:
                found[key[len("HKCR\\"):-len("\\Shell\\Open\\Command")]] = command
        return found

    def extension_class(self, extension):
        values = self.registry("HKCR").get("HKCR\\" + extension, {})
        return value_text(values.get(""))

    def missing_entries(self, names):
        """The entries of these applications that are not on the device yet:
        a marker in the agent's folder and one in the Start Menu, a starter
        copy in the desktop folder, and one on the desktop when asked for."""
        markers = [p.lower() for p in self.markers()]
        desktop = [p.lower() for p in self.device_files("\\Windows\\Desktop")]
        missing = []
        for name in names:
            app = APPS[name]
            marker = "\\" + name.lower() + ".qdaapp"
            places = {
                "Start Menu marker": [p for p in markers
                                      if "\\start menu\\" in p and marker in p],
                "agent folder marker": [
                    p for p in markers if p.startswith(
                        ("\\application data\\korvel\\%s" % app["folder"]).lower() + marker)],
                "desktop folder copy": [p for p in desktop if p == (
                    "\\windows\\desktop\\korvel apps\\%s\\%s.exe" % (app["folder"], name)).lower()],
            }
            if app["desktop"]:
                places["desktop copy"] = [
                    p for p in desktop if p == ("\\windows\\desktop\\%s.exe" % name).lower()]
            missing += ["%s's %s" % (name, place) for place, found in places.items() if not found]
        return missing

    def wait_for_entries(self, names, what):
        try:
            wait_for(lambda: not self.missing_entries(names), what)
        except Failed as failure:
            raise Failed("%s; missing: %s" % (failure, ", ".join(self.missing_entries(names))))

    def step_entries(self):
        self.wait_for_entries(list(APPS), "the entries of the whole sample set")
        say("    Start Menu and agent folder entries (marker files):")
        for path in self.markers():
            say("      " + path)
        desktop = self.device_files("\\Windows\\Desktop")
        say("    desktop:")
        for path in desktop:
            say("      " + path)
        starters = [p for p in desktop if p.lower().endswith(".exe")]
        if not any(p.lower().endswith("\\notepad.exe") for p in starters):
            raise Failed("no desktop starter copy for Notepad")
        types = wait_for(self.agent_file_types, "file types registered by the agent")
        say("    file types the agent registered:")
        for type_name, command in sorted(types.items()):
            say("      %s: %s" % (type_name, command))
        for extension in (".txt", ".kvr", ".kvq"):
            cls = self.extension_class(extension)
            if cls not in types:
                raise Failed("%s does not open through the agent (class %s)" % (extension, cls))
            say("      %s -> %s" % (extension, cls))

    def new_engine(self, what):
        """Waits for an engine started after the ones seen so far that has
        run its gateway session; its record."""
        def fresh():
            for name, lines in self.engine_records().items():
                if name in self.engines_seen:
                    continue
                if any(line.startswith("window ") for line in lines):
                    return name, lines
            return None
        name, lines = wait_for(fresh, "a new engine session for " + what)
        self.engines_seen.add(name)
        command = next((l for l in lines if l.startswith("command ")), "")
        for expected in ("authorise 1", "tls 0", "gateway open", "echoed " + ECHO_TEXT,
                         "relay closed"):
            if not any(line.startswith(expected) for line in lines):
                raise Failed("%s: the engine's record has no \"%s\": %s" % (
                    what, expected, " | ".join(lines)))
        if "/fromseslau" not in command:
            raise Failed("%s: the engine was not started by seslaunch: %s" % (what, command))
        self.echo_count += 1
        echoed = self.echo_bytes()
        if echoed != (ECHO_TEXT.encode() * self.echo_count):
            raise Failed("%s: the echo service received %r" % (what, echoed))
        say("    engine %s: %s" % (name[:-4], command[len("command "):]))
        say("      connection file parsed, connection authorised, TLS to the gateway, "
            "session forwarded; echo service got \"%s\"" % ECHO_TEXT)
        return command

    def resource_requests(self):
        return [r for r in self.portal_requests() if "QDAgentResourceRequest" in r.get("xml", "")]

    def launch(self, what, tap, application):
        self.needs_program("QDIcon.exe", "QDIcon (launchers/qdicon)")
        # An enumeration under way takes the entries away before it makes them again.
        self.wait_for_entries([application], application + "'s entries")
        before = len(self.resource_requests())
        say("    tap %s" % tap)
        started = re.search(r"started process (\d+)", self.tool("tap", tap))
        program = int(started.group(1)) if started else 0
        ended_at = []

        def answered():
            requests = self.resource_requests()[before:]
            if requests:
                return requests
            # The tapped program has ended and nothing reached the agent since.
            if program and not os.path.exists("/proc/%d" % program):
                ended_at.append(time.monotonic())
                if time.monotonic() - ended_at[0] > 5:
                    raise Failed("the program the tap started ended and the agent asked the "
                                 "portal for nothing")
            return None
        requests = wait_for(answered, "the agent's resource request for " + application)
        if "<Resource>%s</Resource>" % application not in requests[0]["xml"]:
            raise Failed("the resource request names another application: " + requests[0]["xml"])
        say("    the agent asked the portal for %s's connection file" % application)
        return self.new_engine(what)

    def marker_of(self, application):
        """The application's marker file, the one in the Start Menu first."""
        own = [p for p in self.markers() if leaf(p).startswith(application + ".qdaapp")]
        if not own:
            raise Failed("%s has no marker file" % application)
        return next((p for p in own if "\\start menu\\" in p.lower()), own[0])

    def step_start_menu_tap(self):
        self.launch("the Start Menu entry", self.marker_of("Notepad"), "Notepad")

    def step_desktop_tap(self):
        self.launch("the desktop starter copy", "\\Windows\\Desktop\\Calculator.exe", "Calculator")

    def step_document_tap(self):
        folder = self.host("\\My Documents")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "quarterly.kvr"), "w") as f:
            f.write("quarterly figures\n")
        command = self.launch("the document", "\\My Documents\\quarterly.kvr", "Report Viewer")
        if "/param:" not in command or "quarterly.kvr" not in command:
            raise Failed("the document's /param: did not reach the engine: " + command)
        param = re.search(r'/param:"[^"]*"', command)
        param = param.group(0) if param else command[command.index("/param:"):]
        say("    the engine got the document: %s" % param)

    def step_appshelf(self):
        self.needs_program("appshelf.exe", "appshelf (launchers/appshelf)")
        shortcut = next((p for p in self.device_files("\\Windows")
                         if p.lower().endswith("\\korvel.lnk")), None)
        if shortcut is None:
            raise Failed("the agent made no Korvel.lnk")
        log = os.path.join(self.device, "standins", "fexplore.log")
        before = open(log).read() if os.path.exists(log) else ""
        say("    tap %s" % shortcut)
        self.tool("tap", shortcut)

        def opened():
            now = open(log).read() if os.path.exists(log) else ""
            return now[len(before):] or None
        line = wait_for(opened, "the file explorer started by appshelf")
        if "\\Application Data\\Korvel" not in line:
            raise Failed("the file explorer was opened on something else: " + line)
        say("    the file explorer opened %s" % line.strip())

    def agent_value(self, name):
        return self.registry("HKCU").get("HKCU\\" + AGENT_KEY, {}).get(name)

    def step_properties(self):
        before = self.agent_value("Refresh Interval Hours")
        out = open(os.path.join(self.work, "config.out"), "w")
        # The running agent shows its properties sheet; this instance waits
        # until the sheet is closed.
        asker = subprocess.Popen([self.tool_path, "run", "--wait", str(BOUND * 1000),
                                  PROGRAM_FOLDER + "hubagent.exe", "-config"],
                                 env=self.env, stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: SHEET_TITLE in self.tool("screen", "list"), "the properties sheet")
        self.tool("screen", "pick", SHEET_TITLE, str(SHEET_TABS), "Application Refresh")
        wait_for(lambda: 'page "Application Refresh"' in self.tool("screen", "show", SHEET_TITLE),
                 "the Application Refresh page")
        self.tool("screen", "check", SHEET_TITLE, str(REFRESH_POLL_BOX), "on")
        self.tool("screen", "set", SHEET_TITLE, str(REFRESH_HOURS_EDIT), str(REFRESH_HOURS))
        say(self.indent(self.tool("screen", "show", SHEET_TITLE)))
        self.tool("screen", "press", SHEET_TITLE, str(LOGON_OK))
        try:
            asker.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            asker.kill()
            raise Failed("hubagent -config did not end after the sheet closed")
        period = wait_for(lambda: (lambda v: v if v and "(%d)" % REFRESH_HOURS in v else None)(
            self.agent_value("Refresh Interval Hours")), "the new refresh period in the agent key")
        say("    \"Refresh Interval Hours\": %s -> %s; \"Hourset Poll\" = %s" % (
            before, period, self.agent_value("Hourset Poll")))

    def step_cold_start(self):
        self.tool("run", "--wait", str(BOUND * 1000), PROGRAM_FOLDER + "hubagent.exe",
                  "-terminate")
        wait_for(lambda: "KorvelDockvaneSystemTray" not in self.tool("screen", "list"),
                 "the agent to end")
        say("    the agent has ended; its entries stay")
        marker = self.marker_of("Report Viewer")
        before = len(self.resource_requests())
        say("    tap %s" % marker)
        # QDIcon's hubagent starts the resident agent and waits for it, so
        # the tap's programs run on: not awaited here.
        out = open(os.path.join(self.work, "cold-start.out"), "w")
        subprocess.Popen([self.tool_path, "tap", marker], env=self.env, stdout=out,
                         stderr=subprocess.STDOUT)
        wait_for(lambda: "KorvelDockvaneSystemTray" in self.tool("screen", "list"),
                 "a resident agent started for the launch file")
        say("    the launch file started a resident agent")
        self.answer_logon(show=False)
        requests = wait_for(lambda: self.resource_requests()[before:] or None,
                            "the resource request handed over after the cold start")
        if "<Resource>Report Viewer</Resource>" not in requests[0]["xml"]:
            raise Failed("the resource request names another application: " + requests[0]["xml"])
        say("    the resident agent got the launch file and asked for Report Viewer")
        self.new_engine("the cold start")

    def step_refresh(self):
        self.write_portal_set(["Notepad", "Report Viewer", "Handbook"])
        say("    the portal no longer publishes Calculator")
        before = len(self.app_set_requests())
        self.tool("run", "--wait", str(BOUND * 1000), PROGRAM_FOLDER + "hubagent.exe",
                  "-enumerate")
        wait_for(lambda: len(self.app_set_requests()) > before, "a new application-set request")

        def calculator_gone():
            return len(self.missing_entries(["Calculator"])) == 4
        wait_for(calculator_gone, "Calculator's entries to go")
        self.wait_for_entries(["Notepad", "Report Viewer", "Handbook"],
                              "the other applications' entries after the refresh")
        say("    Calculator's entries are gone; the others stay:")
        for path in self.markers():
            say("      " + path)

    def step_logoff(self):
        self.tool("run", "--wait", str(BOUND * 1000), PROGRAM_FOLDER + "hubagent.exe", "-logoff")
        wait_for(lambda: not self.markers(), "the entries to go at logoff")
        wait_for(lambda: self.extension_class(".txt") == DEVICE_TXT_CLASS,
                 ".txt to open with the device's own program again")
        say("    logged off: entries removed, .txt -> %s again" % DEVICE_TXT_CLASS)

    def step_clean(self):
        self.tool("run", "--wait", str(BOUND * 1000), PROGRAM_FOLDER + "hubagent.exe",
                  "-terminate")
        wait_for(lambda: "KorvelDockvaneSystemTray" not in self.tool("screen", "list"),
                 "the agent to end")
        self.tool("run", "--wait", str(BOUND * 1000), PROGRAM_FOLDER + "hubagent.exe", "-clean")
        # What the engine's own first run registered is the engine's, and the
        # agent's own launch-file type is registered whenever an agent starts
        # (-clean's own start too): neither is an application's file type.
        engine_keys = ("HKCR\\.vex", "HKCR\\Korvel.Connection")
        launch_file_type = self.extension_class(".qdagent")
        if launch_file_type:
            engine_keys += ("HKCR\\.qdagent", "HKCR\\" + launch_file_type)
        after = {k: v for k, v in self.registry("HKCR").items()
                 if not k.startswith(engine_keys)}
        before = {k: v for k, v in self.file_types_before.items()
                  if not k.startswith(engine_keys)}
        changed = sorted(k for k in set(after) | set(before) if after.get(k) != before.get(k))
        if changed:
            raise Failed("HKCR differs from before the agent: " + ", ".join(changed))
        leftovers = self.markers() + [p for p in self.device_files("\\Windows\\Desktop")] + [
            p for p in self.device_files("\\Application Data\\Korvel") if p.lower().endswith(
                (".exe", ".qdagent"))]
        if leftovers:
            raise Failed("the device still holds: " + ", ".join(leftovers))
        enabled = self.registry("HKCU").get("HKCU\\" + AGENT_KEY, {}).get("QDAgent Enabled", "")
        say("    \"QDAgent Enabled\" = %s" % enabled)
        say("    no entries, no starter copies; HKCR as before the agent "
            "(.txt -> %s)" % self.extension_class(".txt"))
        if launch_file_type:
            say("    the agent's own launch-file type stays: .qdagent -> %s" % launch_file_type)
        for folder in ("\\Windows\\Start Menu", "\\Windows\\Desktop", "\\Application Data"):
            files = self.device_files(folder)
            say("    %s: %s" % (folder, ", ".join(files) if files else "empty"))
        cache = PROGRAM_FOLDER + "QDAgent\\"
        kept = [p[len(cache):] for p in self.device_files(cache)]
        say("    the agent's caches (%s): %s" % (cache, ", ".join(kept) if kept else "empty"))

    def show_state(self):
        """What a person looks at when a step fails: the screen and the portal's log."""
        try:
            say("    on the screen:")
            say(self.indent(self.tool("screen", "list", check=False)))
            say("    the portal's requests:")
            for r in self.portal_requests():
                say("      %s %s %s" % (r["number"], r.get("method", ""), r.get("target", "")))
        except Failed as failure:
            say("      (cannot be read: %s)" % failure)

    STEPS = [
        ("Build", "step_build"),
        ("Create the device", "step_device"),
        ("Test CA and certificates", "step_certificates"),
        ("Start the gateway and its echo service", "step_gateway"),
        ("Start the portal over HTTPS with the sample set", "step_portal"),
        ("Seed the agent key", "step_seed"),
        ("Start hubagent", "step_start_agent"),
        ("Log on through the device screen", "step_logon"),
        ("Entries and file types", "step_entries"),
        ("Tap a Start Menu entry", "step_start_menu_tap"),
        ("Tap a desktop starter copy", "step_desktop_tap"),
        ("Tap a document of a registered type", "step_document_tap"),
        ("Open Korvel.lnk", "step_appshelf"),
        ("Change the refresh period in the properties sheet", "step_properties"),
        ("Cold start: tap an entry with no agent running", "step_cold_start"),
        ("Change the portal's set and refresh", "step_refresh"),
        ("Log off", "step_logoff"),
        ("-clean", "step_clean"),
    ]

    def run(self):
        start = time.monotonic()
        code = 0
        try:
            for number, (title, method) in enumerate(self.STEPS, 1):
                say("[%d/%d] %s" % (number, len(self.STEPS), title))
                began = time.monotonic()
                try:
                    getattr(self, method)()
                except Waiting as waiting:
                    say("    WAITING: %s" % waiting)
                    say("    the run stops here (step %d of %d)" % (number, len(self.STEPS)))
                    code = 3
                    return code
                except Exception as failure:  # every failure of a step ends the run with 1
                    say("    FAILED: %s" % (failure if isinstance(failure, Failed) else
                                            "%s: %s" % (type(failure).__name__, failure)))
                    self.show_state()
                    code = 1
                    return code
                say("    done in %.1f s" % (time.monotonic() - began))
            say("All %d steps passed" % len(self.STEPS))
            return code
        finally:
            self.end_device_processes()
            self.stop_children()
            say("Total %.1f s, exit code %d" % (time.monotonic() - start, code))


def main():
    parser = argparse.ArgumentParser(description="the main job on a local device")
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--device", help="the device folder (by default a new temporary "
                        "folder, removed after the run)")
    parser.add_argument("--configure", help="CMake preset to configure and build first")
    parser.add_argument("--batch", action="store_true", help="answer the logon dialog itself")
    args = parser.parse_args()
    if args.device:
        return Scenario(args).run()
    # A device of this run alone, so two runs at once never share one.
    folder = tempfile.mkdtemp(prefix="korvel-main-job-")
    try:
        args.device = os.path.join(folder, "device")
        return Scenario(args).run()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
